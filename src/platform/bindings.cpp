/*
 * Keeps a table of handlers by name; one mutex covers each lookup and change, but not the running
 * of a handler.
 */
#include "platform/bindings.hpp"

namespace veltrin::platform {

void Bindings::Bind(std::string full_name, MethodHandler handler) {
  MutexLock lock(methods_mu_);
  methods_[std::move(full_name)] = std::move(handler);
}

bool Bindings::Has(std::string_view full_name) const {
  MutexLock lock(methods_mu_);
  return methods_.find(full_name) != methods_.end();
}

Result<std::string> Bindings::Call(const Context& ctx, std::string_view full_name, std::string_view args_json) const {
  MethodHandler handler;
  {
    MutexLock lock(methods_mu_);
    auto it = methods_.find(full_name);
    if (it == methods_.end()) return Fail("unknown method " + std::string(full_name));
    // Copied so the handler runs unlocked: it may call back into this table, and rebinding its
    // name can't destroy it mid-call.
    handler = it->second;
  }
  return handler(ctx, args_json);
}

}  // namespace veltrin::platform
