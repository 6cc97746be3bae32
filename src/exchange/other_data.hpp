// "sendOtherData": verification and absence records of the laboratory server
// written into FGIS exactly once. A verification becomes a document on the
// instrument's FGIS card (the card's edit form rebuilt in full and read back);
// an absence is added to the employee's FGIS card.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "quillon/records.hpp"
#include "quillon/receipts.hpp"

namespace veltrin::quillon {

class Session;

inline constexpr std::string_view otherTab = "FGISOtherList";

// One laboratory record, fields in the order of the laboratory's JSON.
struct otherRow {
  int64_t ID = 0;      // "id": above 0
  json::Value FID;     // "fid": the FGIS card id; a JSON number is read as a double
  std::string Number;  // "nsvid"
  std::string Start;   // "v_start"
  std::string End;     // "v_end"
  std::string Reason;  // "reason": number text, empty when absent

  // Lower-case hex SHA-256 of the five quoted values joined by "|". Stored in
  // receipts: the same data must give the same text in every version.
  std::string fingerprint() const;
};

// The record reader ("Veltrin вернул некорректный ID записи" for a bad "id").
Result<otherRow> readOtherRow(const json::Value& value);

// Text of a value: a text or number text unchanged, "" for anything else.
std::string otherScalar(const json::Value* value);

// A double in its shortest round-trip digits, written without exponent
// (1500 for 1.5e3, 0.5, 12345678901234567000 for 1.2345678901234567e19).
std::string otherPlainDouble(double value);

// FGIS refused a save, so nothing was applied: it answered with status
// "fail", or refused the request itself with one of the statuses of
// protocolWriteRefused (a 429 "Too Many Requests" among them).
struct otherRejection {
  std::string caption;          // already readable
  bool refusedRequest = false;  // the request itself was refused (an HTTP status)
  std::string text() const;
};
Error newOtherRejection(std::string caption);
// The rejection of a save request that FGIS refused with `refusal`'s status.
Error newOtherRequestRejection(const Error& refusal);
// The rejection anywhere in the chain of `err`, or nullptr.
const otherRejection* asOtherRejection(const Error& err);

// The mark-pending step of one record: writes its "pending" receipt.
using markPendingFunc = std::function<Status()>;

// Records of `kind` ("verification" or "vocation") by their own id.
Result<std::map<int64_t, otherRow>> otherRows(Session& s, const Context& ctx, std::string_view kind,
                                              const std::vector<int64_t>& ids);

// One record written to FGIS, confirmed and marked on the laboratory side.
Status sendOtherRow(Session& s, const Context& ctx, std::string_view kind, const otherRow& row, syncReceipts& journal);

Status submitAbsence(Session& s, const Context& ctx, const otherRow& row, int64_t employeeID,
                     const markPendingFunc& markPending);
Status submitVerification(Session& s, const Context& ctx, const otherRow& row, int64_t instrumentID,
                          bool receiptExisted, const markPendingFunc& markPending);
// The FGIS save of both kinds: `form` as the single multipart text field "json".
Status saveOtherForm(Session& s, const Context& ctx, std::string_view route, const Message& form);

// The absence form of the record (reason as the integer `reason`).
Message otherAbsenceForm(const otherRow& row, int64_t reason);

struct otherMatch {
  bool found = false;
  bool conflict = false;
};
otherMatch otherFindVerification(const json::Array& documents, const otherRow& row);
// Every `before` document is in `after` with the same cells.
bool otherContainsDocuments(const json::Array& after, const json::Array& before);
json::Array otherBlock(std::string_view alias, const json::Array& rows, const std::vector<std::string_view>& fields);
Result<Message> otherVerificationForm(const Message& card, const json::Array& documents, const otherRow& row,
                                      int64_t instrumentID);

// A key of the command's "list" ("vocation-07"): kind and id, or nullopt.
std::optional<std::pair<std::string, int64_t>> otherKey(const json::Value& item);
// "dd.mm.yyyy" with a real calendar date: (year, month, day).
std::optional<std::tuple<int, int, int>> otherDate(std::string_view text);

}  // namespace veltrin::quillon
