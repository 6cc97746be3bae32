// The socket side of the bridge: its I/O threads, the listener and one
// browser connection with its ordered write queue. Internal to the bridge.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include "core/mutex.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge.hpp"

namespace veltrin::quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bridgeStrand = asio::strand<asio::io_context::executor_type>;

// The I/O threads of a bridge. Nothing that runs on them waits for a
// browser: every socket operation is asynchronous. Every socket object holds
// it, so a connection that someone still holds after the bridge has gone
// can still be destroyed safely.
struct bridgeIO {
  explicit bridgeIO(unsigned threads);
  ~bridgeIO();
  // Lets the handlers still queued run to their end (closed sockets complete
  // at once), then stops and joins the threads.
  void drain();

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

// The listening socket of a run; its accept loop runs on `strand`.
struct bridgeListener {
  explicit bridgeListener(std::shared_ptr<bridgeIO> owner)
      : io(std::move(owner)), strand(asio::make_strand(io->io)), acceptor(strand), retry(strand) {}

  std::shared_ptr<bridgeIO> io;  // first: destroyed last
  bridgeStrand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a temporary accept error
  std::atomic<bool> closed{false};
};

// The byte stream under a browser's WebSocket layer: the TCP stream, with
// one change on the way out. The WebSocket layer answers a close frame with
// its code echoed once the code passes its check; that check refuses the
// codes RFC 6455 leaves undefined below 3000 (its answer is then 1002), but
// lets 5000 and above through. The answer to those (the layer's close frame
// without a reason, four bytes) goes out as 1002, protocol error, instead.
class bridgeStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit bridgeStream(tcp::socket socket) : next_(std::move(socket)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  // The answer goes out whole (it is written to its end before the handler
  // runs), so no part of the echo follows a part of it.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    if (asio::buffer_size(buffers) == kProtocolErrorClose.size()) {
      std::array<unsigned char, 4> out{};
      asio::buffer_copy(asio::buffer(out), buffers);
      if (echoesUndefinedClose(out)) {
        return asio::async_write(next_, asio::buffer(kProtocolErrorClose), std::forward<Handler>(handler));
      }
    }
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Whether `frame` is a server's close frame without a reason whose code
  // no range of RFC 6455 defines (5000 and above).
  static bool echoesUndefinedClose(const std::array<unsigned char, 4>& frame);
  // A server's close frame of 1002 without a reason.
  static constexpr std::array<unsigned char, 4> kProtocolErrorClose{0x88, 0x02, 0x03, 0xEA};

 private:
  next_layer_type next_;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, bridgeStream& stream, TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}
inline void teardown(beast::role_type role, bridgeStream& stream, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// One accepted TCP connection: its request head, then the WebSocket upgrade
// and the messages. Every member is touched on `strand` only, apart from
// `closed` and the thread-safe `send` and `closeNow`.
class bridgeConnection : public std::enable_shared_from_this<bridgeConnection> {
 public:
  bridgeConnection(std::shared_ptr<bridgeIO> io, bridgeStrand strand, tcp::socket socket);

  // Queues one text message. From the strand it returns at once (the reader
  // waits for the queue through afterWrites); from any other thread it
  // returns once the message is written or dropped.
  void send(std::string payload);
  // Closes the TCP connection at once; queued messages are dropped. Safe
  // from any thread.
  void closeNow();
  // Ends an upgraded connection with a close frame of `code` and `reason`
  // (without waiting for the other side's), then closes it; messages queued
  // from then on are dropped. Safe from any thread.
  void closeWith(websocket::close_code code, std::string_view reason);
  // On the strand: runs `next` once every message queued from the strand is
  // written or dropped.
  void afterWrites(std::function<void()> next);
  // On the strand.
  void closeHere();

  std::shared_ptr<bridgeIO> io;  // first: destroyed last
  bridgeStrand strand;
  websocket::stream<bridgeStream> ws;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> parser;
  tcp::endpoint remote;
  // Its socket, for asking from another thread how many bytes wait unread
  // (FIONREAD); nothing else is done with it there.
  int fd = -1;
  std::atomic<bool> closed{false};
  bool closing = false;  // closeWith is writing its frame; on the strand
  // Ends a connection that sends no head in time, and an upgraded one that
  // has not sent "connect" in time.
  asio::steady_timer connectTimer;

 private:
  struct waiter {
    Mutex mu;
    CondVar cv;
    bool done VELTRIN_GUARDED_BY(mu) = false;
  };
  struct item {
    std::string payload;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<waiter> wait;  // none for messages queued from the strand
  };
  void enqueue(item it);
  void writeNext();
  void complete(item& it);

  std::deque<item> queue_;
  bool writing_ = false;
  void armWatchdog(std::chrono::steady_clock::time_point when);

  std::chrono::steady_clock::time_point writeDeadline_;  // of the message being written
  bool watchdogSet_ = false;
  asio::steady_timer writeTimer_;
  int strandPending_ = 0;
  std::function<void()> resume_;
};

}  // namespace veltrin::quillon
