/*
 * Runs a writing command over a list of ids: opens the journal, has the hooks prepare the
 * operation, applies it to one id after another and closes with a summary. A stop reason travels
 * as a string: empty means that no id was left out, any other text becomes the error of the ids
 * not started. sendResult both reports an outcome and feeds the counters, so the summary must come
 * after the last result. A run object serves one call, since it keeps references to the caller's
 * arguments and its counters are not reset.
 */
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

// A command other than the two named here gets the sending labels.
noticeLabels protocolNoticeLabels(std::string_view command) {
  if (command == "publicPro") return {"Публикация протоколов", "Опубликовано"};
  if (command == "removeProt") return {"Удаление черновиков", "Удалено"};
  return {"Отправка протоколов", "Отправлено"};
}

// One run of a writing command over its ids: the progress line, one result
// per id, the grid updates, and the counts the summary is made of.
class protocolBatchRun {
 public:
  protocolBatchRun(const Context& ctx, std::string_view command, const json::Value& messID,
                   const std::vector<int64_t>& ids, const protocolFrameHooks& hooks, const Emit& emit)
      : ctx_(ctx),
        command_(command),
        messID_(messID),
        ids_(ids),
        hooks_(hooks),
        emit_(emit),
        sending_(command == "sendProt"),
        n_(static_cast<int>(ids.size())) {}

  void run() {
    progress("Подготовка протоколов", 0, {});
    protocolBatch batch;
    std::string stopReason;
    // When the journal does not open, nothing is prepared and processed_ stays 0, so every id is
    // reported as not started with the journal's error.
    if (auto opened = hooks_.openJournal(); !opened) {
      stopReason = opened.error().Text();
    } else {
      batch = hooks_.prepare(
          [this](std::string_view text, int percent, const Message& extra) { progress(text, percent, extra); });
      // The hook may hand back an empty function, and calling that would throw.
      if (!batch.release) batch.release = [] {};
      stopReason = runIDs(batch.operation);
    }
    // The writing is over: the scans and the journal go before the ids left
    // unstarted are told, however many they are.
    if (batch.release) batch.release();
    // Replaced by an empty action so that the call at the end of run does not release the same
    // resources twice.
    batch.release = [] {};
    hooks_.closeJournal();
    // processed_ is also the index of the first id not started: with 5 ids and a stop after 2,
    // indexes 2 to 4 are told here.
    for (int i = processed_; i < n_; ++i) {
      protocolOutcome skipped;
      skipped.err = Error(stopReason);
      sendResult(ids_[static_cast<size_t>(i)], skipped, false, true);
    }
    summarize();
    // The draft list is reloaded only after a draft command that was not cancelled and left no
    // outcome uncertain.
    if (!sending_ && !ctx_.Done() && uncertain_ == 0) {
      Message reload;
      reload.Set("cmd", "getDraft");
      emit_(reload);
    }
    batch.release();
  }

 private:
  void progress(std::string_view text, int percent, const Message& extra) {
    Message m;
    m.Set("cmd", "editMessage");
    m.Set("messID", messID_);
    // Only the text is escaped here; the values in extra go in unchanged.
    m.Set("mess", escapeHTML(text));
    m.Set("proc", percent);
    for (const auto& [key, value] : extra) m.Set(key, value);
    emit_(m);
  }

  // Works through the ids in order until one gives a reason to stop;
  // returns that reason, empty when every id was processed.
  std::string runIDs(const protocolOperation& operation) {
    for (int i = 0; i < n_; ++i) {
      if (std::string reason = stopBeforeNext(); !reason.empty()) return reason;
      const int64_t id = ids_[static_cast<size_t>(i)];
      const std::string subject = sending_ ? fmt::format("Протокол {}", id) : fmt::format("Запись ФГИС {}", id);
      // The percentage covers the ids already finished: the third of 4 shows 2 * 100 / 4 = 50.
      progress(fmt::format("{}, {} из {}", subject, i + 1, n_), i * 100 / n_, {});
      // Without this, a failure that made no request would carry the technical details of the
      // preceding id.
      if (hooks_.recorder) hooks_.recorder->last = {};
      const protocolOutcome outcome = operation(id);
      // Counted as soon as the operation returns, so an id that stops the batch is not told again
      // as not started.
      ++processed_;
      if (!outcome.err) updateGrid(id);
      sendResult(id, outcome, true, false);
      // Tested after the result is sent: the id that caused the stop keeps its own outcome, and
      // the ids after it get this reason.
      if (outcome.stopBatch) {
        return std::string(stopJournalFailed) + (outcome.err ? outcome.err->Text() : std::string());
      }
    }
    return {};
  }

  // Why no further id may start: the job was stopped or the session expired.
  std::string stopBeforeNext() const {
    // Cancellation is tested before expiry, so its text wins when both hold.
    if (ctx_.Done()) return std::string(stopBeforeProtocol);
    const uint32_t state = hooks_.expiry();
    if (state == sessionFGISExpired) return std::string(stopFGISExpired);
    if (state == sessionVeltrinExpired) return std::string(stopVeltrinExpired);
    return {};
  }

