// The HTTP road of the quillon package: the bridge's client, the proxy rule,
// and the join of an API base address and a relative route. The request
// wrappers themselves are members of Session (session.hpp).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/client.hpp"
#include "quillon/bridge_config.hpp"

namespace veltrin::quillon {

// Limits of the exchange routine.
inline constexpr size_t errorBodyLimit = 65536;
inline constexpr size_t jsonReplyLimit = (size_t{64} << 20) + 1;
inline constexpr size_t discardReplyLimit = size_t{64} << 20;

// A request whose server's certificate failed verification (an untrusted
// authority, a wrong host name, an expired certificate).
extern const Error errServerCertificate;  // "не удалось проверить сертификат сервера"

// "Accept" of every request of a session.
inline constexpr std::string_view acceptHeader = "application/json, text/plain, */*";

// The client the bridge uses for all sessions, the proxy check and the update
// client: TLS 1.2 or higher with the system roots plus `CAFile`, replies'
// heads within 300 s, no redirects, the proxy rule of the configuration.
Result<net::Client> newBridgeClient(const BridgeConfig& config);

// The client options newBridgeClient starts from (also what the bridge copies
// when the proxy setting changes).
net::ClientOptions bridgeClientOptions(const BridgeConfig& config);

// Sets the proxy rule: `Proxy` when set (http, https, socks5, socks5h),
// otherwise the environment's proxy unless DisableProxyFromEnvironment.
Status configureBridgeProxy(net::ClientOptions& options, const BridgeConfig& config);

// Joins an API base address and a relative route.
Result<std::string> endpoint(std::string_view base, std::string_view route);

}  // namespace veltrin::quillon
