// The loopback WebSocket bridge through which the laboratory web application
// drives the quillon edition: the listener and its admission of browser
// connections, the per-connection reader and writer, the shutdown of a
// listening period, the proxy swap and the status shown on the quillon page;
// the command table and admission (bridge_commands.cpp), and the job runner
// that calls the job handlers and journals what they did (bridge_runner.cpp).
//
//   auto bridge = NewBridge({.AppVersion = "3.0.5", .Root = dataFolder});
//   bridge->setProxy(settings.proxy, [&] { return saveSettings(); });
//   if (auto s = bridge->Start(); !s) showOnPage(s.error().Text());
//   ...
//   bridge->Close();
//
// One lock, `mu_`, guards the bridge, its run, the run's peers and their
// operations. Hooks (OnChange, OnEvent, OnEvents) are always called with it
// released, and so is every network exchange; `Start` and `setProxy` run
// entirely under it. Every command admission and status request waits for
// it, so no call into another process happens under it (a credential store
// that asks the user to unlock it, a child program): setProxy's persist step
// only writes a file. A caller holding its own lock takes it before `mu_`,
// never after.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include "core/mutex.hpp"
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "net/client.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

// One connection with a session, as the quillon page shows it.
struct ConnectionStatus {
  std::string serverVersion;
  std::string minimumSyncVersion;  // left out when empty
  std::string sessionId;
  std::string server;
  std::string id;
  std::string name;
  std::string number;

  bool operator==(const ConnectionStatus&) const = default;
};

// The bridge as the quillon page shows it.
struct BridgeStatus {
  std::string minimumServer9 = "9.0.1033";
  std::string minimumServer10 = "10.0.0033";
  bool running = false;
  std::string address;
  int browsers = 0;
  int activeJobs = 0;
  bool authorizing = false;
  // The failure of the connection the window speaks for: none while some
  // connection has a session, else the one that asked to connect or failed
  // last. Left out when empty.
  std::string authorizationError;
  std::vector<ConnectionStatus> connections;  // sorted by sessionId; [] when none
};

// The status of a connected session.
ConnectionStatus publicStatus(const Session& session);

// Whether an attempt tag is echoed back: ^[A-Za-z0-9_-]{1,80}$.
bool bridgeTag(std::string_view attempt);

// {"cmd": "error", "mess": err's text} plus "attemptId" when the tag passes.
Message socketError(const Error& err, std::string_view attempt);

// Time of the bridge's bookkeeping (awaited sends, deliveries).
using bridgeClock = std::chrono::steady_clock;

// How long an upgraded connection may go without sending "connect"; a
// connection without a session holds no place against newcomers either
// (bridge_admission.hpp).
inline constexpr std::chrono::seconds bridgeConnectDeadline{15};

// The job handlers the runner calls, as function values over the session,
// given to the bridge at construction. A command whose handler is not set
// fails with an error naming it.
struct JobHandlers {
  // "getStaff", "getEquipments", "importEquipments", "importSI", "updateAddress".
  std::function<veltrin::Status(Session&, const Context&, const Message&, const Emit&, const recordImportFunc&)>
      directories;
  // "sendProt", "getDrafts", "publicPro", "removeProt".
  std::function<veltrin::Status(Session&, const Context&, const Message&, const Emit&)> protocols;
  // "sendOtherData".
  std::function<veltrin::Status(Session&, const Context&, const Message&, const Emit&)> other;
};

// The handlers of the product: the exchange jobs (exchange/jobs.hpp).
JobHandlers productJobHandlers();

// The command table. Names are compared exactly.
// The text of "cmd" with "importSi" read as "importSI".
std::string commandName(const Message& message);
// A job command other than "connect".
bool knownCommand(std::string_view name);
// A job command that writes to FGIS or the laboratory server.
bool writesCommand(std::string_view name);
// "sendProt", "publicPro", "removeProt".
bool protocolWriteCommand(std::string_view name);

