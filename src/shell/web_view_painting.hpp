#pragma once
// Linux: how this program's web views paint. None of them composites (every view's hardware
// acceleration policy is "never") or runs WebGL, so neither GTK nor WebKit's side of them needs a
// GL driver; yet both start one unless told otherwise, and on Mesa the driver maps LLVM in each
// process that starts it (some 50 MB).

namespace ovantra::shell {

// Tells GTK and WebKit not to start GL in this process: GTK's GL off, WebKit's DMA-BUF renderer off
// (it would composite, which no view does), and the render node given, which WebKit would
// otherwise ask EGL for. A variable the person set holds. Only before GTK starts and before any
// thread does; what is set here stays out of the environment of the person's own programs.
void paintWebViewsWithoutGl();

}  // namespace ovantra::shell
