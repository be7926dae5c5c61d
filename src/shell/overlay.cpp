#include "shell/overlay.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/page_settings.hpp"
#include "platform/files.hpp"
#include "log/log.hpp"

namespace ovantra::shell {
namespace {

Result<std::string> newKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{"cannot make an overlay key: no random bytes"};
  static const char* kHex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0xF];
  }
  return key;
}

bool wellFormed(const std::string& key) {
  if (key.size() != 32) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string stored(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("key") || !json["key"].is_string()) {
    log::line("overlay: " + file + " holds no key; making a new one");
    return {};
  }
  std::string key = json["key"].get<std::string>();
  if (!wellFormed(key)) {
    log::line("overlay: the key in " + file + " is not 32 hex digits; making a new one");
    return {};
  }
  return key;
}

bool keep(const std::string& file, const std::string& key) {
  if (file.empty()) return true;
  if (platform::writePrivateFile(file, nlohmann::json{{"key", key}}.dump() + "\n")) return true;
  log::line("overlay: cannot write " + file + "; the key holds until the program ends");
  return false;
}

}  // namespace

Result<OverlayKey> OverlayKey::load(std::string file) {
  std::string key = file.empty() ? std::string() : stored(file);
  if (key.empty()) {
    auto made = newKey();
    if (!made) return made.error();
    key = std::move(made).value();
    keep(file, key);
  }
  return OverlayKey(std::move(file), std::move(key));
}

OverlayKey::OverlayKey(std::string file, std::string key) : file(std::move(file)), key(std::move(key)) {}

OverlayKey::OverlayKey(const OverlayKey& other) : file(other.file), key(other.current()) {}

std::string OverlayKey::current() const {
  std::lock_guard lock(mutex);
  return key;
}

bool OverlayKey::matches(std::string_view given) const {
  std::lock_guard lock(mutex);
  return !key.empty() && given.size() == key.size() && CRYPTO_memcmp(given.data(), key.data(), key.size()) == 0;
}

Result<std::string> OverlayKey::renew() {
  auto made = newKey();
  if (!made) return made.error();
  std::lock_guard lock(mutex);
  key = made.value();
  keep(file, key);
  return key;
}

int preferredPagePort(const std::string& settingsFile, int fallback) {
  if (settingsFile.empty()) return fallback;
  std::ifstream in(settingsFile, std::ios::binary);
  if (!in) return fallback;
  std::stringstream text;
  text << in.rdbuf();
  return app::decodePageSettings(text.str()).pagePort.value_or(fallback);
}

}  // namespace ovantra::shell
