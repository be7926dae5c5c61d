#pragma once
// The bridge: how a call from the page, "App.<Method>" with a JSON array of arguments, reaches
// the App and how its result goes back as JSON.
//
//   App.Connect     ["<settings JSON text>"]  -> true | false
//   App.Disconnect  []                        -> null
//   App.Greet       ["<name>"]                -> "<greeting>"
//   App.PlaybackStarted [<clip id>]           -> null
//   App.PlaybackEnded   [<clip id>]           -> null
//   App.SkipCurrent     []                    -> null
//   App.ClearQueue      []                    -> null
//   App.State           []                    -> {"state":"live","reason":"",...} (the room's state)
//   App.LoadSettings    []                    -> {...the stored settings} or null
//   App.SaveSettings    ["<settings JSON>"]   -> true or false
//   App.CheckTemplate   ["<template>"]        -> {"ok":true} or {"ok":false,"error":…,"line":…,"column":…}
//   App.Preview         ["<template>", "<voice>"] -> {"ok":true,"text":…} or {"ok":false,"error":…}
//   App.Voices          []                    -> [{"ShortName":…,"DisplayName":…,"Gender":…,"Locale":…},…]
//
// A string parameter also takes null, as the empty string. A clip id is a whole number from 0
// to 2^64-1, as a JSON number or a string of digits. callBound() is the one place where
// page calls enter C++: it never throws. Safe from any thread; calls may overlap.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovantra::app {
class App;
}

namespace ovantra::shell {

// Largest accepted request body of a bridge call.
inline constexpr std::size_t kMaxCallBody = 1024 * 1024;
// Deepest accepted nesting of the argument array.
inline constexpr int kMaxArgumentDepth = 64;

struct BridgeAnswer {
  int status = 200;      // 200, or 404 (unknown method), 400 (arguments), 500 (unexpected failure)
  std::string body;      // the JSON result, or a short text
  std::string contentType;
};

BridgeAnswer callBound(app::App& app, std::string_view method, std::string_view body) noexcept;

}  // namespace ovantra::shell
