// inspectPackage over arbitrary files. An accepted package must read the same
// way front to back: going through its local headers from the first byte,
// with the sizes each header gives, meets exactly the directory's entries in
// their order of offsets and ends where the directory begins. It must read
// the same way for every reader of the end records: the classic record where
// it is not saturated, the ZIP64 record where it is, or the ZIP64 record
// found right before its locator. Every byte of it has one reading: each
// belongs to exactly one structure, in order, with nothing between, before
// or after them. Every deflate stream ends exactly at its
// compressed size, and no Unicode path or comment field says anything else
// than the entry's own name and comment. Reading the directory and every
// entry of any file ends in data or an error.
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

// The directory as the end records give it to the readers that take the
// classic record unless it is saturated, and to those that take the ZIP64
// record found right before the locator; both must find the directory that
// ends where the end records begin, with `count` records.
bool endRecordsAgree(const uint8_t* data, uint64_t size, uint64_t count) {
  // The accepted end record ends the file, its comment with it.
  uint64_t end = UINT64_MAX;
  for (uint64_t p = size >= kEndLen ? size - kEndLen + 1 : 0; p-- > 0 && size - p <= kEndLen + 0xFFFF;) {
    if (get32(data + p) == kEndSig && p + kEndLen + get16(data + p + 20) == size) {
      end = p;
      break;
    }
  }
  if (end == UINT64_MAX) return false;
  const uint8_t* e = data + end;
  uint64_t classic[4] = {get16(e + 10), get32(e + 12), get32(e + 16), get16(e + 8)};
  const uint64_t saturated[4] = {kMax16, kMax32, kMax32, kMax16};
  uint64_t records = end;
  if (end >= kZip64LocatorLen + kZip64EndLen && get32(e - kZip64LocatorLen) == kZip64LocatorSig) {
    const uint8_t* z = e - kZip64LocatorLen - kZip64EndLen;
    if (get32(z) != kZip64EndSig || get64(e - kZip64LocatorLen + 8) != end - kZip64LocatorLen - kZip64EndLen) {
      return false;
    }
    const uint64_t wide[4] = {get64(z + 32), get64(z + 40), get64(z + 48), get64(z + 24)};
    for (int i = 0; i < 4; ++i) {
      if (classic[i] != saturated[i] && classic[i] != wide[i]) return false;
      classic[i] = wide[i];
    }
    records = end - kZip64LocatorLen - kZip64EndLen;
  }
  return classic[0] == count && classic[3] == count && classic[2] + classic[1] == records;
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

// No Info-ZIP Unicode path or comment field of `extra` differs from `name`
// and `comment`.
bool unicodeFieldsAgree(std::string_view extra, std::string_view name, std::string_view comment) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t left = extra.size();
  while (left >= 4) {
    const uint16_t id = get16(p), len = get16(p + 2);
    if (len > left - 4) break;
    if (id == kUnicodePathID || id == kUnicodeCommentID) {
      if (len < 5) return false;
      const std::string_view text(reinterpret_cast<const char*>(p) + 9, len - 5);
      if (text != (id == kUnicodePathID ? name : comment)) return false;
    }
    p += 4 + len;
    left -= 4 + len;
  }
  return true;
}

// Whole extra fields, no id twice.
bool wholeFields(const uint8_t* x, size_t len) {
  std::vector<uint16_t> ids;
  while (len > 0) {
    if (len < 4 || get16(x + 2) > len - 4) return false;
    if (std::find(ids.begin(), ids.end(), get16(x)) != ids.end()) return false;
    ids.push_back(get16(x));
    len -= 4 + get16(x + 2);
    x += 4 + get16(x + 2);
  }
  return true;
}

