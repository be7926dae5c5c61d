#include "shell/page_files.hpp"

namespace ovantra::shell {

const PageFile* findPageFile(std::string_view urlPath) {
  if (urlPath == "/") urlPath = "/index.html";
  for (const PageFile& file : pageFiles()) {
    if (file.path == urlPath) return &file;
  }
  return nullptr;
}

}  // namespace ovantra::shell
