/*
 * Decides which journal records are acceptable and puts new ones into the events folder.
 * validEvent checks a record against its file name as well as its fields, since the name carries
 * the kind of event and the issue or set it belongs to. Writing goes through stageEvent, after
 * which saveIssueEvent may replace an existing record while saveNewEvent may not. The writers do
 * not call validEvent, so a caller must pass a matching name and event.
 */
#include "archive/archive_event.hpp"

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_retention.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

// Number "17-A" with version 2 gives "17-A, версия 2". Destruction records are checked against
// this exact text, so changing the format would invalidate stored ones.
std::string eventDetail(std::string_view number, int64_t version) {
  return fmt::format("{}, версия {}", number, version);
}

bool validText(std::string_view s, size_t max) {
  size_t n = text::CountRunes(s);
  return n >= 1 && n <= max && !text::HasControl(s);
}

bool validTrimmedText(std::string_view s, size_t max) { return validText(text::TrimSpace(s), max); }

Result<std::optional<std::vector<std::string>>> normalizeIssueDocuments(
    const std::optional<std::vector<std::string>>& kinds) {
  if (!kinds) return std::optional<std::vector<std::string>>{};
  if (kinds->empty()) return Fail("выберите хотя бы один вид документов для выдачи");
  // One flag per known kind removes duplicates and fixes the order: {"act", "protocol", "act"}
  // comes out as {"protocol", "act"}.
  std::array<bool, issueDocumentKinds.size()> seen{};
  for (const std::string& k : *kinds) {
    bool known = false;
    for (size_t i = 0; i < issueDocumentKinds.size(); ++i) {
      if (k == issueDocumentKinds[i]) {
        seen[i] = true;
        known = true;
      }
    }
    if (!known) return Fail("указан неизвестный вид документа для выдачи");
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < issueDocumentKinds.size(); ++i) {
    if (seen[i]) out.emplace_back(issueDocumentKinds[i]);
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

bool validEvent(std::string_view fileName, const Event& e) {
  if (e.Detail.empty() || e.At.IsZero()) return false;
  // Exports have no fixed name; they are only kept out of the names reserved for issues and
  // deliveries.
  if (e.Kind == kEventExport) return !fileName.starts_with("event-issue-") && !fileName.starts_with("event-delivery-");
  if (fileName.starts_with(kLossEventPrefix)) {
    const std::string_view rest = fileName.substr(kLossEventPrefix.size());
    // The order of the tests matters: substr(64) is reached only after the name is known to begin
    // with the 64-digit set id, so it cannot throw.
    return e.Kind == kEventDestroyed && isHex(e.EntryID, 64) && rest.starts_with(e.EntryID) &&
           rest.substr(64).starts_with("-") && rest.ends_with(".json") && e.IssueID.empty() &&
           !text::TrimSpace(e.Actor).empty() && validText(e.Basis, kMaxBasisLength) &&
           validText(e.ActNumber, kMaxActNumberLength) && validDate(e.ActDate) && e.RetainUntil.empty() &&
           e.Recipient.empty() && e.FileName.empty() && !e.IssueDocuments && e.CloseBasis.empty();
  }
  if (!isHex(e.IssueID, 32) || e.EntryID.empty() || e.Actor.empty() || e.FileName.empty()) return false;
  if (!validTrimmedText(e.Recipient, kMaxRecipientLength) || !validTrimmedText(e.Basis, kMaxBasisLength)) return false;
  if (!normalizeIssueDocuments(e.IssueDocuments)) return false;
  // Both kinds share one file name, so saving the prepared state through saveIssueEvent replaces
  // the pending one.
  if (e.Kind == kEventIssuePending || e.Kind == kEventIssuePrepared) {
    return fileName == "event-issue-" + e.IssueID + ".json" && e.CloseBasis.empty();
  }
  if (e.Kind == kEventIssueDelivered)
    return fileName == "event-delivery-" + e.IssueID + ".json" && e.CloseBasis.empty();
  // Cancellation uses the same name as delivery, so one issue can hold only one of the two
  // outcomes; only cancellation carries a closing basis.
  if (e.Kind == kEventIssueCancelled) {
    return fileName == "event-delivery-" + e.IssueID + ".json" && validText(e.CloseBasis, kMaxBasisLength);
  }
  return false;
}

Result<std::string> stageEvent(const std::string& folder, const Event& event) {
  if (auto s = makeDirs(folder); !s) return Fail(s.error());
  auto file = files::CreateTemp(folder, kEventPrefix, kFileMode);
  if (!file) return Fail(file.error());
  std::string path = file->path();
  if (auto s = writeJSON(*file, event); !s) {
    (void)files::Remove(path);
    return Fail(s.error());
  }
  // From here the caller owns the transient file and must move or remove it.
  return path;
}

Status saveIssueEvent(const std::string& eventsFolder, std::string_view fileName, const Event& event) {
  auto staged = stageEvent(eventsFolder, event);
  if (!staged) return Fail(staged.error());
  std::string target = eventsFolder + "/" + std::string(fileName);
  // The staged file lies in the target's own folder, so the move stays within one directory.
  if (auto s = files::MoveReplace(*staged, target); !s) {
    (void)files::Remove(*staged);
    return s;
  }
  return {};
}

std::string lossEventName(std::string_view entryId, int ordinal) {
  return fmt::format("{}{}-{}.json", kLossEventPrefix, entryId, ordinal);
}

Status saveNewEvent(const std::string& eventsFolder, std::string_view fileName, const Event& event) {
  auto staged = stageEvent(eventsFolder, event);
  if (!staged) return Fail(staged.error());
  std::string target = eventsFolder + "/" + std::string(fileName);
  if (auto s = files::MoveNoReplace(*staged, target); !s) {
    (void)files::Remove(*staged);
    return s;
  }
  return {};
}

}  // namespace veltrin::archive
