// Child processes of the self-update: posix_spawn with an argument list
// (never a shell), every signal at its default and none blocked, descriptors
// above standard error closed, and a pidfd to wait on and signal the child
// without any race against process-id reuse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace veltrin::selfupdate::detail {

struct SpawnOptions {
  std::string path;               // absolute path of the program
  std::vector<std::string> argv;  // argv[0] first
  std::string cwd;                // working folder; empty keeps ours
  // The environment; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Descriptors that become the child's standard input and output; -1 gives
  // it /dev/null. Standard error always goes to /dev/null.
  int stdinFd = -1;
  int stdoutFd = -1;
  // A session (and process group) of its own, so that the end of the
  // starter's terminal or process group does not reach the child.
  bool newSession = false;
};

// A started child. Destroying it neither kills nor waits: the child keeps
// running on its own (Release does the same explicitly).
class Process {
 public:
  Process() = default;
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Process(Process&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_), ended_(o.ended_) { o.pidfd_ = -1; }
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Release(); }

  pid_t pid() const { return pid_; }

  // True when the child has ended (it is then reaped), false when `limit`
  // passed first.
  bool WaitFor(std::chrono::milliseconds limit);
  // SIGKILL. An already ended child gives ErrProcessDone.
  Status Kill();
  // Lets the child go: closes our handle without waiting.
  void Release();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
};

extern const Error ErrProcessDone;

Result<Process> Spawn(const SpawnOptions& options);

// The environment of this process without any variable named `name` (letter
// case ignored), with "name=value" appended.
std::vector<std::string> EnvironmentWith(std::string_view name, std::string_view value);

// pidfd_open(2).
Result<int> OpenPidfd(pid_t pid);

}  // namespace veltrin::selfupdate::detail
