/*
 * Implements the lock and the two condition-variable waits on pthread and the project's mutex.
 * Both waits register a callback that wakes them when their context ends, then recheck their flag
 * under the mutex.
 */
#include "storage/sync_primitives.hpp"

#include <cerrno>
#include <cstdlib>

namespace veltrin::storage {

archiveDataLock::archiveDataLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

archiveDataLock::~archiveDataLock() { pthread_rwlock_destroy(&rw_); }

void archiveDataLock::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) std::abort();
}
bool archiveDataLock::try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
void archiveDataLock::unlock() { pthread_rwlock_unlock(&rw_); }
void archiveDataLock::lock_shared() {
  int r;
  // EAGAIN means the limit of read locks is reached for now, so the call is repeated; any other
  // error aborts, since going on would read without the lock.
  while ((r = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {}
  if (r != 0) std::abort();
}
bool archiveDataLock::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }
void archiveDataLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

veltrin::Status signingSlot::Acquire(const Context& ctx) {
  // The callback holds the state weakly, so one that runs after the slot is gone does nothing.
  std::weak_ptr<state> weak = st_;
  auto wake = ctx.OnDone([weak] {
    if (auto st = weak.lock()) {
      // Taking the mutex keeps the signal from falling between the waiter's check of the context
      // and its wait, where it would be lost.
      MutexLock lock(st->mu);
      st->cv.SignalAll();
    }
  });
  MutexLock lock(st_->mu);
  while (st_->taken && !ctx.Done()) st_->cv.Wait(st_->mu);
  // A free slot wins even if the context has already ended.
  if (!st_->taken) {
    st_->taken = true;
    return {};
  }
  return ctx.Check();
}

bool signingSlot::TryAcquire() {
  MutexLock lock(st_->mu);
  if (st_->taken) return false;
  st_->taken = true;
  return true;
}

void signingSlot::Release() {
  MutexLock lock(st_->mu);
  st_->taken = false;
  st_->cv.SignalAll();
}

void wakeSignal::Notify() {
  MutexLock lock(st_->mu);
  st_->pending = true;
  st_->cv.SignalAll();
}

bool wakeSignal::WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  std::weak_ptr<state> weak = st_;
  auto wake = ctx.OnDone([weak] {
    if (auto st = weak.lock()) {
      MutexLock lock(st->mu);
      st->cv.SignalAll();
    }
  });
  // The deadline is fixed once, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(st_->mu);
  while (!st_->pending && !ctx.Done()) {
    if (!st_->cv.WaitUntil(st_->mu, deadline)) break;
  }
  if (!st_->pending) return false;
  st_->pending = false;
  return true;
}

}  // namespace veltrin::storage
