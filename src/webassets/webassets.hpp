// The pages' files (the tree frontend-build/), embedded into the program at
// build time. The window shell and the test host serve them by path.
#pragma once

#include <span>
#include <string_view>

namespace veltrin::webassets {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/about.js", ...
  std::string_view data;         // the file's bytes (followed by a NUL byte)
  std::string_view contentType;  // MIME type without parameters; text is UTF-8
};

// The asset for a requested path. "/" means "/index.html"; a query or
// fragment ("?about=1", "#archive") is ignored. Unknown paths give nullptr.
const Asset* Find(std::string_view path);

// Every embedded asset, sorted by path.
std::span<const Asset> All();

// The MIME type served for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace veltrin::webassets
