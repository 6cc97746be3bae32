// inspectPackage over arbitrary files. An accepted package has one reading
// by this reader: its local entries (header, name, extra field, data and a
// descriptor where flagged) follow one another from the first byte to the
// directory, no two entries share bytes, every deflate stream ends exactly
// at its compressed size, and after the directory's records there is one
// end record signature, at no other offset. What the archive writes of it
// (the kept files copied raw, its own manifest) is in the writer's layout,
// reads the same front to back as through its directory, and passes the
// inspection with the same manifest. Reading the directory and every entry
// of any file ends in data or an error.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_policy.hpp"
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

// The deflate stream of an entry whose data starts at `start` ends exactly
// after `compressed` bytes.
bool streamEndsAtItsSize(const uint8_t* data, uint64_t start, uint64_t compressed) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(data + start);
  zs.avail_in = static_cast<uInt>(compressed);
  unsigned char out[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  const bool exact = rc == Z_STREAM_END && zs.total_in == compressed;
  inflateEnd(&zs);
  return exact;
}

// The local entries follow one another from the first byte to the
// directory (each header's name and extra field, the data, and a
// descriptor of 12 to 24 bytes where flagged); the directory's records
// follow, and after them the end record's signature stands once, at no
// other offset.
bool oneReading(const uint8_t* data, uint64_t size, const std::vector<const zip::ZipEntry*>& byOffset,
                const std::vector<zip::ZipEntry>& directory) {
  uint64_t p = 0;
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const zip::ZipEntry& e = *byOffset[i];
    if (e.headerOffset != p || size - p < kLocalLen || get32(data + p) != kLocalSig) return false;
    const uint8_t* h = data + p;
    const size_t nameLen = get16(h + 26), extraLen = get16(h + 28);
    if (size - p - kLocalLen < nameLen + extraLen) return false;
    p += kLocalLen + nameLen + extraLen;
    if (e.compressedSize > size - p) return false;
    p += e.compressedSize;
    if (get16(h + 6) & zip::kZipFlagDataDescriptor) {
      const uint64_t next = i + 1 < byOffset.size() ? byOffset[i + 1]->headerOffset : UINT64_MAX;
      if (next != UINT64_MAX) {
        if (next < p || next - p < 12 || next - p > 24) return false;
        p = next;
      } else {
        // The last descriptor runs to the directory's first record.
        uint64_t q = p + 12;
        while (q <= p + 24 && (size - q < 4 || get32(data + q) != kDirectorySig)) ++q;
        if (q > p + 24) return false;
        p = q;
      }
    }
  }
  for (const zip::ZipEntry& e : directory) {
    if (size - p < kDirectoryLen || get32(data + p) != kDirectorySig) return false;
    p += kDirectoryLen + e.storedName.size() + e.extra.size() + e.comment.size();
  }
  int ends = 0;
  for (uint64_t q = p; q + 4 <= size; ++q) ends += get32(data + q) == kEndSig ? 1 : 0;
  return ends == 1;
}

// What the archive writes of the package: its own layout, the same entries
// front to back as through the directory, and the same manifest.
bool writtenAnewReadsAlike(const zip::ZipReader& zip, const archive::InspectedPackage& accepted) {
  std::string out;
  if (!archive::writeProjectedZIP(
          zip,
          [&](std::string_view b) -> Status {
            out.append(b);
            return {};
          },
          accepted.Manifest)) {
    return false;
  }
  int fd = ::memfd_create("written", MFD_CLOEXEC);
  if (fd < 0) return true;
  const bool wrote = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  auto written = zip::ZipReader::OpenDescriptor(fd, "written.zip");
  ::close(fd);
  if (!wrote || !written) return false;
  auto entries = written->readDirectory();
  if (!entries) return false;
  auto again = archive::inspectPackage(*written);
  if (!again || again->ManifestDigest != accepted.ManifestDigest) return false;
  auto own = archive::isProjectedZIP(*written, *entries, accepted.Manifest);
  if (!own || !*own) return false;
  const uint64_t end = entries->empty() ? 0 : [&] {
    const zip::ZipEntry& last = entries->back();
    return last.headerOffset + kLocalLen + last.name.size() + last.compressedSize;
  }();
  std::vector<std::string> walked;
  if (!walkLocalHeaders(reinterpret_cast<const uint8_t*>(out.data()), end, walked) ||
      walked.size() != entries->size()) {
    return false;
  }
  for (size_t i = 0; i < walked.size(); ++i) {
    if (walked[i] != (*entries)[i].name) return false;
  }
  return true;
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
      std::vector<const zip::ZipEntry*> byOffset;
      for (const auto& e : *entries) byOffset.push_back(&e);
      std::sort(byOffset.begin(), byOffset.end(),
                [](const zip::ZipEntry* a, const zip::ZipEntry* b) { return a->headerOffset < b->headerOffset; });
      if (!oneReading(data, size, byOffset, *entries)) std::abort();
      for (const auto& e : *entries) {
        const uint8_t* h = data + e.headerOffset;
        const uint64_t nameLen = get16(h + 26), extraLen = get16(h + 28);
        if (e.method == zip::kZipDeflated &&
            !streamEndsAtItsSize(data, e.headerOffset + kLocalLen + nameLen + extraLen, e.compressedSize)) {
          std::abort();
        }
      }
      if (!writtenAnewReadsAlike(*zip, *accepted)) std::abort();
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
