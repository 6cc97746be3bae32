#include "core/base64.hpp"

#include <sodium.h>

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
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // Without an end pointer libsodium refuses any character it cannot use.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, variant(enc)) != 0) {
    return Fail(errIllegal());
  }
  out.resize(len);
  // Only the canonical text is accepted: stray bits in the last group or
  // missing/extra padding give a different text when encoded back.
  if (Encode(out, enc) != text) return Fail(errIllegal());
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
