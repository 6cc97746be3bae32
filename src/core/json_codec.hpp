// Reading and writing JSON text.
//
// Parse() takes exactly one JSON value: white space may follow it, anything
// else is refused with ErrTrailingData; input with no value at all (empty or
// white space only) gives ErrEndOfInput, which callers test for with
// errors::Is. Numbers keep their decimal text. Parse() sets no size limit of
// its own: read outside input through ReadAtMost() first.
//
// Encode() writes the escaping of Go's encoder: quotation mark and backslash
// escaped; \b \f \n \r \t; other characters below U+0020 as \u00xx (lower-case
// hex); "<", ">", "&" as \u003c, \u003e, \u0026 (unless escapeHTML is off);
// U+2028 and U+2029 as \u2028 and \u2029; each byte of invalid UTF-8 as
// \ufffd; everything else, U+007F included, as its UTF-8 bytes.
//
//   compact record file:   Encode(v, {.trailingNewline = true})
//   indented settings file: Encode(v, {.indent = true})
//   request body like Go's map encoding: Encode(v, {.sortKeys = true})
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_value.hpp"

namespace veltrin::json {

// The input held no JSON value at all (it was empty or white space only).
extern const Error ErrEndOfInput;
// Something other than white space followed the value:
// "после JSON получены лишние данные".
extern const Error ErrTrailingData;
// The value nests deeper than DecodeOptions::maxDepth.
extern const Error ErrTooDeep;

// Nesting allowed unless a caller says otherwise. Far above anything a peer
// sends, and low enough that the recursive walks over a Value (copy, encode,
// compare, record reading) stay well inside a thread's stack, sanitizer
// builds included.
inline constexpr std::size_t kDefaultMaxDepth = 1000;

struct DecodeOptions {
  // Arrays and objects nested deeper than this are refused (ErrTooDeep).
  std::size_t maxDepth = kDefaultMaxDepth;
  // false: each invalid UTF-8 byte inside a string reads as U+FFFD (Go's
  // lenient reading); true: invalid UTF-8 is an error.
  bool validateUTF8 = false;
  // Record reading only: a member name that matches no field of the record
  // is an error (json: unknown field "name") instead of being ignored.
  bool refuseUnknownKeys = false;
};

// Strict reading: valid UTF-8 required, unknown members refused.
inline constexpr DecodeOptions kStrict{.validateUTF8 = true, .refuseUnknownKeys = true};
// Lenient reading (the default): members outside the record ignored.
inline constexpr DecodeOptions kLenient{};

// Exactly one JSON value from `text`.
Result<Value> Parse(std::string_view text, const DecodeOptions& options = {});
// Whether Parse(text, options) would succeed (its error if not), without
// building the value: for large texts read again in parts.
Status Validate(std::string_view text, const DecodeOptions& options = {});

// The source text of each element of `text`, an array, or nullopt when
// `text` is another value. `text` must be valid JSON (Validate); the views
// point into it. For reading a large array without copying its members.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text);
// The decoded name and the value's source text of each member of `text`, an
// object, in the order written (repeats included), or nullopt when `text` is
// another value. `text` must be valid JSON (Validate).
std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text);

struct EncodeOptions {
  // Write "<", ">", "&" as \u003c, \u003e, \u0026.
  bool escapeHTML = true;
  // Members of open objects in byte order of their names (as Go writes a
  // map); records always keep their field order.
  bool sortKeys = false;
  // Indent by two spaces, one member or element per line, ": " after names
  // (Go's MarshalIndent(v, "", "  ")); empty arrays and objects stay [] and {}.
  bool indent = false;
  // End with one "\n".
  bool trailingNewline = false;
};

std::string Encode(const Value& v, const EncodeOptions& options = {});
// Appends to `out`.
void EncodeTo(std::string& out, const Value& v, const EncodeOptions& options = {});
// A JSON string literal of `s` with the escaping above.
void EncodeString(std::string& out, std::string_view s, bool escapeHTML = true);

// Bytes read through a limit.
struct Limited {
  std::string data;
  // True when `limit` bytes were read: the source may hold more. To refuse
  // input longer than N bytes, read with limit N + 1 and test this.
  bool limitReached = false;
};

// Read up to `limit` bytes (until the end of the source otherwise). Read
// errors are returned ("read <what>: <system text>").
Result<Limited> ReadAtMost(int fd, std::size_t limit);
Result<Limited> ReadAtMost(std::FILE* f, std::size_t limit);
Result<Limited> ReadAtMost(std::istream& in, std::size_t limit);
// The file at `path`; a missing file stays recognisable (errors::ErrNotExist).
Result<Limited> ReadFileAtMost(const std::filesystem::path& path, std::size_t limit);

}  // namespace veltrin::json
