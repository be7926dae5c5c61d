# What `cmake --install` and CPack put on a user's machine: the two programs, the desktop entry
# and the icon (SVG, and a 256 px PNG rendered from it here). Nothing else of the build installs.
# `cpack` in the build folder then makes ovantra_<version>_<arch>.deb.

include(GNUInstallDirs)

set(_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

set(_programs ovantra-headless)
if(TARGET ovantra)
  list(PREPEND _programs ovantra)
endif()
install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_packaging}/ovantra.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_packaging}/ovantra.svg DESTINATION ${_icons}/scalable/apps)

# Menus and docks that cannot draw SVG take the PNG.
find_program(OVANTRA_RSVG_CONVERT rsvg-convert)
if(OVANTRA_RSVG_CONVERT)
  set(_png ${PROJECT_BINARY_DIR}/packaging/256x256/ovantra.png)
  add_custom_command(
    OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/256x256
    COMMAND ${OVANTRA_RSVG_CONVERT} --width 256 --height 256 --output ${_png} ${_packaging}/ovantra.svg
    DEPENDS ${_packaging}/ovantra.svg
    COMMENT "Rendering the 256 px icon"
    VERBATIM)
  add_custom_target(ovantra_icon ALL DEPENDS ${_png})
  install(FILES ${_png} DESTINATION ${_icons}/256x256/apps)
else()
  message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): the package gets no PNG icon")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovantra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ovantra")
set(CPACK_PACKAGE_CONTACT "Ovantra developers <ovantra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reads a Douyin live room's comments aloud")
set(CPACK_PACKAGE_DESCRIPTION
    "Ovantra joins a Douyin live room and reads every viewer comment, gift, like and room entry\n"
    "aloud with Microsoft Edge's online read-aloud voices. Its control page shows in a window of\n"
    "its own, or in the default browser (ovantra --browser).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# The programs know the folder they are installed to (it tells them to keep their data in the
# user's data folder): the package puts them exactly there.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps (with the versions the build needs); what the
# programs load at run time without linking to it is named here: GStreamer's Matroska/WebM
# demuxer and PulseAudio sink (good) and Opus decoder (base) for the page's audio, the TLS
# certificates, a font that has the page's Chinese (Noto CJK on a new system; WenQuanYi
# Micro Hei, if there already, does as well), and xdg-open for --browser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, ca-certificates, fonts-noto-cjk | fonts-wqy-microhei, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-libav, espeak-ng")
include(CPack)
