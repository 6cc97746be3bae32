// The program's few log lines: one line on the standard error stream, prefixed
// with the local date and time ("2006/01/02 15:04:05 "). Never log a secret.
#pragma once

#include <string_view>

namespace veltrin {

void LogLine(std::string_view text);

}  // namespace veltrin
