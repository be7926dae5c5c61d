# seed-site-session: a site session's store visited once (the window tests' sign-in, which are
# Linux's only).
if(WIN32)
  return()
endif()
add_executable(seed-site-session ${CMAKE_CURRENT_LIST_DIR}/seed_site_session.cpp)
target_link_libraries(seed-site-session PRIVATE ovantra_devtools_site ovantra_room Threads::Threads)
if(TARGET ovantra_webview_site)
  target_compile_definitions(seed-site-session PRIVATE OVANTRA_SEED_WEBVIEW=1)
  pkg_check_modules(SEED_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  target_link_libraries(seed-site-session PRIVATE ovantra_webview_site PkgConfig::SEED_GTK3)
endif()
