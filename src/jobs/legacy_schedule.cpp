/*
 * Reads the previous product's task through the scheduler's tool, reduces it to a time, a switch
 * and a fingerprint, and changes the switch by reading, changing and reading again. Whether the
 * task is running is asked separately, by parsing the count a PowerShell script prints. No state
 * is kept between calls, and both tools are reached through runners the caller supplies.
 */
#include "jobs/legacy_schedule.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "jobs/system_profile.hpp"
#include "platform/child_process.hpp"

namespace veltrin::jobs {

const Error errLegacyTaskEdited("задание VeltrinBackupRun изменено вручную, проверьте его в Планировщике");
const Error errLegacyTaskMissing("прежнее задание VeltrinBackupRun не найдено");
const Error errLegacyChangeUnconfirmed("Windows не подтвердил изменение прежнего расписания");
const Error errLegacyRunningUnknown("Планировщик вернул неизвестное состояние прежнего Harbrix");

std::string legacyPowerShellPath(std::string_view systemFolder) {
  return std::string(systemFolder) + "/WindowsPowerShell/v1.0/powershell.exe";
}

std::vector<std::string> legacyPowerShellArgs() {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kLegacyRunningScript)};
}

namespace {

bool acceptedForm(const windowsTaskState& st) {
  // The length test must come before the substr: the time sits at offset 11, so
  // "YYYY-MM-DDT03:30:00" yields "03:30". LegacyBackupScheduleState cuts the same five characters
  // and relies on this check having passed.
  return st.isSystem() && text::EqualFold(text::TrimSpace(st.Args), "start=1") && !st.Command.empty() &&
         st.Daily.size() >= 16 && ValidBackupTime(std::string_view(st.Daily).substr(11, 5));
}

}  // namespace

Result<LegacyBackupSchedule> LegacyBackupScheduleState(const Context& ctx, const commandRunner& run) {
  TaskEnvironment env;
  env.run = run;
  job j;
  j.name = std::string(kLegacyTaskName);
  auto st = TaskScheduler(env).query(ctx, j);
  if (!st) return Fail(st.error());
  LegacyBackupSchedule out;
  if (!st->has_value()) return out;
  const auto& t = **st;
  if (!acceptedForm(t)) return Fail(errLegacyTaskEdited);
  out.Exists = true;
  out.Enabled = t.isEnabled();
  out.At = t.Daily.substr(11, 5);
  // The NUL between parts keeps their borders in the hash, so "ab" + "c" and "a" + "bc" differ.
  // Enabled is left out, so the switch alone does not alter the identity.
  std::string joined = t.Command;
  for (const auto* part : {&t.Args, &t.Daily, &t.UserID}) {
    joined.push_back('\0');
    joined += *part;
  }
  out.Identity = sha256::ToHex(sha256::Sum(joined));
  return out;
}

Status SetLegacyBackupSchedule(const Context& ctx, const commandRunner& run, bool enabled) {
  auto st = LegacyBackupScheduleState(ctx, run);
  if (!st) return Fail(st.error());
  if (!st->Exists) return Fail(errLegacyTaskMissing);
  // A task already in the wanted state is left alone, without running the change command.
  if (st->Enabled == enabled) return {};
  auto out = run(ctx, {"/change", "/tn", "\\" + std::string(kLegacyTaskName), enabled ? "/enable" : "/disable"});
  if (!out) return Fail(errors::Wrap(out.error(), "не удалось изменить прежнее расписание Harbrix"));
  // The tool's success is not taken as proof: a task that has vanished or kept its old state
  // counts as unconfirmed.
  auto again = LegacyBackupScheduleState(ctx, run);
  if (!again) return Fail(again.error());
  if (!again->Exists || again->Enabled != enabled) {
    return Fail(errors::WithUserText(errLegacyChangeUnconfirmed,
                                     "планировщик заданий не подтвердил изменение прежнего расписания"));
  }
  return {};
}

Result<bool> LegacyBackupRunning(const Context& ctx, const scriptRunner& host) {
  auto out = host(ctx);
  if (!out) return Fail(errors::Wrap(out.error(), "не удалось проверить запуски прежнего Harbrix"));
  auto s = text::TrimSpace(*out);
  if (s.empty()) return Fail(errLegacyRunningUnknown);
  long long n = 0;
  // Digits only, because from_chars would accept a minus sign: "0" gives false, "2" gives true,
  // "-1" is an unknown state. A number too large for long long fails in from_chars below and is
  // unknown too.
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(errLegacyRunningUnknown);
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return Fail(errLegacyRunningUnknown);
  return n > 0;
}

scriptRunner powerShellRunner(std::string systemFolder) {
  // The folder is captured by value, as the runner outlives this call.
  return [systemFolder](const Context& ctx) -> Result<std::string> {
    std::vector<std::string> argv{"powershell.exe"};
    for (auto& a : legacyPowerShellArgs()) argv.push_back(std::move(a));
    // An empty system folder is passed on as an empty program path, not as
    // "/WindowsPowerShell/..." under the root.
    return runSystemTool(ctx, systemFolder, systemFolder.empty() ? "" : legacyPowerShellPath(systemFolder),
                         std::move(argv));
  };
}

}  // namespace veltrin::jobs
