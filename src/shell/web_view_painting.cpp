#include "shell/web_view_painting.hpp"

#include <filesystem>
#include <string>

#include "platform/program_environment.hpp"

namespace ovantra::shell {
namespace {

// The machine's first render node, or the name the first one would have: nothing opens it, since
// no view composites or runs WebGL, but WebKit asks EGL for one when it is not given.
std::string renderNode() {
  std::error_code ignored;
  for (int index = 128; index < 192; ++index) {
    const std::string node = "/dev/dri/renderD" + std::to_string(index);
    if (std::filesystem::exists(node, ignored)) return node;
  }
  return "/dev/dri/renderD128";
}

}  // namespace

void paintWebViewsWithoutGl() {
  platform::setForThisProgram("GDK_GL", "disable");
  platform::setForThisProgram("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  platform::setForThisProgram("WEBKIT_WEB_RENDER_DEVICE_FILE", renderNode());
}

}  // namespace ovantra::shell
