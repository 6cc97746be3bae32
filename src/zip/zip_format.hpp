// Record layouts of the ZIP format shared by the reader and the writer:
// signatures, fixed lengths and little-endian field access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin::zip::zipformat {

inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kDirectorySig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kZip64EndSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;
inline constexpr uint16_t kZip64ExtraID = 0x0001;
inline constexpr uint16_t kUnicodePathID = 0x7075;     // Info-ZIP Unicode path
inline constexpr uint16_t kUnicodeCommentID = 0x6375;  // Info-ZIP Unicode comment

inline constexpr size_t kLocalLen = 30;
inline constexpr size_t kDirectoryLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kZip64EndLen = 56;
inline constexpr size_t kZip64LocatorLen = 20;

inline constexpr uint64_t kMax16 = 0xFFFF;
inline constexpr uint64_t kMax32 = 0xFFFFFFFF;

inline constexpr uint16_t kVersion20 = 20;  // deflate, folders
inline constexpr uint16_t kVersion45 = 45;  // ZIP64

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const unsigned char* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// A name with a byte outside ASCII, which only the UTF-8 flag tells readers how to take.
inline bool hasNonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

inline void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

}  // namespace veltrin::zip::zipformat