  // The grid row of an id done: a sent protocol changes its icon, a changed
  // draft leaves the draft list.
  void updateGrid(int64_t id) {
    Message grid;
    if (sending_) {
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
    emit_(grid);
  }

  // started lets the outcome into the counters and allows technical details; notStarted only marks
  // the message. An id that never ran must not be counted, as the summary derives those from n_ -
  // processed_.
  void sendResult(int64_t id, const protocolOutcome& outcome, bool started, bool notStarted) {
    Message r;
    r.Set("cmd", "protocolResult");
    r.Set("operation", command_);
    r.Set("id", id);
    r.Set("ok", !outcome.err.has_value());
    if (!sending_) {
      // Outside sending, the id handed in is itself the FGIS record's id.
      r.Set("externalId", id);
    } else if (outcome.externalID > 0) {
      r.Set("externalId", outcome.externalID);
    }
    if (!outcome.number.empty()) r.Set("protocolNumber", outcome.number);
    if (outcome.err) {
      // Error text may quote a request, so the credentials are masked before it leaves the frame.
      r.Set("message", redactProtocolError(hooks_.credentials, outcome.err->Text()));
      // This also marks the rows of ids that were never started, and goes out ahead of the result
      // itself.
      if (sending_) {
        Message grid;
        grid.Set("cmd", "setData");
        grid.Set("tab", "FGISProList");
        grid.Set("col", "fsa_status");
        grid.Set("id", id);
        grid.Set("val", 2);
        emit_(grid);
      }
    } else {
      r.Set("message", protocolSuccessMessage(command_));
    }
    if (notStarted) r.Set("notStarted", true);
    if (outcome.legacyACK) {
      r.Set("legacyAck", true);
      // Replaces the message chosen above, whether it was a success or an error text.
      r.Set("message", legacyMessage);
    }
    if (outcome.uncertain) r.Set("uncertain", true);
    // Attached only to a started id with a doubtful or failed outcome, and only if the recorder
    // noted a request path for it.
    if (started && (outcome.err || outcome.uncertain || outcome.legacyACK) && hooks_.recorder &&
        !hooks_.recorder->last.Path.empty()) {
      if (auto technical = json::ToValue(hooks_.recorder->last); technical) r.Set("_technical", *technical);
    }
    if (started) count(outcome);
    if (n_ == 1) singleResult_ = r;
    emit_(r);
  }

  // The order of the tests decides, as an outcome may carry several marks: one both uncertain and
  // with an error counts as uncertain. One counter grows per call, so the four add up to
  // processed_.
  void count(const protocolOutcome& outcome) {
    if (outcome.legacyACK) {
      ++legacy_;
    } else if (outcome.uncertain) {
      ++uncertain_;
    } else if (outcome.err) {
      ++failed_;
    } else {
      ++succeeded_;
    }
  }

  // The closing progress message with the batch's counts.
  void summarize() {
    const noticeLabels labels = protocolNoticeLabels(command_);
    const std::string_view verb = (uncertain_ > 0 || legacy_ > 0) ? std::string_view("Подтверждено") : labels.verb;
    std::string text = fmt::format("{} {} из {}.", verb, succeeded_, n_);
    Message extra;
    extra.Set("title", labels.title);
    // The text counts full successes only, while this field adds the legacy ones. Of 5 ids with 3
    // successes, 1 legacy and 1 uncertain, the text says 3 of 5, succeeded is 4 and failed is 1.
    extra.Set("succeeded", succeeded_ + legacy_);
    extra.Set("failed", failed_ + uncertain_);
    extra.Set("notStarted", n_ - processed_);
    // A single legacy or uncertain outcome is enough to turn the summary to the warning form.
    if (succeeded_ == n_) {
      extra.Set("color", "success");
      extra.Set("ico", "fas fa-check fa-lg");
      extra.Set("hide", 3000);
    } else {
      extra.Set("color", "danger");
      extra.Set("ico", "fas fa-exclamation-triangle fa-lg");
      text += " " + protocolNoticeDetails(singleResult_ ? &*singleResult_ : nullptr, failed_, uncertain_, legacy_,
                                          n_ - processed_);
    }
    if (legacy_ > 0) extra.Set("legacyAck", true);
    if (uncertain_ > 0) extra.Set("uncertain", true);
    // A stopped batch does not reach 100: 2 of 5 processed gives 40.
    progress(text, processed_ * 100 / n_, extra);
  }

  const Context& ctx_;
  const std::string_view command_;
  const json::Value& messID_;
  const std::vector<int64_t>& ids_;
  const protocolFrameHooks& hooks_;
  const Emit& emit_;
  const bool sending_;
  // Divides the percentages, so the list of ids must not be empty.
  const int n_;
  int succeeded_ = 0, failed_ = 0, uncertain_ = 0, legacy_ = 0, processed_ = 0;
  // Filled only in a batch of one, where the summary gives that result's reason and not counts.
  std::optional<Message> singleResult_;
};

}  // namespace

std::string_view protocolSuccessMessage(std::string_view command) {
  if (command == "publicPro") return "ФГИС подтвердила публикацию, Veltrin подтвердил статус";
  if (command == "removeProt") return "Черновик удалён во ФГИС, связь в Veltrin снята";
  return "Черновик подтверждён во ФГИС и связан с протоколом в Veltrin";
}

void runProtocolBatch(const Context& ctx, std::string_view command, const json::Value& messID,
                      const std::vector<int64_t>& ids, const protocolFrameHooks& hooks, const Emit& emit) {
  protocolBatchRun(ctx, command, messID, ids, hooks, emit).run();
}

}  // namespace veltrin::quillon
