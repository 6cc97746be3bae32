// The previous backup product's scheduled task "VeltrinBackupRun": its state
// read through the scheduler's tool, switched on and off, and watched for a
// running instance through the scripting host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "jobs/tasks.hpp"

namespace veltrin::jobs {

inline constexpr std::string_view kLegacyTaskName = "VeltrinBackupRun";

// The script the scripting host runs: the count of the task's running
// instances, without a line break. The stand-in host accepts exactly this.
inline constexpr std::string_view kLegacyRunningScript =
    "$ErrorActionPreference='Stop';$s=New-Object -ComObject Schedule.Service;$s.Connect();"
    "$t=$s.GetFolder('\\').GetTask('VeltrinBackupRun');[Console]::Out.Write(@($t.GetInstances(0)).Count)";

// The scripting host under the system folder.
std::string legacyPowerShellPath(std::string_view systemFolder);

// Its arguments after argv[0].
std::vector<std::string> legacyPowerShellArgs();

struct LegacyBackupSchedule {
  bool Exists = false;
  bool Enabled = false;
  std::string At;        // HH:MM of the calendar trigger
  std::string Identity;  // SHA-256 hex of command, arguments, start boundary and user id
};

// The task as it is stored, or Exists false when there is none. A task not
// in the accepted form (SYSTEM, "start=1", a command, a calendar trigger with
// a time) gives errLegacyTaskEdited.
Result<LegacyBackupSchedule> LegacyBackupScheduleState(const Context& ctx, const commandRunner& run);

// Switches the task and reads it back to confirm.
Status SetLegacyBackupSchedule(const Context& ctx, const commandRunner& run, bool enabled);

// Runs the scripting host and reads the instance count. The host is run
// through `host` (its output, or an exitCode error), bound to ctx.
using scriptRunner = std::function<Result<std::string>(const Context&)>;
Result<bool> LegacyBackupRunning(const Context& ctx, const scriptRunner& host);

// The scripting host of `systemFolder`, as an argument vector without a shell.
scriptRunner powerShellRunner(std::string systemFolder);

extern const Error errLegacyTaskEdited;
extern const Error errLegacyTaskMissing;
extern const Error errLegacyChangeUnconfirmed;
extern const Error errLegacyRunningUnknown;

}  // namespace veltrin::jobs
