// Makes a folder read-only or writable again, for tests of writes that fail.
// Without privileges the mode does it; root ignores modes, so there the
// immutable attribute does (while it is set, nothing in the folder can be
// created, removed or renamed, by root either).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace veltrin::fakes {

inline bool SetReadOnly(const std::string& folder, bool on) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), on ? 0500 : 0700) == 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace veltrin::fakes
