/*
 * Counts the durable steps that the process passes and makes one chosen step fail or end the
 * process. Reset, Arm, ArmKill and ArmSigKill go through start, which clears the shared Seam and
 * switches it on; Point then numbers and records each step under the mutex until Disarm switches
 * it off. The pretended disk is a separate atomic that neither start nor Disarm touches.
 */
#include "core/files_fault.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "core/mutex.hpp"

namespace veltrin::files::fault {

namespace {

struct Seam {
  std::atomic<bool> active{false};  // set by Reset/Arm/ArmKill; read without the lock
  Mutex mu;
  int count VELTRIN_GUARDED_BY(mu) = 0;
  int failAt VELTRIN_GUARDED_BY(mu) = 0;
  int failWith VELTRIN_GUARDED_BY(mu) = 0;
  int killAt VELTRIN_GUARDED_BY(mu) = 0;
  bool sigkill VELTRIN_GUARDED_BY(mu) = false;
  std::vector<std::string> steps VELTRIN_GUARDED_BY(mu);
};

Seam& seam() {
  // Built on first use, so a step passed while other static objects are still being set up finds a
  // ready seam.
  static Seam s;
  return s;
}

// An index of 0 arms nothing, because the first step is numbered 1.
void start(int failAt, int failWith, int killAt, bool sigkill = false) {
  Seam& s = seam();
  MutexLock lock(s.mu);
  s.count = 0;
  s.sigkill = sigkill;
  s.failAt = failAt;
  s.failWith = failWith;
  s.killAt = killAt;
  s.steps.clear();
  s.active.store(true, std::memory_order_release);
}

}  // namespace

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kCreate: return "create";
    case Step::kWrite: return "write";
    case Step::kSync: return "sync";
    case Step::kRename: return "rename";
    case Step::kSyncDir: return "syncdir";
    case Step::kUnlink: return "unlink";
    case Step::kMark: return "mark";
  }
  return "step";
}

void Reset() { start(0, 0, 0); }

void Arm(int index, int err) { start(index, err, 0); }

void ArmKill(int index) { start(0, 0, index); }

void ArmSigKill(int index) { start(0, 0, index, true); }

void Disarm() {
  Seam& s = seam();
  MutexLock lock(s.mu);
  s.active.store(false, std::memory_order_release);
  s.count = s.failAt = s.failWith = s.killAt = 0;
  s.steps.clear();
}

int Count() {
  Seam& s = seam();
  MutexLock lock(s.mu);
  return s.count;
}

std::vector<std::string> Steps() {
  Seam& s = seam();
  MutexLock lock(s.mu);
  return s.steps;
}

int Point(Step step, std::string_view path) {
  Seam& s = seam();
  if (!s.active.load(std::memory_order_acquire)) return 0;
  MutexLock lock(s.mu);
  const int index = ++s.count;
  std::string entry(StepName(step));
  entry += ' ';
  entry += path;
  s.steps.push_back(std::move(entry));
  if (index == s.killAt) {
    // SIGKILL cannot be caught, and _exit runs no exit handlers and flushes no stdio buffers, so
    // neither way writes anything more.
    if (s.sigkill) ::kill(::getpid(), SIGKILL);
    ::_exit(kKilledStatus);
  }
  // After Arm(3, EIO) the third call returns EIO, and the fourth returns 0 again.
  if (index == s.failAt) return s.failWith;
  return 0;
}

namespace {
std::atomic<Disk> pretended{Disk::kAsItIs};
}  // namespace

void PretendDisk(Disk disk) { pretended.store(disk, std::memory_order_relaxed); }

Disk PretendedDisk() { return pretended.load(std::memory_order_relaxed); }

void Mark(std::string_view name) { (void)Point(Step::kMark, name); }

}  // namespace veltrin::files::fault
