#pragma once
// The desktop window: a GTK 3 window holding a WebKitGTK web view on the page address.
// runWindow() must be called from the main thread, which becomes the GTK thread; every GTK and
// WebKit object lives and dies on it.

#include <functional>
#include <optional>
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

// The window's size (without the window manager's frame) and its place on the screen, in the
// terms of gtk_window_get_size and gtk_window_get_position, which take them back as they gave them.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

struct WindowOptions {
  std::string title;
  // The first size: made smaller where the screen's work area is smaller, never below the least.
  int width = 1000;
  int height = 700;
  // Where the window opens; unset, or off every screen: where the window manager puts it.
  std::optional<int> x;
  std::optional<int> y;
  // The window can be resized by the user, down to this (the page's narrow layout still fits).
  int minWidth = 640;
  int minHeight = 480;
  Rgba8 background;
  std::string address;           // the page to show
  std::function<void()> startup;  // runs once the window exists, before the page starts loading
  // Runs on the GTK thread with the window's geometry, a second after a move or resize has settled
  // and, for a change not given yet, when the window closes. Maximized or full-screen geometry is
  // never given: the window comes back at its own size.
  std::function<void(const WindowGeometry&)> moved;
};

// Opens the window and runs until it is closed. An error when the window cannot start (no display).
Status runWindow(const WindowOptions& options);

}  // namespace ovantra::shell
