#include "app/settings_store.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/config_json.hpp"
#include "platform/files.hpp"
#include "log/log.hpp"

namespace ovantra::app {
namespace {

using Json = nlohmann::json;

// The object of a settings text, or a discarded value when it is not one.
Json parseObject(std::string_view text) {
  if (text.size() > kMaxSettingsSize) return Json(Json::value_t::discarded);
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Json(Json::value_t::discarded);
  return json;
}

std::string compact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every store on a file takes its turn under this lock: the page's store and the window's write
// the same file from different threads, and each writes it whole after reading it.
std::mutex& filesMutex() {
  static std::mutex mutex;
  return mutex;
}

bool isWindowKey(std::string_view key) {
  for (std::string_view name : kWindowKeys) {
    if (keyFoldEquals(key, name)) return true;
  }
  return false;
}

// `into` with the window's keys of `from` in place of its own.
void keepWindowKeys(Json& into, const Json& from) {
  for (auto it = into.begin(); it != into.end();) {
    it = isWindowKey(it.key()) ? into.erase(it) : std::next(it);
  }
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.items()) {
    if (isWindowKey(key)) into[key] = value;
  }
}

// Writes the object whole: into the file at `path`, or into `memory` without one.
Status store(const std::string& path, std::string& memory, const Json& json) {
  if (path.empty()) {
    memory = compact(json);
    return {};
  }
  if (!platform::writePrivateFile(path, json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n")) {
    log::line("settings: cannot write " + path);
    return Error{"cannot write the settings file"};
  }
  return {};
}

}  // namespace

SettingsStore::SettingsStore(std::string file) : path(std::move(file)) {}

std::string SettingsStore::load() {
  std::scoped_lock lock(mutex, filesMutex());
  return loadLocked();
}

std::string SettingsStore::loadLocked() {
  if (path.empty()) return memory;
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  if (!in) return "null";
  std::stringstream text;
  text << in.rdbuf();
  Json json = parseObject(text.str());
  if (!json.is_discarded()) return compact(json);

  // Kept aside, not lost: the streamer may want what was in it.
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string aside = path + ".damaged-" + std::to_string(stamp);
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    log::line("settings: " + path + " is not a settings object; set aside as " + aside);
  } else {
    log::line("settings: " + path + " is not a settings object and cannot be set aside; it is left as it is");
  }
  return "null";
}

Status SettingsStore::save(std::string_view text) {
  Json json = parseObject(text);
  if (json.is_discarded()) {
    return Error{text.size() > kMaxSettingsSize ? "settings too large" : "settings must be a JSON object"};
  }
  std::scoped_lock lock(mutex, filesMutex());
  keepWindowKeys(json, Json::parse(loadLocked(), nullptr, /*allow_exceptions=*/false));
  return store(path, memory, json);
}

Status SettingsStore::saveKeys(std::string_view keys) {
  const Json changes = parseObject(keys);
  if (changes.is_discarded()) return Error{"settings must be a JSON object"};
  std::scoped_lock lock(mutex, filesMutex());
  Json json = Json::parse(loadLocked(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) json = Json::object();
  for (const auto& [key, value] : changes.items()) {
    // One spelling of a key is left: keys are matched without regard to case.
    for (auto it = json.begin(); it != json.end();) {
      it = keyFoldEquals(it.key(), key) ? json.erase(it) : std::next(it);
    }
    json[key] = value;
  }
  if (compact(json).size() > kMaxSettingsSize) return Error{"settings too large"};
  return store(path, memory, json);
}

}  // namespace ovantra::app