// Refusal texts of admission.
inline constexpr std::string_view errSessionClosedText = "сеанс Quillon уже закрыт";
inline constexpr std::string_view errUpdatingText = "Quillon устанавливает обновление. Повторите после перезапуска";
inline constexpr std::string_view errBusyText = "дождитесь завершения текущего задания Quillon";
inline constexpr std::string_view errNoSessionText = "подключитесь к нужной лаборатории во ФГИС";
inline constexpr std::string_view errUnknownCommandText = "неизвестная команда Quillon";

// The messages the runner holds until the job has been released.
bool completesCommand(const Message& message);

// `send` with the password of the session's proxy masked in every text of
// every message, in each form it may be echoed in (proxySecretTexts); `send`
// itself when there is no session or no password.
Emit proxyScrubbed(const std::shared_ptr<Session>& session, Emit send);

// What a write job's list named, as one text for the journal: the SHA-256
// (hex) of its distinct records, each in its canonical form (a protocol or
// FGIS id, an instrument or directory id, "verification-5"), sorted, so
// that the same records give the same text whatever their order or
// spelling; empty for other commands.
std::string jobSubject(std::string_view name, const Message& message);

// The journal event of one protocol result, from a copy of `event`.
Event protocolJournalEvent(const Event& event, int64_t id, const Message& result);
// The journal event of one instrument import, from a copy of `event`.
Event equipmentJournalEvent(const Event& event, const equipmentImportResult& result);
// The journal events of the instruments of an "importSI" that did not
// start: one per instrument id of `list`, or one of `level` when it names
// none.
std::vector<Event> unstartedEquipmentEvents(const Event& event, const json::Value* list, const Error& err,
                                            std::string_view level);
// The journal event of a command refused on a connection with a session:
// one not-started entry for a protocol write (a warning) or an "importSI" (a
// danger) naming the count and the first ids of its list, whatever its
// length; none for other commands.
std::vector<Event> refusedEvents(const Session& session, const Message& message, const Error& refusal);
// "Не запущено <items>: <count> (<the first ten ids>[ и ещё <rest>]): <reason>".
std::string refusedItemsText(std::string_view items, const std::vector<int64_t>& ids, std::string_view reason);
// The items of one job that never started (its per-item not-started events),
// as the journal keeps them: one event naming, for each reason in the order
// first met, how many items and which (refusedItemsText), with their
// exchanges; from a copy of the job's event (none when there are no items).
std::vector<Event> unstartedItemsEvents(const Event& job, const std::vector<Event>& items);

class bridgeConnection;  // the WebSocket connection (bridge_connection.hpp)
struct bridgeListener;   // the listening socket and its server
struct bridgeIO;         // the I/O threads
struct bridgeJobState;   // what a running job has reported (bridge_runner.cpp)

// One admitted job.
struct bridgeOperation {
  std::string command;  // the canonical command name
  std::string chain;    // the command expected to follow it: "sendProt" or empty
  CancelFunc cancel;    // stops the job
};

// One browser connection. Every field but `id`, `conn`, `ctx` and `cancel`
// (fixed at creation) is guarded by the bridge's lock.
struct bridgePeer {
  // Until then the browser is expected to follow a finished address job with
  // a "sendProt"; the epoch means none.
  bridgeClock::time_point awaitSendUntil{};
  std::string id;  // 26 base32 characters
  std::shared_ptr<bridgeConnection> conn;
  Context ctx = Context::Background();  // the connection's scope: every job of it runs inside
  CancelFunc cancel;
  std::shared_ptr<Session> session;         // none until a connect succeeds
  std::shared_ptr<bridgeOperation> active;  // the running job
  bool checking = false;                    // a status check is in flight
  bool connectSent = false;                 // a "connect" was admitted once
  bool evicted = false;                     // closed to make room for a newcomer
  bridgeClock::time_point arrived{};        // when its connection was accepted
  // It took the place of a connection that had stayed without "connect"
  // past its grace: it is not new either (a local process that renews what
  // the bridge closes gains no standing from it).
  bool displacedIdle = false;
  bridgeClock::time_point joined{};  // when the upgrade completed
  // Its last failed connect's or compatibility check's text: it goes with
  // this connection's next connect, its success, or its end.
  std::string authorizationError;
  // The run's authorization turn (bridgeRun::turns) of this connection's
  // last connect or failure; 0 before its first connect.
  uint64_t authorizationTurn = 0;

