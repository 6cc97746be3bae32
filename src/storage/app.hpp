// App: the service of the storage editions ("archive", "backup",
// "combined"). The window binds it so that the storage page calls its
// methods by name; the headless worker builds one for a single run.
//
// An App is made of three parts over one profile folder: the Profile both
// halves share (profile.hpp: the settings file, its locks and the folders),
// the ArchiveService (archive_service.hpp) and the BackupService
// (backup_service.hpp). Each service has its own bound methods, its own
// peers and its own state; the App binds only the methods that span both
// (the settings form, the module status and the modules' background switch)
// and calls the services' few entry points for them.
//
// Lock order for everything here, with the object that holds each lock:
// the Profile's backgroundMu_, then the Profile's mu_, then the profile's
// cross-process "settings.lock", then job locks, then an archive folder's
// claim lock. The ArchiveService's archiveDataMu_, where an operation takes
// it, comes before mu_ and the settings lock; its signingPlanMu_ is taken
// alone. Every read of the settings inside the process holds mu_, which
// also guards the ArchiveService's archiveCancel_. Two paths take mu_ (and
// the settings lock) while they hold a job lock: the end of a
// synchronisation and a network run's second destination check. They stay
// safe because job locks (a module's and a server's "smb-" lock) are only
// ever tried, never waited for, and the polling waits (the "smb-" lock, the
// previous backup product's lock, the settings lock of a synchronisation)
// hold neither mu_ nor the settings lock while they wait.
//
// An App holds no settings in memory: every operation reads settings.json
// again, so a save by another process is seen at the next call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"
#include "platform/network_shares.hpp"
#include "signature/provider.hpp"
#include "storage/archive_service.hpp"
#include "storage/backup_service.hpp"
#include "storage/dialogs.hpp"
#include "storage/job_state.hpp"
#include "storage/profile.hpp"
#include "storage/seams.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

// The peers and platform layers an App drives, which it hands to its
// services (ArchivePeers, BackupPeers). App::New gives each the process's
// own, save the file manager (only a process with a window has one) and the
// dialogs the caller gives; App::WithPeers puts in others.
struct AppPeers {
  // The window's dialogs: the save of an issued set, and the archive
  // transfer's save and open.
  std::shared_ptr<ArchiveDialogs> dialogs;
  std::shared_ptr<FileManager> fileManager;
  // The two runs, the backup server's code check and the scheduled tasks
  // (which start the running program; both services get it).
  std::shared_ptr<ArchivePull> archiveRun;
  std::shared_ptr<BackupEngine> backupRun;
  std::shared_ptr<BackupConnection> backupConnection;
  std::shared_ptr<BackupSchedules> backupJobs;
  std::shared_ptr<ArchiveSchedule> archiveJobs;
  std::shared_ptr<RunningProgram> program;
  // A system profile's local backup folders, over the App's folders.
  std::shared_ptr<SystemDestinations> systemDestinations;
  // The previous backup product, over the App's folders.
  std::shared_ptr<PreviousBackupProduct> previousProduct;
  // The network-share layer (CIFS mounts).
  std::shared_ptr<platform::NetworkShares> networkShares;
  // The signature provider over the CryptoPro tools (WithFolders makes it
  // again over the folders given), the remote enhancement, and the clock of
  // a batch-signing ticket's expiry.
  std::shared_ptr<signature::Provider> signatures;
  std::shared_ptr<SignatureEnhancement> enhancement;
  std::shared_ptr<SigningClock> signingClock;
};

class App {
 public:
  // A new App over `root` with the window's dialogs (none without a
  // window), edition "combined", and the process's own peers.
  static std::shared_ptr<App> New(std::string root, std::shared_ptr<ArchiveDialogs> dialogs);

  // "backup", "archive" or "combined"; anything else stops the process with
  // "неизвестная редакция приложения Veltrin".
  App& WithEdition(std::string_view edition);
  Edition edition() const { return core_.edition_; }
  App& WithSystemBackup(bool system);
  // The user's and the machine's folders (the data-protection keys among
  // them); the process's own unless a test gives others.
  App& WithFolders(platform::KnownFolders folders);
  // Puts in the peers and dialogs `peers` gives; those it leaves empty stay
  // as they are.
  App& WithPeers(AppPeers peers);

  // The profile folder.
  const std::string& root() const { return core_.root_; }

  // The backup half: profiles, runs, their scheduled tasks, the previous
  // product's transfer.
  BackupService& backup() { return backup_; }
  // The archive half: synchronisation, the archive operations, transfer,
  // signatures and scan signing.
  ArchiveService& archive() { return archive_; }

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The methods below are bound (bindings.cpp); the services bind their own
  // (archive_bindings.cpp, backup_bindings.cpp).

  // ---- Settings (app.cpp, settings_save.cpp)
  // The page view of the stored settings.
  Result<Settings> GetSettings();
  // Checks, stores and returns the page view of what was stored.
  Result<Settings> SaveSettings(Settings next);

  // ---- Scheduled tasks (background.cpp)
  Result<BackgroundStatus> GetBackground(const Context& ctx, std::string_view module);
  Result<BackgroundStatus> SetBackground(const Context& ctx, std::string_view module, bool enabled);

  // ---- Status (status.cpp)
  // "archive" or "backup" (the primary profile).
  Result<JobStatus> GetStatus(std::string_view module);

 private:
  friend veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module);
  // The tests' way in (tests/fakes/app_test_peer.hpp).
  friend class AppTestPeer;

  App() = default;

  // ---- Settings (app.cpp)
  // The page view: no secret ever reaches the page.
  Settings settingsForDisplay(const Settings& s) const;

  Profile core_;
  BackupService backup_{core_};
  ArchiveService archive_{core_};
};

// Points the enabled backup tasks at the running executable, retrying every
// 30 seconds while a run holds a profile's job lock (backup edition only).
void RunBackupScheduleMaintenance(const Context& ctx, App& app);

// The archive edition's loop: a pass at once, then every `tick` (300 s)
// or when woken; passes are skipped while the archive's scheduled task is
// enabled. Returns when `ctx` ends; at once in the backup edition.
void RunScheduler(const Context& ctx, App& app, std::chrono::steady_clock::duration tick = std::chrono::seconds(300));

// Runs one module once for a scheduled task. Unknown modules give
// "неизвестный модуль"; a module already running elsewhere or a removed
// backup profile count as success.
veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module);

}  // namespace veltrin::storage
