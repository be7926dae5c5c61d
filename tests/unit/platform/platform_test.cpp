// The platform module's promises, checked the same way on Linux and on Windows.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/browser_policy.hpp"
#include "platform/c_locale.hpp"
#include "platform/calendar.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "test_support.hpp"

namespace ovantra::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the working directory (each test program has its own), with a name
// outside ASCII: the wide-character path must carry it on Windows.
class PlatformFiles : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself, and leftovers of an interrupted run are removed
  // first. The folder is not created here: tests either rely on writePrivateFile to make it or
  // create it themselves.
  void SetUp() override {
    const std::u8string here = fs::current_path().u8string();
    // u8string() may hold char8_t, so the bytes are copied one by one into a plain UTF-8 string.
    folder = std::string(here.begin(), here.end()) + "/平台-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(pathFromUtf8(folder));
  }
  void TearDown() override { fs::remove_all(pathFromUtf8(folder)); }
  std::string file(const char* name) const { return folder + "/" + name; }
  // Reads through the standard library rather than the module under test. Binary mode keeps line
  // endings as written, and a file that cannot be opened reads as empty.
  static std::string contents(const std::string& path) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string folder;  // UTF-8
};

TEST_F(PlatformFiles, PrivateFileIsMadeWithItsFoldersAndReadBackByItsOwner) {
  const std::string path = file("深/settings.json");
  // Neither the test's folder nor the one inside it exists yet, so the call has to make both.
  ASSERT_TRUE(writePrivateFile(path, "{\"a\":1}\n"));
  EXPECT_EQ(contents(path), "{\"a\":1}\n");
  Result<std::string> read = readOwnerOnlyFile(path, 1024, "test file", currentUser());
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), "{\"a\":1}\n");
  // Written again: the whole new text, and no temporary file left beside it.
  ASSERT_TRUE(writePrivateFile(path, "second"));
  EXPECT_EQ(contents(path), "second");
  // Exactly one entry: a temporary file left over from either write would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(pathFromUtf8(path).parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(PlatformFiles, OwnerOnlyReadRefusesAnotherOwnerAndTooLargeFiles) {
  const std::string path = file("secret.txt");
  ASSERT_TRUE(writePrivateFile(path, std::string(100, 'x')));
  // The file belongs to the current user. The extra character makes an id that does not match, so
  // the refusal needs no second account.
  Result<std::string> someoneElse = readOwnerOnlyFile(path, 1024, "test file", UserId{currentUser().text + "1"});
  ASSERT_FALSE(someoneElse.ok());
  EXPECT_EQ(someoneElse.error().kind, ErrorKind::Invalid);
  EXPECT_NE(someoneElse.error().message.find("test file " + path), std::string::npos) << someoneElse.error().message;
  // Others may read it: refused, naming who; the owner alone again: read.
  ASSERT_TRUE(ovantra::testing::letOthersRead(path, true));
  Result<std::string> open = readOwnerOnlyFile(path, 1024, "test file", currentUser());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().kind, ErrorKind::Invalid);
  EXPECT_NE(open.error().message.find("test file " + path), std::string::npos) << open.error().message;
  // Taking the others' access away makes the same file readable again, so the refusal above came
  // from its permissions alone.
  ASSERT_TRUE(ovantra::testing::letOthersRead(path, false));
  EXPECT_TRUE(readOwnerOnlyFile(path, 1024, "test file", currentUser()).ok());
  // The file holds 100 bytes, so a limit of 99 is exceeded by just one.
  Result<std::string> tooLarge = readOwnerOnlyFile(path, 99, "test file", currentUser());
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().kind, ErrorKind::Invalid);
  EXPECT_NE(tooLarge.error().message.find("larger than 99 bytes"), std::string::npos) << tooLarge.error().message;
  Result<std::string> missing = readOwnerOnlyFile(file("none.txt"), 1024, "test file", currentUser());
  ASSERT_FALSE(missing.ok());
  // A missing file is Failed, while a file that exists but breaks a rule is Invalid, so a caller
  // can tell the two apart.
  EXPECT_EQ(missing.error().kind, ErrorKind::Failed);
  // The folder exists by now, because writePrivateFile created it for secret.txt.
  Result<std::string> folderItself = readOwnerOnlyFile(folder, 1024, "test file", currentUser());
  ASSERT_FALSE(folderItself.ok());
  EXPECT_EQ(folderItself.error().kind, ErrorKind::Invalid);
}

