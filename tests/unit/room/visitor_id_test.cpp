// The visitor id: made once, kept in a private file, the same on every later start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "room/visitor_id.hpp"
#include "test_support.hpp"

namespace ovantra::room {
namespace {

namespace fs = std::filesystem;

bool isNineteenDigitsInRange(const std::string& id) {
  if (id.size() != 19 || id.find_first_not_of("0123456789") != std::string::npos) return false;
  return id >= "7300000000000000000" && id < "8000000000000000000";
}

class VisitorIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::absolute("visitor-id-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
};

TEST_F(VisitorIdTest, NewIdsAreNineteenDigitsInTheSitesRange) {
  for (int i = 0; i < 200; ++i) {
    std::string id = newVisitorId();
    ASSERT_TRUE(isNineteenDigitsInRange(id)) << id;
  }
}

TEST_F(VisitorIdTest, MadeOnceKeptPrivatelyAndReused) {
  OVANTRA_SKIP_WITHOUT_POSIX("checks POSIX file modes; a Windows private file's access list is platform_test's");
  const fs::path file = folder / "ovantra" / "visitor.json";
  const std::string first = storedVisitorId(file.string());
  ASSERT_TRUE(isNineteenDigitsInRange(first)) << first;
  struct stat info {};
  ASSERT_EQ(stat(file.string().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().string().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(storedVisitorId(file.string()), first);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"userUniqueId\":\"" + first + "\"}\n");
}

TEST_F(VisitorIdTest, AnUnusableFileIsReplacedByANewId) {
  const fs::path file = folder / "visitor.json";
  for (const std::string damaged : {"not json", "{\"userUniqueId\":\"123\"}", "{\"userUniqueId\":7412345678901234567}"}) {
    SCOPED_TRACE(damaged);
    fs::create_directories(folder);
    std::ofstream(file) << damaged;
    const std::string id = storedVisitorId(file.string());
    EXPECT_TRUE(isNineteenDigitsInRange(id)) << id;
    EXPECT_EQ(storedVisitorId(file.string()), id);
  }
}

TEST_F(VisitorIdTest, AnIdThatCannotBeStoredStaysTheSameForTheRun) {
  fs::create_directories(folder);
  std::ofstream(folder / "blocker") << "a file where a folder should be";
  const std::string file = (folder / "blocker" / "visitor.json").string();
  const std::string id = storedVisitorId(file);
  EXPECT_TRUE(isNineteenDigitsInRange(id)) << id;
  EXPECT_EQ(storedVisitorId(file), id);
}

}  // namespace
}  // namespace ovantra::room
