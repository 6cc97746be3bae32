/*
 * Runs two loopback proxies for tests, one for HTTP CONNECT and plain forwarded requests, one for
 * SOCKS5, on a shared base that owns the listener, the I/O threads and the list of open sockets.
 * Each accepted connection becomes a coroutine that reads the request, checks it against the
 * options, logs the decision and either answers and closes or connects to the target. On success
 * the sockets move into a tunnel that copies both ways until one side ends. Log entries are
 * written before the final answer goes out, so a client holding that answer can count on the entry
 * being there. Listening comes before starting, and the threads must be stopped before the state
 * they use is destroyed.
 */
#include "fakes/proxies.hpp"

#include <openssl/evp.h>

#include <array>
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
// Makes each co_await return its error code in a tuple in place of throwing, so a dropped
// connection is an ordinary branch in the coroutines below.
constexpr auto kProxyTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace detail {

std::string Base64(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 input bytes reserve 9 and return n = 8, and the resize then drops
  // the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace detail

namespace {

// Listener, loop and open sockets of one proxy.
class Service {
 public:
  Service() : loop_(std::make_unique<detail::IoLoop>()) {}
  // Listens on 127.0.0.1:port (a free port when 0); before Start.
  void Listen(uint16_t port = 0) {
    acceptor_.emplace(detail::ListenLoopback(loop_->io(), port));
    port_ = acceptor_->local_endpoint().port();
  }
  ~Service() {
    // Destroying the loop destroys the coroutines still suspended in it, and their Live guards
    // lock mu_ and erase from live_. Left to member order, loop_ would go last, after both of
    // those, so it is reset here by hand. The acceptor goes first because it needs its io_context.
    Stop();
    acceptor_.reset();
    loop_.reset();
  }

  uint16_t port() const { return port_; }
  asio::io_context& io() { return loop_->io(); }
  tcp::acceptor& acceptor() { return *acceptor_; }
  void Start() { loop_->Start(); }

  // Accepts connections until the listener closes, each served on its own
  // strand by serve(socket).
  template <typename Serve>
  asio::awaitable<void> AcceptEach(Serve serve) {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(kProxyTuple);
      if (ec) {
        // A closed or cancelled listener ends the loop; another accept error costs only that one
        // connection.
        if (!acceptor_->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // The loop has two threads; the strand keeps the handlers of one connection from running at
      // the same time.
      asio::co_spawn(asio::make_strand(io()), serve(std::move(sock)), asio::detached);
    }
  }

  void Stop() {
    // Joins the threads before taking mu_: a coroutine finishing on one of them needs mu_ in
    // ~Live, so the opposite order could deadlock. After the join nothing else uses the sockets
    // closed below. For the same reason Stop must not be called from a loop thread.
    loop_->Stop();
    std::lock_guard lock(mu_);
    // The proxy's destructor, ~Service and a test may each call Stop; only the first call closes
    // anything.
    if (stopped_) return;
    stopped_ = true;
    for (tcp::socket* s : live_) detail::CloseSocket(*s);
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  }

  uint64_t NewConnection() {
    std::lock_guard lock(mu_);
    return ++connections_;
  }

  // Keeps a socket on the list that Stop closes, for the guard's lifetime.
  class Live {
   public:
    // Stores the socket's address, so the socket must neither move nor die while the guard exists.
    // A socket about to be moved has its guard dropped first.
    Live(Service* s, tcp::socket* sock) : s_(s), sock_(sock) {
      std::lock_guard lock(s_->mu_);
      s_->live_.insert(sock_);
    }
    ~Live() {
      std::lock_guard lock(s_->mu_);
      s_->live_.erase(sock_);
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

   private:
    Service* s_;
    tcp::socket* sock_;
  };

 private:
  std::unique_ptr<detail::IoLoop> loop_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards live_, connections_, stopped_
  std::set<tcp::socket*> live_;
  uint64_t connections_ = 0;
  bool stopped_ = false;
};

// These overloads give the templates below one way to reach the TCP socket, whether the client
// speaks plain TCP or TLS.
tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

// Both directions of an established tunnel; whichever ends first closes both.
template <class Client>
struct Tunnel {
  Tunnel(Service* svc, Client c, tcp::socket t)
      : client(std::move(c)), target(std::move(t)), client_live(svc, &Lowest(client)), target_live(svc, &target) {}
  Client client;
  tcp::socket target;
  // Declared after the sockets, so the guards are built once the sockets are in their final place
  // and are gone before the sockets are destroyed.
  Service::Live client_live;
  Service::Live target_live;
  void Close() {
    // Closes the TCP socket beneath TLS directly, without a TLS close message.
    detail::CloseSocket(Lowest(client));
    detail::CloseSocket(target);
  }
};

template <class From, class To, class T>
asio::awaitable<void> Copy(std::shared_ptr<T> tunnel, From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kProxyTuple);
    // Bytes that arrive together with an error are still passed on before the loop ends.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kProxyTuple);
      if (wec) break;
    }
    if (ec) break;
  }
  // Closing both sockets makes the opposite Copy's pending operation fail, so it ends too. A
  // half-close is therefore not carried through: when one side finishes sending, the other
  // direction stops as well.
  tunnel->Close();
}

template <class Client>
void StartTunnel(Service* svc, Client client, tcp::socket target, std::string pending) {
  // Both copy coroutines hold this pointer, so the sockets live until the later one ends.
  auto t = std::make_shared<Tunnel<Client>>(svc, std::move(client), std::move(target));
  auto ex = asio::make_strand(svc->io());
  asio::co_spawn(
      ex,
      [t, pending = std::move(pending)]() -> asio::awaitable<void> {
        // Bytes already read from the client go first; were the client copy running by now, later
        // bytes could overtake them.
        if (!pending.empty()) {
          auto [ec, n] = co_await asio::async_write(t->target, asio::buffer(pending), kProxyTuple);
          if (ec) {
            t->Close();
            co_return;
          }
        }
        asio::co_spawn(co_await asio::this_coro::executor, Copy(t, t->target, t->client), asio::detached);
        co_await Copy(t, t->client, t->target);
      },
      asio::detached);
}

asio::awaitable<std::optional<tcp::socket>> ConnectTo(const std::string& host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kProxyTuple);
  // A failed lookup and a failed connect look the same to callers: HTTP clients get 502, SOCKS5
  // clients code 5.
  if (rec) co_return std::nullopt;
  tcp::socket sock(ex);
  auto [cec, ep] = co_await asio::async_connect(sock, results, kProxyTuple);
  if (cec) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(sock));
}

