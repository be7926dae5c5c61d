#pragma once
// The call into the live site's own signing function, shared by the site's browser backends.

namespace ovantra::shell {

// The body of an async function with `stub` (a stub MD5) in scope. It tells "not there yet" apart
// from the page's own failures, so a check that fails for another reason (the document being
// replaced mid-call) only means "look again". Answers an object: {state: "waiting"}, {state:
// "threw", message}, {state: "unsigned", found} or {state: "signed", value}.
inline constexpr const char* kSignBody = R"js(
const acrawler = window.byted_acrawler;
if (!acrawler || typeof acrawler.frontierSign !== "function") return { state: "waiting" };
let signed;
try {
  signed = await acrawler.frontierSign({ "X-MS-STUB": stub });
} catch (e) {
  return { state: "threw", message: e instanceof Error ? e.name + ": " + e.message : String(e) };
}
const value = signed === null || signed === undefined ? undefined : signed["X-Bogus"];
if (typeof value !== "string") return { state: "unsigned", found: value === null ? "null" : typeof value };
return { state: "signed", value: value };
)js";

}  // namespace ovantra::shell
