#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/files_fault.hpp"
#include "core/random.hpp"

namespace veltrin::files {

const Error ErrTooLarge("file too large");
const Error ErrNotRegular("not a regular file");
const Error ErrShortRead("unexpected end of file");

using fault::Step;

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

namespace {

Status writeLoop(int fd, std::string_view data, std::string_view name, bool socket) {
  while (!data.empty()) {
    ssize_t n = -1;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("write", name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  if (int err = fault::Point(Step::kWrite, name)) return Fail(errors::FromErrno(err, "write", name));
  return writeLoop(fd, data, name, false);
}

Status SendAll(int fd, std::string_view data, std::string_view name) { return writeLoop(fd, data, name, true); }

Status File::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

Status File::Sync() {
  if (int err = fault::Point(Step::kSync, path_)) return Fail(errors::FromErrno(err, "sync", path_));
  if (::fsync(fd_) != 0) return Fail(errors::FromErrno("sync", path_));
  return {};
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(errors::FromErrno("stat", path_));
  return st;
}

int File::Release() { return std::exchange(fd_, -1); }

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
  if (int err = fault::Point(Step::kCreate, path)) return Fail(errors::FromErrno(err, "open", path));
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

Status renameFile(const std::string& from, const std::string& to) {
  int err = fault::Point(Step::kRename, from + " " + to);
  if (err == 0 && ::rename(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "rename", from, to));
  return {};
}

}  // namespace

Result<File> CreateTemp(const std::string& dir, std::string_view pattern, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto file = createNew(joinPath(dir, TempName(pattern)), mode);
    if (file || attempt >= 3 || !errors::Is(file.error(), errors::ErrExist)) return file;
  }
}

Result<File> CreateExclusive(const std::string& path, mode_t mode) { return createNew(path, mode); }

Status ReplaceFile(const std::string& target, std::string_view tempPattern, const std::function<Status(File&)>& write,
                   ReplaceOptions opts) {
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
  if (errs.empty()) {
    if (auto s = renameFile(tmp, target); !s) errs.push_back(s.error());
  }
  if (!errs.empty()) {
    if (auto s = Remove(tmp); !s && !errors::Is(s.error(), errors::ErrNotExist)) errs.push_back(s.error());
    return Fail(errors::Join(std::move(errs)));
  }
  if (opts.sync) return SyncDir(dir);
  return {};
}

Status WriteFileAtomic(const std::string& target, std::string_view data, std::string_view tempPattern,
                       ReplaceOptions opts) {
  return ReplaceFile(
      target, tempPattern, [&](File& f) { return f.Write(data); }, opts);
}

Result<File> OpenRead(const std::string& path, ReadOptions opts) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (opts.follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  File file(fd, path);
  auto st = file.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(errors::Wrap(ErrNotRegular, "open " + path));
  return file;
}

Status ReadAt(int fd, void* buf, size_t size, uint64_t offset, std::string_view name) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", name));
    }
    if (n == 0) return Fail(errors::Wrap(ErrShortRead, "read " + std::string(name)));
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> ReadChunks(const File& in, const ChunkFunc& chunk, uint64_t limit) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    const uint64_t room = limit == kNoLimit ? kNoLimit : limit - total + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room));
    ssize_t n = ::read(in.fd(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", in.path()));
    }
    if (n == 0) return total;
    if (static_cast<uint64_t>(n) > limit - total) return Fail(errors::Wrap(ErrTooLarge, "read " + in.path()));
    total += static_cast<uint64_t>(n);
    if (auto s = chunk(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return Fail(s.error());
  }
}

Result<uint64_t> CopyFile(const File& from, File& to, uint64_t limit,
                          const std::function<void(std::string_view)>& observe) {
  return ReadChunks(
      from,
      [&](std::string_view piece) {
        if (observe) observe(piece);
        return to.Write(piece);
      },
      limit);
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto file = OpenRead(path);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  if (static_cast<uint64_t>(st->st_size) > limit) return Fail(errors::Wrap(ErrTooLarge, "read " + path));
  std::string out;
  out.reserve(static_cast<size_t>(st->st_size));
  auto read = ReadChunks(
      *file,
      [&](std::string_view piece) -> Status {
        out.append(piece);
        return {};
      },
      limit);
  if (!read) return Fail(read.error());
  if (auto s = file->Close(); !s) return Fail(s.error());
  return out;
}

namespace {

bool sameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock of the moves into one folder that look at the target before
// renaming (moveWithoutFlags), on the file kMoveLockName there: held only
// around that look and the rename, removed by its holder before letting go,
// so nothing stays beside what the folder holds (a process ended while
// holding it leaves the empty file, which the next move takes and removes).
//
// Takes the lock of the moves into `dir` (an open-file-description lock on
// byte 0 of its lock file, waiting while another holder has it): no other
// process or thread moves into `dir` this way until `held` is closed.
// Another holder may have removed the file meanwhile; then the lock is taken
// again on the one the name leads to now. 0, or the errno with `held`
// naming the lock file.
int lockMovesInto(const std::string& dir, File& held) {
  const std::string path = joinPath(dir, std::string(kMoveLockName));
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      // A FUSE disk (ntfs-3g) answers ENOENT when the file it looked up is
      // removed by its holder before it is opened: made anew on the next
      // try, as long as the folder is there.
      struct stat folder {};
      if (err == ENOENT && ::stat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) continue;
      held = File(-1, path);
      return err;
    }
    File file(fd, path);
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) {
      held = File(-1, path);
      return errno;
    }
    if (!S_ISREG(mine.st_mode)) {
      held = File(-1, path);
      return ENOLCK;  // something of another kind under the lock's name
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    int err = 0;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    if (err != 0) {
      held = File(-1, path);
      return err;
    }
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0 && sameNode(mine, named)) {
      held = std::move(file);
      return 0;
    }
  }
}

