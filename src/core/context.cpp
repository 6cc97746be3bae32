#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltrin {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  ~State();

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Context::Registration parent_reg;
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

  uint64_t NextID() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  void Add(Key key, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(key, std::move(s));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_all();
  }

  void Remove(Key key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      if (first->first.first > Context::Clock::now()) {
        auto at = first->first.first;
        cv_.wait_until(lock, st, at, [&] { return !due_.empty() && due_.begin()->first.first < at; });
        continue;
      }
      auto weak = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (auto s = weak.lock()) finish(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards due_ and thread_ start
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<Context::State>> due_;
  std::jthread thread_;
  std::atomic<uint64_t> next_id_{1};
};

// Takes a context's entry out of the timer; called with the state's mutex
// not held.
void leaveTimer(const Context::State& s) {
  const uint64_t id = s.timer_id.load();
  if (id != 0 && s.deadline) DeadlineTimer::Get().Remove({*s.deadline, id});
}

void finish(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = why;
    callbacks.swap(s->callbacks);
  }
  leaveTimer(*s);
  s->cv.notify_all();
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
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

Status Context::Sleep(Clock::duration d) const {
  if (WaitFor(d)) return Fail(*Err());
  return {};
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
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
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

namespace {

std::pair<Context, CancelFunc> make_child(const Context& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> parent_weak = parent.state();
  auto reg = parent.OnDone([weak, parent_weak] {
    auto child = weak.lock();
    auto p = parent_weak.lock();
    if (child && p) finish(child, *Context(p).Err());
  });
  {
    std::lock_guard lock(s->mu);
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
        std::lock_guard lock(s->mu);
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
        std::lock_guard lock(child->mu);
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
