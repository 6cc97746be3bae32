// Compiled when the instrumented build is configured, once as it stands and
// once per broken rule (VELTRIN_BREAK=1, 2, ...). The sound form must
// compile and every broken one must be refused; otherwise the thread-safety
// analysis is not running and the annotations would check nothing.
#include "core/mutex.hpp"

namespace {

class Counter {
 public:
  void Add() {
#if VELTRIN_BREAK != 1
    veltrin::MutexLock lock(mu_);
#endif
    ++count_;
    cv_.SignalAll();
  }

  void Reset() {
    veltrin::MutexLock lock(mu_);
#if VELTRIN_BREAK == 2
    lock.Unlock();
#endif
    zero();
  }

  void WaitFor(int n) {
#if VELTRIN_BREAK != 3
    veltrin::MutexLock lock(mu_);
#endif
    while (count_ < n) cv_.Wait(mu_);
  }

 private:
  void zero() VELTRIN_REQUIRES(mu_) { count_ = 0; }

  veltrin::Mutex mu_;
  veltrin::CondVar cv_;
  int count_ VELTRIN_GUARDED_BY(mu_) = 0;
};

}  // namespace

void ThreadSafetyCheck() {
  Counter c;
  c.Add();
  c.WaitFor(1);
  c.Reset();
}
