/*
 * Rebuilds laboratory addresses from the FIAS directory and saves them back. updateAddresses reads
 * the asked records from the laboratory server, loads the country and the regions once, resolves
 * the records in turn and saves them in one request. A resolution walks down from the region to
 * district or city, settlement, street and house, the id found at one level being the parent
 * filter of the next. A level that is not found ends the walk, and fiasAddressResult::format
 * builds the text from what was reached. House replies are parsed by fiasRowReader while they
 * arrive.
 */
#include "exchange/fias_address.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <map>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "exchange/equipment_import.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {

namespace {

constexpr int64_t kAllRows = 999999999;
constexpr int64_t kObjectRows = 200;
constexpr std::string_view kObjectRoute = "nsi/api/fiasAddrobj/get";
constexpr std::string_view kHouseRoute = "nsi/api/fiasHouse/get";
constexpr std::string_view kSyncRoute = "laboratory/fgis/sync";

// Columns asked for in the region and object queries. The walk relies on id for matching and as
// the next parent, and on shortname and offname for the address text.
json::Value objectFields() {
  json::Array fields;
  for (const char* f :
       {"id", "offname", "actStatus", "aolevel", "parentId", "shortname", "regionCode", "masterId", "postcode"}) {
    fields.emplace_back(f);
  }
  return fields;
}

bool truthy(const json::Object& object, std::string_view name) { return directoryTruthy(memberOf(object, name)); }
bool truthy(const json::Value& row, std::string_view name) { return directoryTruthy(memberOf(&row, name)); }
bool present(const json::Value& row, std::string_view name) {
  const json::Value* v = memberOf(&row, name);
  return v && !v->IsNull();
}
std::string textOf(const json::Object& object, std::string_view name) { return fiasText(memberOf(object, name)); }
std::string textOf(const json::Value& row, std::string_view name) { return fiasText(memberOf(&row, name)); }
json::Value valueOf(const json::Object& object, std::string_view name) {
  const json::Value* v = memberOf(object, name);
  return v ? *v : json::Value();
}

// Counts the bytes that are not UTF-8 continuation bytes, so two Cyrillic letters, four bytes
// long, count as 2. The postcode tests need characters, not bytes.
size_t codePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The last character is a letter with an upper-case form of its own.
bool endsWithCasedLetter(std::string_view text) {
  if (text.empty()) return false;
  // Steps back over continuation bytes to the start of the last character, as utf8proc_iterate has
  // to begin on a lead byte.
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                            static_cast<utf8proc_ssize_t>(text.size() - start), &cp);
  if (n <= 0) return false;
  // True for a small letter: "д" has the upper case "Д", while a capital, a digit or a full stop
  // maps to itself.
  return utf8proc_toupper(cp) != cp;
}

// Lowers one code point at a time and drops commas, since a comma separates the parts of the full
// address: "Дом 5, Корпус 2" becomes "дом 5 корпус 2".
std::string lowerWithoutCommas(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: the byte as it is
      if (*p != ',') out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp != ',') {
      utf8proc_uint8_t buf[4];
      auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    }
    p += n;
    left -= n;
  }
  return out;
}

json::Value fiasIdList(json::Value id) { return json::Array{std::move(id)}; }

constexpr std::string_view kMalformedReply = "сервер вернул некорректный JSON";
constexpr std::string_view kReplyTooLarge = "ответ сервера превышает допустимый размер";

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The raw text of one JSON value as it streams in: a string, an array or
// object (brackets matched outside strings) or a literal (ended by the first
// character that cannot belong to it, which is left to the caller).
class rawValue {
 public:
  // Takes `c`; false when `c` is not part of the value (a literal's end).
  bool take(char c) {
    // The first character settles the kind and is taken whatever it is. A stray bracket or comma
    // thus becomes a literal that decodeJSON refuses later.
    if (text_.empty()) {
      kind_ = c == '"' ? kind::string : (c == '{' || c == '[') ? kind::nested : kind::literal;
      if (kind_ == kind::nested) depth_ = 1;
      text_.push_back(c);
      return true;
    }
    if (kind_ == kind::literal) {
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '+' || c == '.';
      if (!part) return false;
      text_.push_back(c);
      return true;
    }
    text_.push_back(c);
    if (inString()) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        if (kind_ == kind::string) done_ = true;
        quoted_ = false;
      }
      return true;
    }
    if (c == '"') {
      quoted_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Braces and square brackets share one depth count: a mismatched pair such as [} ends the
      // value here and is refused by decodeJSON.
      if (--depth_ == 0) done_ = true;
    }
    return true;
  }
  // A string or nested value has seen its last character.
  bool done() const { return done_; }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  void clear() { *this = rawValue(); }

 private:
  enum class kind { string, nested, literal };
  bool inString() const { return kind_ == kind::string || quoted_; }
  kind kind_ = kind::literal;
  std::string text_;
  int depth_ = 0;
  bool quoted_ = false;
  bool escaped_ = false;
  bool done_ = false;
};

