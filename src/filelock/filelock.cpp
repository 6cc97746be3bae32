#include "filelock/filelock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace veltrin::filelock {

const Error ErrBusy("файл уже заблокирован");

Release& Release::operator=(Release&& other) noexcept {
  if (this != &other) {
    (*this)();
    file_ = std::move(other.file_);
  }
  return *this;
}

// Closing releases the lock; a lock file has nothing to flush.
void Release::operator()() { (void)file_.Close(); }

namespace {

// The lock file (`name` in the folder `dir`, AT_FDCWD for the working one),
// opened without following a link, and checked through the descriptor: a
// regular file of this user. `path` names it in errors.
Result<files::File> openLockFile(int dir, const std::string& name, const std::string& path) {
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File file(fd, path);
  auto st = file.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(errors::Wrap(files::ErrNotRegular, "open " + path));
  if (st->st_uid != ::geteuid()) return Fail(errors::Wrap(errors::ErrPermission, "open " + path));
  return file;
}

// Tries once to take the lock on byte 0 of an open file.
Status tryLock(const files::File& file) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  for (;;) {
    if (::fcntl(file.fd(), F_OFD_SETLK, &fl) == 0) return {};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EACCES) return Fail(ErrBusy);
    return Fail(errors::FromErrno(code, "lock", file.path()));
  }
}

}  // namespace

Result<Release> Open(const std::string& path) {
  auto file = openLockFile(AT_FDCWD, path, path);
  if (!file) return Fail(file.error());
  if (auto s = tryLock(*file); !s) return Fail(s.error());
  return Release(std::move(*file));
}

Result<Release> OpenAt(const files::File& dir, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Fail(errors::FromErrno(EINVAL, "open", name));
  }
  const std::string path = dir.path().ends_with('/') ? dir.path() + name : dir.path() + "/" + name;
  auto file = openLockFile(dir.fd(), name, path);
  if (!file) return Fail(file.error());
  if (auto s = tryLock(*file); !s) return Fail(s.error());
  return Release(std::move(*file));
}

Result<Release> Open(const Context& ctx, const std::string& path) {
  using namespace std::chrono_literals;
  if (auto s = ctx.Check(); !s) return Fail(s.error());
  auto file = openLockFile(AT_FDCWD, path, path);
  if (!file) return Fail(file.error());
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    auto s = tryLock(*file);
    if (s) return Release(std::move(*file));
    if (!errors::Is(s.error(), ErrBusy)) return Fail(s.error());
    if (auto slept = ctx.Sleep(pause); !slept) return Fail(slept.error());
    pause = std::min<std::chrono::milliseconds>(pause * 2, 100ms);
  }
}

}  // namespace veltrin::filelock
