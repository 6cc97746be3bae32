// Archive synchronisation inside the process, the archive edition's loop
// that starts it every five minutes or when woken, and the check that
// leaves the synchronisation to the archive's scheduled task when that task
// is enabled.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/random.hpp"
#include "core/scope_guard.hpp"
#include "core/sentence.hpp"
#include "platform/executable.hpp"
#include "archive/archive_list.hpp"
#include "storage/app.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

namespace {

constexpr auto kSyncLimit = 4h;
constexpr auto kSettingsLockPause = 200ms;

bool connectionChanged(const Settings& used, const Settings& now) {
  return used.archiveEnabled != now.archiveEnabled || used.archiveServer != now.archiveServer ||
         used.archiveAccessCode != now.archiveAccessCode || used.archiveFolder != now.archiveFolder;
}

// After the counts of a run whose sets need attention: what failed (the
// cause they share, or the first set's) and where the list is.
std::string attentionHint(const std::vector<archivepull::Problem>& problems) {
  if (problems.empty()) return {};
  const archivepull::Problem& first = problems.front();
  const bool shared = std::all_of(problems.begin(), problems.end(),
                                  [&](const archivepull::Problem& p) { return p.Message == first.Message; });
  const std::string cause = first.Message.empty() ? std::string("причина не указана") : first.Message;
  std::string out = " " + (shared ? text::Sentence(cause) : fmt::format("Комплект {}: {}", first.Number, cause));
  if (!out.ends_with('.') && !out.ends_with('!') && !out.ends_with('?')) out += '.';
  return out + " Список — в разделе «Журналы архива → Синхронизация».";
}

// The outcome of a run that ended without error: the counts, and after them
// how many sets need attention and why.
std::string outcomeMessage(int64_t seen, int64_t imported, int64_t failed,
                           const std::vector<archivepull::Problem>& problems) {
  std::string message = fmt::format("Проверено: {}. Принято новых комплектов: {}.", seen, imported);
  if (failed > 0) message += fmt::format(" Требуют внимания: {}.", failed) + attentionHint(problems);
  return message;
}

// The head of a status while sets passed over for their damaged records
// still are: the first one's failure (its folder and what to do), and how
// many more there are.
std::string damageMessage(const std::vector<std::string>& still) {
  std::string out = text::Sentence(still.front());
  if (still.size() > 1) {
    if (!out.ends_with('.')) out += '.';
    out += fmt::format(" Повреждённых комплектов в архиве: {}; список — в разделе «Журналы архива → Синхронизация».",
                       still.size());
  }
  return out;
}

// A run's failure as the archive's status shows it: a run ended because the
// program closed (the caller's context cancelled), because the person
// stopped it, because the archive's settings changed under it (only the
// run's own context cancelled) or by its time limit says so in words.
Error shownSyncError(const Error& err, const Context& ctx, const Context& limited, bool stopped) {
  if (errors::Is(err, ErrCanceled) && ctx.Err() && errors::Is(*ctx.Err(), ErrCanceled)) {
    return errors::WithUserText(
        err, "Синхронизация прервана, потому что программа была закрыта. Запустите синхронизацию снова");
  }
  if (errors::Is(err, ErrCanceled) && stopped && !ctx.Err()) {
    return errors::WithUserText(err, "Синхронизация остановлена вручную");
  }
  if (errors::Is(err, ErrCanceled) && !ctx.Err() && limited.Err()) {
    return errors::WithUserText(err, "Синхронизация прервана: настройки электронного архива изменены");
  }
  if (errors::Is(err, ErrDeadlineExceeded) && !ctx.Err() && limited.Err()) {
    return errors::WithUserText(
        err, fmt::format("Синхронизация остановлена: она шла дольше {}. Запустите синхронизацию снова",
                         text::WaitedFor(std::chrono::duration_cast<std::chrono::milliseconds>(kSyncLimit))));
  }
  return err;
}

}  // namespace

