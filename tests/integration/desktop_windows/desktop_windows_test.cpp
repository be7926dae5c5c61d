// The Windows desktop program as a person starts it, under Wine: it finds Edge where Windows
// registers it (a stand-in, fake_edge, registered for this user), opens the page in it with a
// one-time code and a profile of its own, and ends once the page's window has closed. A second
// start hands over to the first. Without Edge, the default browser (the stand-in again,
// registered as the handler of http addresses) gets the page, and the program stays until it is
// stopped. And the DevTools site session says when a managed PC's policy forbids it.

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "shell/devtools_site_session.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ovantra::platform::PipedChild;

const wchar_t* kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The machine's handler of http addresses (Wine's shell reads no user's one): changed for a test
// and put back after it, so that nothing hands an address to the host's own browser.
const wchar_t* kHttpHandler = L"Software\\Classes\\http\\shell\\open\\command";
const wchar_t* kEdgePolicies = L"SOFTWARE\\Policies\\Microsoft\\Edge";

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::wstring readDefault(HKEY root, const wchar_t* key) {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return L"";
  return value;
}

bool setDefault(const wchar_t* key, const std::wstring& value, HKEY root = HKEY_CURRENT_USER) {
  return RegSetKeyValueW(root, key, nullptr, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// The program as the shell starts it from a command prompt whose output goes to `output`.
class StartedProgram {
 public:
  StartedProgram(const std::filesystem::path& program, const std::filesystem::path& output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    file = CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    std::wstring line = L"\"" + program.wstring() + L"\" --wire legacy";
    started = file != INVALID_HANDLE_VALUE &&
              CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  }
  ~StartedProgram() {
    if (started) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  bool endedWithin(std::chrono::milliseconds limit) {
    return WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

  bool started = false;

 private:
  HANDLE file = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process{};
};

class DesktopWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = ovantra::testing::makeScratchFolder("desktop-windows");
    log = scratch / "edge.log";
    ovantra::testing::setEnvironmentVariable("OVANTRA_FAKE_EDGE_LOG", log.string());
    ovantra::testing::setEnvironmentVariable("OVANTRA_FAKE_EDGE_STAY_MS", "1500");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kAppPaths);
    if (!machineHttpHandler.empty()) setDefault(kHttpHandler, machineHttpHandler, HKEY_LOCAL_MACHINE);
    RegDeleteTreeW(HKEY_CURRENT_USER, kEdgePolicies);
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

  static std::wstring fakeEdge() { return std::filesystem::path(OVANTRA_FAKE_EDGE).make_preferred().wstring(); }
  static void registerEdge() { ASSERT_TRUE(setDefault(kAppPaths, fakeEdge())); }

  std::filesystem::path scratch;
  std::filesystem::path log;
  std::wstring machineHttpHandler;  // to put back
};

TEST_F(DesktopWindows, ThePageOpensInEdgeAndTheProgramEndsWhenItsWindowCloses) {
  registerEdge();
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
  // The page plays each reply as it comes, without a click first.
  EXPECT_NE(seen.find("argument --autoplay-policy=no-user-gesture-required\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("error"), std::string::npos) << seen;
  // The program stays through the grace after the window has gone, then ends by itself.
  EXPECT_FALSE(program.value()->endedWithin(3s)) << "ended before its grace";
  EXPECT_TRUE(program.value()->endedWithin(12s)) << "still running after the window closed";
  const auto after = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(after, 5s);
}

TEST_F(DesktopWindows, ASecondStartBringsTheFirstOnesWindowUpAndEnds) {
  registerEdge();
  auto first = PipedChild::start(OVANTRA_DESKTOP, {"--wire", "legacy"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(waitForLine("events open", 60s)) << readAll(log);
  auto second = PipedChild::start(OVANTRA_DESKTOP, {"--wire", "legacy"});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second.value()->endedWithin(20s)) << "a second copy kept running";
  // The stand-in has no window to bring forward: the first copy opens the page again, with a
  // code of its own, and still ends once both windows have closed.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count(readAll(log), "events open\n") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string seen = readAll(log);
  EXPECT_EQ(count(seen, "events open\n"), 2u) << seen;
  // Both windows are the first copy's page: one server, two codes. A second copy of its own
  // would have served on another port.
  std::vector<std::string> addresses;
  const std::regex app(R"(argument --app=(http://127\.0\.0\.1:\d+/)\?code=[0-9a-f]+\n)");
  for (std::sregex_iterator at(seen.begin(), seen.end(), app), end; at != end; ++at) addresses.push_back((*at)[1]);
  ASSERT_EQ(addresses.size(), 2u) << seen;
  EXPECT_EQ(addresses[0], addresses[1]) << seen;
  EXPECT_TRUE(first.value()->endedWithin(30s)) << "still running after both windows closed";
}

TEST_F(DesktopWindows, WithoutEdgeTheDefaultBrowserGetsThePageAndTheProgramStaysUntilStopped) {
  // No Edge registered (Wine has none); the stand-in opens http addresses.
  machineHttpHandler = readDefault(HKEY_LOCAL_MACHINE, kHttpHandler);
  ASSERT_FALSE(machineHttpHandler.empty()) << "Wine registers a handler of http addresses";
  ASSERT_TRUE(setDefault(kHttpHandler, L"\"" + fakeEdge() + L"\" \"--app=%1\"", HKEY_LOCAL_MACHINE));
  const std::filesystem::path output = scratch / "output.txt";
  StartedProgram program(OVANTRA_DESKTOP, output);
  ASSERT_TRUE(program.started);
  ASSERT_TRUE(waitForLine("closed", 60s)) << readAll(log) << readAll(output);
  const std::string seen = readAll(log);
  EXPECT_NE(seen.find("argument --app=http://127.0.0.1:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("/?code="), std::string::npos) << seen;
  EXPECT_NE(seen.find("token received"), std::string::npos) << seen;
  // A browser tab's end is no reason to stop: the console window stands for the program.
  EXPECT_FALSE(program.endedWithin(8s)) << readAll(output);
  const std::string said = readAll(output);
  EXPECT_NE(said.find("Ovantra 正在运行，关闭此窗口即退出"), std::string::npos) << said;
  EXPECT_NE(said.find("Microsoft Edge is not installed"), std::string::npos) << said;
}

// What Explorer, the Start menu and the file's properties show of each program.
TEST(WindowsPrograms, EachCarriesItsIconAndItsVersion) {
  for (const char* program : {OVANTRA_DESKTOP, OVANTRA_HEADLESS}) {
    SCOPED_TRACE(program);
    const std::wstring file = std::filesystem::path(program).make_preferred().wstring();
    EXPECT_GT(ExtractIconExW(file.c_str(), -1, nullptr, nullptr, 0), 0u) << "no icon";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, info.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404b0\\ProductName", &value, &length));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(value)), L"Ovantra");
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404b0\\ProductVersion", &value, &length));
    const std::string version = std::filesystem::path(static_cast<const wchar_t*>(value)).string();
    EXPECT_EQ(version, OVANTRA_VERSION);
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, OVANTRA_VERSION);
  }
}

TEST_F(DesktopWindows, ASiteSessionInEdgeThatAPolicyForbidsSaysSoAndTheWaysRound) {
  DWORD forbidden = 0;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kEdgePolicies, L"RemoteDebuggingAllowed", REG_DWORD, &forbidden,
                            sizeof forbidden),
            ERROR_SUCCESS);
  ovantra::shell::DevToolsSiteOptions options;
  // Never started: the policy is read first.
  options.browser = (scratch / "Edge" / "msedge.exe").string();
  options.profileDir = (scratch / "site").string();
  auto session = ovantra::shell::makeDevToolsSiteSession(options);
  const auto started = std::chrono::steady_clock::now();
  auto page = session->load("https://live.douyin.com/1", std::stop_token{});
  ASSERT_FALSE(page.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the policy was not read before the wait";
  EXPECT_NE(page.error().message.find("RemoteDebuggingAllowed"), std::string::npos) << page.error().message;
  EXPECT_NE(page.error().message.find("--cookie-file"), std::string::npos) << page.error().message;
  EXPECT_NE(page.error().message.find("粘贴推送地址"), std::string::npos) << page.error().message;
}

}  // namespace
