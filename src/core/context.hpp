// Cancellation and deadlines for long operations.
//
// A Context is a cheap handle; children inherit the parent's cancellation and
// deadline. A stopped context reports ErrCanceled ("context canceled") or
// ErrDeadlineExceeded ("context deadline exceeded"), and blocking code can
// wait on it or register a callback that runs when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace veltrin {

extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that never ends.
  static Context Background();

  // The reason the context ended, or nullopt while it runs.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Err() as a Status, for early returns: `if (auto s = ctx.Check(); !s) return s;`
  Status Check() const;

  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends (true) or the time has passed (false).
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;
  // Sleep for d unless the context ends first, in which case its error.
  Status Sleep(Clock::duration d) const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended; otherwise on the thread that ends it). The callback is
  // unregistered when the returned handle is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace veltrin
