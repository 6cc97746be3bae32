// Building a Session from the web application's "connect" message.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/client.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

// The oldest laboratory web application accepted.
inline constexpr std::string_view minimumWebVersion = "9.0.0960";

// Version gate, laboratory address, header sets, FGIS organisation, the
// compatibility handshake, the FGIS account and the laboratory lookup, in
// that order; the first failure ends it. `client` may be absent (the default
// client is used then).
Result<std::shared_ptr<Session>> connectSession(const Context& ctx, const Message& msg, const BridgeConfig& config,
                                                std::optional<net::Client> client);

// The laboratory API address with its path ending in "/".
Result<std::string> normalizeVeltrinAPI(std::string_view address, const std::vector<std::string>& extraOrigins);

struct sessionOrg {
  Message organization;
  std::string key;        // the FGIS access token
  std::string accountID;  // lk.id
};
// The organisation chosen from the FGIS connection code.
Result<sessionOrg> sessionOrganization(std::string_view code, std::string_view selection);

// Whether an FGIS reply object reports success.
bool validFGISObject(const Message* reply);

// "content-type" -> "Content-Type"; names with other than token characters
// stay as they are.
std::string canonicalHeaderName(std::string_view name);

}  // namespace veltrin::quillon