  // Sends one message to the connection as one text message and returns once
  // it is written, or after 5 s (the message is then lost and the
  // connection, when the write had begun, is closed). Returns at once when
  // the connection has ended. Safe from any thread but the bridge's I/O
  // threads serving other connections; messages never interleave. Called
  // from the connection's own reader (handleSocket) it queues the message,
  // and the reader reads on only once it is written.
  void emit(const Message& message) const;
};

// One listening period, from Start to the end of closeRun. Guarded by the
// bridge's lock.
struct bridgeRun {
  explicit bridgeRun(net::Client c) : client(std::move(c)) {}

  // Counts the connects admitted and the authorizations failed: the status
  // speaks for the connection that took the last turn.
  uint64_t turns = 0;
  std::shared_ptr<bridgeListener> listener;  // the listening socket and its server
  net::Client client;                        // new sessions are built with it
  std::string address;                       // the actual local address ("127.0.0.1:1980", "[::1]:1980")
  std::string port;                          // its port as text
  std::map<std::string, std::shared_ptr<bridgePeer>> peers;
  std::shared_ptr<bridgeOperation> writer;  // the admitted writing job of any peer
  int jobs = 0;                             // admitted jobs, "connect" included, before their bookkeeping ended
  int delivering = 0;                       // admitted jobs whose final messages are not all sent yet
  bridgeClock::time_point lastDelivery{};
  bool closing = false;
  bool done = false;  // raised once the run has fully stopped
  int workers = 0;    // reader loops, jobs and status checks still running
  // Connections accepted but not (yet) peers: the request head is being read
  // or answered, or the upgrade is under way.
  struct unfinished {
    bridgeClock::time_point accepted;
    bridgeClock::time_point heard;  // the last bytes of its head (`accepted` until some came)
    bool heardAny = false;          // the first bytes of its head came
    bool reading = false;           // the bytes that came are being read and parsed
    bool readingHead = true;
  };
  std::map<std::shared_ptr<bridgeConnection>, unfinished> pending;
};

// A failed authorization of `peer`: its error, and the turn that makes the
// status speak for it. Under the bridge's lock.
inline void authorizationFailed(bridgeRun& run, bridgePeer& peer, std::string text) {
  peer.authorizationError = std::move(text);
  peer.authorizationTurn = ++run.turns;
}

// An admitted job: its scope (inside the connection's) and its operation.
struct bridgeJob {
  Context ctx = Context::Background();
  std::shared_ptr<bridgeOperation> op;
};

// The answer of admission: a job, or the refusal; with the connection's
// session as it was (see begin).
struct bridgeAdmission {
  std::optional<bridgeJob> job;
  std::shared_ptr<Session> session;
  std::optional<Error> refusal;
};

// What a test looks at of the bridge, read under its lock in one go.
struct bridgeTestView {
  bool updating = false;
  bool running = false;  // a listening period exists (it may be closing)
  int jobs = 0;
  int delivering = 0;
  size_t unfinishedConnections = 0;          // accepted, not (yet) peers
  size_t headsHeard = 0;                     // of those, the ones whose first bytes came
  bool statusChecking = false;               // a connection's status check is in flight
  bridgeClock::time_point awaitSendUntil{};  // the first connection's
  std::optional<net::Client> client;         // the run's
};

