/*
 * Replaces HTML character references in a text with the UTF-8 they stand for. UnescapeHTML copies
 * the text between ampersands and hands each ampersand to DecodeOne, which appends the replacement
 * and says how many bytes it used. Numeric references are computed; named ones are looked up in
 * the included table. What is not a reference stays as written.
 */
#include "web/html_entities.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace veltrin::web {
namespace {

struct EntityRow {
  std::string_view name;
  std::string_view text;
};

#include "web/html_entities_table.inc"

// The longest name of the table that may stand without its semicolon.
constexpr std::size_t kLongestLegacyName = 6;

bool AsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does not check its input: DecodeOne has already replaced surrogates and values above 0x10FFFF.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Numeric references to 0x80-0x9F name the Windows-1252 characters of those
// bytes; the five bytes that code page leaves undefined stay C1 controls.
constexpr char32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the reference that starts at text[0] == '&'. Appends its
// replacement and returns the number of bytes consumed, or 0 when the text
// there is not a reference.
std::size_t DecodeOne(std::string_view text, std::string& out) {
  std::size_t i = 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    bool hex = false;
    if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
      hex = true;
      ++i;
    }
    const std::size_t digits_start = i;
    std::uint32_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
      int d = hex ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      // Clamping keeps a long run of digits from wrapping around 32 bits: even 0x110000 * 16 + 15
      // fits, and the flag remembers the overflow.
      if (value > 0x10FFFF) overflow = true, value = 0x110000;
    }
    // Without digits, as in "&#;" or "&#x;", nothing is consumed and the ampersand stays literal.
    if (i == digits_start) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t cp = value;
    if (overflow || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      // For example "&#128;" is 0x80, index 0, and becomes U+20AC.
      cp = kC1Replacement[cp - 0x80];
    }
    AppendUTF8(out, cp);
    return i;
  }

  while (i < text.size() && AsciiAlnum(text[i])) ++i;
  if (i == 1) return 0;
  if (i < text.size() && text[i] == ';') ++i;
  // The name keeps its semicolon, if there is one, because the table tells "name;" from "name".
  std::string_view name = text.substr(1, i - 1);
  if (auto r = NamedCharacterReference(name); !r.empty()) {
    out.append(r);
    return i;
  }
  // The longest legacy name that is a prefix of the run, without semicolon.
  const std::size_t max_len = std::min(name.size() - 1, kLongestLegacyName);
  // Tries shorter and shorter prefixes. For "&notit;" the name has 6 bytes, so lengths 5, 4 and 3
  // are tried; a match on "not" consumes 4 bytes and leaves "it;" as text. Single letters are not
  // tried.
  for (std::size_t len = max_len; len > 1; --len) {
    if (auto r = NamedCharacterReference(text.substr(1, len)); !r.empty()) {
      out.append(r);
      return 1 + len;
    }
  }
  return 0;
}

}  // namespace

// A binary search, so the table must stay sorted by name in byte order. An empty result means the
// name is unknown.
std::string_view NamedCharacterReference(std::string_view name) {
  const EntityRow* end = kEntities + kEntityCount;
  const EntityRow* it =
      std::lower_bound(kEntities, end, name, [](const EntityRow& row, std::string_view n) { return row.name < n; });
  if (it != end && it->name == name) return it->text;
  return {};
}

// One pass: replacements are not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
std::string UnescapeHTML(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(pos, amp - pos));
    std::size_t used = DecodeOne(text.substr(amp), out);
    // The ampersand is copied and only that byte is skipped, so the search resumes right after it
    // and finds a reference that follows, as in "&&amp;".
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    pos = amp + used;
    amp = text.find('&', pos);
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace veltrin::web