// Reads a FIAS list reply as it streams in, holding one row at a time: of
// "items" it keeps only the first row whose "id" text equals the wanted id's
// text, so a houses reply of any length costs the memory of one row. Each
// row and member value is decoded as the whole reply would be; a repeated
// member counts with its last value.
class fiasRowReader {
 public:
  explicit fiasRowReader(const json::Value* wanted)
      : wantedTrue_(directoryTruthy(wanted)), wantedText_(fiasText(wanted)) {}

  // Chunks may be cut at any byte, since the progress between characters is held in members. A
  // character that step leaves is offered again in the state it moved to, and the change of state
  // keeps this from looping. The size is tested before parsing, and a reply of exactly
  // jsonReplyLimit bytes is already refused.
  Status write(std::string_view chunk) {
    size_ += chunk.size();
    if (size_ >= jsonReplyLimit) return Fail(std::string(kReplyTooLarge));
    for (size_t i = 0; i < chunk.size();) {
      auto used = step(chunk[i]);
      if (!used) return std::unexpected(used.error());
      if (*used) ++i;
    }
    return {};
  }

  // After the whole body: the matching row (or none), or the reply's failure.
  Result<std::optional<json::Value>> finish() {
    if (at_ == state::value && !raw_.empty()) {
      // A literal at the very end of the body.
      if (auto s = endValue(); !s) return std::unexpected(s.error());
    }
    if (at_ == state::start) return Fail(std::string(errFiasList));  // no value at all
    if (at_ != state::end) return Fail(std::string(kMalformedReply));
    // Reached by a well-formed reply: an array, a null or an object without an items list gives
    // errFiasList, whereas broken syntax gave kMalformedReply above. The error members are tested
    // this late because they may follow items in the body.
    if (!object_ || !itemsArray_ || directoryTruthy(&error_) || directoryTruthy(&vlError_)) {
      return Fail(std::string(errFiasList));
    }
    return std::move(row_);
  }

 private:
  enum class state { start, key, keyText, colon, value, next, item, itemNext, end };

