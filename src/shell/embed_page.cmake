# Turns a folder of page files into a C++ table compiled into the program, so that the page is
# never read from disk at run time.
#   cmake -DPAGE_DIR=<folder> -DOUTPUT=<generated .cpp> -P embed_page.cmake
# The output is replaced only when its content changes, so an unchanged page does not rebuild.

if(NOT PAGE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_page.cmake needs -DPAGE_DIR and -DOUTPUT")
endif()
# The control page, and the OBS overlay page that the server gives out at /overlay.
foreach(page index.html overlay.html)
  if(NOT EXISTS "${PAGE_DIR}/${page}")
    message(FATAL_ERROR "no ${page} in the page folder ${PAGE_DIR}")
  endif()
endforeach()

function(content_type_of path out)
  string(REGEX MATCH "\\.[^./]*$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(text_charset "; charset=utf-8")
  if(ext MATCHES "^\\.html?$")
    set(type "text/html${text_charset}")
  elseif(ext MATCHES "^\\.m?js$")
    set(type "text/javascript${text_charset}")
  elseif(ext STREQUAL ".css")
    set(type "text/css${text_charset}")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain${text_charset}")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(type "application/json")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext MATCHES "^\\.jpe?g$")
    set(type "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(type "image/gif")
  elseif(ext STREQUAL ".webp")
    set(type "image/webp")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".woff")
    set(type "font/woff")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".ttf")
    set(type "font/ttf")
  elseif(ext STREQUAL ".otf")
    set(type "font/otf")
  elseif(ext STREQUAL ".wasm")
    set(type "application/wasm")
  else()
    set(type "application/octet-stream")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  file(READ "${PAGE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    # 32 bytes a line keeps the generated file readable and the compiler's lines short.
    string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  content_type_of("${rel}" type)
  string(REPLACE "\\" "\\\\" cpath "/${rel}")
  string(REPLACE "\"" "\\\"" cpath "${cpath}")
  string(APPEND arrays "// ${rel}\nconst unsigned char kFile${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND entries "    {\"${cpath}\", \"${type}\", bytesOf(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from the page folder by embed_page.cmake; do not edit.
#include \"shell/page_files.hpp\"

#include <cstddef>

namespace ovantra::shell {
namespace {

std::string_view bytesOf(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

${arrays}}  // namespace

std::span<const PageFile> pageFiles() {
  static const PageFile table[] = {
${entries}  };
  return table;
}

}  // namespace ovantra::shell
")

file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
