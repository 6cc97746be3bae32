// Runs `body` as another user (uid and gid `id`) in a forked child and gives
// back the text it returned, or why there is none: "cannot become <id>" when
// the switch of user failed, "child ended with status <n>" otherwise.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace veltrin::testing {

inline std::string saidAs(uid_t id, const std::function<std::string()>& body) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    if (setgid(id) != 0 || setuid(id) != 0) _exit(2);
    const std::string said = body();
    (void)!write(pipefd[1], said.data(), said.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "child lost";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "cannot become " + std::to_string(id);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with status " + std::to_string(status);
  return said;
}

}  // namespace veltrin::testing
