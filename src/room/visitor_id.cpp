#include "room/visitor_id.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "log/log.hpp"

namespace ovantra::room {
namespace {

bool isVisitorId(const std::string& text) {
  if (text.size() != 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string readId(const std::string& file) {
  std::ifstream in(platform::pathFromUtf8(file), std::ios::binary);
  if (!in) return "";
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return "";
  auto found = json.find("userUniqueId");
  if (found == json.end() || !found->is_string()) return "";
  std::string id = found->get<std::string>();
  return isVisitorId(id) ? id : "";
}

bool writeId(const std::string& file, const std::string& id) {
  return platform::writePrivateFile(file, nlohmann::json{{"userUniqueId", id}}.dump() + "\n");
}

}  // namespace

std::string newVisitorId() {
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
  std::uniform_int_distribution<uint64_t> pick(7300000000000000000ULL, 7999999999999999999ULL);
  return std::to_string(pick(random));
}

std::string defaultVisitorIdFile() { return platform::configFile("visitor.json"); }

std::string storedVisitorId(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, std::string> unstored;  // ids that could not be written, by file
  std::lock_guard lock(mutex);
  if (auto kept = unstored.find(file); kept != unstored.end()) return kept->second;
  if (!file.empty()) {
    if (std::string id = readId(file); !id.empty()) return id;
  }
  std::string id = newVisitorId();
  if (file.empty() || !writeId(file, id)) {
    log::line("visitor id: cannot store it in " + (file.empty() ? std::string("a config folder") : file) +
              "; using one for this run only");
    unstored[file] = id;
  }
  return id;
}

}  // namespace ovantra::room
