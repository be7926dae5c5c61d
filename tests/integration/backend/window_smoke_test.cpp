// The desktop program under Xvfb: a window titled "Ovantra" comes up and shows a page, not a
// blank screen. The screenshot is kept in the build folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace ovantra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Runs a shell command and gives its standard output.
std::string output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  while (size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, got);
  ::pclose(pipe);
  return text;
}

bool haveTool(const std::string& name) { return !output("command -v " + name + " 2>/dev/null").empty(); }

TEST(WindowSmokeTest, TheWindowComesUpAndShowsThePage) {
  for (const char* tool : {"Xvfb", "xwininfo", "import", "identify"}) {
    if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Xvfb picks a free display and names it on the descriptor given with -displayfd.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string displayFd = std::to_string(fds[1]);
  ChildProcess xvfb({output("command -v Xvfb | tr -d '\\n'"), "-displayfd", displayFd, "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp"},
                    "xvfb");
  ::close(fds[1]);
  std::string display;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  ::close(fds[0]);
  ASSERT_FALSE(display.empty()) << xvfb.errorOutput();
  std::string env = "DISPLAY=:" + display;

  auto home = std::filesystem::absolute("home").string();
  std::filesystem::create_directories(home);
  ChildProcess window({OVANTRA_DESKTOP}, "window",
                      {env, "HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + home,
                       "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
                       "LIBGL_ALWAYS_SOFTWARE=1"});

  const std::string prefix = env + " ";
  auto deadline = std::chrono::steady_clock::now() + 120s;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(window.running()) << "ovantra ended early: " << window.errorOutput();
    found = output(prefix + "xwininfo -name Ovantra 2>/dev/null").find("Window id") != std::string::npos;
    if (!found) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(found) << "no window titled Ovantra: " << window.errorOutput();
  // A first start on a screen that holds it: 1000 by 700.
  std::string geometry = output(prefix + "xwininfo -name Ovantra");
  EXPECT_NE(geometry.find("Width: 1000"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Height: 700"), std::string::npos) << geometry;

  // The page loads after the window appears: take screenshots until one shows more than a flat
  // colour (text of the page drawn on its background).
  const std::string shot = std::string(OVANTRA_SCREENSHOT_DIR) + "/window-smoke.png";
  long colours = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(window.running()) << "ovantra ended early: " << window.errorOutput();
    output(prefix + "import -window root '" + shot + "' 2>/dev/null");
    std::string counted = output("identify -format %k '" + shot + "' 2>/dev/null");
    colours = counted.empty() ? 0 : std::stol(counted);
    if (colours > 16) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GT(colours, 16) << "the screen stays blank; see " << shot << "\n" << window.errorOutput();
  // Closing the window ends the program; here the test ends it.
  window.stop(SIGTERM, 20s);
}

TEST(WindowSmokeTest, WithoutADisplayItReportsAnErrorAndFails) {
  ChildProcess window({OVANTRA_DESKTOP}, "no-display", {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_NE(window.wait(60s), 0);
  EXPECT_NE(window.errorOutput().find("Error: "), std::string::npos) << window.errorOutput();
}

}  // namespace
}  // namespace ovantra
