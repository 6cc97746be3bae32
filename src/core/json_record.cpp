#include "core/json_record.hpp"

#include <fmt/format.h>

namespace veltrin::json::detail {

namespace {

std::string PathText(const ReadCtx& c) {
  std::string p;
  for (const std::string& seg : c.path) {
    if (!p.empty() && seg.front() != '[') p += '.';
    p += seg;
  }
  return p;
}

std::string Prefix(const ReadCtx& c) {
  if (c.path.empty()) return "json: ";
  std::string out = "json: ";
  EncodeString(out, PathText(c), false);
  out += ": ";
  return out;
}

}  // namespace

Error KindError(const ReadCtx& c, std::string_view want, const Value& got) {
  return Error(fmt::format("{}expected {}, got {}", Prefix(c), want, KindName(got.KindOf())));
}

Error ReadError(const ReadCtx& c, std::string text) { return Error(Prefix(c) + text); }

Error CodecError(const ReadCtx& c, const Error& cause) { return errors::WithCause(Prefix(c) + cause.Text(), cause); }

Error UnknownField(const std::string& name) {
  std::string out = "json: unknown field ";
  EncodeString(out, name, false);
  return Error(std::move(out));
}

std::optional<Value> DoubleValue(double d) {
  auto n = Number::FromDouble(d);
  if (!n) return std::nullopt;
  return Value(std::move(*n));
}

Error UnsupportedDouble(double d) { return Error(fmt::format("json: unsupported value: {}", d)); }

namespace {

// One code point and its length; U+FFFD of length 1 for an invalid byte.
// Only the few code points that fold onto ASCII letters matter here.
char32_t Fold(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  }
  // U+212A KELVIN SIGN (E2 84 AA) folds to k; U+017F LATIN SMALL LETTER
  // LONG S (C5 BF) folds to s.
  if (s.substr(i, 3) == "\xE2\x84\xAA") {
    i += 3;
    return U'k';
  }
  if (s.substr(i, 2) == "\xC5\xBF") {
    i += 2;
    return U's';
  }
  // Other non-ASCII bytes compare exactly (field names are ASCII).
  ++i;
  return 0x100 + c;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(a, i) != Fold(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace veltrin::json::detail
