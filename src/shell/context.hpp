#pragma once
// The application context: the handle through which the backend sends named events to the page.
// The desktop shell and the headless host implement it; tests use a recording one.
// emit() may be called from any thread and never waits for a page.

#include <memory>
#include <string>
#include <vector>

namespace ovantra::shell {

class Context {
 public:
  virtual ~Context() = default;
  virtual void emit(const std::string& name, const std::vector<std::string>& args) = 0;
};

// May be null: the context is empty until the startup hook has run, and emitting through an
// empty context does nothing.
using ContextPtr = std::shared_ptr<Context>;

inline void emit(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  if (ctx) ctx->emit(name, args);
}

}  // namespace ovantra::shell
