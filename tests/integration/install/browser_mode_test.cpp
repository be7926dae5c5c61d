// The pieces of `ovantra --browser`: its command line, the one-time opening code of the page
// server, and the start of xdg-open (here a stand-in script on a PATH of the test's own).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/program_environment.hpp"
#include "shell/command_line.hpp"
#include "shell/open_browser.hpp"
#include "shell/page_server.hpp"

namespace ovantra::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ParsedCommandLine parse(Program program, std::vector<const char*> args, std::string* out = nullptr,
                        std::string* err = nullptr) {
  args.insert(args.begin(), program == Program::Desktop ? "ovantra" : "ovantra-headless");
  std::ostringstream o, e;
  auto parsed = parseCommandLine(program, static_cast<int>(args.size()), args.data(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return parsed;
}

TEST(BrowserCommandLine, OnlyTheDesktopProgramTakesBrowser) {
  struct Case {
    const char* name;
    Program program;
    std::vector<const char*> args;
    int status;    // -1: parsed
    bool browser;  // when parsed
  } cases[] = {
      {"no arguments: the window", Program::Desktop, {}, -1, false},
      {"--browser", Program::Desktop, {"--browser"}, -1, true},
      {"with other flags", Program::Desktop, {"--wire", "legacy", "--browser", "--no-reconnect"}, -1, true},
      {"takes no value", Program::Desktop, {"--browser=yes"}, 2, false},
      {"headless has no browser mode", Program::Headless, {"--browser"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.program, c.args);
    if (c.status >= 0) {
      ASSERT_TRUE(std::holds_alternative<int>(parsed));
      EXPECT_EQ(std::get<int>(parsed), c.status);
    } else {
      ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
      EXPECT_EQ(std::get<CommandLine>(parsed).browser, c.browser);
    }
  }
}

TEST(BrowserCommandLine, HelpListsItForTheDesktopProgramOnly) {
  std::string out;
  EXPECT_EQ(std::get<int>(parse(Program::Desktop, {"--help"}, &out)), 0);
  EXPECT_NE(out.find("--browser"), std::string::npos) << out;
  EXPECT_NE(out.find("xdg-open"), std::string::npos) << out;
  EXPECT_EQ(std::get<int>(parse(Program::Headless, {"--help"}, &out)), 0);
  EXPECT_EQ(out.find("--browser"), std::string::npos) << out;
}

class OpeningCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PageServer::create(app);
    ASSERT_TRUE(created.ok()) << created.error().message;
    server = std::move(created).value();
    app.startup(server->context());
  }
  void TearDown() override {
    if (server) server->stop();
  }

  httplib::Result get(const std::string& target) const {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(30, 0);
    client.set_follow_location(false);
    return client.Get(target);
  }

  // The path and query of an opening address.
  std::string target(const std::string& address) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(server->port());
    EXPECT_EQ(address.rfind(origin, 0), 0u) << address;
    return address.substr(origin.size());
  }

  app::App app;
  std::unique_ptr<PageServer> server;
};

