#include "core/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>

namespace veltrin {

namespace base64 {

namespace {

int variant(Encoding enc) {
  switch (enc) {
    case Encoding::Std: return sodium_base64_VARIANT_ORIGINAL;
    case Encoding::URL: return sodium_base64_VARIANT_URLSAFE;
    case Encoding::RawStd: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Encoding::RawURL: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

bool padded(Encoding enc) { return enc == Encoding::Std || enc == Encoding::URL; }

// Masks for the decoder below: 0xFF when the relation holds, 0 otherwise,
// computed without a branch or a table look-up indexed by the character, so
// that the time taken does not depend on the text (keys, tokens, sealed
// records go through here). Both operands are 0..255.
constexpr uint32_t maskBelow(uint32_t a, uint32_t b) { return ((a - b) >> 8) & 0xFF; }  // a < b
constexpr uint32_t maskIn(uint32_t c, uint32_t lo, uint32_t hi) {                       // lo <= c <= hi
  return ~(maskBelow(c, lo) | maskBelow(hi, c)) & 0xFF;
}
constexpr uint32_t maskIs(uint32_t c, uint32_t x) { return maskIn(c, x, x); }

// The value of one character (0..63), or 0x100 or more for a character
// outside the alphabet, any byte from 0x80 to 0xFF and NUL included.
constexpr uint32_t digit(unsigned char ch, bool url) {
  const uint32_t c = ch;
  const uint32_t c62 = url ? '-' : '+';
  const uint32_t c63 = url ? '_' : '/';
  const uint32_t upper = maskIn(c, 'A', 'Z'), lower = maskIn(c, 'a', 'z'), num = maskIn(c, '0', '9');
  const uint32_t is62 = maskIs(c, c62), is63 = maskIs(c, c63);
  const uint32_t value =
      (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (num & (c - '0' + 52)) | (is62 & 62) | (is63 & 63);
  const uint32_t valid = upper | lower | num | is62 | is63;
  return value | ((~valid & 0xFF) << 8);
}

static_assert(digit('A', false) == 0 && digit('z', false) == 51 && digit('9', false) == 61);
static_assert(digit('+', false) == 62 && digit('/', false) == 63 && digit('-', true) == 62 && digit('_', true) == 63);
static_assert(digit('-', false) >= 0x100 && digit('/', true) >= 0x100 && digit('=', false) >= 0x100);
static_assert(digit(0, false) >= 0x100 && digit(0x80, false) >= 0x100 && digit(0xFF, true) >= 0x100);

// Decodes `text` into `out` (room for text.size() / 4 * 3 + 3 bytes); the
// number of bytes, or nothing for a character outside the alphabet or a
// length no encoder writes. Every character is looked at, whatever came
// before it. Stray bits are left to the caller's check.
std::optional<size_t> decodeInto(std::string_view text, Encoding enc, unsigned char* out) {
  const bool url = enc == Encoding::URL || enc == Encoding::RawURL;
  if (padded(enc)) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  uint32_t bad = 0;
  size_t n = 0, i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint32_t a = digit(static_cast<unsigned char>(text[i]), url),
                   b = digit(static_cast<unsigned char>(text[i + 1]), url),
                   c = digit(static_cast<unsigned char>(text[i + 2]), url),
                   d = digit(static_cast<unsigned char>(text[i + 3]), url);
    bad |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[n++] = static_cast<unsigned char>(v >> 16);
    out[n++] = static_cast<unsigned char>(v >> 8);
    out[n++] = static_cast<unsigned char>(v);
  }
  uint32_t v = 0;
  const size_t rest = text.size() - i;
  for (size_t k = 0; k < rest; ++k) {
    const uint32_t x = digit(static_cast<unsigned char>(text[i + k]), url);
    bad |= x;
    v = (v << 6) | (x & 0x3F);
  }
  if (rest == 2) out[n++] = static_cast<unsigned char>(v >> 4);
  if (rest == 3) {
    out[n++] = static_cast<unsigned char>(v >> 10);
    out[n++] = static_cast<unsigned char>(v >> 2);
  }
  if (bad >> 8) return std::nullopt;
  return n;
}

const Error& errIllegal() {
  static const Error err("illegal base64 data");
  return err;
}

}  // namespace

std::string Encode(std::string_view bytes, Encoding enc) {
  const int v = variant(enc);
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> Decode(std::string_view text, Encoding enc, DecodeOptions opts) {
  std::string joined;
  if (opts.skipLineBreaks && text.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') joined += c;
    }
    text = joined;
  }
  if (text.empty()) return std::string();
  std::string out;
  size_t len = 0;
  bool decoded = false;
  // The buffer is written once, by the decoder (no zero fill first).
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* buffer, size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    (void)size;
    const auto n = decodeInto(text, enc, bytes);
    decoded = n.has_value();
    len = n.value_or(0);
    return len;
  });
  if (!decoded) return Fail(errIllegal());
  // Only the canonical text is accepted: stray bits in the last group or
  // missing/extra padding give a different text when encoded back. Every
  // group before the last maps one to one onto its three bytes, so encoding
  // the last group back is enough.
  const size_t tail = len == 0 ? 0 : (len % 3 == 0 ? len - 3 : len - len % 3);
  const size_t tailText = tail / 3 * 4;
  if (text.size() < tailText) return Fail(errIllegal());
  // The last group may hold key bits: compare it without an early exit.
  const std::string back = Encode(std::string_view(out).substr(tail), enc);
  const std::string_view given = text.substr(tailText);
  if (back.size() != given.size() || sodium_memcmp(back.data(), given.data(), back.size()) != 0) {
    return Fail(errIllegal());
  }
  return out;
}

}  // namespace base64

namespace base32 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

const Error& errIllegal() {
  static const Error err("illegal base32 data");
  return err;
}
}  // namespace

std::string Encode(std::string_view bytes, bool padding) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 0x1F];
  if (padding) {
    while (out.size() % 8 != 0) out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text, bool padding) {
  std::string_view body = text;
  if (padding) {
    if (text.size() % 8 != 0) return Fail(errIllegal());
    while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  }
  std::string out;
  out.reserve(body.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = value(c);
    if (v < 0) return Fail(errIllegal());
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Canonical form only: impossible lengths, stray bits and wrong padding
  // all encode back differently.
  if (Encode(out, padding) != text) return Fail(errIllegal());
  return out;
}

}  // namespace base32

}  // namespace veltrin
