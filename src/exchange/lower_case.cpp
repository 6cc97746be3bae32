/*
 * Lower-cases UTF-8 text one code point at a time, so the result may differ in byte length.
 */
#include "exchange/lower_case.hpp"

#include <utf8proc.h>

#include "core/text.hpp"

namespace veltrin::quillon {

std::string simpleLowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const text::Decoded d = text::DecodeRune(s);
    // A correctly encoded U+FFFD is three bytes long, so size 1 means a broken byte.
    if (d.rune == text::kRuneError && d.size == 1) {
      out.push_back(s[0]);
    } else {
      text::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace veltrin::quillon
