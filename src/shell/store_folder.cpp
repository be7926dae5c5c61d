#include "shell/store_folder.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"

namespace ovantra::shell {
namespace {

constexpr const char* kCurrentFile = "current";
constexpr const char* kStorePrefix = "store-";

// The names joined here are ours and ASCII; both systems take '/'.
std::string joined(const std::string& root, const std::string& name) { return root + "/" + name; }

// A name the current file may hold: one of ours, never a path.
bool isStoreName(const std::string& name) {
  if (name.rfind(kStorePrefix, 0) != 0 || name.size() > 64 || name.size() == std::string(kStorePrefix).size()) return false;
  for (char c : name.substr(std::string(kStorePrefix).size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string currentName(const std::string& root) {
  const std::string file = joined(root, kCurrentFile);
  platform::WholeFile read = platform::readWholeFile(file.c_str());
  if (!read.bytes) return {};
  std::string name = *read.bytes;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return isStoreName(name) ? name : std::string();
}

}  // namespace

std::string activeStoreFolder(const std::string& root) {
  const std::string name = currentName(root);
  return name.empty() ? root : joined(root, name);
}

Result<std::string> switchToFreshStore(const std::string& root) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"cannot name a fresh store: no random bytes"};
  std::string name = kStorePrefix;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  const std::string folder = joined(root, name);
  if (!platform::makePrivateFolder(folder)) return Error{"cannot make the store folder " + folder};
  if (!platform::writePrivateFile(joined(root, kCurrentFile), name + "\n")) {
    std::error_code ignored;
    std::filesystem::remove_all(platform::pathFromUtf8(folder), ignored);
    return Error{"cannot switch the store in " + root};
  }
  return folder;
}

bool deleteStaleStores(const std::string& root) {
  const std::string active = currentName(root);
  if (active.empty()) return true;  // the store is the root itself: nothing of it is stale
  std::error_code error;
  std::filesystem::directory_iterator entries(platform::pathFromUtf8(root), error);
  if (error) return false;
  bool all = true;
  for (const auto& entry : entries) {
    const std::filesystem::path name = entry.path().filename();
    if (name == kCurrentFile || name == platform::pathFromUtf8(active)) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    if (removed) all = false;
  }
  return all;
}

}  // namespace ovantra::shell
