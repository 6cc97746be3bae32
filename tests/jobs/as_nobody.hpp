// Runs a check as another user: `body` in a forked child running as uid and
// gid 65534. The result is the child's exit status: what `body` returned, 100
// when the switch of user failed, 101 when the child did not exit normally.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace veltrin::jobs {

inline int asNobody(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace veltrin::jobs
