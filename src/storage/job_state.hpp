// Job state, job locks and progress files: how a run of a module (the
// archive synchronisation, a backup profile) is seen across processes.
//
// All in the folder "jobs" of the profile root:
//   <module>.lock                      an exclusive lock on byte 0 marks a live run
//   <module>.json                      the module's last known state (flushed)
//   <module>.progress-<64 hex>.json    the live run's progress (not flushed),
//                                      named by the SHA-256 of its run id
//
// A run: draw a run id, beginJobWithState (holds the lock from then on),
// publishJobProgress, work while calling publish, then stop and
// finishJobWithState, and release the lock last.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "backup/progress.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "filelock/filelock.hpp"
#include "storage/json_file.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

// Another run of the module holds its lock: "задание уже выполняется".
extern const Error errJobRunning;

inline constexpr std::string_view kInterruptedRun = "Предыдущий запуск прервался до сохранения результата";

// `seen`, `imported`, `failed` of a finished archive synchronisation.
struct ArchiveSyncSummary {
  int64_t seen = 0;
  int64_t imported = 0;
  int64_t failed = 0;
};

// A set that the last synchronisation passed over for its damaged record:
// the set folder's name and the message of its problem.
struct DamagedSetNote {
  std::string id;
  std::string message;
};

// A set the profile saw land in the archive and no longer finds in its
// folder: what the page offers to write off by an act.
struct LostSetNote {
  std::string id;
  std::string number;
  int64_t version = 0;
};

// What the page receives about a module (the record the pages call
// "Status"; named JobStatus here beside the result type veltrin::Status).
// `problems` and `progress` hold the archive pull's records as they were
// written.
struct JobStatus {
  std::string state;
  std::string message;
  std::string updatedAt;
  std::string lastSuccessAt;
  std::optional<backup::DatabaseBackup> databaseBackup;
  std::vector<json::Value> problems;
  json::Value progress;  // null when absent
  std::optional<backup::Progress> backupProgress;
  std::optional<ArchiveSyncSummary> summary;
  // Kept in the archive's state file for the status to look at again; the
  // page is not sent it.
  std::vector<DamagedSetNote> damagedSets;
  // The archive's sets missing from its folder; filled by the status only.
  std::vector<LostSetNote> lostSets;
  // A running synchronisation that this process runs (the window's own or
  // its scheduler's), which the window's stop reaches; filled by the status
  // only.
  bool stoppable = false;
};

// The content of <module>.json.
struct jobState {
  JobStatus status;
  std::string scope;
  std::string runId;
};

// Now, as job files write it: local time, RFC 3339 with the offset.
std::string jobTime();

// The job's cross-process file lock, taken without waiting; ErrBusy becomes
// errJobRunning, other errors pass unchanged.
Result<filelock::Release> lockJob(const std::string& lockPath);

// Creates "jobs" when missing and locks <module>.lock; a held lock gives
// errJobRunning wrapped in "дождитесь завершения резервного копирования".
Result<filelock::Release> lockBackupProfileJob(const std::string& root, std::string_view module);

// The hex SHA-256 of the connection a state belongs to: for a backup module
// the lower-cased server, NUL and the destination; for the archive the
// lower-cased server, then NUL and the folder when one is set.
std::string jobScope(std::string_view module, const Settings& settings);

std::string jobsFolder(const std::string& root);
std::string jobLockPath(const std::string& root, std::string_view module);
std::string jobStatePath(const std::string& root, std::string_view module);
std::string jobProgressPath(const std::string& root, std::string_view module, std::string_view runId);

// The module's state; the fallback when the file is missing or, with a
// non-empty `scope`, belongs to another scope.
Result<jobState> readJobState(const std::string& root, std::string_view module, std::string_view scope,
                              const JobStatus& fallback);

// Takes the module's lock and writes `state` as "running" (flushed). The
// caller holds the returned lock for the whole run.
Result<filelock::Release> beginJobWithState(const std::string& root, std::string_view module, const Settings& settings,
                                            jobState state);

// Writes the final state; the result is `runError`, joined with the write's
// error wrapped in "сохранение результата задания" when the write fails.
veltrin::Status finishJobWithState(const std::string& root, std::string_view module, const Settings& settings,
                                   jobState state, const std::optional<Error>& runError);

// The module's status for the page; a "running" state whose lock is free
// reads as the interrupted error.
Result<JobStatus> jobStatus(const std::string& root, std::string_view module, const Settings& settings,
                            const JobStatus& fallback);

// Copies a progress report into the writer's record. Texts that rarely
// change (the stage) are compared before they are copied, which keeps a
// report close to the cost of the mutex alone.
template <typename T>
void progressAssign(T& to, const T& from) {
  to = from;
}
inline void progressAssign(backup::Progress& to, const backup::Progress& from) {
  if (to.stage != from.stage) to.stage = from.stage;
  to.files = from.files;
  to.folders = from.folders;
  to.done = from.done;
  to.total = from.total;
  to.pack = from.pack;
  to.packs = from.packs;
  to.bytes = from.bytes;
  to.totalBytes = from.totalBytes;
}

