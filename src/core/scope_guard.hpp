// Runs a function when the scope ends, on every way out of it:
//
//   auto [limited, cancel] = WithTimeout(ctx, 10s);
//   ScopeGuard endLimit{[&] { cancel(); }};
//
// The function must not throw.
#pragma once

#include <utility>

namespace veltrin {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { fn_(); }

 private:
  F fn_;
};
template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace veltrin
