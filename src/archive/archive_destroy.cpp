/*
 * Takes a set from a registered act to a removed folder, with the lifecycle record as the note of
 * how far the work has come. Store::Destroy checks the request, locks the revision and saves a
 * pending record, then finishDestruction does the file work; ResumeDestructions runs the same
 * finish over records still pending. Both take the revision's lock first, because
 * finishDestruction takes none itself. Records come in through readDestruction, which validates
 * them, so the other functions use their fields without checking again. liveRecord consults the
 * same records and treats a pending destruction like a finished one.
 */
#include "archive/archive_destroy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "archive/archive_issue.hpp"
#include "archive/archive_list.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

const Error ErrDestroyed("версия комплекта уничтожена по акту в локальном архиве");

namespace {

std::string lifecyclePath(const std::string& root, std::string_view key) {
  return root + "/" + std::string(kLifecycleDir) + "/" + std::string(key) + ".json";
}

// Ties the record to its file: the key computed from source, version and number must equal both
// the file's key and the event's set id. Dates are YYYY-MM-DD text, so comparing strings compares
// days: a period until 2024-03-31 admits an act of 2024-04-01 but not one of 2024-03-31.
bool validDestruction(const destruction& d, std::string_view key) {
  const std::string detail = eventDetail(d.Number, d.Version);
  const Event& e = d.Event;
  return validManifestText(d.Number) && d.Version > 0 && d.SourceID >= 0 && d.revision().key() == key &&
         (e.Kind == kEventDestroyPending || e.Kind == kEventDestroyed) && e.EntryID == key && !e.At.IsZero() &&
         e.Detail == detail && !text::TrimSpace(e.Actor).empty() && validText(e.Basis, kMaxBasisLength) &&
         validText(e.ActNumber, kMaxActNumberLength) && validDate(e.ActDate) && validRetention(d.Retention) &&
         e.RetainUntil == d.Retention.Until && e.RetainUntil < e.ActDate && d.Receipt.Kind == kEventImport &&
         d.Receipt.Detail == detail && !d.Receipt.At.IsZero();
}

}  // namespace

Result<destruction> readDestruction(const std::string& root, std::string_view key) {
  destruction d;
  const std::string path = lifecyclePath(root, key);
  // What the user can do about a record that cannot be read.
  auto damaged = [&](const Error& err) {
    return errors::WithUserText(err,
                                fmt::format("запись об уничтожении комплекта в файле {} повреждена: {}",
                                            text::Quote(path), errors::UserText(err)),
                                "Восстановите этот файл из резервной копии папки архива.");
  };
  // Absence is passed on without the damage text, because liveRecord and Destroy test for
  // ErrNotExist and treat it as "no destruction registered".
  if (auto s = readJSON(path, d); !s) {
    if (errors::Is(s.error(), errors::ErrNotExist)) return Fail(s.error());
    return Fail(damaged(s.error()));
  }
  if (!validDestruction(d, key)) {
    return Fail(damaged(
        Error(fmt::format("некорректная запись об уничтожении комплекта {}", text::Quote(d.revision().key())))));
  }
  return d;
}

// Stops at the first record that cannot be read or breaks a rule, so a caller gets the whole map
// or an error, not a partial list.
Result<std::map<std::string, destruction>> listDestructionsContext(const Context& ctx, const std::string& root) {
  std::map<std::string, destruction> out;
  auto entries = folderEntries(root + "/" + std::string(kLifecycleDir));
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    if (auto s = ctx.Check(); !s) return Fail(s.error());
    const std::string name = entry.path().filename().string();
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link is passed over like a folder.
    if (entry.symlink_status(sec).type() != std::filesystem::file_type::regular) continue;
    // A record's name is 64 hexadecimal digits plus the 5 characters of ".json", 69 in all; other
    // names in the folder are ignored.
    if (name.size() != 64 + 5 || !name.ends_with(".json") || !isHex(std::string_view(name).substr(0, 64), 64)) continue;
    auto d = readDestruction(root, name.substr(0, 64));
    if (!d) return Fail(d.error());
    std::string id = d->Event.EntryID;
    out.insert_or_assign(std::move(id), std::move(*d));
  }
  return out;
}

