/*
 * Turns text into a quoted, readable form by decoding one character at a time and choosing between
 * the character itself and an escape. Quote and QuoteName share one loop and differ only in how a
 * backslash is shown, while QuoteRune sends a single character through the same escaping step.
 * IsPrint decides what may stay as it is.
 */
#include "core/quote.hpp"

#include <utf8proc.h>

#include "core/text.hpp"

namespace veltrin::text {

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  // Separators, controls, format characters, surrogates, private-use and unassigned code points
  // fall to the default, so a no-break space counts as unprintable.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Writes the highest digit first, padded with zeros: 0x7 with two digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r, char quote, bool bareBackslash = false) {
  if (r == '\\' && bareBackslash) {
    out += '\\';
    return;
  }
  // Must come before the IsPrint test, because the quote and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

namespace {

std::string quoted(std::string_view s, bool bareBackslash) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    // The size tells an invalid byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8. The raw byte is shown, so a stray 0xFF becomes \xff.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscaped(out, d.rune, '"', bareBackslash);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quoted(s, false); }

std::string QuoteName(std::string_view s) { return quoted(s, true); }

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  // Go writes an invalid code point as U+FFFD.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  appendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace veltrin::text
