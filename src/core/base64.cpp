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

// Texts longer than this are data (workbooks, scans), decoded by table;
// shorter ones may be keys or tokens and go through libsodium's decoder,
// which takes the same time whatever the characters.
constexpr size_t kTableDecodeFrom = 1u << 20;

bool padded(Encoding enc) { return enc == Encoding::Std || enc == Encoding::URL; }

// Decodes `text` into `out` (room for text.size() / 4 * 3 + 3 bytes); the
// number of bytes, or nothing for a character outside the alphabet or a
// length no encoder writes. Stray bits are left to the caller's check.
std::optional<size_t> tableDecode(std::string_view text, Encoding enc, unsigned char* out) {
  static const auto tables = [] {
    std::array<std::array<int8_t, 256>, 2> t{};
    for (auto& table : t) table.fill(-1);
    const std::string_view std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (size_t i = 0; i < 64; ++i) {
      t[0][static_cast<unsigned char>(std[i])] = static_cast<int8_t>(i);
      t[1][static_cast<unsigned char>(url[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  const auto& table = tables[enc == Encoding::URL || enc == Encoding::RawURL ? 1 : 0];
  if (padded(enc)) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  size_t n = 0, i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const int a = table[static_cast<unsigned char>(text[i])], b = table[static_cast<unsigned char>(text[i + 1])],
              c = table[static_cast<unsigned char>(text[i + 2])], d = table[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[n++] = static_cast<unsigned char>(v >> 16);
    out[n++] = static_cast<unsigned char>(v >> 8);
    out[n++] = static_cast<unsigned char>(v);
  }
  uint32_t v = 0;
  const size_t rest = text.size() - i;
  for (size_t k = 0; k < rest; ++k) {
    const int x = table[static_cast<unsigned char>(text[i + k])];
    if (x < 0) return std::nullopt;
    v = (v << 6) | uint32_t(x);
  }
  if (rest == 2) out[n++] = static_cast<unsigned char>(v >> 4);
  if (rest == 3) {
    out[n++] = static_cast<unsigned char>(v >> 10);
    out[n++] = static_cast<unsigned char>(v >> 2);
  }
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
  // Without an end pointer libsodium refuses any character it cannot use.
  // The buffer is written once, by the decoder (no zero fill first).
  out.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* buffer, size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    if (text.size() >= kTableDecodeFrom) {
      const auto n = tableDecode(text, enc, bytes);
      decoded = n.has_value();
      len = n.value_or(0);
    } else {
      decoded = sodium_base642bin(bytes, size, text.data(), text.size(), nullptr, &len, nullptr, variant(enc)) == 0;
    }
    return decoded ? len : 0;
  });
  if (!decoded) return Fail(errIllegal());
  // Only the canonical text is accepted: stray bits in the last group or
  // missing/extra padding give a different text when encoded back. Every
  // group before the last maps one to one onto its three bytes, so encoding
  // the last group back is enough.
  const size_t tail = len == 0 ? 0 : (len % 3 == 0 ? len - 3 : len - len % 3);
  const size_t tailText = tail / 3 * 4;
  if (text.size() < tailText || Encode(std::string_view(out).substr(tail), enc) != text.substr(tailText)) {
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
