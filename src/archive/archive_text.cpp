/*
 * Maps and re-encodes one code point at a time, so the result may differ from the input in byte
 * length.
 */
#include "archive/archive_text.hpp"

#include <utf8proc.h>

#include "core/text.hpp"

namespace veltrin::archive {

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Decoded d = text::DecodeRune(s);
    // A genuine U+FFFD takes three bytes, so size 1 marks a decoding failure.
    if (d.rune == text::kRuneError && d.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.push_back(s[0]);  // an invalid byte stays
    } else {
      text::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace veltrin::archive