std::string Two(uint8_t a, uint8_t b) {
  std::string out(2, '\0');
  out[0] = static_cast<char>(a);
  out[1] = static_cast<char>(b);
  return out;
}

// The text of a 4- or 16-byte address from a SOCKS5 request.
std::string AddressText(const std::string& raw) {
  if (raw.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return asio::ip::make_address_v4(b).to_string();
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(raw.begin(), raw.end(), b.begin());
  return asio::ip::make_address_v6(b).to_string();
}

std::string StatusLine(int status) {
  // 407 gives "HTTP/1.1 407 Proxy Authentication Required" and the line end.
  return "HTTP/1.1 " + std::to_string(status) + " " +
         std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// CONNECT proxy

struct ConnectProxy::Impl {
  ConnectProxyOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  Service svc;
  mutable std::mutex mu;  // guards log, tunnels and accepted
  std::vector<ConnectLogEntry> log;
  // CONNECT tunnels only; forwarded plain-HTTP requests are logged but not counted here.
  uint64_t tunnels = 0;
  // Counted after the TLS handshake, whereas connection numbers are given before it, so a failed
  // handshake uses up a number without raising this.
  uint64_t accepted = 0;

  void Record(const ConnectLogEntry& e) {
    std::lock_guard lock(mu);
    log.push_back(e);
  }

  template <class Client>
  asio::awaitable<void> Handle(Client client, uint64_t conn) {
    // Optional, so that the guard can be dropped before the client moves into a tunnel.
    std::optional<Service::Live> live;
    live.emplace(&svc, &Lowest(client));
    {
      std::lock_guard lock(mu);
      ++accepted;
    }
    // Swallows raw bytes until the client leaves or the proxy stops; such connections are never
    // answered or logged, though they count as accepted.
    if (options.silent) {
      std::array<char, 4096> sink;
      for (;;) {
        auto [ec, n] = co_await Lowest(client).async_read_some(asio::buffer(sink), kProxyTuple);
        if (ec) co_return;
      }
    }
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    // Also stops the parser after the head of a plain request, leaving its body in buf and the
    // socket for the tunnel to carry.
    parser.skip(true);  // CONNECT has no body
    auto [ec, n] = co_await http::async_read_header(client, buf, parser, kProxyTuple);
    if (ec) co_return;
    auto& msg = parser.get();
    ConnectLogEntry entry;
    entry.connection = conn;
    entry.method = std::string(msg.method_string());
    entry.target = std::string(msg.target());
    if (auto it = msg.find(http::field::proxy_authorization); it != msg.end()) {
      entry.proxy_authorization = std::string(it->value());
    }

    // Captures locals by reference, so it must be awaited within Handle. `extra` is empty or whole
    // header lines, each with its line end.
    auto answer = [&](int status, std::string extra) -> asio::awaitable<void> {
      entry.status = status;
      Record(entry);
      std::string out = StatusLine(status) + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(out), kProxyTuple);
      detail::CloseSocket(Lowest(client));
    };

    const bool forward = msg.method() != http::verb::connect && entry.target.starts_with("http://");
    if (msg.method() != http::verb::connect && !forward) {
      co_await answer(405, "");
      co_return;
    }
    // An empty username turns the check off. Otherwise the header must match exactly, including
    // the case of "Basic": user u with password p needs "Basic dTpw".
    if (!options.username.empty()) {
      std::string want = "Basic " + detail::Base64(options.username + ":" + options.password);
      if (entry.proxy_authorization != want) {
        co_await answer(407, "Proxy-Authenticate: Basic realm=\"fake proxy\"\r\n");
        co_return;
      }
    }
    // Comes after the credential check, so a client with wrong credentials sees 407 and not the
    // scripted status. It applies to CONNECT and forwarded requests alike.
    if (options.refuse_status) {
      co_await answer(*options.refuse_status, "");
      co_return;
    }
    if (forward) {
      auto forwarded = co_await Forward(client, std::move(entry), msg, buf);
      // Forward has already logged and answered the failure.
      if (!forwarded) co_return;
      live.reset();
      StartTunnel(&svc, std::move(client), std::move(forwarded->target), std::move(forwarded->head));
      co_return;
    }
    // host:port, the host possibly a bracketed IPv6 address.
    std::string host = entry.target;
    uint16_t port = 443;
    // The last colon starts a port only if no "]" follows it. "[::1]:8443" gives port 8443 and
    // host "[::1]", while in "[::1]" the colon is part of the address and the port stays 443.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(host.substr(colon + 1)));
      host.resize(colon);
    }
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Looked up by the target exactly as sent, port included. The original name is then never
    // resolved, and the log still shows it.
    if (auto it = options.redirects.find(entry.target); it != options.redirects.end()) {
      host = "127.0.0.1";
      port = it->second;
    }
    auto target = co_await ConnectTo(host, port);
    if (!target) {
      co_await answer(502, "");
      co_return;
    }
    entry.status = 200;
    Record(entry);
    static const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(kOk), kProxyTuple);
    if (wec) co_return;
    {
      // Reached only once the 200 was written, so a client that left early has a log entry with
      // status 200 but no tunnel.
      std::lock_guard lock(mu);
      ++tunnels;
    }
    // A client may send its first tunnel bytes right behind the CONNECT head; any that landed in
    // buf would be lost unless handed on.
    auto data = buf.data();
    std::string pending(static_cast<const char*>(data.data()), data.size());
    // The guard points at the local client, which is about to move. No suspension lies between
    // this and the tunnel's own registration, and Stop joins the threads before it walks the list,
    // so the socket cannot be missed.
    live.reset();
    StartTunnel(&svc, std::move(client), std::move(*target), std::move(pending));
  }

  // A plain-HTTP request in absolute form: sent on to its server in origin
  // form with "Connection: close", then both directions are copied until
  // the server closes.
  struct Forwarded {
    tcp::socket target;
    std::string head;  // the request as the server is to get it, plus what followed it
  };
  template <class Client>
  asio::awaitable<std::optional<Forwarded>> Forward(Client& client, ConnectLogEntry entry,
                                                    const http::request<http::empty_body>& msg,
                                                    beast::flat_buffer& buf) {
    std::string rest = entry.target.substr(std::string_view("http://").size());
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority;
    uint16_t port = 80;
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(host.substr(colon + 1)));
      host.resize(colon);
    }
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto target = co_await ConnectTo(host, port);
    entry.status = target ? 200 : 502;
    Record(entry);
    if (!target) {
      std::string out = StatusLine(502) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(out), kProxyTuple);
      detail::CloseSocket(Lowest(client));
      co_return std::nullopt;
    }
    std::string head = std::string(msg.method_string()) + " " + path + " HTTP/1.1\r\n";
    for (const auto& f : msg) {
      auto name = f.name();
      // The proxy's credentials stay out of what the server sees, and the client's connection
      // wishes give way to the single "Connection: close" below. Only this first request is
      // rewritten; whatever follows is copied unchanged.
      if (name == http::field::proxy_authorization || name == http::field::proxy_connection ||
          name == http::field::connection) {
        continue;
      }
      head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    auto data = buf.data();
    // Any part of the body that was read with the head follows it; the tunnel copies the rest.
    head.append(static_cast<const char*>(data.data()), data.size());
    co_return Forwarded{std::move(*target), std::move(head)};
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    uint64_t conn = svc.NewConnection();
    if (!tls) {
      co_await Handle(std::move(sock), conn);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
    {
      // Lets Stop reach a client stuck in the handshake. The block ends the guard before the
      // stream is moved into Handle.
      Service::Live live(&svc, &stream.next_layer());
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kProxyTuple);
      if (ec) co_return;
    }
    co_await Handle(std::move(stream), conn);
  }
};

