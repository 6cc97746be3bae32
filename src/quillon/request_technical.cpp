#include "quillon/request_technical.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "quillon/exchange_capture_redact.hpp"
#include "quillon/fgis_error_text.hpp"
#include "web/media_type.hpp"

namespace veltrin::quillon {
namespace {

struct TechnicalPatterns {
  RE2 route{
      "^/(?:api/v1/rpi/common/(?:protocols(?:/[1-9][0-9]{0,18}(?:/send)?)?|showcases/get)|"
      "api/v1/storage/common/files)$"};
  RE2 id{"^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$"};
  RE2 traceParent{"^00-([a-f0-9]{32})-[a-f0-9]{16}-[a-f0-9]{2}$"};
};

const TechnicalPatterns& technicalPatterns() {
  static const TechnicalPatterns p;
  return p;
}

constexpr std::array<std::string_view, 8> kRecordedMedia = {"text/xml",
                                                            "text/html",
                                                            "text/plain",
                                                            "application/xml",
                                                            "application/json",
                                                            "application/xhtml+xml",
                                                            "application/octet-stream",
                                                            "application/problem+json"};

using text::EqualFoldASCII;

// The member texts of `object` for the identifier of one kind.
void FillFrom(const Message& object, const std::vector<std::string>& credentials, RequestTechnical& t) {
  if (t.RequestID.empty()) {
    t.RequestID =
        firstTechnicalID(credentials, {sessionText(object.Find("requestId")), sessionText(object.Find("request_id")),
                                       sessionText(object.Find("correlationId"))});
  }
  if (t.TraceID.empty()) {
    t.TraceID =
        firstTechnicalID(credentials, {sessionText(object.Find("traceId")), sessionText(object.Find("trace_id")),
                                       sessionText(object.Find("traceIdentifier"))});
  }
}

struct TechnicalKey {};
const TechnicalKey protocolTechnicalKey{};

}  // namespace

std::string_view replyHeader(const net::Response& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

std::vector<std::string> protocolCredentials(const headerSet& fgisHeaders, const headerSet& veltrinHeaders) {
  std::vector<std::string> out;
  for (const headerSet* set : {&fgisHeaders, &veltrinHeaders}) {
    for (const auto& [name, value] : *set) {
      if (!EqualFoldASCII(name, "Authorization") && !EqualFoldASCII(name, "Auth") && !EqualFoldASCII(name, "Token") &&
          !EqualFoldASCII(name, "TokenID")) {
        continue;
      }
      const std::string_view trimmed = text::TrimSpace(value);
      if (trimmed.empty()) continue;
      out.emplace_back(trimmed);
      const std::size_t blank = trimmed.find(' ');
      if (blank != std::string_view::npos && EqualFoldASCII(trimmed.substr(0, blank), "Bearer")) {
        const std::string_view token = text::TrimSpace(trimmed.substr(blank + 1));
        if (!token.empty()) out.emplace_back(token);
      }
    }
  }
  return out;
}

std::vector<std::string> proxySecretTexts(const std::optional<net::Proxy>& proxy) {
  if (!proxy || proxy->password.empty()) return {};
  return {proxy->password, queryEscapeComponent(proxy->password), pathEscapeSegment(proxy->password),
          base64::Encode(proxy->username + ":" + proxy->password)};
}

std::vector<std::string> protocolCredentials(const Session& session) {
  std::vector<std::string> out = protocolCredentials(session.fgisHeaders, session.veltrinHeaders);
  if (session.Client) {
    for (auto& secret : proxySecretTexts(session.Client->Options().proxy)) out.push_back(std::move(secret));
  }
  return out;
}

std::string firstTechnicalID(const std::vector<std::string>& credentials,
                             const std::vector<std::string_view>& candidates) {
  for (std::string_view c : candidates) {
    if (!RE2::FullMatch(re2::StringPiece(c.data(), c.size()), technicalPatterns().id)) continue;
    const bool holdsCredential = std::any_of(credentials.begin(), credentials.end(), [&](const std::string& secret) {
      return !secret.empty() && c.find(secret) != std::string_view::npos;
    });
    if (!holdsCredential) return std::string(c);
  }
  return {};
}

std::string redactProtocolError(const std::vector<std::string>& credentials, std::string_view message) {
  return exchangeRedactor(credentials).replaceSecrets(message);
}

std::string redactProtocolError(const Session& session, std::string_view message) {
  return redactProtocolError(protocolCredentials(session), message);
}

void protocolTechnical::response(const std::vector<std::string>& credentials, const net::Response& reply) {
  last.Status = reply.status;
  const std::string media = web::MediaTypeEssence(replyHeader(reply, "Content-Type"));
  if (std::find(kRecordedMedia.begin(), kRecordedMedia.end(), media) != kRecordedMedia.end()) {
    last.ContentType = media;
  }
  last.RequestID = firstTechnicalID(credentials, {replyHeader(reply, "X-Request-ID"), replyHeader(reply, "Request-ID"),
                                                  replyHeader(reply, "X-Correlation-ID")});
  last.TraceID = firstTechnicalID(credentials, {replyHeader(reply, "X-Trace-ID"), replyHeader(reply, "Trace-ID"),
                                                replyHeader(reply, "X-B3-TraceId")});
  if (last.TraceID.empty()) {
    const std::string_view parent = replyHeader(reply, "Traceparent");
    std::string trace;
    if (RE2::FullMatch(re2::StringPiece(parent.data(), parent.size()), technicalPatterns().traceParent, &trace) &&
        trace != std::string(32, '0')) {
      last.TraceID = firstTechnicalID(credentials, {trace});
    }
  }
}

void protocolTechnical::jsonIDs(const std::vector<std::string>& credentials, const json::Value& body) {
  if (!last.RequestID.empty() && !last.TraceID.empty()) return;
  const Message* top = body.AsObject();
  if (!top) return;
  FillFrom(*top, credentials, last);
  for (std::string_view name : {"error", "data"}) {
    const json::Value* inner = top->Find(name);
    if (const Message* object = inner ? inner->AsObject() : nullptr) FillFrom(*object, credentials, last);
  }
}

void protocolTechnical::jsonIDsRaw(const std::vector<std::string>& credentials, std::string_view raw) {
  if (!last.RequestID.empty() && !last.TraceID.empty()) return;
  if (raw.size() > technicalBodyLimit) return;
  auto value = decodeJSON(raw);
  if (!value) return;
  jsonIDs(credentials, *value);
}

Context withProtocolTechnical(const Context& parent, std::shared_ptr<protocolTechnical> recorder) {
  return WithValue(parent, &protocolTechnicalKey, std::move(recorder));
}

std::shared_ptr<protocolTechnical> protocolTechnicalOf(const Context& ctx) {
  return ctx.ValueAs<protocolTechnical>(&protocolTechnicalKey);
}

std::optional<std::string> routePath(std::string_view route) {
  if (route.starts_with('/')) route.remove_prefix(1);
  const std::string full = "/" + std::string(route);
  auto parsed = boost::urls::parse_uri_reference(full);
  if (!parsed) return std::nullopt;
  return std::string(parsed->path());
}

std::shared_ptr<protocolTechnical> startProtocolTechnical(const Context& ctx, std::string_view method,
                                                          std::string_view route) {
  auto recorder = protocolTechnicalOf(ctx);
  if (!recorder) return nullptr;
  recorder->last = RequestTechnical{};
  auto path = routePath(route);
  if (!path) return nullptr;
  if (!RE2::FullMatch(*path, technicalPatterns().route)) return nullptr;
  if (method != "GET" && method != "POST" && method != "DELETE") return nullptr;
  recorder->last.Method = std::string(method);
  recorder->last.Path = *path;
  return recorder;
}

std::optional<Message> protocolErrorBody(std::string_view body, bool complete, std::string_view mediaType) {
  if (!complete || body.size() > technicalBodyLimit || !text::ValidUTF8(body)) return std::nullopt;
  json::Value value;
  if (auto decoded = decodeJSON(body)) {
    value = std::move(*decoded);
  } else if (mediaType == "text/plain") {
    value = json::Value(std::string(body));
  } else {
    return std::nullopt;
  }
  if (Message* object = value.AsObject()) return std::move(*object);
  if (json::Array* array = value.AsArray()) {
    Message out;
    out.Set("errors", json::Value(std::move(*array)));
    return out;
  }
  if (const std::string* s = value.AsString()) {
    const std::string_view trimmed = text::TrimSpace(*s);
    if (trimmed.size() > 1200 ||
        trimmed.find_first_of(std::string_view("<>{}[]\r\n\0", 10)) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string readable = fgisReadableError(trimmed);
    if (readable.empty()) return std::nullopt;
    Message out;
    out.Set("message", json::Value(std::move(readable)));
    return out;
  }
  return std::nullopt;
}

}  // namespace veltrin::quillon
