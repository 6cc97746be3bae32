// What the page polls: the status of the archive module and of each backup
// profile, and opening the active archive folder in the file manager.
#include <sys/stat.h>

#include <cerrno>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "core/sentence.hpp"
#include "jobs/tasks.hpp"
#include "storage/app.hpp"
#include "storage/json_file.hpp"
#include "storage/legacy_transfer.hpp"

namespace veltrin::storage {
namespace {

JobStatus statusOf(std::string state, std::string message) {
  JobStatus s;
  s.state = std::move(state);
  s.message = std::move(message);
  return s;
}

}  // namespace

// Returns an error status while a schedule takeover stands unfinished, and nothing otherwise. It
// applies only to the system backup, and a mark that is absent or cannot be read counts as no
// takeover.
std::optional<JobStatus> BackupService::unfinishedTakeover() const {
  if (!core_.backupSystem_) return std::nullopt;
  auto mark = legacyTakeoverMark();
  if (!mark || !*mark) return std::nullopt;
  if ((*mark)->failure.empty()) {
    // Under way, or cut short and not yet finished by a start or a worker.
    auto record = legacyMigrationState();
    // A mark without a failure is not enough to report: the migration record must exist, be not
    // done and name at least one target.
    if (!record || record->done || record->targets.empty()) return std::nullopt;
  }
  constexpr std::string_view again =
      "Откройте «Перенести настройки прежнего Harbrix» и повторите перенос, чтобы у каждого профиля было "
      "ежедневное задание.";
  if ((*mark)->failure.empty()) {
    return statusOf("error", fmt::format("Перенос расписания прежнего Harbrix прерван: ежедневные задания могли быть "
                                         "созданы не для всех профилей. {}",
                                         again));
  }
  // The message puts its own ". " after the reason, so trailing dots and spaces are cut first:
  // "abc. " becomes "abc" and is not followed by two full stops.
  std::string why = (*mark)->failure;
  while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
  return statusOf("error", fmt::format("Перенос расписания прежнего Harbrix прерван и не завершён при запуске: {}. {}",
                                       why, again));
}

// The checks run from the broadest to the narrowest: module off, no such profile, unfinished
// takeover, then the profile's own job. The first that applies decides the answer.
Result<JobStatus> BackupService::backupProfileStatus(const Settings& s, std::string_view id) const {
  if (!s.backupEnabled) return statusOf("disabled", "Модуль выключен на этом компьютере");
  auto profile = backupProfileOrError(s, id);
  if (!profile) {
    // An unknown id is a failure only when the caller named one. The empty id, which GetStatus
    // passes, gives an idle status asking for a profile instead.
    if (!id.empty()) return Fail(profile.error());
    return statusOf("idle", "Добавьте профиль резервного копирования");
  }
  auto module = jobs::BackupModule(profile->id);
  if (!module) return Fail(module.error());
  // An unfinished takeover hides the profile's own job status, even that of a profile whose last
  // run succeeded.
  if (auto takeover = unfinishedTakeover()) return *takeover;
  // The fallback names the first thing the profile lacks: server or access code, then the folder.
  JobStatus fallback;
  if (profile->serverUrl.empty() || profile->accessCode.empty()) {
    fallback = statusOf("unconfigured", "Сохраните ключ установки Harbrix в настройках сервера");
  } else if (profile->outputDir.empty()) {
    fallback = statusOf("unconfigured", "Выберите папку резервных копий в настройках сервера");
  } else {
    fallback = statusOf("ready", "Резервное копирование готово к запуску");
  }
  // The job is looked up under this profile's own server and folder. The flat fields of `s` mirror
  // the primary profile, so passing `s` would describe the wrong one for any other id.
  Settings scope;
  scope.backupServer = profile->serverUrl;
  scope.backupDestination = profile->outputDir;
  auto status = jobStatus(core_.root_, *module, scope, fallback);
  if (!status) return status;
  // A success that carries no time of its own takes the time of the status update.
  if (status->lastSuccessAt.empty() && status->state == "success") status->lastSuccessAt = status->updatedAt;
  return status;
}

Result<JobStatus> BackupService::GetBackupProfileStatus(std::string_view id) {
  Settings settings;
  {
    // The mutex covers only the read; the status is then worked out from the local copy, without
    // holding up other users of the settings.
    MutexLock lock(core_.mu_);
    auto read = core_.readSettings();
    if (!read) return Fail(read.error());
    settings = std::move(*read);
  }
  return backupProfileStatus(settings, id);
}

Result<JobStatus> App::GetStatus(std::string_view module) {
  Settings settings;
  {
    MutexLock lock(core_.mu_);
    auto read = core_.readSettings();
    if (!read) return Fail(read.error());
    settings = std::move(*read);
  }
  if (module == "backup") return backup_.backupProfileStatus(settings, "");
  if (module != "archive") return Fail("неизвестный модуль");
  if (!settings.archiveEnabled) return statusOf("disabled", "Модуль выключен на этом компьютере");
  auto store = archive_.archiveFor(settings);
  // An archive that cannot be set up is shown as an error status with readable text; the call
  // itself succeeds.
  if (!store) return statusOf("error", errors::UserText(store.error()));
  Result<JobStatus> status = statusOf("idle", "Укажите адрес и код доступа к архиву");
  if (!settings.archiveServer.empty() && !settings.archiveAccessCode.empty()) {
    status = jobStatus(core_.root_, "archive", settings, statusOf("ready", "Локальный архив доступен"));
    if (!status) return status;
    status = archive_.withDamageNow(*store, std::move(*status));
  }
  // What the folder lacks, and an identity written again, head the status
  // until the sets are back and the next synchronisation ran.
  std::string head;
  // The record's notes count only when it was kept for the very folder in use now. A record that
  // cannot be read adds nothing to the head and does not stop the status.
  if (auto held = readHeldArchive(core_.root_, settings.archiveServer);
      held && *held && (*held)->serverFolder == store->Root) {
    if (!(*held)->identityRestored.empty()) {
      head = fmt::format(
          "Файл {} пропал из папки архива сервера или был повреждён и записан заново: все комплекты в папке — "
          "принятые этим профилем.",
          text::Quote(archive::kIdentityFile));
    }
    if (!(*held)->ownerRestored.empty()) {
      if (!head.empty()) head += " ";
      head += fmt::format(
          "Файл {} пропал из выбранной папки архива или был повреждён и записан заново: архив в папке — принятый "
          "этим профилем.",
          text::Quote(".veltrin-archive-owner"));
    }
    if (!(*held)->setsRebuilt.empty()) {
      if (!head.empty()) head += " ";
      head +=
          "Запись профиля о принятых комплектах была повреждена и составлена заново по папке архива: комплекты в "
          "папке считаются принятыми этим профилем, а пропавшие раньше, если их строки были повреждены, программа "
          "больше не назовёт. Повреждённая запись сохранена рядом с ней в папке профиля.";
      // The count is optional: neither an absent count nor zero adds a sentence.
      if ((*held)->setsUnnamed && *(*held)->setsUnnamed > 0) {
        head += fmt::format(
            " Из папки пропали комплекты, которые программа назвать не может: {}. Синхронизация примет заново те "
            "из них, что сервер ещё выдаёт.",
            *(*held)->setsUnnamed);
      }
    }
  }
  // If the folder cannot be read, this error replaces the whole status, including any head
  // gathered above.
  auto missing = archive_.missingSets(settings, *store);
  if (!missing)
    return statusOf("error", errors::UserText(errors::Wrap(missing.error(), "чтение папки архива сервера")));
  // Missing sets are added to the last run's failures: 1 failed in the summary and 2 missing now
  // show as 3. With none missing, a warning that has no failed or damaged sets left turns into
  // success.
  if (!missing->empty()) {
    if (!head.empty()) head += " ";
    head += text::Sentence(missingSetsText(settings, *store, *missing));
    for (const landedSet& set : *missing) {
      status->lostSets.push_back(LostSetNote{.id = set.id, .number = set.number, .version = set.version});
    }
    // The sets missing now need the user, whatever the last run counted.
    if (status->summary) status->summary->failed += static_cast<int64_t>(missing->size());
    // A running or failed job keeps its state; any other, even success, becomes a warning.
    if (status->state != "running" && status->state != "error") status->state = "warning";
  } else if (status->state == "warning" && status->summary && status->summary->failed == 0 &&
             status->damagedSets.empty()) {
    // The last run warned of sets missing only: they are back or written off.
    status->state = "success";
  }
  // The head goes before the job's message, with a space between only when there is a message.
  if (!head.empty()) status->message = head + (status->message.empty() ? "" : " " + status->message);
  // A run can be stopped from here only if it is running and belongs to this process's archive
  // service.
  status->stoppable = status->state == "running" && archive_.SyncRunsHere();
  return status;
}

// Makes sure the active folder exists and is a real directory while the locks are held, then opens
// it after the inner block has released them, so the file manager is never waited for under a
// lock.
Status ArchiveService::OpenArchiveFolder() {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  std::string folder;
  {
    std::shared_lock data(archiveDataMu_);
    MutexLock lock(core_.mu_);
    auto settingsLock = core_.openSettingsLock(true);
    if (!settingsLock) return Fail(settingsLock.error());
    auto settings = core_.readSettings();
    if (!settings) return Fail(settings.error());
    if (!settings->archiveEnabled) return Fail("сначала включите электронный архив и сохраните настройки");
    auto store = archiveFor(*settings);
    if (!store) return Fail(store.error());
    // An empty setting means the standard folder, which is created with its parents. For a chosen
    // folder only the last level is made: mkdir fails if the parent is gone, so a vanished chosen
    // folder is not silently recreated.
    if (settings->archiveFolder.empty()) {
      if (auto made = makeFolders(store->Root); !made) {
        return Fail(errors::Wrap(made.error(), "создание стандартной папки архива"));
      }
    } else if (store->Root != store->ExportBoundary) {
      // EEXIST passes even when the name belongs to something other than a directory; the lstat
      // check below settles that.
      if (::mkdir(store->Root.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(errors::Wrap(errors::FromErrno("mkdir", store->Root), "создание папки архива сервера"));
      }
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the folder is refused even if
    // it points to a directory.
    if (::lstat(store->Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail("папка архива должна быть доступным обычным каталогом");
    }
    folder = store->Root;
  }
  // This is checked last, so the folder may already have been created when the call fails for want
  // of a window.
  if (!peers_.fileManager) return Fail("не удалось открыть папку архива: у этого процесса нет окна");
  if (auto opened = peers_.fileManager->openFolder(folder); !opened)
    return Fail(errors::Wrap(opened.error(), "не удалось открыть папку архива"));
  return {};
}

}  // namespace veltrin::storage
