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
  // The same for arguments that are not all texts (objects, numbers): `argumentsJson` is the
  // JSON array of them, as compact JSON.
  virtual void emitJson(const std::string& name, const std::string& argumentsJson) = 0;
};

// May be null: the context is empty until the startup hook has run, and emitting through an
// empty context does nothing.
using ContextPtr = std::shared_ptr<Context>;

inline void emit(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  if (ctx) ctx->emit(name, args);
}

inline void emitJson(const ContextPtr& ctx, const std::string& name, const std::string& argumentsJson) {
  if (ctx) ctx->emitJson(name, argumentsJson);
}

}  // namespace ovantra::shell
