// taskd: starts the due tasks of one task store (see schtasks.exe).
//
//   taskd --system                 root's store, as a service
//   taskd --user                   the calling user's store, started with the login
//   ... --tick [--now <time>]      one pass (at the local time YYYY-MM-DDThh:mm:ss), then exit
//
// A due task runs its Command with its Arguments split as the Windows
// command line is, by execve without a shell, with a minimal environment, as
// the store's owner. Every running instance holds an open-file-description
// lock on "<task>.lock" in the store, so a new start is ignored while one
// runs (IgnoreNew) and others can count the instances.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "jobs/task_runner.hpp"
#include "jobs/task_xml.hpp"
#include "platform/known_folders.hpp"

namespace {

using namespace veltrin;

void logLine(const std::string& text) { std::fprintf(stderr, "taskd: %s\n", text.c_str()); }

jobs::taskRecord readRecord(const std::string& path) {
  jobs::taskRecord rec;
  auto text = files::ReadFile(path, 4096);
  if (!text) return rec;
  std::istringstream in(*text);
  std::string due;
  std::getline(in, rec.registered);
  if (std::getline(in, due)) rec.lastDue = std::atoll(due.c_str());
  return rec;
}

// Starts one instance, unless one is running. The instance's supervisor
// holds the lock until the program ends.
void start(const std::string& store, const std::string& name, const jobs::taskTriggers& t, uid_t owner, gid_t group) {
  std::string lockPath = store + "/" + name + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return logLine(name + ": " + std::strerror(errno));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (fcntl(lock, F_OFD_SETLK, &fl) != 0) {
    ::close(lock);
    return logLine(name + ": an instance is running; the start is ignored");
  }
  if (t.command.empty() || t.command.front() != '/') {
    ::close(lock);
    return logLine(name + ": the command is not an absolute path");
  }
  std::vector<std::string> args = {t.command};
  for (auto& a : jobs::splitWindowsArgs(t.arguments)) args.push_back(std::move(a));
  std::string home = "/", user = std::to_string(owner);
  if (passwd* pw = getpwuid(owner)) {
    home = pw->pw_dir ? pw->pw_dir : "/";
    user = pw->pw_name ? pw->pw_name : user;
  }
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "USER=" + user,
                                  "LOGNAME=" + user, "LANG=C.UTF-8"};
  pid_t supervisor = fork();
  if (supervisor < 0) {
    ::close(lock);
    return logLine(name + ": fork failed");
  }
  if (supervisor > 0) {
    ::close(lock);  // the supervisor's copy keeps the lock
    return;
  }
  setsid();
  // taskd itself ignores SIGCHLD; the supervisor waits for its child.
  signal(SIGCHLD, SIG_DFL);
  pid_t child = fork();
  if (child == 0) {
    ::close(lock);
    // The task starts as from a fresh login: an ignored signal would stay
    // ignored across execve (SIGCHLD ignored reaps the task's own children
    // before it can read their exit codes), and a blocked one blocked.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (geteuid() == 0 && owner != 0) {
      if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(owner) != 0) _exit(126);
    }
    if (chdir(home.c_str()) != 0 && chdir("/") != 0) _exit(126);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(t.command.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  _exit(0);
}

// One pass over the store at `now`.
void pass(const std::string& store, std::time_t now) {
  struct stat st {};
  if (lstat(store.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return logLine(store + ": no task store");
  DIR* dir = opendir(store.c_str());
  if (!dir) return logLine(store + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.ends_with(".xml") && n.front() != '.') names.push_back(n.substr(0, n.size() - 4));
  }
  closedir(dir);
  for (const auto& name : names) {
    auto data = files::ReadFile(store + "/" + name + ".xml", 1 << 20);
    if (!data) continue;
    auto t = jobs::parseTaskTriggers(jobs::windowsXMLText(*data));
    if (!t) {
      logLine(name + ": " + t.error().Text());
      continue;
    }
    std::string identity = sha256::Hex(*data);
    std::string recPath = store + "/" + name + ".state";
    auto rec = readRecord(recPath);
    auto due = jobs::dueAt(*t, rec, identity, now);
    if (!due) continue;
    if (t->registration) rec.registered = identity;
    if (*due > rec.lastDue) rec.lastDue = *due;
    if (auto s =
            files::WriteFileAtomic(recPath, rec.registered + "\n" + std::to_string(rec.lastDue) + "\n", ".taskd-*");
        !s) {
      // Started without its record, the task would start again on every pass.
      logLine(name + ": " + s.error().Text());
      continue;
    }
    start(store, name, *t, st.st_uid, st.st_gid);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool system = false, user = false, tick = false;
  std::optional<std::time_t> at;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--system")
      system = true;
    else if (a == "--user")
      user = true;
    else if (a == "--tick")
      tick = true;
    else if (a == "--now" && i + 1 < argc) {
      at = jobs::parseLocalBoundary(argv[++i]);
      if (!at) return std::fprintf(stderr, "taskd: --now wants YYYY-MM-DDThh:mm:ss\n"), 2;
    } else {
      return std::fprintf(stderr, "usage: taskd --system|--user [--tick [--now YYYY-MM-DDThh:mm:ss]]\n"), 2;
    }
  }
  if (system == user) return std::fprintf(stderr, "taskd: give one of --system and --user\n"), 2;
  if (system && geteuid() != 0) return std::fprintf(stderr, "taskd: --system needs root\n"), 1;
  signal(SIGCHLD, SIG_IGN);  // supervisors are reaped by the system
  auto conf = jobs::readStandInConfig();
  if (!conf) return std::fprintf(stderr, "taskd: %s\n", conf.error().Text().c_str()), 1;
  auto located = jobs::taskStoreFor(*conf, system ? 0 : geteuid(), user);
  if (!located) return std::fprintf(stderr, "taskd: %s\n", located.error().Text().c_str()), 1;
  const std::string store = *located;
  if (auto s = platform::CheckPrivateFolder(store, geteuid()); !s) {
    return std::fprintf(stderr, "taskd: %s\n", s.error().Text().c_str()), 1;
  }
  if (tick) {
    pass(store, at.value_or(std::time(nullptr)));
    return 0;
  }
  for (;;) {
    pass(store, std::time(nullptr));
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
}
