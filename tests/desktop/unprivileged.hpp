// A check run as an account without privileges: the journal's tests of
// files the account may not read or write.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace veltrin::quillon::testing {

// Runs `check` in a child process that cannot write where its account may
// not (an unprivileged account when the test runs as root, the folder
// handed over to it); what it returns is what went wrong, "" when nothing.
// `handedOver` runs once the folder is the account's.
inline std::string asUnprivileged(const std::string& folder, const std::filesystem::path& top,
                                  const std::function<std::string()>& check,
                                  const std::function<void()>& handedOver = nullptr) {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    std::filesystem::permissions(top, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      (void)::lchown(e.path().c_str(), kNobody, kNobody);
    (void)::chown(folder.c_str(), kNobody, kNobody);
  }
  if (handedOver) handedOver();
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      _exit(3);
    }
    const std::string said = check();
    (void)!::write(out[1], said.data(), said.size());
    _exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return said;
}

}  // namespace veltrin::quillon::testing
