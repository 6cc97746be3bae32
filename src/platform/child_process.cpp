#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
  // Waited on through the handle, never the id: once someone else has
  // reaped the child, its id may name another child of ours.
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.fd()), &info, WEXITED)) != 0 && errno == EINTR) {}
  if (r != 0 && errno != ECHILD) return Fail(errors::FromErrno("waitid"));
  (void)pidfd_.Close();  // a process handle has nothing to flush
  if (r != 0) {
    // ECHILD: reaped elsewhere (a wait for any child, or SIGCHLD ignored),
    // so ended with a status nobody can read any more. Nothing is left to
    // wait on or kill.
    pid_ = -1;
    lost_ = true;
    return Fail(ErrExitStatusLost);
  }
  exit_ = info.si_code == CLD_EXITED ? ExitStatus{.code = info.si_status, .signal = 0}
                                     : ExitStatus{.code = -1, .signal = info.si_status};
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
  int r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.fd(), SIGKILL, nullptr, 0));
  int err = errno;
  // The group through the handle: it names the child's group even once the
  // child is reaped. Kernels before 6.9 lack that; there the group is
  // signalled by its id, and only while the child is known not to be reaped
  // (so that neither its id nor its group's can have been given to another).
  constexpr unsigned kProcessGroup = 1U << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
  if (::syscall(SYS_pidfd_send_signal, pidfd_.fd(), SIGKILL, nullptr, kProcessGroup) != 0 && errno == EINVAL &&
      r == 0) {
    ::kill(-pid_, SIGKILL);
  }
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

namespace {

// What the child does between the clone and exec, all of it prepared by the
// parent: the child shares the parent's memory until it execs, so it
// allocates nothing, takes no lock and makes only bare system calls (no
// wrapper of the C library or of a sanitizer runs on the shared memory).
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null keeps ours
  // Descriptors placed at 0, 1, 2, ... in this order; every one is a
  // close-on-exec copy at or above `firstFree`, so placing one never
  // overwrites another still to be placed.
  const int* place;
  int count;
  bool mergeErr;  // standard error becomes a copy of standard output
  bool newSession;
  int firstFree;
  int error = 0;  // set by the child when a step before exec failed
};

// The kernel's struct sigaction, zeroed: the default action, no flags, no
// signal blocked, whichever of its fields the architecture has.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// A system call's result, or minus its error number.
template <typename... Args>
[[gnu::no_sanitize("address", "thread", "undefined")]] long Sys(long number, Args... args) {
  long r = ::syscall(number, args...);
  return r < 0 ? -errno : r;
}

[[gnu::no_sanitize("address", "thread", "undefined")]] int Spawned(void* arg) {
  auto* p = static_cast<SpawnPlan*>(arg);
  long r = 0;
  // Every signal back at its default, the C library's own ones included:
  // the signal table is the child's, and a handler of ours must never run
  // on memory shared with the parent. All signals are blocked until then.
  for (int sig = 1; sig < _NSIG; ++sig) {
    KernelSigaction dfl{};
    Sys(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  r = p->newSession ? Sys(SYS_setsid) : Sys(SYS_setpgid, 0, 0);
  for (int i = 0; r >= 0 && i < p->count; ++i) r = Sys(SYS_dup3, p->place[i], i, 0);
  if (r >= 0 && p->mergeErr) r = Sys(SYS_dup3, 1, 2, 0);
  if (r >= 0 && Sys(SYS_close_range, p->firstFree, ~0U, 0) < 0) {
    // Before Linux 5.9: each possible descriptor in turn.
    struct rlimit open {};
    r = Sys(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &open);
    for (rlim_t fd = static_cast<rlim_t>(p->firstFree); r >= 0 && fd < open.rlim_cur; ++fd) Sys(SYS_close, fd);
  }
  if (r >= 0 && p->cwd != nullptr) r = Sys(SYS_chdir, p->cwd);
  if (r >= 0) {
    uint64_t none = 0;
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    r = Sys(SYS_execve, p->path, p->argv, p->envp);
  }
  p->error = static_cast<int>(-r);
  Sys(SYS_exit_group, 127);
  return 127;
}

// All signals blocked, the C library's own ones included, for as long as it
// lives; the mask before is restored after.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    uint64_t all = ~uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, sizeof all);
  }
  ~BlockAllSignals() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  uint64_t old_ = 0;
};

