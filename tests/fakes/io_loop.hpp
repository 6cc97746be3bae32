// Internal to the fakes: an io_context run by a few threads, TLS contexts,
// and helpers shared by the server and the proxies.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "fakes/test_ca.hpp"

namespace veltrin::fakes::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs an io_context on two threads until Stop (or destruction). Everything
// still pending at Stop (connections, timers) is destroyed with it.
class IoLoop {
 public:
  IoLoop() : guard_(asio::make_work_guard(io_)) {}
  ~IoLoop() { Stop(); }
  asio::io_context& io() { return io_; }
  void Start() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void Stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port.
// On 127.0.0.1: `port`, or a free one when 0.
inline tcp::acceptor ListenLoopback(asio::io_context& io, uint16_t port = 0) {
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor;
}

// A server TLS context (TLS 1.2 or higher) for `pair`.
inline std::shared_ptr<asio::ssl::context> ServerTLS(const KeyPair& pair) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain(asio::buffer(pair.cert_pem));
  ctx->use_private_key(asio::buffer(pair.key_pem), asio::ssl::context::pem);
  return ctx;
}

// Closes a socket at once with a TCP reset (RST) in place of an orderly FIN.
inline void ResetSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

inline void CloseSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}

std::string Base64(const std::string& in);

}  // namespace veltrin::fakes::detail