// core_.mu_ is handed from this function to the release it returns, which the
// thread-safety analysis cannot follow.
Result<std::function<void()>> ArchiveService::lockArchiveSyncSettings(const Context& ctx) {
  for (;;) {
    if (auto done = ctx.Check(); !done) return Fail(done.error());
    core_.mu_.Lock();
    auto lock = core_.openSettingsLock(false);
    if (lock) {
      if (auto done = ctx.Check(); !done) {
        (*lock)();
        core_.mu_.Unlock();
        return Fail(done.error());
      }
      auto held = std::make_shared<filelock::Release>(std::move(*lock));
      return std::function<void()>([this, held] { releaseArchiveSyncSettings(*held); });
    }
    core_.mu_.Unlock();
    if (!errors::Is(lock.error(), filelock::ErrBusy)) return Fail(lock.error());
    if (auto slept = ctx.Sleep(kSettingsLockPause); !slept) return Fail(slept.error());
  }
}

void ArchiveService::releaseArchiveSyncSettings(filelock::Release& settingsLock) {
  settingsLock();
  core_.mu_.Unlock();
}

void ArchiveService::setArchiveCancel(CancelFunc cancel) {
  MutexLock lock(core_.mu_);
  archiveCancel_ = std::move(cancel);
}

bool ArchiveService::archiveCancelSet() {
  MutexLock lock(core_.mu_);
  return static_cast<bool>(archiveCancel_);
}

void ArchiveService::setArchiveCancelHeld(CancelFunc cancel, CancelFunc stop) {
  archiveCancel_ = std::move(cancel);
  archiveStop_ = std::move(stop);
}

bool ArchiveService::SyncRunsHere() const {
  MutexLock lock(core_.mu_);
  return static_cast<bool>(archiveStop_);
}

Status ArchiveService::StopArchiveSync() {
  MutexLock lock(core_.mu_);
  if (archiveStop_) archiveStop_();
  return {};
}

void ArchiveService::connectionReplacedHeld() {
  if (archiveCancel_) archiveCancel_();
  archiveWake_.Notify();
}

