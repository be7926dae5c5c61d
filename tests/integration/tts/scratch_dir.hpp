#pragma once
// Each test runs in a fresh folder of its own, because ReadMsg writes a.mp3 to the working
// directory.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ovantra::testing {

class ScratchDirectory {
 public:
  ScratchDirectory() : previous(std::filesystem::current_path()) {
    std::string pattern = (previous / "scratch-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path = pattern;
    std::filesystem::current_path(path);
  }
  ~ScratchDirectory() {
    std::filesystem::current_path(previous);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  std::filesystem::path previous;
  std::filesystem::path path;
};

}  // namespace ovantra::testing
