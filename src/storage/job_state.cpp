/*
 * Records how each job runs and ends, in one state file per module beside a lock file. A run
 * starts by taking the lock and writing "running", must keep the lock for its whole length, and
 * ends by writing the outcome over that record. A reader who finds "running" tries the same lock:
 * busy means a live run, free means an interrupted one. Live progress sits in a separate file per
 * run, and the last functions pace and stop the thread that writes it.
 */
#include "storage/job_state.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "jobs/tasks.hpp"
#include "core/text.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {

const Error errJobRunning("задание уже выполняется");

namespace {

// Job state files hold little besides the problems of one synchronisation.
constexpr size_t kMaxJobStateBytes = 16u << 20;
constexpr size_t kMaxProgressBytes = 1u << 20;

bool isBackupModule(std::string_view module) { return jobs::BackupProfileID(module).has_value(); }

// The last success a previous state carries: its lastSuccessAt, or the
// updatedAt of an older "success" state without one.
std::string lastSuccessOf(const JobStatus& s) {
  if (!s.lastSuccessAt.empty()) return s.lastSuccessAt;
  if (s.state == "success") return s.updatedAt;
  return {};
}

}  // namespace

std::string jobTime() { return Moment::Now().Local().Format(); }

Result<filelock::Release> lockJob(const std::string& lockPath) {
  auto lock = filelock::Open(lockPath);
  if (!lock && errors::Is(lock.error(), filelock::ErrBusy)) return Fail(errJobRunning);
  return lock;
}

Result<filelock::Release> lockBackupProfileJob(const std::string& root, std::string_view module) {
  if (auto made = makeProfileSubfolder(root, "jobs"); !made) return Fail(made.error());
  auto lock = lockJob(jobLockPath(root, module));
  if (!lock && errors::Is(lock.error(), errJobRunning)) {
    return Fail(errors::Wrap(lock.error(), "дождитесь завершения резервного копирования"));
  }
  return lock;
}

// The scope ties a record to a connection, so results from another server are not shown for this
// one. The server's letter case does not count: "NAS" and "nas" give one hash.
std::string jobScope(std::string_view module, const Settings& settings) {
  std::string connection;
  if (isBackupModule(module)) {
    connection = text::ToLower(settings.backupServer);
    // The zero byte keeps the two parts apart; without it "ab" with "c" and "a" with "bc" would
    // hash alike.
    connection.push_back('\0');
    connection += settings.backupDestination;
  } else {
    connection = text::ToLower(settings.archiveServer);
    if (!settings.archiveFolder.empty()) {
      connection.push_back('\0');
      connection += settings.archiveFolder;
    }
  }
  return sha256::Hex(connection);
}

std::string jobsFolder(const std::string& root) { return root + "/jobs"; }

std::string jobLockPath(const std::string& root, std::string_view module) {
  return jobsFolder(root) + "/" + std::string(module) + ".lock";
}

std::string jobStatePath(const std::string& root, std::string_view module) {
  return jobsFolder(root) + "/" + std::string(module) + ".json";
}

std::string jobProgressPath(const std::string& root, std::string_view module, std::string_view runId) {
  return jobsFolder(root) + "/" + std::string(module) + ".progress-" + sha256::Hex(runId) + ".json";
}

Result<jobState> readJobState(const std::string& root, std::string_view module, std::string_view scope,
                              const JobStatus& fallback) {
  const std::string path = jobStatePath(root, module);
  auto text = files::ReadFile(path, kMaxJobStateBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return jobState{fallback, {}, {}};
    // The file only tells how the last run ended: one that is no file or
    // too large is read as none, and the next run writes it anew.
    if (errors::Is(text.error(), files::ErrNotRegular) || errors::Is(text.error(), files::ErrTooLarge)) {
      LogLine("состояние задания не прочитано, показано исходное: " + text.error().Text());
      return jobState{fallback, {}, {}};
    }
    return Fail(text.error());
  }
  jobState state;
  if (auto decoded = json::Unmarshal(*text, state, json::kLenient); !decoded) {
    // Damaged (cut short by a full disk, overwritten): read as none, as above.
    LogLine(
        fmt::format("состояние задания {} повреждено и не показано: {}", text::Quote(path), decoded.error().Text()));
    return jobState{fallback, {}, {}};
  }
  // An empty scope accepts a record of any connection; begin and finish use that to reach the
  // previous run's id.
  if (!scope.empty() && state.scope != scope) return jobState{fallback, {}, {}};
  return state;
}