ConnectProxy::ConnectProxy(ConnectProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The port is bound here, so port() and URL() are valid as soon as the constructor returns, and
  // clients may connect at once.
  impl_->svc.Listen(impl_->options.port);
  // Set before the threads start, because Serve reads it without a lock.
  if (impl_->options.ca) impl_->tls = detail::ServerTLS(impl_->options.ca->Issue());
  auto serve = [impl = impl_.get()](tcp::socket sock) { return impl->Serve(std::move(sock)); };
  // Only queued at this point; accepting begins when Start runs the loop.
  asio::co_spawn(impl_->svc.io(), impl_->svc.AcceptEach(serve), asio::detached);
  impl_->svc.Start();
}

// mu and log are declared after svc and so are destroyed before it. Without this call the threads
// could still be using them.
ConnectProxy::~ConnectProxy() { impl_->svc.Stop(); }

uint16_t ConnectProxy::port() const { return impl_->svc.port(); }

std::string ConnectProxy::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<ConnectLogEntry> ConnectProxy::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

uint64_t ConnectProxy::Tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

uint64_t ConnectProxy::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void ConnectProxy::Stop() { impl_->svc.Stop(); }

// ---------------------------------------------------------------------------
// SOCKS5 proxy

struct Socks5Proxy::Impl {
  Socks5ProxyOptions options;
  Service svc;
  mutable std::mutex mu;  // guards log
  std::vector<Socks5LogEntry> log;

