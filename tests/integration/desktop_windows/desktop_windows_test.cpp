// The Windows desktop program as a person starts it, under Wine: it finds Edge where Windows
// registers it (a stand-in, fake_edge, registered for this user), opens the page in it with a
// one-time code and a profile of its own, and ends once the page's window has closed.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ovantra::platform::PipedChild;

const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DesktopWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = ovantra::testing::makeScratchFolder("desktop-windows");
    log = scratch / "edge.log";
    const std::wstring edge = std::filesystem::path(OVANTRA_FAKE_EDGE).make_preferred().wstring();
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kAppPaths, nullptr, REG_SZ, edge.c_str(),
                              static_cast<DWORD>((edge.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ovantra::testing::setEnvironmentVariable("OVANTRA_FAKE_EDGE_LOG", log.string());
    ovantra::testing::setEnvironmentVariable("OVANTRA_FAKE_EDGE_STAY_MS", "1500");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths);
    ovantra::testing::unsetEnvironmentVariable("OVANTRA_FAKE_EDGE_LOG");
    ovantra::testing::unsetEnvironmentVariable("OVANTRA_FAKE_EDGE_STAY_MS");
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }

  // Waits until the stand-in's log has `line`.
  bool waitForLine(const std::string& line, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readAll(log).find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::filesystem::path scratch;
  std::filesystem::path log;
};

TEST_F(DesktopWindows, ThePageOpensInEdgeAndTheProgramEndsWhenItsWindowCloses) {
  // The legacy wire needs no site session; port 0 keeps runs apart from a preferred port.
  auto program = PipedChild::start(OVANTRA_DESKTOP, {"--wire", "legacy"});
  ASSERT_TRUE(program.ok()) << program.error().message;
  ASSERT_TRUE(waitForLine("events open", 60s)) << readAll(log);
  ASSERT_TRUE(waitForLine("closed", 20s)) << readAll(log);
  const auto closed = std::chrono::steady_clock::now();
  const std::string seen = readAll(log);
  // A one-time code in the address, never the token; a profile of its own; an app window.
  EXPECT_NE(seen.find("argument --app=http://127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/?code="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("token="), std::string::npos) << seen;
  EXPECT_NE(seen.find("argument --user-data-dir="), std::string::npos) << seen;
  EXPECT_NE(seen.find("Ovantra\\window\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("error"), std::string::npos) << seen;
  // The program stays through the grace after the window has gone, then ends by itself.
  EXPECT_FALSE(program.value()->endedWithin(3s)) << "ended before its grace";
  EXPECT_TRUE(program.value()->endedWithin(12s)) << "still running after the window closed";
  const auto after = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(after, 5s);
}

}  // namespace
