// The table of methods that pages may call by full name, for example
// "veltrin/storage/internal/storage.App.GetStatus". Arguments arrive as the
// JSON text of an array; a handler returns the JSON text of its result or an
// Error whose text the page receives as the rejection. The window shell and
// the test host dispatch through the same table; handlers may be called from
// several threads at once. Each call gets the context of its host: it ends
// when the window (or the test host) is going away, and a handler that waits
// or works long gives up then.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"

namespace veltrin::shell {

using MethodHandler = std::function<Result<std::string>(const Context& ctx, std::string_view args_json)>;

class Bindings {
 public:
  // Registers `full_name`; a later registration of the same name replaces it.
  void Bind(std::string full_name, MethodHandler handler);
  // Calls the method; an unknown name is an error naming it.
  Result<std::string> Call(const Context& ctx, std::string_view full_name, std::string_view args_json) const;
  bool Has(std::string_view full_name) const;

 private:
  mutable Mutex methodsMu_;
  std::map<std::string, MethodHandler, std::less<>> methods_ VELTRIN_GUARDED_BY(methodsMu_);
};

}  // namespace veltrin::shell
