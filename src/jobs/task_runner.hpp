// When a stored task is due: the part of the task runner (tools/taskd) that
// reads a definition's triggers and settings and decides, for one pass at a
// given time, whether the task starts.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace veltrin::jobs {

struct taskTriggers {
  bool registration = false;              // RegistrationTrigger
  std::optional<std::time_t> timeStart;   // TimeTrigger StartBoundary
  long repeatSeconds = 0;                 // its Repetition Interval (PTnM, PTnH, PTnS)
  std::optional<std::time_t> dailyStart;  // CalendarTrigger StartBoundary, daily
  bool enabled = true;                    // Settings/Enabled
  bool startWhenAvailable = false;        // Settings/StartWhenAvailable
  std::string command;                    // Actions/Exec/Command
  std::string arguments;                  // Actions/Exec/Arguments
};

// The triggers of a definition (UTF-8).
Result<taskTriggers> parseTaskTriggers(std::string_view utf8);

// "YYYY-MM-DDThh:mm:ss" read as local time.
std::optional<std::time_t> parseLocalBoundary(std::string_view text);

// What the runner remembers of a task between passes.
struct taskRecord {
  std::string registered;   // the identity of the definition whose registration run was made
  std::time_t lastDue = 0;  // the latest due time a run was started (or ignored) for
};

// The due time a pass at `now` starts the task for, or nothing. A
// registration run is due once per definition (`identity`); a time or daily
// trigger is due for its latest due time not after `now` that is later than
// the last one handled, so a missed run happens once; without
// StartWhenAvailable a run whose time passed more than a pass's slack
// (kMissedAfter) before `now` is dropped.
inline constexpr std::time_t kMissedAfter = 60;
std::optional<std::time_t> dueAt(const taskTriggers& t, const taskRecord& rec, std::string_view identity,
                                 std::time_t now);

// A command line split as CommandLineToArgvW splits it (the reverse of
// quoteWindowsArg).
std::vector<std::string> splitWindowsArgs(std::string_view line);

// The stand-in task tools' "schtasks.conf" beside the running program, as
// "name=value" lines. Refused unless it is a regular file owned by root or
// the user and writable by nobody else.
Result<std::map<std::string, std::string>> readStandInConfig();
// The same rules for a configuration file at `path`.
Result<std::map<std::string, std::string>> readStandInConfigAt(const std::string& path);

// The task store of `uid` under that configuration. Root's is "system". A
// user's is "<users>/<uid>" when root made it for the user there (the users
// folder root's and writable by nobody else, the store the user's alone);
// otherwise ".local/share/veltrin-tasks" in the user's home ($HOME, else the
// account's), made with mode 0700 when `create`. Nothing another user can
// create decides where a user's store is, so nobody can block it.
Result<std::string> taskStoreFor(const std::map<std::string, std::string>& conf, uid_t uid, bool create);

}  // namespace veltrin::jobs
