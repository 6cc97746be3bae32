/*
 * Writes the laboratory's verifications and absences into FGIS and then marks each as saved on the
 * laboratory server. otherData checks the requested keys, opens the receipt journal, loads the
 * rows with otherRows and passes them one at a time to sendOtherRow. That picks submitVerification
 * or submitAbsence, both of which put a "pending" receipt in the journal just before saveOtherForm
 * posts the form. The receipt becomes "confirmed" once the write is accepted and is removed after
 * the laboratory server is marked, so a repeated run can tell how far the previous one got.
 */
#include "exchange/other_data.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/sentence.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "exchange/fgis_reply_detail.hpp"
#include "exchange/jobs.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/fgis_error_text.hpp"
#include "quillon/message.hpp"
#include "quillon/request_technical.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view syncRoute = "laboratory/fgis/sync";
// The two kinds serve as the prefix of a requested key, as the journal's key and, with an "s"
// added, as the end of the server's action names: "get_verifications", "save_vocations". Changing
// the text changes all three.
constexpr std::string_view kVerification = "verification";
constexpr std::string_view kVocation = "vocation";

constexpr std::string_view errBadList = "Выберите от одной до 1000 записей";
constexpr std::string_view errBadKey = "Некорректный идентификатор поверки или отсутствия";
constexpr std::string_view errBadRowID = "Veltrin вернул некорректный ID записи";
constexpr std::string_view errListUnconfirmed = "Veltrin не подтвердил чтение списка сведений";
constexpr std::string_view errListInvalid = "Veltrin вернул некорректный список сведений";
constexpr std::string_view errRowMissing = "Veltrin не вернул запись к отправке";
constexpr std::string_view errNoCard = "Запись не сопоставлена с ФГИС";
constexpr std::string_view errPeriod = "У записи некорректный период";
constexpr std::string_view errChanged = "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС";
constexpr std::string_view errAbsenceUnknown =
    "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС";
constexpr std::string_view errNoReason = "Не указана причина отсутствия";
constexpr std::string_view errAbsenceForm = "Не удалось получить форму отсутствия во ФГИС";
constexpr std::string_view errSaveUnconfirmed = "ФГИС не подтвердила сохранение. Проверьте запись перед повтором";
constexpr std::string_view errLabChanged = "ФГИС подтвердила запись. Состояние в Veltrin изменилось, требуется сверка";
constexpr std::string_view errLabUnmarked =
    "ФГИС подтвердила запись. Veltrin не подтвердил сохранение, повторите сверку";

constexpr std::string_view errNoNumber = "Не указан номер свидетельства о поверке";
constexpr std::string_view errIncompleteCard = "ФГИС вернула неполную карточку средства измерения";
constexpr std::string_view errNoDocuments = "ФГИС не вернула список документов о поверке";
constexpr std::string_view errConflict =
    "Во ФГИС уже есть запись с этим номером и другими реквизитами либо несколько совпадений";
constexpr std::string_view errVerificationUnknown =
    "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС";
constexpr std::string_view errIncompleteBlocks = "ФГИС вернула неполные данные эксплуатации или характеристик";
constexpr std::string_view errNotProven = "Сохранение поверки во ФГИС не подтверждено повторным чтением";

constexpr std::string_view checkDocumentsAlias = "equipment-0-checkDocuments";

// Card fields copied back unchanged or nearly so when a verification is saved.
// otherVerificationForm fails when the card lacks one of them, so adding a name here makes it
// mandatory for every instrument.
const std::vector<std::string_view> cardFields{
    "equipmentType", "equipmentName",      "equipmentTypeName",    "statusId",       "gosRegCheckbox",
    "gosRegNumber",  "countryId",          "manufacturerName",     "productionDate", "factoryNumber",
    "inventoryNum",  "ownershipRight",     "installPlaceCheckbox", "installPlace",   "note",
    "productParams", "unessentialMetBlock"};
const std::vector<std::string_view> fileFields{"equipmentPhoto", "scanCopyDocument"};
const std::vector<std::string_view> exploitationFields{"dateIn", "dateOut", "expEndReason"};
const std::vector<std::string_view> characteristicsFields{"caption", "measureRange", "accuracy"};
// Used twice: to rebuild the document rows of the form, and by otherContainsDocuments to compare
// them after the save. A field added here is both sent and checked.
const std::vector<std::string_view> documentFields{"docType", "docNumber", "docDate", "docEndDate"};

