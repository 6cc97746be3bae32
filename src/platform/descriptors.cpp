/*
 * Adjusts the process's own descriptor table: one function lifts the soft limit on open files, the
 * other walks /proc/self/fd and sets the close-on-exec flag. Both report system failures as a
 * Status.
 */
#include "platform/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <cstdlib>

#include <cstdio>

namespace veltrin::platform {

namespace {

// /proc/sys/fs/nr_open: the most a process may ever open.
rlim_t systemMaximum() {
  // Used when nr_open cannot be read or parsed, or is 0.
  rlim_t most = 1048576;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > 0) most = rlim_t(n);
    std::fclose(f);
  }
  return most;
}

}  // namespace

Status RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(errors::FromErrno("getrlimit"));
  rlim_t target = lim.rlim_max == RLIM_INFINITY ? systemMaximum() : lim.rlim_max;
  // Never lowers a limit that already reaches the target.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return {};
  lim.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(errors::FromErrno("setrlimit"));
  return {};
}

Status CloseOnExecAll() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Fail(errors::FromErrno("open", "/proc/self/fd"));
  const int own = ::dirfd(dir);
  Status result;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", the standard streams, and the descriptor this listing itself uses.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(int(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;  // closed meanwhile, or already marked
    // The first failure is kept and the loop goes on, so the remaining descriptors still get
    // marked.
    if (::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC) != 0 && result) result = Fail(errors::FromErrno("fcntl"));
  }
  ::closedir(dir);
  return result;
}

}  // namespace veltrin::platform
