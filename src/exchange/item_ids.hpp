// The one way the bridge and the exchange jobs read item ids out of messages:
// protocol and FGIS record ids, instrument and directory ids, and the loose
// truth test of a decoded value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::quillon {

// The canonical positive id of a decoded value, or 0. The value's sessionText
// (a string trimmed, a number's text as it arrived) must be exactly the
// decimal form of a signed 64-bit integer above 0: "0042", "+42", 42.0, 4.2e1
// and 9223372036854775808 give 0.
int64_t protocolID(const json::Value* value);

// The ids of a list in first-seen order, each read with protocolID; zeros and
// repeats dropped. Anything but a list gives an empty list.
std::vector<int64_t> protocolIDs(const json::Value* value);
std::vector<int64_t> protocolIDs(const std::vector<int64_t>& values);

// A directory id from 1 to 2147483647: a JSON number or a text of 1 to 10
// digits, the first of them 1-9. Nothing is trimmed; signs, leading zeros,
// fractions, exponents and every other kind are refused.
std::optional<int64_t> directoryPositiveID(const json::Value* value);
std::optional<int64_t> directoryPositiveID(std::string_view text);

// The distinct valid ids of `items` (directoryPositiveID) in first-seen
// order. Strict: the first invalid item ends the reading, returning the ids
// read before it and false. Not strict: invalid items are skipped and the
// result is always true.
std::pair<std::vector<int64_t>, bool> uniqueEquipmentIDs(const json::Array& items, bool strict);

// Loose truth of a decoded value: null (or no value) false; a boolean itself;
// a number true unless it reads as zero (one too large to read as a double is
// true, one that underflows to zero is false); a text true unless "" or "0";
// an object or a list true when it has a member.
bool directoryTruthy(const json::Value* value);

// The outcome of importing one instrument from its FGIS card.
struct equipmentImportResult {
  int64_t externalID = 0;    // the instrument's FGIS id
  int64_t equipmentID = 0;   // the laboratory server's id on success, else 0
  std::string name;          // the card's title, trimmed; may be empty
  std::optional<Error> err;  // empty on success
  bool existing = false;     // the laboratory server already had it
  bool uncertain = false;    // it may have been created although reported failed
  bool notStarted = false;   // nothing was sent for it
};

}  // namespace veltrin::quillon
