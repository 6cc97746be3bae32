// Task definitions in the scheduler's XML: the worker command line a task
// runs, the definition the program registers (UTF-16LE with a byte-order
// mark), and the few fields it reads back from a stored task.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::jobs {

// One task's specification.
struct job {
  std::string name;     // the task name without its leading backslash
  std::string module;   // "archive", "backup" or "backup-<id>"
  std::string profile;  // the cleaned absolute profile folder
  std::string at;       // HH:MM of a daily backup; empty means "03:00"
  bool calendarOnly = false;
};

// The value quoted by the Windows command-line convention (the reverse of
// CommandLineToArgvW).
std::string quoteWindowsArg(std::string_view value);

// "--worker <module> --profile <quoted profile>".
std::string workerArguments(std::string_view module, std::string_view profile);

// The date and time of `t` in local time, "YYYY-MM-DDThh:mm:ss".
std::string localBoundary(std::time_t t);

// The next local time of day hh:mm strictly after `now` that exists on its
// day (a time skipped by a daylight-saving change moves on to the next day).
std::time_t nextBackupBoundary(std::time_t now, int hour, int minute);

// `value` escaped as XML character data; characters outside the XML range
// (and bytes that are not UTF-8) become U+FFFD.
std::string escapeXMLText(std::string_view value);

// UTF-8 to UTF-16LE (no mark); invalid input becomes U+FFFD.
std::string utf16le(std::string_view utf8);

// The definition of `j` run by `executable` as `userID`, with start
// boundaries from `now`: UTF-16LE bytes starting with FF FE.
std::string windowsDefinition(const job& j, std::string_view executable, std::string_view userID, bool system,
                              std::time_t now);

// The scheduler's output as UTF-8, whatever of UTF-16LE/BE (with or without a
// mark) or UTF-8 it came in.
std::string windowsXMLText(std::string_view output);

// What the program reads back from a task.
struct windowsTaskState {
  std::optional<bool> Enabled;
  std::string Command;
  std::string Args;
  std::string Daily;
  std::string UserID;

  bool isEnabled() const { return !Enabled.has_value() || *Enabled; }
  bool isSystem() const;
  bool hasSchedule(const job& j) const;
};

// Whether `userID` names the SYSTEM account.
bool isSystemUserID(std::string_view userID);

// Parses a task's XML (already UTF-8). Any failure gives
// "не удалось прочитать состояние задания Windows".
Result<windowsTaskState> parseWindowsTask(std::string_view utf8);

}  // namespace veltrin::jobs
