// Reading the open JSON messages of the exchange: the one-value decoder, the
// text readers of members, and version numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

// Exactly one JSON value, numbers kept as their decimal text; only white space
// may follow it ("после JSON получены лишние данные"). Empty input gives
// json::ErrEndOfInput. Nesting deeper than json::kDefaultMaxDepth
// is refused. Callers bound `input` first.
Result<json::Value> decodeJSON(std::string_view input);

// Compact JSON of a value.
std::string encodeJSON(const json::Value& value);

// Building values.
json::Value textValue(std::string_view text);
json::Value intValue(int64_t number);
json::Value objectValue(std::vector<std::pair<std::string, json::Value>> members);
json::Value arrayValue(std::vector<json::Value> items);

// Member access that treats a missing member and a member of another kind
// alike.
const json::Value* memberOf(const Message& object, std::string_view name);
const json::Value* memberOf(const json::Value* object, std::string_view name);
const json::Value* memberOf(const Message* object, std::string_view name);
const Message* asObject(const json::Value* value);
const json::Array* asArray(const json::Value* value);
std::optional<bool> asBool(const json::Value* value);
const std::string* asString(const json::Value* value);
bool isNull(const json::Value* value);
// The decimal text of a number, or nullptr for any other kind.
const std::string* asNumberText(const json::Value* value);
void forEachMember(const Message& object, const std::function<void(std::string_view, const json::Value&)>& fn);

// An integer, a number's text, or a string trimmed of white space; "" for
// anything else.
std::string sessionText(const json::Value* value);
// sessionText, but "" when longer than 32768 bytes or holding a control
// character.
std::string headerValue(const json::Value* value);

inline constexpr size_t headerValueLimit = 32768;

// Text for an HTML page: "&", "<", ">", the double quote and the apostrophe
// written as "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;".
std::string escapeHTML(std::string_view text);

// "^[0-9]{1,2}\.[0-9]{1,4}\.[0-9]{1,6}$"
bool validVersion(std::string_view version);
// a.b.c as a × 10^10 + b × 10^6 + c.
int64_t sessionVersion(std::string_view version);

}  // namespace veltrin::quillon
