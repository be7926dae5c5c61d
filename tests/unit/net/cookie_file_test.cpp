// Reading a cookies.txt file: which lines become cookies, which cookies go to which address, and
// which files are refused before a byte of them is used.

#include "net/cookie_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "platform/files.hpp"
#include "test_support.hpp"

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // geteuid
#endif

namespace ovantra::net {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kNow{seconds(1'700'000'000)};
constexpr const char* kPast = "1699999999";    // one second before kNow
constexpr const char* kFuture = "1700000001";  // one second after kNow

// Every malformed line below carries these, and no error may repeat them.
constexpr const char* kSecretName = "tokenName7";
constexpr const char* kSecretValue = "s3cr3tValue9";
constexpr const char* kSecretDomain = "private-host.test";

// One line of a cookie file, its seven fields joined with tabs.
std::string row(const std::string& domain, const std::string& includeSubdomains, const std::string& path,
                const std::string& secure, const std::string& expiry, const std::string& name,
                const std::string& value) {
  return domain + "\t" + includeSubdomains + "\t" + path + "\t" + secure + "\t" + expiry + "\t" + name + "\t" + value +
         "\n";
}

// A cookie for all of example.test, any path, any scheme, no expiry.
std::string wide(const std::string& name, const std::string& value) {
  return row(".example.test", "TRUE", "/", "FALSE", "0", name, value);
}

struct ParseCase {
  const char* name;
  std::string file;
  std::string url;
  std::string header;    // what headerFor(url) gives when the file is good
  size_t errorLine = 0;  // not 0: the file is refused, naming this line
};

// Test names say which case failed; the bytes of the case would only add noise.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CookieFileText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CookieFileText, GivesTheHeaderABrowserWouldSend) {
  const ParseCase& c = GetParam();
  Result<CookieJar> jar = CookieJar::parse(c.file, kNow);
  if (c.errorLine == 0) {
    ASSERT_TRUE(jar.ok()) << jar.error().message;
    EXPECT_EQ(jar.value().headerFor(c.url), c.header);
    return;
  }
  ASSERT_FALSE(jar.ok());
  const Error& error = jar.error();
  EXPECT_EQ(error.kind, ErrorKind::Invalid);
  EXPECT_EQ(error.message.rfind("line " + std::to_string(c.errorLine) + ": ", 0), 0u) << error.message;
  for (const char* secret : {kSecretName, kSecretValue, kSecretDomain}) {
    EXPECT_EQ(error.message.find(secret), std::string::npos) << error.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CookieFileText,
    ::testing::Values(
        // Which lines are cookies.
        ParseCase{"CommentLineIsNotACookie",
                  "# Netscape HTTP Cookie File\n#" + wide("hidden", "1") + wide("shown", "2"), "https://example.test/",
                  "shown=2"},
        ParseCase{"HttpOnlyPrefixIsACookie", "#HttpOnly_" + wide("session", "abc"), "https://example.test/",
                  "session=abc"},
        ParseCase{"HttpOnlyPrefixKeepsHostOnly",
                  "#HttpOnly_" + row("example.test", "FALSE", "/", "FALSE", "0", "h", "1"),
                  "https://live.example.test/", ""},
        ParseCase{"HttpOnlyPrefixHostOnlyOnItsHost",
                  "#HttpOnly_" + row("example.test", "FALSE", "/", "FALSE", "0", "h", "1"), "https://example.test/",
                  "h=1"},
        ParseCase{"BlankAndWhitespaceLinesSkipped", "\n  \n\t\n" + wide("a", "1") + "\n", "https://example.test/",
                  "a=1"},
        ParseCase{"CrLfLineEnds", "# comment\r\n.example.test\tTRUE\t/\tFALSE\t0\ta\t1\r\n", "https://example.test/",
                  "a=1"},
        ParseCase{"ByteOrderMarkBeforeFirstLine", "\xEF\xBB\xBF" + wide("a", "1"), "https://example.test/", "a=1"},
        ParseCase{"FlagsInAnyCase", row(".example.test", "true", "/", "false", "0", "a", "1"),
                  "http://www.example.test/", "a=1"},
        ParseCase{"EmptyValueKept", wide("flag", ""), "https://example.test/", "flag="},
        ParseCase{"EmptyNameSentAsValueAlone", wide("", "bare"), "https://example.test/", "bare"},
        ParseCase{"LaterDuplicateReplacesEarlier", wide("a", "old") + wide("b", "2") + wide("a", "new"),
                  "https://example.test/", "a=new; b=2"},
        ParseCase{"HostOnlyAndDomainCookieAreNotDuplicates",
                  row("example.test", "FALSE", "/", "FALSE", "0", "a", "host") + wide("a", "domain"),
                  "https://example.test/", "a=host; a=domain"},
        // Expiry.
        ParseCase{"ExpiredSkipped", row(".example.test", "TRUE", "/", "FALSE", kPast, "old", "1") + wide("a", "1"),
                  "https://example.test/", "a=1"},
        ParseCase{"NotYetExpiredKept", row(".example.test", "TRUE", "/", "FALSE", kFuture, "a", "1"),
                  "https://example.test/", "a=1"},
        ParseCase{"SessionCookieKept", row(".example.test", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://example.test/", "a=1"},
        ParseCase{"ExpiryBeyond64BitsIsFarFuture",
                  row(".example.test", "TRUE", "/", "FALSE", "99999999999999999999999", "a", "1"),
                  "https://example.test/", "a=1"},
        ParseCase{"ExpiredDuplicateLeavesEarlier",
                  wide("a", "1") + row(".example.test", "TRUE", "/", "FALSE", kPast, "a", "2"), "https://example.test/",
                  "a=1"},
        // Domains.
        ParseCase{"HostOnlyNotToSubdomain", row("example.test", "FALSE", "/", "FALSE", "0", "a", "1"),
                  "https://www.example.test/", ""},
        ParseCase{"HostOnlyToItsHost", row("example.test", "FALSE", "/", "FALSE", "0", "a", "1"),
                  "https://example.test/", "a=1"},
        ParseCase{"LeadingDotToSubdomain", row(".example.test", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://www.example.test/", "a=1"},
        ParseCase{"FlagWithoutDotToSubdomain", row("example.test", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://www.example.test/", "a=1"},
        ParseCase{"DotWithoutFlagToSubdomain", row(".example.test", "FALSE", "/", "FALSE", "0", "a", "1"),
                  "https://www.example.test/", "a=1"},
        ParseCase{"DeepSubdomain", wide("a", "1"), "https://a.b.example.test/", "a=1"},
        ParseCase{"SuffixWithoutDotIsAnotherDomain", wide("a", "1"), "https://notexample.test/", ""},
        ParseCase{"NotToParentDomain", row(".live.example.test", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://example.test/", ""},
        ParseCase{"NotToSibling", row(".live.example.test", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://www.example.test/", ""},
        ParseCase{"HostAndDomainCompareWithoutCase", row(".Example.TEST", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://WWW.example.Test/", "a=1"},
        ParseCase{"PortAndUserInfoIgnored", wide("a", "1"), "https://user:pw@www.example.test:8443/x", "a=1"},
        ParseCase{"IpHostNeverDomainMatches", row(".0.0.1", "TRUE", "/", "FALSE", "0", "a", "1"), "https://127.0.0.1/",
                  ""},
        ParseCase{"IpHostNeverDomainMatchesWithoutDot", row("0.0.1", "TRUE", "/", "FALSE", "0", "a", "1"),
                  "https://127.0.0.1/", ""},
        ParseCase{"ShortIpv4FormIsAnIpToo", row(".1", "TRUE", "/", "FALSE", "0", "a", "1"), "https://127.1/", ""},
        ParseCase{"IpHostMatchesItself", row("127.0.0.1", "FALSE", "/", "FALSE", "0", "a", "1"),
                  "http://127.0.0.1:8080/", "a=1"},
        ParseCase{"Ipv6HostMatchesItself", row("::1", "FALSE", "/", "FALSE", "0", "a", "1"), "http://[::1]:8080/",
                  "a=1"},
        ParseCase{"NumericLabelInsideNameStillDomain", wide("a", "1"), "https://1.example.test/", "a=1"},
        // Paths.
        ParseCase{"PathItself", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"), "https://example.test/a",
                  "a=1"},
        ParseCase{"PathBelow", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"), "https://example.test/a/b",
                  "a=1"},
        ParseCase{"PathPrefixIsNotASegment", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"),
                  "https://example.test/ab", ""},
        ParseCase{"PathAbove", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"), "https://example.test/", ""},
        ParseCase{"PathWithSlashBelow", row(".example.test", "TRUE", "/a/", "FALSE", "0", "a", "1"),
                  "https://example.test/a/b", "a=1"},
        ParseCase{"PathWithSlashNotWithout", row(".example.test", "TRUE", "/a/", "FALSE", "0", "a", "1"),
                  "https://example.test/a", ""},
        ParseCase{"QueryNotPartOfPath", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"),
                  "https://example.test/a?x=/b", "a=1"},
        ParseCase{"QueryDoesNotExtendPath", row(".example.test", "TRUE", "/a", "FALSE", "0", "a", "1"),
                  "https://example.test/?/a", ""},
        ParseCase{"NoPathIsRoot", wide("a", "1") + row(".example.test", "TRUE", "/a", "FALSE", "0", "b", "2"),
                  "https://example.test", "a=1"},
        // Secure cookies and schemes.
        ParseCase{"SecureOverHttps", row(".example.test", "TRUE", "/", "TRUE", "0", "a", "1"), "https://example.test/",
                  "a=1"},
        ParseCase{"SecureNotOverHttp", row(".example.test", "TRUE", "/", "TRUE", "0", "a", "1") + wide("b", "2"),
                  "http://example.test/", "b=2"},
        ParseCase{"SecureOverWss", row(".example.test", "TRUE", "/", "TRUE", "0", "a", "1"),
                  "wss://push.example.test/ws", "a=1"},
        ParseCase{"SecureNotOverWs", row(".example.test", "TRUE", "/", "TRUE", "0", "a", "1"),
                  "ws://push.example.test/ws", ""},
        ParseCase{"SchemeWithoutCase", row(".example.test", "TRUE", "/", "TRUE", "0", "a", "1"),
                  "HTTPS://example.test/", "a=1"},
        ParseCase{"OtherSchemeGetsNothing", wide("a", "1"), "ftp://example.test/", ""},
        ParseCase{"NotAnAddressGetsNothing", wide("a", "1"), "example.test/", ""},
        // Order: longer paths first, file order among equals.
        ParseCase{"LongerPathFirst",
                  wide("root", "1") + row(".example.test", "TRUE", "/a/b", "FALSE", "0", "deep", "3") +
                      row(".example.test", "TRUE", "/a", "FALSE", "0", "mid", "2"),
                  "https://example.test/a/b/c", "deep=3; mid=2; root=1"},
        ParseCase{"EqualPathsInFileOrder", wide("z", "1") + wide("a", "2") + wide("m", "3"), "https://example.test/",
                  "z=1; a=2; m=3"},
        ParseCase{"NoneMatchingIsEmpty", wide("a", "1"), "https://other.test/", ""},
        // Malformed lines: the error names the line, never its content.
        ParseCase{"TooFewFields",
                  "# c\n\n" + wide("a", "1") + std::string(".") + kSecretDomain + "\tTRUE\t/\tFALSE\t0\t" +
                      kSecretValue + "\n",
                  "", "", 4},
        ParseCase{"TooManyFields",
                  wide("a", "1") +
                      row(kSecretDomain, "TRUE", "/", "FALSE", "0", kSecretName, kSecretValue + std::string("\tx")),
                  "", "", 2},
        ParseCase{"SpacesInsteadOfTabs",
                  std::string(kSecretDomain) + " TRUE / FALSE 0 " + kSecretName + " " + kSecretValue + "\n", "", "", 1},
        ParseCase{"HttpOnlyLineMalformed",
                  "#HttpOnly_" + std::string(kSecretDomain) + "\tTRUE\t/\t" + kSecretValue + "\n", "", "", 1},
        ParseCase{"ExpiryNotANumber", row(kSecretDomain, "TRUE", "/", "FALSE", "soon", kSecretName, kSecretValue), "",
                  "", 1},
        ParseCase{"ExpiryNegative", row(kSecretDomain, "TRUE", "/", "FALSE", "-1", kSecretName, kSecretValue), "", "",
                  1},
        ParseCase{"ExpiryFraction", row(kSecretDomain, "TRUE", "/", "FALSE", "1700000001.5", kSecretName, kSecretValue),
                  "", "", 1},
        ParseCase{"ExpiryEmpty", row(kSecretDomain, "TRUE", "/", "FALSE", "", kSecretName, kSecretValue), "", "", 1},
        ParseCase{"BadIncludeSubdomainsFlag", row(kSecretDomain, "YES", "/", "FALSE", "0", kSecretName, kSecretValue),
                  "", "", 1},
        ParseCase{"BadSecureFlag", row(kSecretDomain, "TRUE", "/", "1", "0", kSecretName, kSecretValue), "", "", 1},
        ParseCase{"PathWithoutSlash", row(kSecretDomain, "TRUE", "a", "FALSE", "0", kSecretName, kSecretValue), "", "",
                  1},
        ParseCase{"EmptyDomain", row(".", "TRUE", "/", "FALSE", "0", kSecretName, kSecretValue), "", "", 1},
        ParseCase{"ControlCharacterInValue",
                  row(kSecretDomain, "TRUE", "/", "FALSE", "0", kSecretName, kSecretValue + std::string("\rX-Evil: 1")),
                  "", "", 1},
        ParseCase{"SemicolonInValue",
                  row(kSecretDomain, "TRUE", "/", "FALSE", "0", kSecretName, kSecretValue + std::string("; b=2")), "",
                  "", 1},
        ParseCase{"EqualsSignInName",
                  row(kSecretDomain, "TRUE", "/", "FALSE", "0", kSecretName + std::string("=x"), kSecretValue), "", "",
                  1},
        ParseCase{"ExpiredLineIsStillChecked",
                  wide("a", "1") +
                      row(kSecretDomain, "TRUE", "/", "FALSE", kPast, kSecretName, kSecretValue + std::string("\tx")),
                  "", "", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The permission rules, on real files in a scratch folder of each case's own.

const std::string kGoodContent = "# private\n" + wide("sessionid", kSecretValue);

using Mode = std::filesystem::perms;
constexpr Mode operator""_mode(unsigned long long bits) { return static_cast<Mode>(bits); }

// Writes a file for its owner alone and then, where files have modes, gives it `mode`. Windows
// has access lists instead: a mode that lets the group or others read becomes a list that lets
// everyone read, which is all the cases that run there need.
void writeFile(const std::string& path, const std::string& content, Mode mode) {
  ASSERT_TRUE(platform::writePrivateFile(path, content));
  if (ovantra::testing::kPosixSystem) {
    std::error_code error;
    std::filesystem::permissions(path, mode, std::filesystem::perm_options::replace, error);
    ASSERT_FALSE(error) << error.message();
  } else if ((mode & (Mode::group_read | Mode::others_read)) != Mode::none) {
    ASSERT_TRUE(ovantra::testing::letOthersRead(path, true));
  }
}

// A user other than the one running the tests: Linux names users by their uid, which is what
// UserId holds there; on Windows, by their SID (the local system account's, S-1-5-18, is never
// the tests' own).
platform::UserId someoneElse() {
#ifdef _WIN32
  return {platform::currentUser().text == "S-1-5-18" ? "S-1-5-19" : "S-1-5-18"};
#else
  return {std::to_string(::geteuid() + 1)};
#endif
}

struct PermissionCase {
  const char* name;
  // Makes what is to be read inside `folder` and gives its path.
  std::function<std::string(const std::string& folder)> make;
  bool ownedBySomeoneElse = false;
  std::optional<ErrorKind> refusal = std::nullopt;  // nullopt: read, giving the one cookie of kGoodContent
  const char* says = "";                            // part of the refusal's message
  // Where Windows words the refusal differently (by access lists and SIDs, not modes and uids).
  const char* saysOnWindows = nullptr;
  // Not empty: why the case needs POSIX (it checks a mode's bits, or makes a fifo or a symbolic
  // link) and skips elsewhere.
  const char* posixOnly = "";
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class CookieFilePermissions : public ::testing::TestWithParam<PermissionCase> {
 protected:
  void SetUp() override {
    if (*GetParam().posixOnly) {
      OVANTRA_SKIP_WITHOUT_POSIX(GetParam().posixOnly);
    }
    folder = ovantra::testing::makeScratchFolder("ovantra-cookie-").string();
  }
  void TearDown() override {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  std::string folder;
};

TEST_P(CookieFilePermissions, ReadsOnlyAPrivateRegularFileOfOurs) {
  const PermissionCase& c = GetParam();
  std::string path = c.make(folder);
  const platform::UserId owner = c.ownedBySomeoneElse ? someoneElse() : platform::currentUser();
  Result<CookieJar> jar = readCookieFile(path, kNow, owner);
  if (!c.refusal) {
    ASSERT_TRUE(jar.ok()) << jar.error().message;
    EXPECT_EQ(jar.value().headerFor("https://example.test/"), "sessionid=" + std::string(kSecretValue));
    return;
  }
  ASSERT_FALSE(jar.ok());
  EXPECT_EQ(jar.error().kind, *c.refusal);
  EXPECT_NE(jar.error().message.find(path), std::string::npos) << jar.error().message;
  const char* says = !ovantra::testing::kPosixSystem && c.saysOnWindows ? c.saysOnWindows : c.says;
  EXPECT_NE(jar.error().message.find(says), std::string::npos) << jar.error().message;
  EXPECT_EQ(jar.error().message.find(kSecretValue), std::string::npos) << jar.error().message;
}

std::function<std::string(const std::string&)> regularFile(Mode mode, std::string content = kGoodContent) {
  return [mode, content](const std::string& folder) {
    std::string path = folder + "/cookies.txt";
    writeFile(path, content, mode);
    return path;
  };
}

std::function<std::string(const std::string&)> linkTo(Mode targetMode) {
  return [targetMode](const std::string& folder) {
    std::string target = folder + "/target.txt";
    writeFile(target, kGoodContent, targetMode);
    std::string link = folder + "/cookies.txt";
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    EXPECT_FALSE(error) << error.message();
    return link;
  };
}

// What the cases that check a mode's bits say when they skip: Windows files have access lists, not
// modes (a private file and one others may read are checked there by the other cases).
constexpr const char* kModeBits = "checks the bits of a POSIX file mode";

// What the cases with symbolic links say when they skip.
constexpr const char* kLinks =
    "Windows lets only an administrator, or developer mode, make a symbolic link (Wine 8 makes none)";

// A fifo at cookies.txt: opening it for reading would wait for a writer.
std::string makeFifo(const std::string& folder) {
  std::string path = folder + "/cookies.txt";
#ifdef _WIN32
  ADD_FAILURE() << "no fifos here";
#else
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
#endif
  return path;
}

// kGoodContent padded with comment lines to exactly `size` bytes.
std::string contentOfSize(size_t size) {
  std::string content = kGoodContent;
  while (content.size() < size) {
    size_t fill = std::min<size_t>(size - content.size(), 80);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "#" + std::string(...).
    if (fill > 1) {
      content += '#';
      content.append(fill - 2, 'x');
    }
    content += '\n';
  }
  return content;
}

INSTANTIATE_TEST_SUITE_P(
    Files, CookieFilePermissions,
    ::testing::Values(
        PermissionCase{"OwnerReadWrite", regularFile(0600_mode)},
        PermissionCase{"OwnerReadOnly", regularFile(0400_mode), false, std::nullopt, "", nullptr, kModeBits},
        PermissionCase{"OwnerExecuteBitIsHarmless", regularFile(0700_mode), false, std::nullopt, "", nullptr,
                       kModeBits},
        PermissionCase{"GroupRead", regularFile(0640_mode), false, ErrorKind::Invalid, "group or others (mode 0640)",
                       nullptr, kModeBits},
        PermissionCase{"GroupWrite", regularFile(0620_mode), false, ErrorKind::Invalid, "group or others (mode 0620)",
                       nullptr, kModeBits},
        PermissionCase{"OtherRead", regularFile(0604_mode), false, ErrorKind::Invalid, "group or others (mode 0604)",
                       nullptr, kModeBits},
        PermissionCase{"OtherExecute", regularFile(0601_mode), false, ErrorKind::Invalid,
                       "group or others (mode 0601)", nullptr, kModeBits},
        // The same rule by the system's own means: a group read bit, or an access list that lets
        // everyone read.
        PermissionCase{"ReadableByOthers",
                       [](const std::string& folder) {
                         std::string path = folder + "/cookies.txt";
                         writeFile(path, kGoodContent, 0600_mode);
                         EXPECT_TRUE(ovantra::testing::letOthersRead(path, true));
                         return path;
                       },
                       false, ErrorKind::Invalid, "group or others (mode 0640)",
                       "can be read or written by other accounts"},
        PermissionCase{"SomeoneElsesFile", regularFile(0600_mode), true, ErrorKind::Invalid, "belongs to user id",
                       "belongs to the account"},
        PermissionCase{"Directory",
                       [](const std::string& folder) {
                         std::string path = folder + "/cookies.txt";
                         EXPECT_TRUE(std::filesystem::create_directory(path));
                         return path;
                       },
                       false, ErrorKind::Invalid, "is not a regular file"},
        PermissionCase{"Fifo", makeFifo, false, ErrorKind::Invalid, "is not a regular file", nullptr,
                       "Windows has no fifos among its files"},
        // A link is followed, and what it ends at is held to the same rules.
        PermissionCase{"SymlinkToPrivateFile", linkTo(0600_mode), false, std::nullopt, "", nullptr, kLinks},
        PermissionCase{"SymlinkToSharedFile", linkTo(0644_mode), false, ErrorKind::Invalid,
                       "group or others (mode 0644)", nullptr, kLinks},
        PermissionCase{"SymlinkToNothing",
                       [](const std::string& folder) {
                         std::string link = folder + "/cookies.txt";
                         std::error_code error;
                         std::filesystem::create_symlink(folder + "/gone", link, error);
                         EXPECT_FALSE(error) << error.message();
                         return link;
                       },
                       false, ErrorKind::Failed, "cannot open it", nullptr, kLinks},
        PermissionCase{"Missing", [](const std::string& folder) { return folder + "/cookies.txt"; }, false,
                       ErrorKind::Failed, "cannot open it"},
        PermissionCase{"SizeAtTheCap", regularFile(0600_mode, contentOfSize(kMaxCookieFileBytes))},
        PermissionCase{"SizeOverTheCap", regularFile(0600_mode, contentOfSize(kMaxCookieFileBytes + 1)), false,
                       ErrorKind::Invalid, "larger than 1 MiB"},
        PermissionCase{"MalformedContentNamesPathAndLine",
                       regularFile(0600_mode, kGoodContent + "example.test\tTRUE\t/\t" + kSecretValue + "\n"), false,
                       ErrorKind::Invalid, ": line 3: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks hold for each read, not only for the first one: a file opened up later is refused.
TEST(CookieFileRereads, ChecksThePermissionsEveryTime) {
  const std::string folder = ovantra::testing::makeScratchFolder("ovantra-cookie-").string();
  std::string path = folder + "/cookies.txt";
  writeFile(path, kGoodContent, 0600_mode);
  EXPECT_TRUE(readCookieFile(path, kNow).ok());
  ASSERT_TRUE(ovantra::testing::letOthersRead(path, true));
  Result<CookieJar> opened = readCookieFile(path, kNow);
  EXPECT_FALSE(opened.ok());
  ASSERT_TRUE(ovantra::testing::letOthersRead(path, false));
  EXPECT_TRUE(readCookieFile(path, kNow).ok());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace ovantra::net
