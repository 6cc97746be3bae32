// Linked into the test executables that start programs: a test ends with no
// process of its own left running. The test process adopts the orphans of
// everything it starts (a child subreaper), so a daemon that detached from
// its starter is still found among its descendants. After each test (and
// each suite, for what its set-up started), any descendant that was not
// there before and still runs a few seconds on fails it, is named, and is
// killed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A file of /proc whole; "" once its process is gone (a read then fails).
std::string ReadProc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

struct Process {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long flags = 0;       // the kernel's PF_* flags
  unsigned long long start = 0;  // clock ticks after boot: tells a reused id apart
  bool operator<(const Process& o) const { return std::pair(pid, start) < std::pair(o.pid, o.start); }
};

std::vector<Process> AllProcesses() {
  std::vector<Process> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = ReadProc("/proc/" + name + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    Process p;
    p.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    rest >> p.state >> p.parent;
    std::string skip;
    for (int field = 5; field < 9; ++field) rest >> skip;
    rest >> p.flags;                                         // field 9
    for (int field = 10; field < 22; ++field) rest >> skip;  // up to the start time, field 22
    rest >> p.start;
    if (rest) all.push_back(p);
  }
  ::closedir(proc);
  return all;
}

// Every process below this one.
std::vector<Process> Descendants() {
  std::multimap<pid_t, Process> byParent;
  for (const auto& p : AllProcesses()) byParent.emplace(p.parent, p);
  std::vector<Process> found;
  std::vector<pid_t> next{::getpid()};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    auto [from, to] = byParent.equal_range(parent);
    for (auto it = from; it != to; ++it) {
      found.push_back(it->second);
      next.push_back(it->second.pid);
    }
  }
  return found;
}

// Whether the process is on its way out: exiting, or with a signal pending
// that it does not block (a SIGKILL to its group a moment ago, say).
bool Ending(const Process& p) {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if ((p.flags & kExiting) != 0) return true;
  std::istringstream in(ReadProc("/proc/" + std::to_string(p.pid) + "/status"));
  unsigned long long pending = 0, blocked = 0;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key != "SigPnd" && key != "ShdPnd" && key != "SigBlk") continue;
    const unsigned long long mask = std::strtoull(line.c_str() + colon + 1, nullptr, 16);
    (key == "SigBlk" ? blocked : pending) |= mask;
  }
  constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
  return (pending & (~blocked | kKill)) != 0;
}

std::string CommandLine(pid_t pid) {
  std::string text = ReadProc("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// Waits until every process whose handle is in `fds` has ended or the
// deadline passed; those that end are marked -1.
void WaitForEnd(std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::vector<pollfd> open;
    for (int fd : fds) {
      if (fd >= 0) open.push_back({fd, POLLIN, 0});
    }
    if (open.empty()) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (::poll(open.data(), open.size(), static_cast<int>(left.count())) <= 0) continue;
    for (const auto& p : open) {
      if (p.revents == 0) continue;
      for (int& fd : fds) {
        if (fd == p.fd) {
          ::close(fd);
          fd = -1;
        }
      }
    }
  }
}

class LeftoverProcesses : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override { suite_ = Snapshot(); }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = Snapshot(); }
  void OnTestEnd(const ::testing::TestInfo&) override { Check(test_, "the test"); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { Check(suite_, "the test suite"); }

 private:
  static std::set<Process> Snapshot() {
    auto now = Descendants();
    return {now.begin(), now.end()};
  }

  static void Check(const std::set<Process>& before, const char* what) {
    std::vector<Process> running;
    std::vector<int> fds;
    for (const auto& p : Descendants()) {
      if (before.contains(p)) continue;
      if (p.state == 'Z') {
        // Ended, and nobody waits for it any more: an orphan this process
        // adopted, or a child its test never waited for.
        if (p.parent == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
        continue;
      }
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
      if (fd < 0) continue;  // ended since
      running.push_back(p);
      fds.push_back(fd);
    }
    if (running.empty()) return;
    // A process ends on its own a moment after its test (a helper whose
    // connection the test closed) or was killed with its group a moment ago:
    // each is given a few seconds, one already being killed longer.
    WaitForEnd(fds, std::chrono::steady_clock::now() + 5s);
    std::vector<int> ending(fds.size(), -1);
    for (size_t i = 0; i < running.size(); ++i) {
      if (fds[i] >= 0 && Ending(running[i])) std::swap(ending[i], fds[i]);
    }
    WaitForEnd(ending, std::chrono::steady_clock::now() + 30s);
    for (size_t i = 0; i < running.size(); ++i) {
      if (ending[i] >= 0) std::swap(ending[i], fds[i]);  // still running after all
    }
    std::string left;
    for (size_t i = 0; i < running.size(); ++i) {
      if (fds[i] < 0) continue;
      left += "\n  " + std::to_string(running[i].pid) + ": " + CommandLine(running[i].pid);
      ::syscall(SYS_pidfd_send_signal, fds[i], SIGKILL, nullptr, 0);
    }
    if (!left.empty()) ADD_FAILURE() << what << " left processes running (now killed):" << left;
    WaitForEnd(fds, std::chrono::steady_clock::now() + 10s);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    for (const auto& p : running) {
      if (p.parent == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
    }
  }

  std::set<Process> suite_;
  std::set<Process> test_;
};

[[maybe_unused]] const bool installed = [] {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverProcesses);
  return true;
}();

}  // namespace
