// App: the one service of the storage editions ("archive", "backup",
// "combined"). The window binds it so that the storage page calls its
// methods by name; the headless worker builds one for a single run.
//
// Lock order for everything here: backgroundMu_, then mu_, then the profile's
// cross-process "settings.lock", then job locks, then an archive folder's
// claim lock. archiveDataMu_, where an operation takes it, comes before mu_ and
// the settings lock. Every read of the settings inside the process holds mu_.
// Two paths take mu_ (and the settings lock) while they hold a job lock: the
// end of a synchronisation and a network run's second destination check.
// They stay safe because job locks (a module's and a server's "smb-" lock)
// are only ever tried, never waited for, and the polling waits (the "smb-"
// lock, the previous backup product's lock, the settings lock of a
// synchronisation) hold neither mu_ nor the settings lock while they wait.
//
// An App holds no settings in memory: every operation reads settings.json
// again, so a save by another process is seen at the next call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archivepull/archivepull_remote.hpp"
#include "archivepull/archivepull_run.hpp"
#include "backup/backup_run.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "filelock/filelock.hpp"
#include "jobs/tasks.hpp"
#include "platform/data_protector.hpp"
#include "platform/known_folders.hpp"
#include "platform/network_shares.hpp"
#include "signature/provider.hpp"
#include "storage/archive_facade.hpp"
#include "storage/archive_signing.hpp"
#include "storage/backup_service.hpp"
#include "storage/dialogs.hpp"
#include "storage/job_state.hpp"
#include "storage/legacy_transfer.hpp"
#include "storage/profile.hpp"
#include "storage/seams.hpp"
#include "storage/settings.hpp"
#include "storage/sync_primitives.hpp"

namespace veltrin::storage {

// Sentinels that callers test.
extern const Error errArchiveEdition;  // "электронный архив доступен в программе Veltrin Архив"

// The peers and platform layers an App drives. App::New gives each the
// process's own, save the file manager (only a process with a window has
// one) and the dialogs the caller gives; App::WithPeers puts in others.
struct AppPeers {
  // The window's dialogs: the save of an issued set, and the archive
  // transfer's save and open.
  SaveDialog saveBundle;
  ArchiveTransferDialogs transfer;
  std::shared_ptr<FileManager> fileManager;
  // The two runs, the backup server's code check and the scheduled tasks
  // (which start the running program).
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
  // A new App over `root` with the dialogs, edition "combined", and the
  // process's own peers.
  static std::shared_ptr<App> NewWithArchiveTransfer(std::string root, SaveDialog saveBundle,
                                                     ArchiveTransferDialogs transfer);
  // NewWithArchiveTransfer without transfer dialogs.
  static std::shared_ptr<App> New(std::string root, SaveDialog saveBundle);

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

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The methods below are bound: the storage page calls them by name
  // (bindings.cpp, archive_bindings.cpp).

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
  // Opens the active archive folder in the file manager.
  Status OpenArchiveFolder();

  // ---- Archive synchronisation (archive_sync.cpp)
  // One synchronisation; the counts come back also on failure.
  std::pair<archivepull::Result, veltrin::Status> SyncArchive(const Context& ctx);

  // ---- Archive operations (archive_facade.cpp). The methods that reach the
  // store hold archiveDataMu_ shared for the whole call (never twice in one
  // thread: a waiting writer between would deadlock).
  Result<std::vector<archive::Entry>> ListArchive();
  Result<std::vector<archive::Event>> ListArchiveEvents();
  Result<archive::IssueResult> ExportArchive(std::string_view id, const archive::IssueRequest& request);
  Result<archive::IssueResult> ExportArchiveToDirectory(std::string_view id, std::string_view folder,
                                                        const archive::IssueRequest& request);
  Result<archive::Event> ConfirmArchiveIssue(std::string_view issueId);
  Result<archive::Event> CancelArchiveIssue(std::string_view issueId, const CancelIssueRequest& request);
  Result<archive::Retention> SetArchiveRetention(std::string_view id, const archive::RetentionRequest& request);
  Result<archive::Event> DestroyArchive(std::string_view id, const archive::DestroyRequest& request);
  Result<archive::FormSuggestions> GetArchiveFormSuggestions(const Context& ctx);
  Result<SignatureStatus> GetSignatureStatus();
  Result<std::vector<signature::Certificate>> GetSignatureCertificates(const Context& ctx);
  Result<signature::Verification> VerifyArchiveSignature(const Context& ctx, std::string_view id,
                                                         std::string_view documentPath, std::string_view signaturePath);
  Result<signature::Verification> VerifyArchiveSignatureOnline(const Context& ctx, std::string_view id,
                                                               std::string_view documentPath,
                                                               std::string_view signaturePath);

