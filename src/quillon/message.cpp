/*
 * Helpers for building, reading and encoding JSON messages, with checks for header values and
 * versions and an HTML escape. The readers accept a null pointer and answer a missing member and
 * one of the wrong type alike, so lookups can be chained without tests in between.
 */
#include "quillon/message.hpp"

#include <re2/re2.h>

#include <charconv>

#include "core/text.hpp"

namespace veltrin::quillon {

Result<json::Value> decodeJSON(std::string_view input) {
  // The decoder refuses nesting beyond json::kDefaultMaxDepth, so a hostile
  // reply cannot exhaust the stack.
  return json::Parse(input);
}

// Sorted keys give objects with the same members the same text, whatever order they were set in.
std::string encodeJSON(const json::Value& value) { return json::Encode(value, {.sortKeys = true}); }

json::Value textValue(std::string_view text) { return json::Value(std::string(text)); }
json::Value intValue(int64_t number) { return json::Value(number); }

json::Value objectValue(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object object;
  for (auto& [name, value] : members) object.Set(std::move(name), std::move(value));
  return object;
}

json::Value arrayValue(std::vector<json::Value> items) { return json::Array(std::move(items)); }

const json::Value* memberOf(const Message& object, std::string_view name) { return object.Find(name); }

// Null in gives null out, so memberOf(memberOf(object, "a"), "b") works even when "a" is missing
// or not an object.
const json::Value* memberOf(const json::Value* object, std::string_view name) {
  const Message* m = asObject(object);
  return m ? m->Find(name) : nullptr;
}

const json::Value* memberOf(const Message* object, std::string_view name) {
  return object ? object->Find(name) : nullptr;
}

const Message* asObject(const json::Value* value) { return value ? value->AsObject() : nullptr; }
const json::Array* asArray(const json::Value* value) { return value ? value->AsArray() : nullptr; }

// An empty result keeps "missing or not a boolean" apart from a real false.
std::optional<bool> asBool(const json::Value* value) {
  const bool* b = value ? value->AsBool() : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

const std::string* asString(const json::Value* value) { return value ? value->AsString() : nullptr; }
// True only for a JSON null that is present; a missing member, a null pointer, gives false.
bool isNull(const json::Value* value) { return value && value->IsNull(); }

// Gives the number's text instead of a converted value, so no digits are lost to rounding.
const std::string* asNumberText(const json::Value* value) {
  const json::Number* n = value ? value->AsNumber() : nullptr;
  return n ? &n->Text() : nullptr;
}

void forEachMember(const Message& object, const std::function<void(std::string_view, const json::Value&)>& fn) {
  for (const auto& member : object) fn(member.name, member.value);
}

// Numbers keep their text and strings are trimmed. Booleans, null, arrays and objects give an
// empty text, just as a missing value does.
std::string sessionText(const json::Value* value) {
  if (!value) return "";
  if (const json::Number* n = value->AsNumber()) return n->Text();
  if (const std::string* s = value->AsString()) return std::string(text::TrimSpace(*s));
  return "";
}

// An overlong value is refused, not shortened. Control characters are refused because a CR or LF
// could begin another header line.
std::string headerValue(const json::Value* value) {
  std::string text = sessionText(value);
  if (text.size() > headerValueLimit) return "";
  // As unsigned char, the bytes of non-ASCII UTF-8 stay above 127; as signed ones they would be
  // negative and fail the test below.
  for (unsigned char c : text) {
    if (c < 32 || c == 127) return "";
  }
  return text;
}

// The second and third parts are held to 4 and 6 digits, the widths sessionVersion reserves for
// them.
bool validVersion(std::string_view version) {
  static const RE2 pattern("^[0-9]{1,2}\\.[0-9]{1,4}\\.[0-9]{1,6}$");
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), pattern);
}

// Packs a version into one integer that compares in version order: "2.15.301" gives 2, then 20015,
// then 20015000301. This holds for the form validVersion accepts; "2.15" stops at 20015 and does
// not compare with three-part versions.
int64_t sessionVersion(std::string_view version) {
  int64_t result = 0;
  size_t index = 0;
  while (true) {
    auto dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    int64_t n = 0;
    // The result is not checked: n stays 0 when the part is empty or does not start with a number.
    std::from_chars(part.data(), part.data() + part.size(), n);
    if (index == 0) {
      result = n;
    } else if (index == 1) {
      result = result * 10000 + n;
    } else {
      result = result * 1000000 + n;
    }
    ++index;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return result;
}

// One pass over the input, so the "&" of an inserted reference is not escaped again. Both quote
// signs are covered, which also suits quoted attribute values.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace veltrin::quillon
