// A ZIP reader of the streaming kind, for tests: it goes through the local
// headers from the first byte on, never looks at the central directory and
// never goes back, as readers over a pipe or a download do. It is as strict
// as the strictest of them (Java's ZipInputStream): a stored entry with a
// data descriptor cannot be read, because nothing tells where its data ends.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip_format.hpp"

namespace veltrin::zip::testing {

struct StreamedEntry {
  std::string name;
  std::string content;
};

// The entries as a streaming reader sees them, in file order; throws
// std::runtime_error with the reason where such a reader fails.
inline std::vector<StreamedEntry> streamEntries(const std::string& zip) {
  using namespace zipformat;
  auto at = [&](size_t p, size_t n) {
    if (p > zip.size() || zip.size() - p < n) throw std::runtime_error("unexpected end of stream");
    return reinterpret_cast<const unsigned char*>(zip.data() + p);
  };
  std::vector<StreamedEntry> out;
  size_t p = 0;
  for (;;) {
    // Like ZipInputStream, anything but a local header where an entry
    // could begin ends the entries.
    if (get32(at(p, 4)) != kLocalSig) return out;
    const unsigned char* h = at(p, kLocalLen);
    const uint16_t flags = get16(h + 6), method = get16(h + 8);
    const uint32_t crc = get32(h + 14);
    uint64_t compressed = get32(h + 18), size = get32(h + 22);
    const size_t nameLen = get16(h + 26), extraLen = get16(h + 28);
    StreamedEntry e;
    e.name.assign(reinterpret_cast<const char*>(at(p + kLocalLen, nameLen)), nameLen);
    const unsigned char* x = at(p + kLocalLen + nameLen, extraLen);
    bool zip64 = false;
    for (size_t i = 0; i + 4 <= extraLen;) {
      const uint16_t id = get16(x + i), len = get16(x + i + 2);
      if (id == kZip64ExtraID && len >= 16) {
        zip64 = true;
        size = get64(x + i + 4);
        compressed = get64(x + i + 12);
      }
      i += 4 + len;
    }
    p += kLocalLen + nameLen + extraLen;
    const bool descriptor = (flags & kZipFlagDataDescriptor) != 0;
    if (method == kZipStored) {
      if (descriptor) throw std::runtime_error("only DEFLATED entries can have EXT descriptor");
      e.content.assign(reinterpret_cast<const char*>(at(p, compressed)), compressed);
      p += compressed;
    } else if (method == kZipDeflated) {
      // The deflate stream itself says where it ends.
      z_stream zs{};
      inflateInit2(&zs, -MAX_WBITS);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + p));
      zs.avail_in = static_cast<uInt>(zip.size() - p);
      char buf[16384];
      int rc = Z_OK;
      while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        e.content.append(buf, sizeof buf - zs.avail_out);
      }
      const size_t used = zs.total_in;
      inflateEnd(&zs);
      if (rc != Z_STREAM_END) throw std::runtime_error("broken deflate data");
      if (!descriptor && used != compressed) throw std::runtime_error("compressed size differs from the local header");
      p += used;
    } else {
      throw std::runtime_error("unsupported method");
    }
    uint32_t wantCrc = crc;
    uint64_t wantSize = size;
    if (descriptor) {
      if (get32(at(p, 4)) == kDescriptorSig) p += 4;
      const unsigned char* d = at(p, zip64 ? 20 : 12);
      wantCrc = get32(d);
      wantSize = zip64 ? get64(d + 12) : get32(d + 8);
      p += zip64 ? 20 : 12;
    }
    const auto got = static_cast<uint32_t>(::crc32(
        ::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    if (got != wantCrc || e.content.size() != wantSize)
      throw std::runtime_error("CRC or size of " + e.name + " differs");
    out.push_back(std::move(e));
  }
}

}  // namespace veltrin::zip::testing