Result<record> liveRecord(const std::string& root, std::string_view id) {
  auto rec = readRecord(root + "/" + std::string(kPackagesDir), id);
  if (!rec) {
    // Once the destruction has removed the set's folder, its lifecycle
    // record (kept under the same key) still tells why the set is gone.
    if (errors::Is(rec.error(), errors::ErrNotExist) && isHex(id, 64)) {
      // If this record is absent or unreadable, the caller gets the original "not found" error of
      // the set instead.
      if (auto d = readDestruction(root, id); d && d->Event.EntryID == id) return Fail(ErrDestroyed);
    }
    return rec;
  }
  auto d = readDestruction(root, rec->Entry.ID);
  if (d) {
    // The kind is not looked at: once the act is registered the set is no longer live, even while
    // its folder still exists.
    if (d->Event.EntryID == id) return Fail(ErrDestroyed);
  } else if (!errors::Is(d.error(), errors::ErrNotExist)) {
    return Fail(d.error());
  }
  return rec;
}

// Each step can be repeated after an interruption, which is why the record is marked destroyed
// last. The caller holds the revision's lock, and `d` is updated in place.
Result<Event> finishDestruction(const std::string& root, destruction& d) {
  if (d.Event.Kind == kEventDestroyed) return d.Event;
  const std::string packages = root + "/" + std::string(kPackagesDir);
  const std::string folder = packages + "/" + d.Event.EntryID;
  const std::string aside = packages + "/" + std::string(kDestroyPrefix) + d.Event.EntryID;

  struct stat st {};
  // ENOENT is not a failure here: an earlier run may already have moved the folder, and the work
  // goes on with what is left under the aside name.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (auto s = files::MoveNoReplace(folder, aside); !s) {
      return Fail(errors::Wrap(s.error(), "подготовка комплекта к уничтожению"));
    }
  } else if (errno != ENOENT) {
    return Fail(errors::FromErrno("lstat", folder));
  }

  if (auto s = files::RemoveAll(aside); !s) return Fail(errors::Wrap(s.error(), "завершение уничтожения"));
  // Before the record says "destroyed": a run cut short here is finished,
  // issues included, by the next Destroy or ResumeDestructions.
  if (auto s = cancelIssuesOfDestroyedSet(root, d.Event); !s) return Fail(s.error());

  d.Event.Kind = std::string(kEventDestroyed);
  if (auto s = saveLifecycleJSON(lifecyclePath(root, d.Event.EntryID), d); !s) {
    // Puts the caller's copy back to pending; left as destroyed, another call with it would return
    // at the first line without saving the result.
    d.Event.Kind = std::string(kEventDestroyPending);
    return Fail(errors::Wrap(s.error(), "сохранение результата уничтожения"));
  }
  return d.Event;
}

