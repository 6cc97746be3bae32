// UTF-8 text helpers: validation, code point counting, Unicode white space,
// control characters and simple case folding.
//
// Decoding follows Go's unicode/utf8 rules everywhere in this file: an
// invalid byte (a stray continuation byte, a truncated or overlong sequence,
// a surrogate, a value above U+10FFFF) decodes as U+FFFD of width one, so it
// counts as one code point and the next byte starts a fresh decode.
//
// Quoting of texts for messages lives in core/quote.hpp; formatting of
// messages uses fmt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrin::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only for empty input
};

// The first code point of `s`.
Decoded DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// True when `s` is entirely well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Number of code points, an invalid byte counting as one.
size_t CountRunes(std::string_view s);

// Go's unicode.IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and
// the other White_Space characters (U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// `s` without leading and trailing Unicode white space (IsSpace). Invalid
// bytes are never white space.
std::string_view TrimSpace(std::string_view s);

// U+0000-U+001F and U+007F-U+009F.
bool IsControl(char32_t r);

// True when `s` holds a control character (IsControl). An invalid byte is not
// a control character, even a lone byte 0x80-0x9F.
bool HasControl(std::string_view s);

// True when `s` holds a Cyrillic letter (U+0400-U+04FF): a sentence written
// for people here, not a library's or a tool's English.
bool HasCyrillic(std::string_view s);

// Unicode simple case folding of one code point (CaseFolding.txt, statuses C
// and S): 'A' -> 'a', 'ẞ' -> 'ß', 'K' (Kelvin) -> 'k'; 'ß' and 'İ' stay as they
// are because they have only full (multi-character) foldings.
char32_t SimpleFold(char32_t r);

// `s` with every code point simply folded; invalid bytes are kept unchanged.
std::string FoldCase(std::string_view s);

// Equality under simple case folding. Invalid bytes must match byte for byte.
bool EqualFold(std::string_view a, std::string_view b);

// Every code point through its Unicode simple lower-case mapping
// (UnicodeData's one-to-one mapping, not case folding; Go's strings.ToLower);
// invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// ASCII case, independent of the locale: only 'A'-'Z' and 'a'-'z' change or
// compare alike; every other byte (UTF-8 included) stays as it is. For
// protocol tokens: schemes, host names, header and parameter names.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace veltrin::text
