// One file of the server's list (its server path, size and modification
// time), and the byte streams the engine reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace veltrin::backup {

struct fileItem {
  std::string path;   // "/"-separated, relative to the root of the copy
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // Unix time in whole seconds
};

// A byte stream: up to out.size() bytes, 0 at its end.
using ByteSource = std::function<Result<size_t>(std::span<char> out)>;

}  // namespace veltrin::backup
