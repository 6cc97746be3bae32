/*
 * Runs an HTTP/1.1 server on loopback, plain or over TLS, that records requests, hands them to
 * registered handlers and can break its replies on purpose. The constructor listens, spawns the
 * accept coroutine and then starts the loop; from there each connection has its own coroutine,
 * which reads a request, logs it, runs the handler and writes the reply, over and over while the
 * connection is kept alive. Replies are written by hand so that they can be cut, dripped or
 * stalled at a chosen byte. Routes, log, counters and open sockets are shared between those
 * coroutines and the test's thread, under one mutex that is not held while a request handler runs.
 */
#include "fakes/http_server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/io_loop.hpp"

namespace veltrin::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Makes each co_await return its error code in a tuple instead of throwing, so a connection that
// breaks ends by a plain co_return.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The first match wins; later headers of the same name are not looked at.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

// options, tls and port are set before the loop starts and only read afterwards, which is why the
// coroutines use them without the lock.
struct HttpServer::Impl {
  ServerOptions options;
  std::unique_ptr<detail::IoLoop> loop = std::make_unique<detail::IoLoop>();
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  uint16_t port = 0;

  struct RouteEntry {
    std::string method;
    std::string path;
    Handler handler;
    uint64_t seq = 0;  // order of registration among routes and streamed routes
  };
  struct StreamEntry {
    std::string method;
    std::string path;
    BodyStreamFactory factory;
    uint64_t seq = 0;
  };
  // Changed with mu held, by Route and StreamRoute. One counter serves both lists, so that
  // FindStream can tell which of two entries is newer.
  uint64_t next_seq = 0;
  mutable std::mutex mu;  // guards everything below
  std::vector<RouteEntry> routes;
  std::vector<StreamEntry> streams;
  Handler fallback;
  std::vector<RecordedRequest> log;
  // Counts connections that got as far as serving requests; a failed TLS handshake goes to
  // failed_handshakes instead.
  uint64_t connections = 0;
  uint64_t failed_handshakes = 0;
  std::set<tcp::socket*> live;  // open connections, closed by Stop
  bool stopped = false;

  // Registers a connection's socket for the life of its coroutine.
  struct Live {
    Impl* self;
    tcp::socket* sock;
    Live(Impl* s, tcp::socket* k) : self(s), sock(k) {
      std::lock_guard lock(self->mu);
      self->live.insert(sock);
    }
    // Takes mu, so a Live must not end while its own thread holds the lock. It must also be
    // declared after the socket it points to, so that the pointer leaves the set before the socket
    // is destroyed.
    ~Live() {
      std::lock_guard lock(self->mu);
      self->live.erase(sock);
    }
  };

  Handler Find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method != "*" && it->method != method) continue;
      if (it->path.ends_with('*')) {
        if (path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))) return it->handler;
      } else if (it->path == path) {
        return it->handler;
      }
    }
    return fallback;
  }

  static bool Matches(const std::string& routeMethod, const std::string& routePath, const std::string& method,
                      const std::string& path) {
    if (routeMethod != "*" && routeMethod != method) return false;
    return routePath.ends_with('*') ? path.starts_with(std::string_view(routePath).substr(0, routePath.size() - 1))
                                    : routePath == path;
  }

  // The streamed route of a request, unless a plain route registered after
  // it matches too.
  BodyStreamFactory FindStream(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (!Matches(it->method, it->path, method, path)) continue;
      // Only the newest matching stream needs this check: a plain route newer than it is newer
      // than the older streams as well. With a stream at seq 1 and a route at seq 2 the route
      // wins; a stream added at seq 3 wins again.
      for (const auto& r : routes) {
        if (r.seq > it->seq && Matches(r.method, r.path, method, path)) return nullptr;
      }
      return it->factory;
    }
    return nullptr;
  }

  // Numbers start at 1 and become the `connection` of each request recorded on that connection.
  uint64_t NewConnection() {
    std::lock_guard lock(mu);
    return ++connections;
  }

  void Stop() {
    // Stopped before mu is taken: the connections lock mu on the loop's side, so waiting for them
    // with it held could deadlock. This call is made each time, while the closing below happens
    // once.
    loop->Stop();
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    // No thread runs the loop any more: closing here races with nothing.
    for (tcp::socket* s : live) detail::CloseSocket(*s);
    if (acceptor) {
      boost::system::error_code ec;
      acceptor->close(ec);
    }
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, tcp::socket& sock, uint64_t conn);
  asio::awaitable<void> ServePlain(tcp::socket sock);
  asio::awaitable<void> ServeTLS(tcp::socket sock);
  asio::awaitable<void> Accept();
};

