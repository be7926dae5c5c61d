#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace ovantra::shell {
namespace {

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
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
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
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  g_object_set(G_OBJECT(settings), "media-playback-requires-user-gesture", FALSE, nullptr);
  GdkRGBA background = toGdk(options.background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);

  // Closing the window ends the main loop, and with it the program.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  if (options.startup) options.startup();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.address.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return {};
}

}  // namespace ovantra::shell
