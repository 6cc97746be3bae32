// The command protocol of the bridge: the command table, dispatch of each
// decoded message, admission of jobs, the control commands, the connect job,
// the status check, expiry of a session and the end-of-job bookkeeping.
#include <array>
#include <chrono>

#include "bridge/bridge.hpp"
#include "core/random.hpp"
#include "quillon/session_connect.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::array<std::string_view, 11> jobCommands = {
    "getStaff",  "getEquipments", "importEquipments", "importSI",      "updateAddress", "sendProt",
    "getDrafts", "publicPro",     "removeProt",       "sendOtherData", "connect",
};

// A job named here takes run->writer in begin, so two of them can't hold that slot at once,
// whichever connections sent them.
constexpr std::array<std::string_view, 6> writingCommands = {
    "importSI", "sendProt", "publicPro", "removeProt", "sendOtherData", "updateAddress",
};

constexpr auto statusCheckTimeout = std::chrono::seconds(20);
constexpr auto awaitSendFor = std::chrono::seconds(60);

// The id alone is not enough: the entry must be this very object, so a peer whose id now belongs
// to another one doesn't count. Callers hold mu_.
bool registered(const bridgeRun& run, const std::shared_ptr<bridgePeer>& peer) {
  auto it = run.peers.find(peer->id);
  return it != run.peers.end() && it->second == peer;
}

}  // namespace

// Folds the second spelling "importSi" into "importSI", so the tables and comparisons below need
// to know just one.
std::string commandName(const Message& message) {
  std::string name = sessionText(memberOf(message, "cmd"));
  if (name == "importSi") return "importSI";
  return name;
}

// Says no to "connect" although the table holds it; handleSocket therefore tests for that name
// separately.
bool knownCommand(std::string_view name) {
  if (name == "connect") return false;
  for (auto c : jobCommands) {
    if (c == name) return true;
  }
  return false;
}

bool writesCommand(std::string_view name) {
  for (auto c : writingCommands) {
    if (c == name) return true;
  }
  return false;
}

bool protocolWriteCommand(std::string_view name) {
  return name == "sendProt" || name == "publicPro" || name == "removeProt";
}

// The control commands are answered without going through begin, so they work while a job of the
// same connection is running. Other known commands need begin's admission and then run in a task
// of their own.
void Bridge::handleSocket(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                          Message message) {
  const std::string name = commandName(message);
  const std::string attempt = sessionText(memberOf(message, "attemptId"));

  if (name == "stop") {
    cancelCommand(peer, sessionText(memberOf(message, "operation")));
    return;
  }
  if (name == "getStatus") {
    checkStatus(run, peer, attempt);
    return;
  }
  if (name == "disconnect" || name == "removeKey") {
    {
      MutexLock lock(mu_);
      peer->awaitSendUntil = {};
      peer->session.reset();
      // The job holds its own reference to the session, so the reset above doesn't destroy it
      // under the job. peer->active stays set until finish clears it, and up to then begin refuses
      // a new job as busy.
      if (peer->active) peer->active->cancel();
    }
    peer->emit(statusMessage(nullptr, attempt, false));
    notify();
    return;
  }
  if (name != "connect" && !knownCommand(name)) {
    peer->emit(socketError(Error(std::string(errUnknownCommandText)), attempt));
    return;
  }

  // The folded name is written back, so that whoever reads "cmd" from the message later sees the
  // same spelling as the tables.
  message.Set("cmd", name);
  auto admission = begin(run, peer, message);
  if (admission.refusal) {
    // The answer goes first. Only the refusals of an update and of a busy
    // bridge come with the session: the work they turn away is journaled as
    // not started, by a task of its own, so that a long list never holds up
    // this connection's reader (and the job it may be running).
    peer->emit(socketError(*admission.refusal, attempt));
    if (admission.session) eventsLater(refusedEvents(*admission.session, message, *admission.refusal));
    return;
  }

  // The task holds the run, the connection and the session until its last
  // send and the end of its delivery.
  go([this, run, peer, session = std::move(admission.session), job = std::move(*admission.job),
      message = std::move(message), attempt] {
    if (jobStarting) jobStarting(message);
    // Nothing a job sends repeats its proxy's password, its failure included.
    const Emit send = proxyScrubbed(session, [peer](const Message& m) { peer->emit(m); });
    auto done = execute(job, run, peer, session, message, send);
    if (!done) {
      auto scopeErr = job.ctx.Err();
      // An error equal to the context's own means the job was cancelled, and nothing is sent for
      // it. Any other error is reported, even if the job was cancelled in the meantime.
      const bool stopped = scopeErr && done.error().SameAs(*scopeErr);
      if (!stopped) send(socketError(done.error(), attempt));
    }
    MutexLock lock(mu_);
    // begin raised this count, and it drops only after the last send. finish lowers jobs and
    // workers separately, so jobs can be zero while a delivery is still under way.
    --run->delivering;
    run->lastDelivery = now();
  });
}

