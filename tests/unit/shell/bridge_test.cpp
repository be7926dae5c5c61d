// The bridge's decoding of calls: which method, which arguments, which answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"
#include "scripted_room.hpp"
#include "shell/bridge.hpp"

namespace ovantra::shell {
namespace {

struct Case {
  const char* name;
  std::string method;
  std::string body;
  int status;
  std::string answer;  // exact body for 200, a part of the text otherwise
};

TEST(BridgeTest, CallsTable) {
  const std::vector<Case> table = {
      {"greet", "App.Greet", R"(["Bob"])", 200, R"("Hello Bob, It's show time!")"},
      {"greet escapes the result", "App.Greet", R"(["a\"b"])", 200, R"("Hello a\"b, It's show time!")"},
      {"greet null is the empty name", "App.Greet", "[null]", 200, R"("Hello , It's show time!")"},
      {"greet with spaces around", "App.Greet", " [ \"x\" ] \n", 200, R"("Hello x, It's show time!")"},
      {"disconnect", "App.Disconnect", "[]", 200, "null"},
      {"connect with bad settings", "App.Connect", R"(["{}"])", 200, "false"},
      {"connect", "App.Connect", R"(["{\"roomId\":\"1\"}"])", 200, "true"},
      {"playback started", "App.PlaybackStarted", "[1]", 200, "null"},
      {"playback ended, the id as digits", "App.PlaybackEnded", R"(["12"])", 200, "null"},
      {"the largest clip id", "App.PlaybackStarted", "[18446744073709551615]", 200, "null"},
      {"skip", "App.SkipCurrent", "[]", 200, "null"},
      {"clear", "App.ClearQueue", "[]", 200, "null"},
      {"state", "App.State", "[]", 200,
       R"({"attempt":0,"reason":"","retryInSeconds":0,"since":SINCE,"state":"live"})"},
      {"a template that works", "App.CheckTemplate", R"(["感谢{{.GiftName}}"])", 200, R"({"ok":true})"},
      {"a template's problem and its place", "App.CheckTemplate", R"(["第一行\n感谢{{.GiftName"])", 200,
       R"({"column":14,"error":"template: tmpl:2: unclosed action","line":2,"ok":false})"},
      {"a preview's text", "App.Preview", R"(["送{{.N}}个{{.GiftName}}", ""])", 200, R"({"ok":true,"text":"送3个小心心"})"},
      {"a preview refused", "App.Preview", R"(["{{if}}", "v"])", 200,
       R"({"column":5,"error":"template: tmpl:1: missing value for if","line":1,"ok":false})"},
      {"no settings stored yet", "App.LoadSettings", "[]", 200, "null"},
      {"no account without a browser session", "App.Account", "[]", 200,
       R"({"available":false,"error":"","name":"","signedIn":false,"signingIn":false})"},
      {"no sign-in without a browser session", "App.SignIn", "[]", 200,
       R"j({"error":"这个模式不能登录 (没有浏览器会话)","ok":false})j"},
      {"no sign-out either", "App.SignOut", "[]", 200, R"j({"error":"这个模式不能登录 (没有浏览器会话)","ok":false})j"},
      {"sign-in takes no argument", "App.SignIn", R"(["x"])", 400, "takes 0 arguments, got 1"},
      {"settings that are no object", "App.SaveSettings", R"(["[1]"])", 200, "false"},
      {"settings stored", "App.SaveSettings", R"(["{\"roomId\":\"7\",\"voice\":\"v\"}"])", 200, "true"},
      {"settings read back", "App.LoadSettings", "[]", 200, R"({"roomId":"7","voice":"v"})"},
      {"settings must be a string", "App.SaveSettings", R"([{"roomId":"7"}])", 400, "must be a string, got object"},
      {"negative clip id", "App.PlaybackStarted", "[-1]", 400, "argument 1 of App.PlaybackStarted must be a clip id, got number"},
      {"fractional clip id", "App.PlaybackEnded", "[1.5]", 400, "must be a clip id, got number"},
      {"clip id text that is no number", "App.PlaybackStarted", R"(["1x"])", 400, "must be a clip id, got string"},
      {"clip id beyond 64 bits", "App.PlaybackStarted", R"(["18446744073709551616"])", 400, "must be a clip id"},
      {"clip id digits with leading zeros", "App.PlaybackEnded", R"(["0000000000000000000004548569383078100992"])", 200,
       "null"},
      {"null clip id", "App.PlaybackEnded", "[null]", 400, "must be a clip id, got null"},
      {"skip takes nothing", "App.SkipCurrent", "[1]", 400, "takes 0 arguments, got 1"},
      {"unknown method", "App.Nope", "[]", 404, "unknown method"},
      {"startup is not bound", "App.startup", "[]", 404, "unknown method"},
      {"method names are exact", "app.greet", R"(["x"])", 404, "unknown method"},
      {"empty method", "", "[]", 404, "unknown method"},
      {"too few arguments", "App.Greet", "[]", 400, "takes 1 argument, got 0"},
      {"too many arguments", "App.Greet", R"(["a","b"])", 400, "takes 1 argument, got 2"},
      {"arguments for none", "App.Disconnect", R"(["a"])", 400, "takes 0 arguments, got 1"},
      {"number for a string", "App.Connect", "[1]", 400, "must be a string, got number"},
      {"object for a string", "App.Connect", R"([{"roomId":"1"}])", 400, "must be a string, got object"},
      {"boolean for a string", "App.Greet", "[true]", 400, "must be a string, got boolean"},
      {"not an array", "App.Greet", R"("x")", 400, "must be a JSON array"},
      {"object body", "App.Disconnect", "{}", 400, "must be a JSON array"},
      {"empty body", "App.Disconnect", "", 400, "not valid JSON"},
      {"bad JSON", "App.Greet", R"(["x")", 400, "not valid JSON"},
      {"trailing text", "App.Greet", R"(["x"] [])", 400, "not valid JSON"},
      {"text after a NUL byte", "App.Greet", std::string("[\"x\"]\0[[[", 8), 400, "not valid JSON"},
      {"a NUL byte inside a string", "App.Greet", std::string("[\"x\0y\"]", 7), 400, "not valid JSON"},
      {"deep nesting", "App.Greet", std::string(100000, '[') + std::string(100000, ']'), 400, "nested too deeply"},
      {"brackets inside strings do not count", "App.Greet", "[\"" + std::string(1000, '[') + "\"]", 200,
       "\"Hello " + std::string(1000, '[') + ", It's show time!\""},
      {"body over the limit", "App.Greet", "[\"" + std::string(kMaxCallBody, 'x') + "\"]", 400, "too large"},
  };
  testing::ScriptedRooms rooms;
  // A preview is spoken: the speech answers at once, and no call reaches the network.
  app::App app({}, rooms.resolver(), [](const speech::SynthesisRequest& request) -> Result<std::string> {
    return "audio of " + request.text;
  });
  app.setSettingsFile("");  // in memory: never the user's own settings
  log::Capture quiet;
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    BridgeAnswer answer = callBound(app, c.method, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) {
      std::string expected = c.answer;
      // The state's time is the one part not known in advance.
      if (size_t at = expected.find("SINCE"); at != std::string::npos) {
        size_t since = answer.body.find("\"since\":");
        ASSERT_NE(since, std::string::npos) << answer.body;
        size_t end = answer.body.find(',', since);
        ASSERT_NE(end, std::string::npos) << answer.body;
        expected.replace(at, 5, answer.body.substr(since + 8, end - since - 8));
      }
      EXPECT_EQ(answer.body, expected);
      EXPECT_EQ(answer.contentType, "application/json");
    } else {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
      EXPECT_EQ(answer.contentType.rfind("text/plain", 0), 0u);
    }
  }
  EXPECT_EQ(rooms.resolved.load(), 1);  // only the one good Connect reached a room
  EXPECT_EQ(rooms.disconnects.load(), 0);  // Disconnect came before any room
}

TEST(BridgeTest, TheSettingsTextReachesConnectUnchanged) {
  testing::ScriptedRooms rooms;
  app::App app({}, rooms.resolver());
  log::Capture capture;
  BridgeAnswer answer = callBound(app, "App.Connect", R"(["{\"roomId\" : \"12\",\n\"x\":\"\u00e9\"}"])");
  EXPECT_EQ(answer.body, "true");
  EXPECT_EQ(capture.out(), "{\"roomId\" : \"12\",\n\"x\":\"\xc3\xa9\"}\nroomId: 12\n");
}

}  // namespace
}  // namespace ovantra::shell
