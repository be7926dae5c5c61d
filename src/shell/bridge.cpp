#include "shell/bridge.hpp"

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "log/log.hpp"
#include "tmpl/tmpl.hpp"
#include "tts/voice_list.hpp"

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

// A clip id: a whole JSON number, or a text of digits (what a page may have kept as text).
std::optional<std::uint64_t> clipIdArgument(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& digits = value.get_ref<const std::string&>();
    std::uint64_t n = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return std::nullopt;
}

enum class Parameter { Text, ClipId };
using Argument = std::variant<std::string, std::uint64_t>;
using Arguments = std::vector<Argument>;

const std::string& textOf(const Argument& a) { return std::get<std::string>(a); }
std::uint64_t clipIdOf(const Argument& a) { return std::get<std::uint64_t>(a); }

struct Method {
  std::string_view name;
  std::vector<Parameter> parameters;
  std::function<Json(app::App&, const Arguments&)> invoke;
  // The answer when the operation fails in a way it cannot report itself (it threw): what the
  // page gets from that operation on a failure.
  std::function<Json()> fallback;
};

Json nothing() { return Json(nullptr); }

// A bound operation that answers nothing.
template <typename F>
std::function<Json(app::App&, const Arguments&)> withoutResult(F operation) {
  return [operation](app::App& app, const Arguments& args) {
    operation(app, args);
    return Json(nullptr);
  };
}

// {"ok":true}, or {"ok":false,"error":…,"line":…,"column":…}
Json templateAnswer(const std::optional<tmpl::Problem>& problem) {
  if (!problem) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", problem->message}, {"line", problem->line}, {"column", problem->column}};
}

Json previewAnswer(const app::PreviewOutcome& outcome) {
  if (outcome.problem) return templateAnswer(outcome.problem);
  return Json{{"ok", true}, {"text", outcome.text}};
}

// {"ok":true}, or {"ok":false,"error":…}
Json statusAnswer(const Status& status) {
  if (status) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", status.error().message}};
}

// The voice list in the form the voice cache keeps it (see tts/voice_list.hpp).
Json voicesAnswer(const std::vector<tts::Voice>& voices) { return Json::parse(tts::voicesJson(voices)); }

const std::vector<Method>& methods() {
  static const std::vector<Method> table = {
      {"App.Connect", {Parameter::Text},
       [](app::App& app, const Arguments& args) { return Json(app.Connect(textOf(args[0]))); },
       [] { return Json(false); }},
      {"App.Disconnect", {}, withoutResult([](app::App& app, const Arguments&) { app.Disconnect(); }), nothing},
      {"App.Greet", {Parameter::Text},
       [](app::App& app, const Arguments& args) { return Json(app.Greet(textOf(args[0]))); },
       [] { return Json(""); }},
      {"App.PlaybackStarted", {Parameter::ClipId},
       withoutResult([](app::App& app, const Arguments& args) { app.PlaybackStarted(clipIdOf(args[0])); }), nothing},
      {"App.PlaybackEnded", {Parameter::ClipId},
       withoutResult([](app::App& app, const Arguments& args) { app.PlaybackEnded(clipIdOf(args[0])); }), nothing},
      {"App.SkipCurrent", {}, withoutResult([](app::App& app, const Arguments&) { app.SkipCurrent(); }), nothing},
      {"App.ClearQueue", {}, withoutResult([](app::App& app, const Arguments&) { app.ClearQueue(); }), nothing},
      {"App.State", {},
       [](app::App& app, const Arguments&) {
         Json state = app::roomStatusValue(app.State());
         // Only where the local voice can stand in: the page shows nothing of it otherwise.
         if (std::optional<app::SpeechStatus> speech = app.Speech()) state["speech"] = app::speechStatusValue(*speech);
         return state;
       },
       [] { return Json::object(); }},
      {"App.Voices", {}, [](app::App& app, const Arguments&) { return voicesAnswer(app.Voices()); },
       [] { return voicesAnswer(tts::builtInVoices()); }},
      {"App.LoadSettings", {}, [](app::App& app, const Arguments&) { return Json(app.LoadSettings()); }, nothing},
      {"App.SaveSettings", {Parameter::Text},
       [](app::App& app, const Arguments& args) { return Json(app.SaveSettings(textOf(args[0]))); },
       [] { return Json(false); }},
      {"App.CheckTemplate", {Parameter::Text},
       [](app::App& app, const Arguments& args) { return templateAnswer(app.CheckTemplate(textOf(args[0]))); },
       [] { return templateAnswer(tmpl::Problem{"the template could not be checked"}); }},
      {"App.Account", {}, [](app::App& app, const Arguments&) { return Json(app::accountValue(app.Account())); },
       [] { return Json(app::accountValue(app::AccountStatus{})); }},
      {"App.SignIn", {}, [](app::App& app, const Arguments&) { return statusAnswer(app.SignIn()); },
       [] { return statusAnswer(Error{"登录窗口打不开"}); }},
      {"App.SignOut", {}, [](app::App& app, const Arguments&) { return statusAnswer(app.SignOut()); },
       [] { return statusAnswer(Error{"退出登录失败"}); }},
      {"App.Preview", {Parameter::Text, Parameter::Text},
       [](app::App& app, const Arguments& args) { return previewAnswer(app.Preview(textOf(args[0]), textOf(args[1]))); },
       [] { return Json{{"ok", false}, {"error", "the preview could not be made"}}; }},
  };
  return table;
}

