// Raw bytes as the WebSocket frames a browser sends after the upgrade: the
// server side of the stream with the bridge's message limit reads whole
// messages, and each goes through the bridge's reading of a message to
// either the dispatcher or the error reply. Nothing may crash; what is
// dispatched is an object, and what is answered encodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/bridge_admission.hpp"
#include "quillon/message.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  websocket::stream<beast::test::stream> ws(io);
  beast::test::stream browser(io);
  ws.next_layer().connect(browser);

  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1:1980");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  beast::error_code ec;
  ws.read_message_max(veltrin::quillon::bridgeMessageLimit);
  ws.accept(req, ec);
  if (ec) std::abort();

  ws.next_layer().append(std::string_view(reinterpret_cast<const char*>(data), size));
  ws.next_layer().close_remote();
  beast::flat_buffer buffer;
  for (int messages = 0; messages < 1000; ++messages) {
    ws.read(buffer, ec);
    if (ec) break;
    auto bytes = buffer.cdata();
    auto object =
        veltrin::quillon::bridgeObject(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    buffer.clear();
    const auto reply = object
                           ? veltrin::quillon::encodeJSON(veltrin::json::Value(std::move(*object)))
                           : veltrin::quillon::encodeJSON(veltrin::json::Value(veltrin::quillon::badCommandMessage()));
    if (reply.empty() || reply.front() != '{') std::abort();
  }
  return 0;
}
