// powershell.exe: the scripting host, for the one script the program runs
// (the running instances of the task "VeltrinBackupRun"). It lives in
// WindowsPowerShell/v1.0 under the system folder and reads the task stores
// from that folder's "schtasks.conf" (see schtasks.exe).
//
//   powershell.exe -NoProfile -NonInteractive -Command <the script>
//
// It prints how many instances the task runner (taskd) holds the task's run
// lock for, without a line break; anything else exits non-zero.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jobs/legacy_schedule.hpp"
#include "jobs/task_runner.hpp"
#include "platform/known_folders.hpp"

namespace {

using namespace veltrin;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::string parentOf(const std::string& path, int levels) {
  std::string p = path;
  for (int i = 0; i < levels; ++i) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    p.erase(slash);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args != jobs::legacyPowerShellArgs()) return fail("The term is not recognized as the name of a cmdlet.");
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail("cannot find the program's folder");
  // <system>/WindowsPowerShell/v1.0/powershell.exe
  std::string system = parentOf(std::string(buf, static_cast<size_t>(n)), 3);
  if (system.empty()) return fail("cannot find the system folder");
  auto conf = jobs::readStandInConfigAt(system + "/schtasks.conf");
  if (!conf) return fail(conf.error().Text());
  auto located = jobs::taskStoreFor(*conf, geteuid(), false);
  if (!located) return fail("The system cannot find the file specified. (Exception from HRESULT: 0x80070002)");
  const std::string store = *located;
  if (auto s = platform::CheckPrivateFolder(store, geteuid()); !s) return fail(s.error().Text());
  const std::string name(jobs::kLegacyTaskName);
  if (access((store + "/" + name + ".xml").c_str(), F_OK) != 0) {
    return fail("The system cannot find the file specified. (Exception from HRESULT: 0x80070002)");
  }
  // A running instance's supervisor holds an OFD lock on byte 0 of the
  // task's lock file; the runner starts no second one while it is held.
  int count = 0;
  int fd = ::open((store + "/" + name + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    if (fl.l_type != F_UNLCK) count = 1;
    ::close(fd);
  } else if (errno != ENOENT) {
    return fail(std::strerror(errno));
  }
  std::printf("%d", count);
  return 0;
}
