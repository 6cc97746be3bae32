/*
 * Hands copies of archived sets to recipients and keeps each hand-out as JSON records: one for its
 * preparation, one for its closing. PrepareIssue works under the set's lock and goes from staged
 * copy to pending record, published file and prepared record, so a stop after publishing leaves a
 * pending record that tells of the file. ConfirmIssue and CancelIssue meet in closeIssue, where a
 * closing record, once present, decides the answer. cancelIssuesOfDestroyedSet writes the same
 * kind of closing record for the open issues of one destroyed set.
 */
#include "archive/archive_issue.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_record.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

namespace {

// The staged file of a preparation, removed when it returns.
struct stagedFile {
  std::string path;
  ~stagedFile() {
    // A destructor has no way to report a failure, so the result is dropped.
    if (!path.empty()) (void)files::Remove(path);
  }
};

// Adds the failure of `cleanup`, if any, to `err`.
Error joinCleanup(Error err, const Status& cleanup) {
  // `err` comes back alone when the cleanup succeeded, so callers can pass a cleanup result
  // without looking at it first.
  if (cleanup) return err;
  return errors::Join({std::move(err), cleanup.error()});
}

// What an existing closing record says: nothing when there is none (the
// closing may go on), else the record to return or the failure.
std::optional<Result<Event>> closingOutcome(const std::string& events, std::string_view issueId,
                                            std::string_view kind) {
  const std::string name = deliveryEventName(issueId);
  auto text = files::ReadFile(events + "/" + name, kMaxJSONFile);
  if (!text) {
    // Only a missing file leaves the issue open. Any other read error is itself an outcome, so a
    // record that exists but cannot be read stops the closing instead of being written over.
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::nullopt;
    return Result<Event>(Fail(text.error()));
  }
  Event closing;
  if (!json::Unmarshal(*text, closing, json::kLenient) || !validEvent(name, closing)) {
    return Result<Event>(Fail("некорректная запись о результате выдачи"));
  }
  // Repeating the same closing gives the stored record, with the first call's actor and reason.
  // Confirming a cancelled issue, or the reverse, fails here.
  if (closing.Kind != kind) return Result<Event>(Fail("выдача уже закрыта с другим результатом"));
  return Result<Event>(std::move(closing));
}

Result<Event> readIssueEvent(const std::string& events, std::string_view issueId) {
  const std::string name = issueEventName(issueId);
  Event issue;
  if (auto s = readJSON(events + "/" + name, issue); !s) {
    return Fail(errors::Wrap(s.error(), "чтение записи о подготовке выдачи"));
  }
  // Pending and prepared both pass; closeIssue tells them apart later, when a delivery is asked
  // for.
  if (!validEvent(name, issue) || (issue.Kind != kEventIssuePending && issue.Kind != kEventIssuePrepared)) {
    return Fail("некорректная запись о подготовке выдачи");
  }
  return issue;
}

}  // namespace

std::string issueEventName(std::string_view issueId) { return "event-issue-" + std::string(issueId) + ".json"; }
std::string deliveryEventName(std::string_view issueId) { return "event-delivery-" + std::string(issueId) + ".json"; }

Result<IssueRequest> IssueRequest::Normalize() const {
  IssueRequest out;
  // Trimmed before the check, so blanks around the text neither count towards the limit nor reach
  // the record.
  out.Recipient = std::string(text::TrimSpace(Recipient));
  if (!validText(out.Recipient, kMaxRecipientLength)) return Fail("укажите получателя выдачи, до 200 символов");
  out.Basis = std::string(text::TrimSpace(Basis));
  if (!validText(out.Basis, kMaxBasisLength)) return Fail("укажите основание выдачи, до 500 символов");
  auto kinds = normalizeIssueDocuments(Documents);
  if (!kinds) return Fail(kinds.error());
  out.Documents = std::move(*kinds);
  return out;
}

Status removeIfExists(const std::string& path) {
  auto removed = files::Remove(path);
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
  return {};
}

