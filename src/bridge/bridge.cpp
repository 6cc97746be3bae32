/*
 * Runs the life of a loopback listener: it completes the configuration, opens the socket, swaps
 * the proxy, reports status and shuts down. Start publishes a run under `mu_` and hands its
 * acceptor to the listener's strand; closeRun marks that run as closing, closes its sockets and
 * waits for its worker count to reach zero before retiring it. Background tasks run on detached
 * threads counted under a lock of their own, and the destructor waits for that count too. Status
 * is gathered under `mu_` and handed to the change hook after the lock is released.
 */
#include "bridge/bridge.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "bridge/bridge_admission.hpp"
#include "bridge/bridge_connection.hpp"
#include "core/text.hpp"
#include "quillon/transport.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view defaultBridgeAddress = "127.0.0.1:1980";

// A system-category code is an errno value and can go through FromErrno; codes of other
// categories, such as a resolver's, mean something only through their own message.
Error listenError(const boost::system::error_code& ec, std::string_view address) {
  if (ec.category() == boost::system::system_category()) return errors::FromErrno(ec.value(), "listen tcp", address);
  return Error(fmt::format("listen tcp {}: {}", address, ec.message()));
}

// Empty text gives 0, which asks the system for a free port. The limit of five characters keeps
// `value` at 99999 or less, so it cannot overflow before the range test: "65535" passes, "65536"
// does not, and "000080" is refused for its length.
std::optional<uint16_t> portNumber(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return uint16_t(value);
}

// The address to listen on for a loopback host: the literal itself, or for
// "localhost" its first loopback address, IPv4 before IPv6.
Result<asio::ip::address> listenAddress(asio::io_context& io, const std::string& host, std::string_view address) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) return literal;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Fail(listenError(ec, address));
  std::optional<asio::ip::address> v6;
  for (const auto& entry : results) {
    auto a = entry.endpoint().address();
    // The name is resolved by the system, which may map it to an outside address; such entries are
    // skipped so that the listener stays on loopback.
    if (!loopbackHost(a.to_string())) continue;
    if (a.is_v4()) return a;
    if (!v6) v6 = a;
  }
  if (v6) return *v6;
  return Fail(fmt::format("listen tcp {}: нет петлевого адреса", address));
}

std::string addressText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Keeps only the scheme, host and port, so user info, path and query do not reach the status. A
// text that does not parse or has no authority gives an empty string.
std::string apiServer(std::string_view api) {
  auto u = boost::urls::parse_uri(api);
  if (!u || !u->has_authority()) return "";
  return text::ToLowerASCII(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
}

}  // namespace

std::unique_ptr<Bridge> NewBridge(BridgeConfig config, JobHandlers handlers) {
  if (config.Address.empty()) config.Address = std::string(defaultBridgeAddress);
  if (config.FGISBase.empty()) config.FGISBase = std::string(defaultFGISBase);
  if (const char* extra = std::getenv("VELTRIN_SYNC_ALLOWED_ORIGINS"); extra && *extra) {
    std::string_view rest = extra;
    for (;;) {
      auto comma = rest.find(',');
      // For the last piece `comma` is npos, which substr takes as "to the end"; that is why the
      // piece is added before the loop ends. The entries join those already configured instead of
      // replacing them.
      config.AllowedOrigins.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config.CAFile.empty()) {
    if (const char* ca = std::getenv("VELTRIN_SYNC_CA_FILE")) config.CAFile = ca;
  }
  return std::make_unique<Bridge>(std::move(config), std::move(handlers));
}

Bridge::Bridge(BridgeConfig c, JobHandlers h) : config_(std::move(c)), handlers_(std::move(h)) {}

Bridge::~Bridge() {
  (void)Close();
  {
    // Close waits only for the run's workers. Other tasks, such as the one handing on queued
    // events, use this object through a plain `this` and must end before its members go.
    MutexLock lock(tasksMu_);
    while (tasks_ != 0) tasksDone_.Wait(tasksMu_);
  }
  if (io_) io_->drain();
  run_.reset();
  io_.reset();
}

void Bridge::go(std::function<void()> task) {
  {
    MutexLock lock(tasksMu_);
    // Counted before the thread exists; otherwise the destructor could see zero while a task is
    // about to start.
    ++tasks_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // what the task holds goes before the bridge may
    MutexLock lock(tasksMu_);
    // Signalled with the lock held, so the destructor cannot leave its wait and destroy the
    // condition variable during the call.
    if (--tasks_ == 0) tasksDone_.SignalAll();
  }).detach();
}

