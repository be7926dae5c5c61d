// A child on a pipe pair (as the DevTools browsers are started), and the profile folder's lock,
// with a stand-in child (piped_echo) on the system the tests are built for.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>
#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

namespace ovantra::platform {
namespace {

using namespace std::chrono_literals;

// The next NUL-ended message from the child; empty once it ended.
std::string nextMessage(PipedChild& child, std::string& pending) {
  char chunk[4096];
  for (;;) {
    const size_t end = pending.find('\0');
    if (end != std::string::npos) {
      std::string message = pending.substr(0, end);
      pending.erase(0, end + 1);
      return message;
    }
    const size_t n = child.read(chunk, sizeof chunk);
    if (n == 0) return {};
    pending.append(chunk, n);
  }
}

TEST(PipedChild, ArgumentsArriveWholeAndMessagesGoBothWays) {
  const std::vector<std::string> arguments = {"--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
                                              "quoted \"word\" and a trailing backslash\\",
                                              "back\\\\slashes\\\" then quote", "", "--flag=深"};
  auto started = PipedChild::start(OVANTRA_PIPED_ECHO, arguments);
  ASSERT_TRUE(started.ok()) << started.error().message;
  PipedChild& child = *started.value();
  std::string pending;
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + "\n";
  EXPECT_EQ(nextMessage(child, pending), expected);
  for (const std::string& message : std::vector<std::string>{"first", std::string(200000, 'x')}) {
    ASSERT_TRUE(child.write(message + '\0'));
    EXPECT_EQ(nextMessage(child, pending), "echo " + message);
  }
  // Our end closed: the child reads its input's end, ends, and our reading ends with it.
  child.closeWriting();
  EXPECT_EQ(nextMessage(child, pending), "");
  EXPECT_FALSE(child.write("late"));
  child.end(5s);
}

// A browser that has just exited leaves a pipe without a reader: the write says so, and the
// signal it raises on Linux neither ends this process (which does not ignore it) nor stays pending.
TEST(PipedChild, WritingToAChildThatHasEndedIsFalseAndCostsNoSignal) {
  auto started = PipedChild::start(OVANTRA_PIPED_ECHO, {});
  ASSERT_TRUE(started.ok()) << started.error().message;
  PipedChild& child = *started.value();
  std::string pending;
  EXPECT_EQ(nextMessage(child, pending), "");
  ASSERT_TRUE(child.write(std::string("exit") + '\0'));
  ASSERT_TRUE(child.endedWithin(5s));
  EXPECT_FALSE(child.write(std::string(100000, 'x')));
  EXPECT_FALSE(child.write("again"));
#ifndef _WIN32
  sigset_t signals;
  sigemptyset(&signals);
  ASSERT_EQ(sigpending(&signals), 0);
  EXPECT_EQ(sigismember(&signals, SIGPIPE), 0);
#endif
  child.end(1s);
}

TEST(PipedChild, AChildThatDoesNotEndIsEndedAfterItsGrace) {
  auto started = PipedChild::start(OVANTRA_PIPED_ECHO, {"--stay"});
  ASSERT_TRUE(started.ok()) << started.error().message;
  std::string pending;
  EXPECT_EQ(nextMessage(*started.value(), pending), "--stay\n");
  const auto before = std::chrono::steady_clock::now();
  started.value()->end(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_EQ(nextMessage(*started.value(), pending), "");  // its end of the pipe went with it
}

TEST(PipedChild, AProgramThatCannotStartIsAnError) {
  const std::string missing = (ovantra::testing::makeScratchFolder("piped-child") / "no-such-browser.exe").string();
  auto started = PipedChild::start(missing, {});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().message.find("no-such-browser"), std::string::npos) << started.error().message;
}

TEST(StartProgram, AProgramStartedOnItsOwnRunsWithItsArguments) {
  const std::filesystem::path folder = ovantra::testing::makeScratchFolder("start-program");
  const std::string touched = (folder / "touched.txt").string();
  ASSERT_TRUE(startProgram(OVANTRA_PIPED_ECHO, {"--touch", touched}).ok());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ovantra::testing::readFile(touched).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ovantra::testing::readFile(touched), "--touch\n" + touched + "\n");
  EXPECT_FALSE(startProgram((folder / "no-such-program.exe").string(), {}).ok());
}

TEST(FolderLockTest, OneHolderAtATime) {
  const std::string folder = ovantra::testing::makeScratchFolder("folder-lock").string();
  auto first = FolderLock::take(folder, "ovantra.lock");
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = FolderLock::take(folder, "ovantra.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, ErrorKind::Invalid);
  first.value().reset();
  EXPECT_TRUE(FolderLock::take(folder, "ovantra.lock").ok());
  // A folder that cannot hold the lock file: an error of another kind.
  auto nowhere = FolderLock::take(folder + "/missing", "ovantra.lock");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_NE(nowhere.error().kind, ErrorKind::Invalid);
}

}  // namespace
}  // namespace ovantra::platform