Result<IssueResult> Store::PrepareIssue(std::string_view id, const std::string& destination,
                                        const IssueRequest& request, std::string_view actor) const {
  auto normalized = request.Normalize();
  if (!normalized) return Fail(normalized.error());
  if (text::TrimSpace(actor).empty()) return Fail("не указан сотрудник, подготовивший выдачу");

  // Held until return. closeIssue locks the same set, so it cannot close an issue between its
  // pending and its prepared record.
  auto lock = LockEntry(id);
  if (!lock) return Fail(lock.error());

  auto staged = stageExport(id, destination, normalized->Documents);
  if (!staged) return Fail(staged.error());
  stagedFile removeStaged{staged->source};

  // closeIssue and cancelIssuesOfDestroyedSet accept only ids of 32 hex digits, so the length made
  // here and the length checked there must change together.
  const std::string issueId = random::Hex(16);
  Event issue;
  issue.Kind = std::string(kEventIssuePending);
  issue.Detail = eventDetail(staged->entry.Number, staged->entry.Version);
  issue.At = Moment::Now().UTC();
  issue.IssueID = issueId;
  issue.EntryID = staged->entry.ID;
  issue.Recipient = normalized->Recipient;
  issue.Basis = normalized->Basis;
  issue.Actor = std::string(actor);
  issue.FileName = std::filesystem::path(staged->destination).filename().string();
  issue.IssueDocuments = staged->documents;

  const std::string name = issueEventName(issueId);
  const std::string pending = staged->directory + "/" + name;
  // Written before the file gets its final name: if the process stops after publishing, this
  // record still tells of the copy and the issue can be cancelled.
  if (auto s = saveIssueEvent(staged->directory, name, issue); !s) {
    return Fail(errors::Wrap(s.error(), "подготовка записи о выдаче"));
  }

  // `remains` says whether a file may still stand at the destination after a failure; it decides
  // below if the pending record may go.
  auto [remains, published] = publishExport(staged->source, staged->destination, staged->written);
  if (published) {
    // The new name must be durable before the record says the file exists.
    const std::string folder = std::filesystem::path(staged->destination).parent_path().string();
    if (Status synced = files::SyncDir(folder); !synced) {
      Status removed = removeIfExists(staged->destination);
      // A file that could not be removed counts as remaining, which keeps its pending record.
      remains = !removed;
      published =
          removed ? Status(Fail(synced.error())) : Status(Fail(errors::Join({synced.error(), removed.error()})));
    }
  }
  if (!published) {
    Error err = errors::Is(published.error(), errors::ErrExist)
                    ? errors::Wrap(published.error(), "файл выдачи с таким именем уже есть, выберите другое имя")
                    : errors::Wrap(published.error(), "создание файла выдачи");
    if (!remains) err = joinCleanup(std::move(err), removeIfExists(pending));
    return Fail(err);
  }

  // Saved under the same name as the pending record and so takes its place; `At` moves on to the
  // time after publishing.
  issue.Kind = std::string(kEventIssuePrepared);
  issue.At = Moment::Now().UTC();
  if (auto s = saveIssueEvent(staged->directory, name, issue); !s) {
    Error err = errors::Wrap(s.error(), "сохранение записи о выдаче");
    Status removed = removeIfExists(staged->destination);
    // File first, record second: when the file cannot be removed, the pending record stays to tell
    // of it.
    if (removed) removed = removeIfExists(pending);
    return Fail(joinCleanup(std::move(err), removed));
  }
  return IssueResult{staged->destination, issueId};
}