// The lock is taken before any state is read or written, so two starts cannot overwrite each
// other's record. On success the caller gets the lock and must hold it until the run is over, or
// jobStatus will call the run interrupted.
Result<filelock::Release> beginJobWithState(const std::string& root, std::string_view module, const Settings& settings,
                                            jobState state) {
  if (auto made = makeProfileSubfolder(root, "jobs"); !made) return Fail(made.error());
  auto lock = lockJob(jobLockPath(root, module));
  if (!lock) return Fail(lock.error());

  const bool backup = isBackupModule(module);
  state.status.state = "running";
  state.scope = jobScope(module, settings);
  if (backup) state.status.updatedAt = jobTime();
  if (auto previous = readJobState(root, module, "", JobStatus{}); previous) {
    // The problems of the last run stay visible while this one works, provided the connection is
    // the same.
    if (previous->scope == state.scope) {
      state.status.problems = previous->status.problems;
      if (backup) state.status.lastSuccessAt = lastSuccessOf(previous->status);
    }
    // Done whatever the scope, since the new record replaces the one that names the old run's id.
    if (!previous->runId.empty()) detail::removeProgressFile(jobProgressPath(root, module, previous->runId));
  }
  if (auto written = writeJSONFile(jobStatePath(root, module), state, true); !written) {
    (*lock)();
    return Fail(errors::Wrap(written.error(), "запись состояния задания"));
  }
  return lock;
}

// Writes the outcome but leaves the lock alone; the caller should still hold it, or a newer run's
// record could be overwritten.
veltrin::Status finishJobWithState(const std::string& root, std::string_view module, const Settings& settings,
                                   jobState state, const std::optional<Error>& runError) {
  state.status.progress = json::Value();
  state.status.backupProgress.reset();
  state.status.updatedAt = jobTime();
  if (runError) {
    state.status.state = "error";
    state.status.message = errors::UserText(*runError);
    if (state.status.message != runError->Text()) LogLine(std::string(module) + ": " + runError->Text());
  }
  state.scope = jobScope(module, settings);
  if (isBackupModule(module)) {
    if (auto previous = readJobState(root, module, "", JobStatus{}); previous) {
      if (!previous->runId.empty()) detail::removeProgressFile(jobProgressPath(root, module, previous->runId));
      if (state.status.state == "success") {
        state.status.lastSuccessAt = state.status.updatedAt;
      } else if (previous->scope == state.scope) {
        // A failed run keeps the earlier date: after a success on Monday and an error on Tuesday,
        // Monday remains, because beginJobWithState carried it into the running record.
        state.status.lastSuccessAt = lastSuccessOf(previous->status);
      }
    } else if (state.status.state == "success") {
      state.status.lastSuccessAt = state.status.updatedAt;
    }
  }
  // The run's own error and a failed save are both reported, so a successful run whose result was
  // not saved still returns an error.
  std::vector<Error> failures;
  if (runError) failures.push_back(*runError);
  if (auto written = writeJSONFile(jobStatePath(root, module), state, true); !written) {
    failures.push_back(errors::Wrap(written.error(), "сохранение результата задания"));
  }
  if (failures.empty()) return {};
  return Fail(errors::Join(std::move(failures)));
}

