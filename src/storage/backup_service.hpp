// BackupService: the backup half of an App. It keeps the backup profiles
// (their server codes and network folders), runs them, switches their
// scheduled tasks, reports their status and takes over the previous backup
// product's profiles and schedule. Its public methods are bound: the storage
// page calls them by name (backup_bindings.cpp). It reads and writes the
// settings through the Profile it shares with the archive service; of its
// own it holds its peers and the stops of the runs under way in this
// process.
//
// mu_ and backgroundMu_ in the comments below are the Profile's (core_.mu_,
// core_.backgroundMu_); the lock order is at the top of app.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_run.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "core/sha256.hpp"
#include "filelock/filelock.hpp"
#include "jobs/tasks.hpp"
#include "platform/network_shares.hpp"
#include "storage/job_state.hpp"
#include "storage/legacy_transfer.hpp"
#include "storage/profile.hpp"
#include "storage/seams.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

class App;

// Sentinels that callers test.
extern const Error errBackupProfileNotFound;  // "профиль резервного копирования не найден"
extern const Error errBackupEdition;  // "резервное копирование доступно в отдельной программе Veltrin"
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

// The peers a BackupService drives (AppPeers gives them).
struct BackupPeers {
  std::shared_ptr<BackupEngine> backupRun;
  std::shared_ptr<BackupConnection> backupConnection;
  std::shared_ptr<BackupSchedules> backupJobs;
  // The running program, which the scheduled tasks start.
  std::shared_ptr<RunningProgram> program;
  // A system profile's local backup folders, over the profile's folders.
  std::shared_ptr<SystemDestinations> systemDestinations;
  // The previous backup product, over the profile's folders.
  std::shared_ptr<PreviousBackupProduct> previousProduct;
  // The network-share layer (CIFS mounts).
  std::shared_ptr<platform::NetworkShares> networkShares;
};

class BackupService {
 public:
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // ---- Backup profiles (backup_profiles.cpp)
  // The server of a pasted setup key.
  Result<std::string> ReadBackupSetupKey(std::string_view value) const;
  // Whether the server answers the code (the stored one of profile `id`
  // when none is given).
  Status CheckBackupConnection(const Context& ctx, std::string_view id, std::string_view serverURL,
                               std::string_view accessCode);

  // ---- Scheduled tasks (backup_schedules.cpp)
  Result<BackgroundStatus> GetBackupProfileBackground(const Context& ctx, std::string_view id);
  Result<BackgroundStatus> SetBackupProfileBackground(const Context& ctx, std::string_view id, bool enabled);

  // ---- The previous product's transfer (legacy_import.cpp)
  // The platform facts for the page; never fails.
  BackupPlatformStatus GetBackupPlatformStatus();
  // The preview, and the import with the preview's revision. An import
  // whose schedule takeover failed returns the preview with the error.
  Result<LegacyBackupPreview> PreviewLegacyBackup(const Context& ctx);
  std::pair<LegacyBackupPreview, veltrin::Status> ImportLegacyBackup(const Context& ctx, std::string_view revision);

  // ---- Status (status.cpp)
  // One backup profile's status.
  Result<JobStatus> GetBackupProfileStatus(std::string_view id);

  // ---- Backup runs (backup_runs.cpp)
  // A run of the primary profile, and of the profile `id`. The counters
  // come back also when the run failed.
  std::pair<backup::RunResult, veltrin::Status> RunBackup(const Context& ctx, const BackupRequest& request);
  std::pair<backup::RunResult, veltrin::Status> RunBackupProfile(const Context& ctx, std::string_view id,
                                                                 const BackupRequest& request);
  // Stops the run of the profile `id` under way in this process, whatever
  // it waits for (the previous product, the share, the server): the run
  // ends as stopped by the person. No such run here: nothing happens.
  veltrin::Status StopBackupProfile(std::string_view id);

 private:
  // The App makes the service and calls the entry points of a settings save
  // and of the module status: normalizeBackupProfiles, lockBackupChanges,
  // updateBackupSchedules and backupProfileStatus.
  friend class App;
  friend void RunBackupScheduleMaintenance(const Context& ctx, App& app);
  friend veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module);
  // The tests' way in (tests/fakes/app_test_peer.hpp).
  friend class AppTestPeer;

  explicit BackupService(Profile& core) : core_(core) {}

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

  // ---- The previous product's transfer (legacy_import.cpp, legacy_takeover.cpp)
  std::pair<LegacyBackupPreview, veltrin::Status> legacyBackup(const Context& ctx, std::string_view revision,
                                                               bool apply);
  // legacyBackup's work once the background mutex, mu_ and the settings
  // lock are held.
  std::pair<LegacyBackupPreview, veltrin::Status> legacyBackupLocked(const Context& ctx, std::string_view revision,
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
  // The mark of a takeover under way, when there is one (see legacyTakeover).
  Result<std::optional<legacyTakeover>> legacyTakeoverMark() const;
  // Removes the mark, flushed; a missing one is no failure.
  veltrin::Status removeLegacyTakeoverMark() const;
  // At a start of the window and before a scheduled worker's run: a
  // takeover a killed process left under way is made again from the
  // record, as the transfer dialog makes it, under the settings lock held
  // from the look at the mark to its end, so one process finishes it and
  // the others find it finished; one that cannot be finished keeps its
  // mark with the reason, for the status to say.
  void resumeLegacyTakeover(const Context& ctx);

  // ---- Status (status.cpp)
  Result<JobStatus> backupProfileStatus(const Settings& s, std::string_view id) const;
  // What the status says in place of any profile's while a takeover of the
  // previous product's schedule is left unfinished.
  std::optional<JobStatus> unfinishedTakeover() const;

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

  Profile& core_;
  BackupPeers peers_;
  // The stops of the runs under way in this process, by the profile id the
  // run was asked for (and the id it resolved to); each run removes only its
  // own.
  Mutex runStopsMu_;
  std::map<std::string, std::shared_ptr<const CancelFunc>, std::less<>> runStops_ VELTRIN_GUARDED_BY(runStopsMu_);
};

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