std::vector<Event> refusedEvents(const Session& session, const Message& message, const Error& refusal) {
  const std::string name = commandName(message);
  std::vector<int64_t> ids;
  std::string_view items;
  if (protocolWriteCommand(name)) {
    ids = protocolIDs(memberOf(message, "list"));
    items = "протоколов";
  } else if (name == "importSI") {
    if (const json::Array* list = asArray(memberOf(message, "list"))) ids = uniqueEquipmentIDs(*list, false).first;
    items = "СИ";
  } else {
    return {};
  }
  // However long the list, the refusal is one entry: the journal keeps its
  // room for outcomes.
  Event ev = newBridgeEvent(session, name);
  ev.Level = name == "importSI" ? "danger" : "warning";
  ev.NotStarted = true;
  // A list that is missing or yields no ids leaves just the refusal's own text.
  ev.Text = ids.empty() ? refusal.Text() : refusedItemsText(items, ids, refusal.Text());
  return {std::move(ev)};
}

// Groups the items by their text, in order of first appearance. Items 5, 6 and 7 with reasons A, B
// and A give "Не запущено протоколов: 2 (5, 7): A; Не запущено протоколов: 1 (6): B".
std::vector<Event> unstartedItemsEvents(const Event& job, const std::vector<Event>& items) {
  struct reason {
    const Event* first;
    std::vector<int64_t> ids;
    std::vector<FGISExchange> exchanges;
  };
  std::vector<reason> reasons;
  for (const auto& item : items) {
    auto it = std::find_if(reasons.begin(), reasons.end(), [&](const reason& r) { return r.first->Text == item.Text; });
    if (it == reasons.end()) it = reasons.insert(reasons.end(), reason{.first = &item});
    // A ProtocolID of zero counts as absent, and the ExternalID stands in for it.
    it->ids.push_back(item.ProtocolID != 0 ? item.ProtocolID : item.ExternalID);
    it->exchanges.insert(it->exchanges.end(), item.Exchanges.begin(), item.Exchanges.end());
  }
  const std::string_view kind = job.Command == "importSI" ? "СИ" : "протоколов";
  // One entry for the job's whole tail, each reason in it: the journal keys
  // an entry without items by the job's id, so two would be one.
  if (reasons.empty()) return {};
  Event e = job;
  e.Level = reasons.front().first->Level;
  e.NotStarted = true;
  e.Text.clear();
  for (auto& r : reasons) {
    if (!e.Text.empty()) e.Text += "; ";
    e.Text += refusedItemsText(kind, r.ids, r.first->Text);
    // The gravest reason sets the level.
    auto rank = [](std::string_view level) {
      return level == "error" || level == "danger" ? 2 : level == "warning" ? 1 : 0;
    };
    // The comparison is strict, so between "error" and "danger", which rank alike, the earlier one
    // stays.
    if (rank(r.first->Level) > rank(e.Level)) e.Level = r.first->Level;
    e.Exchanges.insert(e.Exchanges.end(), std::make_move_iterator(r.exchanges.begin()),
                       std::make_move_iterator(r.exchanges.end()));
  }
  return {std::move(e)};
}

