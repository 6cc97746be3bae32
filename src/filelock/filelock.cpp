#include "filelock/filelock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltrin::filelock {

const Error ErrBusy("файл уже заблокирован");

Release& Release::operator=(Release&& other) noexcept {
  if (this != &other) {
    (*this)();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Release::operator()() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

// Takes the lock on byte 0 of an open file.
Status lock(int fd, const std::string& path, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return {};
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN || code == EACCES) return Fail(ErrBusy);
    return Fail(errors::FromErrno(code, "lock", path));
  }
}

}  // namespace

Result<Release> Open(const std::string& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  Release release(fd);
  if (auto s = lock(fd, path, wait); !s) return Fail(s.error());
  return release;
}

}  // namespace veltrin::filelock
