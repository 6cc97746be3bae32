// The job runner: one admitted job on its own task, the watch over every
// message the job sends, the messages held until the job is released, and
// the job's journal events.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "bridge/bridge.hpp"
#include "core/sentence.hpp"
#include "core/sha256.hpp"
#include "core/json_record.hpp"
#include "exchange/jobs.hpp"
#include "exchange/other_data.hpp"
#include "quillon/exchange_capture.hpp"
#include "quillon/exchange_capture_redact.hpp"
#include "quillon/request_technical.hpp"
#include "web/html_entities.hpp"

namespace veltrin::quillon {

namespace {

// The first text is used when the job's context is done before its handler runs, the second when a
// stop is seen at closing. The third goes to protocols still pending after a job that neither
// failed nor was stopped.
constexpr std::string_view stoppedBeforeStartText = "Задание остановлено до начала обработки";
constexpr std::string_view stoppedText = "Задание остановлено. Проверьте уже выполненные действия";
constexpr std::string_view noResultText = "По протоколу не получен результат. Проверьте его состояние";

bool isString(const json::Value* value, std::string_view text) {
  const std::string* s = asString(value);
  return s && *s == text;
}

// "proc" as a decimal integer from 0 to 100.
std::optional<int> progressOf(const json::Value* value) {
  // from_chars must read the text to its last character, so "50" gives 50, while "50%", "5.5" and
  // "101" give no progress at all.
  std::string text = sessionText(value);
  if (text.empty()) return std::nullopt;
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 0 || n > 100) return std::nullopt;
  return n;
}

// Message texts meant for the page carry HTML entities, but the journal keeps plain text, so
// "&amp;" becomes "&" here. recordUnstarted goes the other way with escapeHTML.
std::string decodedText(const Message& message, std::string_view key) {
  return web::UnescapeHTML(sessionText(memberOf(message, key)));
}

// The proxy's password in every form it may be echoed in, replaced in every
// text a job shows or journals: FGIS, the laboratory server or the proxy
// itself may repeat it in any text, and the program never stores it.
class proxyScrub {
 public:
  // A session without a Client yields an empty secret list, which empty() reports so that
  // proxyScrubbed can skip the copying.
  explicit proxyScrub(const Session& session)
      : redactor_(session.Client ? proxySecretTexts(session.Client->Options().proxy) : std::vector<std::string>{}) {}

  bool empty() const { return redactor_.secrets().empty(); }
  // Walks the value recursively and rewrites strings in place. Numbers, booleans and null stay as
  // they are, and so do the names of object members.
  void apply(json::Value& value) const {
    if (std::string* s = value.AsString()) {
      *s = redactor_.replaceSecrets(*s);
    } else if (json::Array* items = value.AsArray()) {
      for (auto& item : *items) apply(item);
    } else if (json::Object* members = value.AsObject()) {
      apply(*members);
    }
  }
  void apply(Message& message) const {
    for (auto& member : message) apply(member.value);
  }
  void apply(Event& e) const {
    // An event's texts are scrubbed field by field, so a further field that can repeat a server's
    // words has to be added to this list.
    for (std::string* text : {&e.Text, &e.ProtocolNumber, &e.EquipmentName}) *text = redactor_.replaceSecrets(*text);
  }

 private:
  exchangeRedactor redactor_;
};

// A "messID" that is present but null counts as none. Callers dereference message.Find("messID")
// without a check of their own once this returned true.
bool hasMessID(const Message& message) {
  const json::Value* id = message.Find("messID");
  return id && !id->IsNull();
}

}  // namespace

// The state of one job, owned by its task.
struct bridgeJobState {
  std::function<void(const Event&)> record;                  // hands an event to the bridge's hooks
  std::function<void(const std::vector<Event>&)> recordAll;  // hands events that belong together
  // A reference, not a copy: the string must outlive the state. In runJob it is a local declared
  // before the state.
  const std::string& name;
  // The template of the job's journal events: progress, per-item and closing events start as
  // copies of it, so what is set here, such as Subject, reaches them too.
  Event event;
  // The protocols the job was asked to write; empty for commands that are not protocol writes. It
  // stays unchanged while `pending` shrinks, and closeJob compares the two sizes.
  std::vector<int64_t> ids;
  std::vector<int64_t> pending;
  std::vector<Message> finalMessages;
  // The last non-empty "mess" of an editMessage, decoded to plain text.
  std::string lastText;
  // Starts as success and can be replaced only by "danger" or "warning", so a later
  // success-coloured message does not hide an earlier problem.
  std::string level = "success";
  std::string firstFailure;
  bool importHasResults = false;
  std::shared_ptr<exchangeRecorder> recorder;