enum class progressTicks { everySecond, manual };

namespace detail {

struct progressSync {
  Mutex mu;  // guards the state below and the record beside it
  CondVar cv;
  uint64_t changes VELTRIN_GUARDED_BY(mu) = 0;
  bool done VELTRIN_GUARDED_BY(mu) = false;
  uint64_t ticks VELTRIN_GUARDED_BY(mu) = 0;   // manual ticks given
  uint64_t rounds VELTRIN_GUARDED_BY(mu) = 0;  // manual ticks the writer has finished
  bool manual = false;                         // set before the writer starts
  std::once_flag stopOnce;
  std::thread writer;
};

// Waits for the next tick; false when the writer is to end.
bool waitProgressTick(progressSync& sync) VELTRIN_REQUIRES(sync.mu);
void endProgressRound(progressSync& sync);
void stopProgressWriter(progressSync& sync);
void tickProgressWriter(progressSync& sync);
void removeProgressFile(const std::string& path);

}  // namespace detail

template <typename T>
class jobProgress;
template <typename T>
jobProgress<T> publishJobProgress(std::string path, progressTicks ticks = progressTicks::everySecond);

// The progress writer of one run (publishJobProgress). `publish` costs one
// mutex and no I/O; a writer thread wakes once a second (never in the first
// second), writes the latest record when it changed since the last
// successful write (unflushed, retried on the next tick after a failure),
// and removes the file when it ends. `stop` ends the writer and returns once
// the file is gone; later calls return at once. Copies share one writer;
// the last one to go stops it.
template <typename T>
class jobProgress {
 public:
  void publish(const T& p) const {
    MutexLock lock(sh_->mu);
    progressAssign(sh_->latest, p);
    ++sh_->changes;
  }
  void stop() const { detail::stopProgressWriter(*sh_); }
  // Only with manual ticks (tests): one tick; returns once the writer has
  // finished that round.
  void tick() const { detail::tickProgressWriter(*sh_); }

 private:
  template <typename U>
  friend jobProgress<U> publishJobProgress(std::string path, progressTicks ticks);

  struct shared : detail::progressSync {
    T latest VELTRIN_GUARDED_BY(mu){};
    ~shared() { detail::stopProgressWriter(*this); }
  };
  std::shared_ptr<shared> sh_;
};

template <typename T>
jobProgress<T> publishJobProgress(std::string path, progressTicks ticks) {
  jobProgress<T> out;
  out.sh_ = std::make_shared<typename jobProgress<T>::shared>();
  out.sh_->manual = ticks == progressTicks::manual;
  // The writer holds the plain state only, so that the last handle going
  // away stops it.
  auto* raw = out.sh_.get();
  raw->writer = std::thread([raw, path = std::move(path)] {
    uint64_t written = 0;
    for (;;) {
      T copy;
      uint64_t changes = 0;
      {
        MutexLock lock(raw->mu);
        if (!detail::waitProgressTick(*raw)) break;
        copy = raw->latest;
        changes = raw->changes;
      }
      if (changes != written) {
        if (writeJSONFile(path, copy, false)) written = changes;
      }
      detail::endProgressRound(*raw);
    }
    detail::removeProgressFile(path);
  });
  return out;
}

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveSyncSummary> {
  using T = veltrin::storage::ArchiveSyncSummary;
  static constexpr auto fields = std::tuple{
      json::Field{"seen", &T::seen},
      json::Field{"imported", &T::imported},
      json::Field{"failed", &T::failed},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::LostSetNote> {
  using T = veltrin::storage::LostSetNote;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"number", &T::number},
      json::Field{"version", &T::version},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::DamagedSetNote> {
  using T = veltrin::storage::DamagedSetNote;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"message", &T::message},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::JobStatus> {
  using T = veltrin::storage::JobStatus;
  static constexpr auto fields = std::tuple{
      json::Field{"state", &T::state},
      json::Field{"message", &T::message},
      json::Field{"updatedAt", &T::updatedAt, json::OmitEmpty},
      json::Field{"lastSuccessAt", &T::lastSuccessAt, json::OmitEmpty},
      json::Field{"databaseBackup", &T::databaseBackup, json::OmitEmpty},
      json::Field{"problems", &T::problems, json::OmitEmpty},
      json::Field{"progress", &T::progress, json::OmitEmpty},
      json::Field{"backupProgress", &T::backupProgress, json::OmitEmpty},
      json::Field{"summary", &T::summary, json::OmitEmpty},
      json::Field{"damagedSets", &T::damagedSets, json::OmitEmpty},
      json::Field{"lostSets", &T::lostSets, json::OmitEmpty},
      json::Field{"stoppable", &T::stoppable, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::jobState> {
  using T = veltrin::storage::jobState;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::status},
      json::Field{"scope", &T::scope},
      json::Field{"runId", &T::runId, json::OmitEmpty},
  };
};
