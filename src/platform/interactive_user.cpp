/*
 * Works out which user is behind the process, even when it runs as root. ProcessCallerFacts
 * gathers the uids, the login uid and SUDO_UID, and InteractiveUserFrom decides from those facts
 * alone. A non-root effective uid is the answer; for root the login uid comes first, then
 * SUDO_UID, then 0.
 */
#include "platform/interactive_user.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace veltrin::platform {
namespace {

constexpr uint64_t kNoLogin = 4294967295u;

// A uid written as decimal digits only (no sign, no spaces but a trailing
// newline), below the kernel's "none".
std::optional<uid_t> ParseUid(std::string_view v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  // Ten digits are enough for any 32-bit uid, and the 64-bit parse cannot overflow on them:
  // 4294967296 is read correctly and then refused by the range check.
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n >= kNoLogin) return std::nullopt;
  return static_cast<uid_t>(n);
}

std::optional<std::string> ReadLoginUid() {
  int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

CallerFacts ProcessCallerFacts() {
  CallerFacts f;
  f.realUid = ::getuid();
  f.effectiveUid = ::geteuid();
  f.loginUid = ReadLoginUid();
  if (const char* sudo = std::getenv("SUDO_UID")) f.sudoUid = sudo;
  f.accountExists = [](uid_t uid) { return AccountExists(uid); };
  return f;
}

std::optional<uid_t> SudoCaller(const CallerFacts& f) {
  // SUDO_UID is an ordinary environment variable, so it counts only when both the real and the
  // effective uid are 0.
  if (f.effectiveUid != 0 || f.realUid != 0 || !f.sudoUid) return std::nullopt;
  if (f.loginUid && ParseUid(*f.loginUid)) return std::nullopt;  // the session's own record wins
  auto uid = ParseUid(*f.sudoUid);
  // The number must also belong to an existing account.
  if (!uid || !f.accountExists || !f.accountExists(*uid)) return std::nullopt;
  return uid;
}

bool AccountExists(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggested size, hence the fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

uid_t InteractiveUserFrom(const CallerFacts& f) {
  if (f.effectiveUid != 0) return f.effectiveUid;
  if (f.loginUid) {
    if (auto login = ParseUid(*f.loginUid)) return *login;
  }
  if (auto sudo = SudoCaller(f)) return *sudo;
  return 0;
}

uid_t InteractiveUser() { return InteractiveUserFrom(ProcessCallerFacts()); }

}  // namespace veltrin::platform
