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
// An upgraded connection is new for its first moments: until it has sent
// its "connect", no connection that came after it takes its place among the
// open browsers. A tab that has just opened thus keeps its place under a
// burst of connections right after it, and connections a local process
// holds open lose this standing once the grace has passed; one that took
// the place of such a connection never has it.
inline constexpr std::chrono::seconds bridgeNewcomerGrace{2};
// Open browser connections at once: a laboratory has a handful of tabs, and
// any local process can forge an allowed origin. With the places taken, a
// newcomer takes the place of the connection without a session or a job
// that came first and is no longer new, else of a new one that came after
// it (the latest); when every place is held by a session, a job or a new
// connection that came before it, the newcomer is told why and closed. So
// only tabs with a session fill the places for long.
inline constexpr size_t bridgeBrowserLimit = 16;
// Accepted connections not yet upgraded (their request head being read, the
// upgrade or a refusal under way). With the table full, a newcomer takes the
// place of the head that has been stalled for longest: all its bytes so far
// read and the head not whole. A head whose bytes are waiting or being read
// is never taken out; a connection that has sent nothing yet stays for its
// first bridgeSilentHeadGrace (a browser sends its head right after its
// connect), then goes after every stalled head (it counts as heard at the
// end of its head time-out, bridgeHeadTimeout), the first accepted first.
// While no head can give way, newcomers wait in the listener's queue, in the
// order they came, and the table is looked at again every
// bridgeAcceptPause.
inline constexpr size_t bridgePendingLimit = 32;
inline constexpr std::chrono::milliseconds bridgeSilentHeadGrace{100};
inline constexpr std::chrono::milliseconds bridgeAcceptPause{10};

// The close reason of an upgraded connection over bridgeBrowserLimit. The
// places are mostly held by other local programs, not the clerk's tabs.
inline constexpr std::string_view tooManyBrowsersText =
    "Все подключения к Quillon заняты другими программами. Повторите позже";
// A close frame carries at most 123 bytes of reason.
static_assert(tooManyBrowsersText.size() <= 123);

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