  // Items a stop left unstarted, journaled when the job closes as one entry
  // (unstartedItemsEvents): a batch stopped early has as many of them as it
  // has items left, and an entry for each would hold up the closing program
  // and push earlier outcomes out of the journal.
  std::vector<Event> unstarted;
  // Frees the writing slot once a protocol batch has said that its writing
  // is over (its first not-started result), so that other tabs may write
  // while the rest of the tail is told.
  std::function<void()> writingOver;

  // The event with the exchanges captured since the last one that took them.
  void takeExchanges(Event& ev) {
    // Snapshot and reset go together: the exchanges move to this event and the next one starts
    // from an empty recorder. Without the reset they would be journaled again with the next
    // result.
    if (recorder) {
      ev.Exchanges = recorder->snapshot();
      recorder->reset();
    }
  }
  void journalResult(Event ev) {
    takeExchanges(ev);
    record(ev);
  }
  void journalUnstarted() {
    if (unstarted.empty()) return;
    recordAll(unstartedItemsEvents(event, unstarted));
    unstarted.clear();
  }
  // An equipment import's result: those not started wait for the rest.
  void importResult(Event ev) {
    if (!ev.NotStarted) {
      journalResult(std::move(ev));
      return;
    }
    // The exchanges are taken now although the event is journaled later; left in the recorder,
    // they would be attached to the next item's result.
    takeExchanges(ev);
    unstarted.push_back(std::move(ev));
  }

  // Stands between a handler and the browser: it reads what the job's outcome will be from the
  // passing messages, journals protocol results and progress, then forwards the message.
  // closingEvent later works from the fields filled here.
  void intercept(const Message& incoming, const Emit& sendResult) {
    const std::string cmd = sessionText(memberOf(incoming, "cmd"));
    if (cmd == "protocolResult") {
      int64_t id = protocolID(memberOf(incoming, "id"));
      // Only a protocol still pending is journaled. With pending {5, 7}, a result for 5 leaves
      // {7}; a second result for 5 is still forwarded below but adds no event.
      if (auto it = std::find(pending.begin(), pending.end(), id); id != 0 && it != pending.end()) {
        pending.erase(it);
        Event e = protocolJournalEvent(event, id, incoming);
        if (e.NotStarted) {
          // `unstarted` is empty only at the first not-started result, so the writing slot is
          // given up once. The call must come before the push_back for this test to hold.
          if (unstarted.empty() && writingOver) writingOver();
          unstarted.push_back(std::move(e));
        } else {
          journalResult(std::move(e));
        }
      }
      Message outgoing = incoming;
      // protocolJournalEvent has already read "_technical" from the incoming message; the browser
      // gets a copy without it.
      outgoing.Erase("_technical");
      sendResult(outgoing);
      return;
    }
    if (cmd == "editMessage") {
      if (std::string text = decodedText(incoming, "mess"); !text.empty()) lastText = std::move(text);
      const json::Value* color = memberOf(incoming, "color");
      if (isString(color, "danger") || isString(color, "warning")) level = *asString(color);
      if (auto proc = progressOf(memberOf(incoming, "proc"))) {
        Event e = event;
        e.Level = "progress";
        e.Progress = *proc;
        if (!lastText.empty()) e.Text = lastText;
        // Progress goes straight to `record` and not through journalResult, so the captured
        // exchanges stay in the recorder for the result they belong to.
        record(e);
      }
    }
    // For sendOtherData the reason of a failure arrives as the description cell of a list row. The
    // first one is remembered, but it does not change `level`: closingEvent uses it only when
    // another message has raised the level.
    if (cmd == "setData" && name == "sendOtherData" && isString(memberOf(incoming, "tab"), "FGISOtherList") &&
        isString(memberOf(incoming, "col"), "description") && firstFailure.empty()) {
      firstFailure = sessionText(memberOf(incoming, "val"));
    }
    if (cmd == "error" || asBool(memberOf(incoming, "ok")) == false) {
      level = "warning";
      // Takes the first non-empty text in this order, and leaves a failure remembered from an
      // earlier message untouched.
      for (std::string_view key : {"mess", "title", "message"}) {
        if (!firstFailure.empty()) break;
        firstFailure = decodedText(incoming, key);
      }
    }
    sendResult(incoming);
  }
};

