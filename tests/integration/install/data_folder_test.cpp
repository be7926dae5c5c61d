// The installed program's data folder: where it is, how it is made, and how the program tells
// that it runs installed.

#include "shell/data_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ovantra::shell {
namespace {

namespace fs = std::filesystem;

struct FolderCase {
  const char* name;
  const char* xdgDataHome;
  const char* home;
  const char* expected;  // nullptr: an error
};

TEST(DataFolder, FollowsTheXdgRules) {
  const FolderCase cases[] = {
      {"xdg data home wins", "/data/alice", "/home/alice", "/data/alice/ovantra"},
      {"trailing slashes dropped", "/data/alice//", "/home/alice", "/data/alice/ovantra"},
      {"unset: home's .local/share", nullptr, "/home/alice", "/home/alice/.local/share/ovantra"},
      {"empty: home's .local/share", "", "/home/alice/", "/home/alice/.local/share/ovantra"},
      {"relative is ignored", "data", "/home/alice", "/home/alice/.local/share/ovantra"},
      {"root as home", nullptr, "/", "/.local/share/ovantra"},
      {"root as data home", "/", "/home/alice", "/ovantra"},
      {"no home at all", nullptr, nullptr, nullptr},
      {"relative home", nullptr, "alice", nullptr},
      {"relative both", "data", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = dataFolderFor(c.xdgDataHome, c.home);
    if (c.expected == nullptr) {
      EXPECT_FALSE(folder.ok());
    } else {
      ASSERT_TRUE(folder.ok()) << folder.error().message;
      EXPECT_EQ(folder.value(), c.expected);
    }
  }
}

class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::absolute(std::string("scratch-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  static unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path root;
};

TEST_F(PrivateFolderTest, MakesMissingFoldersPrivateWhateverTheUmask) {
  const fs::path folder = root / "share" / "deeper" / "ovantra";
  // A generous umask would otherwise leave the folders readable by others.
  const mode_t previous = ::umask(0);
  auto made = makePrivateFolder(folder.string());
  ::umask(previous);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(fs::is_directory(folder));
  for (const fs::path& each : {root / "share", root / "share" / "deeper", folder}) {
    EXPECT_EQ(modeOf(each), 0700u) << each;
  }
}

TEST_F(PrivateFolderTest, LeavesAnExistingFolderAsItIs) {
  const fs::path folder = root / "ovantra";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  std::ofstream(folder / "a.mp3") << "kept";
  auto made = makePrivateFolder(folder.string());
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(modeOf(folder), 0750u);
  EXPECT_TRUE(fs::exists(folder / "a.mp3"));
}

TEST_F(PrivateFolderTest, RefusesWhatIsNoFolder) {
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"a file in the way", root / "file"},
      {"a file as a parent", root / "file" / "ovantra"},
      {"no name", fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = makePrivateFolder(c.path.string());
    EXPECT_FALSE(made.ok());
  }
  EXPECT_TRUE(fs::is_regular_file(root / "file"));
}

TEST_F(PrivateFolderTest, TellsTheInstalledProgramByItsFolder) {
  fs::create_directories(root / "usr" / "bin");
  fs::create_directories(root / "build");
  std::ofstream(root / "usr" / "bin" / "ovantra") << "";
  std::ofstream(root / "build" / "ovantra") << "";
  // Where /bin links to /usr/bin, a program started as /bin/ovantra is the installed one.
  fs::create_directory_symlink(root / "usr" / "bin", root / "bin");
  struct Case {
    const char* name;
    fs::path program;
    fs::path bindir;
    bool installed;
  } cases[] = {
      {"in the bindir", root / "usr/bin/ovantra", root / "usr/bin", true},
      {"bindir with a trailing slash", root / "usr/bin/ovantra", root / "usr/bin/", true},
      {"through a linked folder", root / "bin/ovantra", root / "usr/bin", true},
      {"bindir given through the link", root / "usr/bin/ovantra", root / "bin", true},
      {"the build folder", root / "build/ovantra", root / "usr/bin", false},
      {"a folder above", root / "usr/bin/ovantra", root / "usr", false},
      {"a bindir that does not exist", root / "usr/bin/ovantra", root / "opt/bin", false},
      {"a program that does not exist", root / "usr/bin/none", root / "usr/bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runsFromFolder(c.program.string(), c.bindir.string()), c.installed);
  }
}

TEST_F(PrivateFolderTest, TheTestProgramIsNotInstalledAndStaysWhereItIs) {
  const fs::path before = fs::current_path();
  auto entered = enterDataFolderWhenInstalled("/nonexistent/bin");
  ASSERT_TRUE(entered.ok()) << entered.error().message;
  EXPECT_FALSE(entered.value().has_value());
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(PrivateFolderTest, EntersTheDataFolderWhenRunFromTheInstalledFolder) {
  // This test program plays the installed one: its own folder is given as the installed bindir.
  const fs::path before = fs::current_path();
  const fs::path ownFolder = fs::read_symlink("/proc/self/exe").parent_path();
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string savedValue = saved ? saved : "";
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1), 0);
  auto entered = enterDataFolderWhenInstalled(ownFolder.string());
  const fs::path now = fs::current_path();
  fs::current_path(before);
  if (saved)
    ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(entered.ok()) << entered.error().message;
  ASSERT_TRUE(entered.value().has_value());
  EXPECT_EQ(*entered.value(), (root / "data" / "ovantra").string());
  EXPECT_EQ(now, fs::canonical(root / "data" / "ovantra"));
  EXPECT_EQ(modeOf(root / "data" / "ovantra"), 0700u);
}

}  // namespace
}  // namespace ovantra::shell
