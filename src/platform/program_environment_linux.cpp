/*
 * Records the names it adds to the process environment, then leaves them out by name when listing
 * that environment for another program.
 */
#include "platform/program_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace ovantra::platform {
namespace {

// Written before the threads start, only read afterwards.
std::vector<std::string>& namesSetHere() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void setForThisProgram(const std::string& name, const std::string& value) {
  // A variable set to an empty string counts as set: it stays and is not recorded.
  if (std::getenv(name.c_str()) != nullptr) return;
  if (::setenv(name.c_str(), value.c_str(), 0) == 0) namesSetHere().push_back(name);
}

std::vector<std::string> environmentAsFound() {
  const auto& ours = namesSetHere();
  std::vector<std::string> found;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Without an equals sign, find gives npos and the whole entry is the name.
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(ours.begin(), ours.end(), name) == ours.end()) found.emplace_back(text);
  }
  return found;
}

}  // namespace ovantra::platform
