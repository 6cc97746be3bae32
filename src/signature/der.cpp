/*
 * Reads DER one element at a time from a view. Peek parses the tag and length, checks them, and
 * returns views into the input; Take and TakeAny call it and, only on success, move the caller's
 * view past the element. A nested structure is walked by calling them again on the content.
 */
#include "signature/der.hpp"

namespace veltrin::signature::der {

std::optional<Element> Peek(std::string_view in) {
  std::size_t at = 0;
  auto byte = [&](uint8_t& b) {
    if (at >= in.size()) return false;
    b = static_cast<uint8_t>(in[at++]);
    return true;
  };
  uint8_t b = 0;
  if (!byte(b)) return std::nullopt;
  Element e;
  e.cls = static_cast<Class>(b >> 6);
  e.constructed = (b & 0x20) != 0;
  e.tag = b & 0x1F;
  if (e.tag == 0x1F) {
    // High tag number: base 128, no leading zero digit, at least 31.
    uint32_t tag = 0;
    bool first = true;
    while (true) {
      if (!byte(b)) return std::nullopt;
      if (first && b == 0x80) return std::nullopt;
      first = false;
      // Seven more bits are shifted in next, so a tag above 0x1FFFFFF would lose its top bits.
      if (tag > (UINT32_MAX >> 7)) return std::nullopt;
      tag = tag << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (tag < 0x1F) return std::nullopt;
    e.tag = tag;
  }
  if (!byte(b)) return std::nullopt;
  std::size_t length = b;
  if (b == 0x80) return std::nullopt;  // indefinite
  if (b > 0x80) {
    const int count = b & 0x7F;
    // Four length bytes are the most accepted. 82 01 00 gives a count of 2 and a length of 256.
    if (count > 4) return std::nullopt;
    length = 0;
    for (int i = 0; i < count; ++i) {
      if (!byte(b)) return std::nullopt;
      if (i == 0 && b == 0) return std::nullopt;  // a leading zero byte
      length = length << 8 | b;
    }
    if (length < 0x80) return std::nullopt;  // fits the short form
  }
  // Compared with what is left, since adding to the position first could wrap.
  if (length > in.size() - at) return std::nullopt;
  e.content = in.substr(at, length);
  e.full = in.substr(0, at + length);
  return e;
}

std::optional<Element> Take(std::string_view& in, Class cls, uint32_t tag, bool constructed) {
  auto e = Peek(in);
  if (!e || e->cls != cls || e->tag != tag || e->constructed != constructed) return std::nullopt;
  in.remove_prefix(e->full.size());
  return e;
}

std::optional<Element> TakeAny(std::string_view& in) {
  auto e = Peek(in);
  if (e) in.remove_prefix(e->full.size());
  return e;
}

bool ValidOID(std::string_view content) {
  // A last byte with its top bit set leaves a sub-identifier unfinished.
  if (content.empty() || (static_cast<uint8_t>(content.back()) & 0x80) != 0) return false;
  bool start = true;
  for (char c : content) {
    const auto b = static_cast<uint8_t>(c);
    if (start && b == 0x80) return false;
    start = (b & 0x80) == 0;
  }
  return true;
}

}  // namespace veltrin::signature::der
