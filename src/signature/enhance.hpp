// The enhancement client: sends a CAdES-BES signature to a crypto server (the
// laboratory's own, or the laboratory server relaying it) and takes back the
// same signature raised to CAdES-X Long Type 1, checking that nothing but
// additions came back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/client.hpp"

namespace veltrin::signature {

// "служба усиления получила слишком много запросов. Повторите позже"
extern const Error ErrEnhancementRateLimited;
// Counted by a failure after which the next request would wait as long or
// fail the same: no connection, TLS refused, or the exchange's time limit
// run out, before the reply's head or while its body dripped.
extern const Error ErrEnhancementUnreachable;

// The largest reply body and the largest enhanced signature.
inline constexpr std::size_t kMaxEnhanceReply = 22370648;
inline constexpr std::size_t kMaxEnhanceAccessCode = 256;
inline constexpr std::size_t kMaxRelayAccessCode = 4096;

// An HTTP client and the time limit of one exchange over it.
struct enhancementClient {
  net::Client http;
  std::chrono::milliseconds timeout{std::chrono::seconds(125)};
};

// The relay's copy of `base`: the same client with 165 s per exchange.
enhancementClient relayClient(const enhancementClient& base);

// The crypto server's address in standard form; "" stays "".
Result<std::string> NormalizeEnhanceURL(std::string_view value);
// The access code, trimmed: printable ASCII without blanks, at most `limit` bytes.
Result<std::string> normalizeAccessCode(std::string_view value, std::size_t limit);
Result<std::string> NormalizeEnhanceAccessCode(std::string_view value);

// The exchange; a non-empty `deviceToken` selects the relay. The result is DER.
Result<std::string> enhanceWithClient(const Context& ctx, const enhancementClient& client, std::string_view endpoint,
                                      std::string_view code, std::string_view signature, std::string_view deviceToken);

// The laboratory's own crypto server, over the shared client.
Result<std::string> EnhanceRemote(const Context& ctx, std::string_view endpoint, std::string_view code,
                                  std::string_view signature);

// The laboratory server's relay with the archive access code and this
// computer's device token; `base` gives the client the relay's copy is made
// of (the shared one when omitted).
Result<std::string> EnhanceAtVeltrin(const Context& ctx, std::string_view endpoint, std::string_view code,
                                     std::string_view deviceToken, std::string_view signature);
Result<std::string> EnhanceAtVeltrin(const Context& ctx, const enhancementClient& base, std::string_view endpoint,
                                     std::string_view code, std::string_view deviceToken, std::string_view signature);

}  // namespace veltrin::signature
