/*
 * Copies instruments from their FGIS cards to the laboratory server for one command and reports on
 * the way. importEquipment settles the operation id, the id list and the selected registry, then
 * passes the ids one by one to importEquipmentRow, which fetches a card, checks it, posts it and
 * sorts the answer into imported, failed or uncertain. A failed row does not end the run; a stop
 * of the context does, and the rows left over are recorded as not started. Outcomes go out through
 * emit and recordImport, while the returned status is a success even then.
 */
#include "exchange/equipment_import.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "exchange/directories.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

// The FGIS instrument card and the laboratory server's import reply, read as
// records so that a member of the wrong kind fails the reply as malformed.
namespace veltrin::quillon::equipmentcard {

struct headContent {
  json::Value title;
};
struct headPart {
  headContent content;
};
struct generalContent {
  // Typed as an object, unlike the raw values around it, so a table of another kind fails the
  // reply. An empty one is refused in importEquipmentRow.
  json::Object table;
};
struct generalTab {
  generalContent content;
};
struct documentsContent {
  json::Value table;
};
struct documentsTab {
  documentsContent content;
};
struct tabsPart {
  generalTab generalInfo;
  documentsTab documents;
};
struct detailsPart {
  headPart head;
  tabsPart tabs;
};
struct dataPart {
  detailsPart details;
};
struct card {
  json::Value error;
  json::Value vlError;
  dataPart data;
};
struct labReply {
  json::Value id;
  bool ok = false;
  json::Value error;
  std::string mess;
  bool existing = false;
};

}  // namespace veltrin::quillon::equipmentcard

namespace veltrin::json {
namespace ec = veltrin::quillon::equipmentcard;
// These entries tie JSON member names to struct members, so a member added above needs its entry
// here. They must stand before the first intoRecord that uses them.
template <>
struct Record<ec::headContent> {
  static constexpr auto fields = std::tuple{Field{"title", &ec::headContent::title}};
};
template <>
struct Record<ec::headPart> {
  static constexpr auto fields = std::tuple{Field{"content", &ec::headPart::content}};
};
template <>
struct Record<ec::generalContent> {
  static constexpr auto fields = std::tuple{Field{"table", &ec::generalContent::table}};
};
template <>
struct Record<ec::generalTab> {
  static constexpr auto fields = std::tuple{Field{"content", &ec::generalTab::content}};
};
template <>
struct Record<ec::documentsContent> {
  static constexpr auto fields = std::tuple{Field{"table", &ec::documentsContent::table}};
};
template <>
struct Record<ec::documentsTab> {
  static constexpr auto fields = std::tuple{Field{"content", &ec::documentsTab::content}};
};
template <>
struct Record<ec::tabsPart> {
  static constexpr auto fields =
      std::tuple{Field{"generalInfo", &ec::tabsPart::generalInfo}, Field{"documents", &ec::tabsPart::documents}};
};
template <>
struct Record<ec::detailsPart> {
  static constexpr auto fields =
      std::tuple{Field{"head", &ec::detailsPart::head}, Field{"tabs", &ec::detailsPart::tabs}};
};
template <>
struct Record<ec::dataPart> {
  static constexpr auto fields = std::tuple{Field{"details", &ec::dataPart::details}};
};
template <>
struct Record<ec::card> {
  static constexpr auto fields = std::tuple{Field{"error", &ec::card::error}, Field{"vlError", &ec::card::vlError},
                                            Field{"data", &ec::card::data}};
};
template <>
struct Record<ec::labReply> {
  static constexpr auto fields =
      std::tuple{Field{"id", &ec::labReply::id}, Field{"ok", &ec::labReply::ok}, Field{"error", &ec::labReply::error},
                 Field{"mess", &ec::labReply::mess}, Field{"existing", &ec::labReply::existing}};
};
}  // namespace veltrin::json

