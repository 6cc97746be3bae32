// What a bench takes from its environment: the folder for the data it keeps
// between runs, and numbers it may be given.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace veltrin::bench {

// $TMPDIR when it is an absolute path, else /tmp.
inline std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

// The integer in the variable `name`, or `fallback` when it is unset or empty.
inline int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

}  // namespace veltrin::bench
