// Resolving a room from its page on the fake live site: request headers, ttwid, internal id.

#include <strings.h>

#include <set>

#include "room_test_support.hpp"
#include "test_support.hpp"

namespace ovantra::room::testing {
namespace {

using ovantra::testing::FakeLiveOptions;
using ovantra::testing::PageReply;

TEST_F(RoomTest, PageRequestCarriesExactlyTheFixedHeaders) {
  Result<std::shared_ptr<Room>> made = makeRoom("/123");
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto requests = fake.pageRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/123");
  EXPECT_EQ(request.header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
            "application/signed-exchange;v=b3;q=0.9");
  EXPECT_EQ(request.header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/107.0.0.0 Safari/537.36");
  EXPECT_EQ(request.header("Cookie"), std::string("__ac_nonce=") + kAcNonce);
  // Each header once; besides the three fixed ones only what the HTTP client adds on its own.
  std::multiset<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"accept", "accept-encoding", "cookie", "host", "user-agent"}));
  EXPECT_EQ(made.value()->url(), fake.origin() + "/123");
  EXPECT_TRUE(capture->out().empty());
  EXPECT_TRUE(capture->err().empty());
}

struct PageCase {
  const char* name;
  std::vector<std::pair<std::string, PageReply>> pages;  // path -> reply; the room is at /123
  std::string roomId;                                    // empty: Room::create must fail with "No match found"
  std::string ttwid;
};

const std::string kIdPage = R"(<script>x("{\"roomId\":\"789\"}")</script>)";

class PageVariants : public RoomTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageVariants, ResolveAsTheServiceAnswers) {
  for (const auto& [path, reply] : GetParam().pages) fake.setPage(path, reply);
  Result<std::shared_ptr<Room>> made = makeRoom("/123");
  if (GetParam().roomId.empty()) {
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message, "No match found");
    EXPECT_EQ(logLines(), std::vector<std::string>{"No match found"});
    return;
  }
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value()->internalId(), GetParam().roomId);
  EXPECT_EQ(made.value()->ttwid(), GetParam().ttwid);
  EXPECT_FALSE(made.value()->running());
  EXPECT_TRUE(capture->err().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageVariants,
    ::testing::Values(
        PageCase{"Default", {}, "456", FakeLiveOptions{}.ttwid},
        PageCase{"NoCookie", {{"/123", PageReply{200, kIdPage, {}, ""}}}, "789", ""},
        PageCase{"FirstOfTwoTtwid",
                 {{"/123", PageReply{200, kIdPage, {"ttwid=one; Path=/", "ttwid=two"}, ""}}},
                 "789",
                 "one"},
        PageCase{"OtherCookiesFirst",
                 {{"/123", PageReply{200, kIdPage, {"TTWID=upper", "__ac_nonce=x", "ttwid=lower"}, ""}}},
                 "789",
                 "lower"},
        PageCase{"ErrorStatusStillResolves", {{"/123", PageReply{404, kIdPage, {"ttwid=t"}, ""}}}, "789", "t"},
        PageCase{"ServerErrorStillResolves", {{"/123", PageReply{500, kIdPage, {}, ""}}}, "789", ""},
        PageCase{"PlainQuotesDoNotMatch", {{"/123", PageReply{200, R"({"roomId":"789"})", {"ttwid=t"}, ""}}}, "", ""},
        PageCase{"EmptyPage", {{"/123", PageReply{200, "", {}, ""}}}, "", ""},
        PageCase{"RedirectCookieOfTheLastResponse",
                 {{"/123", PageReply{302, "", {"ttwid=fromRedirect"}, "/124"}},
                  {"/124", PageReply{200, kIdPage, {"ttwid=final"}, ""}}},
                 "789",
                 "final"},
        PageCase{
            "RedirectCookieDoesNotCarryOver",
            {{"/123", PageReply{301, "", {"ttwid=fromRedirect"}, "/125"}}, {"/125", PageReply{200, kIdPage, {}, ""}}},
            "789",
            ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, RedirectIsFollowedWithTheSameHeaders) {
  fake.setPage("/123", PageReply{302, "", {}, "/124"});
  fake.setPage("/124", PageReply{200, kIdPage, {}, ""});
  ASSERT_TRUE(makeRoom("/123").ok());
  auto requests = fake.pageRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/124");
  EXPECT_EQ(requests[1].header("Cookie"), std::string("__ac_nonce=") + kAcNonce);
}

// Failures before any page arrives: the error's text is the one log line, and no room is made.
struct FailureCase {
  const char* name;
  std::function<std::string(const std::string& fakeOrigin)> url;  // the room page address to try
  bool trustFake;
};

class RequestFailures : public RoomTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailures, AreLoggedAndReturned) {
  RoomSettings s = settings();
  if (!GetParam().trustFake) s.endpoints.extraCaFile.clear();
  Result<std::shared_ptr<Room>> made = Room::create(GetParam().url(fake.origin()), listener(), s);
  ASSERT_FALSE(made.ok());
  EXPECT_FALSE(made.error().message.empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{made.error().message});
  EXPECT_TRUE(capture->out().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFailures,
    ::testing::Values(
        FailureCase{"UntrustedCertificate", [](const std::string& origin) { return origin + "/123"; }, false},
        FailureCase{"NothingListening",
                    [](const std::string&) {
                      // A port that was just free: bound, then released.
                      ovantra::testing::FakeLive gone;
                      return gone.origin() + "/123";
                    },
                    true},
        FailureCase{"NotAnAddress", [](const std::string&) { return std::string("not a url at all"); }, true},
        FailureCase{"UnsupportedScheme", [](const std::string&) { return std::string("ftp://127.0.0.1/1"); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoomTest, UnreadableExtraCaFileIsAnError) {
  // A CA file that cannot be read is a clear error, not a silent fallback to no verification.
  RoomSettings s = settings();
  s.endpoints.extraCaFile = "missing-ca.pem";
  Result<std::shared_ptr<Room>> made = Room::create(fake.origin() + "/123", listener(), s);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message.find("missing-ca.pem"), std::string::npos);
  EXPECT_TRUE(fake.pageRequests().empty());
}

}  // namespace
}  // namespace ovantra::room::testing
