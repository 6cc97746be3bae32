// The peers the storage service drives, each behind one interface: the
// scheduled tasks of the backup profiles and of the archive, the two runs
// (the backup engine and the archive pull), the previous backup product, the
// backup server's code check, the running program, the system profile's
// backup folders, the signature enhancement and its clock, and the desktop's
// file manager. The process's own implementations are made here; tests give
// their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/archive_folder.hpp"
#include "archivepull/archivepull_run.hpp"
#include "backup/backup_run.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "jobs/legacy_schedule.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/tasks.hpp"
#include "platform/known_folders.hpp"
#include "storage/legacy_transfer.hpp"

namespace veltrin::storage {

// A backup profile's scheduled task as it is to be.
struct BackupTaskSetting {
  std::string_view module;      // "backup-<profile id>"
  std::string_view profile;     // the profile folder
  std::string_view executable;  // what the task starts
  std::string_view time;        // "HH:MM"
  bool enabled = false;
  bool calendarOnly = false;  // a daily start only, no start at logon
};

// The scheduled tasks of the backup profiles.
class BackupSchedules {
 public:
  virtual ~BackupSchedules() = default;
  // Whether such tasks can exist here at all.
  virtual bool supported() = 0;
  // Whether the task of (module, profile folder) exists and is on.
  virtual Result<bool> enabled(const Context& ctx, std::string_view module, std::string_view profile) = 0;
  virtual Status set(const Context& ctx, const BackupTaskSetting& task) = 0;
  // Points an enabled task at `executable` (and `time` when not empty);
  // false when there was no enabled task.
  virtual Result<bool> rebind(const Context& ctx, std::string_view module, std::string_view profile,
                              std::string_view executable, std::string_view time) = 0;
};

// The archive's own scheduled task.
class ArchiveSchedule {
 public:
  virtual ~ArchiveSchedule() = default;
  virtual Result<bool> enabled(const Context& ctx, std::string_view module, std::string_view profile) = 0;
  virtual Status setEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                            std::string_view executable, bool enabled) = 0;
  // Points an enabled task at `executable`; false when there was none.
  virtual Result<bool> rebind(const Context& ctx, std::string_view profile, std::string_view executable) = 0;
};

// The backup engine's run of one profile.
class BackupEngine {
 public:
  virtual ~BackupEngine() = default;
  virtual std::pair<backup::RunResult, Status> run(const Context& ctx, std::string_view server,
                                                   const std::string& accessCode, const std::string& destination,
                                                   const backup::RunOptions& options) = 0;
};

// The archive pull's run into one store.
class ArchivePull {
 public:
  virtual ~ArchivePull() = default;
  virtual archivepull::runOutcome run(const Context& ctx, const archivepull::Connection& conn,
                                      const archive::Store& store) = 0;
};

// The previous backup product and what its transfer stands on.
class PreviousBackupProduct {
 public:
  virtual ~PreviousBackupProduct() = default;
  // Its run lock, with its configuration lock when `includeConfig`; the
  // result lets go. errors::ErrNotExist when it is not installed,
  // filelock::ErrBusy while it runs or is being configured.
  virtual Result<std::function<void()>> lockRun(bool includeConfig) = 0;
  // Its scheduled task: as it is, switched, and whether an instance runs.
  virtual Result<jobs::LegacyBackupSchedule> taskState(const Context& ctx) = 0;
  virtual Status setTask(const Context& ctx, bool enabled) = 0;
  virtual Result<bool> taskRunning(const Context& ctx) = 0;
  // Prepares a local folder for runs as the machine account.
  virtual Status validateLocalDestination(const std::string& folder) = 0;
  // The running executable's platform facts; `partial` gets what was found
  // also when the result is an error.
  virtual Result<jobs::BackupEnvironment> environment(jobs::BackupEnvironment* partial) = 0;
  // The interactive user's own profile folder, and whether that user's own
  // task of (module, profile folder) is enabled in the user's task store.
  virtual Result<std::string> userProfileRoot() = 0;
  virtual Result<bool> userBackupEnabled(const Context& ctx, std::string_view module, std::string_view profile) = 0;
  // Writes the transfer's record, flushed.
  virtual Status writeRecord(const std::string& path, const legacyMigration& record) = 0;
};

// The backup server's check of an access code.
class BackupConnection {
 public:
  virtual ~BackupConnection() = default;
  virtual Status check(const Context& ctx, std::string_view server, const std::string& accessCode) = 0;
};

// The running program: the path its scheduled tasks start.
class RunningProgram {
 public:
  virtual ~RunningProgram() = default;
  virtual Result<std::string> executablePath() = 0;
};

// The local backup folders of a system profile.
class SystemDestinations {
 public:
  virtual ~SystemDestinations() = default;
  // Prepares `folder` for runs as the machine account.
  virtual Status prepare(const std::string& folder) = 0;
};

// The remote enhancement of a detached signature to a long one.
class SignatureEnhancement {
 public:
  virtual ~SignatureEnhancement() = default;
  // At `endpoint` with `accessCode`; the long signature.
  virtual Result<std::string> enhance(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                      std::string_view signature) = 0;
  // Relayed by the laboratory server at `endpoint`, with this computer's
  // `deviceToken`.
  virtual Result<std::string> enhanceAtVeltrin(const Context& ctx, std::string_view endpoint,
                                               std::string_view accessCode, std::string_view deviceToken,
                                               std::string_view signature) = 0;
};

// The clock of a batch-signing ticket's expiry.
class SigningClock {
 public:
  virtual ~SigningClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The desktop's file manager (only a process with a window has one).
class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Status openFolder(const std::string& path) = 0;
};

// The process's task scheduler.
std::shared_ptr<BackupSchedules> ProcessBackupSchedules();
std::shared_ptr<ArchiveSchedule> ProcessArchiveSchedule();
// Backup tasks over one scheduler of the caller's (a test's own store and
// tool).
std::shared_ptr<BackupSchedules> BackupSchedulesOver(jobs::TaskScheduler scheduler);

// backup::RunWithOptions over the folders `folders` gives at each run (the
// process's when it gives none).
std::shared_ptr<BackupEngine> ProcessBackupEngine(std::function<std::optional<platform::KnownFolders>()> folders);
// archivepull::Run.
std::shared_ptr<ArchivePull> ProcessArchivePull();
// The previous product installed beside the running program, over the
// folders `folders` gives at each call (its task through the scheduler's
// tool of their system folder).
std::shared_ptr<PreviousBackupProduct> ProcessPreviousBackupProduct(std::function<platform::KnownFolders()> folders);

// backup::CheckConnection.
std::shared_ptr<BackupConnection> ProcessBackupConnection();
// platform::RunningExecutable.
std::shared_ptr<RunningProgram> ProcessRunningProgram();
// jobs::BackupSystem over the folders `folders` gives at each call.
std::shared_ptr<SystemDestinations> ProcessSystemDestinations(std::function<platform::KnownFolders()> folders);
// signature::EnhanceRemote and signature::EnhanceAtVeltrin.
std::shared_ptr<SignatureEnhancement> ProcessSignatureEnhancement();
// std::chrono::steady_clock.
std::shared_ptr<SigningClock> ProcessSigningClock();

}  // namespace veltrin::storage
