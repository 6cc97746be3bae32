// App: the one service of the storage editions ("archive", "backup",
// "combined"). The window binds it so that the storage page calls its
// methods by name; the headless worker builds one for a single run.
//
// Lock order for everything here: backgroundMu, then mu, then the profile's
// cross-process "settings.lock", then job locks, then an archive folder's
// claim lock. archiveDataMu, where an operation takes it, comes before mu and
// the settings lock. Every read of the settings inside the process holds mu.
//
// An App holds no settings in memory: every operation reads settings.json
// again, so a save by another process is seen at the next call.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "filelock/filelock.hpp"
#include "jobs/tasks.hpp"
#include "platform/data_protector.hpp"
#include "platform/known_folders.hpp"
#include "signature/provider.hpp"
#include "storage/settings.hpp"
#include "storage/sync_primitives.hpp"

namespace veltrin::storage {

// Sentinels that callers test.
extern const Error errBackupProfileNotFound;  // "профиль резервного копирования не найден"
extern const Error errBackupEdition;          // "резервное копирование доступно в отдельной программе Veltrin"
extern const Error errArchiveEdition;         // "электронный архив доступен в программе Veltrin Архив"

// A save dialog takes the suggested file name, an open dialog nothing; both
// give the chosen path, or "" when the user cancelled.
using SaveDialog = std::function<Result<std::string>(std::string_view suggested)>;
using OpenDialog = std::function<Result<std::string>()>;

struct ArchiveTransferDialogs {
  SaveDialog Save;
  OpenDialog Open;
};

class App {
 public:
  // A new App over `root` with the dialogs, edition "combined", and the
  // function fields that exist in this build filled.
  static std::shared_ptr<App> NewWithArchiveTransfer(std::string root, SaveDialog saveBundle,
                                                     ArchiveTransferDialogs transfer);
  // NewWithArchiveTransfer without transfer dialogs.
  static std::shared_ptr<App> New(std::string root, SaveDialog saveBundle);

  // "backup", "archive" or "combined"; anything else stops the process with
  // "неизвестная редакция приложения Veltrin".
  App& WithEdition(std::string_view edition);
  App& WithSystemBackup(bool system);
  // The user's and the machine's folders (the data-protection keys among
  // them); the process's own unless a test gives others.
  App& WithFolders(platform::KnownFolders folders);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Bound: the page view of the stored settings.
  Result<Settings> GetSettings();

  // The file as stored, with defaults and repairs.
  Result<Settings> readProfile() const;
  // readProfile with the edition's forcing. Callers hold mu.
  Result<Settings> readSettings() const;
  // The page view: no secret ever reaches the page.
  Settings settingsForDisplay(const Settings& s) const;
  // The profile's cross-process settings lock, taken waiting.
  Result<filelock::Release> lockSettings(const Context& ctx) const;
  // The data protector over this App's folders.
  Result<platform::DataProtector> dataProtector() const;

  // Archive synchronisation and a backup profile's run: their bodies arrive
  // with the issues that build them; until then they report so.
  veltrin::Status SyncArchive(const Context& ctx);
  veltrin::Status runBackupProfile(const Context& ctx, std::string_view id, bool scheduled);

  // Fields, in the order of the service's record.
  std::string root;
  std::string edition = "combined";
  SaveDialog saveBundle;
  ArchiveTransferDialogs transfer;
  archiveDataLock archiveDataMu;
  signingSlot signingRun;
  Mutex signingPlanMu;  // guards the pending batch-signing ticket (scan signing)
  Mutex mu;             // guards the settings within the process, and archiveCancel
  CancelFunc archiveCancel VELTRIN_GUARDED_BY(mu);
  wakeSignal archiveWake;
  // archiveRun (the archive pull's Run) and backupRun (the backup engine's
  // RunWithOptions) join here with their modules.
  jobs::backupScheduleManager backupJobs;
  bool backupSystem = false;
  // The previous backup product's run lock (include the configuration
  // lock); empty until that hook is built.
  std::function<Result<std::function<void()>>(bool includeConfig)> legacyBackupLock;
  Mutex backgroundMu;  // serialises settings saves and background-task changes
  // The signature provider over the CryptoPro tools and the remote
  // enhancement (custom mode), installed by the constructors.
  std::shared_ptr<signature::Provider> signatures;
  std::function<Result<std::string>(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                    std::string_view signature)>
      enhanceRemote;

 private:
  App() = default;
  std::optional<platform::KnownFolders> folders_;
};

// Runs one module once for a scheduled task. Unknown modules give
// "неизвестный модуль"; a module already running elsewhere or a removed
// backup profile count as success.
veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module);

// The profile with exactly `id`, or the primary profile for an empty id;
// errBackupProfileNotFound when there is none.
Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id);

}  // namespace veltrin::storage
