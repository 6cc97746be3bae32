// Real processes racing each other, for the tests of what several processes
// do to the same files at once. Each racer is a small program that prints
// "ready" once it has set itself up, then for every byte on its standard
// input runs one round and prints "done", and ends when its input ends.
// Go() starts one round in every racer at once; every wait has a bound, and
// what a racer did wrong comes back as text ("" when all went well).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace veltrin::testing {

class Racers {
 public:
  Racers() = default;
  Racers(const Racers&) = delete;
  Racers& operator=(const Racers&) = delete;
  ~Racers() {
    for (racer& r : racers_) {
      if (r.in >= 0) ::close(r.in);
      if (r.out >= 0) ::close(r.out);
      if (r.pid > 0) {
        ::kill(r.pid, SIGKILL);
        ::waitpid(r.pid, nullptr, 0);
      }
    }
  }

  // Starts each command (the program and its arguments; stderr is the
  // test's). "" or why one could not be started.
  std::string Start(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& command : commands) {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
      if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::string("pipe: ") + std::strerror(errno);
      }
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      std::vector<char*> argv;
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(in[0]);
      ::close(out[1]);
      racers_.push_back({err == 0 ? pid : -1, in[1], out[0], {}});
      if (err != 0) return "spawn " + command[0] + ": " + std::strerror(err);
    }
    return "";
  }

  // Waits until every racer has printed `line` once more, within `bound`.
  std::string Await(std::string_view line, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (size_t i = 0; i < racers_.size(); ++i) {
      racer& r = racers_[i];
      for (;;) {
        const size_t end = r.buffered.find('\n');
        if (end != std::string::npos) {
          const std::string got = r.buffered.substr(0, end);
          r.buffered.erase(0, end + 1);
          if (got != line) return "racer " + std::to_string(i) + " printed " + got + " for " + std::string(line) + "\n";
          break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return "racer " + std::to_string(i) + " did not print " + std::string(line) + " in time\n";
        pollfd p{r.out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
        if (ready <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(r.out, buf, sizeof buf);
        if (n == 0) return "racer " + std::to_string(i) + " ended before it printed " + std::string(line) + "\n";
        if (n > 0) r.buffered.append(buf, static_cast<size_t>(n));
      }
    }
    return "";
  }

  // One round in every racer, started as close together as can be.
  std::string Go() {
    for (racer& r : racers_) {
      if (::write(r.in, "g", 1) != 1) return std::string("write to a racer: ") + std::strerror(errno);
    }
    return "";
  }

  // Ends the racers' input and waits until each has ended with status 0,
  // within `bound`; those still running then are killed.
  std::string Finish(std::chrono::milliseconds bound) {
    for (racer& r : racers_) {
      if (r.in >= 0) ::close(r.in);
      r.in = -1;
    }
    std::string failed;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (size_t i = 0; i < racers_.size(); ++i) {
      racer& r = racers_[i];
      int status = 0;
      for (;;) {
        const pid_t done = ::waitpid(r.pid, &status, WNOHANG);
        if (done == r.pid) break;
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(r.pid, SIGKILL);
          ::waitpid(r.pid, &status, 0);
          failed += "racer " + std::to_string(i) + " did not end in time\n";
          break;
        }
        ::usleep(2000);
      }
      r.pid = -1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed += "racer " + std::to_string(i) + " ended with status " + std::to_string(status) + "\n";
      }
    }
    return failed;
  }

 private:
  struct racer {
    pid_t pid;
    int in;
    int out;
    std::string buffered;
  };
  std::vector<racer> racers_;
};

}  // namespace veltrin::testing
