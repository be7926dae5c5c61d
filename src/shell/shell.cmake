# The shell: the loopback page server and bridge, the embedded page files, the desktop window,
# and the two programs (ovantra with a window, ovantra-headless without).

if(NOT WIN32)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()

# The page folder becomes a generated table compiled into the programs. The rule runs again
# when a file of the folder changes, or when the page build touches its stamp.
# A built page changes only through its build, whose file names carry content hashes that come
# and go: there the stamp is the one dependency. A page folder in the sources is watched file by
# file.
set(_page_table ${CMAKE_CURRENT_BINARY_DIR}/page_files_table.cpp)
set(_page_depends ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake)
if(OVANTRA_PAGE_STAMP)
  list(APPEND _page_depends ${OVANTRA_PAGE_STAMP})
else()
  file(GLOB_RECURSE _page_files CONFIGURE_DEPENDS ${OVANTRA_PAGE_DIR}/*)
  list(APPEND _page_depends ${_page_files})
endif()
add_custom_command(
  OUTPUT ${_page_table}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${OVANTRA_PAGE_DIR} -DOUTPUT=${_page_table}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
  DEPENDS ${_page_depends}
  COMMENT "Embedding the page files"
  VERBATIM)

add_library(ovantra_page_files ${CMAKE_CURRENT_LIST_DIR}/page_files.cpp ${_page_table})
target_link_libraries(ovantra_page_files PUBLIC ovantra_base)
if(TARGET ovantra_page)
  add_dependencies(ovantra_page_files ovantra_page)
endif()

add_library(ovantra_shell
  ${CMAKE_CURRENT_LIST_DIR}/page_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_hub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_route.cpp
  ${CMAKE_CURRENT_LIST_DIR}/overlay.cpp)
target_link_libraries(ovantra_shell
  PUBLIC ovantra_app ovantra_base ovantra_page_files
  PRIVATE ovantra_log ovantra_platform PkgConfig::HTTPLIB OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)

# What the programs need to live as installed programs: their data folder, and a browser to hand
# the page to.
if(WIN32)
  add_library(ovantra_desktop_install ${CMAKE_CURRENT_LIST_DIR}/data_folder_windows.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/open_browser_windows.cpp)
  target_link_libraries(ovantra_desktop_install PRIVATE ovantra_platform shell32 ole32)
else()
  add_library(ovantra_desktop_install
    ${CMAKE_CURRENT_LIST_DIR}/data_folder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/open_browser.cpp)
  target_link_libraries(ovantra_desktop_install PRIVATE ovantra_platform)
endif()
target_link_libraries(ovantra_desktop_install PUBLIC ovantra_base PRIVATE Threads::Threads)

# The programs tell "installed" from "run from the build folder" by the folder they run from.
include(GNUInstallDirs)
set(_installed_bindir OVANTRA_INSTALLED_BINDIR="${CMAKE_INSTALL_FULL_BINDIR}")

# On Windows each program carries its icon and version (packaging/windows/program.rc.in); the
# icon is drawn from packaging/ovantra.svg at build time.
if(WIN32)
  enable_language(RC)
  find_program(OVANTRA_RSVG_CONVERT rsvg-convert REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(OVANTRA_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/ovantra.ico)
  add_custom_command(
    OUTPUT ${OVANTRA_ICON_FILE}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.py
            ${PROJECT_SOURCE_DIR}/packaging/ovantra.svg ${OVANTRA_ICON_FILE}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/make_icon.py ${PROJECT_SOURCE_DIR}/packaging/ovantra.svg
    COMMENT "Drawing the programs' icon"
    VERBATIM)
  add_custom_target(ovantra_icon DEPENDS ${OVANTRA_ICON_FILE})
endif()
# The resource file of the Windows program `name` (nothing elsewhere), added to its sources.
function(ovantra_program_resources target name description)
  if(NOT WIN32)
    return()
  endif()
  set(OVANTRA_PROGRAM_NAME ${name})
  set(OVANTRA_PROGRAM_DESCRIPTION ${description})
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS ${OVANTRA_ICON_FILE})
  add_dependencies(${target} ovantra_icon)
endfunction()

add_executable(ovantra-headless ${PROJECT_SOURCE_DIR}/src/headless_main.cpp)
ovantra_program_resources(ovantra-headless ovantra-headless "Ovantra (headless)")
target_link_libraries(ovantra-headless PRIVATE ovantra_shell ovantra_app ovantra_log ovantra_desktop_install)
target_compile_definitions(ovantra-headless PRIVATE ${_installed_bindir})
set_target_properties(ovantra-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(WIN32)
  # The Windows desktop program: the page in a Microsoft Edge app window.
  add_executable(ovantra ${PROJECT_SOURCE_DIR}/src/desktop_windows_main.cpp)
  ovantra_program_resources(ovantra ovantra "Ovantra")
  target_link_libraries(ovantra PRIVATE ovantra_shell ovantra_app ovantra_log ovantra_platform ovantra_desktop_install)
  target_compile_definitions(ovantra PRIVATE ${_installed_bindir})
  # A window program (the GUI subsystem): started from the Start menu it opens no console; it
  # reaches the console it was started from, or opens one only when it has no window.
  set_target_properties(ovantra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} WIN32_EXECUTABLE ON)
endif()

# The browser sessions' store folders, which signing out replaces.
add_library(ovantra_store_folder ${CMAKE_CURRENT_LIST_DIR}/store_folder.cpp)
target_link_libraries(ovantra_store_folder PUBLIC ovantra_base PRIVATE ovantra_platform OpenSSL::Crypto)

if(OVANTRA_GUI)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_library(ovantra_window ${CMAKE_CURRENT_LIST_DIR}/window.cpp ${CMAKE_CURRENT_LIST_DIR}/web_view_painting.cpp)
  target_link_libraries(ovantra_window PUBLIC ovantra_base PRIVATE ovantra_platform PkgConfig::GTK3 PkgConfig::WEBKIT)
  # The site session in a hidden web view with a website-data store of its own.
  add_library(ovantra_webview_site ${CMAKE_CURRENT_LIST_DIR}/webview_site_session.cpp)
  target_link_libraries(ovantra_webview_site PUBLIC ovantra_room ovantra_base
                        PRIVATE ovantra_store_folder PkgConfig::GTK3 PkgConfig::WEBKIT)
  add_executable(ovantra ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(ovantra PRIVATE ovantra_shell ovantra_window ovantra_app ovantra_log ovantra_desktop_install)
  target_compile_definitions(ovantra PRIVATE ${_installed_bindir})
  set_target_properties(ovantra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()

# The site session in a Chromium-based browser over the DevTools pipe: no GUI toolkit needed.
add_library(ovantra_devtools_site ${CMAKE_CURRENT_LIST_DIR}/devtools_site_session.cpp)
target_link_libraries(ovantra_devtools_site PUBLIC ovantra_room ovantra_base
                      PRIVATE ovantra_store_folder ovantra_log ovantra_platform OpenSSL::Crypto nlohmann_json::nlohmann_json
                              Threads::Threads)

# The site session each program runs with, from its command line; the web view only in builds
# with the GUI.
if(WIN32)
  set(_stop_signals ${CMAKE_CURRENT_LIST_DIR}/stop_signals_windows.cpp)
else()
  set(_stop_signals ${CMAKE_CURRENT_LIST_DIR}/stop_signals_linux.cpp)
endif()
add_library(ovantra_program_signer ${CMAKE_CURRENT_LIST_DIR}/program_signer.cpp ${_stop_signals})
target_link_libraries(ovantra_program_signer PUBLIC ovantra_shell ovantra_room ovantra_base
                      PRIVATE ovantra_devtools_site ovantra_platform)
if(TARGET ovantra_webview_site)
  target_compile_definitions(ovantra_program_signer PRIVATE OVANTRA_WEBVIEW_SITE=1)
  target_link_libraries(ovantra_program_signer PRIVATE ovantra_webview_site ovantra_window PkgConfig::GTK3)
endif()
target_link_libraries(ovantra-headless PRIVATE ovantra_program_signer)
if(TARGET ovantra)
  target_link_libraries(ovantra PRIVATE ovantra_program_signer)
endif()