Status cancelIssuesOfDestroyedSet(const std::string& root, const Event& act) {
  const std::string events = root + "/" + std::string(kEventsDir);
  auto entries = folderEntries(events);
  if (!entries) return Fail(entries.error());
  // The act's date as the journal shows dates.
  const std::string& date = act.ActDate;
  // 2024-03-05 is shown as 05.03.2024; a date of any other length is shown as it stands.
  const std::string shown =
      date.size() == 10 ? date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4) : date;
  const std::string reason = fmt::format("комплект уничтожен по акту № {} от {}", act.ActNumber, shown);
  constexpr std::string_view prefix = "event-issue-", suffix = ".json";
  std::vector<Error> failures;
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    // 12 + 32 + 5 = 49 characters. The exact length keeps the id's substr in range and passes over
    // other files in the folder, closing records included.
    if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      continue;
    }
    const std::string issueId = name.substr(prefix.size(), 32);
    if (!isHex(issueId, 32)) continue;
    auto issue = readIssueEvent(events, issueId);
    if (!issue || issue->EntryID != act.EntryID) continue;
    // An optional that holds a failure is true as well, so an issue whose closing record is
    // unreadable or of another kind is skipped, not overwritten.
    if (closingOutcome(events, issueId, kEventIssueCancelled)) continue;  // closed, or not to be judged here
    Event closing = std::move(*issue);
    closing.Kind = std::string(kEventIssueCancelled);
    closing.Actor = act.Actor;
    closing.CloseBasis = reason;
    closing.At = Moment::Now().UTC();
    // One failed save does not stop the rest. Failures are returned together at the end, and a
    // further call passes over the issues closed by this one.
    if (auto s = saveIssueEvent(events, deliveryEventName(issueId), closing); !s) failures.push_back(s.error());
  }
  if (failures.empty()) return {};
  return Fail(errors::Wrap(errors::Join(std::move(failures)), "закрытие выдач уничтоженного комплекта"));
}

Result<Event> Store::ConfirmIssue(std::string_view issueId, std::string_view actor) const {
  return closeIssue(issueId, actor, kEventIssueDelivered, "");
}

Result<Event> Store::CancelIssue(std::string_view issueId, std::string_view reason, std::string_view actor) const {
  const std::string_view trimmed = text::TrimSpace(reason);
  if (!validText(trimmed, kMaxBasisLength)) return Fail("укажите причину отмены выдачи, до 500 символов");
  return closeIssue(issueId, actor, kEventIssueCancelled, trimmed);
}

Result<Event> Store::closeIssue(std::string_view issueId, std::string_view actor, std::string_view kind,
                                std::string_view reason) const {
  if (!isHex(issueId, 32) || text::TrimSpace(actor).empty()) {
    return Fail("не удалось определить выдачу или сотрудника");
  }
  auto r = root();
  if (!r) return Fail(r.error());
  const std::string events = *r + "/" + std::string(kEventsDir);

  // Answers a repeated call without needing the lock.
  if (auto outcome = closingOutcome(events, issueId, kind)) return std::move(*outcome);
  auto issue = readIssueEvent(events, issueId);
  if (!issue) return Fail(issue.error());

  // The issue record names the set to lock, so it has to be read once before the lock is held.
  auto lock = LockEntry(issue->EntryID);
  if (!lock) {
    // Another call may have closed the issue since the first look; its record is then the answer
    // rather than the lock's error.
    if (auto outcome = closingOutcome(events, issueId, kind)) return std::move(*outcome);
    return Fail(lock.error());
  }
  // Both records are read again under the lock: meanwhile another call may have closed the issue,
  // or its preparation may have moved from pending to prepared.
  if (auto outcome = closingOutcome(events, issueId, kind)) return std::move(*outcome);
  issue = readIssueEvent(events, issueId);
  if (!issue) return Fail(issue.error());

  // A cancellation passes with either kind. Delivery needs the prepared record, which is saved
  // only after the file is in place.
  if (kind == kEventIssueDelivered && issue->Kind != kEventIssuePrepared) {
    return Fail("подготовку файла выдачи нужно завершить до подтверждения передачи");
  }
  // The closing record is the issue record with four fields replaced, so recipient, basis, file
  // name and documents carry over, while the actor becomes the one who closed it.
  Event closing = std::move(*issue);
  closing.Kind = std::string(kind);
  closing.Actor = std::string(actor);
  closing.CloseBasis = std::string(reason);
  closing.At = Moment::Now().UTC();
  if (auto s = saveIssueEvent(events, deliveryEventName(issueId), closing); !s) {
    return Fail(errors::Wrap(s.error(), "сохранение результата выдачи"));
  }
  return closing;
}

}  // namespace veltrin::archive
