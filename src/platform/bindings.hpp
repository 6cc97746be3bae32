// The table of methods that pages may call by full name, for example
// "veltrin/storage/internal/storage.App.GetStatus". Arguments arrive as the
// JSON text of an array; a handler returns the JSON text of its result or an
// Error whose text the page receives as the rejection. The window shell and
// the test host dispatch through the same table; handlers may be called from
// several threads at once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::platform {

using MethodHandler = std::function<Result<std::string>(std::string_view args_json)>;

class Bindings {
 public:
  // Registers `full_name`; a later registration of the same name replaces it.
  void Bind(std::string full_name, MethodHandler handler);
  // Calls the method; an unknown name is an error naming it.
  Result<std::string> Call(std::string_view full_name, std::string_view args_json) const;
  bool Has(std::string_view full_name) const;

 private:
  mutable std::mutex methods_mu_;  // guards methods_
  std::map<std::string, MethodHandler, std::less<>> methods_;
};

}  // namespace veltrin::platform