std::pair<archivepull::Result, Status> ArchiveService::SyncArchive(const Context& ctx) {
  if (!HasArchive(core_.edition_)) return {archivepull::Result{}, Fail(errArchiveEdition)};

  // Steps under core_.mu_ and the settings lock: the checks, the running state,
  // and archiveCancel_.
  auto release = lockArchiveSyncSettings(ctx);
  if (!release) return {archivepull::Result{}, Fail(release.error())};
  auto fail = [&](Error err) -> std::pair<archivepull::Result, Status> {
    (*release)();
    return {archivepull::Result{}, Fail(std::move(err))};
  };
  auto read = core_.readSettings();
  if (!read) return fail(read.error());
  const Settings settings = std::move(*read);
  if (!settings.archiveEnabled) return fail(Error("электронный архив выключен на этом компьютере"));
  if (settings.archiveServer.empty() || settings.archiveAccessCode.empty()) {
    return fail(Error("укажите адрес и код доступа к архиву"));
  }
  // What the record says was mended before this run is said no more after
  // it; what the run's own start mends is told after it.
  std::optional<heldNotices> said;
  if (auto held = readHeldArchive(core_.root_, settings.archiveServer); held && *held) {
    said = heldNotices{.identityRestored = (*held)->identityRestored,
                       .setsRebuilt = (*held)->setsRebuilt,
                       .ownerRestored = (*held)->ownerRestored};
  }
  auto store = archiveFor(settings);
  if (!store) return fail(store.error());
  auto device = archiveDevice(settings.archiveServer);
  if (!device) return fail(device.error());

  const std::string runId = random::Base32ID();
  jobState running;
  running.status.message = "Загружаем комплекты из Veltrin";
  running.status.progress = *json::Parse(R"({"phase":"preparing"})");
  running.runId = runId;
  auto job = beginJobWithState(core_.root_, "archive", settings, running);
  if (!job) return fail(job.error());

  auto [limited, cancelLimit] = WithTimeout(ctx, kSyncLimit);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  setArchiveCancelHeld(cancelLimit, [stopped, cancel = cancelLimit] {
    stopped->store(true);
    cancel();
  });
  (*release)();

  auto progress = publishJobProgress<archivepull::Progress>(jobProgressPath(core_.root_, "archive", runId));
  // The first set stored makes the archive one the profile holds: recorded
  // at once, not at the end of a run that may take hours or be cut short.
  auto heldNoted = std::make_shared<bool>(false);
  const archive::Store& target = *store;
  archivepull::Connection conn{
      .Server = settings.archiveServer,
      .AccessCode = settings.archiveAccessCode,
      .Device = std::move(*device),
      .Progress =
          [this, progress, heldNoted, &settings, &target](const archivepull::Progress& p) {
            if (p.Imported > 0 && !*heldNoted) {
              *heldNoted = true;
              noteHeldArchive(settings, target);
            }
            progress.publish(p);
          },
      .Policy = settings.archivePolicy,
  };
  // Sets missing from the folder before the run: the run pulls again those
  // the server still offers.
  auto missingBefore = missingSets(settings, *store);
  auto [result, err] = peers_.archiveRun->run(limited, conn, *store);
  settleHeldArchive(settings, *store, result.Imported, said);
  auto missingAfter = missingSets(settings, *store);
  int64_t again = 0;
  if (missingBefore && missingAfter) {
    for (const landedSet& set : *missingBefore) {
      const bool still = std::any_of(missingAfter->begin(), missingAfter->end(),
                                     [&](const landedSet& left) { return left.id == set.id; });
      if (!still) ++again;
    }
  }

  jobState final;
  final.status.state = "success";
  // Sets pulled again are told apart from new ones.
  const int64_t fresh = std::max<int64_t>(result.Imported - again, 0);
  // The reply counts as the status does: the page's head shows it until
  // its next poll.
  result.Imported = fresh;
  const std::string pulledAgain =
      again > 0 ? fmt::format(" Заново принято пропавших комплектов: {}.", again) : std::string();
  final.status.message = outcomeMessage(result.Seen, fresh, 0, {}) + pulledAgain;
  for (const archivepull::Problem& p : result.Problems) {
    if (auto v = json::ToValue(p)) final.status.problems.push_back(std::move(*v));
  }
  // As many as problems are kept: the state file stays small whatever
  // befell the disk.
  for (const archivepull::DamagedRecord& d : result.Damaged) {
    if (final.status.damagedSets.size() == archivepull::kMaxProblems) break;
    final.status.damagedSets.push_back(DamagedSetNote{.id = d.ID, .message = d.Message});
  }
  // Each set still missing is named in the run's list.
  if (missingAfter) {
    for (const landedSet& set : *missingAfter) {
      if (final.status.problems.size() >= archivepull::kMaxProblems) break;
      archivepull::Problem lost{
          .ID = 0,
          .Version = set.version,
          .Number = set.number,
          .Message = "папка комплекта пропала из папки архива, а сервер не выдал его заново: верните её на место"};
      if (auto v = json::ToValue(lost)) final.status.problems.push_back(std::move(*v));
    }
  }
  std::optional<Error> runError;
  if (err) {
    // The counters say what the message says: sets pulled again are not
    // new ones. Sets still missing are counted by the status as they are
    // at the time (named in its head until put back or written off).
    final.status.summary = ArchiveSyncSummary{.seen = result.Seen, .imported = fresh, .failed = result.Failed};
    if (result.Failed > 0) {
      final.status.state = "warning";
      final.status.message = outcomeMessage(result.Seen, fresh, result.Failed, result.Problems) + pulledAgain;
    }
    if (missingAfter && !missingAfter->empty()) final.status.state = "warning";
  } else {
    // A full or failing disk is shown for the archive folder, not the
    // server's folder inside it.
    runError = errors::DiskFailureIn(shownSyncError(err.error(), ctx, limited, stopped->load()),
                                     std::filesystem::path(store->Root).parent_path().string());
  }
  Status finished = finishJobWithState(core_.root_, "archive", settings, std::move(final), runError);

  // On the way out: the progress writer, then under core_.mu_ archiveCancel_, a
  // fresh read of the settings and the job lock; the wake-up outside core_.mu_.
  progress.stop();
  bool changed = false;
  {
    MutexLock lock(core_.mu_);
    archiveCancel_ = nullptr;
    archiveStop_ = nullptr;
    auto now = core_.readSettings();
    changed = now && connectionChanged(settings, *now);
    (*job)();
  }
  if (changed) archiveWake_.Notify();
  cancelLimit();
  return {std::move(result), std::move(finished)};
}