// Lets go of the lock of lockMovesInto, removing its file first: whoever
// waits on it then finds the name gone and takes a new one.
void unlockMoves(File& held) {
  if (!held.IsOpen()) return;
  (void)::unlink(held.path().c_str());
  (void)held.Close();
}

// renameat2(RENAME_NOREPLACE): 0 or the errno; EINVAL where the file system
// has no such flag (FUSE: ntfs-3g, exfat-fuse; NFS).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (fault::PretendedDisk() != fault::Disk::kAsItIs) return EINVAL;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// link(): 0 or the errno; EPERM where the file system has no hard links
// (exFAT, FAT).
int linkName(const std::string& from, const std::string& to) {
  if (fault::PretendedDisk() == fault::Disk::kNoRenameFlagsNorLinks) return EPERM;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A file system that makes no hard link here (as opposed to a name that is
// taken or a folder that cannot be written).
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// The move without replacing where renameat2 has no flags, with the same
// guarantee: a file gets its new name by link(), which never replaces, and
// then loses the old one; a run that ended between the two left `to` as a
// second name of `from`, and the move is finished by removing `from` (its
// data are held by `to`). A folder, or a file where there are no hard links,
// is renamed once the target is seen free, under the lock of the moves into
// the target's folder, which every process moving there this way takes: a
// rename of a folder can replace nothing but an empty folder, and a name
// that is there then (a folder with anything in it, or an object of another
// kind) gives EEXIST, as renameat2 does. The lock file is no durable state:
// it passes no failpoint.
Status moveWithoutFlags(const std::string& from, const std::string& to) {
  auto failed = [&](int err) { return Fail(errors::FromErrno(err, "rename", from, to)); };
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failed(errno);
  struct stat there {};
  if (!S_ISDIR(st.st_mode)) {
    int err = linkName(from, to);
    if (err == EEXIST) {
      if (::lstat(to.c_str(), &there) != 0 || !sameNode(st, there)) return failed(EEXIST);
      err = 0;
    }
    if (err == 0) {
      int unlinked = fault::Point(Step::kUnlink, from);
      if (unlinked == 0 && ::unlink(from.c_str()) != 0) unlinked = errno;
      if (unlinked == 0 || unlinked == ENOENT) return {};
      // `from` stays: the new name goes again, so that the failed move left
      // things as they were (`from` still holds the data).
      if (fault::Point(Step::kUnlink, to) == 0) (void)::unlink(to.c_str());
      return failed(unlinked);
    }
    if (!noHardLinks(err)) return failed(err);
  }
  File lock;
  if (int err = lockMovesInto(folderOf(to), lock)) return Fail(errors::FromErrno(err, "lock", lock.path()));
  int err = 0;
  if (::lstat(to.c_str(), &there) == 0) {
    err = EEXIST;
  } else if (errno != ENOENT) {
    err = errno;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if ((err == ENOTEMPTY || err == EEXIST || err == ENOTDIR || err == EISDIR) && ::lstat(to.c_str(), &there) == 0) {
      err = EEXIST;
    }
  }
  unlockMoves(lock);
  if (err != 0) return failed(err);
  return {};
}

}  // namespace

Status MoveNoReplace(const std::string& from, const std::string& to) {
  if (int err = fault::Point(Step::kRename, from + " " + to)) return Fail(errors::FromErrno(err, "rename", from, to));
  if (int err = renameNoReplace(from, to); err == EINVAL) {
    if (auto moved = moveWithoutFlags(from, to); !moved) return moved;
  } else if (err != 0) {
    return Fail(errors::FromErrno(err, "rename", from, to));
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
  if (auto s = renameFile(from, to); !s) return s;
  return SyncDir(folderOf(to));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", dir));
  File file(fd, dir);
  if (int err = fault::Point(Step::kSyncDir, dir)) return Fail(errors::FromErrno(err, "sync", dir));
  if (::fsync(fd) != 0) return Fail(errors::FromErrno("sync", dir));
  return file.Close();
}

Status MakeDir(const std::string& path, mode_t mode) {
  int err = fault::Point(Step::kCreate, path);
  if (err == 0 && ::mkdir(path.c_str(), mode) != 0) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "mkdir", path));
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : std::filesystem::path(path)) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    auto made = MakeDir(at.string(), mode);
    if (made) continue;
    if (!errors::Is(made.error(), errors::ErrExist)) return made;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return Fail(errors::FromErrno("mkdir", at.string()));
    if (!S_ISDIR(st.st_mode)) return Fail(errors::FromErrno(ENOTDIR, "mkdir", at.string()));
  }
  return {};
}

