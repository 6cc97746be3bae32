// In a pid namespace of its own, lets a started child be reaped elsewhere
// and hands its id to another process of ours, then asks the child's handle
// what became of the child. Prints one line:
//
//   kill: <error or "sent">; wait: <error or "code N">; other: <its end>
//
// where "other" is how the process that took the id ended, as reaped here
// afterwards: "code 42" on its own, "signal N" when a signal ended it, or
// "status taken" when someone reaped it first. Prints "unsupported: ..."
// and exits 2 when the system lets it make no pid namespace or choose no
// id, "setup: ..." and exits 3 when the scene could not be set up.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/child_process.hpp"

namespace {

using namespace veltrin;

// Waits for the end of `pid`, leaving its status to be reaped.
bool Ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  return info.si_pid == pid;
}

// The next process this one forks gets `pid`.
bool NextIdIs(pid_t pid) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string last = std::to_string(pid - 1);
  const bool ok = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  ::close(fd);
  return ok;
}

// Runs as the namespace's first process, so that nothing else takes ids.
int Scene() {
  auto child = platform::Start({.path = "/bin/sleep", .argv = {"sleep", "300"}});
  if (!child) {
    std::printf("setup: %s\n", child.error().Text().c_str());
    return 3;
  }
  const pid_t id = child->Pid();
  // Reaped by a wait that is not the handle's.
  if (::kill(id, SIGKILL) != 0 || ::waitpid(id, nullptr, 0) != id) {
    std::printf("setup: the child could not be reaped here: %s\n", std::strerror(errno));
    return 3;
  }
  if (!NextIdIs(id)) {
    // A read-only /proc/sys, say: the system does not let the id be chosen.
    std::printf("unsupported: the next id cannot be chosen: %s\n", std::strerror(errno));
    return 2;
  }
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    std::printf("setup: pipe: %s\n", std::strerror(errno));
    return 3;
  }
  const pid_t other = ::fork();
  if (other == 0) {
    // Waits for the word to end, then ends with a status of its own.
    char c;
    ::close(go[1]);
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {}
    ::_exit(42);
  }
  ::close(go[0]);
  if (other != id) {
    std::printf("setup: the id %d went to %d instead\n", id, other);
    ::close(go[1]);
    ::waitpid(other, nullptr, 0);
    return 3;
  }

  std::string line = "kill: ";
  auto killed = child->Kill();
  line += killed ? "sent" : killed.error().Text();
  line += "; wait: ";
  ::close(go[1]);  // the other process ends now, unless the kill reached it
  if (!Ended(other)) {
    std::printf("setup: the other process cannot be waited on: %s\n", std::strerror(errno));
    return 3;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto waited = child->Wait(ctx);
  line += waited ? "code " + std::to_string(waited->code) : waited.error().Text();
  line += "; other: ";
  int status = 0;
  if (::waitpid(other, &status, WNOHANG) != other) {
    line += "status taken";
  } else if (WIFSIGNALED(status)) {
    line += "signal " + std::to_string(WTERMSIG(status));
  } else {
    line += "code " + std::to_string(WEXITSTATUS(status));
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main() {
  // As root a pid namespace alone; otherwise inside a user namespace, where
  // the id counter is ours to set as well.
  if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    std::printf("unsupported: no pid namespace: %s\n", std::strerror(errno));
    return 2;
  }
  std::fflush(stdout);
  const pid_t first = ::fork();
  if (first < 0) {
    std::printf("unsupported: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (first == 0) {
    const int code = Scene();
    std::fflush(stdout);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}
