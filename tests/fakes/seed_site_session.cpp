// Visits one address in a site session's store and ends, as a person's visit would leave it:
// the window tests sign a profile in with the fake live site's /_fake/session page before the
// program starts.
//
//   seed-site-session webview STORE_DIR URL [CA_FILE]      (needs a display)
//   seed-site-session cdp:BROWSER PROFILE_DIR URL [CA_FILE]
//
// Exits 0 once the page has loaded (its status and length on standard output), 1 with the
// session's reason otherwise.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "room/site_session.hpp"
#include "shell/devtools_site_session.hpp"
#if OVANTRA_SEED_WEBVIEW
#include <gtk/gtk.h>

#include "shell/webview_site_session.hpp"
#endif

namespace {

int report(const ovantra::Result<ovantra::room::RoomPage>& loaded) {
  if (!loaded) {
    std::fprintf(stderr, "seed-site-session: %s\n", loaded.error().message.c_str());
    return 1;
  }
  std::printf("status %ld, %zu bytes\n", loaded.value().status, loaded.value().body.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: seed-site-session webview|cdp:BROWSER FOLDER URL [CA_FILE]\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::string folder = argv[2];
  const std::string url = argv[3];
  const std::string caFile = argc == 5 ? argv[4] : "";

  if (kind.rfind("cdp:", 0) == 0) {
    ovantra::shell::DevToolsSiteOptions options;
    options.browser = kind.substr(4);
    options.profileDir = folder;
    options.userAgent = ovantra::room::kCurrentUserAgent;
    options.extraCaFile = caFile;
    // The session's end closes the browser, which writes its cookie store back.
    return report(ovantra::shell::makeDevToolsSiteSession(options)->load(url, {}));
  }
#if OVANTRA_SEED_WEBVIEW
  if (kind == "webview") {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "seed-site-session: cannot open the display\n");
      return 1;
    }
    ovantra::shell::WebViewSiteOptions options;
    options.storeDir = folder;
    options.userAgent = ovantra::room::kCurrentUserAgent;
    options.extraCaFile = caFile;
    auto session = ovantra::shell::makeWebViewSiteSession(options);
    // The session works on the GTK thread, this one; the load is waited for on another.
    std::optional<ovantra::Result<ovantra::room::RoomPage>> loaded;
    std::thread visitor([&] {
      loaded.emplace(session->load(url, {}));
      session->release();
      // A moment for the store to take the page's cookies before the main loop ends.
      g_timeout_add(500, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    });
    gtk_main();
    visitor.join();
    session.reset();
    return report(*loaded);
  }
#endif
  std::fprintf(stderr, "seed-site-session: unknown session %s\n", kind.c_str());
  return 2;
}
