#pragma once
// The control page's files, embedded into the program at build time (see embed_page.cmake).
// Read-only data; safe from any thread.

#include <span>
#include <string_view>

namespace ovantra::shell {

struct PageFile {
  std::string_view path;         // URL path, from the root: "/index.html", "/assets/index.1234.js"
  std::string_view contentType;  // by file extension
  std::string_view bytes;
};

// Every embedded file, sorted by path.
std::span<const PageFile> pageFiles();

// The file served at `urlPath`: "/" is the index page, every other file sits at its own path.
// Null when there is none.
const PageFile* findPageFile(std::string_view urlPath);

}  // namespace ovantra::shell
