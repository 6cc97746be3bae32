// Publishing and deleting FGIS protocol drafts, exactly once: a "pending"
// receipt just before the FGIS write, "confirmed" once FGIS shows the change,
// and removal once the laboratory server has confirmed its side.
#include "exchange/protocol_change.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "exchange/fgis_reply_detail.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/protocol_send.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {

namespace {

// Takes one FGIS record through a publish or a delete on two servers, FGIS first and the
// laboratory server second. changeProtocolDraft wraps changeDraft, which looks at the journal's
// receipt to choose between a fresh write, a check of an earlier write, and going straight to the
// laboratory step in saveProtocolDraftChange. The journal is the state that survives between runs,
// so the order of its writes matters: a receipt stored after the FGIS request would let a rerun
// send that request again. A rerun with a pending receipt reads the FGIS card before anything else
// is sent.
constexpr std::string_view protocolsRoute = "api/v1/rpi/common/protocols/";
constexpr std::string_view changeSyncRoute = "laboratory/fgis/sync";

std::optional<Error> errorOf(const Status& st) { return st ? std::nullopt : std::optional<Error>(st.error()); }

// Only an HTTP 404 counts as proof that a record is gone. A timeout or another status gives false,
// so a failed read never passes for a finished delete.
bool isHTTP404(const std::optional<Error>& err) {
  if (!err) return false;
  const HTTPError* http = asHTTPError(*err);
  return http && http->Status == 404;
}

// A JSON request whose 2xx body is kept as raw bytes (so that an empty body
// or a bare literal can be judged before anything is decoded). A body past
// the JSON reply limit is read to its end but kept only as a text that
// decodes to nothing.
Status rawRequest(Session& session, const Context& ctx, bool fgis, std::string_view method, std::string_view route,
                  const json::Value* input, std::string& raw) {
  exchangeRequestContent content;
  std::optional<Session::requestBody> body;
  if (input) {
    content.json = encodeJSON(*input);
    body = Session::requestBody{"application/json", content.json, nullptr, 0};
  }
  raw.clear();
  bool tooLong = false;
  // Reports success even past the limit, so the transfer is not broken off. tooLong stays set,
  // otherwise a later small chunk could be appended after a dropped one and leave a gap in the
  // text.
  const ByteWriter keep = [&](std::string_view bytes) -> Status {
    if (tooLong || raw.size() + bytes.size() > jsonReplyLimit) {
      tooLong = true;
      return {};
    }
    raw.append(bytes);
    return {};
  };
  Status st = session.request(ctx, fgis ? session.FGISBase : session.API, fgis, method, route, body, nullptr, keep,
                              jsonRequestTimeout, content);
  // At this point raw may hold just the start of the body. A start made of blanks would trim to
  // nothing and be taken for an empty reply, while this text is neither empty nor JSON, so both
  // callers reject it.
  if (tooLong) raw = "<reply past the limit>";
  return st;
}

json::Value changeBody(std::string_view type, int64_t id) {
  return objectValue({{"action", textValue("changeProtocol")}, {"type", textValue(type)}, {"id", intValue(id)}});
}

// A 2xx status is not enough: the reply must also carry no failure and an "ok" that is true.
bool acknowledged(const Status& st, const Message& reply) {
  return st && !protocolReplyFailed(reply) && asBool(memberOf(reply, "ok")) == true;
}

// uncertain stays false where no change was made in FGIS, such as a cancelled run or a refused
// write. It is true where a write may already have taken effect.
protocolOutcome failure(std::string text, bool uncertain = false) {
  protocolOutcome out;
  out.err = Error(std::move(text));
  out.uncertain = uncertain;
  return out;
}

// Sets stopBatch as well, because the writes for further ids depend on the same journal.
protocolOutcome journalFailure(const Error& err, bool uncertain) {
  protocolOutcome out;
  out.err = err;
  out.uncertain = uncertain;
  out.stopBatch = true;
  return out;
}

}  // namespace