namespace {

// The job's closing journal event: stopped, failed, or what its messages
// said.
Event closingEvent(const bridgeJobState& state, bool stopped, const veltrin::Status& handled) {
  // A stop outranks the handler's own status, and a failed status outranks what the messages said.
  // A handler that returned success after the stop is therefore still closed as stopped.
  Event final = state.event;
  if (stopped) {
    final.Level = "warning";
    final.Text = std::string(stoppedText);
  } else if (!handled) {
    final.Level = "danger";
    final.Text = handled.error().Text();
  } else if (state.level == "success") {
    final.Level = "success";
    final.Text = state.lastText.empty() ? "Задание завершено" : state.lastText;
  } else {
    final.Level = state.level;
    final.Text = state.firstFailure.empty() ? state.lastText : state.firstFailure;
    if (state.name == "sendOtherData" && !state.firstFailure.empty() && !state.lastText.empty() &&
        state.firstFailure != state.lastText) {
      // Both texts are kept, the summary first: lastText says how the batch ended, firstFailure
      // why an item failed. The conditions above keep one text from appearing twice.
      final.Text = text::JoinSentences(state.lastText, state.firstFailure);
    }
    if (final.Text.empty()) final.Text = "Операция не подтверждена";
  }
  return final;
}

// Protocols left without a result, to be journaled together. The exchanges
// captured since the last per-item result belong to the writes whose
// outcome is unknown, so the first of these warnings takes them.
std::vector<Event> unansweredEvents(bridgeJobState& state, const Event& final, bool stopped, bool handled) {
  std::vector<Event> unanswered;
  unanswered.reserve(state.pending.size());
  for (int64_t id : state.pending) {
    Message uncertain;
    // After a stop or failure the pending protocols repeat the closing event's text; after a
    // normal end they say that no result was received.
    uncertain.Set("message", stopped || !handled ? final.Text : std::string(noResultText));
    // The mark makes protocolJournalEvent choose "warning"; without it a result lacking "ok" would
    // be journaled as "danger", a definite failure.
    uncertain.Set("uncertain", true);
    unanswered.push_back(protocolJournalEvent(state.event, id, uncertain));
  }
  if (!unanswered.empty() && state.recorder) {
    unanswered.front().Exchanges = state.recorder->snapshot();
    state.recorder->reset();
  }
  return unanswered;
}

}  // namespace

// Wraps `send` so that each message is scrubbed in a copy. The closure shares ownership of the
// redactor and keeps no reference to the session. With no session or no secrets the original
// `send` comes back unwrapped.
Emit proxyScrubbed(const std::shared_ptr<Session>& session, Emit send) {
  if (!session) return send;
  auto scrub = std::make_shared<const proxyScrub>(*session);
  if (scrub->empty()) return send;
  return [scrub, send = std::move(send)](const Message& m) {
    Message clean = m;
    scrub->apply(clean);
    send(clean);
  };
}

bool completesCommand(const Message& message) {
  static constexpr std::string_view held[] = {"changeStatus", "getDraft",    "StaffListFSA",
                                              "SIListFSA",    "SIImportFSA", "SIImportDoneFSA"};
  // The mere presence of "nextFunc" is enough, whatever its value. "getDrafts" completes only with
  // the status "loaded"; with another status it is sent at once, while the job is still running.
  if (message.Contains("nextFunc")) return true;
  const std::string* cmd = asString(memberOf(message, "cmd"));
  if (!cmd) return false;
  if (std::find(std::begin(held), std::end(held), *cmd) != std::end(held)) return true;
  return *cmd == "getDrafts" && isString(memberOf(message, "status"), "loaded");
}

