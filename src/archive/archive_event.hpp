// The archive journal record: its kinds, where each is kept, the validity rule
// for records read from events/, the text rules for what employees type, and
// writing a record into events/.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_time.hpp"
#include "core/time.hpp"

namespace veltrin::archive {

// Kinds of journal records.
inline constexpr std::string_view kEventImport = "import";
inline constexpr std::string_view kEventExport = "export";
inline constexpr std::string_view kEventIssuePending = "issue_pending";
inline constexpr std::string_view kEventIssuePrepared = "issue_prepared";
inline constexpr std::string_view kEventIssueDelivered = "issue_delivered";
inline constexpr std::string_view kEventIssueCancelled = "issue_cancelled";
inline constexpr std::string_view kEventDestroyPending = "destroy_pending";
inline constexpr std::string_view kEventDestroyed = "destroyed";

// Issuable document kinds, in canonical order.
inline constexpr std::array<std::string_view, 3> issueDocumentKinds = {"technicalRecord", "protocol", "act"};

// Limits of the texts that employees type, in code points.
inline constexpr size_t kMaxRecipientLength = 200;
inline constexpr size_t kMaxBasisLength = 500;

// One journal record. Keys after "at" are left out when empty.
struct Event {
  std::string Kind;
  std::string Detail;  // "%s, версия %d": number and version
  Moment At;           // written in UTC
  std::string IssueID;
  std::string EntryID;
  std::string Recipient;
  std::string Basis;
  std::string Actor;
  std::string FileName;
  std::optional<std::vector<std::string>> IssueDocuments;  // absent: the whole set
  std::string ActNumber;
  std::string ActDate;      // YYYY-MM-DD
  std::string RetainUntil;  // YYYY-MM-DD
  std::string CloseBasis;
};

// "%s, версия %d" with the number unchanged and the version in decimal.
std::string eventDetail(std::string_view number, int64_t version);

// Text rules: after trimming Unicode white space, 1 to `max` code points (an
// invalid byte counting as one) and no control character.
bool validTrimmedText(std::string_view text, size_t max);
// The same without trimming.
bool validText(std::string_view text, size_t max);

// Absent stays absent (the whole set). Otherwise every element must be one of
// issueDocumentKinds exactly; the result holds each kind that occurs, once,
// in canonical order. An empty list: "выберите хотя бы один вид документов для
// выдачи"; an unknown kind: "указан неизвестный вид документа для выдачи".
Result<std::optional<std::vector<std::string>>> normalizeIssueDocuments(
    const std::optional<std::vector<std::string>>& kinds);

// Whether a record read from events/<fileName> may stand there.
bool validEvent(std::string_view fileName, const Event& event);

// Writes `event` into a new transient file ".event-<random>" (0600) in
// `folder`, creating the folder (0700) when missing; gives its path. The
// transient file is removed on failure.
Result<std::string> stageEvent(const std::string& folder, const Event& event);

// Stages `event` in `eventsFolder` and moves it over `fileName` there,
// replacing an existing record; the folder is flushed after the move. When
// the move fails the transient file is removed.
Status saveIssueEvent(const std::string& eventsFolder, std::string_view fileName, const Event& event);

// A set that went missing from the archive folder, written off by an act,
// reason its loss, is recorded in the journal as its destruction
// ("destroyed", no retention: what went with the folder is not known) in
// events/event-lost-<set id>-<n>.json, n counting the write-offs of that set
// from 1 (a set pulled again may be lost and written off again).
inline constexpr std::string_view kLossEventPrefix = "event-lost-";
std::string lossEventName(std::string_view entryId, int ordinal);

// Stages `event` in `eventsFolder` and moves it to `fileName` there only
// where no record has that name yet (ErrExist otherwise); the folder is
// flushed after the move. When the move fails the transient file is removed.
Status saveNewEvent(const std::string& eventsFolder, std::string_view fileName, const Event& event);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::Event> {
  using E = veltrin::archive::Event;
  static constexpr auto fields = std::tuple{
      json::Field{"kind", &E::Kind},
      json::Field{"detail", &E::Detail},
      json::Field{"at", &E::At},
      json::Field{"issueId", &E::IssueID, json::OmitEmpty},
      json::Field{"entryId", &E::EntryID, json::OmitEmpty},
      json::Field{"recipient", &E::Recipient, json::OmitEmpty},
      json::Field{"basis", &E::Basis, json::OmitEmpty},
      json::Field{"actor", &E::Actor, json::OmitEmpty},
      json::Field{"fileName", &E::FileName, json::OmitEmpty},
      json::Field{"issueDocuments", &E::IssueDocuments, json::OmitEmpty},
      json::Field{"actNumber", &E::ActNumber, json::OmitEmpty},
      json::Field{"actDate", &E::ActDate, json::OmitEmpty},
      json::Field{"retainUntil", &E::RetainUntil, json::OmitEmpty},
      json::Field{"closeBasis", &E::CloseBasis, json::OmitEmpty},
  };
};