// The comparison is exact after trimming, so "{ }" with a blank inside is not empty and goes on to
// be decoded. A bare "true" passes for the FGIS delete, but from the laboratory server it is
// decoded and rejected because it is not an object.
bool protocolEmptyReply(std::string_view raw, bool trueIsEmpty) {
  const std::string_view t = text::TrimSpace(raw);
  return t.empty() || t == "null" || t == "[]" || t == "{}" || (trueIsEmpty && t == "true");
}

bool protocolCardIsDraft(const Message& card) {
  const json::Value* status = memberOf(memberOf(memberOf(card, "requisites"), "dataStatus"), "id");
  return protocolID(status) == 20 && protocolPublishDate(card).empty();
}

protocolDraftCard protocolDraftDetails(Session& session, const Context& ctx, int64_t id) {
  Message card;
  Status st = session.FGIS(ctx, "GET", fmt::format("{}{}", protocolsRoute, id), nullptr, intoMessage(card));
  if (!st) return {std::nullopt, st.error()};
  protocolDraftCard out{card, std::nullopt};
  // A card with another id or a reported failure is returned together with the error, so callers
  // can still take details from it. They must test err before trusting the card.
  if (protocolID(memberOf(card, "id")) != id || fgisProtocolReplyFailed(card)) {
    out.err = Error(std::string(errDraftUnconfirmedCard));
  }
  return out;
}

protocolDraftChangeResult requestProtocolDraftChange(Session& session, const Context& ctx, std::string_view action,
                                                     int64_t id) {
  protocolDraftChangeResult result;
  if (action == publishAction) {
    const json::Value empty = objectValue({});
    Message reply;
    Status st = session.FGIS(ctx, "POST", fmt::format("{}{}/send", protocolsRoute, id), &empty, intoMessage(reply));
    // Publishing has no read-back: the publish date in the reply is the proof, and a 2xx reply
    // without one stays unconfirmed.
    result.confirmed = st && !fgisProtocolReplyFailed(reply) && !protocolPublishDate(reply).empty();
    // Taken from a failed request only. A 2xx reply that reports a failure is not a refusal, so
    // its receipt stays pending.
    result.refused = !st && protocolWriteRefused(st.error());
    result.number = protocolDraftNumber(reply);
    if (!result.confirmed) {
      result.detail = fgisRequestDetail(reply, errorOf(st));
      if (result.number.empty() && !st) {
        if (const HTTPError* http = asHTTPError(st.error()); http && http->Body) {
          result.number = protocolDraftNumber(*http->Body);
        }
      }
    }
    return result;
  }

  std::string raw;
  Status st = rawRequest(session, ctx, true, "DELETE", fmt::format("{}{}", protocolsRoute, id), nullptr, raw);
  if (!st) {
    result.refused = protocolWriteRefused(st.error());
    result.detail = fgisRequestDetail(Message{}, st.error());
    return result;
  }
  if (!protocolEmptyReply(raw, true)) {
    auto decoded = decodeJSON(raw);
    const Message* reply = decoded ? asObject(&*decoded) : nullptr;
    if (!reply || fgisProtocolReplyFailed(*reply)) {
      result.detail = reply ? fgisReplyDetail(*reply) : std::string();
      return result;
    }
  }
  // An accepted delete is not yet a confirmed one. The card is read again, and only a 404 confirms
  // it; a card that still comes back supplies the detail.
  const protocolDraftCard back = protocolDraftDetails(session, ctx, id);
  if (isHTTP404(back.err)) {
    result.confirmed = true;
    return result;
  }
  result.detail = fgisRequestDetail(back.card.value_or(Message{}), back.err);
  return result;
}