Result<JobStatus> jobStatus(const std::string& root, std::string_view module, const Settings& settings,
                            const JobStatus& fallback) {
  const std::string scope = jobScope(module, settings);
  auto state = readJobState(root, module, scope, fallback);
  if (!state) return Fail(state.error());
  if (state->status.state != "running") return state->status;

  const bool backup = isBackupModule(module);
  auto probe = lockJob(jobLockPath(root, module));
  if (!probe) {
    if (!errors::Is(probe.error(), errJobRunning)) return Fail(probe.error());
    // The run is live; its progress file is the writer's latest record.
    if (backup) {
      // The run may have ended, or another begun, since the first read; the progress file has to
      // match the current run id.
      auto again = readJobState(root, module, scope, fallback);
      if (!again) return Fail(again.error());
      if (again->status.state == "running" && !again->runId.empty()) {
        if (auto text = files::ReadFile(jobProgressPath(root, module, again->runId), kMaxProgressBytes)) {
          backup::Progress p;
          if (json::Unmarshal(*text, p, json::kLenient) && !p.stage.empty()) again->status.backupProgress = p;
        }
      }
      return again->status;
    }
    if (!state->runId.empty()) {
      if (auto text = files::ReadFile(jobProgressPath(root, module, state->runId), kMaxProgressBytes)) {
        json::Value p;
        if (json::Unmarshal(*text, p, json::kLenient) && p.AsObject()) state->status.progress = std::move(p);
      }
    }
    return state->status;
  }

  // No run holds the lock: a "running" state left behind was interrupted.
  auto again = readJobState(root, module, scope, fallback);
  // The second read is made under the lock: a run that finished after the first read shows its
  // real outcome here, and no new one can start meanwhile.
  if (!again) return Fail(again.error());
  if (again->status.state == "running") {
    // Only the returned copy is changed; the file still says "running", and later calls come to
    // the same result until a new run writes it.
    again->status.state = "error";
    again->status.message = std::string(kInterruptedRun);
    again->status.progress = json::Value();
    again->status.backupProgress.reset();
    if (backup && !again->runId.empty()) detail::removeProgressFile(jobProgressPath(root, module, again->runId));
  }
  (*probe)();
  return again->status;
}

namespace detail {

// Call with sync.mu held. In manual mode a round is due once ticks exceeds rounds, as with 1 and
// 0; otherwise a second must pass. False tells the writer to stop.
bool waitProgressTick(progressSync& sync) {
  if (sync.manual) {
    while (!sync.done && sync.ticks <= sync.rounds) sync.cv.Wait(sync.mu);
  } else {
    // One second from the end of the last round: a timer reset each time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!sync.done) {
      if (!sync.cv.WaitUntil(sync.mu, deadline)) break;
    }
  }
  return !sync.done;
}

// Takes the mutex itself, so the writer must have let go of it by then. The count is what releases
// a waiting tickProgressWriter.
void endProgressRound(progressSync& sync) {
  MutexLock lock(sync.mu);
  if (sync.manual) {
    ++sync.rounds;
    sync.cv.SignalAll();
  }
}

void stopProgressWriter(progressSync& sync) {
  std::call_once(sync.stopOnce, [&] {
    {
      // The lock ends with this block, before the join: the writer needs the mutex to see done and
      // leave.
      MutexLock lock(sync.mu);
      sync.done = true;
      sync.cv.SignalAll();
    }
    if (sync.writer.joinable()) sync.writer.join();
  });
}

void tickProgressWriter(progressSync& sync) {
  MutexLock lock(sync.mu);
  if (sync.done || !sync.manual) return;
  // Each tick waits for its own round: with 2 ticks made so far, the third returns when rounds
  // reaches 3 or the writer is stopped.
  const uint64_t target = ++sync.ticks;
  sync.cv.SignalAll();
  while (sync.rounds < target && !sync.done) sync.cv.Wait(sync.mu);
}

// A failed removal is ignored: a leftover file is not read once the record names another run id.
void removeProgressFile(const std::string& path) { (void)files::Remove(path); }

}  // namespace detail

}  // namespace veltrin::storage