TEST_F(PlatformFiles, ReplacedFileHasTheNewBytesAndAnotherStatus) {
  // replaceFile does not create folders, as the last check of this test shows, so the folder must
  // exist first.
  fs::create_directories(pathFromUtf8(folder));
  const std::string path = file("a.mp3");
  ASSERT_TRUE(replaceFile(path, "one"));
  std::optional<FileStatus> first = fileStatus(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->regular);
  EXPECT_EQ(first->size, 3u);
  // Both sides are optionals and compare by content, so two looks at an untouched file must agree
  // in every compared field.
  EXPECT_EQ(fileStatus(path), first);  // unchanged, the same
  ASSERT_TRUE(replaceFile(path, "second"));
  EXPECT_EQ(contents(path), "second");
  std::optional<FileStatus> second = fileStatus(path);
  ASSERT_TRUE(second);
  // The size alone tells these two apart: 3 bytes before, 6 after.
  EXPECT_NE(second, first);
  EXPECT_FALSE(fileStatus(file("none")));
  EXPECT_FALSE(replaceFile(file("no-such-folder/a.mp3"), "x"));
}

TEST(PlatformCalendar, UtcFieldsRoundTrip) {
  // The fields count as std::tm does: years from 1900, months from 0, weekdays from Sunday as 0.
  // So 1700000000 is year 123, month 10, day 14, which is Tuesday 14 November 2023, 22:13:20 UTC.
  struct Case {
    std::time_t when;
    int year, month, day, hour, minute, second, weekday;
  };
  // Zero is the epoch, a Thursday. 951782400 is 29 February 2000, a leap day in a century year,
  // which exists because 2000 is divisible by 400.
  for (const Case& c : {Case{0, 70, 0, 1, 0, 0, 0, 4}, Case{1700000000, 123, 10, 14, 22, 13, 20, 2},
                        Case{951782400, 100, 1, 29, 0, 0, 0, 2}}) {
    std::tm fields = utcTime(c.when);
    EXPECT_EQ(fields.tm_year, c.year) << c.when;
    EXPECT_EQ(fields.tm_mon, c.month) << c.when;
    EXPECT_EQ(fields.tm_mday, c.day) << c.when;
    EXPECT_EQ(fields.tm_hour, c.hour) << c.when;
    EXPECT_EQ(fields.tm_min, c.minute) << c.when;
    EXPECT_EQ(fields.tm_sec, c.second) << c.when;
    EXPECT_EQ(fields.tm_wday, c.weekday) << c.when;
    // The way back must give the starting value, so the two conversions are checked against each
    // other as well as against the table.
    EXPECT_EQ(fromUtcTime(fields), c.when);
  }
}

TEST(PlatformCalendar, LocalTimeAndItsOffsetNameTheSameMoment) {
  const std::time_t when = 1700000000;
  LocalTime local = localTime(when);
  std::tm asUtc = local.fields;
  // Reading local wall-clock fields as if they were UTC shifts the result by the zone's offset.
  // With an offset of 3600 it gives 1700003600, and subtracting 3600 restores 1700000000, so the
  // test holds in whatever zone it runs.
  std::optional<std::time_t> back = fromUtcTime(asUtc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back - local.utcOffsetSeconds, when);
}

TEST(PlatformCLocale, ReadsDecimalAndHexadecimalAndTellsOverflow) {
  // The values chosen are exact in binary, so comparing doubles with == is sound here.
  EXPECT_EQ(parseDoubleInCLocale("1.5").value, 1.5);
  EXPECT_FALSE(parseDoubleInCLocale("1.5").outOfRange);
  // A hexadecimal float's exponent is a power of two: 1 times 2 to the -2 is 0.25.
  EXPECT_EQ(parseDoubleInCLocale("0x1p-2").value, 0.25);
  // The largest double is about 1.8e308, so 1e400 overflows: the flag is set and the value is
  // infinite.
  EXPECT_TRUE(parseDoubleInCLocale("1e400").outOfRange);
  EXPECT_TRUE(std::isinf(parseDoubleInCLocale("1e400").value));
  // Upper-case X and P are accepted too. Hexadecimal 1.8 is 1.5, times 2 is 3, and the sign
  // applies to the whole.
  EXPECT_EQ(parseDoubleInCLocale("-0X1.8P1").value, -3.0);
  EXPECT_TRUE(parseDoubleInCLocale("0x1p99999").outOfRange);
  EXPECT_TRUE(std::isinf(parseDoubleInCLocale("0x1p99999").value));
}