class Bridge {
 public:
  explicit Bridge(BridgeConfig config, JobHandlers handlers = {});
  // Closes the run and waits for every task the bridge started.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Opens a listening period; succeeds without change when one is running.
  veltrin::Status Start();
  // Ends the current listening period and returns once all of it stopped.
  veltrin::Status Close();
  // Validates and applies a new proxy; `persist` saves the setting first,
  // must not take the bridge's lock and must not wait on another process.
  veltrin::Status setProxy(std::string_view proxy, const std::function<veltrin::Status()>& persist);
  BridgeStatus Status();
  // The configuration as it stands (the proxy follows setProxy).
  BridgeConfig currentConfig() const;
  // Whether the bridge may be stopped for a restart now: no job running or
  // delivering, the last delivery at least 2 s ago, no status check in flight
  // and no awaited send ahead (only asked while a listener runs). When it may,
  // marks the bridge as updating (no more jobs or status requests) and returns
  // true.
  bool reserveRestart();
  // Hands back a reservation whose restart did not happen: jobs and status
  // requests are admitted again.
  void cancelRestart();

  // The "changeStatus" message.
  Message statusMessage(const Session* session, std::string_view attempt, bool expired) const;
  // Journals (and, through `emit`, reports) a job that did not start: its
  // listed protocols as one entry (unstartedItemsEvents), each reported.
  void recordUnstarted(const Event& event, const Message& message, const std::vector<int64_t>& ids, const Error& err,
                       const Emit& emit);

  // Where decoded objects go: handleSocket unless replaced before Start.
  using socketHandler =
      std::function<void(const std::shared_ptr<bridgeRun>&, const std::shared_ptr<bridgePeer>&, Message)>;
  socketHandler dispatch;
  // Runs on a job's task before the job begins (tests hold a job with it).
  std::function<void(const Message&)> jobStarting;
  // The time of the bookkeeping (bridgeClock::now unless a test gives
  // another before Start).
  std::function<bridgeClock::time_point()> clock;
  // How long an upgraded connection may go without sending "connect"
  // (bridgeConnectDeadline unless a test gives another before Start).
  std::chrono::milliseconds connectDeadline = bridgeConnectDeadline;

  // For tests, each under the bridge's lock.
  bridgeTestView viewForTesting() const;
  void setUpdatingForTesting(bool updating);
  // Marks the first connection's status check as in flight (or over).
  void setStatusCheckingForTesting(bool checking);
  // Counts `delta` more jobs of the run as running.
  void addJobsForTesting(int delta);
  // Puts `peers` in the run's place with `jobs` running, as Status reports
  // them.
  void setPeersForTesting(std::map<std::string, std::shared_ptr<bridgePeer>> peers, int jobs);
  // Admission of `message` on `peer` in the current run.
  bridgeAdmission admitForTesting(const std::shared_ptr<bridgePeer>& peer, const Message& message);

 private:
  // Hands a fresh status to OnChange; call with `mu_` released.
  void notify();
  // Hands a job event to OnEvent; call with `mu_` released.
  void event(const Event& ev);
  // Hands events that belong together to OnEvents in one call (each to
  // OnEvent when that is unset); call with `mu_` released.
  void events(const std::vector<Event>& evs);
  // Queues events for a task of the bridge that hands them on: the caller
  // (a connection's I/O thread) never waits for the journal. Batches queued
  // while one is being handed on go on together in the next call.
  void eventsLater(std::vector<Event> evs);

  // Shuts one listening period down; a second call waits for the first.
  veltrin::Status closeRun(const std::shared_ptr<bridgeRun>& run);

