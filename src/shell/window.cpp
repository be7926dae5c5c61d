#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace ovantra::shell {
namespace {

// A move or resize is given a second after the last configure event, not at each one: dragging an
// edge sends dozens, and each would be a write of the settings file.
constexpr guint kSettleMs = 1000;

// How much of the window's top strip must lie on a screen for a kept place to be taken: enough
// to grab and drag it back.
constexpr int kGrabWidth = 96;
constexpr int kGrabHeight = 24;

// The work area (the screen without panels and docks) of the monitor at (x, y), or of the
// primary one; an empty rectangle when none is known.
GdkRectangle workArea(GdkDisplay* display, std::optional<int> x, std::optional<int> y) {
  GdkMonitor* monitor = nullptr;
  // Also gives the nearest monitor when the point lies on none.
  if (x && y) monitor = gdk_display_get_monitor_at_point(display, *x, *y);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The first size: as asked where the work area holds it, else the work area's, never below the
// least (a screen smaller than that gets a window larger than itself, as before).
int fitted(int wanted, int available, int least) {
  if (available > 0) wanted = std::min(wanted, available);
  return std::max(wanted, least);
}

// Whether a window at (x, y), `width` wide, could be grabbed by its top on some screen (a screen
// unplugged since it was kept leaves it off every one).
bool reachable(GdkDisplay* display, int x, int y, int width) {
  const GdkRectangle strip{x, y, width, kGrabHeight};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    GdkRectangle common;
    if (gdk_rectangle_intersect(&strip, &area, &common) && common.width >= std::min(kGrabWidth, width) &&
        common.height >= kGrabHeight) {
      return true;
    }
  }
  return false;
}

// What the window has told of its geometry, on the GTK thread only.
struct Placement {
  std::function<void(const WindowGeometry&)> moved;
  std::optional<WindowGeometry> current;  // the last normal geometry seen
  std::optional<WindowGeometry> given;    // the last one given to `moved` (or the one it opened with)
  guint timer = 0;
};

bool maximizedOrFullScreen(GtkWidget* window) {
  GdkWindow* shown = gtk_widget_get_window(window);
  return shown && (gdk_window_get_state(shown) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN));
}

void give(Placement& placement) {
  if (!placement.current || placement.current == placement.given || !placement.moved) return;
  placement.given = placement.current;
  placement.moved(*placement.current);
}

gboolean settled(gpointer data) {
  auto& placement = *static_cast<Placement*>(data);
  placement.timer = 0;
  give(placement);
  return G_SOURCE_REMOVE;
}

gboolean configured(GtkWidget* window, GdkEventConfigure*, gpointer data) {
  auto& placement = *static_cast<Placement*>(data);
  // A maximized window is not the size to come back at; its own size returns with the next
  // configure event after it is restored.
  if (maximizedOrFullScreen(window)) return FALSE;
  WindowGeometry now;
  gtk_window_get_size(GTK_WINDOW(window), &now.width, &now.height);
  gtk_window_get_position(GTK_WINDOW(window), &now.x, &now.y);
  if (placement.current == now) return FALSE;
  placement.current = now;
  if (placement.timer != 0) g_source_remove(placement.timer);
  placement.timer = g_timeout_add(kSettleMs, settled, &placement);
  return FALSE;
}

// The last change is given before the window goes, if its second had not come yet.
void closing(GtkWidget*, gpointer data) {
  auto& placement = *static_cast<Placement*>(data);
  if (placement.timer != 0) {
    g_source_remove(placement.timer);
    placement.timer = 0;
  }
  give(placement);
}

GdkRGBA toGdk(const Rgba8& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

void paintWindowBackground(GtkWidget* window, const Rgba8& colour) {
  char css[160];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %.6f); }", colour.red, colour.green,
                colour.blue, colour.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

Status runWindow(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  GdkDisplay* display = gtk_widget_get_display(window);
  const GdkRectangle area = workArea(display, options.x, options.y);
  const int width = fitted(options.width, area.width, options.minWidth);
  const int height = fitted(options.height, area.height, options.minHeight);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  Placement placement;
  placement.moved = options.moved;
  if (options.x && options.y && reachable(display, *options.x, *options.y, width)) {
    gtk_window_move(GTK_WINDOW(window), *options.x, *options.y);
    // Opened where it was kept: nothing new to give until it moves.
    placement.given = WindowGeometry{width, height, *options.x, *options.y};
  }
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry smallest{};
  smallest.min_width = options.minWidth;
  smallest.min_height = options.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
  paintWindowBackground(window, options.background);

  // Each announced utterance is played by the page without a click, often long after the last
  // one. WebKit's default autoplay policy lets only silent media start without a recent user
  // gesture, and the gesture setting below does not lift it: only the view's website policies
  // do, and they can be given only when the view is made.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The page keeps nothing of its own: its settings live in the program's settings file. With no
  // store on disk the view's session is ephemeral, and WebKit then serves it from the network
  // process the site session's store already runs, rather than from one more (some 65 MB).
  WebKitWebsiteDataManager* pageData = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(pageData);
  g_object_unref(pageData);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies", policies, nullptr));
  g_object_unref(context);  // the view keeps it
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  // The page is a form and a feed: WebKit paints it as well without compositing, and its web
  // process is then some 110 MB smaller (no GL compositor, no layer tiles).
  g_object_set(G_OBJECT(settings), "media-playback-requires-user-gesture", FALSE, "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  GdkRGBA background = toGdk(options.background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(window, "configure-event", G_CALLBACK(configured), &placement);
  g_signal_connect(window, "destroy", G_CALLBACK(closing), &placement);
  // Closing the window ends the main loop, and with it the program.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (options.startup) options.startup();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.address.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return {};
}

}  // namespace ovantra::shell