TEST_F(PlatformFiles, EdgeIsFoundWhereWindowsRegistersIt) {
#ifdef _WIN32
  // Wine has no Edge: the user's App Paths entry is the one registration, pointing at a file.
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  // An ASSERT inside this lambda leaves only the lambda, not the test around it.
  const auto registerPath = [&](const std::string& path) {
    const std::wstring value = pathFromUtf8(path).wstring();
    // The size is in bytes and includes the terminating zero, hence one more character times the
    // width of wchar_t.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  // Holds only where Edge is not already registered or installed, so this is a precondition as
  // much as a check.
  EXPECT_EQ(installedEdge(), "");
  registerPath(file("missing/msedge.exe"));
  EXPECT_EQ(installedEdge(), "") << "a registered path that names no file";
  const std::string edge = file("Edge/msedge.exe");
  // Two bytes are enough, because the file is only looked for and not run.
  ASSERT_TRUE(writePrivateFile(edge, "MZ"));
  registerPath(edge);
  // Compared as paths, because the registered text mixes forward and backward slashes and path
  // comparison ignores that difference.
  EXPECT_EQ(fs::path(pathFromUtf8(installedEdge())), fs::path(pathFromUtf8(edge)));
  // Undoes the change to the user's registry. The check after it also shows that an earlier answer
  // is not remembered.
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  EXPECT_EQ(installedEdge(), "");
#else
  EXPECT_EQ(installedEdge(), "");  // Linux has its own site sessions
#endif
}

TEST(PlatformBrowserPolicy, APolicyThatForbidsTheDebuggingPipeIsNamedForItsBrowserOnly) {
#ifdef _WIN32
  const wchar_t* edge = L"SOFTWARE\\Policies\\Microsoft\\Edge";
  // Writes under the current user's policies, so each call changes what the next query sees; the
  // values stay until the key is deleted below.
  const auto set = [&](const wchar_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, edge, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
  };
  // The program's name is in mixed case on purpose: it must be recognised as Edge whatever its
  // letters' case.
  const std::string edgeProgram = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\MSEdge.exe";
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), std::nullopt);
  set(L"RemoteDebuggingAllowed", 0);
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), "RemoteDebuggingAllowed");
  // Edge's policies are Edge's: another browser, or another program, is not held to them.
  EXPECT_EQ(remoteDebuggingForbiddenBy("C:\\Chrome\\chrome.exe"), std::nullopt);
  EXPECT_EQ(remoteDebuggingForbiddenBy("C:\\tools\\browser.exe"), std::nullopt);
  set(L"RemoteDebuggingAllowed", 1);
  // A policy that is present but set to 1 allows the pipe, so its mere presence must not count as
  // a ban.
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), std::nullopt);
  // Developer tools switched off cover the protocol's connections too; only that value does.
  set(L"DeveloperToolsAvailability", 1);
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), std::nullopt);
  set(L"DeveloperToolsAvailability", 2);
  // RemoteDebuggingAllowed is still 1 here, so the ban comes from the second policy alone, and the
  // answer names that one.
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), "DeveloperToolsAvailability");
  // Deletes the whole key with both values, so nothing set here affects later tests or the user's
  // own browser.
  RegDeleteTreeW(HKEY_CURRENT_USER, edge);
  EXPECT_EQ(remoteDebuggingForbiddenBy(edgeProgram), std::nullopt);
#else
  EXPECT_EQ(remoteDebuggingForbiddenBy("/usr/bin/chromium"), std::nullopt);
#endif
}

}  // namespace
}  // namespace ovantra::platform
