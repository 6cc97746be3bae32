#include "core/saved_mode.hpp"

#include <cstdio>

namespace veltrin::files {

mode_t SavedFileMode() {
  // umask(2) can only be read by setting it, which would race with every
  // thread creating a file; the kernel shows it in the process's status.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0600;
  char line[256];
  mode_t mode = 0600;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned mask = 0;
    if (std::sscanf(line, "Umask: %o", &mask) == 1) {
      mode = static_cast<mode_t>(0666 & ~mask);
      break;
    }
  }
  std::fclose(status);
  return mode;
}

}  // namespace veltrin::files
