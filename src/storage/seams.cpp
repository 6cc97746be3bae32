/*
 * Connects the storage service's abstract peers to the process's real ones: scheduled tasks,
 * backup and archive runs, the previous product, signature enhancement and a clock. The classes
 * stay private to this file, so callers get them through the factory functions at the end as
 * shared pointers to the interfaces. Most methods forward their arguments and hand back the
 * callee's result or error unchanged. Where known folders are needed, the object keeps a function
 * that supplies them and calls it anew for each operation, so a change in the folders takes effect
 * without rebuilding the object.
 */
#include "storage/seams.hpp"

#include "backup/harbrix_client.hpp"
#include "jobs/legacy_backup.hpp"
#include "platform/executable.hpp"
#include "signature/enhance.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {

namespace {

// The backup tasks of one scheduler, or of the process's when none is given.
class schedulerBackupTasks final : public BackupSchedules {
 public:
  // An empty optional is a valid argument: it makes each method below use the free functions of
  // jobs instead of a scheduler object.
  explicit schedulerBackupTasks(std::optional<jobs::TaskScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  // A scheduler given by the caller counts as supported without asking jobs::Supported(), so its
  // tasks can be driven even where the process's own check would say no.
  bool supported() override { return scheduler_ ? true : jobs::Supported(); }
  Result<bool> enabled(const Context& ctx, std::string_view module, std::string_view profile) override {
    return scheduler_ ? scheduler_->Enabled(ctx, module, profile) : jobs::Enabled(ctx, module, profile);
  }
  // The setting holds string views, so the texts behind t must stay alive until this call returns.
  // Both branches pass the same seven values in the same order; a field added to BackupTaskSetting
  // has to be passed on in both.
  Status set(const Context& ctx, const BackupTaskSetting& t) override {
    if (scheduler_) {
      return scheduler_->SetEnabledAt(ctx, t.module, t.profile, t.executable, t.time, t.enabled, t.calendarOnly);
    }
    return jobs::SetEnabledAt(ctx, t.module, t.profile, t.executable, t.time, t.enabled, t.calendarOnly);
  }
  Result<bool> rebind(const Context& ctx, std::string_view module, std::string_view profile,
                      std::string_view executable, std::string_view time) override {
    if (scheduler_) return scheduler_->RebindEnabledBackup(ctx, module, profile, executable, time);
    return jobs::RebindEnabledBackup(ctx, module, profile, executable, time);
  }

 private:
  // Const, so the choice between scheduler and process is fixed for the object's life. It also
  // means that the scheduler is reached as a const object, so the methods called through it must
  // be const.
  const std::optional<jobs::TaskScheduler> scheduler_;
};

// Keeps no state, and unlike the backup tasks it has no variant over a caller's scheduler: each
// call goes to the process's own functions in jobs.
class processArchiveTask final : public ArchiveSchedule {
 public:
  Result<bool> enabled(const Context& ctx, std::string_view module, std::string_view profile) override {
    return jobs::Enabled(ctx, module, profile);
  }
  Status setEnabled(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                    bool on) override {
    return jobs::SetEnabled(ctx, module, profile, executable, on);
  }
  // No module is passed here, while enabled and setEnabled both take one;
  // jobs::RebindEnabledArchive gets the profile and the executable alone.
  Result<bool> rebind(const Context& ctx, std::string_view profile, std::string_view executable) override {
    return jobs::RebindEnabledArchive(ctx, profile, executable);
  }
};

class processBackupEngine final : public BackupEngine {
 public:
  explicit processBackupEngine(std::function<std::optional<platform::KnownFolders>()> folders)
      : folders_(std::move(folders)) {}
  std::pair<backup::RunResult, Status> run(const Context& ctx, std::string_view server, const std::string& accessCode,
                                           const std::string& destination, const backup::RunOptions& options) override {
    backup::RunEnvironment env;
    // Two levels of absence are allowed: folders_ may hold no function, and the function may
    // return no folders. The check is needed because calling an empty std::function throws
    // std::bad_function_call.
    if (folders_) env.folders = folders_();
    return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
  }

 private:
  // Called once per run, so two runs of the same engine may work over different folders.
  const std::function<std::optional<platform::KnownFolders>()> folders_;
};

class processArchivePull final : public ArchivePull {
 public:
  archivepull::runOutcome run(const Context& ctx, const archivepull::Connection& conn,
                              const archive::Store& store) override {
    return archivepull::Run(ctx, conn, store);
  }
};

// Joins several sources behind one interface: jobs for the lock, the task and the environment,
// platform for the executable's path, and this module's own helpers for the interactive user and
// the record. Methods that need folders call folders_ without a check, so the object must be built
// with a callable function.
class processPreviousProduct final : public PreviousBackupProduct {
 public:
  explicit processPreviousProduct(std::function<platform::KnownFolders()> folders) : folders_(std::move(folders)) {}

