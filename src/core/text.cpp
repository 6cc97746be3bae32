#include "core/text.hpp"

#include <utf8proc.h>

namespace veltrin::text {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  // Lead byte: number of continuation bytes and the allowed range of the
  // first continuation byte (which rules out overlong forms, surrogates and
  // values above U+10FFFF), as in the Unicode well-formed byte table.
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need + 1) return {kRuneError, 1};
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
// True when the decode at the front of `s` is an invalid byte rather than a
// genuine U+FFFD written in the text.
bool invalidAt(const Decoded& d) { return d.rune == kRuneError && d.size == 1; }
}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    Decoded d = DecodeRune(s);
    if (invalidAt(d)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (invalidAt(d) || !IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  // Trailing: step back to the start of the last code point. A well-formed
  // sequence is at most 4 bytes; anything else is an invalid byte.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Decoded d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start) {
      break;  // the last byte is an invalid byte, not white space
    }
    if (invalidAt(d) || !IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool HasCyrillic(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!invalidAt(d) && d.rune >= 0x400 && d.rune <= 0x4FF) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

bool HasControl(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!invalidAt(d) && IsControl(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

namespace {

// The full case folding of `r` (CaseFolding.txt statuses C and F); n = 1 when
// it is a single code point (itself when it has no folding).
size_t fullFold(char32_t r, utf8proc_int32_t (&buf)[4]) {
  int last = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4, UTF8PROC_CASEFOLD, &last);
  if (n < 1 || n > 4) {
    buf[0] = static_cast<utf8proc_int32_t>(r);
    return 1;
  }
  return static_cast<size_t>(n);
}

}  // namespace

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > kMaxRune) return r;
  utf8proc_int32_t full[4];
  size_t n = fullFold(r, full);
  if (n == 1) return static_cast<char32_t>(full[0]);

  // Only a full folding exists. A few of these characters also have a
  // simple (status S) folding: it is the lower-case form whenever that form
  // folds to the same sequence (U+1E9E -> U+00DF, U+1F88 -> U+1F80, ...).
  switch (r) {
    case 0x1FD3: return 0x0390;
    case 0x1FE3: return 0x03B0;
    case 0xFB05: return 0xFB06;
    default: break;
  }
  const char32_t lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  if (lower != r) {
    utf8proc_int32_t other[4];
    size_t m = fullFold(lower, other);
    if (m == n) {
      bool same = true;
      for (size_t i = 0; i < n; ++i) same = same && other[i] == full[i];
      if (same) return lower;
    }
  }
  return r;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (invalidAt(d)) {
      out += s[0];
    } else {
      AppendRune(out, SimpleFold(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    Decoded da = DecodeRune(a);
    Decoded db = DecodeRune(b);
    const bool ia = invalidAt(da), ib = invalidAt(db);
    if (ia || ib) {
      if (!(ia && ib) || a[0] != b[0]) return false;
    } else if (da.rune != db.rune && SimpleFold(da.rune) != SimpleFold(db.rune)) {
      return false;
    }
    a.remove_prefix(da.size);
    b.remove_prefix(db.size);
  }
  return a.empty() && b.empty();
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace veltrin::text