Result<Event> Store::Destroy(std::string_view id, const DestroyRequest& request, std::string_view actorText,
                             const Moment& now) const {
  // A lost set is written off against the profile's record of what landed.
  if (request.Lost) return Fail("списание утраченных комплектов выполняет приложение, а не архив");
  const std::string actNumber(text::TrimSpace(request.ActNumber));
  const std::string actDate(text::TrimSpace(request.ActDate));
  const std::string basis(text::TrimSpace(request.Basis));
  const std::string confirm(text::TrimSpace(request.ConfirmNumber));
  const std::string actor(text::TrimSpace(actorText));
  if (!validText(actNumber, kMaxActNumberLength) || !validText(basis, kMaxBasisLength) || actor.empty() ||
      confirm.empty()) {
    return Fail("укажите номер акта, основание и номер протокола для подтверждения");
  }
  const std::string today = now.Day().Format();
  // Text comparison again: with today 2024-06-10, an act dated 2024-06-10 passes and one dated
  // 2024-06-11 is refused.
  if (now.IsZero() || !validDate(actDate) || actDate > today) {
    return Fail("дата акта должна быть не позднее сегодняшнего дня");
  }

  auto r = root();
  if (!r) return Fail(r.error());
  const std::string packages = *r + "/" + std::string(kPackagesDir);
  Revision revision;
  // The revision is needed to take the lock. When an interrupted run has already moved the set's
  // folder away, it is recovered from the lifecycle record, so that repeating the request can
  // finish the work.
  if (auto rec = readRecord(packages, id)) {
    revision = Revision{rec->Entry.SourceID, rec->Entry.Version, rec->Entry.Number};
  } else if (errors::Is(rec.error(), errors::ErrNotExist)) {
    auto all = listDestructionsContext(Context::Background(), *r);
    if (!all) return Fail(all.error());
    auto found = all->find(std::string(id));
    if (found == all->end()) return Fail(rec.error());
    revision = found->second.revision();
  } else {
    return Fail(rec.error());
  }
  if (confirm != revision.Number) return Fail("номер протокола для подтверждения не совпадает");

  auto lock = lockRevision(Context::Background(), *r, revision);
  if (!lock) return Fail(lock.error());

  const std::string key = revision.key();
  // Repeating the same act continues a pending destruction or returns the stored event of a
  // finished one. The actor and the time are not compared, so another employee may repeat it, and
  // the stored values stay.
  if (auto existing = readDestruction(*r, key)) {
    const Event& e = existing->Event;
    if (e.EntryID == id && e.ActNumber == actNumber && e.ActDate == actDate && e.Basis == basis) {
      return finishDestruction(*r, *existing);
    }
    return Fail("по этой версии уже зарегистрирован другой акт уничтожения");
  } else if (!errors::Is(existing.error(), errors::ErrNotExist)) {
    return Fail(existing.error());
  }

  // Read again under the lock, since the first reading only served to find the revision and the
  // set may have changed in between.
  auto rec = readRecord(packages, id);
  if (!rec) return Fail(rec.error());
  std::optional<Retention> retention = rec->Entry.Retention;
  std::vector<formSuggestion> previousBases;
  // A retention period saved separately for the set takes precedence over the one in its record,
  // and its earlier bases are carried into the lifecycle record.
  if (auto manual = readRetention(*r, id)) {
    retention = manual->Retention;
    previousBases = manual->PreviousBases.Items;
  } else if (!errors::Is(manual.error(), errors::ErrNotExist)) {
    return Fail(manual.error());
  }
  if (!retention) return Fail("назначьте срок хранения комплекта до оформления уничтожения");
  // The last day of the period still protects the set: with Until 2024-05-31, the earliest act
  // date and the earliest day to register it are both 2024-06-01.
  if (!(retention->Until < today && retention->Until < actDate)) {
    return Fail("уничтожение и дата акта допускаются после окончания срока хранения");
  }

  const Entry& e = rec->Entry;
  destruction d;
  d.SourceID = e.SourceID;
  d.Version = e.Version;
  d.Number = e.Number;
  d.Event.Kind = std::string(kEventDestroyPending);
  d.Event.Detail = eventDetail(e.Number, e.Version);
  d.Event.At = now.UTC();
  d.Event.EntryID = std::string(id);
  d.Event.Actor = actor;
  d.Event.Basis = basis;
  d.Event.ActNumber = actNumber;
  d.Event.ActDate = actDate;
  // Must repeat d.Retention.Until, and Detail must match number and version, or validDestruction
  // rejects the record when it is next read.
  d.Event.RetainUntil = retention->Until;
  d.Receipt = rec->ImportEvent;
  d.Retention = *retention;
  d.PreviousRetentionBases = std::move(previousBases);
  // The point of no return: up to here nothing in the archive has been changed, and once the
  // record is saved ResumeDestructions can complete the act without the employee's input.
  if (auto s = saveLifecycleJSON(lifecyclePath(*r, key), d); !s) {
    return Fail(errors::Wrap(s.error(), "регистрация акта уничтожения"));
  }
  return finishDestruction(*r, d);
}

// Failures are collected rather than returned at once, so one set that cannot be finished does not
// hold up the others.
Status Store::ResumeDestructions() const {
  auto r = root();
  if (!r) return Fail(r.error());
  auto all = listDestructionsContext(Context::Background(), *r);
  if (!all) return Fail(all.error());
  std::vector<Error> failures;
  for (auto& [id, d] : *all) {
    if (d.Event.Kind != kEventDestroyPending) continue;
    auto lock = tryLockRevision(*r, d.revision());
    if (!lock) {
      // A busy revision is in use elsewhere; it is skipped without an error, and its record
      // remains for a later run.
      if (!errors::Is(lock.error(), filelock::ErrBusy)) failures.push_back(lock.error());
      continue;
    }
    // The listing was made without the lock, so the record is read again; if it was finished
    // meanwhile, finishDestruction returns at once.
    auto fresh = readDestruction(*r, d.revision().key());
    if (!fresh) {
      failures.push_back(fresh.error());
      continue;
    }
    if (auto done = finishDestruction(*r, *fresh); !done) failures.push_back(done.error());
  }
  if (failures.empty()) return {};
  return Fail(errors::Join(std::move(failures)));
}

}  // namespace veltrin::archive