Status Link(const std::string& from, const std::string& to) {
  int err = fault::Point(Step::kCreate, to);
  if (err == 0 && ::link(from.c_str(), to.c_str()) != 0) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "link", from, to));
  return {};
}

Status Remove(const std::string& path) {
  int err = fault::Point(Step::kUnlink, path);
  if (err == 0 && ::remove(path.c_str()) != 0) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "remove", path));
  return {};
}

namespace {

// Removes `name` of the folder `parent` (a descriptor, or AT_FDCWD) and all
// below it; `path` names it in errors. Links are removed, never followed.
Status removeTree(int parent, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("stat", path));
  }
  int flags = 0;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errors::FromErrno("open", path));
    File dir(fd, path);
    // Sorted: the steps of a removal are numbered the same way every time.
    auto names = NamesAt(fd, path);
    if (!names) return Fail(names.error());
    for (const std::string& n : *names) {
      if (auto s = removeTree(dir.fd(), n, path + "/" + n); !s) return s;
    }
    flags = AT_REMOVEDIR;
  }
  int err = fault::Point(Step::kUnlink, path);
  if (err == 0 && ::unlinkat(parent, name.c_str(), flags) != 0 && errno != ENOENT) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "remove", path));
  return {};
}

}  // namespace

Result<std::vector<std::string>> NamesAt(int dirFd, const std::string& path) {
  // A descriptor of its own for the listing: closedir closes it.
  int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(errors::FromErrno("open", path));
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    Error err = errors::FromErrno("open", path);
    ::close(listFd);
    return Fail(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail(errors::FromErrno(readErr, "readdir", path));
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveAll(const std::string& path) { return removeTree(AT_FDCWD, path, path); }

Status RemoveAllAt(int parent, const std::string& name, const std::string& path) {
  return removeTree(parent, name, path);
}

}  // namespace veltrin::files
