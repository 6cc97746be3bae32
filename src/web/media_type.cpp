/*
 * Reads a Content-Type value by consuming it from the front: the scanning helpers take the view by
 * reference and shorten it, so what remains is the unparsed rest. ParseMediaType runs them in
 * grammar order and gives up at the first departure, with the same error for each.
 * MediaTypeEssence relies on that full parse, so a malformed parameter also loses the type. The
 * extension lookup is separate and shares only the ASCII lower-casing.
 */
#include "web/media_type.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace veltrin::web {
namespace {

bool TokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, they fail the second.
  if (c <= 0x20 || c >= 0x7F) return false;
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(c) == std::string_view::npos;
}

bool Space(char c) { return c == ' ' || c == '\t'; }

std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
}

Error Invalid() { return Error("некорректный тип содержимого"); }

}  // namespace

std::string_view MediaType::Param(std::string_view name) const {
  // The comparison is exact and parsed names are lower case, so "Charset" finds nothing. The
  // result points into this object, and an absent parameter looks the same as an empty one.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

Result<MediaType> ParseMediaType(std::string_view s) {
  SkipSpace(s);
  MediaType mt;
  std::string_view type = TakeToken(s);
  // No space is skipped before the slash, so "text /html" fails here.
  if (type.empty() || s.empty() || s.front() != '/') return Fail(Invalid());
  s.remove_prefix(1);
  std::string_view subtype = TakeToken(s);
  if (subtype.empty()) return Fail(Invalid());
  mt.type = text::ToLowerASCII(type);
  mt.subtype = text::ToLowerASCII(subtype);
  for (;;) {
    SkipSpace(s);
    if (s.empty()) break;
    if (s.front() != ';') return Fail(Invalid());
    s.remove_prefix(1);
    SkipSpace(s);
    if (s.empty()) break;  // a trailing ";"
    std::string_view name = TakeToken(s);
    SkipSpace(s);
    if (name.empty() || s.empty() || s.front() != '=') return Fail(Invalid());
    s.remove_prefix(1);
    SkipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        char c = s.front();
        s.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal: "a\"b" gives the value a"b, and the middle
        // quote does not close the string.
        if (c == '\\') {
          if (s.empty()) break;
          c = s.front();
          s.remove_prefix(1);
        }
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return Fail(Invalid());
        value.push_back(c);
      }
      if (!closed) return Fail(Invalid());
    } else {
      std::string_view token = TakeToken(s);
      // A bare "name=" fails, while name="" is accepted with an empty value.
      if (token.empty()) return Fail(Invalid());
      value = token;
    }
    std::string key = text::ToLowerASCII(name);
    // The key is already lower case, so "a=1; A=2" counts as a duplicate.
    if (std::any_of(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == key; })) {
      return Fail(Invalid());
    }
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

std::string MediaTypeEssence(std::string_view value) {
  auto mt = ParseMediaType(value);
  return mt ? mt->Essence() : std::string();
}

std::string_view TypeByExtension(std::string_view extension) {
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 17> kTable{{
      {".csv", "text/csv"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".json", "application/json"},
      {".p7s", "application/pkcs7-signature"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".sig", "application/pkcs7-signature"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
      {".zip", "application/zip"},
  }};
  const std::string lower = text::ToLowerASCII(extension);
  for (const auto& row : kTable) {
    if (row.ext == lower) return row.type;
  }
  return {};
}

}  // namespace veltrin::web
