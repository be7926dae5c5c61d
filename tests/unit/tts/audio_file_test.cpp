// The file that holds the latest utterance: the page and the overlay fetch it while the next
// one may be written, so it must never be seen half-written.

#include "tts/audio_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace ovantra::tts {
namespace {

namespace fs = std::filesystem;

std::string readWhole(const fs::path& path) {
  // A file that can't be opened also comes back as an empty string, so callers that expect empty
  // content must check separately that the file exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Distinct bytes of a given length, seeded so that two of them differ everywhere.
std::string someAudio(std::size_t size, int seed) {
  std::string audio;
  // The sum is cut to one byte, so the pattern repeats every 256 bytes. Seeds 3 and 100 stay 97
  // apart at each index: index 0 gives 3 and 100, index 1 gives 10 and 107.
  for (std::size_t i = 0; i < size; ++i) audio += static_cast<char>(i * 7 + seed);
  return audio;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting makes the list comparable with a
  // literal one.
  std::sort(names.begin(), names.end());
  return names;
}

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = ovantra::testing::makeScratchFolder("ovantra-audio-");
    // Only the path is built here; each test decides whether a file, a link or a folder stands
    // there first.
    file = (folder / "a.mp3").string();
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the teardown.
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::string file;
};

TEST_F(AudioFileTest, EachWriteReplacesTheWholeFile) {
  const std::string big = someAudio(50000, 3);
  ASSERT_TRUE(writeAudioFile(big, file.c_str()));
  EXPECT_EQ(readWhole(file), big);
  // Shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(writeAudioFile("short", file.c_str()));
  EXPECT_EQ(readWhole(file), "short");
  // A turn without audio empties the file rather than keeping the last one.
  ASSERT_TRUE(writeAudioFile("", file.c_str()));
  // Needed before the read, since readWhole would return "" for a deleted file too.
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(readWhole(file), "");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"a.mp3"});
}

TEST_F(AudioFileTest, ModeIs0666WhateverTheUmask) {
  OVANTRA_SKIP_WITHOUT_POSIX("file modes and the umask are POSIX's; Windows files have access lists");
  // The umask belongs to the whole process, so the results are only stored until it is restored:
  // an ASSERT returns from the test at once and would leave 077 in force. Under 077 a plain
  // creation with 0666 would end up as 0600.
  const mode_t previous = ::umask(077);
  const bool written = writeAudioFile("audio", file.c_str());
  struct stat info {};
  const int statted = ::stat(file.c_str(), &info);
  // An existing file with narrower bits is widened as well.
  ::chmod(file.c_str(), 0600);
  const bool rewritten = writeAudioFile("audio", file.c_str());
  struct stat again {};
  const int restatted = ::stat(file.c_str(), &again);
  ::umask(previous);
  ASSERT_TRUE(written);
  ASSERT_EQ(statted, 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  ASSERT_TRUE(rewritten);
  ASSERT_EQ(restatted, 0);
  EXPECT_EQ(again.st_mode & 07777, 0666u);
}

TEST_F(AudioFileTest, ReadersSeeOneWholeFileWhileWritersOverlap) {
  OVANTRA_SKIP_WITHOUT_POSIX(
      "a reader that does not share delete access (a C++ stream) cannot open the file in the instant Windows "
      "moves the new one over it, where a POSIX rename never leaves a moment without the file");
  const std::string first = someAudio(50000, 3);
  const std::string second = someAudio(30000, 100);
  // The file must exist before the loop starts, or an early read would come back empty and count
  // as torn.
  ASSERT_TRUE(writeAudioFile(first, file.c_str()));
  std::atomic<int> finished{0};
  std::atomic<int> failedWrites{0};
  const auto writer = [&](const std::string& audio) {
    for (int round = 0; round < 200; ++round)
      if (!writeAudioFile(audio, file.c_str())) ++failedWrites;
    // Reached after 200 rounds even when writes fail, so the reading loop ends either way.
    ++finished;
  };
  // std::thread copies its arguments unless they are wrapped; both strings outlive the threads
  // because of the joins below.
  std::thread a(writer, std::cref(first));
  std::thread b(writer, std::cref(second));
  int reads = 0;
  std::vector<std::size_t> torn;  // sizes of reads that were neither whole file
  while (finished < 2) {
    const std::string content = readWhole(file);
    ++reads;
    // The two contents differ in length and at each shared index, so a truncated or mixed read
    // matches neither.
    if (content != first && content != second) torn.push_back(content.size());
  }
  a.join();
  b.join();
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(torn, std::vector<std::size_t>{}) << "of " << reads << " reads";
  const std::string last = readWhole(file);
  EXPECT_TRUE(last == first || last == second) << last.size();
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"a.mp3"});  // no temporary file left
}

TEST_F(AudioFileTest, ALinkIsWrittenThrough) {
  OVANTRA_SKIP_WITHOUT_POSIX("symbolic links: MinGW's std::filesystem makes none (and Windows lets only privileged accounts)");
  fs::create_directory(folder / "real");
  // The relative target is resolved from the folder holding the link, not from the working
  // directory.
  fs::create_symlink("real/a.mp3", file);
  ASSERT_TRUE(writeAudioFile("audio", file.c_str()));
  EXPECT_EQ(readWhole(folder / "real" / "a.mp3"), "audio");
  // Replacing the link itself with a regular file would fail here.
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(AudioFileTest, LinkIntoAMissingFolderIsAFailure) {
  OVANTRA_SKIP_WITHOUT_POSIX("symbolic links: MinGW's std::filesystem makes none (and Windows lets only privileged accounts)");
  fs::create_symlink("missing/a.mp3", file);
  EXPECT_FALSE(writeAudioFile("audio", file.c_str()));
  EXPECT_TRUE(fs::is_symlink(file));
  // Also shows that the missing folder was not created.
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"a.mp3"});
}

TEST_F(AudioFileTest, AFolderInTheWayIsAFailure) {
  fs::create_directory(file);
  EXPECT_FALSE(writeAudioFile("audio", file.c_str()));
  EXPECT_TRUE(fs::is_directory(file));
  // Nothing may have been moved or written into the folder either.
  EXPECT_TRUE(fs::is_empty(file));
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"a.mp3"});  // the temporary file is gone again
}

}  // namespace
}  // namespace ovantra::tts