TEST_F(OpeningCodeTest, ACodeOpensThePageOnceAndNeverCarriesTheToken) {
  auto opening = server->openingAddress();
  ASSERT_TRUE(opening.ok()) << opening.error().message;
  const std::string address = opening.value();
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:\d+/\?code=[0-9a-f]{32})"))) << address;
  EXPECT_EQ(address.find(server->token()), std::string::npos);

  auto first = get(target(address));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/?token=" + server->token());
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");

  // The page the browser lands on, and a bound call with the token it carries.
  auto page = get(first->get_header_value("Location"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  httplib::Client client("127.0.0.1", server->port());
  auto state = client.Post("/bridge/call/App.State", {{"X-Ovantra-Token", server->token()}}, "[]", "application/json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200) << state->body;

  auto second = get(target(address));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(second->get_header_value("Location"), "");
  EXPECT_EQ(second->body.find(server->token()), std::string::npos);
}

TEST_F(OpeningCodeTest, OnlyCodesHandedOutOpenThePage) {
  auto a = server->openingAddress();
  auto b = server->openingAddress();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  const std::string codeA = a.value().substr(a.value().find("code=") + 5);
  const std::string codeB = b.value().substr(b.value().find("code=") + 5);

  struct Case {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"a made-up code", "/?code=00000000000000000000000000000000", 403},
      {"an empty code", "/?code=", 403},
      {"the token as a code", "/?code=" + server->token(), 403},
      {"a code cut short", "/?code=" + codeA.substr(0, 31), 403},
      {"two codes in one query", "/?code=" + codeA + "&code=" + codeB, 403},
      {"the first code", "/?code=" + codeA, 303},
      {"the first code again", "/?code=" + codeA, 403},
      {"the second code, after the first", "/?code=" + codeB, 303},
      {"the second code again", "/?code=" + codeB, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = get(c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
}

// A folder with a stand-in xdg-open that records its arguments, the signal state it started with
// and its OVANTRA_ENV_ variables, and ends with the status the test asks for.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::absolute(std::string("opener-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path standIn(int status) const {
    const fs::path script = folder / "fake-xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$#\" \"$@\" > '" << (folder / "args").string() << ".tmp'\n"
                          << "grep -E '^(SigBlk|SigIgn):' /proc/self/status >> '" << (folder / "args").string()
                          << ".tmp'\n"
                          << "env | grep '^OVANTRA_ENV_' >> '" << (folder / "args").string() << ".tmp'\n"
                          << "mv '" << (folder / "args").string() << ".tmp' '" << (folder / "args").string() << "'\n"
                          << "exit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string failure;

    OpenerEnded callback() {
      return [this](const std::string& text) {
        std::lock_guard lock(mutex);
        failure = text;
        done = true;
        changed.notify_all();
      };
    }
    bool wait() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 60s, [&] { return done; });
    }
  };

  std::string recorded() const {
    std::ifstream in(folder / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A signal mask line of /proc/<pid>/status ("SigBlk:\t<hex>"); all ones when it is missing.
  static unsigned long long signalMask(const std::string& text, const std::string& field) {
    auto at = text.find(field + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
  }

  fs::path folder;
};

TEST_F(OpenerTest, HandsTheAddressOverAsOneArgumentWithCleanSignals) {
  // The browser mode blocks SIGINT and SIGTERM and ignores SIGPIPE; the opener (and the browser
  // it may start) must not inherit either.
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  Ended ended;
  // Characters a shell would act on stay part of the one argument.
  const std::string address = "http://127.0.0.1:1/?code=ab&x=$(touch pwned);'\" *";
  auto opened = openInBrowser(address, ended.callback(), standIn(0).string());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(ended.failure, "");
  const std::string text = recorded();
  EXPECT_EQ(text.rfind("1\n" + address + "\n", 0), 0u) << text;
  for (const char* field : {"SigBlk", "SigIgn"}) {
    const unsigned long long mask = signalMask(text, field);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
      EXPECT_EQ(mask & (1ULL << (sig - 1)), 0u) << field << " has signal " << sig << "\n" << text;
    }
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerTest, GivesTheBrowserThePersonsEnvironmentWithoutWhatTheProgramSetForItself) {
  // One variable the person had set already, which the program's own setting leaves alone, and
  // one the program set for its web views (as it does for GTK and WebKit).
  ASSERT_EQ(setenv("OVANTRA_ENV_PERSON", "theirs", 1), 0);
  platform::setForThisProgram("OVANTRA_ENV_PERSON", "ours");
  platform::setForThisProgram("OVANTRA_ENV_PROGRAM", "ours");
  ASSERT_STREQ(std::getenv("OVANTRA_ENV_PERSON"), "theirs");
  ASSERT_STREQ(std::getenv("OVANTRA_ENV_PROGRAM"), "ours");

  Ended ended;
  auto opened = openInBrowser("http://127.0.0.1:1/", ended.callback(), standIn(0).string());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(ended.wait());
  EXPECT_EQ(ended.failure, "");
  const std::string text = recorded();
  EXPECT_NE(text.find("\nOVANTRA_ENV_PERSON=theirs\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("OVANTRA_ENV_PROGRAM"), std::string::npos) << text;
  unsetenv("OVANTRA_ENV_PERSON");
}

TEST_F(OpenerTest, ReportsAnOpenerThatFailsOrIsMissing) {
  Ended ended;
  auto opened = openInBrowser("http://127.0.0.1:1/", ended.callback(), standIn(3).string());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(ended.wait());
  EXPECT_NE(ended.failure.find("ended with status 3"), std::string::npos) << ended.failure;

  Ended never;
  auto missing = openInBrowser("http://127.0.0.1:1/", never.callback(), "ovantra-no-such-opener");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("cannot start ovantra-no-such-opener"), std::string::npos)
      << missing.error().message;
}

}  // namespace
}  // namespace ovantra::shell
