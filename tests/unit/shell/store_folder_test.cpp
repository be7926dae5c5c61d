// The browser store's folder: kept where it was, moved to a fresh one at sign-out, and the old
// ones deleted whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "shell/store_folder.hpp"

namespace ovantra::shell {
namespace {

namespace fs = std::filesystem;

class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  const std::string root = "store-folder-" + std::to_string(::getpid());
};

TEST_F(StoreFolderTest, AStoreOfTheOlderLayoutStaysInUseAndIsDeletedOnlyAfterASwitch) {
  write(fs::path(root) / "cookies.sqlite", "sessionid=old");
  write(fs::path(root) / "data" / "local", "x");
  EXPECT_EQ(activeStoreFolder(root), root);
  EXPECT_TRUE(deleteStaleStores(root));  // nothing is stale while the root is the store
  EXPECT_TRUE(fs::exists(fs::path(root) / "cookies.sqlite"));

  Result<std::string> fresh = switchToFreshStore(root);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_EQ(activeStoreFolder(root), fresh.value());
  EXPECT_TRUE(fs::is_directory(fresh.value()));
  EXPECT_TRUE(fs::is_empty(fresh.value()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(fresh.value()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  write(fs::path(fresh.value()) / "cookies.sqlite", "new");

  ASSERT_TRUE(deleteStaleStores(root));
  EXPECT_FALSE(fs::exists(fs::path(root) / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "data"));
  EXPECT_TRUE(fs::exists(fs::path(fresh.value()) / "cookies.sqlite"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "current"));
}

TEST_F(StoreFolderTest, EachSwitchGivesANewFolderAndTheOneBeforeGoes) {
  Result<std::string> first = switchToFreshStore(root);
  ASSERT_TRUE(first.ok());
  write(fs::path(first.value()) / "Default" / "Cookies", "sessionid=one");
  Result<std::string> second = switchToFreshStore(root);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first.value(), second.value());
  EXPECT_EQ(activeStoreFolder(root), second.value());
  ASSERT_TRUE(deleteStaleStores(root));
  EXPECT_FALSE(fs::exists(first.value()));
  EXPECT_TRUE(fs::exists(second.value()));
}

TEST_F(StoreFolderTest, ACurrentFileNamingAnythingButOneOfOurFoldersIsIgnored) {
  for (const std::string named : {"../elsewhere", "/tmp", "store-", "store-XYZ", "data", "store-12/../.."}) {
    write(fs::path(root) / "current", named);
    EXPECT_EQ(activeStoreFolder(root), root) << named;
    // With no folder of ours in use, nothing under the root may be deleted.
    write(fs::path(root) / "cookies.sqlite", "keep");
    EXPECT_TRUE(deleteStaleStores(root));
    EXPECT_TRUE(fs::exists(fs::path(root) / "cookies.sqlite")) << named;
  }
}

}  // namespace
}  // namespace ovantra::shell
