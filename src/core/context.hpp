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
  // already ended; otherwise on the thread that ends it). Destroying the
  // returned handle unregisters a callback that has not started; one that the
  // ending thread has already taken may still be running or about to run, so
  // anything it touches must outlive that (hold it by shared or weak pointer).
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

  // The value stored under `key` by WithValue in this context or one of its
  // ancestors (the nearest wins), or nullptr.
  std::shared_ptr<void> Value(const void* key) const;
  template <typename T>
  std::shared_ptr<T> ValueAs(const void* key) const {
    return std::static_pointer_cast<T>(Value(key));
  }

  struct ValueNode;
  explicit Context(std::shared_ptr<State> s, std::shared_ptr<const ValueNode> values = nullptr)
      : state_(std::move(s)), values_(std::move(values)) {}
  const std::shared_ptr<State>& state() const { return state_; }
  const std::shared_ptr<const ValueNode>& values() const { return values_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<void> value;
  std::shared_ptr<const ValueNode> parent;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A context that ends with `parent` and also carries `value` under `key`.
// A key is the address of an object of the package that owns the value (one
// static per kind of value), so keys of different packages never collide;
// the package casts the value back to its own type (Context::ValueAs).
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// A context that keeps the values of `parent` but never ends with it: no
// cancellation, no deadline. For a last act that must happen even after the
// operation's own context has ended (give it a time limit of its own).
Context WithoutCancel(const Context& parent);

namespace detail {
// Contexts the deadline timer still waits for (for tests).
size_t PendingDeadlines();
}  // namespace detail

}  // namespace veltrin