  // One character in the current state; false when it was left for the next state.
  Result<bool> step(char c) {
    switch (at_) {
      case state::start:
        if (jsonSpace(c)) return true;
        if (c == '{') {
          object_ = true;
          at_ = state::key;
          return true;
        }
        // Another kind of value: read for its validity, then refused.
        target_ = member::other;
        at_ = state::value;
        // Tells endValue that this value is the entire body, so that nothing but white space may
        // follow it.
        topLevel_ = true;
        return false;
      case state::key:
        if (jsonSpace(c)) return true;
        // A closing brace right after a comma is refused: {} passes, {"a":1,} does not.
        if (c == '}' && !afterComma_) {
          at_ = state::end;
          return true;
        }
        if (c != '"') return Fail(std::string(kMalformedReply));
        raw_.clear();
        raw_.take(c);
        at_ = state::keyText;
        return true;
      case state::keyText: {
        raw_.take(c);
        if (!raw_.done()) return true;
        auto name = decodeJSON(raw_.text());
        if (!name || !name->IsString()) return Fail(std::string(kMalformedReply));
        const std::string& n = *name->AsString();
        target_ = n == "items"     ? member::items
                  : n == "error"   ? member::error
                  : n == "vlError" ? member::vlError
                                   : member::other;
        raw_.clear();
        at_ = state::colon;
        return true;
      }
      case state::colon:
        if (jsonSpace(c)) return true;
        if (c != ':') return Fail(std::string(kMalformedReply));
        at_ = state::value;
        return true;
      case state::value:
        if (raw_.empty()) {
          if (jsonSpace(c)) return true;
          if (target_ == member::items && c == '[') {
            // The rows stream; a repeated "items" starts over.
            itemsArray_ = true;
            row_.reset();
            // The comma before the key may have left this set. Without the reset, the empty list
            // in {"error":null,"items":[]} would be taken for one with a trailing comma.
            afterComma_ = false;
            at_ = state::item;
            return true;
          }
        }
        if (raw_.take(c)) {
          if (raw_.done()) {
            if (auto s = endValue(); !s) return std::unexpected(s.error());
          }
          return true;
        }
        // The character ended a literal and belongs to what follows: in {"a":1} the brace closes
        // the object, so it is left for state::next.
        if (auto s = endValue(); !s) return std::unexpected(s.error());
        return false;
      case state::next:
        if (jsonSpace(c)) return true;
        if (c == ',') {
          afterComma_ = true;
          at_ = state::key;
          return true;
        }
        if (c == '}') {
          at_ = state::end;
          return true;
        }
        return Fail(std::string(kMalformedReply));
      case state::item:
        if (raw_.empty()) {
          if (jsonSpace(c)) return true;
          // Right after a comma the bracket does not close the list; it is taken as the start of
          // an item and fails in endItem, so [1,] is refused.
          if (c == ']' && !afterComma_) {
            afterComma_ = false;
            at_ = state::next;
            return true;
          }
        }
        if (raw_.take(c)) {
          if (raw_.done()) {
            if (auto s = endItem(); !s) return std::unexpected(s.error());
          }
          return true;
        }
        if (auto s = endItem(); !s) return std::unexpected(s.error());
        return false;
      case state::itemNext:
        if (jsonSpace(c)) return true;
        if (c == ',') {
          afterComma_ = true;
          at_ = state::item;
          return true;
        }
        if (c == ']') {
          afterComma_ = false;
          at_ = state::next;
          return true;
        }
        return Fail(std::string(kMalformedReply));
      case state::end:
        if (jsonSpace(c)) return true;
        return Fail(std::string(kMalformedReply));
    }
    return Fail(std::string(kMalformedReply));
  }

  // Closes a member value. An items member gets here when it is not a list, and it then cancels
  // the rows of an earlier items, as the last value counts. The two error members are kept for
  // finish; other members are decoded for validity and dropped.
  Status endValue() {
    auto value = decodeJSON(raw_.text());
    raw_.clear();
    if (!value) return Fail(std::string(kMalformedReply));
    switch (target_) {
      case member::items:
        itemsArray_ = false;  // not a list (a list streams as rows)
        row_.reset();
        break;
      case member::error: error_ = std::move(*value); break;
      case member::vlError: vlError_ = std::move(*value); break;
      case member::other: break;
    }
    afterComma_ = false;
    at_ = topLevel_ ? state::end : state::next;
    topLevel_ = false;
    return {};
  }

  // Rows that do not match, and rows after the match, are still decoded, so broken syntax further
  // down the list fails the reply. The first match stays even when a later row has the same id.
  Status endItem() {
    auto value = decodeJSON(raw_.text());
    raw_.clear();
    if (!value) return Fail(std::string(kMalformedReply));
    // fiasMatch, one row at a time.
    if (!row_ && wantedTrue_ && fiasText(memberOf(&*value, "id")) == wantedText_) row_ = std::move(*value);
    afterComma_ = false;
    at_ = state::itemNext;
    return {};
  }

  enum class member { items, error, vlError, other };

  const bool wantedTrue_;
  const std::string wantedText_;
  size_t size_ = 0;
  state at_ = state::start;
  member target_ = member::other;
  rawValue raw_;
  bool object_ = false;
  bool topLevel_ = false;
  bool afterComma_ = false;
  bool itemsArray_ = false;
  json::Value error_;
  json::Value vlError_;
  std::optional<json::Value> row_;
};

}  // namespace

// Today by the local clock, zero padded in two forms: year first with hyphens for the record, day
// first with dots for the FIAS date filters.
fiasDate fiasToday() {
  const auto f = Moment::Now().Local().Civil();
  return {fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day),
          fmt::format("{:02}.{:02}.{:04}", f.day, f.month, f.year)};
}

