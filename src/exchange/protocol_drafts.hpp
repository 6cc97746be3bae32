// The FGIS protocol draft showcase: its query, and the "getDrafts" list
// completed with the laboratory server's rows.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillon/message.hpp"

namespace veltrin::quillon {

// The showcase query for drafts: `limit` rows from the first, filtered by
// `number` when it is not empty.
Message protocolDraftQuery(int64_t limit, std::string_view number);

// Texts of the draft list.
inline constexpr std::string_view errDraftsRequest = "Не удалось получить черновики ФГИС";
inline constexpr std::string_view errDraftsUnconfirmed = "ФГИС не подтвердил список черновиков";
inline constexpr std::string_view errDraftsInfoRequest = "Не удалось дополнить черновики сведениями Veltrin";
inline constexpr std::string_view errDraftsInfoUnconfirmed = "Veltrin не подтвердил сведения о черновиках";

}  // namespace veltrin::quillon
