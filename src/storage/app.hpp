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
#include "storage/dialogs.hpp"
#include "storage/job_state.hpp"
#include "storage/legacy_transfer.hpp"
#include "storage/profile.hpp"
#include "storage/seams.hpp"
#include "storage/settings.hpp"
#include "storage/sync_primitives.hpp"

namespace veltrin::storage {

// Sentinels that callers test.
extern const Error errBackupProfileNotFound;  // "профиль резервного копирования не найден"
extern const Error errBackupEdition;  // "резервное копирование доступно в отдельной программе Veltrin"
extern const Error errArchiveEdition;  // "электронный архив доступен в программе Veltrin Архив"
// "завершите перенос расписания прежнего Harbrix перед изменением этого профиля"
extern const Error errLegacySchedulePending;

// Whether the scheduled task of a module can exist here, and whether it is on.
struct BackgroundStatus {
  bool supported = false;
  bool enabled = false;
};

// What the page sends with a backup run. A scheduled run sends nothing.
struct BackupRequest {
  bool fullVerification = false;
  bool forceFreshDump = false;
  std::string expectedServerUrl;  // a group run: what the page saw
  std::string expectedOutputDir;
};

// A profile's run as it has begun: the job lock is held until `job` is
// released.
struct backupStart {
  BackupProfile profile;
  std::string module;
  std::string accessCode;
  filelock::Release job;
};

// A network share connected for a run: where the engine and the run checks
// reach it, and the release that disconnects what the connection added and
// then lets go of the server's lock. Released at most once; going away
// releases.
class backupNetwork {
 public:
  backupNetwork() = default;
  backupNetwork(std::string localPath, std::function<void()> release)
      : localPath_(std::move(localPath)), release_(std::move(release)) {}
  backupNetwork(backupNetwork&& o) noexcept
      : localPath_(std::move(o.localPath_)), release_(std::exchange(o.release_, {})) {}
  backupNetwork& operator=(backupNetwork&& o) noexcept {
    if (this != &o) {
      (*this)();
      localPath_ = std::move(o.localPath_);
      release_ = std::exchange(o.release_, {});
    }
    return *this;
  }
  ~backupNetwork() { (*this)(); }
  const std::string& localPath() const { return localPath_; }
  void operator()() {
    if (auto r = std::exchange(release_, {})) r();
  }

 private:
  std::string localPath_;
  std::function<void()> release_;
};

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

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The methods below are bound: the storage page calls them by name
  // (bindings.cpp, archive_bindings.cpp).

  // ---- Settings (app.cpp, settings_save.cpp)
  // The page view of the stored settings.
  Result<Settings> GetSettings();
  // Checks, stores and returns the page view of what was stored.
  Result<Settings> SaveSettings(Settings next);

  // ---- Backup profiles (backup_profiles.cpp)
  // The server of a pasted setup key.
  Result<std::string> ReadBackupSetupKey(std::string_view value) const;
  // Whether the server answers the code (the stored one of profile `id`
  // when none is given).
  Status CheckBackupConnection(const Context& ctx, std::string_view id, std::string_view serverURL,
                               std::string_view accessCode);

  // ---- Scheduled tasks (backup_schedules.cpp, background.cpp)
  Result<BackgroundStatus> GetBackupProfileBackground(const Context& ctx, std::string_view id);
  Result<BackgroundStatus> SetBackupProfileBackground(const Context& ctx, std::string_view id, bool enabled);
  Result<BackgroundStatus> GetBackground(const Context& ctx, std::string_view module);
  Result<BackgroundStatus> SetBackground(const Context& ctx, std::string_view module, bool enabled);

  // ---- The previous product's transfer (legacy_transfer.cpp)
  // The platform facts for the page; never fails.
  BackupPlatformStatus GetBackupPlatformStatus();
  // The preview, and the import with the preview's revision. An import
  // whose schedule takeover failed returns the preview with the error.
  Result<LegacyBackupPreview> PreviewLegacyBackup(const Context& ctx);
  std::pair<LegacyBackupPreview, veltrin::Status> ImportLegacyBackup(const Context& ctx, std::string_view revision);

  // ---- Status (status.cpp)
  // "archive" or "backup" (the primary profile).
  Result<JobStatus> GetStatus(std::string_view module);
  // One backup profile's status.
  Result<JobStatus> GetBackupProfileStatus(std::string_view id);
  // Opens the active archive folder in the file manager.
  Status OpenArchiveFolder();

  // ---- Backup runs (backup_runs.cpp)
  // A run of the primary profile, and of the profile `id`. The counters
  // come back also when the run failed.
  std::pair<backup::RunResult, veltrin::Status> RunBackup(const Context& ctx, const BackupRequest& request);
  std::pair<backup::RunResult, veltrin::Status> RunBackupProfile(const Context& ctx, std::string_view id,
                                                                 const BackupRequest& request);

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
  friend void RunBackupScheduleMaintenance(const Context& ctx, App& app);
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

  // ---- Backup profiles (backup_profiles.cpp)
  Status normalizeBackupProfiles(Settings& next, const Settings& previous, bool system) const;
  Status normalizeProfile(BackupProfile& p, const BackupProfile& previous, bool system) const;
  // The server and access code of `value` (a code, or a setup key).
  Result<std::pair<std::string, std::string>> backupProfileCredentials(std::string_view server,
                                                                       std::string_view value) const;
  Result<std::string> backupAccessCode(std::string_view server, std::string_view value) const;