// Go's strconv.ParseInt(text, 10, bits): an optional sign, decimal digits
// (leading zeros allowed), nothing else; nullopt when not an integer. Out of
// range gives the nearest limit with `saturated` set.
std::optional<int64_t> parseDecimal(std::string_view text, int bits, bool* saturated = nullptr) {
  if (saturated) *saturated = false;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is parsed unsigned and the negative side reaches one further: for 32 bits the
  // limit is 2147483647, or 2147483648 after a minus sign.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t value = 0;
  bool over = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!over) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > limit) over = true;
    }
  }
  if (over) {
    if (!saturated) return std::nullopt;
    *saturated = true;
    value = limit;
  }
  // The magnitude 2^63 has no positive int64 counterpart, so negating it after a cast would
  // overflow; it is mapped to the minimum directly.
  if (negative)
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

Message editMessage(const json::Value& messID) {
  Message m;
  m.Set("cmd", "editMessage");
  m.Set("messID", messID);
  return m;
}

// An FGIS cell is an object holding its content under "value". A missing cell, a cell without
// "value" and a null value all come back as null, so callers cannot tell them apart.
json::Value cellOf(const json::Value& object, std::string_view key) {
  const Message* cell = asObject(memberOf(&object, key));
  const json::Value* value = cell ? memberOf(*cell, "value") : nullptr;
  return value ? *value : json::Value();
}

// Gives the cell as text so that comparisons ignore how a scalar was sent: the number 1 and the
// string "1" are equal. A missing cell, null or a boolean gives the empty text.
std::string cellText(const json::Value& object, std::string_view key) {
  const Message* cell = asObject(memberOf(&object, key));
  return cell ? otherScalar(memberOf(*cell, "value")) : std::string();
}

// The one card of an edit-card reply.
Result<Message> readCard(Session& s, const Context& ctx, int64_t instrumentID) {
  Message reply;
  if (auto st = s.FGIS(ctx, "GET", fmt::format("development/equipments/edit/equipment/{}", instrumentID), nullptr,
                       intoMessage(reply));
      !st) {
    return std::unexpected(st.error());
  }
  const json::Array* cards = asArray(memberOf(memberOf(reply, "equipment"), "data"));
  // Exactly one card is required, and it must be an object. With none or several there would be no
  // certain base for a form that sends the whole card back.
  if (!cards || cards->size() != 1 || !asObject(&(*cards)[0])) return Fail(std::string(errIncompleteCard));
  return *asObject(&(*cards)[0]);
}

// The card's usable document list.
std::optional<json::Array> cardDocuments(const Message& card) {
  const json::Array* data = asArray(memberOf(memberOf(card, "checkDocuments"), "data"));
  // A missing list is kept apart from an empty one: an empty list means the instrument has no
  // documents yet, while nullopt stops submitVerification before it writes.
  if (!data) return std::nullopt;
  for (const json::Value& doc : *data) {
    if (!asObject(&doc)) return std::nullopt;
  }
  return *data;
}

// On false, `*rows` may be null, so it may be dereferenced only after a true result. One row that
// is not an object makes the whole block unusable.
bool rowsUsable(const json::Value* block, const json::Array** rows) {
  *rows = asArray(memberOf(block, "data"));
  if (!asObject(block) || !*rows) return false;
  for (const json::Value& row : **rows) {
    if (!asObject(&row)) return false;
  }
  return true;
}

}  // namespace

