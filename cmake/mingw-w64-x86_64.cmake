# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 GCC:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# It is the -posix flavour of the compiler: the default -win32 one has no std::thread, std::mutex
# or std::condition_variable in GCC 12, and the program and its libraries use all three.
#
# The Windows builds of the libraries come from scripts/windows-deps, which installs them into
# BUILD_DIR/windows-deps/prefix; OVANTRA_WINDOWS_DEPS names that prefix (by default the one of
# build-windows/ beside this file's folder). Everything else comes from Debian's MinGW-w64
# packages under /usr/x86_64-w64-mingw32, never from the Linux system's /usr.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVANTRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVANTRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVANTRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OVANTRA_MINGW_TRIPLE}-windres)

if(NOT DEFINED OVANTRA_WINDOWS_DEPS)
  if(DEFINED ENV{OVANTRA_WINDOWS_DEPS})
    set(OVANTRA_WINDOWS_DEPS "$ENV{OVANTRA_WINDOWS_DEPS}")
  else()
    get_filename_component(OVANTRA_WINDOWS_DEPS
      "${CMAKE_CURRENT_LIST_DIR}/../build-windows/windows-deps/prefix" ABSOLUTE)
  endif()
endif()
set(OVANTRA_WINDOWS_DEPS "${OVANTRA_WINDOWS_DEPS}" CACHE PATH
  "Prefix with the Windows builds of the libraries (from scripts/windows-deps)")
# try_compile() projects read this file again without the main project's cache: hand them the
# same prefix, or their checks would look at other libraries than the build links.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVANTRA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "/usr/${OVANTRA_MINGW_TRIPLE}" "${OVANTRA_WINDOWS_DEPS}")
# Programs (protoc, python3, wine) are the build machine's; headers, libraries and packages are
# only ever the Windows ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise answer with the Linux libraries' .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
  "${OVANTRA_WINDOWS_DEPS}/lib/pkgconfig:/usr/${OVANTRA_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests and build-time helpers that have to run a Windows program (gtest_discover_tests, say) run
# it under Wine where it is installed. Debian's wine64 package keeps its loader out of PATH.
find_program(OVANTRA_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT OVANTRA_WINE)
  find_program(OVANTRA_WINE NAMES wine64 wine)
endif()
if(OVANTRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${OVANTRA_WINE}")
endif()
