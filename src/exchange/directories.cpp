/*
 * Fetches the staff or instrument list of a laboratory and emits it as one reply message, and
 * passes the import and address commands to their own handlers. loadDirectory picks the reply's
 * name, the id rule and the route by command, makes one GET through the session and has the body
 * checked row by row. A failed load is told inside the reply with "ok" false, while an unknown
 * command comes back as an error status.
 */
#include "exchange/directories.hpp"

#include <re2/re2.h>

#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

namespace {

bool tagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A registry record id usable for the staff and instrument lists.
bool positiveID(std::string_view id) {
  // One to 19 digits with no leading zero: "7" passes, "0" and "007" do not.
  static const RE2 re("^[1-9][0-9]{0,18}$");
  return RE2::FullMatch(id, re);
}

// One row of a list reply, or the error it gives.
Status checkRow(const json::Value& row, bool testIDs) {
  // A row must be an object with an id that is not null; testIDs also requires directoryPositiveID
  // to accept the id.
  const Message* object = asObject(&row);
  const json::Value* id = object ? memberOf(*object, "id") : nullptr;
  if (!id || id->IsNull()) return Fail(std::string(errDirectoryRow));
  if (testIDs && !directoryPositiveID(id)) return Fail(std::string(errDirectoryInstrumentID));
  return {};
}

}  // namespace

std::string directoryRequestID(const json::Value* value) {
  const std::string* text = asString(value);
  // An unusable tag becomes the empty string, not an error: "job-0001" with its 8 characters
  // passes, "job-1" is too short.
  if (!text || text->size() < 8 || text->size() > 80) return {};
  for (char c : *text) {
    if (!tagCharacter(c)) return {};
  }
  return *text;
}

Result<json::Array> decodeDirectoryRows(const json::Value* reply, bool testIDs) {
  json::Array rows;
  if (const json::Array* list = asArray(reply)) {
    for (const json::Value& row : *list) {
      if (auto s = checkRow(row, testIDs); !s) return std::unexpected(s.error());
      rows.push_back(row);
    }
    return rows;
  }
  const Message* object = asObject(reply);
  if (!object) return Fail(std::string(errDirectoryUnreadable));
  // An object is read as rows under arbitrary names: {"a":{"id":5},"b":{"id":7}} gives two rows
  // and the names are dropped. One bad row rejects the whole list.
  for (const json::Member& member : *object) {
    if (member.name == "error" || member.name == "vlError") return Fail(std::string(errDirectoryUnreadable));
    if (auto s = checkRow(member.value, testIDs); !s) return std::unexpected(s.error());
    rows.push_back(member.value);
  }
  return rows;
}

Status directories(Session& session, const Context& ctx, const Message& cmd, const Emit& emit,
                   const recordImportFunc& recordImport) {
  const std::string* name = asString(memberOf(cmd, "cmd"));
  if (name && (*name == "getStaff" || *name == "getEquipments" || *name == "importEquipments")) {
    return loadDirectory(session, ctx, cmd, emit);
  }
  if (name && *name == "importSI") return importEquipment(session, ctx, cmd, emit, recordImport);
  if (name && *name == "updateAddress") return updateAddresses(session, ctx, cmd, emit);
  return Fail(std::string(errUnknownDirectoryCommand));
}

Status loadDirectory(Session& session, const Context& ctx, const Message& cmd, const Emit& emit) {
  const std::string tag = directoryRequestID(memberOf(cmd, "requestId"));
  const std::string* nameText = asString(memberOf(cmd, "cmd"));
  const std::string name = nameText ? *nameText : std::string();
  const std::string registry = session.ShowcaseID();

  Message reply;
  reply.Set("cmd", "SIListFSA");
  reply.Set("requestId", tag.empty() ? json::Value() : json::Value(tag));
  const bool importing = name == "importEquipments";
  bool usable = false;
  std::string route;
  if (importing) {
    reply.Set("cmd", "SIImportFSA");
    // An import reply keeps an empty tag as text, where the list replies carry null.
    reply.Set("requestId", tag);
    usable = directoryPositiveID(registry).has_value();
    route = "development/api/equipments/protocol/" + registry;
  } else if (name == "getStaff") {
    reply.Set("cmd", "StaffListFSA");
    usable = positiveID(registry);
    // The usable id is all digits: query-encoded as it stands.
    route = "development/api/employees/protocol/get?id=" + registry;
  } else {
    usable = positiveID(registry);
    route = "development/api/equipments/protocol/" + registry;
  }

  // Starts as the error for an unusable laboratory id, in which case no request is made.
  Result<json::Array> rows = Fail(std::string(errNoFGISLaboratory));
  if (usable) {
    std::optional<json::Value> body;
    auto got = session.FGIS(ctx, "GET", route, nullptr, [&body](json::Value value) -> Status {
      body = std::move(value);
      return {};
    });
    if (!got) {
      rows = std::unexpected(got.error());
    } else {
      rows = decodeDirectoryRows(body ? &*body : nullptr, importing);
    }
  }

  reply.Set("ok", rows.has_value());
  if (rows) {
    reply.Set("list", std::move(*rows));
  } else if (importing) {
    // The two kinds of reply report failure differently: an import gives a title and an empty
    // list, the others an error flag and "mess".
    reply.Set("title", rows.error().Text());
    reply.Set("list", json::Array{});
  } else {
    reply.Set("error", true);
    reply.Set("mess", rows.error().Text());
  }
  emit(reply);
  // Success even when the load failed, because the reply has already carried the error.
  return {};
}

}  // namespace veltrin::quillon