  void Record(const Socks5LogEntry& e) {
    std::lock_guard lock(mu);
    log.push_back(e);
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    Socks5LogEntry entry;
    entry.connection = svc.NewConnection();
    std::optional<Service::Live> live;
    live.emplace(&svc, &sock);

    // Reads exactly n bytes or gives nullopt, so nothing beyond the current message is consumed. A
    // length of 0 gives an empty string.
    auto read = [&](size_t n) -> asio::awaitable<std::optional<std::string>> {
      std::string data(n, '\0');
      auto [ec, got] = co_await asio::async_read(sock, asio::buffer(data), kProxyTuple);
      if (ec) co_return std::nullopt;
      co_return data;
    };
    auto finish = [&](std::string out) -> asio::awaitable<void> {
      Record(entry);
      co_await asio::async_write(sock, asio::buffer(out), kProxyTuple);
      detail::CloseSocket(sock);
    };
    // Ten bytes: version 5, the code, a reserved 0, address type 1 (IPv4), then a zero address and
    // port, as the real bound address is not reported.
    auto reply = [](uint8_t code) { return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}; };

    auto greeting = co_await read(2);
    // A wrong version or an early close is logged with what is known so far, and the connection
    // closes without a reply.
    if (!greeting || (*greeting)[0] != 5) {
      Record(entry);
      co_return;
    }
    // The cast matters where char is signed: a count of 200 would otherwise turn negative and then
    // into a huge size.
    auto methods = co_await read(static_cast<uint8_t>((*greeting)[1]));
    if (!methods) {
      Record(entry);
      co_return;
    }
    entry.methods.assign(methods->begin(), methods->end());
    auto offered = [&](uint8_t m) { return std::ranges::find(entry.methods, m) != entry.methods.end(); };
    const bool need_auth = !options.username.empty();
    // With a username configured only method 2 will do, so a client offering just 0 is refused
    // with 0xFF. Without one, method 0 is required even if 2 is offered.
    entry.selected = need_auth ? (offered(2) ? 2 : 0xFF) : (offered(0) ? 0 : 0xFF);
    if (entry.selected == 0xFF) {
      co_await finish(Two(5, 0xFF));
      co_return;
    }
    {
      std::string sel = Two(5, entry.selected);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(sel), kProxyTuple);
      if (ec) co_return;
    }
    if (entry.selected == 2) {
      auto head = co_await read(2);
      // From here on, a client that disconnects before its request is decided leaves no log entry.
      if (!head) co_return;
      auto user = co_await read(static_cast<uint8_t>((*head)[1]));
      if (!user) co_return;
      auto plen = co_await read(1);
      if (!plen) co_return;
      auto pass = co_await read(static_cast<uint8_t>((*plen)[0]));
      if (!pass) co_return;
      // Stored before the check, so the log also shows rejected credentials.
      entry.username = *user;
      entry.password = *pass;
      entry.auth_ok = (*head)[0] == 1 && *user == options.username && *pass == options.password;
      if (!entry.auth_ok) {
        co_await finish(Two(1, 1));
        co_return;
      }
      std::string ok = Two(1, 0);
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(ok), kProxyTuple);
      if (ec) co_return;
    }

    auto req = co_await read(4);
    if (!req) co_return;
    entry.command = static_cast<uint8_t>((*req)[1]);
    entry.address_type = static_cast<uint8_t>((*req)[3]);
    if (entry.address_type == 1) {
      auto a = co_await read(4);
      if (!a) co_return;
      entry.host = AddressText(*a);
    } else if (entry.address_type == 4) {
      auto a = co_await read(16);
      if (!a) co_return;
      entry.host = AddressText(*a);
    } else if (entry.address_type == 3) {
      auto len = co_await read(1);
      if (!len) co_return;
      auto name = co_await read(static_cast<uint8_t>((*len)[0]));
      if (!name) co_return;
      // The name is logged as the client sent it and resolved by the proxy, which lets a test tell
      // remote from local name lookup.
      entry.host = *name;
    } else {
      // Answered before the port is read: with an unknown address type there is no telling how
      // long the address is.
      entry.reply = 8;
      co_await finish(reply(8));
      co_return;
    }
    auto port = co_await read(2);
    if (!port) co_return;
    // High byte first: 0x01 0xBB gives 1 * 256 + 187 = 443. The inner casts keep bytes from 0x80
    // up from being sign-extended.
    entry.port = static_cast<uint16_t>((static_cast<uint8_t>((*port)[0]) << 8) | static_cast<uint8_t>((*port)[1]));

    // Applied once the whole request is read, so the log has host and port. It wins over the
    // command check, and a scripted 0 reports success and then closes without connecting.
    if (options.reply_code) {
      entry.reply = *options.reply_code;
      co_await finish(reply(*options.reply_code));
      co_return;
    }
    if (entry.command != 1) {
      entry.reply = 7;
      co_await finish(reply(7));
      co_return;
    }
    auto target = co_await ConnectTo(entry.host, entry.port);
    if (!target) {
      entry.reply = 5;
      co_await finish(reply(5));
      co_return;
    }
    entry.reply = 0;
    Record(entry);
    auto ok = reply(0);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(ok), kProxyTuple);
    if (wec) co_return;
    live.reset();
    // No pending bytes to hand over: the exact reads above left any early tunnel data in the
    // socket.
    StartTunnel(&svc, std::move(sock), std::move(*target), "");
  }
};

Socks5Proxy::Socks5Proxy(Socks5ProxyOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->svc.Listen();
  auto serve = [impl = impl_.get()](tcp::socket sock) { return impl->Serve(std::move(sock)); };
  asio::co_spawn(impl_->svc.io(), impl_->svc.AcceptEach(serve), asio::detached);
  impl_->svc.Start();
}

// Ends the threads while mu and log, which are destroyed before svc, still exist.
Socks5Proxy::~Socks5Proxy() { impl_->svc.Stop(); }

uint16_t Socks5Proxy::port() const { return impl_->svc.port(); }
std::string Socks5Proxy::URL() const { return "socks5://127.0.0.1:" + std::to_string(port()); }

std::vector<Socks5LogEntry> Socks5Proxy::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Socks5Proxy::Stop() { impl_->svc.Stop(); }

}  // namespace veltrin::fakes
