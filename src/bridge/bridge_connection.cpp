#include "bridge/bridge_connection.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "bridge/bridge_admission.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace veltrin::quillon {

bridgeIO::bridgeIO(unsigned count) : guard(asio::make_work_guard(io)) {
  for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
}

bridgeIO::~bridgeIO() { drain(); }

void bridgeIO::drain() {
  guard.reset();
  // Without the guard the threads return once nothing is left; a handler
  // that never completes only delays the stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!threads.empty() && !io.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  io.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

// ---------------------------------------------------------------------------
// Connection and its write queue

bool bridgeStream::echoesUndefinedClose(const std::array<unsigned char, 4>& frame) {
  const unsigned code = unsigned(frame[2]) << 8 | frame[3];
  return frame[0] == 0x88 && frame[1] == 0x02 && code >= 5000;
}

bridgeConnection::bridgeConnection(std::shared_ptr<bridgeIO> owner, bridgeStrand s, tcp::socket socket)
    : io(std::move(owner)), strand(s), ws(std::move(socket)), connectTimer(s), writeTimer_(s) {
  boost::system::error_code ec;
  remote = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
  fd = beast::get_lowest_layer(ws).socket().native_handle();
}

void bridgeConnection::send(std::string payload) {
  if (closed) return;
  auto deadline = std::chrono::steady_clock::now() + bridgeWriteTimeout;
  if (strand.running_in_this_thread()) {
    enqueue(item{std::move(payload), deadline, nullptr});
    return;
  }
  auto w = std::make_shared<waiter>();
  asio::dispatch(strand, [self = shared_from_this(), it = item{std::move(payload), deadline, w}]() mutable {
    self->enqueue(std::move(it));
  });
  // The write timer ends every write by its deadline; the margin only
  // covers a strand that is slow to run the timer.
  const auto giveUp = deadline + std::chrono::seconds(1);
  bool done = false;
  {
    MutexLock lock(w->mu);
    while (!w->done && w->cv.WaitUntil(w->mu, giveUp)) {}
    done = w->done;
  }
  if (!done) closeNow();
}

void bridgeConnection::complete(item& it) {
  if (it.wait) {
    {
      MutexLock lock(it.wait->mu);
      it.wait->done = true;
    }
    it.wait->cv.SignalAll();
    it.wait.reset();
  } else if (--strandPending_ == 0 && resume_) {
    auto next = std::move(resume_);
    resume_ = nullptr;
    next();
  }
}

void bridgeConnection::enqueue(item it) {
  if (!it.wait) ++strandPending_;
  if (closed || closing) {
    complete(it);
    return;
  }
  queue_.push_back(std::move(it));
  if (!writing_) writeNext();
}

void bridgeConnection::writeNext() {
  // A message whose time ran out while it waited is dropped unsent.
  const auto now = std::chrono::steady_clock::now();
  while (!queue_.empty() && queue_.front().deadline <= now) {
    complete(queue_.front());
    queue_.pop_front();
  }
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  writeDeadline_ = queue_.front().deadline;
  // A frame cannot be resumed once partly written: a write that runs out of
  // time ends the connection. One watchdog serves every write; it is set
  // again only when it fires, not for each message.
  if (!watchdogSet_) armWatchdog(writeDeadline_);
  ws.text(true);
  ws.async_write(asio::buffer(queue_.front().payload),
                 [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                   self->complete(self->queue_.front());
                   self->queue_.pop_front();
                   if (ec) {
                     self->writing_ = false;
                     self->closeHere();
                     return;
                   }
                   self->writeNext();
                 });
}

void bridgeConnection::armWatchdog(std::chrono::steady_clock::time_point when) {
  watchdogSet_ = true;
  writeTimer_.expires_at(when);
  writeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->watchdogSet_ = false;
    if (ec || self->closed) return;
    if (!self->writing_) return;
    if (self->writeDeadline_ <= std::chrono::steady_clock::now()) {
      self->closeHere();
      return;
    }
    self->armWatchdog(self->writeDeadline_);
  });
}

void bridgeConnection::afterWrites(std::function<void()> next) {
  if (strandPending_ == 0) {
    next();
    return;
  }
  resume_ = std::move(next);
}

void bridgeConnection::closeHere() {
  closed = true;
  writeTimer_.cancel();
  connectTimer.cancel();
  beast::get_lowest_layer(ws).close();
  // The message being written completes through its own handler.
  size_t first = writing_ ? 1 : 0;
  while (queue_.size() > first) {
    complete(queue_.back());
    queue_.pop_back();
  }
}

