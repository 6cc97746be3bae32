// Writing off sets lost from the archive folder by the destruction act.
//
// A set the profile saw land and no longer finds in the folder stays named
// as missing until the user writes it off by an act (its number, date and
// reason, the loss). The act is recorded in the archive's journal as the
// set's destruction (archive_event.hpp: events/event-lost-<id>-<n>.json):
// what is known is recorded, what went with the folder (the import receipt,
// the retention period) is left out, never made up. Once that record is in
// place the write-off is done; the profile's log then notes the set written
// off ("-"), and a run cut short before that line is completed at the next
// use (ArchiveService::recordedLog). A set written off that lands again (the
// server offers it once more) is the laboratory's record and is kept: its
// landing is noted as any other, and losing it again is told again.
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_retention.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "storage/archive_facade.hpp"
#include "storage/archive_history.hpp"
#include "storage/archive_service.hpp"

namespace veltrin::storage {
namespace {

std::string lostSetName(const landedSet& set) {
  if (set.number.empty()) return fmt::format("с кодом {}", set.id.substr(0, 12));
  return fmt::format("{} (версия {})", text::Quote(set.number), set.version);
}

// The write-off recorded as `name` in `events`, when it is the same act.
Result<archive::Event> sameAct(const std::string& events, const std::string& name, const archive::Event& wanted,
                               const landedSet& set) {
  archive::Event recorded;
  if (auto read = archive::readJSON(events + "/" + name, recorded); !read) return Fail(read.error());
  if (!archive::validEvent(name, recorded)) {
    return Fail(fmt::format("некорректная запись журнала {}", text::Quote(name)));
  }
  if (recorded.ActNumber == wanted.ActNumber && recorded.ActDate == wanted.ActDate && recorded.Basis == wanted.Basis) {
    return recorded;
  }
  return Fail(fmt::format("комплект {} уже списан по акту № {}", lostSetName(set), recorded.ActNumber));
}

}  // namespace

Result<archive::Event> ArchiveService::writeOffLostSet(std::string_view id, const archive::DestroyRequest& request) {
  const std::string actNumber(text::TrimSpace(request.ActNumber));
  const std::string actDate(text::TrimSpace(request.ActDate));
  const std::string basis(text::TrimSpace(request.Basis));
  const std::string confirm(text::TrimSpace(request.ConfirmNumber));
  const std::string actor(text::TrimSpace(localActor()));
  if (!archive::validText(actNumber, archive::kMaxActNumberLength) ||
      !archive::validText(basis, archive::kMaxBasisLength) || actor.empty() || confirm.empty()) {
    return Fail("укажите номер акта, основание и номер протокола для подтверждения");
  }
  const Moment now = Moment::Now().Local();
  if (!archive::validDate(actDate) || actDate > now.Day().Format()) {
    return Fail("дата акта должна быть не позднее сегодняшнего дня");
  }

  std::shared_lock data(archiveDataMu_);
  auto settings = enabledArchiveSettings();
  if (!settings) return Fail(settings.error());
  auto store = archiveFor(*settings);
  if (!store) return Fail(store.error());
  const std::string notLanded = fmt::format(
      "комплект с кодом {} не значится среди принятых в архив этим профилем и недостающих в папке архива: "
      "списать по утрате можно только такой комплект",
      text::Quote(std::string(id.substr(0, 64))));
  auto recorded = recordedLog(*settings, *store);
  if (!recorded) return Fail(errors::Wrap(recorded.error(), "чтение записи об архиве сервера"));
  if (!*recorded) return Fail(notLanded);
  const landedLog& log = (*recorded)->log;
  auto present = presentArchiveSets(store->Root);
  if (!present) return Fail(errors::Wrap(present.error(), "чтение папки архива сервера"));

  const std::string key(id);
  const std::string events = store->Root + "/" + std::string(archive::kEventsDir);
  const auto count = log.writeOffs.find(key);
  const int done = count == log.writeOffs.end() ? 0 : count->second;
  const auto landed = log.landed.find(key);
  if (present->contains(key)) {
    const auto known = landed != log.landed.end() ? landed : log.writtenOff.find(key);
    const std::string name =
        known != log.writtenOff.end() ? lostSetName(known->second) : fmt::format("с кодом {}", text::Quote(key));
    return Fail(fmt::format(
        "комплект {} есть в папке архива: списать по утрате можно только комплект, которого в папке нет", name));
  }
  if (landed == log.landed.end()) {
    const auto off = log.writtenOff.find(key);
    if (off == log.writtenOff.end()) return Fail(notLanded);
    // Written off already: the same act again is the one recorded.
    archive::Event wanted;
    wanted.ActNumber = actNumber;
    wanted.ActDate = actDate;
    wanted.Basis = basis;
    auto recordedAct = sameAct(events, archive::lossEventName(key, done), wanted, off->second);
    // A write-off cut short before it closed the set's issues ends here.
    if (recordedAct) (void)archive::cancelIssuesOfDestroyedSet(store->Root, *recordedAct);
    return recordedAct;
  }
  const landedSet& set = landed->second;
  // The same number and version in the folder is the set itself, whatever
  // id the log's line came to hold: never recorded as destroyed.
  if (!set.number.empty()) {
    auto held = heldNumbers(*store);
    if (!held) return Fail(errors::Wrap(held.error(), "чтение папки архива сервера"));
    if (held->contains({set.number, set.version})) {
      return Fail(
          fmt::format("комплект {} есть в папке архива: списать по утрате можно только комплект, которого в папке нет",
                      lostSetName(set)));
    }
  }
  if (confirm != (set.number.empty() ? set.id : set.number)) {
    return Fail("номер протокола для подтверждения не совпадает");
  }

  archive::Event act;
  act.Kind = std::string(archive::kEventDestroyed);
  act.Detail = archive::eventDetail(set.number, set.version);
  act.At = now.UTC();
  act.EntryID = set.id;
  act.Actor = actor;
  act.Basis = basis;
  act.ActNumber = actNumber;
  act.ActDate = actDate;
  const std::string name = archive::lossEventName(key, done + 1);
  if (auto saved = archive::saveNewEvent(events, name, act); !saved) {
    // Another write-off of the set got there first: the same act is done.
    if (errors::Is(saved.error(), errors::ErrExist)) return sameAct(events, name, act, set);
    return Fail(errors::Wrap(saved.error(), "регистрация акта уничтожения"));
  }
  // The act is recorded, so the set is written off: its open issues are
  // closed (nobody can hand it out any more), then the log notes it; what
  // fails now is done at the next use (recordedLog).
  if (archive::cancelIssuesOfDestroyedSet(store->Root, act)) {
    (void)appendLandedLog(core_.root_, settings->archiveServer, (*recorded)->archiveId, '-', set);
  }
  return act;
}

}  // namespace veltrin::storage
