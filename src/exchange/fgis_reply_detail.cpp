/*
 * Turns FGIS replies and failed requests into text for a user and reads two values of a protocol
 * card. fgisRequestDetail builds on fgisReplyDetail, which picks the opening and hands it with the
 * reply to fgisErrorText. The functions keep no state, and an absent member falls through to the
 * next source.
 */
#include "exchange/fgis_reply_detail.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "quillon/fgis_error_text.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

std::string fgisReplyDetail(const Message& reply) {
  const std::string caption = fgisReadableError(memberOf(memberOf(reply, "data"), "caption"));
  if (!caption.empty()) return fgisErrorText(reply, {caption});

  const std::string message = fgisReadableError(memberOf(reply, "message"));
  const std::string description = fgisReadableError(memberOf(reply, "description"));
  // Equal texts would be said twice, so they go on to the loop, which takes the first one alone.
  if (!message.empty() && !description.empty() && message != description) {
    return fgisErrorText(reply, {message, description});
  }
  for (std::string_view key : {"message", "description", "caption", "mess", "title", "error"}) {
    std::string opening = fgisReadableError(memberOf(reply, key));
    if (!opening.empty()) return fgisErrorText(reply, {std::move(opening)});
  }
  return fgisErrorText(reply);
}

std::string fgisRequestDetail(const Message& reply, const std::optional<Error>& err) {
  // The status is given even when the body is missing or says nothing, so an HTTP failure does not
  // end in an empty detail.
  if (const HTTPError* http = err ? asHTTPError(*err) : nullptr) {
    const std::string detail = http->Body ? fgisReplyDetail(*http->Body) : "";
    if (detail.empty()) return fmt::format("HTTP {}", http->Status);
    return fmt::format("HTTP {}. {}", http->Status, detail);
  }
  if (std::string detail = fgisReplyDetail(reply); !detail.empty()) return detail;
  return err ? err->Text() : "";
}

std::string withFGISDetail(std::string_view text, std::string_view detail) {
  if (detail.empty()) return std::string(text);
  return fmt::format("{}. {}", text, detail);
}

std::string protocolPublishDate(const Message& card) {
  const std::string* date = asString(memberOf(card, "sendDate"));
  // A date of white space counts as absent, so it does not mask the nested one.
  if (date && !text::TrimSpace(*date).empty()) return *date;
  const std::string* nested = asString(memberOf(memberOf(card, "requisites"), "sendDate"));
  return nested ? std::string(text::TrimSpace(*nested)) : "";
}

std::string protocolDraftNumber(const Message& card) {
  std::string number = fgisUserText(memberOf(memberOf(card, "requisites"), "protocolNumber"));
  if (number.empty()) number = fgisUserText(memberOf(card, "protocolNumber"));
  return number;
}

}  // namespace veltrin::quillon
