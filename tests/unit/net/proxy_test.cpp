// Which proxy the WebSocket clients use, and the CONNECT request they send.

#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ovantra::net {
namespace {

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> environment;
  std::string host;
  std::optional<std::string> expected;  // "host:port[ auth]" of the chosen proxy; nullopt: direct
};

class ProxyFor : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFor, ReadsTheEnvironmentLikeCurl) {
  const ProxyCase& c = GetParam();
  auto lookup = [&](const char* name) {
    auto found = c.environment.find(name);
    return found == c.environment.end() ? std::string() : found->second;
  };
  Result<std::optional<HttpProxy>> proxy = proxyFor(c.host, "443", lookup);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  std::optional<std::string> chosen;
  if (proxy.value()) {
    chosen = proxy.value()->host + ":" + proxy.value()->port;
    if (!proxy.value()->authorization.empty()) *chosen += " " + proxy.value()->authorization;
  }
  EXPECT_EQ(chosen, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, ProxyFor,
    ::testing::Values(
        ProxyCase{"None", {}, "push.example.test", std::nullopt},
        ProxyCase{"Lower", {{"https_proxy", "http://proxy.test:3128"}}, "push.example.test", "proxy.test:3128"},
        ProxyCase{"Upper", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, "push.example.test", "proxy.test:3128"},
        ProxyCase{"LowerWins",
                  {{"https_proxy", "http://lower.test:1"}, {"HTTPS_PROXY", "http://upper.test:2"}},
                  "a.test",
                  "lower.test:1"},
        ProxyCase{"NoSchemeDefaultPort", {{"https_proxy", "proxy.test"}}, "a.test", "proxy.test:1080"},
        ProxyCase{"UserInfo",
                  {{"https_proxy", "http://user:p%40ss@proxy.test:8080/"}},
                  "a.test",
                  "proxy.test:8080 Basic dXNlcjpwQHNz"},
        ProxyCase{"HttpProxyAloneIsNotUsed", {{"http_proxy", "http://proxy.test:1"}}, "a.test", std::nullopt},
        ProxyCase{"NoProxyExact", {{"https_proxy", "p.test:1"}, {"no_proxy", "a.test"}}, "a.test", std::nullopt},
        ProxyCase{"NoProxyDomain",
                  {{"https_proxy", "p.test:1"}, {"no_proxy", "example.test"}},
                  "push.example.test",
                  std::nullopt},
        ProxyCase{"NoProxyDotDomain",
                  {{"https_proxy", "p.test:1"}, {"NO_PROXY", ".example.test"}},
                  "push.example.test",
                  std::nullopt},
        ProxyCase{"NoProxyNotASuffixOfTheLabel",
                  {{"https_proxy", "p.test:1"}, {"no_proxy", "ample.test"}},
                  "push.example.test",
                  "p.test:1"},
        ProxyCase{"NoProxyStar", {{"https_proxy", "p.test:1"}, {"no_proxy", "*"}}, "a.test", std::nullopt},
        ProxyCase{"NoProxyList",
                  {{"https_proxy", "p.test:1"}, {"no_proxy", "x.test, 127.0.0.1 ,y.test"}},
                  "127.0.0.1",
                  std::nullopt},
        ProxyCase{"NoProxyOtherPort", {{"https_proxy", "p.test:1"}, {"no_proxy", "a.test:8443"}}, "a.test", "p.test:1"},
        ProxyCase{"NoProxySamePort", {{"https_proxy", "p.test:1"}, {"no_proxy", "a.test:443"}}, "a.test", std::nullopt},
        ProxyCase{
            "NoProxyCaseInsensitive", {{"https_proxy", "p.test:1"}, {"no_proxy", "A.TEST"}}, "a.test", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyFor, RejectsWhatItCannotSpeak) {
  for (const char* address : {"socks5://p.test:1080", "https://p.test:443", "http://:8080", "http://p.test:80x"}) {
    auto lookup = [&](const char* name) { return std::string(name) == "https_proxy" ? address : ""; };
    EXPECT_FALSE(proxyFor("a.test", "443", lookup).ok()) << address;
  }
}

TEST(ConnectRequest, NamesTheTargetTwice) {
  HttpProxy proxy{"p.test", "3128", ""};
  EXPECT_EQ(connectRequest(proxy, "push.example.test", "443"),
            "CONNECT push.example.test:443 HTTP/1.1\r\nHost: push.example.test:443\r\n\r\n");
  proxy.authorization = "Basic dTpw";
  EXPECT_EQ(connectRequest(proxy, "::1", "8443"),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

}  // namespace
}  // namespace ovantra::net