// Builds a digest of the records a write command touches. The set sorts them and drops duplicates,
// so lists [7, 5], [5, 7] and [5, 7, 5] give one subject. Commands that do not write get an empty
// string.
std::string jobSubject(std::string_view name, const Message& message) {
  if (!writesCommand(name)) return {};
  std::set<std::string> records;
  if (const json::Array* list = asArray(memberOf(message, "list"))) {
    for (const json::Value& item : *list) {
      std::string record;
      if (protocolWriteCommand(name)) {
        if (int64_t id = protocolID(&item)) record = std::to_string(id);
      } else if (name == "sendOtherData") {
        if (auto key = otherKey(item)) record = key->first + "-" + std::to_string(key->second);
      } else if (auto id = directoryPositiveID(&item)) {
        record = std::to_string(*id);
      }
      // What names no record is kept as it came, so that different lists
      // never share a subject.
      records.insert(record.empty() ? "?" + json::Encode(item) : record);
    }
  } else if (const json::Value* list = memberOf(message, "list")) {
    // A list that is not an array is kept whole under the same "?" mark used for unrecognised
    // items, which keeps it apart from real record numbers.
    records.insert("?" + json::Encode(*list));
  }
  std::string joined;
  for (const auto& r : records) {
    joined += r;
    // The separator keeps different sets apart: without it {"1", "23"} and {"12", "3"} would both
    // join to "123".
    joined += '\n';
  }
  return sha256::Hex(joined);
}

// Turns one protocol's result message into a journal event, starting from the job's template. It
// serves real results as well as the messages that recordUnstarted and unansweredEvents make up.
Event protocolJournalEvent(const Event& event, int64_t id, const Message& result) {
  Event e = event;
  const std::string* message = asString(memberOf(result, "message"));
  e.Text = message ? *message : "";
  // The template's own record must not pass for this protocol's, so it is cleared first and set
  // only when "_technical" is an object that parses.
  e.Technical.reset();
  if (const json::Value* technical = memberOf(result, "_technical"); technical && technical->IsObject()) {
    RequestTechnical record;
    if (json::FromValue(*technical, record)) e.Technical = record;
  }
  e.ProtocolNumber = sessionText(memberOf(result, "protocolNumber"));
  e.Uncertain = asBool(memberOf(result, "uncertain")) == true;
  e.NotStarted = asBool(memberOf(result, "notStarted")) == true;
  e.LegacyAck = asBool(memberOf(result, "legacyAck")) == true;
  // For sendProt the list names protocols by their own id, and the external id comes from the
  // result. For the other commands the id in the list is itself the external one.
  if (event.Command == "sendProt") {
    e.ProtocolID = id;
    e.ExternalID = protocolID(memberOf(result, "externalId"));
  } else {
    e.ExternalID = id;
  }
  // The three marks are tested before "ok": a result with both "ok" and "uncertain" true is a
  // warning, not a success.
  if (e.Uncertain || e.NotStarted || e.LegacyAck) {
    e.Level = "warning";
  } else if (asBool(memberOf(result, "ok")) == true) {
    e.Level = "success";
  } else {
    e.Level = "danger";
  }
  if (e.Text.empty()) e.Text = "Результат по протоколу не получен";
  return e;
}

Event equipmentJournalEvent(const Event& event, const equipmentImportResult& result) {
  Event e = event;
  e.ExternalID = result.externalID;
  e.EquipmentID = result.equipmentID;
  e.EquipmentName = result.name;
  e.NotStarted = result.notStarted;
  e.Uncertain = result.uncertain;
  if (result.err) {
    // Danger is left for an import that was started and definitely failed; not started or
    // unconfirmed is a warning.
    e.Level = result.notStarted || result.uncertain ? "warning" : "danger";
    // Cancellation gets its own wording, which depends on whether the card's write had begun:
    // before it nothing was written, after it the write is unconfirmed.
    if (errors::Is(*result.err, ErrCanceled)) {
      e.Text = result.notStarted ? "Импорт прерван до записи карточки в Veltrin"
                                 : "Импорт прерван. Veltrin не подтвердил запись карточки";
    } else {
      e.Text = result.err->Text();
    }
  } else {
    e.Level = "success";
    e.Text = result.existing ? "Veltrin подтвердил существующую карточку СИ" : "СИ импортировано в Veltrin";
  }
  return e;
}

