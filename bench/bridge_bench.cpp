// The bridge's round trip of a message that is not an object ("[1]" and its
// error reply) against a bare WebSocket echo server on loopback, through the
// same client, over one and over fifty connections. The bridge should stay
// within 1.3 times the echo's time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge.hpp"
#include "core/build_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using veltrin::quillon::Bridge;

// Echoes every message on the connection it came in on; two I/O threads, a
// strand per connection.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    void Read() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->ws.text(self->ws.got_text());
        self->ws.async_write(self->buffer.data(), [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->buffer.clear();
          self->Read();
        });
      });
    }
  };
  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto conn = std::make_shared<Conn>(std::move(s));
      conn->ws.async_accept([conn](beast::error_code ec) {
        if (!ec) conn->Read();
      });
      Accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The client: plain synchronous WebSocket connections.
struct Browsers {
  Browsers(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::origin, "https://" + std::string(veltrin::settings::kWebDomain));
      }));
      ws->handshake("127.0.0.1:" + std::to_string(port), "/");
      ws->text(true);
      conns.push_back(std::move(ws));
    }
  }
  // "[1]" on every connection, then every reply.
  void RoundTrip() {
    static const std::string message = "[1]";
    for (auto& ws : conns) ws->write(asio::buffer(message));
    for (auto& ws : conns) {
      buffer.clear();
      ws->read(buffer);
    }
  }
  asio::io_context io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> conns;
  beast::flat_buffer buffer;
};

void BM_EchoRoundTrip(benchmark::State& state) {
  EchoServer server;
  Browsers browsers(server.port(), int(state.range(0)));
  for (auto _ : state) browsers.RoundTrip();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto bridge = veltrin::quillon::NewBridge({.Address = "127.0.0.1:0", .DisableProxyFromEnvironment = true});
  if (auto s = bridge->Start(); !s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  auto address = bridge->Status().address;
  Browsers browsers(uint16_t(std::stoi(address.substr(address.rfind(':') + 1))), int(state.range(0)));
  for (auto _ : state) browsers.RoundTrip();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EchoRoundTrip)->Arg(1)->Arg(50)->UseRealTime();
BENCHMARK(BM_BridgeRoundTrip)->Arg(1)->Arg(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
