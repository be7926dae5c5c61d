#include "app/settings_store.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/private_file.hpp"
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

}  // namespace

SettingsStore::SettingsStore(std::string file) : path(std::move(file)) {}

std::string SettingsStore::load() {
  std::lock_guard lock(mutex);
  if (path.empty()) return memory;
  std::ifstream in(path, std::ios::binary);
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
  std::lock_guard lock(mutex);
  if (path.empty()) {
    memory = compact(json);
    return {};
  }
  if (!writePrivateFile(path, json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n")) {
    log::line("settings: cannot write " + path);
    return Error{"cannot write the settings file"};
  }
  return {};
}

}  // namespace ovantra::app
