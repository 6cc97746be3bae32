// The frame of the writing protocol commands ("sendProt", "publicPro",
// "removeProt"): ids in order, progress, one "protocolResult" per id, grid
// updates, stops only between ids, and the batch summary. The work on one id
// is an operation handed in, so the frame holds no network code of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/records.hpp"
#include "quillon/request_technical.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view errProtocolsUnknown = "Неизвестная операция с протоколами";
inline constexpr std::string_view errProtocolsEmpty = "Выберите протоколы для обработки";
inline constexpr std::string_view stopBeforeProtocol = "Обработка остановлена до начала работы с этим протоколом";
inline constexpr std::string_view stopFGISExpired = "Сессия ФГИС истекла. Подключитесь к ФГИС повторно";
inline constexpr std::string_view stopVeltrinExpired = "Сессия Veltrin истекла. Войдите в Veltrin повторно";
inline constexpr std::string_view stopJournalFailed = "Обработка остановлена из-за ошибки локального журнала сверки. ";

// Sends a progress message: text, percent, extra keys copied in.
using protocolProgress = std::function<void(std::string_view text, int percent, const Message& extra)>;
// The work on one id.
using protocolOperation = std::function<protocolOutcome(int64_t id)>;

// The operation of a batch and the release of what its preparation holds
// (never absent).
struct protocolBatch {
  protocolOperation operation;
  std::function<void()> release = [] {};
};

// What the frame needs of the job around it.
struct protocolFrameHooks {
  // The session's expiry state (sessionLive, sessionFGISExpired, sessionVeltrinExpired).
  std::function<uint32_t()> expiry = [] { return 0u; };
  // Credentials masked in every "message".
  std::vector<std::string> credentials;
  // The job's recorder: cleared before each id, read for "_technical".
  std::shared_ptr<protocolTechnical> recorder;
  // Opens the reconciliation journal; its error text stops every id before
  // it starts.
  std::function<Status()> openJournal = [] { return Status{}; };
  // Closes the journal and its lock once no id will be written any more:
  // before the ids left unstarted are told, so another job may write while
  // they are (a not-started result means the batch's writing is over).
  std::function<void()> closeJournal = [] {};
  // Chooses the per-id operation once the journal is open; may send progress.
  std::function<protocolBatch(const protocolProgress&)> prepare;
};

// "success text" of a command.
std::string_view protocolSuccessMessage(std::string_view command);

// Runs a writing command over `ids` (at least one). Never fails: every id
// gets a result and the batch a summary.
void runProtocolBatch(const Context& ctx, std::string_view command, const json::Value& messID,
                      const std::vector<int64_t>& ids, const protocolFrameHooks& hooks, const Emit& emit);

}  // namespace veltrin::quillon
