#pragma once
// The desktop window: a GTK 3 window holding a WebKitGTK web view on the page address.
// runWindow() must be called from the main thread, which becomes the GTK thread; every GTK and
// WebKit object lives and dies on it.

#include <functional>
#include <string>

#include "base/result.hpp"

namespace ovantra::shell {

// A colour as four 8-bit values; alpha is on the same 0..255 scale as the others.
struct Rgba8 {
  unsigned char red = 255;
  unsigned char green = 255;
  unsigned char blue = 255;
  unsigned char alpha = 255;
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  // The window can be resized by the user, down to this (the page's narrow layout still fits).
  int minWidth = 640;
  int minHeight = 480;
  Rgba8 background;
  std::string address;           // the page to show
  std::function<void()> startup;  // runs once the window exists, before the page starts loading
};

// Opens the window and runs until it is closed. An error when the window cannot start (no display).
Status runWindow(const WindowOptions& options);

}  // namespace ovantra::shell
