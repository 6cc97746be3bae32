// What the bridge accepts from a browser, independent of any socket: the
// checks of the one HTTP request of a connection and the reading of one
// incoming WebSocket message.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "quillon/records.hpp"

namespace veltrin::quillon {

// Limits of a browser connection.
inline constexpr size_t bridgeHeadLimit = 16384;       // request line and header fields
inline constexpr size_t bridgeMessageLimit = 1048576;  // one incoming message
inline constexpr std::chrono::seconds bridgeHeadTimeout{5};
inline constexpr std::chrono::seconds bridgeWriteTimeout{5};
// Open browser connections at once: a laboratory has a handful of tabs, and
// any local process can forge an allowed origin. A connection without a
// session gives its place up to a newcomer (the one that came first goes),
// so only connections with a session can fill the places.
inline constexpr size_t bridgeBrowserLimit = 16;
// Accepted connections not yet upgraded (their request head being read, the
// upgrade or a refusal under way). With the table full, a newcomer takes the
// place of the head that has been silent for longest since its last bytes;
// a connection that has sent nothing yet counts as heard at the end of its
// head time-out (bridgeHeadTimeout), so it goes only when every other head
// is as new, the first accepted first. Only when no head is being read is
// the newcomer closed.
inline constexpr size_t bridgePendingLimit = 32;

// The close reason of an upgraded connection over bridgeBrowserLimit.
inline constexpr std::string_view tooManyBrowsersText = "Слишком много подключений к Quillon. Закройте лишние вкладки";

// The close reason of a connection without a session that gave its place up
// to a newcomer over bridgeBrowserLimit.
inline constexpr std::string_view browserEvictedText =
    "Место отдано новой вкладке. Обновите страницу, чтобы подключиться";
// The close reason of a connection that sent no "connect" in time.
inline constexpr std::string_view noConnectText = "Не получена команда подключения. Обновите страницу";

// The text of a refused request.
inline constexpr std::string_view refusalText = "локальное подключение запрещено\n";

struct hostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port" (the port may be empty); nullopt when the
// colon is missing or the host holds one outside brackets.
std::optional<hostPort> splitHostPort(std::string_view text);

// Whether the one request of a connection may open the bridge: the peer is a
// loopback address, the Host header names a loopback host and exactly
// `port`, the target is "/" alone, and exactly one Origin header holds an
// allowed origin.
bool admitRequest(const boost::beast::http::request_header<>& request, const boost::asio::ip::address& peer,
                  std::string_view port, const std::vector<std::string>& allowedOrigins);

// The 403 answer to a refused request.
boost::beast::http::response<boost::beast::http::string_body> refusalResponse(unsigned version);

// One incoming message as the object it must be, or nullopt.
std::optional<Message> bridgeObject(std::string_view payload);

// {"cmd": "error", "mess": "Некорректная команда агента"}.
Message badCommandMessage();

}  // namespace veltrin::quillon
