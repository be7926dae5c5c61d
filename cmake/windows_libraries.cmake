# The libraries of the Windows build, under the names the Linux build's find_package and
# pkg-config calls give them: static ones from scripts/windows-deps (OVANTRA_WINDOWS_DEPS), zlib
# from Debian's libz-mingw-w64-dev, and the header-only Boost and nlohmann-json of the build
# machine. The programs are single .exe files that need no DLL beyond Windows' own.

set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(CURL REQUIRED)
find_package(re2 CONFIG REQUIRED)

# The static libcurl: its users must not expect dllimport, and it needs what its static
# libcrypto and Windows' sockets need.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 bcrypt advapi32)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)

# Boost.Asio/Beast and nlohmann-json are headers only, the same on every system. The toolchain
# keeps the Linux /usr/include out of the search (its OpenSSL or curl headers would be the wrong
# ones), so only those two folders of it are staged here and searched.
set(_header_only ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${_header_only})
foreach(folder boost nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing (Debian: libboost-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${_header_only}/${folder} SYMBOLIC)
endforeach()
add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${_header_only})
# Asio's sockets.
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_header_only})

add_library(ovantra_re2 INTERFACE)
target_link_libraries(ovantra_re2 INTERFACE re2::re2)

# cpp-httplib's single header from scripts/windows-deps (the page server has no TLS of its own).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${OVANTRA_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)
