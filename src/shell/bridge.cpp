#include "shell/bridge.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace ovantra::shell {
namespace {

using Json = nlohmann::json;

constexpr const char* kJsonType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";

BridgeAnswer text(int status, std::string message) { return {status, std::move(message), kTextType}; }
BridgeAnswer json(const Json& value) {
  return {200, value.dump(-1, ' ', false, Json::error_handler_t::replace), kJsonType};
}

// The DOM parser keeps every level on the heap, but a cheap scan first keeps absurd nesting from
// costing anything at all.
bool nestingWithin(std::string_view body, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A string parameter: a JSON string, or null as the empty string.
std::optional<std::string> stringArgument(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return std::string();
  return std::nullopt;
}

struct Method {
  std::string_view name;
  std::size_t stringParameters;  // every bound method takes only strings
  std::function<Json(app::App&, const std::vector<std::string>&)> invoke;
};

const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      {"App.Connect", 1, [](app::App& app, const std::vector<std::string>& args) { return Json(app.Connect(args[0])); }},
      {"App.Disconnect", 0,
       [](app::App& app, const std::vector<std::string>&) {
         app.Disconnect();
         return Json(nullptr);
       }},
      {"App.Greet", 1, [](app::App& app, const std::vector<std::string>& args) { return Json(app.Greet(args[0])); }},
  };
  return table;
}

std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

BridgeAnswer dispatch(app::App& app, std::string_view methodName, std::string_view body) {
  const Method* method = nullptr;
  for (const Method& m : methods()) {
    if (m.name == methodName) method = &m;
  }
  if (method == nullptr) return text(404, "unknown method " + std::string(methodName));

  if (body.size() > kMaxCallBody) return text(400, "request body too large");
  if (!nestingWithin(body, kMaxArgumentDepth)) return text(400, "arguments nested too deeply");
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return text(400, "arguments are not valid JSON");
  if (!args.is_array()) return text(400, "arguments must be a JSON array");
  if (args.size() != method->stringParameters) {
    return text(400, std::string(method->name) + " takes " + plural(method->stringParameters) + ", got " +
                         std::to_string(args.size()));
  }
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = stringArgument(args[i]);
    if (!value) {
      return text(400, "argument " + std::to_string(i + 1) + " of " + std::string(method->name) +
                           " must be a string, got " + args[i].type_name());
    }
    strings.push_back(std::move(*value));
  }
  return json(method->invoke(app, strings));
}

}  // namespace

BridgeAnswer callBound(app::App& app, std::string_view method, std::string_view body) noexcept {
  try {
    return dispatch(app, method, body);
  } catch (const std::exception& e) {
    try {
      return text(500, std::string("call failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return BridgeAnswer{500, {}, {}};
}

}  // namespace ovantra::shell
