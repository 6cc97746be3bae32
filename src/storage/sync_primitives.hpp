// The App's own synchronisation objects: the writer-preferring archive data
// lock, the one-place signing slot and the archive scheduler's wake signal.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"

namespace veltrin::storage {

// A reader/writer lock on which a waiting writer stops new readers from
// entering (a pthread rwlock of kind PREFER_WRITER_NONRECURSIVE): a steady
// stream of archive reads cannot starve the archive transfer. glibc's
// std::shared_mutex lets new readers overtake a waiting writer. Readers must
// not take it twice in one thread (a writer waiting between would deadlock).
// Meets the Lockable and SharedLockable requirements.
class archiveDataLock {
 public:
  archiveDataLock();
  ~archiveDataLock();
  archiveDataLock(const archiveDataLock&) = delete;
  archiveDataLock& operator=(const archiveDataLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// The stop of the one operation under way: set while it runs, fired by
// whoever stops it.
class stopSlot {
 public:
  void set(CancelFunc cancel) {
    MutexLock lock(mu_);
    cancel_ = std::move(cancel);
  }
  void fire() {
    MutexLock lock(mu_);
    if (cancel_) cancel_();
  }

 private:
  Mutex mu_;
  CancelFunc cancel_ VELTRIN_GUARDED_BY(mu_);
};

// A slot for one holder at a time (a channel of capacity 1).
class signingSlot {
 public:
  // Takes the slot, waiting while it is held; the end of `ctx` ends the wait
  // with the context's error.
  veltrin::Status Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();

 private:
  struct state {
    Mutex mu;
    CondVar cv;
    bool taken VELTRIN_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

// A wake-up that is kept until it is taken; a second Notify before that is
// lost (a non-blocking send on a channel of capacity 1).
class wakeSignal {
 public:
  void Notify();
  // Waits up to `timeout` for a wake-up and takes it: true when woken,
  // false on time-out or when `ctx` ended.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::duration timeout);

 private:
  struct state {
    Mutex mu;
    CondVar cv;
    bool pending VELTRIN_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

}  // namespace veltrin::storage
