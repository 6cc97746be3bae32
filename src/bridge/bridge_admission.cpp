/*
 * Decides from the request head and the peer address whether a connection may open the bridge, and
 * turns a payload into the object the command code works on. admitRequest stops at the first check
 * that fails and relies on splitHostPort to take the Host value apart; refusalResponse builds the
 * answer for a request that was turned away. No state is kept between calls.
 */
#include "bridge/bridge_admission.hpp"

#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {

namespace http = boost::beast::http;

std::optional<hostPort> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find(']');
    // The length is tested before the index, so "[::1]" with nothing after the bracket is refused,
    // while "[::1]:" gives an empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]:") != std::string_view::npos) {
      return std::nullopt;
    }
    return hostPort{std::string(host), std::string(port)};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // The split is at the last colon, so a bare "::1" leaves ":" as its host and fails here.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = text.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return hostPort{std::string(host), std::string(port)};
}

bool admitRequest(const http::request_header<>& request, const boost::asio::ip::address& peer, std::string_view port,
                  const std::vector<std::string>& allowedOrigins) {
  if (!loopbackHost(peer.to_string())) return false;

  if (request.count(http::field::host) != 1) return false;
  auto host = splitHostPort(std::string_view(request[http::field::host]));
  if (!host || !loopbackHost(host->host) || host->port != port) return false;

  if (request.target() != "/") return false;

  if (request.count(http::field::origin) != 1) return false;
  return allowedOrigin(std::string_view(request[http::field::origin]), allowedOrigins);
}

http::response<http::string_body> refusalResponse(unsigned version) {
  http::response<http::string_body> res{http::status::forbidden, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(refusalText);
  // Content-Length is computed from the body, so this has to come after the body is set.
  res.prepare_payload();
  return res;
}

std::optional<Message> bridgeObject(std::string_view payload) {
  auto value = decodeJSON(payload);
  if (!value) return std::nullopt;
  auto* object = value->AsObject();
  if (!object) return std::nullopt;
  return std::move(*object);
}

Message badCommandMessage() {
  Message m;
  m.Set("cmd", "error");
  m.Set("mess", "Некорректная команда агента");
  return m;
}

}  // namespace veltrin::quillon
