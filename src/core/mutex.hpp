// A mutex whose rules the compiler checks.
//
// Built with clang and -Wthread-safety, a member declared
//   int count VELTRIN_GUARDED_BY(countMu_);
// may only be touched while countMu_ is held, a function declared
//   void flush() VELTRIN_REQUIRES(mu_);
// may only be called with mu_ held, and a lock taken must be released on
// every path. Other compilers see plain std::mutex code: the annotations
// expand to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELTRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRIN_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks.
#define VELTRIN_CAPABILITY(name) VELTRIN_THREAD_ANNOTATION(capability(name))
// On a class: objects of it hold a lock for their lifetime.
#define VELTRIN_SCOPED_CAPABILITY VELTRIN_THREAD_ANNOTATION(scoped_lockable)
// On a member or variable: read and written only with the lock held.
#define VELTRIN_GUARDED_BY(mu) VELTRIN_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer: what it points to is read and written only with the lock held.
#define VELTRIN_PT_GUARDED_BY(mu) VELTRIN_THREAD_ANNOTATION(pt_guarded_by(mu))
// On a lock: taken only after (before) the locks named.
#define VELTRIN_ACQUIRED_AFTER(...) VELTRIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VELTRIN_ACQUIRED_BEFORE(...) VELTRIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: called only with the locks held (not held).
#define VELTRIN_REQUIRES(...) VELTRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VELTRIN_EXCLUDES(...) VELTRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: takes (releases) the locks; without arguments, the object's own.
#define VELTRIN_ACQUIRE(...) VELTRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VELTRIN_RELEASE(...) VELTRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VELTRIN_TRY_ACQUIRE(...) VELTRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: returns the lock named.
#define VELTRIN_RETURN_CAPABILITY(mu) VELTRIN_THREAD_ANNOTATION(lock_returned(mu))
// On a function: the caller is known to hold the lock after it returns.
#define VELTRIN_ASSERT_CAPABILITY(mu) VELTRIN_THREAD_ANNOTATION(assert_capability(mu))
// On a function whose locking the analysis cannot follow; say why beside it.
#define VELTRIN_NO_THREAD_SAFETY_ANALYSIS VELTRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace veltrin {

class CondVar;

// std::mutex with annotations. Lock it through MutexLock; Lock and Unlock
// are for the rare hand-over that a scope cannot express.
class VELTRIN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VELTRIN_ACQUIRE() { mu_.lock(); }
  void Unlock() VELTRIN_RELEASE() { mu_.unlock(); }
  bool TryLock() VELTRIN_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. Unlock and Lock let a
// scope give the mutex up for a while (for example around a call that must
// not run under it); the destructor releases it only when held.
class VELTRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VELTRIN_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VELTRIN_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VELTRIN_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VELTRIN_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex. Wait in a loop on the condition, in the
// function that holds the lock, so the analysis sees every read of guarded
// state:
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  // Releases mu while waiting, holds it again on return (also on a spurious wake).
  void Wait(Mutex& mu) VELTRIN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As Wait, returning false once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) VELTRIN_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) VELTRIN_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace veltrin
