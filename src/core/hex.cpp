/*
 * Turns bytes into lower-case hexadecimal text and back, and checks text for that form, with plain
 * character ranges that no locale changes.
 */
#include "core/hex.hpp"

namespace veltrin::hex {

namespace {
int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char a byte from 0x80 up keeps b >> 4 within 0..15; a signed one could index
  // before the table.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("hexadecimal text of odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hexadecimal character");
    // Both digits are known to be 0..15 here: "4a" gives 4 and 10, so 4 << 4 | 10 is 74.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool IsLower(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace veltrin::hex
