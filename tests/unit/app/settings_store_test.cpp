// The page's settings on disk: kept whole and private, read back as stored, and a damaged file
// set aside rather than lost.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

struct WindowKeysCase {
  const char* name;
  const char* stored;  // the file before, or nullptr for none
  const char* pageSave;  // what the page saves (save), or nullptr
  const char* windowSave;  // what the window saves (saveKeys), or nullptr
  const char* expected;  // load() afterwards
};

// The window's size and place live in the page's settings file, and each side writes only its own:
// the page's save keeps the window's keys as stored, the window's changes only its keys.
TEST_F(SettingsStoreTest, ThePageAndTheWindowEachKeepTheirOwnKeys) {
  const std::vector<WindowKeysCase> table = {
      {"the window's keys join the page's", R"({"roomId":"1","voice":"v"})", nullptr,
       R"({"windowWidth":1100,"windowHeight":750})", R"({"roomId":"1","voice":"v","windowHeight":750,"windowWidth":1100})"},
      {"without a file, the window's keys alone", nullptr, nullptr, R"({"windowX":-5,"windowY":7})",
       R"({"windowX":-5,"windowY":7})"},
      {"a page save keeps the stored window keys over the page's old copy",
       R"({"roomId":"1","windowWidth":1100,"windowHeight":750})", R"({"roomId":"2","windowWidth":800})", nullptr,
       R"({"roomId":"2","windowHeight":750,"windowWidth":1100})"},
      {"and over one in another case", R"({"roomId":"1","windowX":3})", R"({"roomId":"2","WINDOWX":9,"WindowY":1})",
       nullptr, R"({"roomId":"2","windowX":3})"},
      {"a page save without them keeps them too", R"({"roomId":"1","windowY":30})", R"({"roomId":"2"})", nullptr,
       R"({"roomId":"2","windowY":30})"},
      {"a page save with none stored stores none", R"({"roomId":"1"})", R"({"roomId":"2","windowWidth":800})", nullptr,
       R"({"roomId":"2"})"},
      {"the window's save leaves one spelling of a key", R"({"WindowWidth":900,"chatMsg":"c"})", nullptr,
       R"({"windowWidth":1000})", R"({"chatMsg":"c","windowWidth":1000})"},
  };
  const fs::path file = folder / "settings.json";
  for (const WindowKeysCase& c : table) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.stored) std::ofstream(file) << c.stored;
    SettingsStore page(file.string());
    SettingsStore window(file.string());
    if (c.pageSave) {
      ASSERT_TRUE(page.save(c.pageSave).ok());
    }
    if (c.windowSave) {
      ASSERT_TRUE(window.saveKeys(c.windowSave).ok());
    }
    EXPECT_EQ(page.load(), c.expected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(SettingsStoreTest, TheWindowsSaveTakesAnObjectOnly) {
  const fs::path file = folder / "settings.json";
  SettingsStore store(file.string());
  ASSERT_TRUE(store.save(R"({"roomId":"1"})").ok());
  for (const char* refused : {"[]", "null", "{", "7"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(store.saveKeys(refused).ok());
  }
  EXPECT_EQ(store.load(), R"({"roomId":"1"})");
}

// The page saves from the page server's threads while the window saves from the GTK thread, each
// through a store of its own, each reading the file and writing it whole. Neither may undo the
// other: a reader sees the page's counter and the window's width only ever grow.
TEST_F(SettingsStoreTest, ThePageAndTheWindowSavingAtOnceLoseNothing) {
  const fs::path file = folder / "settings.json";
  SettingsStore page(file.string());
  SettingsStore window(file.string());
  SettingsStore reader(file.string());
  ASSERT_TRUE(page.save(R"({"counter":0})").ok());
  ASSERT_TRUE(window.saveKeys(R"({"windowWidth":1})").ok());
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread pageThread([&] {
    for (int i = 1; i <= kRounds; ++i) {
      // The page's copy of the window's keys is the one it loaded at its start.
      (void)page.save(R"({"counter":)" + std::to_string(i) + R"(,"windowWidth":1})");
    }
  });
  std::thread windowThread([&] {
    for (int i = 2; i <= kRounds + 1; ++i) (void)window.saveKeys(R"({"windowWidth":)" + std::to_string(i) + "}");
  });
  std::vector<std::string> backwards;
  std::thread readerThread([&] {
    int counter = 0;
    int width = 0;
    while (!done) {
      const auto seen = nlohmann::json::parse(reader.load(), nullptr, false);
      if (!seen.is_object() || !seen.contains("counter") || !seen.contains("windowWidth")) {
        backwards.push_back(seen.dump());
        continue;
      }
      if (seen["counter"].get<int>() < counter || seen["windowWidth"].get<int>() < width) backwards.push_back(seen.dump());
      counter = seen["counter"].get<int>();
      width = seen["windowWidth"].get<int>();
    }
  });
  pageThread.join();
  windowThread.join();
  done = true;
  readerThread.join();
  EXPECT_TRUE(backwards.empty()) << backwards.size() << " reads went back, the first: " << backwards.front();
  EXPECT_EQ(reader.load(), R"({"counter":)" + std::to_string(kRounds) + R"(,"windowWidth":)" +
                               std::to_string(kRounds + 1) + "}");
}

}  // namespace
}  // namespace ovantra::app