// Brings ids to one comparable form: the number 12 and the string "12" give the same text. Null,
// booleans, lists and objects give an empty one.
std::string fiasText(const json::Value* value) {
  if (!value) return {};
  if (const std::string* s = value->AsString()) return *s;
  if (const json::Number* n = value->AsNumber()) return n->Text();
  return {};
}

std::string fiasName(const json::Value& row) { return textOf(row, "shortname") + " " + textOf(row, "offname"); }

// Compares by text and returns a copy of the first matching row. The same rule is applied row by
// row in fiasRowReader::endItem, so a change here has to be made there too.
std::optional<json::Value> fiasMatch(const json::Array& rows, const json::Value* wanted) {
  if (!directoryTruthy(wanted)) return std::nullopt;
  const std::string id = fiasText(wanted);
  for (const json::Value& row : rows) {
    if (textOf(row, "id") == id) return row;
  }
  return std::nullopt;
}

json::Value fiasFilter(std::string_view name, std::string_view operation, json::Value value) {
  json::Object filter;
  filter.Set("name", std::string(name));
  filter.Set("operation", std::string(operation));
  filter.Set("value", std::move(value));
  return filter;
}

// Builds the texts from the rows found so far, so it runs after the walk, whether that was
// complete or not. The full text grows from the country name, and levels without a name are passed
// over. parts collects pieces taken from the source's own wording in place of FIAS rows.
void fiasAddressResult::format(const fiasAddressSource& source) {
  const json::Value* uni = memberOf(source.House, "uni_address");
  std::string full = textOf(Country, "shortName");
  const bool regionNamed = present(Region, "offname") && present(Region, "shortname");
  if (directoryTruthy(uni)) {
    if (regionNamed) full += ", " + fiasName(Region);
    Unique = *uni;
    Actual = 99;
    full += ", " + fiasText(uni);
    Full = std::move(full);
    return;
  }

  std::vector<std::string> parts;
  if (present(Country, "shortName") && regionNamed) {
    full += ", " + fiasName(Region);
    for (const json::Value* row : {&District, &City, &Locality, &Street}) {
      if (present(*row, "offname")) full += ", " + fiasName(*row);
    }
    if (!present(Street, "offname") && truthy(source.Street, "street_with_type")) {
      parts.push_back(textOf(source.Street, "street_with_type"));
    }
    // The house comes from the first of three forms: the FIAS row's FDM-56112; the source's type
    // and number when the row has a non-empty name; else the source's own words, which go to
    // parts. The name itself is not printed. The last form leaves out missing words: a type "дом"
    // and a number 5 without a block give "дом 5".
    if (present(House, "FDM-56112")) {
      full += ", " + lowerWithoutCommas(textOf(House, "FDM-56112"));
    } else if (present(House, "name") && !textOf(House, "name").empty()) {
      full += ", " + textOf(source.House, "house_type_full") + " " + textOf(source.House, "house");
      if (truthy(source.House, "block_type_full")) {
        full += " " + textOf(source.House, "block_type_full") + " " + textOf(source.House, "block");
      }
    } else {
      std::vector<std::string> words;
      for (const char* name : {"house_type_full", "house", "block_type_full", "block"}) {
        if (truthy(source.House, name)) words.push_back(textOf(source.House, name));
      }
      parts.emplace_back(text::TrimSpace(fmt::format("{}", fmt::join(words, " "))));
    }
  }

  const std::string postcode = textOf(House, "postcode");
  // Fewer than five characters is treated as no postcode. Actual then falls to 0, even when
  // fiasResolveHouse set it to 1, and the source's postal_code is taken if it passes the same
  // length test.
  if (codePoints(postcode) < 5) {
    Actual = 0;
    if (!parts.empty()) {
      // The settlement goes first, so the text reads from the larger place to the house. The same
      // string is appended to the full address and stored alone in Unique.
      if (!settlement.empty()) parts.insert(parts.begin(), settlement);
      std::string unique = fmt::format("{}", fmt::join(parts, ", "));
      full += ", " + unique;
      Unique = std::move(unique);
    }
    if (codePoints(textOf(source.House, "postal_code")) > 4) Postcode = valueOf(source.House, "postal_code");
  } else {
    // The dereference holds because a text of five characters can only come from an existing
    // member.
    Postcode = *memberOf(&House, "postcode");
    full = postcode + ", " + full;
  }
  Full = std::move(full);
}

