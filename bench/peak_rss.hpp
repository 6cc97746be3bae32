// Peak resident memory of this process, for the benchmarks that report it.
#pragma once

#include <fstream>
#include <string>

namespace veltrin::bench {

// Resets the kernel's peak-RSS mark (VmHWM) to the current RSS.
inline void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak RSS since the last reset, in MiB (0 when /proc cannot be read).
inline double peakRSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace veltrin::bench