namespace {

// Chunk sizes are hexadecimal without a prefix: 300 gives "12c".
std::string fmt_hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

std::string Head(const Reply& r, uint64_t body_size, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
  head += std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status))));
  head += "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  // A length set by the handler is kept as it is, so a reply can declare another size than it
  // sends. Chunked replies and sources of undeclared length get none.
  if (!FindHeader(r.headers, "Content-Length") && !FindHeader(r.headers, "Transfer-Encoding") &&
      !(r.body_source && r.undeclared_length)) {
    head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

// `stream` carries the data and `sock` is the TCP socket beneath it, the same object without TLS.
// Faults and closes act on `sock`, so under TLS no closing alert is sent.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::Serve(Stream& stream, tcp::socket& sock, uint64_t conn) {
  // Lives across requests, because a read may already have taken in the start of the next one. The
  // parser, in contrast, is made anew for each request.
  beast::flat_buffer buf;
  for (;;) {
    static const std::string k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    http::request_parser<http::string_body> parser;
    // The declared length is held against the limit once the route is known
    // (a streamed route has none); the parser would refuse it with the header.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kTuple);
    // Also the normal end of a kept-alive connection, when the client closes it between requests.
    if (ec) co_return;
    // Answered before the route and the size are looked at, so a client may get 100 first and 413
    // after it.
    if (IEquals(parser.get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      if (wec) co_return;
    }
    // A streamed route takes the body piece by piece: the string body is
    // emptied after each read, and its reader appends at its end.
    std::optional<BodyStream> streamed;
    uint64_t streamedBytes = 0;
    {
      std::string target(parser.get().target());
      RecordedRequest head;
      head.connection = conn;
      head.method = std::string(parser.get().method_string());
      head.target = target;
      head.path = target.substr(0, target.find('?'));
      if (target.find('?') != std::string::npos) head.query = target.substr(target.find('?') + 1);
      for (const auto& f : parser.get())
        head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (auto factory = FindStream(head.method, head.path)) streamed = factory(head);
    }
    if (!streamed) {
      parser.body_limit(options.max_body);
      // A chunked request declares no length and passes here as 0; the body limit then stops it
      // during the read below. Either way a refused request gets 413 and reaches neither the log
      // nor a handler.
      if (parser.content_length().value_or(0) > options.max_body) {
        co_await asio::async_write(stream, asio::buffer(k413), kTuple);
        detail::CloseSocket(sock);
        co_return;
      }
    }
    if (streamed) {
      while (!parser.is_done()) {
        auto [rec, rn] = co_await http::async_read_some(stream, buf, parser, kTuple);
        // If the client goes away in mid-body, `finish` is not called and the request is not
        // logged.
        if (rec) co_return;
        std::string& piece = parser.get().body();
        // A read may bring only chunk framing and no body bytes.
        if (!piece.empty()) {
          streamedBytes += piece.size();
          if (streamed->write) streamed->write(piece);
          piece.clear();
        }
      }
    }
    if (!parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
      if (rec == http::error::body_limit) {
        co_await asio::async_write(stream, asio::buffer(k413), kTuple);
        detail::CloseSocket(sock);
        co_return;
      }
      if (rec) co_return;
    }
    auto& msg = parser.get();

    RecordedRequest rec;
    rec.connection = conn;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
    for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = std::move(msg.body());
    // Taken before the body may be left out of the log, so the entry tells the real size even when
    // its body is empty.
    rec.body_size = streamed ? streamedBytes : rec.body.size();
    const bool keep_alive = msg.keep_alive();
    {
      std::lock_guard lock(mu);
      rec.index = log.size();
      // An over-long body is set aside while the entry is copied, then given back for the handler.
      // With a limit of 10, a body of 25 bytes is logged as empty with body_size 25. Logging comes
      // before the handler, so a request is on record even if its reply is never sent.
      if (rec.body.size() > options.log_body_limit) {
        std::string body = std::move(rec.body);
        rec.body.clear();
        log.push_back(rec);
        rec.body = std::move(body);
      } else {
        log.push_back(rec);
      }
    }

    // mu is free again here, so a handler may itself call Requests or Route.
    Handler handler = streamed ? streamed->finish : Find(rec.method, rec.path);
    Reply reply;
    if (handler) {
      try {
        reply = handler(rec);
      } catch (const std::exception& e) {
        reply = Reply::Text(500, std::string("fake handler threw: ") + e.what());
      }
    } else {
      reply = Reply::Text(404, "no route for " + rec.method + " " + rec.path);
    }

    // Waits without a time limit until `hold` returns true. Polling with a timer, not blocking,
    // leaves the loop free for other connections.
    if (reply.hold) {
      asio::steady_timer poll(co_await asio::this_coro::executor);
      while (!reply.hold()) {
        poll.expires_after(std::chrono::milliseconds(1));
        co_await poll.async_wait(kTuple);
      }
      // The new reply replaces the held one whole, so the delay and the fault below are those of
      // the new one. A `hold` it carries is not waited for.
      if (reply.then) {
        try {
          reply = reply.then();
        } catch (const std::exception& e) {
          reply = Reply::Text(500, std::string("fake handler threw: ") + e.what());
        }
      }
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kTuple);
    }
    // By now the request is logged and its handler has run: the client loses the answer, not the
    // effect.
    switch (reply.fault) {
      case Fault::kCloseBeforeReply: detail::CloseSocket(sock); co_return;
      case Fault::kResetBeforeReply: detail::ResetSocket(sock); co_return;
      default: break;
    }

    if (reply.body_source) {
      // Without a declared length only the close tells the client where the body ends.
      const bool close_after = reply.close || !keep_alive || reply.undeclared_length;
      std::string head = Head(reply, reply.body_length, close_after);
      auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (hec) co_return;
      const bool cut = reply.fault == Fault::kResetMidBody || reply.fault == Fault::kCloseMidBody ||
                       reply.fault == Fault::kStallMidBody;
      // The head still declares the full length, so the client can tell that the body is short: of
      // 1001 bytes, 500 are sent.
      const uint64_t end = cut ? reply.body_length / 2 : reply.body_length;
      for (uint64_t off = 0; off < end;) {
        // Asks for at most 256 KiB at a time, so the whole body is never in memory: 600 KiB go out
        // as 256, 256 and 88. An empty piece ends the body early.
        std::string piece = reply.body_source(off, static_cast<size_t>(std::min<uint64_t>(end - off, 256 * 1024)));
        if (piece.empty()) break;
        off += piece.size();
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(piece), kTuple);
        if (wec) co_return;
      }
      if (cut) {
        if (reply.release_fault) {
          asio::steady_timer poll(co_await asio::this_coro::executor);
          // Lets the test choose when the fault strikes, for instance once the client has taken
          // the first half. Gives up after 10000 polls, roughly ten seconds or more.
          for (int waited = 0; waited < 10000 && !reply.release_fault(); ++waited) {
            poll.expires_after(std::chrono::milliseconds(1));
            co_await poll.async_wait(kTuple);
          }
        }
        if (reply.fault == Fault::kResetMidBody) {
          detail::ResetSocket(sock);
        } else if (reply.fault == Fault::kCloseMidBody) {
          detail::CloseSocket(sock);
        } else {
          // Stalls with the socket open and silent. The hour is only an upper bound, since
          // stopping the server ends the wait.
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(kTuple);
        }
        co_return;
      }
      if (close_after) {
        detail::CloseSocket(sock);
        co_return;
      }
      continue;
    }

    const bool close = reply.close || !keep_alive;
    const bool head_only = rec.method == "HEAD";
    // The head, the chunk's size line and the chunk's end go out around the
    // handler's body in one gathered write, so a large body is never copied.
    const std::string_view body =
        reply.shared_body ? std::string_view(*reply.shared_body) : std::string_view(reply.body);
    std::string chunk_head;  // what precedes the body
    std::string body_end;    // what follows a complete body
    if (reply.chunked) {
      // Must be added before Head is built, which then leaves out Content-Length.
      reply.headers.emplace_back("Transfer-Encoding", "chunked");
      // The whole body is one chunk: 26 bytes give "1a", the body, then the closing zero chunk. An
      // empty body gets only the zero chunk, as a chunk of size 0 already means the end.
      if (!body.empty()) chunk_head = fmt_hex(body.size()) + "\r\n";
      body_end = body.empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n";
    }
    const std::string head = Head(reply, body.size(), close);
    if (reply.fault == Fault::kDripHead || reply.fault == Fault::kDripBody) {
      const std::string whole = head + chunk_head + std::string(body) + body_end;
      // What goes out at once: the status line for kDripHead, the whole head for kDripBody. The
      // rest follows one byte per drip_every, so 100 bytes at 10 ms take at least a second, while
      // the connection never falls idle for long.
      size_t sent = reply.fault == Fault::kDripHead ? head.find("\r\n") + 2 : head.size();
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(whole.data(), sent), kTuple);
      if (wec) co_return;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (; sent < whole.size(); ++sent) {
        timer.expires_after(reply.drip_every);
        co_await timer.async_wait(kTuple);
        auto [dec, dn] = co_await asio::async_write(stream, asio::buffer(whole.data() + sent, 1), kTuple);
        if (dec) co_return;
      }
      if (close) {
        detail::CloseSocket(sock);
        co_return;
      }
      continue;
    }
    if (reply.fault == Fault::kResetMidBody || reply.fault == Fault::kCloseMidBody ||
        reply.fault == Fault::kStallMidBody) {
      // The length or chunk size announced is that of the full body, but only half follows: 4 of 9
      // bytes, none of 1.
      const std::array<asio::const_buffer, 3> part{asio::buffer(head), asio::buffer(chunk_head),
                                                   asio::buffer(body.data(), body.size() / 2)};
      auto [wec, wn] = co_await asio::async_write(stream, part, kTuple);
      if (reply.release_fault && !wec) {
        asio::steady_timer poll(co_await asio::this_coro::executor);
        for (int waited = 0; waited < 10000 && !reply.release_fault(); ++waited) {
          poll.expires_after(std::chrono::milliseconds(1));
          co_await poll.async_wait(kTuple);
        }
      }
      // A failed write ends here too, without waiting for release_fault.
      if (reply.fault == Fault::kResetMidBody || wec) {
        detail::ResetSocket(sock);
        co_return;
      }
      if (reply.fault == Fault::kCloseMidBody) {
        detail::CloseSocket(sock);
        co_return;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(kTuple);
      co_return;
    }
    // The buffers only point into these strings and into `reply`, all of which stay in the
    // coroutine's frame until the write is done.
    std::array<asio::const_buffer, 4> whole{asio::buffer(head), asio::buffer(chunk_head), asio::buffer(body),
                                            asio::buffer(body_end)};
    // The other three buffers become empty, so HEAD gets the head alone, with the Content-Length
    // the body would have had.
    if (head_only) whole = {asio::buffer(head)};
    auto [wec, wn] = co_await asio::async_write(stream, whole, kTuple);
    if (wec) co_return;
    if (close) {
      detail::CloseSocket(sock);
      co_return;
    }
  }
}

