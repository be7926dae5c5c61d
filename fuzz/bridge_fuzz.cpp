// Fuzzes a page call as the loopback server hands it to the bridge: the input's first line is the
// method name, the rest the request body. nlohmann's DOM parser reads the body on its own, and
// from that reading the bound methods' rules give the expected status; a call that gets through
// must give the method's own answer. Connect goes as far as resolving the room, which here
// always fails, and speech is made in memory, so that no call leaves the process.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/config_json.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "shell/bridge.hpp"
#include "shell/event_hub.hpp"
#include "speech/speech_queue.hpp"

namespace {

using Json = nlohmann::json;
using namespace ovantra;

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "bridge: %s\n", what);
    std::abort();
  }
}

int depthOf(const Json& value) {
  int deepest = 0;
  if (value.is_structured())
    for (const Json& element : value) deepest = std::max(deepest, depthOf(element));
  return value.is_structured() ? deepest + 1 : 0;
}

struct Resolves {
  int calls = 0;
  std::string url;
};
Resolves resolves;

// Every service address on a name under .invalid, which no resolver answers: should a call ever
// get past the fakes below, the network guard (net_guard.c) stops it at the lookup.
Endpoints offlineEndpoints() {
  Endpoints endpoints;
  endpoints.liveOrigin = "https://live.fuzz.invalid";
  endpoints.pushHost = "push.fuzz.invalid";
  endpoints.speechUrl = "wss://speech.fuzz.invalid/synthesize";
  return endpoints;
}

app::App& theApp() {
  // Preview and Connect's notice queue speech; the worker speaks it here, at once, in memory.
  // The read-aloud service would look its host up on the worker thread, and a lookup still in
  // flight when LeakSanitizer checks at exit shows up as a leak in glibc's resolver.
  static app::App app(
      offlineEndpoints(),
      [](const app::RoomRequest& request, auto&&...) -> Result<std::shared_ptr<app::LiveRoom>> {
        ++resolves.calls;
        resolves.url = request.url;
        return Error{"no rooms while fuzzing"};
      },
      [](const speech::SynthesisRequest& request) -> Result<std::string> { return "audio of " + request.text; });
  static const bool inMemory = (app.setSettingsFile(""), true);  // never the user's own file
  (void)inMemory;
  return app;
}

// A clip id as the bridge takes it: a whole number that fits 64 bits, as a number or digits.
bool clipId(const Json& arg) {
  if (arg.is_number_unsigned()) return true;
  if (arg.is_number_integer()) return arg.get<std::int64_t>() >= 0;
  if (!arg.is_string()) return false;
  const std::string& digits = arg.get_ref<const std::string&>();
  if (digits.empty()) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros change nothing; what is left must fit 64 bits.
  const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  return significant.size() < 20 || (significant.size() == 20 && significant <= "18446744073709551615");
}

