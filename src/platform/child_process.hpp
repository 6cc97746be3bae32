// Child processes: the one way this program starts another program.
//
// clone and exec with an argument list (never a shell); every signal at its
// default and none blocked; descriptors from 3 up closed; standard input,
// output and error each chosen per call; the child leads a process group of
// its own (or a session); a pidfd, taken with the clone itself, to wait on
// and signal it without any race against process-id reuse. Run captures the output through a limit and keeps
// reading past it, so a talkative child never blocks on a full pipe; when the
// context ends the child is killed with its whole group. Start hands back the
// running child for a conversation of its own, to be waited on, killed or
// left running (Detach).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::platform {

// Where one of the child's standard streams goes.
enum class Stream {
  kNull,   // /dev/null
  kPipe,   // a pipe to this process (standard input: a stream socket, so that
           // writing to a child that has ended fails instead of raising SIGPIPE)
  kMerge,  // standard error only: the same pipe or file as standard output
};

struct Command {
  std::string path;               // absolute path of the program
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;                // working folder; empty keeps ours
  // The environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::kNull;
  Stream out = Stream::kNull;
  Stream err = Stream::kNull;
  // A session of its own rather than only a process group: the end of the
  // starter's terminal or session does not reach the child.
  bool newSession = false;
  // Descriptors handed on to the child as 3, 4, ... in this order (a
  // credentials file, say); every other descriptor from 3 up is closed.
  std::vector<int> inherit;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited

  static ExitStatus FromWait(int waitStatus);
  bool Success() const { return signal == 0 && code == 0; }
  // Success, or an error naming the code or the signal.
  Status Check() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Destroying one that has neither ended nor been detached
// kills its process group and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Becomes readable when the child ends; -1 once it is reaped or detached.
  int PidFd() const { return pidfd_.fd(); }
  // This process's ends of the streams started as Stream::kPipe, else -1.
  int Stdin() const { return in_.fd(); }
  int Stdout() const { return out_.fd(); }
  int Stderr() const { return err_.fd(); }
  // Closes this process's end of standard input: the child reads its end.
  void CloseStdin() { (void)in_.Close(); }

  // The exit status once the child has ended and been reaped; none when its
  // status was lost (ErrExitStatusLost).
  const std::optional<ExitStatus>& Exit() const { return exit_; }
  // True when the child has ended (it is then reaped, or its status lost),
  // false when `limit` passed first.
  bool WaitFor(std::chrono::milliseconds limit);
  // Waits for the end of the child; when `ctx` ends first, the child's group
  // is killed and reaped and the context's error returned. A status taken
  // by someone else is ErrExitStatusLost.
  Result<ExitStatus> Wait(const Context& ctx);
  // SIGKILL to the child's process group. An ended child gives
  // ErrProcessDone.
  Status Kill();
  // Lets the child run on: closes every handle without waiting.
  void Detach();

 private:
  friend Result<Child> Start(const Command& command);
  Status Reap();

  pid_t pid_ = -1;
  files::File pidfd_;
  files::File in_;
  files::File out_;
  files::File err_;
  std::optional<ExitStatus> exit_;
  bool lost_ = false;
};

// The child has already ended.
extern const Error ErrProcessDone;
// The child ended, but its exit status was taken by someone else (a wait for
// any child, or SIGCHLD ignored so that the kernel reaped it): what it ended
// with is unknown, and never reported as an exit code.
extern const Error ErrExitStatusLost;
// The child ended, but its output did not end in time (RunResult::pending).
extern const Error ErrOutputPending;

Result<Child> Start(const Command& command);

struct RunOptions {
  std::string_view input;  // written to standard input when it is a pipe
  // The most bytes kept of standard output and of standard error each; the
  // rest is read and dropped.
  std::size_t limit = 1 << 20;
  // Once the child has ended: its process group is killed as well, and the
  // output is read to its end for at most this long. Output still open then
  // (a descendant that left the group holds the pipe) is left unread and
  // RunResult::pending set. Unset: what the pipes hold when the child ends is read
  // and the run returns.
  std::optional<std::chrono::milliseconds> drainAfterExit;
};

struct RunResult {
  ExitStatus exit;
  std::string out;  // standard output (with standard error when merged)
  std::string err;
  bool outCut = false;  // more than the limit came and was dropped
  bool errCut = false;
  // The output had not ended within RunOptions::drainAfterExit.
  bool pending = false;
};

// Starts the command, feeds its input, captures its output and waits for its
// end. When `ctx` ends first the child's process group is killed and the
// context's error returned. A child that has ended is not waited for further:
// its output so far is read, and whatever it left running may write on
// unread.
Result<RunResult> Run(const Context& ctx, const Command& command, const RunOptions& options = {});

// The environment of this process without any variable named `name` (letter
// case ignored), with "name=value" appended.
std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value);

// For a program's entry, before any thread exists: SIGCHLD, SIGINT and
// SIGTERM back at their defaults and no signal blocked, whatever the parent
// left. An ignored SIGCHLD survives exec and would let the kernel reap every
// child before its exit status is read.
void ResetInheritedSignals();

// pidfd_open(2), close-on-exec; the caller closes it.
Result<int> OpenPidfd(pid_t pid);

}  // namespace veltrin::platform
