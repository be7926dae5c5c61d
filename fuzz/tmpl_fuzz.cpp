// Any template text, however malformed, must render or fail with one error: no crash, no hang,
// no unbounded memory. The input is the template; it also serves as the chat text, so that
// values full of braces and odd bytes get printed too. A template parsed once must render just
// as parsing it on every call does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "tmpl/tmpl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    ovantra::log::setSinkForTesting([](ovantra::log::Stream, std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ovantra::tmpl::Variables variables = {{"NickName", std::string("Alice")},
                                        {"GiftName", std::string("Rose")},
                                        {"Msg", std::string(text)},
                                        {"N", uint64_t{size}}};
  std::string reply = ovantra::tmpl::ProcessString(text, variables);
  if (reply.size() > (size_t{1} << 20)) __builtin_trap();

  ovantra::Result<std::string> direct = ovantra::tmpl::render(text, variables);
  ovantra::Result<std::string> parsed = ovantra::tmpl::Template::parse(text).render(variables);
  if (direct.ok() != parsed.ok()) __builtin_trap();
  if (direct.ok() ? direct.value() != parsed.value() : direct.error().message != parsed.error().message) {
    __builtin_trap();
  }
  return 0;
}
