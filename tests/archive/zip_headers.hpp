// Reads the local and central headers of a small ZIP straight from its bytes
// (no ZIP64), so that tests can check what the writer produced without going
// through our own reader.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrin::archive::testing {

// Walks a ZIP from the back: rawZipEntries finds the end record, follows its offset to the central
// directory, and from each record there jumps to the local header to compare names and copy out
// the stored bytes. Method, CRC and sizes come from the central record, while times, dates and
// extra lengths are kept from both headers so that a test can compare them. rawZipContent then
// turns one such entry into its content.
struct RawZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t localTime = 0, localDate = 0, centralTime = 0, centralDate = 0;
  uint16_t localExtra = 0, centralExtra = 0;
  uint32_t crc = 0;
  uint64_t uncompressedSize = 0;
  std::string data;  // the stored bytes
};

// Builds a little-endian value from its highest byte down: bytes 34 12 with width 2 give 0x12,
// then 0x1234. The result holds at most 4 bytes.
inline uint32_t le(const std::string& b, size_t at, int width) {
  if (at + static_cast<size_t>(width) > b.size()) throw std::out_of_range("zip header beyond the end");
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The entries in central-directory order, each checked against its local header.
inline std::vector<RawZipEntry> rawZipEntries(const std::string& zip) {
  // Takes the last match, because the end record follows all entries and their data could contain
  // the same four bytes.
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  const uint32_t count = le(zip, end + 10, 2);
  size_t p = le(zip, end + 16, 4);
  std::vector<RawZipEntry> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (zip.compare(p, 4, std::string("PK\x01\x02", 4)) != 0) throw std::runtime_error("bad central header");
    RawZipEntry e;
    e.flags = static_cast<uint16_t>(le(zip, p + 8, 2));
    e.method = static_cast<uint16_t>(le(zip, p + 10, 2));
    e.centralTime = static_cast<uint16_t>(le(zip, p + 12, 2));
    e.centralDate = static_cast<uint16_t>(le(zip, p + 14, 2));
    e.crc = le(zip, p + 16, 4);
    const uint32_t compressed = le(zip, p + 20, 4);
    e.uncompressedSize = le(zip, p + 24, 4);
    const uint32_t nameLen = le(zip, p + 28, 2);
    e.centralExtra = static_cast<uint16_t>(le(zip, p + 30, 2));
    const uint32_t commentLen = le(zip, p + 32, 2);
    const uint32_t local = le(zip, p + 42, 4);
    e.name = zip.substr(p + 46, nameLen);
    // Steps over the 46 fixed bytes and the variable parts: a 5-byte name without extra or comment
    // moves p by 51.
    p += 46 + nameLen + e.centralExtra + commentLen;

    if (zip.compare(local, 4, std::string("PK\x03\x04", 4)) != 0) throw std::runtime_error("bad local header");
    e.localTime = static_cast<uint16_t>(le(zip, local + 10, 2));
    e.localDate = static_cast<uint16_t>(le(zip, local + 12, 2));
    const uint32_t localName = le(zip, local + 26, 2);
    e.localExtra = static_cast<uint16_t>(le(zip, local + 28, 2));
    if (zip.substr(local + 30, localName) != e.name) throw std::runtime_error("local name differs");
    // Uses the local extra length, which may differ from the central one: a 5-byte name and 4
    // extra bytes put the data at local + 39. The size is the central one, since a local header
    // may defer its sizes to a data descriptor.
    e.data = zip.substr(local + 30 + localName + e.localExtra, compressed);
    out.push_back(std::move(e));
  }
  return out;
}

// The content of an entry: stored bytes as they are, deflated ones inflated.
inline std::string rawZipContent(const RawZipEntry& e) {
  if (e.method == 0) return e.data;
  z_stream zs{};
  // Negative window bits select raw deflate, as ZIP data carries no zlib header or trailer.
  inflateInit2(&zs, -MAX_WBITS);
  std::string out(e.uncompressedSize, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
  zs.avail_in = static_cast<uInt>(e.data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer has exactly the declared size, so a stream that needs more room does not reach
  // Z_STREAM_END and is rejected below.
  const int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

}  // namespace veltrin::archive::testing