// The count is that of the whole list, but at most ten ids are written out: with 12 ids the text
// shows "12 (", the first ten, then " и ещё 2".
std::string refusedItemsText(std::string_view items, const std::vector<int64_t>& ids, std::string_view reason) {
  constexpr size_t shown = 10;
  std::string text = "Не запущено " + std::string(items) + ": " + std::to_string(ids.size()) + " (";
  for (size_t i = 0; i < ids.size() && i < shown; ++i) {
    if (i) text += ", ";
    text += std::to_string(ids[i]);
  }
  if (ids.size() > shown) text += " и ещё " + std::to_string(ids.size() - shown);
  text += "): ";
  text += reason;
  return text;
}

// Checks and bookkeeping share one hold of mu_, so two messages can't both pass on the same free
// place. An admitted job must later reach finish and the end of its task in handleSocket, or the
// counters raised here never come down.
bridgeAdmission Bridge::begin(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                              const Message& message) {
  const std::string name = commandName(message);
  bridgeAdmission out;
  {
    MutexLock lock(mu_);
    if (run->closing || !registered(*run, peer) || peer->ctx.Done()) {
      out.refusal = Error(std::string(errSessionClosedText));
      return out;
    }
    // Set ahead of the next two refusals, which handleSocket journals through this session; the
    // refusal above leaves it empty.
    out.session = peer->session;
    if (updating_) {
      out.refusal = Error(std::string(errUpdatingText));
      return out;
    }
    // A connection runs one job at a time, and a connect also has to wait for a status check to
    // end. A command that doesn't write may run beside another connection's writer.
    if (peer->active || (name == "connect" && peer->checking) || (writesCommand(name) && run->writer)) {
      out.refusal = Error(std::string(errBusyText));
      return out;
    }
    if (name != "connect" && !peer->session) {
      out.session.reset();
      out.refusal = Error(std::string(errNoSessionText));
      return out;
    }
    if (name == "connect") {
      // The old session goes before the new one is built, so a connect that fails leaves the
      // connection without any.
      peer->session.reset();
      peer->connectSent = true;
      peer->authorizationError.clear();
      peer->authorizationTurn = ++run->turns;
    }
    if (name == "connect" || name == "sendProt") peer->awaitSendUntil = {};

    auto op = std::make_shared<bridgeOperation>();
    op->command = name;
    const std::string* next = asString(memberOf(message, "next"));
    // The chain lets a stop meant for "sendProt" also reach the address update that precedes it,
    // see cancelCommand.
    if (name == "updateAddress" && next && *next == "sendProt") op->chain = "sendProt";
    bridgeJob job;
    // The job's context is a child of the connection's, so the end of the connection cancels the
    // job too.
    std::tie(job.ctx, op->cancel) = WithCancel(peer->ctx);
    job.op = op;
    peer->active = op;
    if (writesCommand(name)) run->writer = op;
    ++run->jobs;
    ++run->delivering;
    ++run->workers;
    out.job = std::move(job);
  }
  notify();
  return out;
}

// An empty name stops whatever is running; otherwise the name must match the job's command or its
// chain, so a late stop for "getStaff" leaves a running "importSI" alone. This merely requests the
// stop: finish still does the clearing up.
void Bridge::cancelCommand(const std::shared_ptr<bridgePeer>& peer, std::string_view expected) {
  MutexLock lock(mu_);
  if (expected.empty() || expected == "sendProt") peer->awaitSendUntil = {};
  const auto& op = peer->active;
  if (op && (expected.empty() || expected == op->command || expected == op->chain)) op->cancel();
}

void Bridge::checkStatus(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                         std::string attempt) {
  std::shared_ptr<Session> session;
  {
    MutexLock lock(mu_);
    // In these three cases the request gets no answer; with a check already running, that one
    // reports the status.
    if (updating_ || run->closing || peer->checking) return;
    session = peer->session;
    if (session) {
      peer->checking = true;
      ++run->workers;
    }
  }
  if (!session) {
    peer->emit(statusMessage(nullptr, attempt, false));
    return;
  }
  go([this, run, peer, session, attempt = std::move(attempt)] {
    auto [ctx, cancel] = WithTimeout(peer->ctx, statusCheckTimeout);
    auto details = session->companyDetails(ctx);
    cancel();

    bool current = false;
    {
      MutexLock lock(mu_);
      // The query ran without the lock, so a disconnect or a new connect may have replaced the
      // session. The result then belongs to a session no longer in use and is dropped.
      current = peer->session == session && !run->closing;
      // An expired session is left in place here, because expire does nothing unless the peer
      // still holds it.
      if (current && !details && session->expired.load() == sessionLive) peer->session.reset();
    }
    if (current) {
      if (session->expired.load() != sessionLive) {
        expire(peer, session, attempt);
        notify();
      } else if (!details) {
        peer->emit(statusMessage(nullptr, attempt, false));
        peer->emit(socketError(details.error(), attempt));
        notify();
      } else {
        peer->emit(statusMessage(session.get(), attempt, false));
      }
    }
    {
      MutexLock lock(mu_);
      // Cleared only after the messages have gone out: begin refuses a connect until then, so the
      // old session's status can't arrive after that of a new one.
      peer->checking = false;
      --run->workers;
      runChanged_.SignalAll();
    }
  });
}

