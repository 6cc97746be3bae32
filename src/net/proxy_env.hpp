// The environment's proxy for one request (internal to the client).
#pragma once

#include <optional>
#include <string_view>

#include "net/client.hpp"

namespace veltrin::net::detail {

// The proxy the process environment names for `url`, or nullopt to go
// direct (no variable set, the host excluded by no_proxy, or a loopback
// host). A malformed proxy variable is an error (ErrBadProxyAddress or
// ErrProxyScheme).
Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view url);

}  // namespace veltrin::net::detail