asio::awaitable<void> HttpServer::Impl::ServePlain(tcp::socket sock) {
  Live live(this, &sock);
  uint64_t conn = NewConnection();
  co_await Serve(sock, sock, conn);
}

asio::awaitable<void> HttpServer::Impl::ServeTLS(tcp::socket sock) {
  asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
  // Registers the socket inside the stream, as `sock` has been moved from.
  Live live(this, &stream.next_layer());
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    // This lock's scope ends before `live` is destroyed, whose destructor takes the same mutex.
    std::lock_guard lock(mu);
    ++failed_handshakes;
    co_return;
  }
  uint64_t conn = NewConnection();
  co_await Serve(stream, stream.next_layer(), conn);
}

asio::awaitable<void> HttpServer::Impl::Accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(kTuple);
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
      // One failed accept does not end the server; it goes on with the next client.
      continue;
    }
    // A strand per connection keeps its steps from running at the same time, however many threads
    // run the loop.
    auto strand = asio::make_strand(loop->io());
    if (tls) {
      asio::co_spawn(strand, ServeTLS(std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(strand, ServePlain(std::move(sock)), asio::detached);
    }
  }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // A given certificate goes before the CA, which issues one for this server; with neither, the
  // server speaks plain HTTP.
  if (impl_->options.certificate) {
    impl_->tls = detail::ServerTLS(*impl_->options.certificate);
  } else if (impl_->options.ca) {
    impl_->tls = detail::ServerTLS(impl_->options.ca->Issue());
  }
  // Acceptor, TLS context and port must be in place before the loop starts, since Accept uses them
  // at once. Routes may come later; until then requests get 404.
  impl_->acceptor.emplace(detail::ListenLoopback(impl_->loop->io(), impl_->options.port));
  impl_->port = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->loop->io(), impl_->Accept(), asio::detached);
  impl_->loop->Start();
}