// Reports its own failures and returns success even then, so that handleSocket doesn't send the
// same error twice.
veltrin::Status Bridge::connect(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                                const std::shared_ptr<bridgePeer>& peer, const Message& message,
                                std::string_view attempt, const Emit& emit) {
  BridgeConfig configuration;
  std::optional<net::Client> client;
  {
    MutexLock lock(mu_);
    // Copies are taken so that connectSession can run without holding mu_.
    configuration = config_;
    client = run->client;
  }
  auto built = connectSession(job.ctx, message, configuration, std::move(client));
  if (built) {
    std::shared_ptr<Session> session = *built;
    {
      MutexLock lock(mu_);
      // disconnect cancels under the same lock, so it either comes first and the session is never
      // installed, or comes later and removes it. The id is set before the peer can hand the
      // session to others.
      if (!job.ctx.Done() && !run->closing) {
        session->setID(random::Base32ID());
        peer->session = session;
        peer->authorizationError.clear();
      }
    }
    bool installed = false;
    {
      MutexLock lock(mu_);
      // A disconnect may have come between the two locks; then no status is sent for a session
      // already gone.
      installed = peer->session == session;
    }
    if (installed) emit(statusMessage(session.get(), attempt, false));
    return {};
  }
  if (job.ctx.Done()) return {};
  {
    MutexLock lock(mu_);
    if (!run->closing && registered(*run, peer)) authorizationFailed(*run, *peer, built.error().Text());
  }
  emit(socketError(built.error(), attempt));
  emit(statusMessage(nullptr, attempt, false));
  return {};
}

void Bridge::expire(const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
                    std::string_view attempt) {
  {
    MutexLock lock(mu_);
    // The first caller takes the session away and later ones return here, so one expiry is
    // announced once. The function locks mu_ itself and must be called without it.
    if (peer->session != session) return;
    peer->session.reset();
  }
  const bool fgis = session->expired.load() == sessionFGISExpired;
  Error text(fgis ? "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение"
                  : "Сессия Veltrin завершена. Войдите в Veltrin и повторите подключение");
  peer->emit(socketError(text, attempt));
  peer->emit(statusMessage(nullptr, attempt, fgis));
}

// Frees the writer slot before the job has ended, so another connection's write can start while
// this job carries on. The comparison keeps a job from freeing a slot that is not its own.
void Bridge::writingOver(const std::shared_ptr<bridgeRun>& run, const bridgeJob& job) {
  {
    MutexLock lock(mu_);
    if (run->writer != job.op) return;
    run->writer.reset();
    runChanged_.SignalAll();
  }
  notify();
}

bool Bridge::finish(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                    const bridgeJob& job, bool expectSend) {
  bool continuation = false;
  {
    MutexLock lock(mu_);
    // Has to be read before op->cancel() below, which would make the context done and the result
    // false for a job that ran to its end.
    continuation = !job.ctx.Done();
    // Opens a window of 60 seconds for the "sendProt" expected next; a new connect, a disconnect
    // or a matching stop closes it early.
    if (continuation && expectSend) peer->awaitSendUntil = now() + awaitSendFor;
    if (run->writer == job.op) run->writer.reset();
    job.op->cancel();
    if (peer->active == job.op) peer->active.reset();
    --run->jobs;
    --run->workers;
    runChanged_.SignalAll();
  }
  notify();
  return continuation;
}

}  // namespace veltrin::quillon