std::pair<int64_t, bool> readDraftLocalID(Session& session, const Context& ctx, int64_t id) {
  // Every positive id is looked up, 1 included: the draft list asks the
  // same question for each of its rows already.
  if (id <= 0) return {0, false};
  const json::Value row = objectValue({{"id", intValue(id)},
                                       {"protocolNumber", textValue("")},
                                       {"protocolDate", textValue("")},
                                       {"customerName", textValue("")}});
  const json::Value body = objectValue(
      {{"action", textValue("changeProtocol")}, {"type", textValue("getInfo")}, {"list", arrayValue({row})}});
  Message reply;
  Status st = session.Veltrin(ctx, changeSyncRoute, &body, intoMessage(reply));
  if (!st || asBool(memberOf(reply, "ok")) != true) return {0, false};
  const json::Array* rows = asArray(memberOf(reply, "rows"));
  if (!rows || rows->size() != 1) return {0, false};
  const Message* only = asObject(&rows->front());
  if (!only || protocolID(memberOf(only, "id")) != id) return {0, false};
  const json::Value* pid = memberOf(only, "pid");
  // An explicit null is the only proof of no link. For id 7, a pid of null gives {0, true}, a pid
  // of 42 gives {42, true}, and a pid that yields no positive id gives {0, false}.
  if (pid && pid->IsNull()) return {0, true};
  if (const int64_t linked = protocolID(pid); linked > 0) return {linked, true};
  return {0, false};
}

protocolOutcome saveProtocolDraftChange(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                        syncReceipts& journal) {
  if (action == publishAction) {
    const json::Value body = changeBody("public", id);
    Message reply;
    Status st = session.Veltrin(ctx, changeSyncRoute, &body, intoMessage(reply));
    // Without an acknowledgement the laboratory server's state decides. A known answer of no
    // linked protocol is enough; a linked one must show status 21 and the link to this id. On
    // failure the receipt stays confirmed, so a rerun repeats this step without writing to FGIS.
    if (!acknowledged(st, reply)) {
      const auto [pid, known] = readDraftLocalID(session, ctx, id);
      bool confirmed = known;
      if (known && pid > 0) {
        const auto [status, linked] = readProtocolLink(session, ctx, pid, id);
        confirmed = linked && status == 21;
      }
      if (!confirmed) return failure(fmt::format(fmt::runtime(errPublishNotSaved), id), true);
    }
    if (Status removed = journal.remove(publishAction, id); !removed) return journalFailure(removed.error(), true);
    return {};
  }

  const json::Value body = changeBody("remove", id);
  std::string raw;
  Status st = rawRequest(session, ctx, false, "POST", changeSyncRoute, &body, raw);
  // False for a failed request, which does not return here: the server may have applied it
  // although the reply was lost, so the link is read below.
  const bool emptyBody = st && protocolEmptyReply(raw, false);
  if (st && !emptyBody) {
    auto decoded = decodeJSON(raw);
    const Message* reply = decoded ? asObject(&*decoded) : nullptr;
    if (!reply || protocolReplyFailed(*reply) || asBool(memberOf(reply, "ok")) != true) {
      return failure(fmt::format(fmt::runtime(errUnlinkNotAcknowledged), id), true);
    }
  }
  const auto [pid, known] = readDraftLocalID(session, ctx, id);
  if (!known) {
    // The request succeeded with an empty body but the link could not be read. The outcome carries
    // no error, yet finishRemoval is not called and the receipt stays in the journal.
    if (emptyBody) {
      protocolOutcome out;
      out.legacyACK = true;
      return out;
    }
    return failure(fmt::format(fmt::runtime(errUnlinkUndetermined), id), true);
  }
  if (pid > 0) return failure(fmt::format(fmt::runtime(errUnlinkStillLinked), id), true);
  if (Status finished = journal.finishRemoval(id); !finished) return journalFailure(finished.error(), true);
  return {};
}