// The stack the child runs on until it execs.
class SpawnStack {
 public:
  static constexpr std::size_t kSize = 256 << 10;
  SpawnStack()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~SpawnStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, kSize);
  }
  SpawnStack(const SpawnStack&) = delete;
  SpawnStack& operator=(const SpawnStack&) = delete;
  bool Ok() const { return base_ != MAP_FAILED; }
  void* Top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// A close-on-exec copy of `fd` at or above `from`.
Result<files::File> CopyAbove(int fd, int from, const std::string& path) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, from);
  if (copy < 0) return Fail(errors::FromErrno("запуск", path));
  return files::File(copy, "spawn");
}

}  // namespace

Result<Child> Start(const Command& c) {
  if (c.argv.empty()) return Fail("запуск " + c.path + ": пустой список аргументов");
  if (c.in == Stream::kMerge || c.out == Stream::kMerge) {
    return Fail("запуск " + c.path + ": объединить с выводом можно только поток ошибок");
  }
  Child child;
  // The child's descriptors, in the order they are placed from 0 up: each a
  // copy above every place, closed here once the child has its own.
  const int firstFree = 3 + static_cast<int>(c.inherit.size());
  std::vector<files::File> place;
  auto add = [&](int fd) -> Status {
    auto copy = CopyAbove(fd, firstFree, c.path);
    if (!copy) return Fail(copy.error());
    place.push_back(std::move(*copy));
    return {};
  };
  auto addNull = [&](int flags) -> Status {
    files::File null(::open("/dev/null", flags | O_CLOEXEC), "/dev/null");
    if (!null.IsOpen()) return Fail(errors::FromErrno("open", "/dev/null"));
    return add(null.fd());
  };
  if (c.in == Stream::kPipe) {
    int s[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0) return Fail(errors::FromErrno("socketpair"));
    child.in_ = files::File(s[0], "stdin");
    files::File theirs(s[1], "stdin");
    ::shutdown(s[0], SHUT_RD);
    if (auto s = add(theirs.fd()); !s) return Fail(s.error());
  } else if (auto s = addNull(O_RDONLY); !s) {
    return Fail(s.error());
  }
  for (auto [mode, ours] : {std::pair{c.out, &child.out_}, std::pair{c.err, &child.err_}}) {
    Status added;
    if (mode == Stream::kPipe) {
      auto p = Pipe();
      if (!p) return Fail(p.error());
      *ours = std::move(p->first);
      added = add(p->second.fd());
    } else if (mode == Stream::kMerge) {
      added = add(place.back().fd());  // placed, then replaced by standard output
    } else {
      added = addNull(O_WRONLY);
    }
    if (!added) return Fail(added.error());
  }
  for (int fd : c.inherit) {
    if (auto s = add(fd); !s) return Fail(s.error());
  }
  std::vector<int> fds;
  for (const auto& f : place) fds.push_back(f.fd());

  std::vector<char*> argv;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (c.env) {
    for (const auto& e : *c.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  SpawnPlan plan{.path = c.path.c_str(),
                 .argv = argv.data(),
                 .envp = c.env ? envp.data() : environ,
                 .cwd = c.cwd.empty() ? nullptr : c.cwd.c_str(),
                 .place = fds.data(),
                 .count = static_cast<int>(fds.size()),
                 .mergeErr = c.err == Stream::kMerge,
                 .newSession = c.newSession,
                 .firstFree = firstFree};
  SpawnStack stack;
  if (!stack.Ok()) return Fail(errors::FromErrno("mmap"));

  // The process handle comes with the process: the kernel fills it in before
  // the child runs, so it names our child even once someone else has reaped
  // it. The parent waits until the child has exec'd or failed (a vfork).
  int pidfd = -1;
  pid_t pid;
  {
    BlockAllSignals blocked;
    pid = ::clone(Spawned, stack.Top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  }
  if (pid < 0) return Fail(errors::FromErrno("запуск", c.path));
  child.pidfd_ = files::File(pidfd, "pidfd");  // close-on-exec, as clone makes it
  if (plan.error != 0) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {}
    return Fail(errors::FromErrno(plan.error, "запуск", c.path));
  }
  child.pid_ = pid;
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
