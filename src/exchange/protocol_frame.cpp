#include "exchange/protocol_frame.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "exchange/protocol_notices.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view legacyMessage =
    "Черновик удалён во ФГИС. Veltrin принял запрос снятия связи без квитанции. Обновите список в Veltrin и "
    "проверьте, что протокол вернулся к публикации";

struct noticeLabels {
  std::string_view title;
  std::string_view verb;
};

noticeLabels protocolNoticeLabels(std::string_view command) {
  if (command == "publicPro") return {"Публикация протоколов", "Опубликовано"};
  if (command == "removeProt") return {"Удаление черновиков", "Удалено"};
  return {"Отправка протоколов", "Отправлено"};
}

}  // namespace

std::string_view protocolSuccessMessage(std::string_view command) {
  if (command == "publicPro") return "ФГИС подтвердила публикацию, Veltrin подтвердил статус";
  if (command == "removeProt") return "Черновик удалён во ФГИС, связь в Veltrin снята";
  return "Черновик подтверждён во ФГИС и связан с протоколом в Veltrin";
}

void runProtocolBatch(const Context& ctx, std::string_view command, const json::Value& messID,
                      const std::vector<int64_t>& ids, const protocolFrameHooks& hooks, const Emit& emit) {
  const bool sending = command == "sendProt";
  const int n = static_cast<int>(ids.size());

  const protocolProgress progress = [&](std::string_view text, int percent, const Message& extra) {
    Message m;
    m.Set("cmd", "editMessage");
    m.Set("messID", messID);
    m.Set("mess", escapeHTML(text));
    m.Set("proc", percent);
    for (const auto& [key, value] : extra) m.Set(key, value);
    emit(m);
  };

  int succeeded = 0, failed = 0, uncertain = 0, legacy = 0, processed = 0;
  std::optional<Message> singleResult;

  const auto sendResult = [&](int64_t id, const protocolOutcome& outcome, bool started, bool notStarted) {
    Message r;
    r.Set("cmd", "protocolResult");
    r.Set("operation", command);
    r.Set("id", id);
    r.Set("ok", !outcome.err.has_value());
    if (!sending) {
      r.Set("externalId", id);
    } else if (outcome.externalID > 0) {
      r.Set("externalId", outcome.externalID);
    }
    if (!outcome.number.empty()) r.Set("protocolNumber", outcome.number);
    if (outcome.err) {
      r.Set("message", redactProtocolError(hooks.credentials, outcome.err->Text()));
      if (sending) {
        Message grid;
        grid.Set("cmd", "setData");
        grid.Set("tab", "FGISProList");
        grid.Set("col", "fsa_status");
        grid.Set("id", id);
        grid.Set("val", 2);
        emit(grid);
      }
    } else {
      r.Set("message", protocolSuccessMessage(command));
    }
    if (notStarted) r.Set("notStarted", true);
    if (outcome.legacyACK) {
      r.Set("legacyAck", true);
      r.Set("message", legacyMessage);
    }
    if (outcome.uncertain) r.Set("uncertain", true);
    if (started && (outcome.err || outcome.uncertain || outcome.legacyACK) && hooks.recorder &&
        !hooks.recorder->last.Path.empty()) {
      if (auto technical = json::ToValue(hooks.recorder->last); technical) r.Set("_technical", *technical);
    }
    if (started) {
      if (outcome.legacyACK) {
        ++legacy;
      } else if (outcome.uncertain) {
        ++uncertain;
      } else if (outcome.err) {
        ++failed;
      } else {
        ++succeeded;
      }
    }
    if (n == 1) singleResult = r;
    emit(r);
  };

  progress("Подготовка протоколов", 0, {});

  std::string stopReason;
  protocolBatch batch;
  if (auto opened = hooks.openJournal(); !opened) {
    stopReason = opened.error().Text();
  } else {
    batch = hooks.prepare(progress);
    if (!batch.release) batch.release = [] {};
    for (int i = 0; i < n; ++i) {
      if (ctx.Done()) {
        stopReason = stopBeforeProtocol;
        break;
      }
      if (const uint32_t state = hooks.expiry(); state == sessionFGISExpired) {
        stopReason = stopFGISExpired;
        break;
      } else if (state == sessionVeltrinExpired) {
        stopReason = stopVeltrinExpired;
        break;
      }
      const int64_t id = ids[static_cast<size_t>(i)];
      const std::string subject = sending ? fmt::format("Протокол {}", id) : fmt::format("Запись ФГИС {}", id);
      progress(fmt::format("{}, {} из {}", subject, i + 1, n), i * 100 / n, {});
      if (hooks.recorder) hooks.recorder->last = {};
      const protocolOutcome outcome = batch.operation(id);
      ++processed;
      if (!outcome.err) {
        Message grid;
        if (sending) {
          grid.Set("cmd", "changeIco");
          grid.Set("tab", "FGISProList");
          grid.Set("col", "status");
          grid.Set("id", id);
          grid.Set("val", 20);
        } else {
          grid.Set("cmd", "removeRow");
          grid.Set("tab", "FGISdraftList");
          grid.Set("id", id);
        }
        emit(grid);
      }
      sendResult(id, outcome, true, false);
      if (outcome.stopBatch) {
        stopReason = std::string(stopJournalFailed) + (outcome.err ? outcome.err->Text() : std::string());
        break;
      }
    }
  }

  for (int i = processed; i < n; ++i) {
    protocolOutcome skipped;
    skipped.err = Error(stopReason);
    sendResult(ids[static_cast<size_t>(i)], skipped, false, true);
  }

  const noticeLabels labels = protocolNoticeLabels(command);
  const std::string_view verb = (uncertain > 0 || legacy > 0) ? std::string_view("Подтверждено") : labels.verb;
  std::string text = fmt::format("{} {} из {}.", verb, succeeded, n);
  Message extra;
  extra.Set("title", labels.title);
  extra.Set("succeeded", succeeded + legacy);
  extra.Set("failed", failed + uncertain);
  extra.Set("notStarted", n - processed);
  if (succeeded == n) {
    extra.Set("color", "success");
    extra.Set("ico", "fas fa-check fa-lg");
    extra.Set("hide", 3000);
  } else {
    extra.Set("color", "danger");
    extra.Set("ico", "fas fa-exclamation-triangle fa-lg");
    text += " " + protocolNoticeDetails(singleResult ? &*singleResult : nullptr, failed, uncertain, legacy,
                                        n - processed);
  }
  if (legacy > 0) extra.Set("legacyAck", true);
  if (uncertain > 0) extra.Set("uncertain", true);
  progress(text, processed * 100 / n, extra);

  if (!sending && !ctx.Done() && uncertain == 0) {
    Message reload;
    reload.Set("cmd", "getDraft");
    emit(reload);
  }
  batch.release();
}

}  // namespace veltrin::quillon
