/*
 * Keeps handlers by name under one mutex, held only while the table is accessed.
 */
#include "shell/bindings.hpp"

namespace veltrin::shell {

void Bindings::Bind(std::string full_name, MethodHandler handler) {
  MutexLock lock(methodsMu_);
  methods_[std::move(full_name)] = std::move(handler);
}

bool Bindings::Has(std::string_view full_name) const {
  MutexLock lock(methodsMu_);
  return methods_.find(full_name) != methods_.end();
}

Result<std::string> Bindings::Call(const Context& ctx, std::string_view full_name, std::string_view args_json) const {
  MethodHandler handler;
  {
    MutexLock lock(methodsMu_);
    auto it = methods_.find(full_name);
    if (it == methods_.end()) return Fail("unknown method " + std::string(full_name));
    // Copied so that it outlives a concurrent Bind of the same name; the handler then runs
    // unlocked and may itself use this table.
    handler = it->second;
  }
  return handler(ctx, args_json);
}

}  // namespace veltrin::shell
