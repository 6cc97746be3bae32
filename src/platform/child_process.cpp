#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"

extern char** environ;

namespace veltrin::platform {

const Error ErrProcessDone("процесс уже завершился");
const Error ErrExitStatusLost("состояние завершения программы утеряно");
const Error ErrOutputPending("вывод программы не закончился после её завершения");

namespace {

// An eventfd that becomes readable when a context ends. The callback holds
// the descriptor, so it stays valid even when the callback runs late.
class Wake {
 public:
  static Result<Wake> For(const Context& ctx) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(errors::FromErrno("eventfd"));
    Wake w;
    w.fd_ = std::make_shared<files::File>(fd, "eventfd");
    w.registration_ = ctx.OnDone([fd = w.fd_] {
      uint64_t one = 1;
      (void)!::write(fd->fd(), &one, sizeof one);
    });
    return w;
  }
  int fd() const { return fd_->fd(); }

 private:
  std::shared_ptr<files::File> fd_;
  Context::Registration registration_;
};

Result<std::pair<files::File, files::File>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(errors::FromErrno("pipe"));
  return std::pair{files::File(p[0], "pipe"), files::File(p[1], "pipe")};
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Fail(errors::FromErrno("fcntl"));
  return {};
}

// Reads what `fd` holds now into `into`, up to `limit` bytes kept. False at
// the end of the stream (or on a read error, which ends it as well).
bool Drain(int fd, std::string& into, bool& cut, std::size_t limit) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    std::size_t keep = std::min(static_cast<std::size_t>(n), limit - std::min(limit, into.size()));
    into.append(buf, keep);
    if (keep < static_cast<std::size_t>(n)) cut = true;
  }
}

}  // namespace

ExitStatus ExitStatus::FromWait(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return {.code = -1, .signal = WTERMSIG(waitStatus)};
  return {.code = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1, .signal = 0};
}

Status ExitStatus::Check() const {
  if (Success()) return {};
  if (signal != 0) {
    const char* name = ::sigabbrev_np(signal);
    return Fail(fmt::format("программа остановлена сигналом {}{}", signal, name ? fmt::format(" (SIG{})", name) : ""));
  }
  return Fail(fmt::format("программа завершилась с кодом {}", code));
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      exit_(o.exit_),
      lost_(o.lost_) {
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ >= 0 && !exit_) {
      // Replaced while running: ended and reaped, with no caller to tell.
      (void)Kill();
      (void)Reap();
    }
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    exit_ = o.exit_;
    lost_ = o.lost_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ >= 0 && !exit_) {
    // Dropped while running: ended and reaped, with no caller to tell.
    (void)Kill();
    (void)Reap();
  }
}

Status Child::Reap() {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
  if (r < 0 && errno != ECHILD) return Fail(errors::FromErrno("waitpid"));
  (void)pidfd_.Close();  // a process handle has nothing to flush
  if (r < 0) {
    // ECHILD: reaped elsewhere (a wait for any child, or SIGCHLD ignored),
    // so ended with a status nobody can read any more. Nothing is left to
    // wait on or kill.
    pid_ = -1;
    lost_ = true;
    return Fail(ErrExitStatusLost);
  }
  exit_ = ExitStatus::FromWait(status);
  return {};
}

bool Child::WaitFor(std::chrono::milliseconds limit) {
  if (exit_ || lost_) return true;
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  auto reaped = Reap();
  return reaped || lost_;
}