// Every byte of the file belongs to exactly one structure, in order: each
// local header with its name, extra field, data and descriptor (its sizes
// as wide as streaming readers take them); the directory records; the ZIP64
// end record and locator where present; the end record and its comment,
// which ends the file and holds no record signature. Each entry's two headers carry the same flags, no flag but the
// deflate level, the descriptor (never on stored data) and UTF-8 (on every
// name outside ASCII), version 4.5 at most to extract, and whole extra
// fields of distinct ids.
bool everyByteHasOneReading(const uint8_t* data, uint64_t size, std::vector<const zip::ZipEntry*> byOffset) {
  uint64_t end = UINT64_MAX;
  for (uint64_t p = size >= kEndLen ? size - kEndLen + 1 : 0; p-- > 0 && size - p <= kEndLen + 0xFFFF;) {
    if (get32(data + p) == kEndSig && p + kEndLen + get16(data + p + 20) == size) {
      end = p;
      break;
    }
  }
  if (end == UINT64_MAX) return false;
  static constexpr uint32_t kRecords[] = {kLocalSig,        kDirectorySig,  kEndSig,    kZip64EndSig,
                                          kZip64LocatorSig, kDescriptorSig, 0x05054b50, 0x08064b50};
  for (uint64_t p = end + kEndLen; p + 4 <= size; ++p) {
    if (std::find(std::begin(kRecords), std::end(kRecords), get32(data + p)) != std::end(kRecords)) return false;
  }
  uint64_t records = end;
  if (end >= kZip64LocatorLen + kZip64EndLen && get32(data + end - kZip64LocatorLen) == kZip64LocatorSig) {
    records = end - kZip64LocatorLen - kZip64EndLen;
    if (get32(data + records) != kZip64EndSig) return false;
  }
  uint64_t p = 0;
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const zip::ZipEntry& e = *byOffset[i];
    if (e.headerOffset != p || size - p < kLocalLen || get32(data + p) != kLocalSig) return false;
    const uint8_t* h = data + p;
    const uint16_t flags = get16(h + 6);
    const size_t nameLen = get16(h + 26), extraLen = get16(h + 28);
    if (flags != e.flags) return false;
    for (const uint16_t version : {get16(h + 4), e.readerVersion}) {
      if ((version & 0xFF) > 45) return false;
    }
    const uint16_t known = zip::kZipFlagDataDescriptor | zip::kZipFlagUTF8 | (e.method == zip::kZipDeflated ? 6 : 0);
    if ((flags & ~known) != 0) return false;
    const bool descriptor = (flags & zip::kZipFlagDataDescriptor) != 0;
    if (descriptor && e.method == zip::kZipStored) return false;
    if (std::any_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
        (flags & zip::kZipFlagUTF8) == 0) {
      return false;
    }
    if (!wholeFields(reinterpret_cast<const uint8_t*>(e.extra.data()), e.extra.size()) ||
        size - p - kLocalLen < nameLen + extraLen || !wholeFields(h + kLocalLen + nameLen, extraLen)) {
      return false;
    }
    bool localZip64 = false;
    for (size_t f = 0; f + 4 <= extraLen; f += 4 + get16(h + kLocalLen + nameLen + f + 2)) {
      localZip64 = localZip64 || get16(h + kLocalLen + nameLen + f) == kZip64ExtraID;
    }
    p += kLocalLen + nameLen + extraLen;
    if (e.compressedSize > size - p) return false;
    p += e.compressedSize;
    if (descriptor) {
      // The descriptor runs to where the next entry or the directory begins,
      // its sizes 8 bytes wide exactly where the local header has a ZIP64
      // field or the data passes 4 GiB.
      const uint64_t width = localZip64 || e.compressedSize >= kMax32 || e.uncompressedSize >= kMax32 ? 8 : 4;
      if (records < p) return false;
      const uint64_t next = i + 1 < byOffset.size() ? byOffset[i + 1]->headerOffset : records;
      if (next < p || (next - p != 4 + 2 * width && next - p != 8 + 2 * width)) return false;
      p = next;
    }
  }
  for (size_t i = 0; i < byOffset.size(); ++i) {
    if (size - p < kDirectoryLen || get32(data + p) != kDirectorySig) return false;
    p += kDirectoryLen + get16(data + p + 28) + get16(data + p + 30) + get16(data + p + 32);
  }
  return p == records;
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
      if (!endRecordsAgree(data, size, entries->size())) std::abort();
      for (const auto& e : *entries) {
        const uint8_t* h = data + e.headerOffset;
        const uint64_t nameLen = get16(h + 26), extraLen = get16(h + 28);
        const std::string_view localExtra(reinterpret_cast<const char*>(h) + kLocalLen + nameLen, extraLen);
        if (!unicodeFieldsAgree(e.extra, e.name, e.comment) || !unicodeFieldsAgree(localExtra, e.name, e.comment)) {
          std::abort();
        }
        if (e.method == zip::kZipDeflated &&
            !streamEndsAtItsSize(data, e.headerOffset + kLocalLen + nameLen + extraLen, e.compressedSize)) {
          std::abort();
        }
      }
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
      if (!everyByteHasOneReading(data, size, byOffset)) std::abort();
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