// Writes a double without an exponent. to_chars gives the shortest scientific digits that read
// back to the same value, and the code then places the point itself: 1.2345e+03 has digits "12345"
// and point 4, giving "1234.5".
std::string otherPlainDouble(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  // Infinity and NaN are printed as words without an 'e', so they must leave before the digits and
  // exponent are split.
  if (!std::isfinite(value)) return std::string(sci);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp = sci.substr(e + 1);
  // from_chars does not accept a leading '+', which to_chars writes for exponents of zero and
  // above; left in place, the exponent would stay 0.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // The point stands after the first digit, moved by the exponent.
  const int point = 1 + exponent;
  // Three cases by where the point falls. 1.25e-03 has point -2 and gives "0.00125"; 1.5e+20 has
  // point 21 and gets 19 zeros after "15"; otherwise the point lands inside the digits. Zero is
  // "0e+00", has point 1 and stays "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// A number gives its text as it is held, not a reformatted value. Booleans, null, lists and
// objects read as empty, the same as a missing member.
std::string otherScalar(const json::Value* value) {
  if (!value) return {};
  if (const std::string* text = value->AsString()) return *text;
  if (const json::Number* number = value->AsNumber()) return number->Text();
  return {};
}

Result<otherRow> readOtherRow(const json::Value& value) {
  const Message* object = asObject(&value);
  if (!object) return Fail(std::string(errListInvalid));
  otherRow row;
  const json::Value* id = memberOf(*object, "id");
  std::optional<int64_t> parsed;
  // The id may arrive as a number or as text; any other kind leaves `parsed` empty and is refused
  // together with zero and negative ids.
  if (const json::Number* n = id ? id->AsNumber() : nullptr) {
    parsed = n->Int64();
  } else if (const std::string* text = asString(id)) {
    parsed = parseDecimal(*text, 64);
  }
  if (!parsed || *parsed <= 0) return Fail(std::string(errBadRowID));
  row.ID = *parsed;
  if (const json::Value* fid = memberOf(*object, "fid")) {
    row.FID = *fid;
    // A number is a double, as the laboratory's JSON is read everywhere else.
    if (const json::Number* n = fid->AsNumber()) {
      auto d = n->Double();
      if (!d) return Fail(std::string(errListInvalid));
      // Rewriting the number in plain decimal lets sendOtherRow parse it as an integer and keeps
      // the fingerprint independent of its spelling: 1.5e3 and 1500 both become "1500". A fid sent
      // as text is left as it came.
      row.FID = json::Value(*json::Number::FromText(otherPlainDouble(*d)));
    }
  }
  row.Number = otherScalar(memberOf(*object, "nsvid"));
  row.Start = otherScalar(memberOf(*object, "v_start"));
  row.End = otherScalar(memberOf(*object, "v_end"));
  row.Reason = otherScalar(memberOf(*object, "reason"));
  return row;
}

// Identifies the content of a row, to notice a change between attempts. Each field is quoted so
// that a "|" inside one cannot pass for a separator. The row id is left out because the journal is
// already keyed by kind and id. Receipts store this hash, so a change to the field order or format
// makes existing receipts look like changed rows.
std::string otherRow::fingerprint() const {
  const std::string joined = fmt::format("{}|{}|{}|{}|{}", text::Quote(otherScalar(&FID)), text::Quote(Number),
                                         text::Quote(Start), text::Quote(End), text::Quote(Reason));
  return sha256::Hex(joined);
}

std::string otherRejection::text() const {
  return caption.empty() ? std::string("ФГИС отклонила сохранение") : "ФГИС отклонила сохранение. " + caption;
}

// The rejection travels as a payload so that asOtherRejection can recognise it later. sendOtherRow
// drops the receipt only for errors that carry it; an error with the same text but no payload
// leaves the receipt in place.
Error newOtherRejection(std::string caption) {
  otherRejection r{std::move(caption)};
  std::string text = r.text();
  return errors::WithPayload(std::move(text), std::move(r));
}

// Sets refusedRequest, which submitVerification relies on to return the refusal even when the
// read-back of the card fails.
Error newOtherRequestRejection(const Error& refusal) {
  otherRejection r{.caption = fgisRequestDetail(Message{}, refusal), .refusedRequest = true};
  std::string text = r.text();
  return errors::WithPayload(std::move(text), std::move(r), {refusal});
}

const otherRejection* asOtherRejection(const Error& err) { return errors::As<otherRejection>(err); }

// Splits at the first dash: "verification-12" gives the kind and 12. In "vocation--5" the rest is
// "-5", which parses but fails the lower bound. "verification-7" and "verification-007" give the
// same pair, so they count as one record.
std::optional<std::pair<std::string, int64_t>> otherKey(const json::Value& item) {
  const std::string* text = item.AsString();
  if (!text) return std::nullopt;
  const size_t dash = text->find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string kind = text->substr(0, dash);
  if (kind != kVerification && kind != kVocation) return std::nullopt;
  auto id = parseDecimal(std::string_view(*text).substr(dash + 1), 32);
  if (!id || *id < 1) return std::nullopt;
  return std::pair{std::move(kind), *id};
}

// Reads a strict DD.MM.YYYY date and returns year, month, day in that order, so that comparing two
// tuples compares the dates in time.
std::optional<std::tuple<int, int, int>> otherDate(std::string_view text) {
  if (text.size() != 10 || text[2] != '.' || text[5] != '.') return std::nullopt;
  auto number = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto d = number(0, 2), m = number(3, 2), y = number(6, 4);
  // The month is checked before it indexes the table of days. With the leap rule below, 29.02.2024
  // and 29.02.2000 pass, while 29.02.2023 and 29.02.1900 are refused.
  if (!d || !m || !y || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const int last = days[*m - 1] + (*m == 2 && leap ? 1 : 0);
  if (*d > last) return std::nullopt;
  return std::tuple{*y, *m, *d};
}

// Fetches the current rows of one kind, keyed by the id found inside each row. One unreadable row
// fails the whole read. Requested ids that the server leaves out are simply absent from the map,
// so callers must look each one up. If an id comes twice, the last row wins.
Result<std::map<int64_t, otherRow>> otherRows(Session& s, const Context& ctx, std::string_view kind,
                                              const std::vector<int64_t>& ids) {
  json::Array list;
  for (int64_t id : ids) list.emplace_back(id);
  const json::Value input(Message{{"action", fmt::format("get_{}s", kind)}, {"list", json::Value(std::move(list))}});
  Message reply;
  if (auto st = s.Veltrin(ctx, syncRoute, &input, intoMessage(reply)); !st) return std::unexpected(st.error());
  const json::Value* res = memberOf(reply, "res");
  if (!res) return Fail(std::string(errListUnconfirmed));
  std::map<int64_t, otherRow> rows;
  if (const json::Array* array = res->AsArray()) {
    for (const json::Value& item : *array) {
      auto row = readOtherRow(item);
      if (!row) return std::unexpected(row.error());
      rows[row->ID] = std::move(*row);
    }
    return rows;
  }
  const Message* object = asObject(res);
  if (!object) return Fail(std::string(errListInvalid));
  // The rows may also come as an object; its member names are ignored and only the values are
  // read.
  for (const json::Member& member : *object) {
    auto row = readOtherRow(member.value);
    if (!row) return Fail(std::string(errListInvalid));
    rows[row->ID] = std::move(*row);
  }
  return rows;
}

// Has three outcomes that callers must keep apart: success, a rejection carrying the
// otherRejection payload, and an unconfirmed save without it, after which the record may or may
// not exist in FGIS.
Status saveOtherForm(Session& s, const Context& ctx, std::string_view route, const Message& form) {
  Message reply;
  auto st = s.FGISForm(ctx, "POST", route, {{"json", encodeJSON(json::Value(form))}}, {}, intoMessage(reply));
  if (!st) {
    // A refused request applied nothing, as a "fail" does.
    if (protocolWriteRefused(st.error())) return Fail(newOtherRequestRejection(st.error()));
    const std::string detail = fgisRequestDetail(Message{}, st.error());
    // The request failed without a clear refusal, so it may still have been applied; the error is
    // deliberately not a rejection.
    return Fail(errors::WithCause(withFGISDetail(errSaveUnconfirmed, detail), st.error()));
  }
  const json::Value* data = memberOf(reply, "data");
  // The caption is an FGIS text: it may repeat the request's credentials or
  // personal data, so it is cut and masked as every shown FGIS text is.
  const std::string caption = fgisReadableError(memberOf(data, "caption"));
  const std::string status = text::ToLower(text::TrimSpace(otherScalar(memberOf(data, "status"))));
  // Only an explicit "fail" counts as a rejection. An unknown status falls through to the
  // unconfirmed error at the end, which keeps the receipt.
  if (status == "fail") return Fail(newOtherRejection(caption));
  const bool error = asBool(memberOf(reply, "error")).value_or(false);
  const bool ok = asBool(memberOf(reply, "ok")).value_or(false);
  // A "success" or "ok" status is accepted unless the error flag is set. A reply without a status
  // is accepted when its ok flag is true.
  if ((!error && (status == "success" || status == "ok")) || (status.empty() && ok)) return {};
  return Fail(withFGISDetail(errSaveUnconfirmed, caption));
}

// Builds a form with a single absence at index 0, so the aliases read "absence-0-absenceDateFrom"
// and so on. The id -1 stands where no FGIS id exists yet, and the file is sent as null.
Message otherAbsenceForm(const otherRow& row, int64_t reason) {
  auto field = [](std::string_view name, json::Value value) {
    return json::Value(Message{{"alias", fmt::format("absence-0-{}", name)}, {"value", std::move(value)}});
  };
  Message value{{"alias", "absence"},
                {"absenceDateFrom", field("absenceDateFrom", row.Start)},
                {"absenceDateTo", field("absenceDateTo", row.End)},
                {"reasonAbsence", field("reasonAbsence", reason)},
                {"absenceReasonFile", field("absenceReasonFile", nullptr)}};
  json::Array items{json::Value(Message{{"id", -1}, {"alias", "absence"}, {"value", json::Value(std::move(value))}})};
  return Message{{"absence", json::Value(std::move(items))}};
}

Status submitAbsence(Session& s, const Context& ctx, const otherRow& row, int64_t employeeID,
                     const markPendingFunc& markPending) {
  auto reason = parseDecimal(row.Reason, 64);
  if (!reason || *reason <= 0) return Fail(std::string(errNoReason));
  // Both pages must answer with a non-empty object that reports no error before anything is
  // written. Their content is not used in the form.
  for (std::string_view route : {"development/employees/details/", "development/employees/wizard/absence/"}) {
    json::Value reply;
    if (auto st = s.FGIS(ctx, "GET", fmt::format("{}{}", route, employeeID), nullptr, intoValue(reply)); !st) {
      return st;
    }
    const Message* object = asObject(&reply);
    if (!object || object->empty() || asBool(memberOf(*object, "error")) == true) {
      return Fail(std::string(errAbsenceForm));
    }
  }
  const Message form = otherAbsenceForm(row, *reason);
  // The receipt is stored after every check and right before the save. If the journal cannot be
  // written, nothing is sent; if the run breaks off during the save, the receipt remains and
  // sendOtherRow will not send the absence a second time.
  if (auto st = markPending(); !st) return st;
  return saveOtherForm(s, ctx, fmt::format("development/employees/save/{}", employeeID), form);
}

// Looks at documents with the row's number only. One that agrees in type and both dates and has a
// positive id is a match; any difference is a conflict at once. Two full matches are a conflict
// too, since neither can be singled out: one match gives found, two give conflict, none gives
// neither.
otherMatch otherFindVerification(const json::Array& documents, const otherRow& row) {
  int matched = 0;
  for (const json::Value& doc : documents) {
    if (cellText(doc, "docNumber") != row.Number) continue;
    auto id = parseDecimal(cellText(doc, "id"), 64);
    const bool match = id && *id > 0 && cellText(doc, "docType") == "1" && cellText(doc, "docDate") == row.Start &&
                       cellText(doc, "docEndDate") == row.End;
    if (!match) return {.found = false, .conflict = true};
    ++matched;
  }
  return {.found = matched == 1, .conflict = matched > 1};
}

// Checks that a save lost nothing: each earlier document must still be there under its id with the
// same four fields. Additional documents are allowed, so the new one does not disturb the result.
// An earlier document without an id cannot be traced and gives false.
bool otherContainsDocuments(const json::Array& after, const json::Array& before) {
  std::map<std::string, const json::Value*> index;
  for (const json::Value& doc : after) index[cellText(doc, "id")] = &doc;
  for (const json::Value& doc : before) {
    const std::string id = cellText(doc, "id");
    auto it = index.find(id);
    if (id.empty() || it == index.end()) return false;
    for (std::string_view key : documentFields) {
      if (cellText(doc, key) != cellText(*it->second, key)) return false;
    }
  }
  return true;
}

json::Array otherBlock(std::string_view alias, const json::Array& rows, const std::vector<std::string_view>& fields) {
  json::Array out;
  for (size_t i = 0; i < rows.size(); ++i) {
    json::Value id = cellOf(rows[i], "id");
    // Rows that have an id keep it, and -1 marks one without. The aliases are numbered by
    // position: row 2 of the documents gets "equipment-0-checkDocuments-2-docDate".
    if (id.IsNull()) id = json::Value(-1);
    Message value;
    for (std::string_view field : fields) {
      value.Set(std::string(field), json::Value(Message{{"alias", fmt::format("{}-{}-{}", alias, i, field)},
                                                        {"value", cellOf(rows[i], field)}}));
    }
    out.emplace_back(
        Message{{"alias", std::string(alias)}, {"id", std::move(id)}, {"value", json::Value(std::move(value))}});
  }
  return out;
}

// Rebuilds the complete card as a save form and appends the new verification to its documents. The
// existing documents, operation periods and characteristics are sent along with it, and a card
// with a missing field or block is refused instead of being sent with gaps.
Result<Message> otherVerificationForm(const Message& card, const json::Array& documents, const otherRow& row,
                                      int64_t instrumentID) {
  Message value;
  auto alias = [](std::string_view field) { return fmt::format("equipment-0-{}", field); };
  for (std::string_view field : cardFields) {
    const Message* cell = asObject(memberOf(card, field));
    if (!cell) return Fail(fmt::format("ФГИС не вернула поле карточки {}", field));
    const json::Value* v = memberOf(*cell, "value");
    Message entry{{"alias", alias(field)}, {"value", v ? *v : json::Value()}};
    if (field == "installPlace") {
      bool saturated = false;
      // This field is sent as an integer, whatever form the card gave it in; empty or non-numeric
      // text becomes 0.
      entry.Set("value", parseDecimal(otherScalar(v), 64, &saturated).value_or(0));
    } else if (field == "equipmentType") {
      const json::Value* disabled = memberOf(*cell, "isDisabled");
      entry.Set("isDisabled", disabled ? *disabled : json::Value());
    }
    value.Set(std::string(field), json::Value(std::move(entry)));
  }
  for (std::string_view field : fileFields) {
    const Message* cell = asObject(memberOf(card, field));
    if (!cell) return Fail(fmt::format("ФГИС не вернула поле карточки {}", field));
    const json::Value* v = memberOf(*cell, "value");
    // File fields go out as a list of one value, even when that value is null.
    value.Set(std::string(field), json::Value(Message{{"alias", alias(field)},
                                                      {"value", json::Value(json::Array{v ? *v : json::Value()})}}));
  }
  const json::Array* exploitation = nullptr;
  const json::Array* characteristics = nullptr;
  // Both calls must succeed before the pointers are used: when the first fails, the second is not
  // made and `characteristics` stays null.
  if (!rowsUsable(memberOf(card, "exploitationBlock"), &exploitation) ||
      !rowsUsable(memberOf(card, "metrologicalCharacteristics"), &characteristics)) {
    return Fail(std::string(errIncompleteBlocks));
  }
  value.Set("exploitationBlock",
            json::Value(Message{
                {"alias", alias("exploitationBlock")},
                {"value", json::Value(otherBlock(alias("exploitationBlock"), *exploitation, exploitationFields))}}));
  value.Set("metrologicalCharacteristics",
            json::Value(Message{{"alias", alias("metrologicalCharacteristics")},
                                {"value", json::Value(otherBlock(alias("metrologicalCharacteristics"), *characteristics,
                                                                 characteristicsFields))}}));
  json::Array docs = otherBlock(checkDocumentsAlias, documents, documentFields);
  // The new document takes the next free position: with three existing documents at 0 to 2 its
  // aliases start with "equipment-0-checkDocuments-3-".
  const std::string d = fmt::format("{}-{}-", checkDocumentsAlias, documents.size());
  auto cell = [&](std::string_view key, json::Value v) {
    return json::Value(Message{{"alias", d + std::string(key)}, {"value", std::move(v)}});
  };
  // These four values are the ones otherFindVerification compares, including the type "1". If the
  // two differ, the read-back would not recognise the document just written.
  docs.emplace_back(Message{{"id", -1},
                            {"value", json::Value(Message{{"docType", cell("docType", "1")},
                                                          {"docNumber", cell("docNumber", row.Number)},
                                                          {"docDate", cell("docDate", row.Start)},
                                                          {"docEndDate", cell("docEndDate", row.End)}})}});
  value.Set("checkDocuments",
            json::Value(Message{{"alias", std::string(checkDocumentsAlias)}, {"value", json::Value(std::move(docs))}}));
  json::Array equipment{
      json::Value(Message{{"id", instrumentID}, {"alias", "equipment"}, {"value", json::Value(std::move(value))}})};
  return Message{{"equipment", json::Value(std::move(equipment))}};
}

// Reads the card, writes only if the document is absent, then reads the card again. The second
// reading decides the result more than the reply to the save does.
Status submitVerification(Session& s, const Context& ctx, const otherRow& row, int64_t instrumentID,
                          bool receiptExisted, const markPendingFunc& markPending) {
  if (text::TrimSpace(row.Number).empty()) return Fail(std::string(errNoNumber));
  auto card = readCard(s, ctx, instrumentID);
  if (!card) return std::unexpected(card.error());
  auto before = cardDocuments(*card);
  if (!before) return Fail(std::string(errNoDocuments));
  const otherMatch match = otherFindVerification(*before, row);
  if (match.conflict) return Fail(std::string(errConflict));
  // The document is already in FGIS, perhaps from an attempt whose reply was lost, so the row
  // counts as written without another save.
  if (match.found) return {};
  // An earlier attempt left a receipt, yet its document is not on the card. Its outcome is
  // unknown, so the form is not sent again.
  if (receiptExisted) return Fail(std::string(errVerificationUnknown));
  auto form = otherVerificationForm(*card, *before, row, instrumentID);
  if (!form) return std::unexpected(form.error());
  if (auto st = markPending(); !st) return st;
  const Status saved = saveOtherForm(s, ctx, fmt::format("development/equipments/save/{}", instrumentID), *form);

  // The card is read back even after a failed save, because a request whose reply was lost may
  // still have been applied.
  if (auto again = readCard(s, ctx, instrumentID)) {
    if (auto after = cardDocuments(*again)) {
      const otherMatch now = otherFindVerification(*after, row);
      const bool intact = otherContainsDocuments(*after, *before);
      // The document is present once and the earlier ones are unchanged, which outweighs an error
      // reported by the save.
      if (now.found && intact) return {};
      // A rejection is passed on as one only when the card agrees with it: no such document, no
      // conflict and nothing else altered. The caller then removes the receipt and the row can be
      // sent again.
      if (!now.found && !now.conflict && !saved && asOtherRejection(saved.error()) && intact) return saved;
    }
  }
  // A request FGIS refused (a 429 after too many requests, say) applied
  // nothing, whatever a read-back that may be refused as well shows.
  if (!saved) {
    if (const otherRejection* r = asOtherRejection(saved.error()); r && r->refusedRequest) return saved;
  }
  if (saved) return Fail(std::string(errNotProven));
  // The save's text only: a rejection that the card does not prove must not
  // count as one (its receipt stays "pending").
  return Fail(text::JoinSentences(errNotProven, saved.error().Text()));
}

// Takes one row through its stages: the FGIS write, a "confirmed" receipt, a second look at the
// laboratory's row, and the mark there. Each failure returns at the stage reached, and the receipt
// left behind decides where the next run resumes.
Status sendOtherRow(Session& s, const Context& ctx, std::string_view kind, const otherRow& row, syncReceipts& journal) {
  auto card = parseDecimal(otherScalar(&row.FID), 32);
  if (!card || *card <= 0) return Fail(std::string(errNoCard));
  const auto start = otherDate(row.Start);
  const auto end = otherDate(row.End);
  // The tuples compare by date, so a period that starts and ends on the same day is accepted.
  if (!start || !end || *end < *start) return Fail(std::string(errPeriod));

  const std::string print = row.fingerprint();
  const std::optional<syncReceipt> receipt = journal.get(kind, row.ID);
  // The earlier attempt used other data, so neither its result nor a new write can be matched to
  // this row. The receipt stays in place.
  if (receipt && receipt->number != print) return Fail(std::string(errChanged));

  // With a "confirmed" receipt FGIS is not contacted at all, and the run goes straight to marking
  // the laboratory's row. This is the path after a run that wrote to FGIS but failed to save the
  // mark.
  if (!receipt || receipt->phase != "confirmed") {
    const markPendingFunc markPending = [&]() -> Status {
      return journal.put(kind, row.ID, syncReceipt{.phase = "pending", .externalId = *card, .number = print});
    };
    Status written;
    if (kind == kVerification) {
      written = submitVerification(s, ctx, row, *card, receipt.has_value(), markPending);
    } else if (receipt) {
      // Absences have no read-back that could settle an earlier attempt, so one with a "pending"
      // receipt is refused instead of being sent twice.
      written = Fail(std::string(errAbsenceUnknown));
    } else {
      written = submitAbsence(s, ctx, row, *card, markPending);
    }
    if (!written) {
      // A rejection means that nothing was stored, so the receipt goes and a later run may try
      // again. Other failures leave the receipt as it is. If the removal fails, its error is
      // returned in place of the rejection.
      if (asOtherRejection(written.error())) {
        if (auto removed = journal.remove(kind, row.ID); !removed) return removed;
      }
      return written;
    }
    // Stored before the laboratory server is touched, so that a failure from here on does not lead
    // to a second FGIS write.
    if (auto st = journal.put(kind, row.ID, syncReceipt{.phase = "confirmed", .externalId = *card, .number = print});
        !st) {
      return st;
    }
  }

  // The row may have been edited while FGIS was being written. It is read again and must have the
  // same fingerprint, or the mark would cover data that was never sent.
  auto again = otherRows(s, ctx, kind, {row.ID});
  if (!again) return std::unexpected(again.error());
  auto it = again->find(row.ID);
  if (it == again->end() || it->second.fingerprint() != print) return Fail(std::string(errLabChanged));

  const json::Value input(Message{{"action", fmt::format("save_{}s", kind)}, {"id", row.ID}});
  Message reply;
  auto marked = s.Veltrin(ctx, syncRoute, &input, intoMessage(reply));
  // The receipt stays "confirmed" here, so the next run repeats only the check and the mark.
  if (!marked || asBool(memberOf(reply, "ok")) != true) return Fail(std::string(errLabUnmarked));
  // Removed last, once both sides hold the record. Removing it earlier would lose the proof of the
  // FGIS write if marking failed.
  return journal.remove(kind, row.ID);
}

// Checks the whole command before reading or sending anything, then works through the rows one by
// one. A failed row is reported on that row and the job goes on; only a bad command, the journal,
// a failed list read or cancellation ends it with an error.
Status otherData(Session& session, const Context& ctx, const Message& cmd, const Emit& emit) {
  const json::Array* list = asArray(memberOf(cmd, "list"));
  // The limit applies to the list as received, before repeated keys are dropped.
  if (!list || list->empty() || list->size() > 1000) return Fail(std::string(errBadList));
  std::map<std::string, std::vector<int64_t>> ids;
  std::set<std::pair<std::string, int64_t>> seen;
  for (const json::Value& item : *list) {
    auto key = otherKey(item);
    if (!key) return Fail(std::string(errBadKey));
    // A repeated key is processed once, and the total shown to the user counts distinct keys only.
    if (seen.insert(*key).second) ids[key->first].push_back(key->second);
  }
  const size_t total = seen.size();

  auto opened = openReceipts(session);
  if (!opened) return std::unexpected(opened.error());
  syncReceipts& journal = opened->journal;  // the lock is released with `opened`

  const json::Value* messIDValue = memberOf(cmd, "messID");
  const json::Value messID = messIDValue ? *messIDValue : json::Value();
  {
    Message m = editMessage(messID);
    m.Set("mess", "Подготовка сведений");
    m.Set("proc", 0);
    emit(m);
  }

  size_t done = 0;
  size_t failed = 0;
  // Verifications are handled before absences whatever their order in the list; within a kind the
  // requested order is kept.
  for (std::string_view kind : {kVerification, kVocation}) {
    auto kindIDs = ids.find(std::string(kind));
    if (kindIDs == ids.end()) continue;
    auto rows = otherRows(session, ctx, kind, kindIDs->second);
    // This ends the job even when rows of the first kind are already done; their messages have
    // been sent and their results stand.
    if (!rows) return std::unexpected(rows.error());
    for (int64_t id : kindIDs->second) {
      // Cancellation is checked between rows, before the next one is started.
      if (auto stopped = ctx.Err()) return Fail(*stopped);
      const std::string key = fmt::format("{}-{}", kind, id);
      auto row = rows->find(id);
      Status result = row == rows->end() ? Status(Fail(std::string(errRowMissing)))
                                         : sendOtherRow(session, ctx, kind, row->second, journal);
      Message m;
      if (result) {
        m.Set("cmd", "removeRow");
        m.Set("tab", std::string(otherTab));
        m.Set("id", key);
      } else {
        ++failed;
        m.Set("cmd", "setData");
        m.Set("tab", std::string(otherTab));
        m.Set("id", key);
        m.Set("col", "description");
        // The session's credentials never reach the row, as they never reach
        // a protocol result.
        m.Set("val", redactProtocolError(session, result.error().Text()));
      }
      emit(m);
      ++done;
      Message progress = editMessage(messID);
      progress.Set("mess", fmt::format("Обработано {} из {}", done, total));
      // Integer percent: of three rows the first gives 33, the second 66 and the third 100. The
      // total cannot be zero, since the list is not empty and every key in it was valid.
      progress.Set("proc", static_cast<int64_t>(done * 100 / total));
      emit(progress);
    }
  }

  Message summary = editMessage(messID);
  summary.Set("proc", 100);
  // Failed rows do not fail the job. They turn the summary into a warning that has no "hide"
  // value: with 2 failures among 5 it reports 3 of 5 confirmed and 2 to be checked.
  if (failed == 0) {
    summary.Set("color", "success");
    summary.Set("mess", fmt::format("Подтверждено {} из {}", total, total));
    summary.Set("hide", 3000);
  } else {
    summary.Set("color", "warning");
    summary.Set("mess", fmt::format("Подтверждено {} из {}. Требуют проверки: {}", total - failed, total, failed));
  }
  emit(summary);
  return {};
}

}  // namespace veltrin::quillon