void bridgeConnection::closeWith(websocket::close_code code, std::string_view reason) {
  // The close frame as a server sends it (unmasked): the code, then the
  // reason, at most 123 bytes.
  reason = reason.substr(0, 123);
  auto frame = std::make_shared<std::string>();
  *frame += char(0x88);
  *frame += char(2 + reason.size());
  *frame += char((uint16_t(code) >> 8) & 0xff);
  *frame += char(uint16_t(code) & 0xff);
  *frame += reason;
  asio::dispatch(strand, [self = shared_from_this(), frame] {
    if (self->closed || self->closing) return;
    // A frame being written cannot be cut into: the connection just closes.
    if (self->writing_) {
      self->closeHere();
      return;
    }
    // The connection is not kept for the other side's answer (a flood of
    // connections would hold descriptors meanwhile): the frame is written,
    // within the write time-out, and the socket closed.
    self->closing = true;
    self->connectTimer.expires_after(bridgeWriteTimeout);
    self->connectTimer.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->closeHere();
    });
    asio::async_write(beast::get_lowest_layer(self->ws).socket(), asio::buffer(*frame),
                      [self, frame](boost::system::error_code, std::size_t) { self->closeHere(); });
  });
}

void bridgeConnection::closeNow() {
  asio::dispatch(strand, [self = shared_from_this()] { self->closeHere(); });
}

void bridgePeer::emit(const Message& message) const {
  if (!conn || ctx.Done()) return;
  conn->send(encodeJSON(json::Value(message)));
}

// ---------------------------------------------------------------------------
// Listener

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

}  // namespace

