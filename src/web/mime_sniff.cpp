/*
 * Guesses a media type from the leading bytes of some content by trying signatures in a fixed
 * order and returning the first hit. Most signatures are rows of byte pattern and mask, which
 * Match hands to MatchTable and MatchPattern; HTML builds its masks on the fly, and MP4 and WebM
 * have their own small parsers. An empty result from a table means no match and lets SniffMimeType
 * go on to the next group. When nothing matches, a scan for binary bytes decides between plain
 * text and opaque data.
 */
#include "web/mime_sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrin::web {
namespace {

using Bytes = std::string_view;

std::uint8_t At(Bytes s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

bool WhitespaceByte(std::uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }
bool TagTerminatingByte(std::uint8_t b) { return b == 0x20 || b == 0x3E; }

struct Pattern {
  Bytes pattern;
  Bytes mask;
  bool skip_whitespace;
  std::string_view type;
};

// The standard's pattern matching algorithm.
bool MatchPattern(Bytes input, Bytes pattern, Bytes mask, bool skip_whitespace, std::size_t* end = nullptr) {
  std::size_t s = 0;
  if (skip_whitespace) {
    while (s < input.size() && WhitespaceByte(At(input, s))) ++s;
  }
  // s cannot exceed input.size(), so the subtraction does not wrap. Input shorter than the pattern
  // is no match, even where the missing bytes would be masked out.
  if (input.size() - s < pattern.size()) return false;
  for (std::size_t p = 0; p < pattern.size(); ++p, ++s) {
    // Only the input is masked, so a pattern must hold zero bits wherever its mask does, or it
    // could never match. The mask must be as long as the pattern.
    if ((At(input, s) & At(mask, p)) != At(pattern, p)) return false;
  }
  if (end) *end = s;
  return true;
}

std::string_view MatchTable(Bytes input, const Pattern* table, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (MatchPattern(input, table[i].pattern, table[i].mask, table[i].skip_whitespace)) return table[i].type;
  }
  return {};
}

using namespace std::string_view_literals;

// HTML signatures: case-insensitive, after white space, followed by a
// tag-terminating byte.
constexpr Bytes kHTMLSignatures[] = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

bool MatchHTML(Bytes input) {
  for (Bytes sig : kHTMLSignatures) {
    // Mask 0xDF clears bit 0x20 under letters, folding lower case to upper: 'h' is 0x68, and 0x68
    // & 0xDF is 0x48, 'H'. Other characters keep the full mask and must match exactly.
    std::string mask(sig.size(), '\xFF');
    for (std::size_t i = 0; i < sig.size(); ++i) {
      if (sig[i] >= 'A' && sig[i] <= 'Z') mask[i] = '\xDF';
    }
    std::size_t end = 0;
    // The byte after the signature must exist and be a space or ">". This keeps "<BR>" from
    // matching as "<B", and input that stops right after "<HTML" is not a match.
    if (MatchPattern(input, sig, mask, true, &end) && end < input.size() && TagTerminatingByte(At(input, end))) {
      return true;
    }
  }
  return false;
}

constexpr Pattern kScriptable[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
};

constexpr Pattern kNonScriptable[] = {
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain"},
};

// The sv suffix keeps the zero bytes inside these literals; a view made from a plain C string
// would end at the first one.
constexpr Pattern kImages[] = {
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
};

// Some literals are split after \x00 because a hex escape takes in every hex digit that follows:
// the "A" of "AIFF" or "AVI " would otherwise become part of the escape.
constexpr Pattern kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

constexpr Pattern kArchives[] = {
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
};

template <std::size_t N>
std::string_view Match(Bytes input, const Pattern (&table)[N]) {
  return MatchTable(input, table, N);
}

bool MatchMP4(Bytes s) {
  if (s.size() < 12) return false;
  const std::uint32_t box = (std::uint32_t{At(s, 0)} << 24) | (std::uint32_t{At(s, 1)} << 16) |
                            (std::uint32_t{At(s, 2)} << 8) | std::uint32_t{At(s, 3)};
  // The whole first box must lie within the bytes given, which SniffMimeType has already cut to
  // 1445. This bound and the multiple of 4 keep the reads in the loop below inside s.
  if (s.size() < box || box % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Compares further four-byte entries by their first three bytes, passing over bytes 12 to 15. A
  // box of 24 bytes is checked at 8, 16 and 20.
  for (std::size_t read = 16; read < box; read += 4) {
    if (s.substr(read, 3) == "mp4") return true;
  }
  return false;
}

bool MatchPaddedSequence(Bytes s, std::size_t offset, Bytes pattern) {
  while (offset < s.size() && At(s, offset) == 0) ++offset;
  return s.size() >= offset + pattern.size() && s.substr(offset, pattern.size()) == pattern;
}

bool MatchWebM(Bytes s) {
  if (s.size() < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t iter = 4;
  while (iter < s.size() && iter < 38) {
    // Once this byte pair is found with enough data behind it, the answer is final: a failed
    // comparison returns false without searching further.
    if (s.substr(iter, 2) == "\x42\x82"sv) {
      iter += 2;
      if (iter >= s.size()) break;
      // The size of the variable-length integer that follows.
      std::size_t number_size = 1;
      // The position of the highest set bit in the first byte gives the integer's length: 0x84 has
      // bit 0x80 set, so 1 byte; 0x40 means 2. Only the length is used, to step over the integer
      // to the text.
      for (std::uint8_t mask = 0x80; number_size < 8 && number_size < s.size() - iter; mask >>= 1, ++number_size) {
        if (At(s, iter) & mask) break;
      }
      iter += number_size;
      // At least five bytes must remain here, so "webm" as the very last four bytes is not
      // recognised.
      if (iter + 4 >= s.size()) break;
      return MatchPaddedSequence(s, iter, "webm");
    }
    ++iter;
  }
  return false;
}

bool BinaryDataByte(std::uint8_t b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are bytes from
  // 0x80 up, so UTF-8 text does not count as binary.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view SniffMimeType(std::string_view header) {
  if (header.size() > 1445) header = header.substr(0, 1445);
  if (MatchHTML(header)) return "text/html";
  if (auto t = Match(header, kScriptable); !t.empty()) return t;
  if (auto t = Match(header, kNonScriptable); !t.empty()) return t;
  if (auto t = Match(header, kImages); !t.empty()) return t;
  if (auto t = Match(header, kAudioVideo); !t.empty()) return t;
  if (MatchMP4(header)) return "video/mp4";
  if (MatchWebM(header)) return "video/webm";
  if (auto t = Match(header, kArchives); !t.empty()) return t;
  // Empty input matches no signature and skips this loop, so it ends as "text/plain".
  for (char c : header) {
    if (BinaryDataByte(static_cast<std::uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace veltrin::web
