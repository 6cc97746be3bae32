/*
 * Builds the App, wires the process's own peers into its archive and backup services, and holds
 * two operations that span both: the page view of the settings and the worker's single run. New
 * fills in the peers first and the With... calls then replace parts of that wiring, so they belong
 * before the first operation. Their order matters too: WithFolders makes a new signature provider
 * and so drops one that an earlier WithPeers put in.
 */
#include "storage/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "backup/harbrix_client.hpp"
#include "jobs/legacy_backup.hpp"
#include "jobs/system_profile.hpp"
#include "signature/enhance.hpp"
#include "storage/json_file.hpp"
#include "storage/job_state.hpp"

namespace veltrin::storage {

// RunWorker looks for this error with errors::Is and turns it into success; another error for a
// missing profile would make its scheduled task fail.
const Error errBackupProfileNotFound("профиль резервного копирования не найден");
const Error errBackupEdition("резервное копирование доступно в отдельной программе Veltrin");
const Error errArchiveEdition("электронный архив доступен в программе Veltrin Архив");

std::shared_ptr<App> App::New(std::string root, std::shared_ptr<ArchiveDialogs> dialogs) {
  std::shared_ptr<App> a(new App());
  a->core_.root_ = std::move(root);
  const App* self = a.get();
  // Captures a raw pointer, because a shared_ptr held by a peer would make the App own itself and
  // never be freed. The function must therefore not be called once the App is gone.
  auto folders = [self] { return self->core_.knownFolders(); };
  auto program = ProcessRunningProgram();
  a->archive_.peers_ = ArchivePeers{
      .dialogs = std::move(dialogs),
      .archiveRun = ProcessArchivePull(),
      .archiveJobs = ProcessArchiveSchedule(),
      .program = program,
      .signatures = signature::New(),
      .enhancement = ProcessSignatureEnhancement(),
      .signingClock = ProcessSigningClock(),
  };
  a->backup_.peers_ = BackupPeers{
      .backupRun = ProcessBackupEngine([self] { return self->core_.folders_; }),
      .backupConnection = ProcessBackupConnection(),
      .backupJobs = ProcessBackupSchedules(),
      .program = program,
      .systemDestinations = ProcessSystemDestinations(folders),
      .previousProduct = ProcessPreviousBackupProduct(folders),
      .networkShares = platform::NewCifsSharesForProcess(),
  };
  return a;
}

App& App::WithEdition(std::string_view name) {
  auto e = ParseEdition(name);
  if (!e) {
    std::fputs("неизвестная редакция приложения Veltrin\n", stderr);
    std::abort();
  }
  core_.edition_ = *e;
  return *this;
}

App& App::WithSystemBackup(bool system) {
  core_.backupSystem_ = system;
  return *this;
}

App& App::WithFolders(platform::KnownFolders folders) {
  core_.folders_ = std::move(folders);
  // The provider took its folders by value when it was made, so a change of folders_ does not
  // reach it and it has to be built again. The peers that were given a function over the folders
  // are left in place.
  archive_.peers_.signatures = signature::New(*core_.folders_);
  return *this;
}

App& App::WithPeers(AppPeers peers) {
  // Moves a peer only when one was given, so an empty pointer never wipes out a working peer.
  auto put = [](auto& into, auto& given) {
    if (given) into = std::move(given);
  };
  ArchivePeers& archive = archive_.peers_;
  put(archive.dialogs, peers.dialogs);
  put(archive.fileManager, peers.fileManager);
  put(archive.archiveRun, peers.archiveRun);
  put(archive.archiveJobs, peers.archiveJobs);
  put(archive.signatures, peers.signatures);
  put(archive.enhancement, peers.enhancement);
  put(archive.signingClock, peers.signingClock);
  BackupPeers& backup = backup_.peers_;
  put(backup.backupRun, peers.backupRun);
  put(backup.backupConnection, peers.backupConnection);
  put(backup.backupJobs, peers.backupJobs);
  put(backup.systemDestinations, peers.systemDestinations);
  put(backup.previousProduct, peers.previousProduct);
  put(backup.networkShares, peers.networkShares);
  // The running program serves both halves.
  if (peers.program) {
    // Copied first and moved second; moving here already would leave the backup half with an empty
    // pointer.
    archive.program = peers.program;
    backup.program = std::move(peers.program);
  }
  return *this;
}

Settings App::settingsForDisplay(const Settings& s) const {
  Settings view = publicSettings(s, core_.edition_);
  if (view.archiveEnabled) {
    // Asks with the stored settings and not with the view, which has already been through
    // publicSettings. Without a store the active folder is shown as "".
    auto store = archive_.archiveFor(s);
    view.archiveActiveFolder = store ? store->Root : std::string();
  }
  return view;
}

Result<Settings> App::GetSettings() {
  MutexLock lock(core_.mu_);
  auto s = core_.readProfile();
  if (!s) return s;
  // The backup edition skips this, so a default archive folder that cannot be determined does not
  // fail its settings page.
  if (core_.edition_ != Edition::backup) {
    auto folder = core_.defaultArchiveFolder();
    if (!folder) return Fail(folder.error());
    s->archiveDefaultFolder = std::move(*folder);
  }
  return settingsForDisplay(*s);
}

veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module) {
  veltrin::Status result;
  if (module == "archive") {
    Settings settings;
    {
      // The lock ends with this block: a synchronisation takes mu_ itself at its end, so holding
      // it across SyncArchive would block the run.
      MutexLock lock(app.core_.mu_);
      auto read = app.core_.readSettings();
      if (!read) return Fail(read.error());
      settings = std::move(*read);
    }
    // Nothing to do counts as success: with the archive enabled and a server set but an empty
    // access code, the task ends here without calling SyncArchive.
    if (!settings.archiveEnabled || settings.archiveServer.empty() || settings.archiveAccessCode.empty()) return {};
    result = app.archive_.SyncArchive(ctx).second;
  } else if (auto id = jobs::BackupProfileID(module)) {
    // A takeover of the previous product's schedule cut short is finished
    // here too (the worker runs as the account the window's start does),
    // before this run takes its profile's job lock, which the takeover
    // takes for every target; one it cannot finish is recorded for the
    // status. This run goes ahead either way.
    app.backup_.resumeLegacyTakeover(ctx);
    result = app.backup_.runBackupProfile(ctx, *id, BackupRequest{}, true).second;
  } else {
    return Fail("неизвестный модуль");
  }
  // Covers both kinds of module. Any other error is passed on, and a failed read of the settings
  // has already returned above.
  if (!result && (errors::Is(result.error(), errJobRunning) || errors::Is(result.error(), errBackupProfileNotFound))) {
    return {};
  }
  return result;
}

}  // namespace veltrin::storage
