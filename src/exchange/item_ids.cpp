/*
 * Turns loosely typed message values into checked integer ids and truth values. Both id families
 * end in canonicalPositive, which reports failure as 0: protocolID passes that 0 on, while
 * directoryPositiveID first narrows the text and then returns nullopt for it. The list readers
 * collect through addOnce, which keeps first-seen order with a linear search per id. Nothing here
 * holds state.
 */
#include "exchange/item_ids.hpp"

#include <algorithm>
#include <charconv>

#include "quillon/message.hpp"

namespace veltrin::quillon {

namespace {

// `text` when it is the exact decimal form of an int64 above 0, else 0.
int64_t canonicalPositive(std::string_view text) {
  // The first character must be 1-9 because from_chars itself would accept "-5" and "0042".
  if (text.empty() || text[0] < '1' || text[0] > '9') return 0;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first non-digit, so "12a" parses as 12 and only the end check refuses
  // it; a value beyond int64 sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

void addOnce(std::vector<int64_t>& ids, int64_t id) {
  // The 0 that stands for an unreadable id is dropped here, so callers need no check of their own.
  if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

int64_t protocolID(const json::Value* value) { return canonicalPositive(sessionText(value)); }

std::vector<int64_t> protocolIDs(const json::Value* value) {
  std::vector<int64_t> ids;
  if (const json::Array* list = asArray(value)) {
    for (const json::Value& item : *list) addOnce(ids, protocolID(&item));
  }
  return ids;
}

std::vector<int64_t> protocolIDs(const std::vector<int64_t>& values) {
  std::vector<int64_t> ids;
  for (int64_t id : values) addOnce(ids, id);
  return ids;
}

std::optional<int64_t> directoryPositiveID(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Ten digits always fit an int64, so the upper bound can be tested after parsing; "007" gives 0
  // here and is refused.
  const int64_t id = canonicalPositive(text);
  if (id <= 0 || id > 2147483647) return std::nullopt;
  return id;
}

std::optional<int64_t> directoryPositiveID(const json::Value* value) {
  if (const std::string* number = asNumberText(value)) return directoryPositiveID(*number);
  if (const std::string* text = asString(value)) return directoryPositiveID(*text);
  return std::nullopt;
}

std::pair<std::vector<int64_t>, bool> uniqueEquipmentIDs(const json::Array& items, bool strict) {
  std::vector<int64_t> ids;
  for (const json::Value& item : items) {
    std::optional<int64_t> id = directoryPositiveID(&item);
    if (!id) {
      if (strict) return {std::move(ids), false};
      continue;
    }
    addOnce(ids, *id);
  }
  return {std::move(ids), true};
}

bool directoryTruthy(const json::Value* value) {
  if (!value) return false;
  switch (value->KindOf()) {
    case json::Kind::Null: return false;
    case json::Kind::Bool: return *value->AsBool();
    case json::Kind::Number: {
      // Double() is empty only for a literal beyond the double range, and
      // reads one below the smallest subnormal as zero.
      std::optional<double> number = value->AsNumber()->Double();
      return !number || *number != 0;
    }
    case json::Kind::String: {
      const std::string& text = *value->AsString();
      return !text.empty() && text != "0";
    }
    case json::Kind::Array: return !value->AsArray()->empty();
    case json::Kind::Object: return !value->AsObject()->empty();
  }
  return true;
}

}  // namespace veltrin::quillon
