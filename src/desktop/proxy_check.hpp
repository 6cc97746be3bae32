// The verdicts of the settings form's proxy check (Desktop::CheckProxy): one
// HEAD request to the FGIS account route through the proxy as the form
// describes it, and what the reply or the failure means to the user.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::quillon {

// How long one check may take, from the connection to the reply's head.
inline constexpr auto proxyCheckTimeout = std::chrono::seconds(10);

// The verdict on one HTTP status: `tunnel` when it is the proxy's reply to
// CONNECT, `withAuth` when the form has proxy authentication on; `proxy` and
// `fgis` as people are shown them, named by a gateway's failure (502, 503,
// 504) with what to check. No error means FGIS is reachable.
Status proxyCheckHTTPStatus(int status, bool tunnel, bool withAuth, std::string_view proxy = {},
                            std::string_view fgis = {});

// The verdict on a SOCKS5 authentication failure inside `err`, or nullopt when
// `err` is a failure of another kind.
std::optional<Error> proxyCheckSOCKSAuthError(const Error& err, bool withAuth);

}  // namespace veltrin::quillon
