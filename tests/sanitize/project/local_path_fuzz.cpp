// localPath and describePath over arbitrary bytes: an accepted path must keep
// every rule, and the display form must be valid UTF-8 of bounded length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/local_path.hpp"
#include "core/text.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string shown = backup::describePath(path);
  // Quoting takes at most 10 bytes per input byte, plus the ellipsis.
  if (!text::ValidUTF8(shown) || shown.size() > 2 + 10 * std::min<size_t>(size, 512) + 3) std::abort();
  auto local = backup::localPath(path);
  if (!local) return 0;
  if (*local != path || !text::ValidUTF8(path) || path.size() > backup::kMaxPathBytes) std::abort();
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view elem = path.substr(start, slash == path.npos ? path.npos : slash - start);
    if (elem.empty() || elem.size() > backup::kMaxNameBytes || elem.back() == ' ' ||
        elem.find_first_not_of('.') == elem.npos || backup::windowsDevice(elem) ||
        elem.find_first_of("<>:|?*\\\"") != elem.npos) {
      std::abort();
    }
    for (const char c : elem) {
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    if (slash == path.npos) break;
    start = slash + 1;
  }
  return 0;
}
