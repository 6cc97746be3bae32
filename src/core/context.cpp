#include "core/context.hpp"

#include <pthread.h>

#include <atomic>
#include <map>
#include <new>
#include <stop_token>
#include <thread>

#include "core/mutex.hpp"

namespace veltrin {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  explicit State(std::optional<Clock::time_point> deadline = std::nullopt) : deadline(deadline) {}
  ~State();

  const std::optional<Clock::time_point> deadline;

  Mutex mu;
  CondVar cv;  // signalled when err is set
  std::optional<Error> err VELTRIN_GUARDED_BY(mu);
  std::map<uint64_t, std::function<void()>> callbacks VELTRIN_GUARDED_BY(mu);
  uint64_t next_id VELTRIN_GUARDED_BY(mu) = 1;
  Context::Registration parent_reg VELTRIN_GUARDED_BY(mu);
  // The deadline timer's entry, 0 while it has none; set before the entry is
  // added.
  std::atomic<uint64_t> timer_id{0};
};

namespace {

void finish(const std::shared_ptr<Context::State>& s, const Error& why);

// One thread ends every context whose deadline passes. An entry leaves the
// timer when its deadline passes, when its context ends otherwise, or when
// the context is dropped, so short-lived contexts with long deadlines do not
// pile up in it.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, uint64_t>;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts in other static objects may end after this
    // one would have been.
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  uint64_t NextID() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

  DeadlineTimer() {
    // A process forked from this one has no timer thread, and a lock the
    // thread held at that instant would stay held there for good: the fork
    // waits until the lock is free, and the child's first deadline starts a
    // thread of its own (a crash test's child runs on after the fork).
    ::pthread_atfork([] { Get().beforeFork(); }, [] { Get().afterForkInParent(); }, [] { Get().afterForkInChild(); });
  }

  void Add(Key key, std::weak_ptr<Context::State> s) {
    {
      MutexLock lock(mu_);
      due_.emplace(key, std::move(s));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.SignalAll();
  }

  void Remove(Key key) {
    MutexLock lock(mu_);
    due_.erase(key);
  }

  size_t Size() {
    MutexLock lock(mu_);
    return due_.size();
  }

 private:
  void beforeFork() VELTRIN_NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void afterForkInParent() VELTRIN_NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  // In the child the lock and the condition are new (the thread that waited
  // on it is not here) and the thread is let go without a join: the next
  // deadline starts one, which also ends those copied with the rest of the
  // memory. Nothing more runs here: most children exec at once.
  void afterForkInChild() VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
    new (&mu_) Mutex;
    new (&cv_) CondVar;
    if (thread_.joinable()) thread_.detach();
    stopping_ = false;
  }

  void Run(std::stop_token st) {
    std::stop_callback wake(st, [this] {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.SignalAll();
    });
    MutexLock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = due_.begin();
      if (first->first.first > Context::Clock::now()) {
        // Wakes at the deadline, or earlier for an entry added before it.
        // A copy: the entry may leave the map while the lock is released.
        const auto at = first->first.first;
        cv_.WaitUntil(mu_, at);
        continue;
      }
      auto weak = std::move(first->second);
      due_.erase(first);
      lock.Unlock();
      if (auto s = weak.lock()) finish(s, ErrDeadlineExceeded);
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;  // signalled on a new entry and on stop
  std::map<Key, std::weak_ptr<Context::State>> due_ VELTRIN_GUARDED_BY(mu_);
  bool stopping_ VELTRIN_GUARDED_BY(mu_) = false;
  std::jthread thread_ VELTRIN_GUARDED_BY(mu_);
  std::atomic<uint64_t> nextId_{1};
};

// Takes a context's entry out of the timer.
void leaveTimer(const Context::State& s) VELTRIN_EXCLUDES(s.mu) {
  const uint64_t id = s.timer_id.load();
  if (id != 0 && s.deadline) DeadlineTimer::Get().Remove({*s.deadline, id});
}

void finish(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(s->mu);
    if (s->err) return;
    s->err = why;
    callbacks.swap(s->callbacks);
  }
  leaveTimer(*s);
  s->cv.SignalAll();
  for (auto& [id, fn] : callbacks) fn();
}

std::shared_ptr<Context::State> background_state() {
  static auto s = std::make_shared<Context::State>();
  return s;
}

}  // namespace

Context::State::~State() { leaveTimer(*this); }

namespace detail {
size_t PendingDeadlines() { return DeadlineTimer::Get().Size(); }
}  // namespace detail

Context Context::Background() { return Context(background_state()); }

std::optional<Error> Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point t) const {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.err) {
    if (!s.cv.WaitUntil(s.mu, t)) return s.err.has_value();
  }
  return true;
}

void Context::Wait() const {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.err) s.cv.Wait(s.mu);
}

Status Context::Sleep(Clock::duration d) const {
  if (WaitFor(d)) return Fail(*Err());
  return {};
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    MutexLock lock(s->mu);
    s->callbacks.erase(id_);
  }
}

namespace {

std::pair<Context, CancelFunc> make_child(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto s = std::make_shared<Context::State>(deadline);
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parent_weak = parent.state();
  auto reg = parent.OnDone([weak, parent_weak] {
    auto child = weak.lock();
    auto p = parent_weak.lock();
    if (child && p) finish(child, *Context(p).Err());
  });
  {
    MutexLock lock(s->mu);
    if (!s->err) s->parent_reg = std::move(reg);
  }
  if (deadline) {
    if (*deadline <= Context::Clock::now()) {
      finish(s, ErrDeadlineExceeded);
    } else {
      DeadlineTimer& timer = DeadlineTimer::Get();
      const uint64_t id = timer.NextID();
      s->timer_id.store(id);
      timer.Add({*deadline, id}, weak);
      // Ended by its parent meanwhile: finish has already looked for the
      // entry, so take it out here.
      bool ended = false;
      {
        MutexLock lock(s->mu);
        ended = s->err.has_value();
      }
      if (ended) leaveTimer(*s);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) {
      finish(child, ErrCanceled);
      Context::Registration drop;
      {
        MutexLock lock(child->mu);
        drop = std::move(child->parent_reg);
      }
    }
  };
  return {Context(s, parent.values()), std::move(cancel)};
}

}  // namespace

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  return Context(parent.state(), std::make_shared<const Context::ValueNode>(
                                     Context::ValueNode{key, std::move(value), parent.values()}));
}

Context WithoutCancel(const Context& parent) { return Context(background_state(), parent.values()); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return make_child(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return make_child(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return make_child(parent, Context::Clock::now() + timeout);
}

}  // namespace veltrin
