// inspectPackage over arbitrary files. An accepted package must read the same
// way front to back: going through its local headers from the first byte,
// with the sizes each header gives, meets exactly the directory's entries in
// their order of offsets and ends where the directory begins. Reading the
// directory and every entry of any file ends in data or an error.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/package_inspect.hpp"
#include "zip/zip_format.hpp"
#include "zip/zip_reader.hpp"

using namespace veltrin;
using namespace veltrin::zip::zipformat;

namespace {

// The names met going through the local headers of entries without a data
// descriptor; false where that walk cannot go on (a header it cannot read).
bool walkLocalHeaders(const uint8_t* data, uint64_t end, std::vector<std::string>& names) {
  uint64_t p = 0;
  while (p < end) {
    if (end - p < kLocalLen || get32(data + p) != kLocalSig) return false;
    const uint8_t* h = data + p;
    if (get16(h + 6) & zip::kZipFlagDataDescriptor) return false;
    uint64_t compressed = get32(h + 18);
    const size_t nameLen = get16(h + 26), extraLen = get16(h + 28);
    if (end - p - kLocalLen < nameLen + extraLen) return false;
    if (compressed == kMax32) {
      const uint8_t* x = h + kLocalLen + nameLen;
      bool found = false;
      for (size_t i = 0; i + 4 <= extraLen;) {
        const uint16_t id = get16(x + i), len = get16(x + i + 2);
        if (id == kZip64ExtraID && len >= 16 && i + 4 + len <= extraLen) {
          compressed = get64(x + i + 12);
          found = true;
        }
        i += 4 + len;
      }
      if (!found) return false;
    }
    names.emplace_back(reinterpret_cast<const char*>(h + kLocalLen), nameLen);
    const uint64_t start = p + kLocalLen + nameLen + extraLen;
    if (compressed > end - start) return false;
    p = start + compressed;
  }
  return p == end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto zip = zip::ZipReader::OpenDescriptor(fd, "package.zip");
  if (zip) {
    auto accepted = archive::inspectPackage(*zip);
    auto entries = zip->readDirectory();
    if (accepted) {
      if (!entries) std::abort();
      // Entries never share bytes: together they fit in the file.
      uint64_t claimed = 0;
      for (const auto& e : *entries) claimed += kLocalLen + e.compressedSize;
      if (claimed > size) std::abort();
      // The front-to-back walk (where every header carries its sizes) meets
      // the directory's entries in offset order and nothing else.
      std::vector<const zip::ZipEntry*> byOffset;
      bool anyDescriptor = false;
      for (const auto& e : *entries) {
        byOffset.push_back(&e);
        anyDescriptor = anyDescriptor || (e.flags & zip::kZipFlagDataDescriptor) != 0;
      }
      std::sort(byOffset.begin(), byOffset.end(),
                [](const zip::ZipEntry* a, const zip::ZipEntry* b) { return a->headerOffset < b->headerOffset; });
      if (!anyDescriptor && !byOffset.empty()) {
        // The directory begins right after the last entry's data.
        const zip::ZipEntry& last = *byOffset.back();
        const uint64_t nameLen = get16(data + last.headerOffset + 26), extraLen = get16(data + last.headerOffset + 28);
        const uint64_t end = last.headerOffset + kLocalLen + nameLen + extraLen + last.compressedSize;
        std::vector<std::string> walked;
        if (!walkLocalHeaders(data, end, walked) || walked.size() != byOffset.size()) std::abort();
        for (size_t i = 0; i < walked.size(); ++i) {
          if (walked[i] != byOffset[i]->name) std::abort();
        }
      }
    }
    if (entries) {
      char buf[4096];
      for (const auto& e : *entries) {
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
