/*
 * Builds a job's first event from the session and decides which browser origins are allowed. An
 * origin check runs in layers: allowedOrigin has originURL reduce the text to scheme, host and
 * hostname, and originURL asks loopbackHost whether plain http is acceptable. Configured extra
 * origins go through the same parser as the browser's value, so both sides are compared in one
 * form. Nothing here keeps state between calls.
 */
#include "quillon/bridge_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstring>

#include "core/build_settings.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "quillon/session.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

const std::string_view defaultFGISBase = settings::kFGISBase;

std::string bridgeFGISBase(const BridgeConfig& config) {
  return config.FGISBase.empty() ? std::string(defaultFGISBase) : config.FGISBase;
}

std::string newOperationID() { return random::Base32ID(); }

Event newBridgeEvent(const Session& session, std::string_view command) {
  Event ev;
  // Only scheme, host and port are kept, so a path or user information in the API address does not
  // reach the event. An address that does not parse leaves Server empty.
  if (auto u = boost::urls::parse_uri(session.API); u && u->has_authority()) {
    ev.Server = text::ToLowerASCII(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
  ev.Lab = sessionText(memberOf(session.Organization, "name"));
  ev.Command = std::string(command);
  ev.OperationID = newOperationID();
  ev.Text = "Задание запущено";
  ev.Level = "info";
  return ev;
}

bool loopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (text::EqualFoldASCII(host, "localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<Origin> originURL(std::string_view value) {
  auto parsed = boost::urls::parse_uri(trimSpace(value));
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!u.has_authority() || u.has_userinfo() || u.has_query() || u.has_fragment()) return std::nullopt;
  // A browser never sends a percent-encoded host, and its decoded form could
  // end in an allowed domain that the host itself does not.
  if (u.encoded_host().find('%') != boost::urls::string_view::npos) return std::nullopt;
  std::string hostname = urlHostname(u);
  if (hostname.empty()) return std::nullopt;
  auto path = u.encoded_path();
  if (!path.empty() && path != "/") return std::nullopt;
  Origin o{text::ToLowerASCII(u.scheme()), std::string(u.encoded_host_and_port()), hostname};
  if (o.scheme == "https") return o;
  if (o.scheme == "http" && loopbackHost(o.hostname)) return o;
  return std::nullopt;
}

bool allowedOrigin(std::string_view value, const std::vector<std::string>& extra) {
  auto origin = originURL(value);
  if (!origin) return false;
  if (origin->scheme == "https") {
    std::string host = text::ToLowerASCII(origin->hostname);
    const std::string_view suffix = settings::WebDomainSuffix();
    // The strict size comparison refuses a host that is nothing but the suffix.
    if (host == settings::kWebDomain || (host.size() > suffix.size() && host.ends_with(suffix))) {
      return true;
    }
  }
  for (const auto& entry : extra) {
    // An entry that is not a valid origin is skipped. Ports are compared as written: an entry
    // ending in ":443" does not match the same host without a port.
    auto allowed = originURL(entry);
    if (allowed && allowed->scheme == origin->scheme && text::EqualFoldASCII(allowed->host, origin->host)) return true;
  }
  return false;
}

}  // namespace veltrin::quillon