std::vector<Event> unstartedEquipmentEvents(const Event& event, const json::Value* list, const Error& err,
                                            std::string_view level) {
  std::vector<int64_t> ids;
  if (const json::Array* items = asArray(list)) ids = uniqueEquipmentIDs(*items, false).first;
  std::vector<Event> out;
  out.reserve(std::max<size_t>(ids.size(), 1));
  for (int64_t id : ids) {
    out.push_back(equipmentJournalEvent(event, {.externalID = id, .err = err, .notStarted = true}));
  }
  // Without usable ids one general event stands for the whole list, and only this event uses
  // `level`. The per-item events above get "warning" from equipmentJournalEvent because they are
  // marked not started.
  if (ids.empty()) {
    Event e = event;
    e.Level = std::string(level);
    e.Text = err.Text();
    out.push_back(std::move(e));
  }
  return out;
}

void Bridge::recordUnstartedEquipment(const Event& event, const json::Value* list, const Error& err,
                                      std::string_view level) {
  events(unstartedEquipmentEvents(event, list, err, level));
}

// Tells the journal and the caller's `emit` that a job never began. Protocols are reported one by
// one, an equipment import through its list, and other commands as a single event; a message with
// a "messID" also has its text on the page replaced.
void Bridge::recordUnstarted(const Event& event, const Message& message, const std::vector<int64_t>& ids,
                             const Error& err, const Emit& emit) {
  const std::string name = commandName(message);
  Event base = event;
  base.Level = "danger";
  base.Text = err.Text();
  if (!ids.empty()) {
    // Journaled as one entry, then reported one by one.
    std::vector<Event> journal;
    std::vector<Message> results;
    journal.reserve(ids.size());
    results.reserve(ids.size());
    for (int64_t id : ids) {
      Message result;
      result.Set("cmd", "protocolResult");
      result.Set("operation", name);
      result.Set("id", intValue(id));
      result.Set("ok", false);
      result.Set("message", err.Text());
      result.Set("notStarted", true);
      // Other commands list protocols by external id, so the same number is repeated under that
      // name; for sendProt it would be the wrong kind of id.
      if (name != "sendProt") result.Set("externalId", intValue(id));
      journal.push_back(protocolJournalEvent(base, id, result));
      results.push_back(std::move(result));
    }
    // The journal is written before the first result is emitted, so what the browser is told is
    // already recorded.
    events(unstartedItemsEvents(base, journal));
    for (const auto& result : results) emit(result);
  } else if (name == "importSI") {
    recordUnstartedEquipment(base, memberOf(message, "list"), err, "danger");
  } else {
    base.NotStarted = true;
    this->event(base);
  }
  if (hasMessID(message)) {
    Message edit;
    edit.Set("cmd", "editMessage");
    edit.Set("messID", *message.Find("messID"));
    edit.Set("color", "danger");
    // The error is plain text while "mess" is read as HTML, so it is escaped here. The "message"
    // of the results above stays plain, as protocolJournalEvent copies it undecoded.
    edit.Set("mess", escapeHTML(err.Text()));
    emit(edit);
  }
}

veltrin::Status Bridge::execute(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                                const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
                                const Message& message, const Emit& emit) {
  const std::string name = commandName(message);
  const std::string attempt = sessionText(memberOf(message, "attemptId"));
  // The messages that complete the command wait for the job's release.
  std::vector<Message> held;
  // Sorts outgoing messages in two: ordinary ones leave at once, completing ones wait in `held` in
  // their order until releaseJob. By then runJob has also written the closing journal event.
  const Emit sendResult = [&](const Message& m) {
    if (completesCommand(m)) {
      held.push_back(m);
    } else {
      emit(m);
    }
  };
  // "connect" is the one command that may come without a session; runJob dereferences its session
  // at once.
  auto result = name == "connect" ? connect(job, run, peer, message, attempt, sendResult)
                                  : runJob(job, run, peer, session, message, attempt, sendResult, emit);
  releaseJob(job, run, peer, held, emit);
  return result;
}