  // ---- Archive transfer (archive_transfer_ops.cpp)
  Result<ArchiveTransferResult> ExportArchiveTransfer();
  Result<ArchiveTransferResult> ImportArchiveTransfer();

  // ---- Scan signing (archive_signing.cpp)
  Result<archive::Document> SignArchiveScan(const Context& ctx, std::string_view id, std::string_view path,
                                            const ScanSignatureRequest& request);
  Result<ArchiveScanSigningPlan> PlanArchiveScanSigning(const Context& ctx, const std::vector<std::string>& ids,
                                                        const ScanSignatureRequest& request);
  Result<ArchiveScanSigningResult> SignArchiveScans(const Context& ctx, std::string_view token);

 private:
  friend void RunScheduler(const Context& ctx, App& app, std::chrono::steady_clock::duration tick);
  friend veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module);
  // The tests' way in (tests/fakes/app_test_peer.hpp).
  friend class AppTestPeer;

  App() = default;

  // ---- Settings (app.cpp)
  // The page view: no secret ever reaches the page.
  Settings settingsForDisplay(const Settings& s) const;

  // ---- Archive folder ownership and server scope (archive_ownership.cpp)

  // The archive Store of `s`: the server's folder (the archive folder when
  // no server is set) inside the archive folder, whose owner is checked.
  Result<archive::Store> archiveFor(const Settings& s) const;
  // The profile's owner id; with `create` an absent one is made and stored.
  Result<std::string> profileArchiveID(bool create) const;
  Status checkArchiveOwner(const std::string& folder, bool markerRequired) const;
  // Writes this profile's marker into an empty folder (or accepts one it
  // already marked); the emptiness check runs again under the folder's
  // claim lock.
  Status claimArchiveFolder(const std::string& folder) const;
  // Checks and prepares a change of the archive folder from `stored` to
  // `next` (the default folder given by its full path is stored empty). The
  // result holds the archive module's job lock, when it was taken, until the
  // caller has stored the settings.
  Result<filelock::Release> prepareArchiveFolderChange(Settings& next, const Settings& stored) const;

  // ---- Archive device identity (archive_device.cpp). Callers hold the
  // settings lock.
  Result<archivepull::Device> archiveDevice(std::string_view server) const;

  // ---- Archive synchronisation (archive_sync.cpp)
  // Holds mu_ and the settings lock; never waits for the settings lock while
  // holding mu_ (tries it, lets mu_ go, pauses 200 ms). The release lets go
  // of the settings lock, then mu_.
  // (mu_ is handed over to the release, which the analysis cannot follow.)
  Result<std::function<void()>> lockArchiveSyncSettings(const Context& ctx) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  // Whether the archive's scheduled task is enabled and so does the
  // synchronisation; in the archive edition the task is re-pointed at the
  // running executable under jobs/archive.lock.
  bool archiveScheduleEnabled(const Context& ctx);
  // The halves of lockArchiveSyncSettings' hand-over of mu_: the release, and
  // setting archiveCancel_ while the hand-over holds mu_.
  void releaseArchiveSyncSettings(filelock::Release& settingsLock) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  void setArchiveCancelHeld(CancelFunc cancel) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  // Sets, and tells whether there is, the cancellation of a running
  // synchronisation.
  void setArchiveCancel(CancelFunc cancel);
  bool archiveCancelSet();

  // ---- Archive operations (archive_facade.cpp)
  // The settings of the enabled archive, read under mu_.
  Result<Settings> enabledArchiveSettings();
  // enabledArchiveSettings, then the archive's Store.
  Result<archive::Store> archiveStore();

  // ---- Archive transfer (archive_transfer_ops.cpp)
  using transferOperation =
      std::function<Result<int64_t>(const archive::Store&, const std::string& path, std::string_view server)>;
  Result<ArchiveTransferResult> archiveTransfer(const std::string& path, const transferOperation& op);

  // ---- Scan signing (archive_signing.cpp)
  // The signer handed to the store for the signing method of `settings`: a
  // long signature made by the provider, or one enhanced at `endpoint` with
  // `code` (relayed with this computer's device token for "veltrin").
  Result<archive::Signer> archiveScanSigner(const Context& ctx, const Settings& settings, const std::string& endpoint,
                                            const std::string& code, const std::string& thumbprint);

  Profile core_;
  BackupService backup_{core_};
  CancelFunc archiveCancel_ VELTRIN_GUARDED_BY(core_.mu_);
  wakeSignal archiveWake_;
  archiveDataLock archiveDataMu_;
  signingSlot signingRun_;
  Mutex signingPlanMu_;  // guards the pending batch-signing ticket (scan signing)
  std::optional<archiveScanSigningTicket> signingPlan_ VELTRIN_GUARDED_BY(signingPlanMu_);
  AppPeers peers_;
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
