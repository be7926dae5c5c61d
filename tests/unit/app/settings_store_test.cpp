// The page's settings on disk: kept whole and private, read back as stored, and a damaged file
// set aside rather than lost.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings_store.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::absolute("settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  fs::path folder;
  log::Capture capture;
};

TEST_F(SettingsStoreTest, StoredPrivatelyAndReadBack) {
  const fs::path file = folder / "ovantra" / "settings.json";
  SettingsStore store(file.string());
  EXPECT_EQ(store.load(), "null");
  ASSERT_TRUE(store.save(R"({"roomId":"123","voice":"v","pushUrl":"wss://x/?signature=s","n":1.5,"on":true})").ok());
  EXPECT_EQ(store.load(), R"({"n":1.5,"on":true,"pushUrl":"wss://x/?signature=s","roomId":"123","voice":"v"})");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A second store on the same file (the next start) finds the same settings.
  EXPECT_EQ(SettingsStore(file.string()).load(), store.load());
  // Only the file itself is left: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStoreTest, OnlyAJsonObjectOfBoundedSizeIsStored) {
  const fs::path file = folder / "settings.json";
  SettingsStore store(file.string());
  ASSERT_TRUE(store.save(R"({"roomId":"1"})").ok());
  const std::vector<std::string> refused = {
      "", "null", "[1]", "\"text\"", "1", "{", R"({"a":1} x)", "{\"a\":\"" + std::string(kMaxSettingsSize, 'x') + "\"}",
      std::string("{\"a\":\"\xff\"}")};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(store.save(text).ok());
  }
  EXPECT_EQ(store.load(), R"({"roomId":"1"})") << "a refused save leaves the stored settings as they were";
}

TEST_F(SettingsStoreTest, ADamagedFileIsSetAsideWithALogLine) {
  fs::create_directories(folder);
  const fs::path file = folder / "settings.json";
  for (const std::string damaged : {"{\"roomId\":", "[\"not\",\"an\",\"object\"]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(file) << damaged;
    SettingsStore store(file.string());
    EXPECT_EQ(store.load(), "null");
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder)) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("settings.json.damaged-", 0), 0u) << aside[0];
    EXPECT_EQ(readAll(aside[0]), damaged);
    EXPECT_NE(capture.err().find("is not a settings object; set aside as"), std::string::npos) << capture.err();
    fs::remove(aside[0]);
  }
}

TEST_F(SettingsStoreTest, WithoutAFileTheSettingsLiveInMemory) {
  SettingsStore store("");
  EXPECT_EQ(store.load(), "null");
  ASSERT_TRUE(store.save(R"({"voice":"v"})").ok());
  EXPECT_EQ(store.load(), R"({"voice":"v"})");
  EXPECT_FALSE(store.save("[]").ok());
}

}  // namespace
}  // namespace ovantra::app