void Bridge::releaseJob(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                        const std::shared_ptr<bridgePeer>& peer, const std::vector<Message>& held, const Emit& emit) {
  bool expectSend = std::any_of(held.begin(), held.end(),
                                [](const Message& m) { return isString(memberOf(m, "nextFunc"), "sendProt"); });
  // The job is finished before the held messages leave, because the browser may answer one of them
  // immediately with its next command. The result says whether a continuation may follow; if not,
  // messages with "nextFunc" are dropped and the others still go out.
  bool continuation = finish(run, peer, job, expectSend);
  for (const auto& m : held) {
    if (m.Contains("nextFunc") && !continuation) continue;
    emit(m);
  }
}

veltrin::Status Bridge::runJob(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                               const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
                               const Message& message, const std::string& attempt, const Emit& sendResult,
                               const Emit& emit) {
  const std::string name = commandName(message);
  // Admission gives every job but "connect" a session.
  // The messages are scrubbed on their way out (proxyScrubbed), the
  // events here.
  const proxyScrub scrub(*session);
  // The hooks take their events by value, so scrubbing changes a copy and not the state's own
  // event. They refer to the local `scrub`, and so must not be called after runJob returns.
  bridgeJobState state{.record =
                           [this, &scrub](Event e) {
                             scrub.apply(e);
                             event(e);
                           },
                       .recordAll =
                           [this, &scrub](std::vector<Event> evs) {
                             for (auto& e : evs) scrub.apply(e);
                             events(evs);
                           },
                       .name = name,
                       .event = newBridgeEvent(*session, name)};
  state.event.Subject = jobSubject(name, message);
  if (protocolWriteCommand(name)) {
    state.ids = protocolIDs(memberOf(message, "list"));
    state.writingOver = [this, &run, &job] { writingOver(run, job); };
  }
  state.pending = state.ids;

  // A job stopped while it waited is journaled as not started. The empty emit keeps the results
  // from the browser.
  if (job.ctx.Done()) {
    recordUnstarted(state.event, message, state.ids, Error(std::string(stoppedBeforeStartText)), [](const Message&) {});
    return Fail(*job.ctx.Err());
  }
  if (auto refused = recheckCompatibility(job, run, peer, session, message, attempt, state, sendResult)) {
    return *refused;
  }

  // The opening event is journaled only after the stop and compatibility checks, so a refused job
  // leaves only its not-started entries.
  event(state.event);
  auto [jobCtx, recorder] = withExchanges(job.ctx);
  state.recorder = recorder;
  const veltrin::Status handled = callHandler(*session, jobCtx, message, state, sendResult);
  // The handler may have found the session expired. The peer is told of it before the job is
  // closed, and the handler's status is still what closeJob judges.
  if (session->expired.load() != sessionLive) expire(peer, session, attempt);
  return closeJob(job, message, handled, state, emit);
}

// An empty result means the job may go on; a status means it has been dealt with here and runJob
// must return it without calling the handler.
std::optional<veltrin::Status> Bridge::recheckCompatibility(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                                                            const std::shared_ptr<bridgePeer>& peer,
                                                            const std::shared_ptr<Session>& session,
                                                            const Message& message, const std::string& attempt,
                                                            bridgeJobState& state, const Emit& sendResult) {
  if (session->minimumSyncVersion().empty()) return std::nullopt;
  // The check runs on a temporary session with the same API, client and headers, so its answer
  // does not alter the session other code is using.
  Session fresh(sessionBase{.API = session->API, .Client = session->Client, .veltrinHeaders = session->veltrinHeaders});
  auto checked = fresh.checkCompatibility(job.ctx, config_.AppVersion);
  // The old session had a minimum version. A check that succeeds without one is therefore treated
  // as a refusal.
  if (checked && fresh.minimumSyncVersion().empty()) {
    checked = Fail("Сервер Veltrin перестал подтверждать совместимость. Подключитесь заново");
  }
  if (checked) return std::nullopt;

  bool current = false;
  {
    MutexLock lock(mu_);
    // The check ran without the lock, so meanwhile the job may have been stopped, the peer given
    // another session or the run begun to close. Its verdict then no longer applies, and the peer
    // is left alone.
    current = !job.ctx.Done() && peer->session == session && !run->closing;
    if (current) {
      peer->session.reset();
      // Clearing the time also ends the peer's hold on reserveRestart, which refuses while
      // awaitSendUntil lies in the future.
      peer->awaitSendUntil = {};
      authorizationFailed(*run, *peer, checked.error().Text());
    }
  }
  if (!current) {
    recordUnstarted(state.event, message, state.ids, Error(std::string(stoppedBeforeStartText)), [](const Message&) {});
    return job.ctx.Check();
  }
  recordUnstarted(state.event, message, state.ids, checked.error(), sendResult);
  sendResult(socketError(checked.error(), attempt));
  sendResult(statusMessage(nullptr, attempt, false));
  // Success, because the refusal has already been delivered as results, an error and a new status.
  return veltrin::Status{};
}

