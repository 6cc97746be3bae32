// Import of measuring instruments from their FGIS cards into the laboratory
// server, one after another, with a progress line, one message per
// instrument and a closing summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace veltrin::quillon {

// The validated instrument ids of an "importSI" command's "list" for the run
// named `operationID`, and the failure text (empty when none): no operation
// id or no list, an invalid item (with the ids read before it), or no id.
std::pair<std::vector<int64_t>, std::string> equipmentImportIDs(const json::Value* list, std::string_view operationID);

// A laboratory "mess" shown to the user: 1 to 1024 bytes without < > & " '
// CR or LF.
bool usableImportMessage(const json::Value* mess);

// The whole percentage of done out of total, halves away from zero.
int64_t roundedPercent(int64_t done, int64_t total);

inline constexpr std::string_view errNoImportOperation = "Не указана операция импорта";
inline constexpr std::string_view errBadInstrumentID = "Некорректный идентификатор СИ";
inline constexpr std::string_view errNoInstruments = "Не выбраны СИ";
inline constexpr std::string_view errImportStopped = "Импорт прерван";
inline constexpr std::string_view errInstrumentCard = "Не удалось получить сведения об СИ";
inline constexpr std::string_view errImportUnconfirmed = "Сервер не подтвердил импорт СИ";

}  // namespace veltrin::quillon
