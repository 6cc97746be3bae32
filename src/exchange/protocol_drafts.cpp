/*
 * Builds the request for the FGIS draft showcase and answers the "getDrafts" command. The list is
 * made in two steps: FGIS gives the draft rows, then the laboratory server is asked about those
 * rows, and its row replaces the FGIS one where the ids match. A "loading" message goes out first
 * and a "loaded" message closes every return path, failures included.
 */
#include "exchange/protocol_drafts.hpp"

#include <map>
#include <optional>
#include <string>

#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

namespace {

constexpr int64_t defaultDraftLimit = 10;
constexpr int64_t maxDraftLimit = 1000;

// FGIS's own directory entry of the protocol status "draft".
Message draftStatus() {
  const std::string name = "Черновик";
  Message status;
  status.Set("id", 20);
  status.Set("masterId", "20");
  status.Set("name", name);
  status.Set("maleName", name);
  status.Set("femaleName", name);
  status.Set("averageName", name);
  status.Set("displayName", name);
  status.Set("isActual", true);
  status.Set("FDM-54246", "23.10.2017 00:00:00");
  status.Set("FDM-56110", 0);
  status.Set("FDM-54249", "system");
  status.Set("FDM-54248", "23.10.2017 00:00:00");
  status.Set("FDM-1000159", 0);
  return status;
}

// A missing key gives a default-constructed value, so the target key is set either way.
json::Value copyOf(const Message& row, std::string_view key) {
  const json::Value* v = memberOf(row, key);
  return v ? *v : json::Value();
}

}  // namespace

Message protocolDraftQuery(int64_t limit, std::string_view number) {
  Message q;
  q.Set("protocolNumber", number.empty() ? json::Value() : json::Value(number));
  for (const char* key : {"protocolDate", "protocolSendDate", "protocolRedacted", "ALRegisterNumber", "ALName",
                          "objectType", "fullObjectName", "statementDate", "clientType", "status", "clientName"}) {
    q.Set(key, nullptr);
  }
  q.Set("limit", limit);
  q.Set("offset", 0);
  q.Set("dataStatus", draftStatus());
  q.Set("hardwareNumber", "");
  q.Set("columns", json::Array{});
  return q;
}

Status protocolDraftList(Session& session, const Context& ctx, const Message& cmd, const Emit& emit) {
  {
    Message loading;
    loading.Set("cmd", "getDrafts");
    loading.Set("status", "loading");
    emit(loading);
  }
  json::Array rows;
  // Every way out sends the rows gathered so far.
  const auto loaded = [&](Status result) -> Status {
    Message done;
    done.Set("cmd", "getDrafts");
    done.Set("status", "loaded");
    done.Set("rows", rows);
    emit(done);
    return result;
  };

  int64_t limit = protocolID(memberOf(cmd, "limit"));
  // A limit read as 0 becomes 10, 25 stays as it is, and 5000 is cut to 1000.
  if (limit == 0) limit = defaultDraftLimit;
  if (limit > maxDraftLimit) limit = maxDraftLimit;

  const json::Value query(protocolDraftQuery(limit, ""));
  Message showcase;
  if (!session.FGIS(ctx, "POST", "api/v1/rpi/common/showcases/get", &query, intoMessage(showcase))) {
    return loaded(Fail(std::string(errDraftsRequest)));
  }
  const json::Value* items = memberOf(showcase, "items");
  // A missing or null list is told apart from a list of the wrong type: the first is unconfirmed,
  // the second a failed request.
  if (!items || items->IsNull()) return loaded(Fail(std::string(errDraftsUnconfirmed)));
  const json::Array* list = asArray(items);
  // A list of anything but objects does not read as the showcase's reply.
  if (!list) return loaded(Fail(std::string(errDraftsRequest)));
  // Checked in a pass of its own, before rows is filled, so a malformed reply sends an empty list
  // and not part of one.
  for (const json::Value& item : *list) {
    if (!item.IsObject()) return loaded(Fail(std::string(errDraftsRequest)));
  }
  for (const json::Value& item : *list) {
    const Message& fgisRow = *item.AsObject();
    // The id is the key for matching the laboratory's rows, so a row without a usable one is
    // dropped.
    if (protocolID(memberOf(fgisRow, "id")) == 0) continue;
    Message row = fgisRow;
    row.Set("prnum", copyOf(fgisRow, "protocolNumber"));
    row.Set("pdate", copyOf(fgisRow, "protocolDate"));
    row.Set("cname", copyOf(fgisRow, "customerName"));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return loaded({});

  Message info;
  info.Set("action", "changeProtocol");
  info.Set("type", "getInfo");
  // Passed without a move, because rows is still needed for the merge and the closing message.
  info.Set("list", rows);
  const json::Value infoValue(std::move(info));
  Message labReply;
  if (!session.Veltrin(ctx, "laboratory/fgis/sync", &infoValue, intoMessage(labReply))) {
    // From here on a failure still delivers the FGIS rows along with the error.
    return loaded(Fail(std::string(errDraftsInfoRequest)));
  }
  const json::Array* labRows = asArray(memberOf(labReply, "rows"));
  if (!labRows || protocolReplyFailed(labReply)) return loaded(Fail(std::string(errDraftsInfoUnconfirmed)));

  // The pointers lead into labReply, which must stay alive and unchanged until the merge is done.
  // When an id repeats, the last row wins.
  std::map<int64_t, const json::Value*> byID;
  for (const json::Value& labRow : *labRows) {
    if (!labRow.IsObject()) continue;
    if (int64_t id = protocolID(memberOf(*labRow.AsObject(), "id")); id > 0) byID[id] = &labRow;
  }
  for (json::Value& row : rows) {
    auto found = byID.find(protocolID(memberOf(*row.AsObject(), "id")));
    // The whole row is replaced, so prnum, pdate and cname set above remain only in rows the
    // laboratory did not return.
    if (found != byID.end()) row = *found->second;
  }
  return loaded({});
}

}  // namespace veltrin::quillon