namespace {

// number is filled through the reference as soon as it is known, so the caller has it on the
// failure paths too.
protocolOutcome changeDraft(Session& session, const Context& ctx, std::string_view action, int64_t id,
                            syncReceipts& journal, std::string& number) {
  const bool removing = action == removeAction;
  std::optional<syncReceipt> receipt = journal.get(action, id);
  if (receipt) number = receipt->number;

  if (receipt && receipt->phase == "pending") {
    const protocolDraftCard read = protocolDraftDetails(session, ctx, id);
    if (number.empty() && read.card) number = protocolDraftNumber(*read.card);
    // The proof depends on the action: a 404 for a delete, a cleanly read card with a publish date
    // for a publish. An unconfirmed publish is not sent again from here.
    bool confirmed =
        removing ? isHTTP404(read.err) : (!read.err && read.card && !protocolPublishDate(*read.card).empty());
    if (!confirmed) {
      std::string detail = fgisRequestDetail(read.card.value_or(Message{}), read.err);
      if (removing && !read.err && read.card && protocolCardIsDraft(*read.card)) {
        // The one repeated write: the delete never reached FGIS.
        const protocolDraftChangeResult again = requestProtocolDraftChange(session, ctx, action, id);
        if (number.empty()) number = again.number;
        confirmed = again.confirmed;
        detail = again.detail;
      }
      if (!confirmed) return failure(withFGISDetail(errDraftNeedsCheck, detail), true);
    }
  } else if (receipt) {
    // A confirmed receipt is used only if it names this same id; otherwise the run stops before
    // any request.
    if (receipt->phase != "confirmed" || receipt->externalId != id) {
      return failure(std::string(errDraftIncompleteReceipt), true);
    }
  } else {
    // A delete reads the card first, because the number can no longer be read from it afterwards
    // and a record that is not a draft must not be deleted.
    if (removing) {
      const protocolDraftCard read = protocolDraftDetails(session, ctx, id);
      if (read.card) number = protocolDraftNumber(*read.card);
      if (read.err) {
        return failure(
            withFGISDetail(errDraftNotReadForRemoval, fgisRequestDetail(read.card.value_or(Message{}), read.err)));
      }
      if (!protocolCardIsDraft(*read.card)) return failure(fmt::format(fmt::runtime(errDraftNotADraft), id));
    }
    // Cancellation is checked before the receipt is stored, so a run cancelled here leaves no
    // pending entry.
    if (ctx.Done()) return failure(std::string(errDraftCancelled));
    receipt = syncReceipt{.phase = "pending", .externalId = id, .number = number};
    if (Status put = journal.put(action, id, *receipt); !put) return journalFailure(put.error(), false);

    const protocolDraftChangeResult change = requestProtocolDraftChange(session, ctx, action, id);
    if (number.empty()) number = change.number;
    // A refused write changed nothing, so the receipt is removed and the next run starts afresh.
    // Any other unconfirmed result keeps it pending.
    if (change.refused && !change.confirmed) {
      if (Status removed = journal.remove(action, id); !removed) return journalFailure(removed.error(), false);
      return failure(withFGISDetail(errDraftRefused, change.detail));
    }
    if (!change.confirmed) return failure(withFGISDetail(errDraftUnconfirmed, change.detail), true);
  }

  // Stored before the laboratory step, so a failure there resumes at that step. A receipt that was
  // already confirmed is not written again.
  if (receipt->phase != "confirmed") {
    syncReceipt confirmed = *receipt;
    confirmed.phase = "confirmed";
    confirmed.number = number;
    if (Status put = journal.put(action, id, confirmed); !put) return journalFailure(put.error(), true);
  }
  return saveProtocolDraftChange(session, ctx, action, id, journal);
}

}  // namespace

protocolOutcome changeProtocolDraft(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                    syncReceipts& journal) {
  std::string number;
  protocolOutcome out = changeDraft(session, ctx, action, id, journal, number);
  out.number = number;
  out.externalID = id;
  return out;
}

}  // namespace veltrin::quillon