Result<ExitStatus> Child::Wait(const Context& ctx) {
  if (exit_) return *exit_;
  if (lost_) return Fail(ErrExitStatusLost);
  if (pid_ < 0) return Fail(ErrProcessDone);
  auto wake = Wake::For(ctx);
  if (!wake) return Fail(wake.error());
  while (true) {
    pollfd p[2] = {{pidfd_.fd(), POLLIN, 0}, {wake->fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno("poll"));
    if (p[0].revents != 0) break;
    if (auto err = ctx.Err()) {
      (void)Kill();  // fails only for a child that has ended already; Reap tells
      if (auto reaped = Reap(); !reaped) return Fail(reaped.error());
      return Fail(*err);
    }
  }
  if (auto reaped = Reap(); !reaped) return Fail(reaped.error());
  return *exit_;
}

Status Child::Kill() {
  if (exit_ || pid_ < 0) return Fail(ErrProcessDone);
  // The child leads its group and is not reaped yet, so neither its id nor
  // its group's can have been given to another process.
  int r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.fd(), SIGKILL, nullptr, 0));
  int err = errno;
  ::kill(-pid_, SIGKILL);
  if (r != 0) {
    if (err == ESRCH) return Fail(ErrProcessDone);
    return Fail(errors::FromErrno(err, "pidfd_send_signal"));
  }
  return {};
}

void Child::Detach() {
  // Only our ends of the pipes and the process handle: nothing to flush.
  (void)pidfd_.Close();
  (void)in_.Close();
  (void)out_.Close();
  (void)err_.Close();
  pid_ = -1;
}

void ResetInheritedSignals() {
  for (int sig : {SIGCHLD, SIGINT, SIGTERM}) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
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
    std::string_view key = entry.substr(0, entry.find('='));
    if (!text::EqualFoldASCII(key, name)) env.emplace_back(entry);
  }
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