void call(std::string_view method, std::string_view body) {
  // The voice list asks the speech service over the network: no place for it in a fuzz run.
  if (method == "App.Voices") return;
  resolves = {};
  shell::BridgeAnswer answer = shell::callBound(theApp(), method, body);
  const bool greet = method == "App.Greet";
  const bool connect = method == "App.Connect";
  const bool disconnect = method == "App.Disconnect";
  const bool withClipId = method == "App.PlaybackStarted" || method == "App.PlaybackEnded";
  const bool state = method == "App.State";
  const bool load = method == "App.LoadSettings";
  const bool save = method == "App.SaveSettings";
  const bool checkTemplate = method == "App.CheckTemplate";
  const bool preview = method == "App.Preview";
  // This App has no browser session: no account, and nothing to sign in or out of.
  const bool account = method == "App.Account";
  const bool signInOrOut = method == "App.SignIn" || method == "App.SignOut";
  const bool withNothing = disconnect || state || load || account || signInOrOut || method == "App.SkipCurrent" ||
                           method == "App.ClearQueue";
  if (!greet && !connect && !save && !checkTemplate && !preview && !withClipId && !withNothing)
    return check(answer.status == 404, "an unknown method that is not 404");

  // The DOM parse is bounded by the input's size; the bridge refuses deep nesting before parsing.
  Json args = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // nlohmann's parser stops at a NUL byte; JSON text never holds one, and the bridge refuses it.
  bool good = body.size() <= shell::kMaxCallBody && body.find('\0') == std::string_view::npos &&
              !args.is_discarded() && args.is_array() &&
              depthOf(args) <= shell::kMaxArgumentDepth && args.size() == (withNothing ? 0u : preview ? 2u : 1u);
  for (const Json& arg : good ? args : Json::array())
    good = good && (withClipId ? clipId(arg) : (arg.is_string() || arg.is_null()));
  if (!good) {
    check(answer.status == 400, "refused arguments that are not 400");
    check(!answer.body.empty(), "a refusal without a reason");
    return;
  }
  check(answer.status == 200, "good arguments that are not answered");
  Json result = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  check(!result.is_discarded(), "an answer that is not JSON");
  if (load) return check(result.is_object() || result.is_null(), "stored settings that are not an object or null");
  if (checkTemplate || preview) {
    const bool ok = result.is_object() && result.contains("ok") && result["ok"].is_boolean();
    check(ok, "a template answer without ok");
    if (ok && !result["ok"].get<bool>()) check(result.contains("error") && result["error"].is_string(), "a problem without its text");
    if (ok && checkTemplate && !result["ok"].get<bool>())
      check(result["line"].is_number_integer() && result["line"].get<int>() >= 1 && result["column"].is_number_integer() &&
                result["column"].get<int>() >= 1,
            "a problem without its place");
    return;
  }
  if (state) {
    static const std::set<std::string> kStates = {"idle", "connecting", "live", "reconnecting", "stopped", "failed"};
    return check(result.is_object() && result.contains("state") && result["state"].is_string() &&
                     kStates.count(result["state"].get<std::string>()) == 1,
                 "a room state that is not one of the six");
  }
  if (account) {
    return check(result == Json{{"available", false}, {"error", ""}, {"name", ""}, {"signedIn", false}, {"signingIn", false}},
                 "an account where none can be");
  }
  if (signInOrOut) {
    return check(result.is_object() && result.value("ok", true) == false && result.contains("error") &&
                     result["error"].is_string() && !result["error"].get<std::string>().empty(),
                 "a sign-in or sign-out without a browser session that is not refused with its reason");
  }
  if (withClipId || withNothing) return check(result.is_null(), "the answer of an operation without a result");
  const std::string argument = args.empty() || args[0].is_null() ? "" : args[0].get<std::string>();
  if (save) {
    Json settings = Json::parse(argument, nullptr, /*allow_exceptions=*/false);
    const bool storable = settings.is_object() && argument.size() <= app::kMaxSettingsSize;
    check(result == storable, "whether settings were stored");
    if (storable) {
      // Read back as the page does, through the bridge.
      shell::BridgeAnswer loaded = shell::callBound(theApp(), "App.LoadSettings", "[]");
      check(loaded.status == 200, "stored settings that cannot be loaded");
      Json stored = Json::parse(loaded.body, nullptr, false);
      check(stored == settings, "the stored settings read back");
    }
    return;
  }
  if (greet) {
    check(result == "Hello " + argument + ", It's show time!", "the greeting");
  } else {
    check(result == false, "Connect without a room");
    // Settings that decode to a room id reach the resolver with that id, others stop before it.
    Result<app::RoomTtsConfig> config = app::decodeRoomTtsConfig(argument);
    const bool named = config.ok() && !config.value().roomId.empty();
    check(resolves.calls == (named ? 1 : 0), "whether Connect resolved a room");
    if (named) {
      const std::string& id = config.value().roomId;
      check(
          resolves.url.size() >= id.size() && resolves.url.compare(resolves.url.size() - id.size(), id.size(), id) == 0,
          "the room Connect resolved");
    }
  }
}

// An event for the page: the name on its line, the arguments as one JSON array on the next.
void event(std::string_view name, std::string_view body) {
  std::vector<std::string> args;
  for (size_t from = 0; from <= body.size();) {
    size_t end = body.find('\0', from);
    if (end == std::string_view::npos) end = body.size();
    args.emplace_back(body.substr(from, end - from));
    from = end + 1;
  }
  std::string text = shell::formatServerSentEvent(std::string(name), args);
  check(text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0, "an event that is not ended");
  std::string_view lines(text.data(), text.size() - 2);
  size_t split = lines.find('\n');
  check(split != std::string_view::npos, "an event without a data line");
  std::string_view nameLine = lines.substr(0, split);
  std::string_view dataLine = lines.substr(split + 1);
  check(nameLine.substr(0, 7) == "event: " && nameLine.find('\r') == std::string_view::npos, "the event line");
  check(nameLine.size() == 7 + name.size(), "the event name's length");
  check(dataLine.substr(0, 6) == "data: " && dataLine.find_first_of("\r\n") == std::string_view::npos, "the data line");
  Json data = Json::parse(dataLine.substr(6), nullptr, /*allow_exceptions=*/false);
  check(data.is_array() && data.size() == args.size(), "the event's arguments");
  for (size_t i = 0; i < args.size(); ++i) {
    check(data[i].is_string(), "an event argument that is not a string");
    if (utf8::isValid(args[i])) check(data[i].get<std::string>() == args[i], "an event argument changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::setSinkForTesting([](log::Stream, std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view method = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  call(method, body);
  event(method, body);
  return 0;
}
