/*
 * Starts child processes and follows each through a pidfd. Spawn builds the child's descriptors,
 * signal state and environment, then returns a Process that owns the pidfd. WaitFor polls that
 * descriptor and reaps the child, after which ended_ makes later waits return at once and Kill
 * refuse to signal. EnvironmentWith prepares a list that a caller can pass as SpawnOptions::env.
 */
#include "selfupdate/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace veltrin::selfupdate::detail {

const Error ErrProcessDone("процесс уже завершился");

// Closes the handle held so far, so a child it referred to runs on unwatched. Only the descriptor
// is taken from the source, which keeps its pid_ but can no longer wait.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    Release();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    ended_ = o.ended_;
    o.pidfd_ = -1;
  }
  return *this;
}

bool Process::WaitFor(std::chrono::milliseconds limit) {
  if (ended_) return true;
  if (pidfd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    // A negative timeout would make poll block forever: 3 ms past the deadline gives -3, raised
    // here to 0. A zero limit therefore still checks the child once.
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && left.count() <= 0) return false;
    if (n < 0) return false;
  }
  int status = 0;
  // The pidfd is readable, so the child has ended and this returns without a real wait. Until it
  // is reaped here its id stays reserved.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  return true;
}

Status Process::Kill() {
  if (ended_) return Fail(ErrProcessDone);
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return Fail(ErrProcessDone);
    return Fail(errors::FromErrno("pidfd_send_signal"));
  }
  return {};
}

void Process::Release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

Result<int> OpenPidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail(errors::FromErrno("pidfd_open"));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' counts whole as its key. For the name PATH, "Path=/x" is dropped and
    // "PATHS=/x" stays, since the lengths 5 and 4 differ.
    std::string_view key = entry.substr(0, entry.find('='));
    bool same = key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0;
    if (!same) env.emplace_back(entry);
  }
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

Result<Process> Spawn(const SpawnOptions& o) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (o.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, o.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added: closing from 3 up must follow the dup2 calls, or their
  // source descriptors would be gone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  // Blocked and ignored signals survive an exec, so both are reset explicitly.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno. The argv and envp
  // pointers borrow from o, which outlives the call.
  int rc = ::posix_spawn(&pid, o.path.c_str(), &fa, &attr, argv.data(), o.env ? envp.data() : environ);
  if (rc != 0) return Fail(errors::FromErrno(rc, "запуск", o.path));
  // The child is ours and not yet reaped, so its id cannot have been reused.
  auto pidfd = OpenPidfd(pid);
  // Without a pidfd the caller would get no handle, so the child is killed and reaped instead of
  // running on unowned.
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Fail(pidfd.error());
  }
  return Process(pid, *pidfd);
}

}  // namespace veltrin::selfupdate::detail