  Result<std::function<void()>> lockRun(bool includeConfig) override {
    return jobs::LockLegacyBackupRun(folders_(), includeConfig);
  }
  Result<jobs::LegacyBackupSchedule> taskState(const Context& ctx) override {
    // The task's state is read, and below switched, through a schtasks runner made for the current
    // system folder on each call; no runner is kept between calls.
    return jobs::LegacyBackupScheduleState(ctx, jobs::schtasksRunner(folders_().System()));
  }
  Status setTask(const Context& ctx, bool enabled) override {
    return jobs::SetLegacyBackupSchedule(ctx, jobs::schtasksRunner(folders_().System()), enabled);
  }
  Result<bool> taskRunning(const Context& ctx) override {
    // Whether an instance is running is asked through PowerShell, not through the schtasks runner
    // that the state and the switch use.
    return jobs::LegacyBackupRunning(ctx, jobs::powerShellRunner(folders_().System()));
  }
  // Goes straight to jobs without folders_, unlike processSystemDestinations::prepare, which
  // builds a BackupSystem over the supplied folders.
  Status validateLocalDestination(const std::string& folder) override {
    return jobs::PrepareBackupSystemDestination(folder);
  }
  Result<jobs::BackupEnvironment> environment(jobs::BackupEnvironment* partial) override {
    // The executable's path comes first because Environment needs it. If it can't be found, the
    // method returns that error and partial is left untouched.
    auto exe = platform::RunningExecutable();
    if (!exe) return Fail(exe.error());
    return jobs::BackupSystem(folders_()).Environment(*exe, partial);
  }
  Result<std::string> userProfileRoot() override { return defaultUserProfileRoot(); }
  Result<bool> userBackupEnabled(const Context& ctx, std::string_view module, std::string_view profile) override {
    // The user has to be identified before the lookup, since the task is searched for under that
    // uid. Failure to identify the user is returned as an error and not as false, so a caller can
    // tell "unknown" from "not enabled".
    auto uid = interactiveUser();
    if (!uid) return Fail(uid.error());
    return userBackupTaskEnabled(ctx, folders_().System(), *uid, module, profile);
  }
  Status writeRecord(const std::string& path, const legacyMigration& record) override {
    return writeJSONFile(path, record, true);
  }

 private:
  const std::function<platform::KnownFolders()> folders_;
};

class processBackupConnection final : public BackupConnection {
 public:
  Status check(const Context& ctx, std::string_view server, const std::string& accessCode) override {
    return backup::CheckConnection(ctx, server, accessCode);
  }
};

class processRunningProgram final : public RunningProgram {
 public:
  Result<std::string> executablePath() override { return platform::RunningExecutable(); }
};

// As in processPreviousProduct, folders_ is called unchecked and must hold a function.
class processSystemDestinations final : public SystemDestinations {
 public:
  explicit processSystemDestinations(std::function<platform::KnownFolders()> folders) : folders_(std::move(folders)) {}
  Status prepare(const std::string& folder) override {
    return jobs::BackupSystem(folders_()).PrepareDestination(folder);
  }

 private:
  const std::function<platform::KnownFolders()> folders_;
};

class processSignatureEnhancement final : public SignatureEnhancement {
 public:
  Result<std::string> enhance(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                              std::string_view signature) override {
    return signature::EnhanceRemote(ctx, endpoint, accessCode, signature);
  }
  Result<std::string> enhanceAtVeltrin(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                       std::string_view deviceToken, std::string_view signature) override {
    return signature::EnhanceAtVeltrin(ctx, endpoint, accessCode, deviceToken, signature);
  }
};

class processSigningClock final : public SigningClock {
 public:
  // A steady clock never goes backwards and ignores changes of the system time, so a ticket's
  // lifetime can't be stretched or cut by setting the clock. Its time points are fit for measuring
  // intervals, not for showing or storing as dates.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<PreviousBackupProduct> ProcessPreviousBackupProduct(std::function<platform::KnownFolders()> folders) {
  return std::make_shared<processPreviousProduct>(std::move(folders));
}

std::shared_ptr<BackupSchedules> ProcessBackupSchedules() {
  // The nullopt is what selects the process's own tasks in schedulerBackupTasks.
  return std::make_shared<schedulerBackupTasks>(std::nullopt);
}

std::shared_ptr<ArchiveSchedule> ProcessArchiveSchedule() { return std::make_shared<processArchiveTask>(); }

std::shared_ptr<BackupSchedules> BackupSchedulesOver(jobs::TaskScheduler scheduler) {
  // The scheduler is moved into the object, which from then on owns it; the caller's argument
  // isn't referred to later.
  return std::make_shared<schedulerBackupTasks>(std::move(scheduler));
}

// An empty function is accepted here, unlike in ProcessPreviousBackupProduct and
// ProcessSystemDestinations.
std::shared_ptr<BackupEngine> ProcessBackupEngine(std::function<std::optional<platform::KnownFolders>()> folders) {
  return std::make_shared<processBackupEngine>(std::move(folders));
}

std::shared_ptr<ArchivePull> ProcessArchivePull() { return std::make_shared<processArchivePull>(); }

std::shared_ptr<BackupConnection> ProcessBackupConnection() { return std::make_shared<processBackupConnection>(); }

std::shared_ptr<RunningProgram> ProcessRunningProgram() { return std::make_shared<processRunningProgram>(); }

std::shared_ptr<SystemDestinations> ProcessSystemDestinations(std::function<platform::KnownFolders()> folders) {
  return std::make_shared<processSystemDestinations>(std::move(folders));
}

std::shared_ptr<SignatureEnhancement> ProcessSignatureEnhancement() {
  return std::make_shared<processSignatureEnhancement>();
}

std::shared_ptr<SigningClock> ProcessSigningClock() { return std::make_shared<processSigningClock>(); }

}  // namespace veltrin::storage