// The order matters. The acceptor goes before the loop whose I/O context it uses. The loop is
// destroyed by hand while the rest of Impl is alive, because ending the coroutines runs ~Live,
// which needs `mu` and `live`; left to the members' own order, those two would be gone first.
HttpServer::~HttpServer() {
  impl_->Stop();
  impl_->acceptor.reset();
  impl_->loop.reset();  // destroys the connections' coroutines
}

uint16_t HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->tls != nullptr; }

// `path` is appended as it stands and so needs its leading "/".
std::string HttpServer::URL(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Can be called while the server runs; requests already matched keep the handler they got.
void HttpServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler), ++impl_->next_seq});
}

// Bodies on such a route are not held against max_body and do not appear in the log, only their
// size.
void HttpServer::StreamRoute(std::string method, std::string path, BodyStreamFactory factory) {
  std::lock_guard lock(impl_->mu);
  impl_->streams.push_back({std::move(method), std::move(path), std::move(factory), ++impl_->next_seq});
}

// Used when neither a streamed nor a plain route matches, whatever the order of the calls.
void HttpServer::SetDefault(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

size_t HttpServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// The `index` of later requests starts at 0 again, while connection numbers go on.
void HttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

uint64_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

uint64_t HttpServer::FailedHandshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failed_handshakes;
}

// The log and the counters can still be read afterwards; the loop itself is freed by the
// destructor.
void HttpServer::Stop() { impl_->Stop(); }

}  // namespace veltrin::fakes
