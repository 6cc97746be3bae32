/*
 * Gives a Beast WebSocket a blocking interface: operations are started asynchronously, and
 * RunUntil turns the io_context on the caller's thread until a handler sets its flag or the
 * deadline passes. The constructor connects and upgrades, and `open` stays false if either step
 * fails. Handlers of the connect, the upgrade and the writes refer to local variables, so those
 * functions wait for them before returning. A read keeps its state in Impl instead and may stay
 * pending between calls.
 */
#include "fakes/bridge_client.hpp"

#include <functional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace veltrin::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct BridgeClient::Impl {
  // Declared before ws, which uses it, so that it is built first and destroyed last.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;
  bool open = false;
  std::string contentType;

  // A read that is under way survives a timed-out Read.
  bool reading = false;
  bool readDone = false;
  boost::system::error_code readError;
  beast::flat_buffer readBuffer;

  // Runs the loop on this thread until `done` holds or the time is up.
  bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      // A context that ran out of work is stopped, and without the restart run_one_until would
      // return 0 at once.
      io.restart();
      if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  bool Write(std::string_view payload, bool binary, bool fin, bool whole) {
    if (!open) return false;
    bool finished = false;
    boost::system::error_code result;
    // Beast takes the message type from this setting when a message begins, so it is the same for
    // each part of a fragmented one.
    ws.binary(binary);
    auto handler = [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      finished = true;
    };
    if (whole) {
      ws.async_write(asio::buffer(payload.data(), payload.size()), handler);
    } else {
      ws.async_write_some(fin, asio::buffer(payload.data(), payload.size()), handler);
    }
    // Has no deadline because the handler writes to this call's locals; a server that stops
    // reading can therefore hold the call.
    RunUntil([&] { return finished; }, Clock::time_point::max());
    if (result) open = false;
    return !result;
  }
};

BridgeClient::BridgeClient(BridgeClientOptions options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  std::string host = options.address;
  std::string port;
  // The last colon parts host and port, so "[::1]:1980" gives "[::1]" and "1980". The brackets go
  // next, since make_address wants a bare "::1". Host names are not resolved and leave the client
  // closed.
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<uint16_t>(std::stoi(port.empty() ? "0" : port)));
  if (ec) return;
  auto& socket = d.ws.next_layer();
  socket.open(ep.protocol(), ec);
  if (ec) return;
  // Set before connecting because TCP settles its window scale during the handshake.
  if (options.receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer), ec);
  // One deadline covers the connect and the upgrade together.
  const auto deadline = Clock::now() + options.timeout;
  bool connected = false;
  socket.async_connect(ep, [&](boost::system::error_code e) {
    ec = e;
    connected = true;
  });
  if (!d.RunUntil([&] { return connected; }, deadline)) {
    // Closing the socket makes the pending connect finish with an error; its handler must run
    // before the locals it writes to go away.
    socket.close(ec);
    d.RunUntil([&] { return connected; }, Clock::time_point::max());
    return;
  }
  if (ec) return;

  d.ws.set_option(websocket::stream_base::decorator([options](websocket::request_type& req) {
    if (options.noHost) {
      req.erase(http::field::host);
    } else if (options.host) {
      req.set(http::field::host, *options.host);
    }
    // insert adds a line per origin, where set would keep only the last one.
    for (const auto& origin : options.origins) req.insert(http::field::origin, origin);
  }));
  // 0 lifts Beast's message size limit, and without automatic fragmenting a whole message leaves
  // as one frame.
  d.ws.read_message_max(0);
  d.ws.auto_fragment(false);
  bool done = false;
  d.ws.async_handshake(d.response, options.address, options.path, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!d.RunUntil([&] { return done; }, deadline)) {
    boost::system::error_code ignored;
    d.ws.next_layer().close(ignored);
    d.RunUntil([&] { return done; }, Clock::time_point::max());
    return;
  }
  // A refused upgrade is an error here too, but the response has been read by then, so its body
  // and content type can still be inspected.
  d.open = !ec;
  d.contentType = std::string(d.response[http::field::content_type]);
}

BridgeClient::~BridgeClient() { Close(); }

int BridgeClient::HTTPStatus() const {
  return impl_->response.result_int() == 0 ? 0 : int(impl_->response.result_int());
}
const std::string& BridgeClient::Body() const { return impl_->response.body(); }
const std::string& BridgeClient::ContentType() const { return impl_->contentType; }
bool BridgeClient::Open() const { return impl_->open; }

size_t BridgeClient::Unread() const {
  boost::system::error_code ec;
  const size_t waiting = impl_->ws.next_layer().available(ec);
  return impl_->readBuffer.size() + (ec ? 0 : waiting);
}

bool BridgeClient::SendText(std::string_view payload) { return impl_->Write(payload, false, true, true); }
bool BridgeClient::SendBinary(std::string_view payload) { return impl_->Write(payload, true, true, true); }

bool BridgeClient::SendFragments(const std::vector<std::string>& parts, bool binary) {
  for (size_t i = 0; i < parts.size(); ++i) {
    // Only the last part carries the final flag; an empty list sends nothing and returns true.
    if (!impl_->Write(parts[i], binary, i + 1 == parts.size(), false)) return false;
  }
  return true;
}

std::optional<std::string> BridgeClient::Read(std::chrono::milliseconds timeout) {
  auto& d = *impl_;
  if (!d.open && !d.reading) return std::nullopt;
  // Beast allows one read at a time, so a read that timed out is waited for again. Starting
  // another or clearing its buffer would break the one under way.
  if (!d.reading) {
    d.reading = true;
    d.readDone = false;
    d.readBuffer.clear();
    d.ws.async_read(d.readBuffer, [&d](boost::system::error_code ec, std::size_t) {
      d.readError = ec;
      d.readDone = true;
    });
  }
  if (!d.RunUntil([&] { return d.readDone; }, Clock::now() + timeout)) return std::nullopt;
  d.reading = false;
  if (d.readError) {
    d.open = false;
    return std::nullopt;
  }
  return beast::buffers_to_string(d.readBuffer.data());
}

bool BridgeClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Only the time left is passed on, so a steady flow of messages cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (Read(left)) continue;
    // Read gives nullopt both for a timeout and for an ended connection; only a timeout leaves
    // `reading` set.
    return !impl_->reading;  // the read ended: the connection is gone
  }
  return false;
}

int BridgeClient::CloseCode() const { return int(impl_->ws.reason().code); }
std::string BridgeClient::CloseReason() const {
  const auto& reason = impl_->ws.reason().reason;
  return std::string(reason.data(), reason.size());
}

void BridgeClient::Close() {
  boost::system::error_code ec;
  impl_->open = false;
  // Closes just the TCP socket, without sending a WebSocket close frame.
  impl_->ws.next_layer().close(ec);
  // Let pending handlers see the close before the loop goes away.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace veltrin::fakes
