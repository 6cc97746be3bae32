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
      // place of a head that has been silent longest (a local process holding
      // partial heads cannot lock the browsers out); only when no head is
      // being read at all is the newcomer closed.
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

std::shared_ptr<bridgeConnection> Bridge::headToDrop(const bridgeRun& run) const {
  // Silent since the last bytes of its head the bridge read; bytes that wait
  // to be read count as heard now. A connection that has sent nothing yet is
  // given the whole head time-out to send its head: it counts as heard at
  // the end of it, so that heads held open and renewed go before a browser
  // that has just connected (between its connect and its head lie a few
  // milliseconds, or more); among such newcomers the first accepted goes.
  const auto at = now();
  std::shared_ptr<bridgeConnection> quietest;
  bridgeClock::time_point quietSince{}, acceptedAt{};
  for (const auto& [conn, u] : run.pending) {
    if (!u.readingHead) continue;
    int waiting = 0;
    const bool sending = !conn->closed && ::ioctl(conn->fd, FIONREAD, &waiting) == 0 && waiting > 0;
    const auto since = sending ? at : u.heardAny ? u.heard : u.accepted + bridgeHeadTimeout;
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
  // One deadline for the whole head, however it is cut up. Until its first
  // bytes come the connection is only waited on (the parser takes a head
  // whole, so the first bytes are the only sign of life a table of heads
  // can tell apart; headToDrop).
  const auto deadline = std::chrono::steady_clock::now() + bridgeHeadTimeout;
  conn->connectTimer.expires_at(deadline);
  conn->connectTimer.async_wait([conn](boost::system::error_code ec) {
    if (!ec) conn->closeHere();
  });
  beast::get_lowest_layer(conn->ws).socket().async_wait(
      tcp::socket::wait_read, [this, run, conn, deadline](boost::system::error_code ec) {
        conn->connectTimer.cancel();
        const bool pending = whilePending(run, conn, bool(ec), [&](auto& u) {
          u.heard = now();
          u.heardAny = true;
        });
        if (!pending) return;
        beast::get_lowest_layer(conn->ws).expires_at(deadline);
        readMoreHead(run, conn);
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

void Bridge::readMoreHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn) {
  http::async_read_some(beast::get_lowest_layer(conn->ws), conn->buffer, *conn->parser,
                        [this, run, conn](boost::system::error_code ec, std::size_t) {
                          if (!ec && !conn->closed && !conn->parser->is_header_done()) {
                            {
                              MutexLock lock(mu_);
                              auto it = run->pending.find(conn);
                              if (it != run->pending.end()) {
                                it->second.heard = now();
                                it->second.heardAny = true;
                              }
                            }
                            readMoreHead(run, conn);
                            return;
                          }
                          beast::get_lowest_layer(conn->ws).expires_never();
                          // Failed, timed out, or closed for a newcomer: gone.
                          if (!whilePending(run, conn, bool(ec), [](auto& u) { u.readingHead = false; })) return;
                          accept(run, conn);
                        });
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
    std::shared_ptr<bridgePeer> dropped;
    bool full = false;
    if (!ec && !run->closing) {
      size_t open = 0;
      for (const auto& [id, p] : run->peers) open += p->evicted ? 0 : 1;
      if (open >= bridgeBrowserLimit) {
        dropped = browserToDrop(*run);
        if (dropped) dropped->evicted = true;
        full = !dropped;
      }
    }
    if (dropped) {
      // A connection without a session gives its place up, told why: its
      // reader ends and it leaves as on any close.
      dropped->cancel();
      dropped->conn->closeWith(websocket::close_code::try_again_later, browserEvictedText);
    }
    if (full) {
      // One browser too many: told why, then closed (the close handshake is
      // bounded like the opening one); it counts as pending until then.
      lock.Unlock();
      conn->ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, tooManyBrowsersText),
                           [this, run, conn](boost::system::error_code) {
                             conn->closeHere();
                             MutexLock lock(mu_);
                             run->pending.erase(conn);
                           });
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
    peer->joined = now();
    run->peers[peer->id] = peer;
    ++run->workers;
    lock.Unlock();
    notify();
    expectConnect(peer);
    readNext(run, peer);
  });
}

std::shared_ptr<bridgePeer> Bridge::browserToDrop(const bridgeRun& run) const {
  std::shared_ptr<bridgePeer> first;
  for (const auto& [id, p] : run.peers) {
    if (p->evicted || p->session || p->active) continue;
    if (!first || p->joined < first->joined) first = p;
  }
  return first;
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
  // A close frame being written (closeWith) ends the connection itself.
  if (!peer->conn->closing) peer->conn->closeHere();
  {
    MutexLock lock(mu_);
    auto it = run->peers.find(peer->id);
    if (it != run->peers.end() && it->second == peer) run->peers.erase(it);
    peer->session.reset();
  }
  endWorker(run);
  notify();
}

}  // namespace veltrin::quillon