  // The listener of a run and its connections (bridge_connection.cpp).
  void serve(const std::shared_ptr<bridgeRun>& run, std::chrono::milliseconds backoff);
  void readHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn);
  void awaitHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn);
  // While the head of `conn` is still awaited: `update` applied to its entry
  // among the unfinished connections, under mu_, and true. When it `failed`,
  // was closed or is no longer there: taken out of the table, closed, false.
  bool whilePending(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn, bool failed,
                    const std::function<void(bridgeRun::unfinished&)>& update) VELTRIN_EXCLUDES(mu_);
  // With the table of unfinished connections full: the head to close for a
  // newcomer (the one stalled for longest, the older of two; then a silent
  // one, the first accepted), or none.
  std::shared_ptr<bridgeConnection> headToDrop(const bridgeRun& run) const VELTRIN_REQUIRES(mu_);
  // Whether a newcomer can be taken into the table of unfinished
  // connections now (or the run is closing).
  bool roomForHead(const std::shared_ptr<bridgeRun>& run) const VELTRIN_EXCLUDES(mu_);
  // With the browsers at their limit, for a newcomer accepted at `arrived`:
  // the connection without a session and without a job that came first and
  // is no longer new; else the new one that arrived last, after the
  // newcomer; or none.
  std::shared_ptr<bridgePeer> browserToDrop(const bridgeRun& run, bridgeClock::time_point arrived) const
      VELTRIN_REQUIRES(mu_);
  // Whether `p` is new: upgraded within bridgeNewcomerGrace, no "connect"
  // sent, and in a place that was free or held by a newer connection.
  bool newBrowser(const bridgePeer& p) const VELTRIN_REQUIRES(mu_);
  // Closes `peer` once the deadline to send "connect" has passed without it.
  void expectConnect(const std::shared_ptr<bridgePeer>& peer);
  // The request handler of a run: admits one HTTP request of `conn` (its
  // head already read) and, when it passes, upgrades it and reads messages.
  void accept(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn);
  void readNext(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer);
  void leave(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer);

  // The command dispatcher: takes every decoded object of a connection, one
  // at a time, on the connection's own thread of control; never waits for a
  // job.
  void handleSocket(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer, Message message);
  // Admission of "connect" and every job command (cmd already canonical).
  bridgeAdmission begin(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                        const Message& message);
  // "stop": stops the connection's job when `expected` is empty or names
  // its command or chain.
  void cancelCommand(const std::shared_ptr<bridgePeer>& peer, std::string_view expected);
  // "getStatus".
  void checkStatus(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer, std::string attempt);
  // The body of the connect job; reports through `emit` and always succeeds.
  veltrin::Status connect(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                          const std::shared_ptr<bridgePeer>& peer, const Message& message, std::string_view attempt,
                          const Emit& emit);
  // Ends a session that carries the expiry mark, when it is still the
  // connection's session.
  void expire(const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
              std::string_view attempt);
  // The end-of-job bookkeeping; returns whether the job ran to its end
  // (was not stopped).
  bool finish(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer, const bridgeJob& job,
              bool expectSend);
  // Frees the run's writing slot when `job` holds it: its writing is over
  // though it still tells what it left unstarted.
  void writingOver(const std::shared_ptr<bridgeRun>& run, const bridgeJob& job);
  // Runs one admitted job, ending with finish and the release of the held
  // messages; the job's failure, or the job scope's cancellation
  // (bridge_runner.cpp).
  veltrin::Status execute(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                          const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
                          const Message& message, const Emit& emit);
  // The steps of execute. The job proper of every command but "connect":
  // the handler of its family over the session, its journal events and its
  // closing event.
  veltrin::Status runJob(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                         const std::shared_ptr<bridgePeer>& peer, const std::shared_ptr<Session>& session,
                         const Message& message, const std::string& attempt, const Emit& sendResult, const Emit& emit);
  // A session whose laboratory server named a minimum version is checked
  // again before each job; when the server no longer confirms it, the
  // session ends, the job does not start, and this is the job's result.
  std::optional<veltrin::Status> recheckCompatibility(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run,
                                                      const std::shared_ptr<bridgePeer>& peer,
                                                      const std::shared_ptr<Session>& session, const Message& message,
                                                      const std::string& attempt, bridgeJobState& state,
                                                      const Emit& sendResult);
  // Calls the handler of the command's family; every message it sends goes
  // through the job's watch.
  veltrin::Status callHandler(Session& session, const Context& jobCtx, const Message& message, bridgeJobState& state,
                              const Emit& sendResult);
  // Journals the protocols left without a result and the closing event;
  // the job's failure, or the scope's cancellation when it was stopped.
  veltrin::Status closeJob(const bridgeJob& job, const Message& message, const veltrin::Status& handled,
                           bridgeJobState& state, const Emit& emit);
  // Frees the job's slots, then sends the held messages; a message that asks
  // the web application to continue goes only when the job was not stopped.
  void releaseJob(const bridgeJob& job, const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer,
                  const std::vector<Message>& held, const Emit& emit);
  // Journals the instruments of an "importSI" that did not start.
  void recordUnstartedEquipment(const Event& event, const json::Value* list, const Error& err, std::string_view level);

  // Runs `task` on a thread of its own; the destructor waits for it. A task
  // that closeRun must wait for (a job, a status check) is also counted in
  // the run's `workers` under `mu_` before it starts and ends with endWorker.
  void go(std::function<void()> task);
  // Counts one worker of `run` out and wakes closeRun.
  void endWorker(const std::shared_ptr<bridgeRun>& run);

  bridgeClock::time_point now() const { return clock ? clock() : bridgeClock::now(); }

  mutable Mutex mu_;
  // Signalled under `mu_` when a run's workers drop or a run is done.
  CondVar runChanged_;
  bool updating_ VELTRIN_GUARDED_BY(mu_) = false;
  // Fixed from construction, but for Proxy, which is read and written under
  // `mu_` (setProxy).
  BridgeConfig config_;
  std::shared_ptr<bridgeRun> run_ VELTRIN_GUARDED_BY(mu_);
  const JobHandlers handlers_;

  std::shared_ptr<bridgeIO> io_;  // started by the first Start
  Mutex tasksMu_;
  CondVar tasksDone_;
  int tasks_ VELTRIN_GUARDED_BY(tasksMu_) = 0;
  // Event batches waiting for eventsLater's task; a leaf lock.
  Mutex laterMu_;
  std::vector<Event> later_ VELTRIN_GUARDED_BY(laterMu_);
  bool handingOn_ VELTRIN_GUARDED_BY(laterMu_) = false;
};

