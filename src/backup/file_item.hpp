// One file of the server's list: its server path, size and modification time.
#pragma once

#include <cstdint>
#include <string>

namespace veltrin::backup {

struct fileItem {
  std::string path;   // "/"-separated, relative to the root of the copy
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // Unix time in whole seconds
};

}  // namespace veltrin::backup
