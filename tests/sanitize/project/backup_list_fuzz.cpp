// readList over arbitrary bytes with the callback of a backup run: every
// entry through localPath and into the duplicate-path index, which is then
// checked. It must never crash or read past its window, whatever the nesting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "backup/list_reader.hpp"
#include "backup/local_path.hpp"
#include "backup/path_index.hpp"
#include "backup/plan_file.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto scratch = backup::newPlanFile("paths", platform::KnownFolders::FromProcess());
  if (!scratch) std::abort();
  backup::pathIndex index(std::move(*scratch));
  // Odd-sized reads, so tokens straddle the reads.
  size_t pos = 0;
  const backup::ByteSource source = [&](std::span<char> out) -> Result<size_t> {
    const size_t n = std::min({out.size(), size_t{13}, size - pos});
    std::memcpy(out.data(), data + pos, n);
    pos += n;
    return n;
  };
  const Context ctx = Context::Background();
  auto status = backup::readList(ctx, source, [&](const backup::fileItem& item, bool) -> Status {
    if (item.path.empty() || item.size < 0 || item.mtime <= 0) std::abort();
    auto local = backup::localPath(item.path);
    if (!local) return Fail(local.error());
    return index.add(item.path);
  });
  if (status) (void)index.check(ctx);
  return 0;
}
