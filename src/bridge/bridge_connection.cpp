#include "bridge/bridge_connection.hpp"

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
    : io(std::move(owner)), strand(s), ws(std::move(socket)), writeTimer_(s) {
  boost::system::error_code ec;
  remote = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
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
  if (closed) {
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
  beast::get_lowest_layer(ws).close();
  // The message being written completes through its own handler.
  size_t first = writing_ ? 1 : 0;
  while (queue_.size() > first) {
    complete(queue_.back());
    queue_.pop_back();
  }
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
    {
      MutexLock lock(mu_);
      // Past the limit of connections still being admitted, a new one is
      // closed at once: nothing a local process opens piles up.
      if (run->closing || run->pending.size() >= bridgePendingLimit) {
        lock.Unlock();
        boost::system::error_code ignored;
        socket.close(ignored);
        if (!run->closing) serve(run, std::chrono::milliseconds(0));
        return;
      }
    }
    auto conn = std::make_shared<bridgeConnection>(listener->io, strand, std::move(socket));
    {
      MutexLock lock(mu_);
      run->pending.insert(conn);
    }
    asio::dispatch(conn->strand, [this, run, conn] { readHead(run, conn); });
    serve(run, std::chrono::milliseconds(0));
  });
}

void Bridge::readHead(const std::shared_ptr<bridgeRun>& run, const std::shared_ptr<bridgeConnection>& conn) {
  conn->parser.emplace();
  conn->parser->header_limit(bridgeHeadLimit);
  auto& stream = beast::get_lowest_layer(conn->ws);
  stream.expires_after(bridgeHeadTimeout);
  http::async_read_header(stream, conn->buffer, *conn->parser,
                          [this, run, conn](boost::system::error_code ec, std::size_t) {
                            beast::get_lowest_layer(conn->ws).expires_never();
                            if (ec) {
                              conn->closeHere();
                              MutexLock lock(mu_);
                              run->pending.erase(conn);
                              return;
                            }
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
    if (!ec && !run->closing && run->peers.size() >= bridgeBrowserLimit) {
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
    run->peers[peer->id] = peer;
    ++run->workers;
    lock.Unlock();
    notify();
    readNext(run, peer);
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
  peer->conn->closeHere();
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
