// Technical facts of FGIS requests: method, path, status, the request and
// trace identifiers FGIS returned and the reply's media type, never a
// credential. A protocol job keeps one `protocolTechnical` in its context;
// the exchange capture fills the technical block of each captured exchange
// with the same readers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "net/client.hpp"
#include "quillon/message.hpp"
#include "quillon/records.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

// Raw JSON bodies longer than this are not searched for identifiers, and
// error bodies longer than this are not read.
inline constexpr std::size_t technicalBodyLimit = 65536;

// The credential values of the session: the "Authorization", "Auth", "Token"
// and "TokenID" headers of the FGIS and then the laboratory header set,
// trimmed, and the token behind "Bearer"; then the proxy's password
// (proxySecretTexts) when the session's client goes through one.
std::vector<std::string> protocolCredentials(const Session& session);
// The forms in which a proxy's password may be echoed: itself, escaped as a
// query component and as a path segment, and the Basic credentials of user
// and password; none without a password.
std::vector<std::string> proxySecretTexts(const std::optional<net::Proxy>& proxy);
std::vector<std::string> protocolCredentials(const headerSet& fgisHeaders, const headerSet& veltrinHeaders);

// The first candidate that is a valid identifier ("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$")
// and contains no credential; empty when none is.
std::string firstTechnicalID(const std::vector<std::string>& credentials,
                             const std::vector<std::string_view>& candidates);

// The text with every occurrence of a credential replaced by "[скрыто]",
// longest credential first, never overlapping.
std::string redactProtocolError(const Session& session, std::string_view message);
std::string redactProtocolError(const std::vector<std::string>& credentials, std::string_view message);

// The recorder of one protocol job: `last` describes the latest FGIS request
// of the job when it was a recorded one, and is empty otherwise. Used by one
// job's requests, one at a time.
class protocolTechnical {
 public:
  RequestTechnical last;

  // Status, recorded content type and header identifiers of a reply.
  void response(const std::vector<std::string>& credentials, const net::Response& reply);
  void response(const Session& session, const net::Response& reply) { response(protocolCredentials(session), reply); }
  // Missing identifiers from a decoded body (its top level, "error" and
  // "data"), or from raw JSON of at most 64 KiB.
  void jsonIDs(const std::vector<std::string>& credentials, const json::Value& body);
  void jsonIDsRaw(const std::vector<std::string>& credentials, std::string_view raw);
};

// A context that carries the job's recorder.
Context withProtocolTechnical(const Context& parent, std::shared_ptr<protocolTechnical> recorder);
std::shared_ptr<protocolTechnical> protocolTechnicalOf(const Context& ctx);

// Called for every FGIS request: clears the job's record and returns the
// recorder when the request is a recorded one ("GET", "POST" or "DELETE" of
// the protocol collection, one protocol, its "send" action, the protocol
// showcase query or the file storage); nullptr otherwise.
std::shared_ptr<protocolTechnical> startProtocolTechnical(const Context& ctx, std::string_view method,
                                                          std::string_view route);

// The Body of the HTTPError of a recorded request from its error reply:
// `complete` is false when the body could not be read whole; `mediaType` is
// the content type `response` recorded.
std::optional<Message> protocolErrorBody(std::string_view body, bool complete, std::string_view mediaType);

// The value of the first reply header named `name` (any letter case), or "".
std::string_view replyHeader(const net::Response& reply, std::string_view name);

// The request path of a route: one leading "/" removed, "/" put in front,
// parsed as a URL reference; the percent-decoded path without the query, or
// nullopt when it does not parse.
std::optional<std::string> routePath(std::string_view route);

}  // namespace veltrin::quillon
