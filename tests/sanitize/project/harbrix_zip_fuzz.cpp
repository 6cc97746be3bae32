// checkZIPCount and openBackupZIP over arbitrary files: the two agree, an
// opened ZIP never declares more than 500 entries, and reading its directory
// and entries ends in data or an error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "backup/harbrix_client.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const bool counted = static_cast<bool>(backup::checkZIPCount(fd, size));
  auto zip = backup::openBackupZIP(fd, size);
  if (zip && !counted) std::abort();
  if (zip) {
    if (zip->declaredEntries() > backup::kMaxZIPEntries) std::abort();
    if (auto dir = zip->readDirectory()) {
      char buf[4096];
      for (const auto& e : *dir) {
        auto s = zip->open(e);
        if (!s) continue;
        uint64_t total = 0;
        while (total < (uint64_t{1} << 20)) {
          auto n = s->read(buf, sizeof buf);
          if (!n || *n == 0) break;
          total += *n;
        }
      }
    }
  }
  ::close(fd);
  return 0;
}
