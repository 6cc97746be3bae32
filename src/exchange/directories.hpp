// The FGIS staff and instrument lists of the laboratory's registry record:
// the command dispatch of the directory jobs, the request tag and the reader
// of a list reply.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::quillon {

// The command's request tag: the value when it is a text matching
// ^[a-zA-Z0-9_-]{8,80}$, else empty.
std::string directoryRequestID(const json::Value* value);

// The rows of an FGIS list reply, in reply order: a JSON array of row
// objects, or an object whose member values are the rows (member names
// unused). `reply` is the decoded body, nullptr for an empty one. Every row
// is an object with a non-null "id"; with `testIDs` the id must also pass
// directoryPositiveID. The first fault decides the error text.
Result<json::Array> decodeDirectoryRows(const json::Value* reply, bool testIDs);

// Texts of the directory jobs.
inline constexpr std::string_view errUnknownDirectoryCommand = "Неизвестная команда справочников";
inline constexpr std::string_view errNoFGISLaboratory = "Не выбрана лаборатория ФГИС";
inline constexpr std::string_view errDirectoryUnreadable = "Не удалось получить справочник ФГИС";
inline constexpr std::string_view errDirectoryRow = "ФГИС вернул некорректный справочник";
inline constexpr std::string_view errDirectoryInstrumentID = "ФГИС вернул некорректный список СИ";

}  // namespace veltrin::quillon
