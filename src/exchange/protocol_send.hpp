// Sending laboratory protocols to FGIS as drafts: checking the prepared
// packages, and the rules that reconcile a draft left behind by an
// interrupted send.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "quillon/receipts.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view errPreparedMissing =
    "Veltrin не вернул протокол в ответе на подготовку. Проверьте статус протокола и наличие связи с ФГИС в Veltrin";
inline constexpr std::string_view errPreparedUnexplained = "Veltrin отклонил подготовку протокола без пояснения";
inline constexpr std::string_view errPreparedNoNumber = "В подготовленном пакете Veltrin отсутствует номер протокола";
inline constexpr std::string_view errPreparedNoLaboratory =
    "В подготовленном пакете Veltrin отсутствуют сведения об аккредитованной лаборатории";

// One value of the laboratory server's prepared packages, accepted (err
// empty) or refused. A refused object comes back too, so that its number
// can still be reported.
struct preparedPackage {
  Message package;
  std::optional<Error> err;
};
preparedPackage preparedProtocol(const json::Value* value);

// The protocol number of a package: its "requisites" "protocolNumber" text.
std::string packageNumber(const Message& package);

// A date as YYYY-MM-DD from "YYYY-MM-DD" or "DD.MM.YYYY" (a time after a "T"
// or a blank at the 11th character is dropped); "" when it is neither.
std::string protocolDate(const json::Value* value);

// True when an FGIS draft card is the draft a "pending" send entry points
// at: the card's id is `candidate`, and its number, date and scan id are the
// entry's exactly, and it carries no publish date.
bool protocolDraftMatches(const Message& card, int64_t candidate, const syncReceipt& entry);

}  // namespace veltrin::quillon