void Bridge::serve(const std::shared_ptr<bridgeRun>& run, std::chrono::milliseconds backoff) {
  auto listener = run->listener;
  // Readiness, then accept4 with close-on-exec: a socket that Asio accepts
  // itself would be inherited by every program started meanwhile.
  listener->acceptor.async_wait(tcp::acceptor::wait_read, [this, run, listener, backoff](boost::system::error_code ec) {
    if (listener->closed) return;
    if (!ec && !roomForHead(run)) {
      // Every head in the table is on its way to an answer: the connections
      // wait in the listener's queue, in the order they came, until one can
      // be taken in.
      listener->retry.expires_after(bridgeAcceptPause);
      listener->retry.async_wait([this, run, listener](boost::system::error_code wec) {
        if (!wec && !listener->closed) serve(run, std::chrono::milliseconds(0));
      });
      return;
    }
    auto strand = asio::make_strand(io_->io);
    tcp::socket socket(strand);
    if (!ec) {
      int fd = ::accept4(listener->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          serve(run, backoff);
          return;
        }
        ec.assign(errno, boost::system::system_category());
      } else {
        tcp::endpoint local = listener->acceptor.local_endpoint(ec);
        if (!ec) socket.assign(local.protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec) {
      if (temporaryAcceptError(ec)) {
        // Too many open files and the like pass: try again after a pause
        // that grows up to a second.
        auto pause = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                          : std::min(backoff * 2, std::chrono::milliseconds(1000));
        LogLine(fmt::format("локальный мост: ошибка приёма соединения: {}; повтор через {} мс", ec.message(),
                            pause.count()));
        listener->retry.expires_after(pause);
        listener->retry.async_wait([this, run, listener, pause](boost::system::error_code wec) {
          if (!wec && !listener->closed) serve(run, pause);
        });
        return;
      }
      LogLine(fmt::format("локальный мост: приём соединений прекращён: {}", ec.message()));
      go([this, run] { (void)closeRun(run); });
      return;
    }
    auto conn = std::make_shared<bridgeConnection>(listener->io, strand, std::move(socket));
    std::shared_ptr<bridgeConnection> dropped;
    {
      MutexLock lock(mu_);
      if (run->closing) {
        lock.Unlock();
        conn->closeHere();
        return;
      }
      // With the table of unfinished connections full, the newcomer takes the
      // place of a head that has stalled longest (a local process holding
      // partial heads cannot lock the browsers out). The room was there a
      // moment ago; should it be gone, the newcomer is closed.
      if (run->pending.size() >= bridgePendingLimit) {
        dropped = headToDrop(*run);
        if (!dropped) {
          lock.Unlock();
          conn->closeHere();
          serve(run, std::chrono::milliseconds(0));
          return;
        }
        run->pending.erase(dropped);
      }
      const auto at = now();
      run->pending[conn] = bridgeRun::unfinished{.accepted = at, .heard = at};
    }
    if (dropped) dropped->closeNow();
    asio::dispatch(conn->strand, [this, run, conn] { readHead(run, conn); });
    serve(run, std::chrono::milliseconds(0));
  });
}

bool Bridge::roomForHead(const std::shared_ptr<bridgeRun>& run) const {
  MutexLock lock(mu_);
  return run->closing || run->pending.size() < bridgePendingLimit || headToDrop(*run) != nullptr;
}

std::shared_ptr<bridgeConnection> Bridge::headToDrop(const bridgeRun& run) const {
  // A head stalls when the bridge has read all that came and the head is
  // not whole: the one stalled for longest goes. A head whose bytes wait to
  // be read, or are being read, is on its way to an answer, whenever it
  // came, so a burst of connections right after a tab does not push the
  // tab out. A connection that has sent nothing yet is given its head
  // time-out to send its head (a browser's head follows its connect by a
  // few milliseconds, or more): it counts as heard at the end of it, so
  // stalled heads go first, and while it is new it stays.
  const auto at = now();
  std::shared_ptr<bridgeConnection> quietest;
  bridgeClock::time_point quietSince{}, acceptedAt{};
  for (const auto& [conn, u] : run.pending) {
    if (!u.readingHead || u.reading) continue;
    int waiting = 0;
    if (!conn->closed && ::ioctl(conn->fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
    if (!u.heardAny && at < u.accepted + bridgeSilentHeadGrace) continue;
    const auto since = u.heardAny ? u.heard : u.accepted + bridgeHeadTimeout;
    if (!quietest || since < quietSince || (since == quietSince && u.accepted < acceptedAt)) {
      quietest = conn;
      quietSince = since;
      acceptedAt = u.accepted;
    }
  }
  return quietest;
}

void Bridge::readHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn) {
  conn->parser.emplace();
  conn->parser->header_limit(bridgeHeadLimit);
  // One deadline for the whole head, however it is cut up.
  conn->connectTimer.expires_after(bridgeHeadTimeout);
  conn->connectTimer.async_wait([conn](boost::system::error_code ec) {
    if (!ec) conn->closeHere();
  });
  boost::system::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().non_blocking(true, ignored);
  awaitHead(run, conn);
}

void Bridge::awaitHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn) {
  // The head is read here rather than by the HTTP layer, which hands over
  // only a whole head: each time bytes come, all of them are read and
  // parsed at once, so that a head is either waiting to be read, being read,
  // or stalled (headToDrop tells these apart).
  beast::get_lowest_layer(conn->ws).socket().async_wait(
      tcp::socket::wait_read, [this, run, conn](boost::system::error_code ec) {
        if (!whilePending(run, conn, bool(ec), [](auto& u) { u.reading = true; })) return;
        auto& socket = beast::get_lowest_layer(conn->ws).socket();
        bool failed = false;
        while (!failed && !conn->parser->is_header_done()) {
          boost::system::error_code rec;
          const size_t n = socket.read_some(conn->buffer.prepare(4096), rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) break;
          if (rec) {
            failed = true;  // closed by the other side, or reset
            break;
          }
          conn->buffer.commit(n);
          beast::error_code pec;
          conn->buffer.consume(conn->parser->put(conn->buffer.data(), pec));
          if (pec && pec != http::error::need_more) failed = true;  // malformed or over the limit
        }
        const bool whole = !failed && conn->parser->is_header_done();
        const auto at = now();
        if (!whilePending(run, conn, failed, [&](auto& u) {
              u.reading = false;
              u.heardAny = true;
              u.heard = at;
              if (whole) u.readingHead = false;
            })) {
          return;
        }
        if (!whole) {
          awaitHead(run, conn);
          return;
        }
        conn->connectTimer.cancel();
        accept(run, conn);
      });
}

bool Bridge::whilePending(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn,
                          bool failed, const std::function<void(bridgeRun::unfinished&)>& update) {
  {
    MutexLock lock(mu_);
    auto it = run->pending.find(conn);
    if (!failed && !conn->closed && it != run->pending.end()) {
      update(it->second);
      return true;
    }
    if (it != run->pending.end()) run->pending.erase(it);
  }
  conn->closeHere();
  return false;
}

void Bridge::accept(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn) {
  const auto& request = conn->parser->get();
  if (!admitRequest(request.base(), conn->remote.address(), run->port, config_.AllowedOrigins)) {
    auto res = std::make_shared<http::response<http::string_body>>(refusalResponse(request.version()));
    http::async_write(beast::get_lowest_layer(conn->ws), *res,
                      [this, run, conn, res](boost::system::error_code, std::size_t) {
                        conn->closeHere();
                        MutexLock lock(mu_);
                        run->pending.erase(conn);
                      });
    return;
  }

  websocket::stream_base::timeout timeouts{};
  // The opening and closing exchanges are bounded; an open connection has no
  // idle time-out and no pings.
  timeouts.handshake_timeout = bridgeHeadTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws.set_option(timeouts);
  conn->ws.read_message_max(bridgeMessageLimit);
  conn->ws.auto_fragment(false);
  conn->buffer.clear();
  conn->ws.async_accept(request, [this, run, conn](boost::system::error_code ec) {
    conn->parser.reset();
    MutexLock lock(mu_);
    auto unfinished = run->pending.find(conn);
    const auto arrived = unfinished != run->pending.end() ? unfinished->second.accepted : now();
    std::shared_ptr<bridgePeer> dropped;
    bool full = false, displacedIdle = false;
    if (!ec && !run->closing) {
      size_t open = 0;
      for (const auto& [id, p] : run->peers) open += p->evicted ? 0 : 1;
      if (open >= bridgeBrowserLimit) {
        dropped = browserToDrop(*run, arrived);
        if (dropped) dropped->evicted = true;
        full = !dropped;
        displacedIdle = dropped && !newBrowser(*dropped);
      }
    }
    if (dropped) {
      // A connection without a session gives its place up, told why: its
      // reader ends and it leaves as on any close.
      dropped->cancel();
      dropped->conn->closeWith(websocket::close_code::try_again_later, browserEvictedText);
    }
    if (full) {
      // One browser too many: told why, then closed without waiting for the
      // other side's answer, so that a burst of newcomers does not hold the
      // table of unfinished connections meanwhile.
      run->pending.erase(conn);
      lock.Unlock();
      conn->closeWith(websocket::close_code::try_again_later, tooManyBrowsersText);
      return;
    }
    run->pending.erase(conn);
    if (ec) {
      lock.Unlock();
      conn->closeHere();
      return;
    }
    auto peer = std::make_shared<bridgePeer>();
    peer->id = random::Base32ID();
    peer->conn = conn;
    std::tie(peer->ctx, peer->cancel) = WithCancel(Context::Background());
    if (run->closing || run_ != run) {
      lock.Unlock();
      peer->cancel();
      conn->closeHere();
      return;
    }
    peer->arrived = arrived;
    peer->displacedIdle = displacedIdle;
    peer->joined = now();
    run->peers[peer->id] = peer;
    ++run->workers;
    lock.Unlock();
    notify();
    expectConnect(peer);
    readNext(run, peer);
  });
}

bool Bridge::newBrowser(const bridgePeer& p) const {
  return !p.connectSent && !p.displacedIdle && now() < p.joined + bridgeNewcomerGrace;
}

std::shared_ptr<bridgePeer> Bridge::browserToDrop(const bridgeRun& run, bridgeClock::time_point arrived) const {
  // A connection that has not sent "connect" yet is new for a moment after
  // its upgrade: a tab has just opened and is about to send it. Only
  // connections that came after the newcomer give way to it then, the
  // latest first.
  std::shared_ptr<bridgePeer> first, latest;
  for (const auto& [id, p] : run.peers) {
    if (p->evicted || p->session || p->active) continue;
    if (newBrowser(*p)) {
      if (p->arrived > arrived && (!latest || p->arrived > latest->arrived)) latest = p;
    } else if (!first || p->arrived < first->arrived) {
      first = p;
    }
  }
  return first ? first : latest;
}

void Bridge::expectConnect(const std::shared_ptr<bridgePeer>& peer) {
  auto& timer = peer->conn->connectTimer;
  timer.expires_after(connectDeadline);
  timer.async_wait([this, peer](boost::system::error_code ec) {
    if (ec) return;
    {
      MutexLock lock(mu_);
      if (peer->connectSent || peer->session || peer->active || peer->ctx.Done()) return;
    }
    LogLine("локальный мост: подключение без команды connect закрыто");
    peer->cancel();
    peer->conn->closeWith(websocket::close_code::policy_error, noConnectText);
  });
}

void Bridge::readNext(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer) {
  auto conn = peer->conn;
  conn->ws.async_read(conn->buffer, [this, run, peer](boost::system::error_code ec, std::size_t) {
    auto& conn = *peer->conn;
    if (ec || peer->ctx.Done()) {
      leave(run, peer);
      return;
    }
    auto data = conn.buffer.cdata();
    auto object = bridgeObject(std::string_view(static_cast<const char*>(data.data()), data.size()));
    conn.buffer.clear();
    if (!object) {
      static const std::string reply = encodeJSON(json::Value(badCommandMessage()));
      conn.send(reply);
    } else if (dispatch) {
      dispatch(run, peer, std::move(*object));
    } else {
      handleSocket(run, peer, std::move(*object));
    }
    conn.afterWrites([this, run, peer] { readNext(run, peer); });
  });
}

void Bridge::leave(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgePeer>& peer) {
  peer->cancel();
  {
    MutexLock lock(mu_);
    auto it = run->peers.find(peer->id);
    if (it != run->peers.end() && it->second == peer) run->peers.erase(it);
    peer->session.reset();
  }
  // Closed once it is no longer a browser of the run, so that its end tells
  // the other side its place is free. A close frame being written
  // (closeWith) ends the connection itself.
  if (!peer->conn->closing) peer->conn->closeHere();
  endWorker(run);
  notify();
}

}  // namespace veltrin::quillon
