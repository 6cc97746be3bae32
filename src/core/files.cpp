#include "core/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/random.hpp"

namespace veltrin::files {

const Error ErrTooLarge("file too large");

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("write", path_));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(errors::FromErrno("sync", path_));
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(errors::FromErrno("close", path_));
  return {};
}

std::string TempName(std::string_view pattern) {
  const std::string suffix = random::Hex(16);
  const size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return std::string(pattern) + suffix;
  std::string name(pattern.substr(0, star));
  name += suffix;
  name += pattern.substr(star + 1);
  return name;
}

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string folderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

Result<File> createNew(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  // The mode given to open is reduced by the umask; files handed out or kept
  // private must carry exactly the mode asked for.
  if (::fchmod(fd, mode) != 0) {
    Error err = errors::FromErrno("chmod", path);
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(err);
  }
  return File(fd, path);
}

}  // namespace

Result<File> CreateTemp(const std::string& dir, std::string_view pattern, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto file = createNew(joinPath(dir, TempName(pattern)), mode);
    if (file || attempt >= 3 || !errors::Is(file.error(), errors::ErrExist)) return file;
  }
}

Result<File> CreateExclusive(const std::string& path, mode_t mode) { return createNew(path, mode); }

Status ReplaceFile(const std::string& target, std::string_view tempPattern,
                   const std::function<Status(File&)>& write, ReplaceOptions opts) {
  const std::string dir = folderOf(target);
  auto created = CreateTemp(dir, tempPattern, opts.mode);
  if (!created) return Fail(created.error());
  File file = std::move(*created);
  const std::string tmp = file.path();

  std::vector<Error> errs;
  if (auto s = write(file); !s) errs.push_back(s.error());
  if (errs.empty() && opts.sync) {
    if (auto s = file.Sync(); !s) errs.push_back(s.error());
  }
  if (auto s = file.Close(); !s) errs.push_back(s.error());
  if (errs.empty() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    errs.push_back(errors::FromErrno("rename", tmp + " " + target));
  }
  if (!errs.empty()) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) errs.push_back(errors::FromErrno("remove", tmp));
    return Fail(errors::Join(std::move(errs)));
  }
  if (opts.sync) return SyncDir(dir);
  return {};
}

Status WriteFileAtomic(const std::string& target, std::string_view data, std::string_view tempPattern,
                       ReplaceOptions opts) {
  return ReplaceFile(target, tempPattern, [&](File& f) { return f.Write(data); }, opts);
}

namespace {

Result<std::string> readAll(const std::string& path, size_t limit, bool limited) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  File file(fd, path);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    if (limited && size > limit) return Fail(errors::Wrap(ErrTooLarge, "read " + path));
    out.reserve(size);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limited && out.size() > limit) return Fail(errors::Wrap(ErrTooLarge, "read " + path));
  }
  if (auto s = file.Close(); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return readAll(path, 0, false); }

Result<std::string> ReadFile(const std::string& path, size_t limit) { return readAll(path, limit, true); }

Status MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(errors::FromErrno("rename", from + " " + to));
  }
  const std::string toDir = folderOf(to), fromDir = folderOf(from);
  if (auto s = SyncDir(toDir); !s) return s;
  if (fromDir != toDir) return SyncDir(fromDir);
  return {};
}

Status MoveReplace(const std::string& from, const std::string& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    File file(fd, from);
    if (auto s = file.Sync(); !s) return s;
  } else if (errno != ELOOP) {
    // A link is moved as it is; anything else that cannot be opened fails.
    return Fail(errors::FromErrno("open", from));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(errors::FromErrno("rename", from + " " + to));
  return SyncDir(folderOf(to));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", dir));
  File file(fd, dir);
  if (auto s = file.Sync(); !s) return s;
  return file.Close();
}

}  // namespace veltrin::files
