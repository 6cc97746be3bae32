// The running program's own executable, as the system reports it.
#pragma once

#include <string>

#include "core/error.hpp"

namespace veltrin::platform {

// The absolute path of the running executable (/proc/self/exe resolved),
// never argv[0].
Result<std::string> RunningExecutable();

}  // namespace veltrin::platform