Result<Child> Start(const Command& c) {
  if (c.argv.empty()) return Fail("запуск " + c.path + ": пустой список аргументов");
  if (c.in == Stream::kMerge || c.out == Stream::kMerge) {
    return Fail("запуск " + c.path + ": объединить с выводом можно только поток ошибок");
  }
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

  Child child;
  // The child's ends: closed here once the child has its copies.
  files::File inChild, outChild, errChild;
  if (c.in == Stream::kPipe) {
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return Fail(errors::FromErrno("socketpair"));
    child.in_ = files::File(s[0], "stdin");
    inChild = files::File(s[1], "stdin");
    ::shutdown(s[0], SHUT_RD);
    posix_spawn_file_actions_adddup2(&fa, inChild.fd(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  for (auto [mode, target, ours, theirs] :
       {std::tuple{c.out, 1, &child.out_, &outChild}, std::tuple{c.err, 2, &child.err_, &errChild}}) {
    if (mode == Stream::kPipe) {
      auto p = Pipe();
      if (!p) return Fail(p.error());
      *ours = std::move(p->first);
      *theirs = std::move(p->second);
      posix_spawn_file_actions_adddup2(&fa, theirs->fd(), target);
    } else if (mode == Stream::kMerge) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    }
  }
  // Inherited descriptors are copied above their targets first, so that
  // placing one at 3 + i never overwrites another still to be placed.
  std::vector<files::File> inherited;
  const int firstFree = 3 + static_cast<int>(c.inherit.size());
  for (size_t i = 0; i < c.inherit.size(); ++i) {
    int copy = ::fcntl(c.inherit[i], F_DUPFD_CLOEXEC, firstFree);
    if (copy < 0) return Fail(errors::FromErrno("запуск", c.path));
    inherited.emplace_back(copy, "inherited");
    posix_spawn_file_actions_adddup2(&fa, copy, 3 + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, firstFree);
  if (!c.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, c.cwd.c_str());

  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (c.env) {
    for (const auto& e : *c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, c.path.c_str(), &fa, &attr, argv.data(), c.env ? envp.data() : environ);
  if (rc != 0) return Fail(errors::FromErrno(rc, "запуск", c.path));
  // The child is ours and not yet reaped, so its id cannot have been reused.
  auto pidfd = OpenPidfd(pid);
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Fail(pidfd.error());
  }
  child.pid_ = pid;
  child.pidfd_ = files::File(*pidfd, "pidfd");
  return child;
}

Result<RunResult> Run(const Context& ctx, const Command& command, const RunOptions& options) {
  if (auto s = ctx.Check(); !s) return Fail(s.error());
  auto wake = Wake::For(ctx);
  if (!wake) return Fail(wake.error());
  auto started = Start(command);
  if (!started) return Fail(started.error());
  Child& child = *started;
  for (int fd : {child.Stdout(), child.Stderr()}) {
    if (fd < 0) continue;
    if (auto s = SetNonBlocking(fd); !s) return Fail(s.error());
  }
  RunResult result;
  std::string_view pending = options.input;
  if (child.Stdin() >= 0 && pending.empty()) child.CloseStdin();
  bool outOpen = child.Stdout() >= 0;
  bool errOpen = child.Stderr() >= 0;

  while (true) {
    pollfd p[5];
    nfds_t n = 0;
    p[n++] = {wake->fd(), POLLIN, 0};
    p[n++] = {child.PidFd(), POLLIN, 0};
    const nfds_t inAt = child.Stdin() >= 0 ? n : 0;
    if (inAt) p[n++] = {child.Stdin(), POLLOUT, 0};
    const nfds_t outAt = outOpen ? n : 0;
    if (outAt) p[n++] = {child.Stdout(), POLLIN, 0};
    const nfds_t errAt = errOpen ? n : 0;
    if (errAt) p[n++] = {child.Stderr(), POLLIN, 0};
    int ready = ::poll(p, n, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(errors::FromErrno("poll"));

    if (auto err = ctx.Err()) {
      (void)child.Kill();  // fails only for a child that has ended already; Wait tells
      if (auto reaped = child.Wait(Context::Background()); !reaped) return Fail(reaped.error());
      return Fail(*err);
    }
    if (inAt && p[inAt].revents != 0) {
      ssize_t sent = ::send(child.Stdin(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) pending.remove_prefix(static_cast<std::size_t>(sent));
      // A child that stops reading its input (it ended or closed it) is
      // given no more.
      bool refused = sent < 0 && errno != EAGAIN && errno != EINTR;
      if (pending.empty() || refused) child.CloseStdin();
    }
    if (outAt && p[outAt].revents != 0) outOpen = Drain(child.Stdout(), result.out, result.outCut, options.limit);
    if (errAt && p[errAt].revents != 0) errOpen = Drain(child.Stderr(), result.err, result.errCut, options.limit);
    if (p[1].revents != 0) {
      if (options.drainAfterExit) {
        // The child is a zombie, not yet reaped, so its group id is still
        // its own: whatever it left running in the group ends with it. The
        // exit status below is what is reported.
        (void)child.Kill();
      }
      auto exit = child.Wait(Context::Background());
      if (!exit) return Fail(exit.error());
      result.exit = *exit;
      if (!options.drainAfterExit) {
        // Whatever the child wrote before it ended is in the pipes now.
        if (outOpen) Drain(child.Stdout(), result.out, result.outCut, options.limit);
        if (errOpen) Drain(child.Stderr(), result.err, result.errCut, options.limit);
        return result;
      }
      break;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + *options.drainAfterExit;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.pending = true;
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {wake->fd(), POLLIN, 0};
    const nfds_t outAt = outOpen ? n : 0;
    if (outAt) p[n++] = {child.Stdout(), POLLIN, 0};
    const nfds_t errAt = errOpen ? n : 0;
    if (errAt) p[n++] = {child.Stderr(), POLLIN, 0};
    int ready = ::poll(p, n, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fail(errors::FromErrno("poll"));
    if (auto err = ctx.Err()) return Fail(*err);
    if (outAt && p[outAt].revents != 0) outOpen = Drain(child.Stdout(), result.out, result.outCut, options.limit);
    if (errAt && p[errAt].revents != 0) errOpen = Drain(child.Stderr(), result.err, result.errCut, options.limit);
  }
  return result;
}

}  // namespace veltrin::platform