JobStatus ArchiveService::withDamageNow(const archive::Store& store, JobStatus status) const {
  std::vector<DamagedSetNote> noted = std::move(status.damagedSets);
  status.damagedSets.clear();
  if (noted.empty() || status.state == "running") return status;
  std::vector<std::string> still;
  std::vector<std::string> repaired;
  for (const DamagedSetNote& d : noted) {
    auto now = archive::damagedSetNow(store, d.id);
    if (!now) {
      still.push_back(d.message);  // not looked at now: as the run found it
    } else if (*now) {
      still.push_back(errors::UserText(**now));
    } else {
      repaired.push_back(d.message);
    }
  }
  if (repaired.empty() && status.state == "error") return status;
  // Each repaired set was one problem of the run.
  std::vector<json::Value> problems;
  std::vector<archivepull::Problem> kept;
  int64_t removed = 0;
  for (json::Value& v : status.problems) {
    archivepull::Problem p;
    const bool read = static_cast<bool>(json::FromValue(v, p));
    auto hit = read ? std::find(repaired.begin(), repaired.end(), p.Message) : repaired.end();
    if (hit != repaired.end()) {
      repaired.erase(hit);
      ++removed;
      continue;
    }
    if (read) kept.push_back(p);
    problems.push_back(std::move(v));
  }
  // Sets beyond the problems kept were counted all the same.
  removed += static_cast<int64_t>(repaired.size());
  status.problems = std::move(problems);
  if (status.summary) status.summary->failed = std::max<int64_t>(0, status.summary->failed - removed);
  if (status.state == "error") return status;
  if (!still.empty()) {
    status.state = "error";
    status.message = damageMessage(still);
    return status;
  }
  if (status.summary) {
    status.state = status.summary->failed > 0 ? "warning" : "success";
    status.message = outcomeMessage(status.summary->seen, status.summary->imported, status.summary->failed, kept);
  }
  return status;
}

bool ArchiveService::archiveScheduleEnabled(const Context& ctx) {
  auto [limited, cancel] = WithTimeout(ctx, 10s);
  ScopeGuard endLimit{[&] { cancel(); }};
  MutexLock background(core_.backgroundMu_);
  auto on = peers_.archiveJobs->enabled(limited, "archive", core_.root_);
  if (!on || !*on) return false;
  if (core_.edition_ != Edition::archive) return true;

  auto exe = peers_.program->executablePath();
  if (!exe) {
    LogLine("определение пути фонового задания архива: " + exe.error().Text());
    return true;
  }
  if (auto made = makeProfileSubfolder(core_.root_, "jobs"); !made) {
    LogLine("подготовка блокировки фонового задания архива: " + made.error().Text());
    return true;
  }
  auto job = lockJob(jobLockPath(core_.root_, "archive"));
  if (!job) {
    if (!errors::Is(job.error(), errJobRunning)) {
      LogLine("проверка блокировки фонового задания архива: " + job.error().Text());
    }
    return true;
  }
  auto rebound = peers_.archiveJobs->rebind(limited, core_.root_, *exe);
  (*job)();
  if (!rebound) {
    LogLine("обновление фонового задания архива: " + rebound.error().Text());
    return true;
  }
  return *rebound;
}

void RunScheduler(const Context& ctx, App& app, std::chrono::steady_clock::duration tick) {
  if (app.edition() == Edition::backup) return;
  using Clock = std::chrono::steady_clock;
  // A ticker: ticks at fixed steps from the start; ticks missed during a
  // long pass collapse into one pending tick.
  auto nextTick = Clock::now() + tick;
  while (!ctx.Done()) {
    auto s = app.GetSettings();
    if (s && s->archiveEnabled && !s->archiveServer.empty() && s->archiveKeyStored &&
        !app.archive().archiveScheduleEnabled(ctx)) {
      (void)app.archive().SyncArchive(ctx);
    }
    const auto now = Clock::now();
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += tick;
      continue;
    }
    const bool woken = app.archive().archiveWake_.WaitFor(ctx, nextTick - now);
    if (ctx.Done()) return;
    if (!woken) nextTick += tick;
  }
}

}  // namespace veltrin::storage
