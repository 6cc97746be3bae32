// The backup profiles' scheduled tasks: the page's switch, keeping the tasks
// in step with a settings save (and putting them back when the save fails),
// and the maintenance that points them at the running executable.
#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "jobs/tasks.hpp"
#include "platform/executable.hpp"
#include "storage/app.hpp"
#include "storage/backup_network.hpp"
#include "storage/folders.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

// Both the page's switch and lockBackupChanges return this, so neither route can alter a profile
// whose schedule takeover is still owed.
const Error errLegacySchedulePending("завершите перенос расписания прежнего Harbrix перед изменением этого профиля");

namespace {

// The result points into `s`, so it is valid only while that Settings and its profile list stay
// unchanged. Null covers both a missing list and an unknown id.
const BackupProfile* findProfile(const Settings& s, std::string_view id) {
  if (!s.backupProfiles) return nullptr;
  for (const BackupProfile& p : *s.backupProfiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

bool isPendingTarget(const std::vector<legacyScheduleTarget>& targets, std::string_view id) {
  for (const auto& t : targets) {
    if (t.id == id) return true;
  }
  return false;
}

// A fresh context the caller cannot cancel, for task changes that must not
// stop halfway.
std::pair<Context, CancelFunc> taskContext() { return WithTimeout(Context::Background(), 25s); }

}  // namespace

// The executable path is looked up on every call, so a task is written with the path of the
// program running now. The page's switch passes calendarOnly as false; a settings save and its
// rollback pass true.
Status BackupService::setBackupSchedule(const Context& ctx, std::string_view module, std::string_view time,
                                        bool enabled, bool calendarOnly) {
  auto exe = peers_.program->executablePath();
  if (!exe) return Fail(exe.error());
  return peers_.backupJobs->set(ctx, {.module = module,
                                      .profile = core_.root_,
                                      .executable = *exe,
                                      .time = time,
                                      .enabled = enabled,
                                      .calendarOnly = calendarOnly});
}

Result<BackgroundStatus> BackupService::backupBackground(const Context& ctx, const BackupProfile& p) {
  if (!peers_.backupJobs->supported()) return BackgroundStatus{};
  auto module = jobs::BackupModule(p.id);
  if (!module) return Fail(module.error());
  auto [limited, cancel] = WithTimeout(ctx, 10s);
  auto on = peers_.backupJobs->enabled(limited, *module, core_.root_);
  cancel();
  if (!on) return Fail(jobs::schedulerLimitError(on.error(), ctx, 10s));
  return BackgroundStatus{.supported = true, .enabled = *on};
}

Result<BackgroundStatus> BackupService::GetBackupProfileBackground(const Context& ctx, std::string_view id) {
  if (!HasBackup(core_.edition_)) return Fail(errBackupEdition);
  Settings s;
  {
    // The lock covers just the settings read. The scheduler query below works on the copy, so a
    // slow scheduler does not keep mu_ held.
    MutexLock lock(core_.mu_);
    auto read = core_.readSettings();
    if (!read) return Fail(read.error());
    s = std::move(*read);
  }
  auto p = backupProfileOrError(s, id);
  if (!p) {
    // An empty id asks for the primary profile. Having none yet is a normal state for the page and
    // reads as switched off, while an unknown explicit id stays an error.
    if (!id.empty()) return Fail(p.error());
    return BackgroundStatus{.supported = peers_.backupJobs->supported(), .enabled = false};
  }
  return backupBackground(ctx, *p);
}

Result<BackgroundStatus> BackupService::SetBackupProfileBackground(const Context& ctx, std::string_view id,
                                                                   bool enabled) {
  if (!HasBackup(core_.edition_)) return Fail(errBackupEdition);
  if (!peers_.backupJobs->supported()) return Fail(jobs::ErrUnsupported);
  // The order is backgroundMu_, mu_, then the settings lock, as in rebindBackupSchedules; taking
  // them in another order risks a deadlock.
  MutexLock background(core_.backgroundMu_);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(ctx);
  if (!settingsLock) return Fail(settingsLock.error());
  auto s = core_.readSettings();
  if (!s) return Fail(s.error());
  auto p = backupProfileOrError(*s, id);
  if (!p) return Fail(p.error());
  auto pending = pendingLegacyMigration();
  if (!pending) return Fail(pending.error());
  // This compares the resolved p->id, because `id` may be empty when the primary profile is meant.
  if (isPendingTarget(pending->targets, p->id)) return Fail(errLegacySchedulePending);
  // Only switching on needs a complete profile; switching off is let through, so a task can still
  // be removed after the module was disabled.
  if (enabled && (!s->backupEnabled || !p->configured())) {
    return Fail("сначала включите модуль и сохраните адрес, папку и ключ профиля");
  }
  auto module = jobs::BackupModule(p->id);
  if (!module) return Fail(module.error());
  auto job = lockBackupProfileJob(core_.root_, *module);
  if (!job) return Fail(job.error());
  auto [limited, cancel] = WithTimeout(ctx, 25s);
  if (auto ok = setBackupSchedule(limited, *module, p->scheduleTime, enabled, false); !ok) {
    cancel();
    return Fail(ok.error());
  }
  // The answer is read back from the scheduler instead of echoing `enabled`, and shares what is
  // left of the 25 seconds with the change itself.
  auto result = backupBackground(limited, *p);
  cancel();
  return result;
}

// Works in two stages: first it refuses a save that would alter a pending takeover target, then it
// collects job locks for the existing profiles the save affects. Profiles that appear only in
// `next` get no lock here.
Result<std::function<void()>> BackupService::lockBackupChanges(const Settings& next, const Settings& previous) const {
  auto pending = pendingLegacyMigration();
  if (!pending) return Fail(pending.error());
  for (const auto& t : pending->targets) {
    const BackupProfile* p = findProfile(next, t.id);
    if (!p || !p->configured() || p->scheduleTime != t.time) return Fail(errLegacySchedulePending);
    auto module = jobs::BackupModule(t.id);
    if (!module) return Fail(module.error());
    // Just the server and folder are filled in, so the scope compared with the recorded one
    // reflects those two values of the new profile.
    Settings scope;
    scope.backupServer = p->serverUrl;
    scope.backupDestination = p->outputDir;
    if (jobScope(*module, scope) != t.scope) return Fail(errLegacySchedulePending);
  }

  std::optional<std::string> movedBase;
  if (next.archiveFolder != previous.archiveFolder) {
    auto base = core_.archiveFolder(next);
    if (!base) return Fail(base.error());
    movedBase = std::move(*base);
  }

  // std::function needs a copyable callable, so the locks sit behind a shared pointer and every
  // copy of the returned function refers to the same set.
  auto held = std::make_shared<std::vector<filelock::Release>>();
  if (previous.backupProfiles) {
    for (const BackupProfile& old : *previous.backupProfiles) {
      const BackupProfile* now = findProfile(next, old.id);
      // Turning the module off counts as a change to every previous profile, even one whose own
      // fields are identical; turning it on does not.
      bool changed = !now || now->serverUrl != old.serverUrl || now->outputDir != old.outputDir ||
                     now->scheduleTime != old.scheduleTime || (previous.backupEnabled && !next.backupEnabled);
      // An otherwise untouched profile still needs its lock when the archive folder moves to a
      // place overlapping its backup folder.
      if (!changed && movedBase) {
        auto folder = backupSettingsFolder(old.outputDir);
        if (!folder) return Fail(folder.error());
        changed = !folder->empty() && overlapFolders(*folder, *movedBase);
      }
      if (!changed) continue;
      auto module = jobs::BackupModule(old.id);
      if (!module) return Fail(module.error());
      auto lock = lockBackupProfileJob(core_.root_, *module);
      if (!lock) return Fail(lock.error());
      held->push_back(std::move(*lock));
    }
  }
  return std::function<void()>([held] {
    for (auto& r : *held) r();
  });
}

Result<std::function<Status()>> BackupService::updateBackupSchedules(const Settings& next, const Settings& previous) {
  struct moved {
    std::string module;
    std::string oldTime;
  };
  auto list = std::make_shared<std::vector<moved>>();
  // `list` is shared because it is filled after this lambda is made and read when the caller runs
  // it. The captured `this` means the function must not outlive the service.
  auto rollback = [this, list]() -> Status {
    if (list->empty()) return {};
    // A new 25-second limit is used, since the forward pass may have failed precisely because its
    // own ran out.
    auto [ctx, cancel] = taskContext();
    std::vector<Error> errs;
    // One failed restore does not stop the others; the errors are joined at the end.
    for (auto it = list->rbegin(); it != list->rend(); ++it) {
      if (auto ok = setBackupSchedule(ctx, it->module, it->oldTime, true, true); !ok) errs.push_back(ok.error());
    }
    cancel();
    if (errs.empty()) return {};
    return Fail(errors::Join(std::move(errs)));
  };
  if (!peers_.backupJobs->supported() || !previous.backupProfiles) {
    return std::function<Status()>(rollback);
  }

  auto [ctx, cancel] = taskContext();
  auto fail = [&](Error err) -> Result<std::function<Status()>> {
    cancel();
    std::vector<Error> errs{std::move(err)};
    if (auto undone = rollback(); !undone) errs.push_back(undone.error());
    return Fail(errors::Join(std::move(errs)));
  };
  for (const BackupProfile& old : *previous.backupProfiles) {
    const BackupProfile* now = findProfile(next, old.id);
    bool configuredNow = now && next.backupEnabled && now->configured();
    bool configuredBefore = previous.backupEnabled && old.configured();
    bool sameTime = now && now->scheduleTime == old.scheduleTime;
    // With the time unchanged, only a profile that stops being configured goes on. Moving 02:00 to
    // 03:00 goes on too, as does a deleted profile, for which sameTime is false.
    if (sameTime && !(configuredBefore && !configuredNow)) continue;
    auto module = jobs::BackupModule(old.id);
    if (!module) return fail(module.error());
    auto on = peers_.backupJobs->enabled(ctx, *module, core_.root_);
    if (!on) return fail(on.error());
    // A task that is off stays off: a save never switches one on, which is why the rollback can
    // restore every entry as enabled.
    if (!*on) continue;
    // Recorded before the change, so a change that fails partway is undone as well.
    list->push_back({*module, old.scheduleTime});
    if (auto ok = setBackupSchedule(ctx, *module, now ? now->scheduleTime : "", configuredNow, true); !ok) {
      return fail(ok.error());
    }
  }
  cancel();
  return std::function<Status()>(rollback);
}

// True means a profile was skipped because its job was running. Other failures are logged and do
// not ask for another pass by themselves.
bool BackupService::rebindBackupSchedules(const Context& ctx) {
  auto exe = peers_.program->executablePath();
  if (!exe) {
    LogLine("определение пути фоновых заданий резервного копирования: " + exe.error().Text());
    return false;
  }
  MutexLock background(core_.backgroundMu_);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(ctx);
  if (!settingsLock) {
    LogLine("блокировка настроек фоновых заданий резервного копирования: " + settingsLock.error().Text());
    return false;
  }
  auto s = core_.readSettings();
  if (!s) {
    LogLine("чтение настроек фоновых заданий резервного копирования: " + s.error().Text());
    return false;
  }
  auto pending = pendingLegacyMigration();
  if (!pending) {
    LogLine("чтение состояния переноса прежнего Harbrix: " + pending.error().Text());
    return false;
  }
  if (!s->backupEnabled || !s->backupProfiles) return false;
  bool retry = false;
  for (const BackupProfile& p : *s->backupProfiles) {
    // Cancellation ends the pass with false, even if an earlier profile had asked for a retry.
    if (ctx.Err()) return false;
    if (!p.configured() || isPendingTarget(pending->targets, p.id)) continue;
    auto module = jobs::BackupModule(p.id);
    if (!module) {
      LogLine("проверка профиля фонового задания резервного копирования: " + module.error().Text());
      continue;
    }
    auto job = lockBackupProfileJob(core_.root_, *module);
    if (!job) {
      if (errors::Is(job.error(), errJobRunning)) {
        retry = true;
      } else {
        LogLine("блокировка фонового задания резервного копирования: " + job.error().Text());
      }
      continue;
    }
    // The limit is per profile, so one slow call does not use up the time of the next; three
    // profiles may take up to 30 seconds together.
    auto [limited, cancel] = WithTimeout(ctx, 10s);
    auto rebound = peers_.backupJobs->rebind(limited, *module, core_.root_, *exe, p.scheduleTime);
    cancel();
    (*job)();
    // A failure caused by shutdown is not worth a log line, so it is dropped once ctx has ended.
    if (!rebound && !ctx.Err()) {
      LogLine("обновление фонового задания резервного копирования: " + rebound.error().Text());
    }
  }
  return retry;
}

void RunBackupScheduleMaintenance(const Context& ctx, App& app) {
  if (app.edition() != Edition::backup || !app.backup().peers_.backupJobs->supported()) {
    return;
  }
  // Runs before the first pass because rebinding skips pending targets; a takeover finished here
  // lets their tasks be rebound right away.
  app.backup().resumeLegacyTakeover(ctx);
  while (!ctx.Err()) {
    // The loop ends after the first pass that met no running job, so the 30-second wait happens
    // only while a backup holds its lock.
    if (!app.backup().rebindBackupSchedules(ctx)) return;
    ctx.WaitFor(30s);
  }
}

}  // namespace veltrin::storage
