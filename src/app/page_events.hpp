#pragma once
// The page events: the handle (the application context) through which the backend sends named
// events to the page. Declared here, by the side that needs it; the shell's event hub implements
// it for the window and the headless host, tests use a recording one.
// emit() may be called from any thread and never waits for a page.

#include <memory>
#include <string>
#include <vector>

namespace ovantra::app {

class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void emit(const std::string& name, const std::vector<std::string>& args) = 0;
  // The same for arguments that are not all texts (objects, numbers): `argumentsJson` is the
  // JSON array of them, as compact JSON.
  virtual void emitJson(const std::string& name, const std::string& argumentsJson) = 0;
};

// May be null: the context is empty until the startup hook has run, and emitting through an
// empty context does nothing.
using PageEventsPtr = std::shared_ptr<PageEvents>;

inline void emit(const PageEventsPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  if (ctx) ctx->emit(name, args);
}

inline void emitJson(const PageEventsPtr& ctx, const std::string& name, const std::string& argumentsJson) {
  if (ctx) ctx->emitJson(name, argumentsJson);
}

}  // namespace ovantra::app