void Bridge::endWorker(const std::shared_ptr<bridgeRun>& r) {
  MutexLock lock(mu_);
  --r->workers;
  runChanged_.SignalAll();
}

veltrin::Status Bridge::Start() {
  std::shared_ptr<bridgeRun> started;
  {
    MutexLock lock(mu_);
    if (run_) {
      // A closing run stays in `run_` until closeRun has finished with it, so a new one cannot
      // take its place yet.
      if (run_->closing) return Fail("дождитесь остановки локального моста");
      return {};
    }
    auto hp = splitHostPort(config_.Address);
    if (!hp || !loopbackHost(hp->host)) return Fail("локальный мост должен слушать только петлевой адрес");
    // The built endpoint is thrown away: the call only proves that the configured base is usable
    // before a socket is opened.
    if (!endpoint(config_.FGISBase, "lk/api/account")) return Fail("некорректный адрес сервера ФГИС");
    auto client = newBridgeClient(config_);
    if (!client) return Fail(client.error());

    // Two threads: nothing on them waits for a browser, and a second one keeps
    // connections going while the first decodes a large message.
    if (!io_) io_ = std::make_shared<bridgeIO>(2);
    auto port = portNumber(hp->port);
    if (!port) return Fail(fmt::format("listen tcp {}: некорректный порт", config_.Address));
    auto address = listenAddress(io_->io, hp->host, config_.Address);
    if (!address) return Fail(address.error());

    auto listener = std::make_shared<bridgeListener>(io_);
    tcp::endpoint ep(*address, *port);
    boost::system::error_code ec;
    // Opened close-on-exec from the start: the programs the window starts
    // never hold the bridge's port.
    if (int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else if (listener->acceptor.assign(ep.protocol(), fd, ec); ec) {
      ::close(fd);
    }
    // From here each step runs only if the earlier ones succeeded, so `ec` keeps the first failure
    // and one exit below closes the socket for all of them.
    if (!ec) listener->acceptor.non_blocking(true, ec);
    // This has to precede bind to take effect; it lets a restarted bridge take its port again
    // while old connections linger in TIME_WAIT.
    if (!ec) listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(ep, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint local;
    // Read back from the socket because a configured port of 0 has been replaced by the one the
    // system chose.
    if (!ec) local = listener->acceptor.local_endpoint(ec);
    if (ec) {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
      return Fail(listenError(ec, config_.Address));
    }

    started = std::make_shared<bridgeRun>(std::move(*client));
    started->listener = listener;
    started->address = addressText(local);
    started->port = std::to_string(local.port());
    // Published only after all that can fail has succeeded, so a failed Start leaves no run
    // behind.
    run_ = started;
  }
  // closeRun closes the acceptor on this same strand, so that close cannot overlap this call of
  // serve. The lambda holds the run alive.
  asio::dispatch(started->listener->strand, [this, started] { serve(started, std::chrono::milliseconds(0)); });
  notify();
  return {};
}

veltrin::Status Bridge::Close() {
  std::shared_ptr<bridgeRun> current;
  {
    MutexLock lock(mu_);
    current = run_;
  }
  if (!current) return {};
  return closeRun(current);
}

veltrin::Status Bridge::closeRun(const std::shared_ptr<bridgeRun>& r) {
  std::vector<std::shared_ptr<bridgePeer>> peers;
  std::vector<std::shared_ptr<bridgeConnection>> pending;
  std::optional<net::Client> client;
  {
    MutexLock lock(mu_);
    if (r->closing) {
      while (!r->done) runChanged_.Wait(mu_);
      // A later caller returns only after the run has stopped, but with success: an error from
      // closing the listener goes to the first caller alone.
      return {};
    }
    r->closing = true;
    client = r->client;
    // Copied so that the connections can be closed without `mu_`, which workers need in order to
    // count themselves out.
    for (const auto& [id, peer] : r->peers) peers.push_back(peer);
    for (const auto& [conn, u] : r->pending) pending.push_back(conn);
  }

  veltrin::Status result;
  auto listener = r->listener;
  listener->closed = true;
  std::promise<boost::system::error_code> closed;
  // The lambda borrows locals of this frame; the wait on the future below keeps them alive until
  // it has used them. A close error is remembered, and the shutdown still goes on.
  asio::dispatch(listener->strand, [&] {
    boost::system::error_code ec;
    listener->retry.cancel();
    listener->acceptor.close(ec);
    closed.set_value(ec);
  });
  if (auto ec = closed.get_future().get())
    result = Fail(Error(fmt::format("close tcp {}: {}", r->address, ec.message())));

  for (const auto& peer : peers) {
    // Cancelling ends the scope the peer's jobs run in, and closeNow ends its connection; the
    // workers awaited below depend on both to finish.
    peer->cancel();
    peer->conn->closeNow();
  }
  for (const auto& conn : pending) conn->closeNow();

  {
    MutexLock lock(mu_);
    while (r->workers != 0) runChanged_.Wait(mu_);
  }
  // Done after the workers have ended, since a job still running could leave further idle
  // connections behind.
  client->CloseIdleConnections();
  {
    MutexLock lock(mu_);
    if (run_ == r) run_.reset();
    r->done = true;
    r->pending.clear();
    runChanged_.SignalAll();
  }
  notify();
  return result;
}

veltrin::Status Bridge::setProxy(std::string_view proxy, const std::function<veltrin::Status()>& persist) {
  std::optional<net::Client> replaced;
  {
    MutexLock lock(mu_);
    // The same proxy needs no new client, yet `persist` still runs and its result is the answer.
    if (proxy == config_.Proxy) return persist();
    BridgeConfig next = config_;
    next.Proxy = std::string(proxy);
    // With a live run the running client's transport is the one changed (its
    // trusted certificates as they were read); otherwise a fresh one only
    // validates the setting.
    auto live = run_ && !run_->closing ? run_ : nullptr;
    net::ClientOptions options = live ? live->client.Options() : bridgeClientOptions(next);
    if (auto s = configureBridgeProxy(options, next); !s) return s;
    std::optional<net::Client> fresh;
    if (live) {
      auto c = live->client.Reconfigured(std::move(options));
      if (!c) return Fail(c.error());
      fresh = std::move(*c);
    }
    // The setting has been validated and the new client built by now, and nothing in memory has
    // changed. A failure up to and including this step therefore leaves the configuration and the
    // running client as they were.
    if (auto s = persist(); !s) return s;
    config_.Proxy = next.Proxy;
    if (live) {
      // The old client is kept so that its idle connections can be closed once the lock is
      // released.
      replaced = live->client;
      live->client = std::move(*fresh);
    }
  }
  if (replaced) replaced->CloseIdleConnections();
  return {};
}

BridgeConfig Bridge::currentConfig() const {
  MutexLock lock(mu_);
  return config_;
}

BridgeStatus Bridge::Status() {
  MutexLock lock(mu_);
  BridgeStatus st;
  st.address = config_.Address;
  if (run_) {
    // A closing run is reported as not running, though its address and counts are still shown.
    st.running = !run_->closing;
    st.address = run_->address;
    st.browsers = int(run_->peers.size());
    st.activeJobs = run_->jobs;
    // The window speaks for the connected laboratories, or, without any,
    // for the connection whose authorization came last: another
    // connection's failure, a forged one's included, is not shown beside
    // them, and another's connect does not take a failure away.
    const bridgePeer* spoken = nullptr;
    for (const auto& [id, peer] : run_->peers) {
      if (peer->active && peer->active->command == "connect") st.authorizing = true;
      if (peer->session) st.connections.push_back(publicStatus(*peer->session));
      // Turn 0 marks a connection that never asked to connect. With turns 3 and 5 the second one
      // speaks, even if its error text is empty, so the older failure stays hidden.
      if (peer->authorizationTurn > 0 && (!spoken || peer->authorizationTurn > spoken->authorizationTurn)) {
        spoken = peer.get();
      }
    }
    if (spoken && st.connections.empty()) st.authorizationError = spoken->authorizationError;
  }
  // The peers are ordered by connection id, not by session id, so the list needs a sort of its own
  // to be stable for the reader.
  std::sort(st.connections.begin(), st.connections.end(),
            [](const ConnectionStatus& a, const ConnectionStatus& b) { return a.sessionId < b.sessionId; });
  return st;
}

void Bridge::notify() {
  if (!config_.OnChange) return;
  // Status takes `mu_` itself, which is why the caller must have released it.
  config_.OnChange(Status());
}

void Bridge::event(const Event& ev) {
  if (config_.OnEvent) config_.OnEvent(ev);
}

void Bridge::events(const std::vector<Event>& evs) {
  if (evs.empty()) return;
  if (config_.OnEvents) {
    config_.OnEvents(evs);
    return;
  }
  for (const auto& ev : evs) event(ev);
}

void Bridge::eventsLater(std::vector<Event> evs) {
  if (evs.empty()) return;
  {
    MutexLock lock(laterMu_);
    later_.insert(later_.end(), std::make_move_iterator(evs.begin()), std::make_move_iterator(evs.end()));
    // The task already at work will take these events: it clears the flag only when it finds the
    // queue empty under this same lock, so no batch is stranded between the two.
    if (handingOn_) return;
    handingOn_ = true;
  }
  go([this] {
    for (;;) {
      std::vector<Event> batch;
      {
        MutexLock lock(laterMu_);
        if (later_.empty()) {
          handingOn_ = false;
          return;
        }
        // Takes all that is queued and frees the lock before the hooks run. If B and C arrive
        // while A is being handed on, the next call gets B and C together, in that order.
        batch.swap(later_);
      }
      events(batch);
    }
  });
}

ConnectionStatus publicStatus(const Session& session) {
  ConnectionStatus cs;
  cs.serverVersion = session.serverVersion();
  cs.minimumSyncVersion = session.minimumSyncVersion();
  cs.sessionId = session.id();
  cs.server = apiServer(session.API);
  cs.id = sessionText(memberOf(session.Organization, "id"));
  cs.name = sessionText(memberOf(session.Organization, "name"));
  cs.number = sessionText(memberOf(session.Organization, "documentNumber"));
  return cs;
}

bool bridgeTag(std::string_view attempt) {
  if (attempt.empty() || attempt.size() > 80) return false;
  // Plain ASCII ranges make the result independent of the locale and of the sign of `char`.
  return std::all_of(attempt.begin(), attempt.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Message Bridge::statusMessage(const Session* session, std::string_view attempt, bool expired) const {
  Message m;
  m.Set("cmd", "changeStatus");
  m.Set("version", json::Value(58));
  m.Set("appVersion", config_.AppVersion);
  m.Set("connect", session != nullptr);
  // A tag that does not pass is left out, and the message goes without it.
  if (bridgeTag(attempt)) m.Set("attemptId", std::string(attempt));
  if (session) {
    const auto& org = session->Organization;
    const json::Value* id = org.Find("id");
    Message info;
    // The id keeps its JSON type as received and becomes null when absent, while name and number
    // go through sessionText.
    info.Set("id", id ? *id : json::Value());
    info.Set("name", sessionText(memberOf(org, "name")));
    info.Set("number", sessionText(memberOf(org, "documentNumber")));
    m.Set("info", std::move(info));
  }
  if (expired) m.Set("session_is_over", true);
  return m;
}

Message socketError(const Error& err, std::string_view attempt) {
  Message m;
  m.Set("cmd", "error");
  m.Set("mess", err.Text());
  if (bridgeTag(attempt)) m.Set("attemptId", std::string(attempt));
  return m;
}

}  // namespace veltrin::quillon