namespace veltrin::quillon {

// The operation id is tested before the list is read. On an invalid item the ids read so far come
// back together with the text, so the caller must look at the text before using them.
std::pair<std::vector<int64_t>, std::string> equipmentImportIDs(const json::Value* list, std::string_view operationID) {
  const json::Array* items = asArray(list);
  if (operationID.empty() || !items) return {{}, std::string(errNoImportOperation)};
  auto [ids, ok] = uniqueEquipmentIDs(*items, true);
  if (!ok) return {std::move(ids), std::string(errBadInstrumentID)};
  if (ids.empty()) return {{}, std::string(errNoInstruments)};
  return {std::move(ids), {}};
}

bool usableImportMessage(const json::Value* mess) {
  const std::string* text = asString(mess);
  if (!text || text->empty() || text->size() > 1024) return false;
  return text->find_first_of("<>&\"'\r\n") == std::string::npos;
}

// Adding half of the divisor before the integer division does the rounding: 1 of 8 gives 208 / 16
// = 13, and 2 of 3 gives 403 / 6 = 67. A total of zero or less gives 0 instead of a division by
// zero.
int64_t roundedPercent(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  return (done * 200 + total) / (2 * total);
}

namespace {

// The run's operation id: a valid "operationId"; without one, a valid-tag
// "messID", a fresh id for another truthy "messID", else none.
std::string operationIDOf(const Message& cmd) {
  const json::Value* given = memberOf(cmd, "operationId");
  // A non-null operationId decides alone: when it is malformed the result is empty and the run
  // fails with errNoImportOperation, without falling back to messID.
  if (given && !given->IsNull()) return directoryRequestID(given);
  const json::Value* messID = cmd.Find("messID");
  if (!messID) return {};
  if (std::string tag = directoryRequestID(messID); !tag.empty()) return tag;
  return directoryTruthy(messID) ? newOperationID() : std::string();
}

// Takes one instrument to a filled result and emits nothing itself. Errors before the POST leave
// uncertain unset, because nothing has been sent to the laboratory server yet.
equipmentImportResult importEquipmentRow(Session& session, const Context& ctx, std::string_view operationID,
                                         int64_t registryID, int64_t fgisID) {
  equipmentImportResult result;
  result.externalID = fgisID;

  equipmentcard::card card;
  if (auto got =
          session.FGIS(ctx, "GET", fmt::format("development/equipments/details/{}", fgisID), nullptr, intoRecord(card));
      !got) {
    result.err = got.error();
    result.notStarted = ctx.Done();
    return result;
  }
  // A reply that arrived successfully may still carry an error inside, so both members are tested
  // before the card is used.
  if (directoryTruthy(&card.error) || directoryTruthy(&card.vlError)) {
    result.err = Error(std::string(errInstrumentCard));
    return result;
  }
  const json::Value& title = card.data.details.head.content.title;
  if (const std::string* text = asString(&title)) result.name = std::string(text::TrimSpace(*text));
  const json::Object& general = card.data.details.tabs.generalInfo.content.table;
  if (general.empty()) {
    result.err = Error(std::string(errInstrumentCard));
    return result;
  }

  const json::Value& documents = card.data.details.tabs.documents.content.table;
  Message body;
  body.Set("id", fgisID);
  body.Set("alid", registryID);
  body.Set("operationId", std::string(operationID));
  body.Set("data", general);
  body.Set("title", title.IsNull() ? json::Value(std::string()) : title);
  body.Set("verif", documents.IsNull() ? json::Value(json::Array{}) : documents);
  // Last check before the request that can create something: past this point a failure is no
  // longer recorded as not started.
  if (auto stopped = ctx.Err()) {
    // In words, as a request cut short by the same stop says it.
    result.err = errors::WithCause(std::string(errRequestInterrupted), *stopped);
    result.notStarted = true;
    return result;
  }

  equipmentcard::labReply reply;
  const json::Value input(std::move(body));
  if (auto sent = session.Veltrin(ctx, "laboratory/fgis/importsi", &input, intoRecord(reply)); !sent) {
    result.err = sent.error();
    // Without an HTTP answer the server may have done the import before the connection broke, so
    // the outcome starts as uncertain. A status of 500 or more keeps it so and a lower one clears
    // it. With the code FSA_IMPORT_REJECTED a boolean notCreated overrides the status: 502 with
    // true is certain, 409 with false is uncertain.
    result.uncertain = true;
    if (const HTTPError* status = asHTTPError(sent.error())) {
      result.uncertain = status->Status >= 500;
      const Message* refusal = status->Body ? &*status->Body : nullptr;
      if (refusal && sessionText(memberOf(refusal, "code")) == "FSA_IMPORT_REJECTED") {
        if (auto notCreated = asBool(memberOf(refusal, "notCreated"))) result.uncertain = !*notCreated;
        if (const json::Value* mess = memberOf(refusal, "mess"); usableImportMessage(mess)) {
          result.err = errors::WithCause(*asString(mess), sent.error());
        }
      }
    }
    return result;
  }

  // Success needs ok, no error and a positive id together. If the server claims success without a
  // usable id, the instrument may exist and the row is uncertain; without the claim it is a plain
  // failure.
  const bool claimed = reply.ok && !directoryTruthy(&reply.error);
  if (auto id = directoryPositiveID(&reply.id); claimed && id) {
    result.equipmentID = *id;
    result.existing = reply.existing;
    return result;
  }
  const json::Value mess(reply.mess);
  result.err = Error(usableImportMessage(&mess) ? reply.mess : std::string(errImportUnconfirmed));
  result.uncertain = claimed;
  return result;
}

}  // namespace

Status importEquipment(Session& session, const Context& ctx, const Message& cmd, const Emit& emit,
                       const recordImportFunc& recordImport) {
  const auto record = [&recordImport](const equipmentImportResult& r) {
    if (recordImport) recordImport(r);
  };
  const std::string operationID = operationIDOf(cmd);
  const json::Value* messIDGiven = cmd.Find("messID");
  const json::Value messID = messIDGiven ? *messIDGiven : json::Value(operationID);
  const json::Value* list = memberOf(cmd, "list");

  auto [ids, failure] = equipmentImportIDs(list, operationID);
  std::vector<int64_t> notStarted = ids;
  if (!failure.empty()) {
    // The ids may have ended at the invalid item, so the list is read a second time for the rows
    // to record as not started.
    const json::Array* items = asArray(list);
    notStarted = items ? uniqueEquipmentIDs(*items, false).first : std::vector<int64_t>{};
  }
  const auto registry = directoryPositiveID(session.ShowcaseID());
  // A failure of the list is kept in preference to the missing laboratory. The loop runs only with
  // failure empty, which also guarantees that registry holds a value.
  if (!registry && failure.empty()) failure = std::string(errNoFGISLaboratory);

  const int64_t total = static_cast<int64_t>(ids.size());
  int64_t imported = 0;
  size_t stoppedAt = 0;
  if (failure.empty()) {
    for (; stoppedAt < ids.size(); ++stoppedAt) {
      if (ctx.Done()) {
        failure = std::string(errImportStopped);
        break;
      }
      const int64_t done = static_cast<int64_t>(stoppedAt);
      Message progress;
      progress.Set("cmd", "editMessage");
      progress.Set("messID", messID);
      progress.Set("mess", fmt::format("Готово {} из {}", done, total));
      progress.Set("proc", roundedPercent(done, total));
      emit(progress);

      const int64_t id = ids[stoppedAt];
      equipmentImportResult result = importEquipmentRow(session, ctx, operationID, *registry, id);
      record(result);
      Message outcome;
      if (result.err) {
        outcome.Set("cmd", "SIErrorImportFSA");
        outcome.Set("operationId", operationID);
        outcome.Set("id", id);
        outcome.Set("title", result.err->Text());
        outcome.Set("ok", false);
      } else {
        ++imported;
        outcome.Set("cmd", "SISuccessImportFSA");
        outcome.Set("operationId", operationID);
        outcome.Set("id", id);
        outcome.Set("localId", result.equipmentID);
        outcome.Set("ok", true);
      }
      emit(outcome);
    }
  }

  // Rows from the stop onward are recorded, but get no message of their own: with five ids and a
  // stop at index 2, those at 2, 3 and 4. If the loop did not run, stoppedAt is 0 and the whole
  // set is recorded.
  if (!failure.empty()) {
    // The not-started set equals the id list whenever the loop ran.
    for (size_t i = stoppedAt; i < notStarted.size(); ++i) {
      equipmentImportResult result;
      result.externalID = notStarted[i];
      result.err = Error(failure);
      result.notStarted = true;
      record(result);
    }
  }

  // A run without ids does not count as complete, so it closes with ok false and the danger
  // colour.
  const bool all = total > 0 && imported == total;
  Message summary;
  summary.Set("cmd", "editMessage");
  summary.Set("messID", messID);
  summary.Set("mess", fmt::format("Импортировано {} из {}", imported, total));
  summary.Set("proc", 100);
  if (all) {
    summary.Set("color", "success");
    summary.Set("ico", "fas fa-lg fa-flag-checkered");
    summary.Set("hide", 5000);
  } else {
    summary.Set("color", imported > 0 ? "warning" : "danger");
    summary.Set("ico", "fas fa-lg fa-exclamation-triangle");
  }
  emit(summary);

  Message done;
  done.Set("cmd", "SIImportDoneFSA");
  done.Set("operationId", operationID);
  done.Set("ok", all);
  done.Set("total", total);
  done.Set("imported", imported);
  // Null unless the run as a whole was refused or stopped; rows that failed singly show here as
  // imported below total.
  done.Set("title", failure.empty() ? json::Value() : json::Value(failure));
  emit(done);
  return {};
}

}  // namespace veltrin::quillon
