// Publishing an FGIS protocol draft ("publicPro") and deleting one
// ("removeProt"): the FGIS write made exactly once through the
// reconciliation journal, and the laboratory server's side after it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/receipts.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view publishAction = "publicPro";
inline constexpr std::string_view removeAction = "removeProt";

inline constexpr std::string_view errDraftUnconfirmedCard = "ФГИС вернула неподтверждённую карточку черновика";
inline constexpr std::string_view errDraftNeedsCheck = "Нужна сверка результата во ФГИС для черновика";
inline constexpr std::string_view errDraftIncompleteReceipt = "В журнале сверки обнаружена неполная запись";
inline constexpr std::string_view errDraftNotReadForRemoval = "ФГИС не подтвердила черновик для удаления";
inline constexpr std::string_view errDraftNotADraft = "Во ФГИС запись {} не является черновиком";
inline constexpr std::string_view errDraftCancelled = "Операция прервана до изменения черновика";
inline constexpr std::string_view errDraftRefused = "ФГИС отклонила изменение черновика";
inline constexpr std::string_view errDraftUnconfirmed =
    "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки";
inline constexpr std::string_view errPublishNotSaved = "ФГИС опубликовал запись {}, но Veltrin не подтвердил статус";
inline constexpr std::string_view errUnlinkNotAcknowledged = "Veltrin не подтвердил снятие связи с черновиком ФГИС {}";
inline constexpr std::string_view errUnlinkUndetermined =
    "Не удалось сверить снятие связи в Veltrin для черновика ФГИС {}";
inline constexpr std::string_view errUnlinkStillLinked = "Veltrin сохраняет связь с удалённым черновиком ФГИС {}";

// The answer of one FGIS write and its read-back.
struct protocolDraftChangeResult {
  bool confirmed = false;  // FGIS shows the change
  bool refused = false;    // FGIS refused the write: nothing was applied
  std::string number;      // the protocol number read from the reply
  std::string detail;      // why it is not confirmed
};

// An FGIS protocol card as read: the card when one came (also with an
// error when it is not the requested one or reports a failure), and the
// error of the read.
struct protocolDraftCard {
  std::optional<Message> card;
  std::optional<Error> err;
};

class Session;

// Publishes or deletes the FGIS record `id` (one id of a "publicPro" or
// "removeProt" batch), resuming from the journal's receipt when there is one.
protocolOutcome changeProtocolDraft(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                    syncReceipts& journal);

// GET of the FGIS card of `id`.
protocolDraftCard protocolDraftDetails(Session& session, const Context& ctx, int64_t id);

// The FGIS write ("/send" or DELETE) and, for a delete, the read-back.
protocolDraftChangeResult requestProtocolDraftChange(Session& session, const Context& ctx, std::string_view action,
                                                     int64_t id);

// The laboratory server's side of a change confirmed in FGIS, and the end of
// the receipt.
protocolOutcome saveProtocolDraftChange(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                        syncReceipts& journal);

// The laboratory protocol linked to the FGIS record `id`: (0, true) none,
// (pid, true) that one, (0, false) undetermined.
std::pair<int64_t, bool> readDraftLocalID(Session& session, const Context& ctx, int64_t id);

// True when the trimmed raw reply is one of the bodies that carry nothing:
// "", "null", "[]", "{}" (and "true" when `trueIsEmpty`).
bool protocolEmptyReply(std::string_view raw, bool trueIsEmpty);

// True when the card is still a draft: "requisites" "dataStatus" "id" 20
// and no publish date.
bool protocolCardIsDraft(const Message& card);

}  // namespace veltrin::quillon
