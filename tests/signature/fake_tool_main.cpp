// A stand-in tool for the runner's tests. Each argument is one step, done in
// order; anything else is ignored (so arbitrary arguments can ride along):
//   out=TEXT      TEXT to standard output      err=TEXT     to standard error
//   outn=N        N bytes to standard output   errn=N       to standard error
//   sleep=MS      sleep                        exit=N       exit with status N
//   signal=N      raise signal N on itself
//   cwd           the working folder and a line feed to standard output
//   argv          every argument, each followed by a line feed
//   fds           the open descriptors, blank-separated, to standard output
//   ready=FIFO    its own pid to FIFO
//   child=FIFO    starts a child in its group that sleeps, holding the
//                 output, and writes the child's pid to FIFO
//   escape=FIFO   the same with the child in a session of its own
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) std::exit(90);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteN(int fd, long n) {
  std::string chunk(65536, 'x');
  while (n > 0) {
    long k = n < static_cast<long>(chunk.size()) ? n : static_cast<long>(chunk.size());
    WriteAll(fd, std::string_view(chunk).substr(0, static_cast<size_t>(k)));
    n -= k;
  }
}

void Tell(const std::string& fifo, pid_t pid) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::exit(91);
  WriteAll(fd, std::to_string(pid) + "\n");
  ::close(fd);
}

void SpawnHolder(const std::string& fifo, bool escape) {
  // The child reports once it is in place, so the tool cannot end (and its
  // group be killed) before the child has left the group.
  int sync[2];
  if (::pipe(sync) != 0) std::exit(92);
  pid_t pid = ::fork();
  if (pid < 0) std::exit(92);
  if (pid == 0) {
    if (escape) ::setsid();
    ::close(sync[0]);
    ::close(sync[1]);
    ::sleep(60);
    ::_exit(0);
  }
  ::close(sync[1]);
  char c;
  while (::read(sync[0], &c, 1) < 0 && errno == EINTR) {}
  ::close(sync[0]);
  Tell(fifo, pid);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto eq = a.find('=');
    std::string_view key = a.substr(0, eq);
    std::string value(eq == std::string_view::npos ? "" : a.substr(eq + 1));
    if (key == "out") {
      WriteAll(1, value);
    } else if (key == "err") {
      WriteAll(2, value);
    } else if (key == "outn") {
      WriteN(1, std::atol(value.c_str()));
    } else if (key == "errn") {
      WriteN(2, std::atol(value.c_str()));
    } else if (key == "sleep") {
      ::usleep(static_cast<useconds_t>(std::atol(value.c_str()) * 1000));
    } else if (key == "exit") {
      return std::atoi(value.c_str());
    } else if (key == "signal") {
      ::signal(std::atoi(value.c_str()), SIG_DFL);
      ::raise(std::atoi(value.c_str()));
    } else if (key == "cwd") {
      char buf[4096];
      if (!::getcwd(buf, sizeof buf)) return 93;
      WriteAll(1, std::string(buf) + "\n");
    } else if (key == "argv") {
      for (int j = 0; j < argc; ++j) WriteAll(1, std::string(argv[j]) + "\n");
    } else if (key == "fds") {
      DIR* d = ::opendir("/proc/self/fd");
      if (!d) return 94;
      std::string list;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
        list += (list.empty() ? "" : " ") + std::string(e->d_name);
      }
      ::closedir(d);
      WriteAll(1, list + "\n");
    } else if (key == "ready") {
      Tell(value, ::getpid());
    } else if (key == "child" || key == "escape") {
      SpawnHolder(value, key == "escape");
    }
  }
  return 0;
}