  // ---- Network folders (backup_network.cpp)
  Status normalizeNetwork(BackupProfile& p, const BackupProfile& previous, bool system) const;
  Result<std::string> protectBackupNetworkPassword(std::string_view password, bool system) const;
  Result<platform::SecretBytes> unprotectBackupNetworkPassword(std::string_view text) const;
  // Takes the server's job lock (waiting in 200 ms steps) and connects the
  // profile's share.
  Result<backupNetwork> openBackupNetwork(const Context& ctx, const BackupProfile& p) const;
  Result<backupNetwork> connectBackupNetwork(std::string_view root, std::string_view login,
                                             std::string_view secret) const;
  platform::ShareUser networkConnectionUser(std::string_view root) const;

  // ---- Backup schedules (backup_schedules.cpp)
  Result<BackgroundStatus> backupBackground(const Context& ctx, const BackupProfile& p);
  veltrin::Status setBackupSchedule(const Context& ctx, std::string_view module, std::string_view time, bool enabled,
                                    bool calendarOnly);
  // Refuses changes to pending transfer targets and takes the job locks of
  // every profile the save changes; the result releases them.
  Result<std::function<void()>> lockBackupChanges(const Settings& next, const Settings& previous) const;
  // Moves or removes the enabled tasks of changed profiles; the result puts
  // them back, the latest first.
  Result<std::function<veltrin::Status()>> updateBackupSchedules(const Settings& next, const Settings& previous);
  // One maintenance pass; true when a live run asks for another pass.
  bool rebindBackupSchedules(const Context& ctx);

  // ---- The previous product's transfer record (legacy_migration.cpp)
  // The record as stored; a missing file is an empty record.
  Result<legacyMigration> legacyMigrationState() const;
  // The record while the schedule takeover is owed (system profile, not
  // done), otherwise an empty record.
  Result<legacyMigration> pendingLegacyMigration() const;
  // Waits in 200 ms steps for the previous product's run lock; an absent
  // previous product counts as free. The release lets go of the lock.
  Result<std::function<void()>> waitLegacyBackupLock(const Context& ctx) const;

  // ---- The previous product's transfer (legacy_transfer.cpp, legacy_takeover.cpp)
  std::pair<LegacyBackupPreview, veltrin::Status> legacyBackup(const Context& ctx, std::string_view revision,
                                                               bool apply);
  Result<BackupProfile> decodeLegacyBackupProfile(const legacyBackupRow& row) const;
  // Reads the previous product's configuration into `rows` and the digest
  // of its text into `source`; the error when it is untrusted or unreadable.
  std::optional<Error> readLegacyConfig(std::vector<legacyBackupSettings>& rows, sha256::Digest& source) const;
  veltrin::Status importLegacyProfiles(const Context& ctx, Settings& s, legacyMigration& record,
                                       const std::vector<legacyBackupSettings>& rows, LegacyBackupPreview& preview,
                                       const jobs::LegacyBackupSchedule& task);
  veltrin::Status recordLegacySuccess(const legacyBackupSettings& row, const BackupProfile& p) const;
  // Refuses folders an enabled task of the interactive user's own profile
  // already backs up.
  veltrin::Status checkUserBackupScheduleConflicts(const Context& ctx, const std::vector<std::string>& folders) const;
  // The takeover; on a failure from the switch on, everything is rolled back.
  std::pair<bool, veltrin::Status> transferLegacySchedule(const Context& ctx, const Settings& s,
                                                          legacyMigration& record);

  // ---- Status (status.cpp)
  Result<JobStatus> backupProfileStatus(const Settings& s, std::string_view id) const;

  // ---- Backup runs (backup_runs.cpp)
  // A scheduled run records a start failure as the profile's state; an
  // interactive one only returns it.
  std::pair<backup::RunResult, veltrin::Status> runBackupProfile(const Context& ctx, std::string_view id,
                                                                 const BackupRequest& request, bool scheduled);
  // Checks the profile under mu_ and the settings lock and begins its job;
  // both locks are let go before it returns.
  Result<backupStart> startBackupProfile(std::string_view id, const BackupRequest& request, bool scheduled,
                                         const std::string& runId);
  // The destination checks of a run; a missing folder is created. For a
  // network folder `local` is its path through the connected share.
  veltrin::Status validateBackupRunDestination(const Settings& s, const BackupProfile& p,
                                               const std::optional<std::string>& local = std::nullopt) const;
  // The same checks once the share is reachable, under mu_ and the settings
  // lock.
  veltrin::Status validateNetworkBackupRunDestination(const BackupProfile& p, const std::string& local);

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

// The profile with exactly `id`, or the primary profile for an empty id;
// errBackupProfileNotFound when there is none.
Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id);

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::BackupRequest> {
  using T = veltrin::storage::BackupRequest;
  static constexpr auto fields = std::tuple{
      json::Field{"fullVerification", &T::fullVerification},
      json::Field{"forceFreshDump", &T::forceFreshDump},
      json::Field{"expectedServerUrl", &T::expectedServerUrl, json::OmitEmpty},
      json::Field{"expectedOutputDir", &T::expectedOutputDir, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::BackgroundStatus> {
  using T = veltrin::storage::BackgroundStatus;
  static constexpr auto fields = std::tuple{
      json::Field{"supported", &T::supported},
      json::Field{"enabled", &T::enabled},
  };
};