veltrin::Status Bridge::callHandler(Session& session, const Context& jobCtx, const Message& message,
                                    bridgeJobState& state, const Emit& sendResult) {
  const std::string& name = state.name;
  // Captures the state and sendResult by reference; handlers may use it only until this call
  // returns.
  const Emit interceptor = [&](const Message& m) { state.intercept(m, sendResult); };
  const auto missing = [&]() -> veltrin::Status {
    return Fail(fmt::format("обработчик команды {} не подключён", name));
  };
  if (name == "sendProt" || name == "getDrafts" || name == "publicPro" || name == "removeProt") {
    return handlers_.protocols ? handlers_.protocols(session, jobCtx, message, interceptor) : missing();
  }
  if (name == "sendOtherData") {
    return handlers_.other ? handlers_.other(session, jobCtx, message, interceptor) : missing();
  }
  // Equipment results come through this callback and not as messages, so they bypass `intercept`.
  // A not-started result also counts as a result for closeJob.
  const recordImportFunc recordImport = [&](const equipmentImportResult& result) {
    state.importHasResults = true;
    state.importResult(equipmentJournalEvent(state.event, result));
  };
  return handlers_.directories ? handlers_.directories(session, jobCtx, message, interceptor, recordImport) : missing();
}

veltrin::Status Bridge::closeJob(const bridgeJob& job, const Message& message, const veltrin::Status& handled,
                                 bridgeJobState& state, const Emit& emit) {
  // Read once, so that the closing event, the returned status and the warnings below agree even if
  // a stop arrives meanwhile.
  const bool stopped = job.ctx.Done();
  Event final = closingEvent(state, stopped, handled);
  const veltrin::Status result = stopped ? veltrin::Status(Fail(*job.ctx.Err())) : handled;
  // The page text is replaced only if no protocol was answered: with three ids and one result, 2
  // differs from 3 and the text stays. Jobs without ids compare 0 with 0 and pass.
  if (stopped && hasMessID(message) && state.pending.size() == state.ids.size()) {
    Message edit;
    edit.Set("cmd", "editMessage");
    edit.Set("messID", *message.Find("messID"));
    edit.Set("color", "warning");
    edit.Set("mess", final.Text);
    emit(edit);
  }
  // Order matters: not-started items first, then unanswered protocols, which take the remaining
  // exchanges, and the closing event last with whatever is left.
  state.journalUnstarted();
  if (auto unanswered = unansweredEvents(state, final, stopped, static_cast<bool>(handled)); !unanswered.empty()) {
    state.recordAll(unanswered);
  }
  final.BatchFinished = !state.ids.empty() || state.importHasResults;
  // A write job stopped halfway without results of its own may have changed
  // FGIS, as an unanswered protocol of a batch may.
  if (stopped && writesCommand(state.name) && !final.BatchFinished) final.Uncertain = true;
  // An import that returned no results did not do its work, so it closes as a failure even if the
  // handler reported success.
  if (state.name == "importSI" && !state.importHasResults && !stopped) final.Level = "danger";
  state.journalResult(std::move(final));
  return result;
}

JobHandlers productJobHandlers() {
  return JobHandlers{.directories = directories, .protocols = protocols, .other = otherData};
}

}  // namespace veltrin::quillon