namespace {

Result<json::Array> fiasList(Session& session, const Context& ctx, std::string_view route, const json::Value& query) {
  json::Value reply;
  if (auto got = session.jsonRequest(ctx, session.FGISBase, true, "POST", route, &query, intoValue(reply), nullptr);
      !got) {
    return std::unexpected(got.error());
  }
  json::Object* object = reply.AsObject();
  json::Value* items = object ? object->Find("items") : nullptr;
  if (!items || !items->IsArray() || truthy(reply, "error") || truthy(reply, "vlError")) {
    return Fail(std::string(errFiasList));
  }
  // A houses reply may hold hundreds of thousands of rows: moved, not copied.
  return std::move(*items->AsArray());
}

// Looks for wantedID among the objects of one level that lie directly under parentID and have
// actStatus 1. Finding none is a success with an empty optional, which callers must tell from a
// failed request. kObjectRows caps the reply, and columns can carry a name search that narrows it.
Result<std::optional<json::Value>> fiasFindObject(Session& session, const Context& ctx, int level,
                                                  const json::Value& parentID, const json::Value* wantedID,
                                                  json::Array columns) {
  json::Object query;
  query.Set("attrs", json::Array{fiasFilter("aolevel", "=", level), fiasFilter("parentId", "in", fiasIdList(parentID)),
                                 fiasFilter("actStatus", "in", json::Array{1})});
  query.Set("columns", std::move(columns));
  query.Set("fields", objectFields());
  query.Set("limit", kObjectRows);
  query.Set("sort", "offname");
  auto rows = fiasList(session, ctx, kObjectRoute, query);
  if (!rows) return std::unexpected(rows.error());
  return fiasMatch(*rows, wantedID);
}

Status fiasResolveHouse(Session& session, const Context& ctx, const fiasAddressSource& source,
                        fiasAddressResult& result, const json::Value& parentID, const fiasDate& date) {
  json::Object query;
  // The two date ranges keep houses that started no later than today and end no earlier, so
  // expired and future entries drop out.
  query.Set("attrs", json::Array{fiasFilter("parentId", "in", fiasIdList(parentID)),
                                 fiasFilter("startDate", "between", json::Array{"01.01.0001", date.dotted}),
                                 fiasFilter("endDate", "between", json::Array{date.dotted, "01.01.2999"})});
  query.Set("limit", kAllRows);
  // The houses of a parent may run to tens of megabytes: the reply is read
  // as it arrives and only the wanted row is kept (the same exchange as
  // jsonRequest's, with its time limit).
  exchangeRequestContent content;
  content.json = encodeJSON(json::Value(std::move(query)));
  Session::requestBody body{"application/json", content.json, nullptr, 0};
  fiasRowReader reader(memberOf(source.House, "house_fias_id"));
  if (auto s = session.request(
          ctx, session.FGISBase, true, "POST", kHouseRoute, body, nullptr,
          [&reader](std::string_view chunk) { return reader.write(chunk); }, jsonRequestTimeout, content);
      !s) {
    return s;
  }
  // Asked for after a successful request only: a body cut short would otherwise be judged
  // malformed and hide the transport error.
  auto house = reader.finish();
  if (!house) return std::unexpected(house.error());
  // No match is a success too: House and Actual stay as they were, and format falls back on the
  // source's own house text.
  if (*house) {
    result.House = std::move(**house);
    result.Actual = 1;
  }
  return {};
}

Status fiasResolveObjects(Session& session, const Context& ctx, const fiasAddressSource& source,
                          fiasAddressResult& result, const fiasDate& date) {
  const json::Object& city = source.City;
  json::Value parent = valueOf(*result.Region.AsObject(), "id");
  const bool district = truthy(city, "area_fias_id");
  // A city that is itself the region carries the region's id. It is already resolved, so it is not
  // searched for below itself.
  const bool ownCity = truthy(city, "city_fias_id") && textOf(city, "city_fias_id") != fiasText(&parent);

  // The district goes before the city: with both ids given, level 3 is searched and result.City
  // stays unset. With neither, the street is looked up directly under the region.
  if (district || ownCity) {
    auto found = fiasFindObject(session, ctx, district ? 3 : 4, parent,
                                memberOf(city, district ? "area_fias_id" : "city_fias_id"), json::Array{});
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    (district ? result.District : result.City) = **found;
    parent = valueOf(*(*found)->AsObject(), "id");

    if (truthy(city, "settlement_fias_id")) {
      auto locality = fiasFindObject(session, ctx, 6, parent, memberOf(city, "settlement_fias_id"), json::Array{});
      if (!locality) return std::unexpected(locality.error());
      if (!*locality) {
        // FIAS does not know the settlement: its own text goes in front of
        // the free-form parts, and nothing below it is looked up. Without a
        // type the name stands alone rather than being lost.
        std::string type = textOf(city, "settlement_type");
        const json::Value typeText(type);
        if (directoryTruthy(&typeText)) {
          // An abbreviation gets its full stop: "д" becomes "д.", while "д." and "СНТ" stay as
          // they are.
          if (endsWithCasedLetter(type)) type += ".";
          result.settlement = type + " " + textOf(city, "settlement");
        } else {
          result.settlement = textOf(city, "settlement");
        }
        return {};
      }
      result.Locality = **locality;
      parent = valueOf(*(*locality)->AsObject(), "id");
    } else if (district) {
      // Without a settlement the houses are taken directly under the district, with no street
      // lookup.
      return fiasResolveHouse(session, ctx, source, result, parent, date);
    }
  }

  // The name search narrows the reply, which kObjectRows caps; the match itself still goes by id.
  json::Object search;
  search.Set("names", json::Array{"shortname", "offname"});
  search.Set("search", valueOf(source.Street, "street"));
  auto street = fiasFindObject(session, ctx, 7, parent, memberOf(source.Street, "street_fias_id"), json::Array{search});
  if (!street) return std::unexpected(street.error());
  if (!*street) return {};
  result.Street = **street;
  return fiasResolveHouse(session, ctx, source, result, valueOf(*(*street)->AsObject(), "id"), date);
}

Status fiasResolveAddress(Session& session, const Context& ctx, const fiasAddressSource& source,
                          const json::Value& country, const json::Array& regions, const fiasDate& date,
                          fiasAddressResult& result) {
  result = fiasAddressResult{};
  result.Date = date.iso;
  result.Country = country;
  result.Postcode = std::string();
  // An unknown region is no failure: the lookups are skipped and format works without a region
  // name.
  if (auto region = fiasMatch(regions, memberOf(source.City, "region_fias_id"))) {
    if (truthy(*region, "regionCode")) {
      json::Object row = *region->AsObject();
      row.Set("regionCode", textOf(*region, "regionCode"));
      *region = std::move(row);
    }
    result.Region = std::move(*region);
    if (!truthy(source.House, "uni_address")) {
      if (auto s = fiasResolveObjects(session, ctx, source, result, date); !s) return s;
    }
  }
  result.format(source);
  return {};
}

}  // namespace

