/*
 * Judges replies to protocol requests and words their errors. The FGIS check builds on the general
 * one and adds the error lists, at the top level and directly under "data". An error text prefers
 * details found in the reply body and falls back to the underlying cause, while a separate test
 * tells which HTTP statuses count as a refused write.
 */
#include "exchange/protocol_replies.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "core/sentence.hpp"
#include "core/text.hpp"
#include "exchange/item_ids.hpp"
#include "quillon/fgis_error_text.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

namespace {

// A decimal integer in the manner of Go's strconv.Atoi: an optional sign,
// then digits only.
std::optional<int64_t> parseInteger(std::string_view s) {
  // from_chars takes no plus sign, so it is removed here; without the second test "+-5" would then
  // read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be a number that fits: "404 x" and an overflowing value both give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

bool failedStatus(const json::Value* status) {
  // Case does not matter: "ERROR" and "422" count as failed, "200" does not.
  const std::string text = text::ToLower(sessionText(status));
  if (text == "fail" || text == "failed" || text == "error") return true;
  const std::optional<int64_t> code = parseInteger(text);
  return code && *code >= 400;
}

bool errorKeysSet(const Message& object) {
  for (std::string_view key : {"errors", "violations", "fieldErrors"}) {
    if (directoryTruthy(memberOf(object, key))) return true;
  }
  return false;
}

}  // namespace

bool protocolReplyFailed(const Message& reply) {
  // Either flag being false is enough, whatever the other says.
  if (asBool(memberOf(reply, "ok")) == false) return true;
  if (asBool(memberOf(reply, "success")) == false) return true;
  if (const json::Value* error = memberOf(reply, "error")) {
    const std::string* text = asString(error);
    // An error that is null, false or an empty string does not count as a failure.
    if (!error->IsNull() && asBool(error) != false && !(text && text->empty())) return true;
  }
  return failedStatus(memberOf(reply, "status"));
}

bool fgisProtocolReplyFailed(const Message& reply) {
  if (protocolReplyFailed(reply) || errorKeysSet(reply)) return true;
  const Message* data = asObject(memberOf(reply, "data"));
  return data && errorKeysSet(*data);
}

Error protocolRequestError(std::string_view operation, const std::optional<Error>& err, const Message& reply) {
  std::string opening(operation);
  std::optional<Error> cause = err;
  const Message* body = &reply;
  // Static, so that body can point to it after the block below ends.
  static const Message noBody;
  if (const HTTPError* http = err ? asHTTPError(*err) : nullptr) {
    opening = fmt::format("{} (HTTP {})", operation, http->Status);
    // An HTTP error brings its own body, which takes the place of reply. The pointer leads into
    // err and not into the copy in cause, so resetting cause leaves it valid.
    body = http->Body ? &*http->Body : &noBody;
    cause.reset();
  }

  std::vector<std::string> details;
  // The order of the keys is the order of the sentences; a text found under two keys is used once.
  for (std::string_view key : {"error", "title", "message", "description", "mess"}) {
    const std::string* value = asString(memberOf(*body, key));
    if (!value) continue;
    std::string detail(text::TrimSpace(*value));
    if (!detail.empty() && std::ranges::find(details, detail) == details.end()) details.push_back(std::move(detail));
  }
  const std::string detail =
      opening.starts_with("ФГИС ") ? fgisErrorText(*body, details) : fmt::format("{}", fmt::join(details, ". "));

  // Once the body gives details, the cause is left out of both the text and the returned error.
  if (!detail.empty()) return errors::New(fmt::format("{}. {}", opening, detail));
  if (cause) return errors::WithCause(text::JoinSentences(opening, cause->Text()), *cause);
  return errors::New(opening);
}

bool protocolWriteRefused(const Error& err) {
  const HTTPError* http = asHTTPError(err);
  // Without an HTTP status there is no answer that proves a refusal.
  if (!http) return false;
  switch (http->Status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 415:
    case 422:
    case 429: return true;
    // Statuses such as 408, 409 and 500 end here, so the write is not reported as refused.
    default: return false;
  }
}

}  // namespace veltrin::quillon
