#include "core/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace veltrin {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so that lines of several threads never interleave.
  static std::mutex stderr_mu;
  std::lock_guard lock(stderr_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace veltrin