// Fills the defaults of `config` (address, FGIS address, origins and CA file
// from the environment) and builds a stopped bridge; opens nothing.
std::unique_ptr<Bridge> NewBridge(BridgeConfig config, JobHandlers handlers = productJobHandlers());

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::ConnectionStatus> {
  using T = veltrin::quillon::ConnectionStatus;
  static constexpr auto fields = std::tuple{
      Field{"serverVersion", &T::serverVersion},
      Field{"minimumSyncVersion", &T::minimumSyncVersion, OmitEmpty},
      Field{"sessionId", &T::sessionId},
      Field{"server", &T::server},
      Field{"id", &T::id},
      Field{"name", &T::name},
      Field{"number", &T::number},
  };
};

template <>
struct veltrin::json::Record<veltrin::quillon::BridgeStatus> {
  using T = veltrin::quillon::BridgeStatus;
  static constexpr auto fields = std::tuple{
      Field{"minimumServer9", &T::minimumServer9},
      Field{"minimumServer10", &T::minimumServer10},
      Field{"running", &T::running},
      Field{"address", &T::address},
      Field{"browsers", &T::browsers},
      Field{"activeJobs", &T::activeJobs},
      Field{"authorizing", &T::authorizing},
      Field{"authorizationError", &T::authorizationError, OmitEmpty},
      Field{"connections", &T::connections},
  };
};
