#include "tmpl/tmpl.hpp"

#include <exception>

#include "log/log.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/format.hpp"
#include "tmpl/parser.hpp"
#include "tmpl/value.hpp"

namespace ovantra::tmpl {

std::string formatVariables(const Variables& variables) {
  std::string text;
  detail::appendValue(text, detail::Val::makeMap(&variables));
  return text;
}

Result<std::string> render(std::string_view templateText, const Variables& variables) {
  try {
    detail::Tree tree;
    std::string error;
    if (!detail::parse(templateText, tree, error)) return Error{std::move(error)};
    std::string out;
    if (!detail::execute(tree, variables, out, error)) return Error{std::move(error)};
    return out;
  } catch (const std::exception& e) {
    // Only allocation failures can get here; a reply must never take the room down.
    return Error{std::string("template: ") + std::string(detail::kTemplateName) + ": " + e.what()};
  } catch (...) {
    return Error{std::string("template: ") + std::string(detail::kTemplateName) + ": unexpected failure"};
  }
}

std::string ProcessString(std::string_view templateText, const Variables& variables) {
  try {
    std::string line = "tmpl: ";
    line.append(templateText);
    line += " vars: ";
    detail::appendValue(line, detail::Val::makeMap(&variables));
    log::console(line);

    Result<std::string> rendered = render(templateText, variables);
    if (rendered.ok()) return std::move(rendered).value();
    log::error(rendered.error().message);
  } catch (...) {
    // Logging itself failed (out of memory); the fallback reply is still the right answer.
  }
  return std::string(kFallbackText);
}

}  // namespace ovantra::tmpl
