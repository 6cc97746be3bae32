/*
 * Vets the laboratory server's answer before a draft is sent, and decides whether a draft found in
 * FGIS belongs to a given receipt entry. preparedProtocol turns one JSON value into a package or a
 * refusal, reading the number through packageNumber. protocolDraftMatches compares a card with the
 * entry and passes the card's date through protocolDate first. The functions keep no state.
 */
#include "exchange/protocol_send.hpp"

#include <string>

#include "core/time.hpp"
#include "exchange/fgis_reply_detail.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {

namespace {

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string packageNumber(const Message& package) {
  return sessionText(memberOf(asObject(memberOf(package, "requisites")), "protocolNumber"));
}

preparedPackage preparedProtocol(const json::Value* value) {
  // A bare string is the server's refusal text and becomes the error as it stands. A blank one
  // explains nothing, so it falls through to errPreparedMissing, as does an empty object.
  if (const std::string* text = asString(value); text && !blank(*text)) {
    return {{}, Error(*text)};
  }
  if (const Message* object = asObject(value); object && !object->empty()) {
    preparedPackage out{*object, std::nullopt};
    // Only the first failing test is reported, so the server's own "error" text comes before the
    // general refusal, and both come before complaints about missing fields.
    if (std::string refusal = sessionText(memberOf(*object, "error")); !refusal.empty()) {
      out.err = Error(std::move(refusal));
    } else if (protocolReplyFailed(*object)) {
      out.err = Error(std::string(errPreparedUnexplained));
    } else if (packageNumber(*object).empty()) {
      out.err = Error(std::string(errPreparedNoNumber));
    } else if (!asObject(memberOf(*object, "ALUserInfo"))) {
      out.err = Error(std::string(errPreparedNoLaboratory));
    }
    return out;
  }
  return {{}, Error(std::string(errPreparedMissing))};
}

std::string protocolDate(const json::Value* value) {
  std::string text = sessionText(value);
  // "17.05.2024 10:30" becomes "17.05.2024" here, so both date forms below see ten characters.
  if (text.size() > 10 && (text[10] == 'T' || text[10] == ' ')) text.resize(10);
  if (Date::Parse(text)) return text;
  // DD.MM.YYYY
  if (text.size() == 10 && text[2] == '.' && text[5] == '.') {
    const std::string_view t = text;
    if (digits(t.substr(0, 2)) && digits(t.substr(3, 2)) && digits(t.substr(6, 4))) {
      // "05.03.2024" is rebuilt as "2024-03-05" and must still pass Date::Parse, since digits in
      // the right places alone do not make a date.
      std::string iso =
          std::string(t.substr(6, 4)) + "-" + std::string(t.substr(3, 2)) + "-" + std::string(t.substr(0, 2));
      if (Date::Parse(iso)) return iso;
    }
  }
  return "";
}

bool protocolDraftMatches(const Message& card, int64_t candidate, const syncReceipt& entry) {
  const Message* requisites = asObject(memberOf(card, "requisites"));
  // Only the card's date is normalised, so entry.date has to be held as YYYY-MM-DD to match. An
  // unreadable card date yields "" and equals only an empty entry.date.
  return protocolID(memberOf(card, "id")) == candidate &&
         sessionText(memberOf(requisites, "protocolNumber")) == entry.number && protocolPublishDate(card).empty() &&
         protocolDate(memberOf(requisites, "protocolDate")) == entry.date &&
         sessionText(memberOf(asObject(memberOf(requisites, "protocolScan")), "id")) == entry.scanId;
}

}  // namespace veltrin::quillon
