// The whole-archive transfer of the page: the archive of the configured
// server saved as a transfer ZIP or restored from one, while every other
// archive activity of this process and any synchronisation are kept away.
//
// Lock order: archiveDataMu_ exclusive, then settings.lock (waiting), then
// jobs/archive.lock (never waiting); released in reverse. The settings are
// read under settings.lock without core_.mu_: core_.mu_ comes before settings.lock, and a
// SaveSettings holding core_.mu_ while it waits for settings.lock would deadlock
// with a transfer taking core_.mu_ here. Every save, in any process, holds
// settings.lock, so none changes the file meanwhile.
#include <mutex>

#include "archive/archive_folder.hpp"
#include "storage/archive_history.hpp"
#include "storage/archive_service.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"
#include "storage/job_state.hpp"

namespace veltrin::storage {

namespace {

const Error errTransferNoSave("сохранение ZIP доступно в основном окне приложения");
const Error errTransferNoOpen("открытие ZIP доступно в основном окне приложения");
const Error errTransferNotConfigured("сначала включите архив, укажите HTTPS-адрес Veltrin и сохраните настройки");
const Error errTransferSyncRunning("идёт синхронизация архива. Повторите перенос после её завершения");

}  // namespace

Result<ArchiveTransferResult> ArchiveService::ExportArchiveTransfer() {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  if (!peers_.dialogs) return Fail(errTransferNoSave);
  auto path = peers_.dialogs->saveTransfer(transferName(Moment::Now()));
  if (!path) return Fail(path.error());
  if (path->empty()) return ArchiveTransferResult{};
  auto target = rootSavesInto(*path);
  if (!target) return Fail(target.error());
  auto exported = archiveTransfer(
      target->path,
      [](const archive::Store& store, const std::string& p, std::string_view server, std::vector<std::string>*) {
        return store.ExportTransfer(p, server);
      },
      heldCheck::required);
  if (!exported) return Fail(target->shown(exported.error()));
  exported->path = target->written();
  return exported;
}

Result<ArchiveTransferResult> ArchiveService::ImportArchiveTransfer() {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  if (!peers_.dialogs) return Fail(errTransferNoOpen);
  auto path = peers_.dialogs->openTransfer();
  if (!path) return Fail(path.error());
  if (path->empty()) return ArchiveTransferResult{};
  return archiveTransfer(
      *path,
      [](const archive::Store& store, const std::string& p, std::string_view server, std::vector<std::string>* kept) {
        return store.ImportTransfer(p, server, kept);
      },
      heldCheck::refilling);
}

Result<ArchiveTransferResult> ArchiveService::archiveTransfer(const std::string& path, const transferOperation& op,
                                                              heldCheck check) {
  // Declared in the order taken, so they are let go in reverse on every path.
  std::unique_lock data(archiveDataMu_);
  auto settingsLock = core_.openSettingsLock(true);
  if (!settingsLock) return Fail(settingsLock.error());
  auto s = core_.readSettings();  // under settings.lock, without core_.mu_ (see above)
  if (!s) return Fail(s.error());
  if (!s->archiveEnabled || s->archiveServer.empty()) return Fail(errTransferNotConfigured);
  auto store = archiveFor(*s, check);
  if (!store) return Fail(store.error());
  if (auto made = makeProfileSubfolder(core_.root_, "jobs"); !made) return Fail(made.error());
  auto job = lockJob(jobLockPath(core_.root_, "archive"));
  if (!job) {
    if (errors::Is(job.error(), errJobRunning)) return Fail(errTransferSyncRunning);
    return Fail(job.error());
  }
  // A restore records the archive it brings before it takes the server
  // folder's place; one that fails leaves the record as it was.
  auto recordBefore = heldArchiveText(core_.root_, s->archiveServer);
  if (!recordBefore) return Fail(errors::Wrap(recordBefore.error(), "чтение записи об архиве сервера"));
  std::vector<std::string> kept;
  auto records = op(*store, path, s->archiveServer, &kept);
  if (!records) {
    // Unless the restored archive took the folder's place before the
    // failure (its identity is there now).
    auto after = readHeldArchive(core_.root_, s->archiveServer);
    auto now = readArchiveIdentity(store->Root);
    const bool landed = after && *after && !(*after)->archiveId.empty() && now && *now && **now == (*after)->archiveId;
    if (!landed) (void)putBackHeldArchive(core_.root_, s->archiveServer, *recordBefore);
    return Fail(records.error());
  }
  // A restored archive is held from now on (a no-op after a save).
  noteHeldArchive(*s, *store);
  return ArchiveTransferResult{.path = path, .records = *records, .kept = std::move(kept)};
}

}  // namespace veltrin::storage
