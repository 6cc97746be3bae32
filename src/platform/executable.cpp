/*
 * Resolves the /proc/self/exe link with realpath, which allocates the result, hence the unique_ptr
 * that releases it with free.
 */
#include "platform/executable.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

namespace veltrin::platform {

Result<std::string> RunningExecutable() {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath("/proc/self/exe", nullptr), &std::free);
  if (!resolved) return Fail(errors::FromErrno("realpath", "/proc/self/exe"));
  return std::string(resolved.get());
}

}  // namespace veltrin::platform