std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// Checks the call and its arguments and runs it; `running` names the method once it runs.
BridgeAnswer dispatch(app::App& app, std::string_view methodName, std::string_view body, const Method*& running) {
  const Method* method = nullptr;
  for (const Method& m : methods()) {
    if (m.name == methodName) method = &m;
  }
  if (method == nullptr) return text(404, "unknown method " + std::string(methodName));

  if (body.size() > kMaxCallBody) return text(400, "request body too large");
  // The JSON parser takes a NUL byte for the end of the text and would ignore what follows it;
  // JSON itself never holds one.
  if (body.find('\0') != std::string_view::npos) return text(400, "arguments are not valid JSON");
  if (!nestingWithin(body, kMaxArgumentDepth)) return text(400, "arguments nested too deeply");
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return text(400, "arguments are not valid JSON");
  if (!args.is_array()) return text(400, "arguments must be a JSON array");
  const std::size_t expected = method->parameters.size();
  if (args.size() != expected) {
    return text(400, std::string(method->name) + " takes " + plural(expected) + ", got " +
                         std::to_string(args.size()));
  }
  Arguments arguments;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool isText = method->parameters[i] == Parameter::Text;
    std::optional<Argument> value;
    if (isText) {
      if (auto s = stringArgument(args[i])) value = std::move(*s);
    } else if (auto id = clipIdArgument(args[i])) {
      value = *id;
    }
    if (!value) {
      return text(400, "argument " + std::to_string(i + 1) + " of " + std::string(method->name) + " must be " +
                           (isText ? "a string" : "a clip id") + ", got " + args[i].type_name());
    }
    arguments.push_back(std::move(*value));
  }
  running = method;
  return json(method->invoke(app, arguments));
}

}  // namespace

// The one place where a page call's failure is caught: an operation that throws answers the page
// as it would on a failure, with a log line; anything else unexpected is a 500.
BridgeAnswer callBound(app::App& app, std::string_view method, std::string_view body) noexcept {
  const Method* running = nullptr;
  try {
    return dispatch(app, method, body, running);
  } catch (const std::exception& e) {
    try {
      if (running == nullptr) return text(500, std::string("call failed: ") + e.what());
      log::line(std::string(running->name) + ": " + e.what());
      return json(running->fallback());
    } catch (...) {
    }
  } catch (...) {
    try {
      if (running != nullptr) return json(running->fallback());
    } catch (...) {
    }
  }
  return BridgeAnswer{500, {}, {}};
}

}  // namespace ovantra::shell
