// The scheduled tasks that start the program's headless worker: one archive
// task per profile folder, repeating every 5 minutes, and one daily task per
// backup profile. Tasks are kept through the scheduler's command-line tool
// (schtasks.exe in the system folder), one definition per (module, profile).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "jobs/task_xml.hpp"

namespace veltrin::jobs {

// A platform without a task scheduler; never returned here.
extern const Error ErrUnsupported;

// Every change of a task, within this process, runs under this mutex.
extern Mutex changeMu;

// The module of a backup profile id: "backup" for "default", else
// "backup-" + id.
Result<std::string> BackupModule(std::string_view id);
// The id of a backup module, or nothing for any other name.
std::optional<std::string> BackupProfileID(std::string_view module);
// Exactly "HH:MM" with 00-23 and 00-59.
bool ValidBackupTime(std::string_view value);

// An absolute POSIX path without control characters, lexically cleaned
// ("/data/./p/" -> "/data/p"); otherwise "требуется абсолютный путь".
Result<std::string> cleanAbsolutePath(std::string_view path);

// The task name of (module, cleaned profile), without the leading backslash.
std::string taskName(std::string_view module, std::string_view cleanedProfile);

Result<job> jobSpec(std::string_view module, std::string_view profile);

// A process exit code as an error: "код завершения 0x%08X".
struct exitCode {
  uint32_t code = 0;
  std::string reason;  // the tool's own reason, "" when it gave none
};
Error exitCodeError(uint32_t code);
// The same with the tool's reason: "код завершения 0x%08X: <reason>" (the
// plain form when `reason` is empty).
Error exitCodeError(uint32_t code, std::string_view reason);
// What a failing tool wrote on its standard error as one line to show: its
// last non-empty line, without the tool's "ERROR: " mark, cut to 1500
// bytes, control characters and broken UTF-8 replaced.
std::string toolReason(std::string_view err);
// `err` shown as the scheduler that did not answer within `limit` when it is
// that limit's deadline (not the caller's `ctx`), with what to do; otherwise
// `err` unchanged.
Error schedulerLimitError(const Error& err, const Context& ctx, std::chrono::milliseconds limit);
// The exit code carried by `err`, if it is one.
std::optional<uint32_t> exitCodeOf(const Error& err);

// Runs the scheduler's tool with the arguments; its standard output or the
// error (an exitCode error for a non-zero exit).
using commandRunner = std::function<Result<std::string>(const Context&, const std::vector<std::string>&)>;

// Runs the system tool `path` with argv (argv[0] its name) through the
// child-process runner and returns its standard output; standard error is
// kept apart. A non-zero exit is an exitCode error (a signal counts as 128 +
// its number); an empty `systemFolder` means the folder was not found.
Result<std::string> runSystemTool(const Context& ctx, std::string_view systemFolder, std::string path,
                                  std::vector<std::string> argv);

// schtasks.exe in `systemFolder`, run through runSystemTool.
commandRunner schtasksRunner(std::string systemFolder);

// Whether a backup worker of (executable, profile) runs as SYSTEM.
using workerValidator = std::function<Result<bool>(const std::string& executable, const std::string& profile)>;

// What the task operations stand on; tests pass their own.
struct TaskEnvironment {
  commandRunner run;
  workerValidator validateBackupWorker;
  // The SID string of the process's user.
  std::function<Result<std::string>()> currentUserSID;
  std::string tempFolder;  // for a user task's temporary definition (in a private folder of its own)
  // Whether a program that a task run as root will start is out of every
  // other user's reach; unset: trustedExecutablePath.
  std::function<Status(const std::string& executable)> checkRootExecutable;
  // Whether the profile of an archive task run as root is out of every
  // other user's reach; unset: trustedArchiveProfile.
  std::function<Status(const std::string& profile)> checkRootProfile;
};

// The operations over one environment.
class TaskScheduler {
 public:
  explicit TaskScheduler(TaskEnvironment env) : env_(std::move(env)) {}

  Result<bool> Enabled(const Context& ctx, std::string_view module, std::string_view profile) const;
  Status SetEnabledAt(const Context& ctx, std::string_view module, std::string_view profile,
                      std::string_view executable, std::string_view at, bool enabled, bool calendarOnly) const;
  Status SetEnabled(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                    bool enabled) const;
  Result<bool> RebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                   std::string_view executable, std::string_view at) const;
  Result<bool> RebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable) const;
  Result<bool> rebindEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                             std::string_view executable, std::string_view at) const;

  // The stored task, or nothing when it is absent.
  Result<std::optional<windowsTaskState>> query(const Context& ctx, const job& j) const;

 private:
  Result<bool> decideSystem(const job& j, const std::string& executable) const;
  bool matches(const windowsTaskState& st, const job& j, const std::string& executable,
               const std::string& userID) const;
  Result<std::string> userIDFor(bool system) const;
  // A task of `j` with this user id that would start `executable` is safe
  // to register.
  Status checkRunsSafely(const job& j, const std::string& executable, const std::string& userID) const;
  Status install(const Context& ctx, const job& j, const std::string& executable, bool system) const
      VELTRIN_REQUIRES(changeMu);

  TaskEnvironment env_;
};

// The environment of the running process: schtasks.exe from the system
// folder, the protected-profile rules, the process's account.
TaskEnvironment ProcessTaskEnvironment();

// The SID string of `euid`: "S-1-5-18" for root, else "S-1-22-1-<uid>".
std::string userSID(uid_t euid);

Result<bool> Enabled(const Context& ctx, std::string_view module, std::string_view profile);
Status SetEnabledAt(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                    std::string_view at, bool enabled, bool calendarOnly);
Status SetEnabled(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                  bool enabled);
Result<bool> RebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                 std::string_view executable, std::string_view at);
Result<bool> RebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable);
inline bool Supported() { return true; }

}  // namespace veltrin::jobs