// Failures are returned at once, without a closing message. Results are held back until the whole
// list is resolved, so a failed lookup or an unreadable record leaves nothing saved, although
// progress was already shown.
Status updateAddresses(Session& session, const Context& ctx, const Message& cmd, const Emit& emit) {
  const json::Value* messIDGiven = cmd.Find("messID");
  const json::Value messID = messIDGiven ? *messIDGiven : json::Value();
  const auto edit = [&](std::string mess) {
    Message m;
    m.Set("cmd", "editMessage");
    m.Set("messID", messID);
    m.Set("mess", std::move(mess));
    return m;
  };

  std::vector<std::string> work;
  json::Object asked;
  if (const json::Array* list = asArray(memberOf(cmd, "list"))) {
    for (const json::Value& item : *list) {
      auto id = directoryPositiveID(&item);
      // Invalid items are passed over here instead of failing the job. Repeats collapse: 7, 9, 7
      // gives the work list 7, 9 in the order first seen, and asked holds one entry for 7.
      if (!id) continue;
      std::string key = std::to_string(*id);
      if (!asked.Contains(key)) work.push_back(key);
      asked.Set(key, item);
    }
  }
  if (work.empty()) return Fail(std::string(errNoAddressList));
  emit(edit("Подготовка ... "));

  json::Object readBody;
  readBody.Set("action", "get_address");
  readBody.Set("list", std::move(asked));
  json::Value read;
  const json::Value readInput(std::move(readBody));
  if (auto s = session.Veltrin(ctx, kSyncRoute, &readInput, intoValue(read)); !s) return s;
  const json::Object* res = asObject(memberOf(&read, "res"));
  // The comparison with true makes a missing ok, or one that is not a boolean, count as a refusal.
  if (asBool(memberOf(&read, "ok")) != true || !res || res->empty()) return Fail(std::string(errNoAddresses));

  json::Value country;
  {
    const json::Value input(json::Object{});
    if (auto s = session.jsonRequest(ctx, session.FGISBase, true, "POST", "nsi/api/oksm/643/get", &input,
                                     intoValue(country), nullptr);
        !s) {
      return s;
    }
  }
  if (!truthy(country, "id") || truthy(country, "error") || truthy(country, "vlError")) {
    return Fail(std::string(errNoCountry));
  }
  {
    json::Object row = *country.AsObject();
    // The id is turned into text once, before the records take their copies of this row.
    row.Set("id", textOf(country, "id"));
    country = std::move(row);
  }

  json::Object regionQuery;
  regionQuery.Set("attrs",
                  json::Array{fiasFilter("aolevel", "=", 1), fiasFilter("parentId", "in", json::Array{}),
                              fiasFilter("actStatus", "in", json::Array{1}), fiasFilter("offname", "like", "")});
  regionQuery.Set("fields", objectFields());
  regionQuery.Set("limit", kAllRows);
  regionQuery.Set("sort", "offname");
  auto regions = fiasList(session, ctx, kObjectRoute, regionQuery);
  if (!regions) return std::unexpected(regions.error());

  // Taken once, so a job running over midnight uses one date throughout.
  const fiasDate date = fiasToday();
  // Counts the records the server returned, not the ids asked: with three asked and two of them
  // returned, the progress ends at 2 of 2.
  const int64_t total = static_cast<int64_t>(res->size());
  json::Object records;
  int64_t done = 0;
  for (const std::string& id : work) {
    const json::Value* raw = res->Find(id);
    if (!raw) continue;
    fiasAddressSource source;
    if (auto s = json::FromValue(*raw, source); !s) return s;
    fiasAddressResult result;
    if (auto s = fiasResolveAddress(session, ctx, source, country, *regions, date, result); !s) return s;
    auto value = json::ToValue(result);
    if (!value) return std::unexpected(value.error());
    records.Set(id, std::move(*value));
    ++done;
    Message progress = edit(fmt::format("Готово {} из {}", done, total));
    progress.Set("proc", roundedPercent(done, total));
    emit(progress);
  }
  // Possible when the ids in a non-empty res are not among those asked.
  if (records.empty()) return Fail(std::string(errNoAddresses));

  emit(edit(fmt::format("Готово {} из {}. Запись данных", done, total)));
  json::Object saveBody;
  saveBody.Set("action", "save_address");
  saveBody.Set("data", std::move(records));
  json::Value saved;
  const json::Value saveInput(std::move(saveBody));
  if (auto s = session.Veltrin(ctx, kSyncRoute, &saveInput, intoValue(saved)); !s) return s;
  if (asBool(memberOf(&saved, "ok")) != true || !directoryTruthy(memberOf(&saved, "res"))) {
    return Fail(std::string(errAddressesNotSaved));
  }

  Message updated;
  updated.Set("cmd", "updAddress");
  updated.Set("list", *memberOf(&saved, "res"));
  emit(updated);
  Message last = edit("Завершено");
  last.Set("proc", 100);
  last.Set("ico", "fas fa-check-circle fa-lg");
  const std::string* next = asString(memberOf(cmd, "next"));
  // With this follow-up the last message names the next step in nextFunc and carries no hide
  // value.
  if (next && *next == "sendProt") {
    last.Set("nextFunc", "sendProt");
  } else {
    last.Set("hide", 5000);
  }
  emit(last);
  return {};
}

}  // namespace veltrin::quillon
