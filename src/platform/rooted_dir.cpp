/*
 * Performs file and folder operations below one open folder handle, so a relative path is resolved
 * against that handle and not against the process's working folder. Operations on a single entry
 * split the path in openParent: openBeneath resolves the parent, and an *at call then acts on the
 * last element relative to it. List, OpenDir and SyncDir need the folder itself and open the whole
 * path instead. System call failures travel through errno, which must be read before another call
 * can change it. For a replacement to survive a crash, the order is Write, Sync, Rename, then
 * SyncDir on the folder holding the new name.
 */
#include "platform/rooted_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files_fault.hpp"
#include "core/quote.hpp"

namespace veltrin::platform {

const Error ErrOccupied("путь занят ссылкой или объектом другого типа");

Error OccupiedError(std::string_view rel) {
  return errors::Tagged(fmt::format("путь {} занят ссылкой или объектом другого типа", text::Quote(rel)),
                        {ErrOccupied});
}

namespace {

// The durable steps of the folder layer: every call that creates, writes,
// flushes, renames or removes something on disk goes through these few
// functions and nothing else, so that a fault seam can make any one of them
// fail or end the process at that point. `path` (relative to the rooted
// folder) names the step. Each returns what its system call returns, with
// errno set on failure.
namespace durable {

int create(int dirfd, const char* name, int flags, mode_t mode, std::string_view path) {
  // A nonzero result becomes the errno of the step and the system call is not made. The check
  // stands before the loop, so an openat repeated after EINTR does not pass it a second time.
  if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
    errno = err;
    return -1;
  }
  int fd;
  do {
    // O_EXCL together with O_CREAT makes a taken name fail with EEXIST, so this step never opens
    // or truncates something that was already there.
    fd = ::openat(dirfd, name, flags | O_CREAT | O_EXCL, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int mkdir(int dirfd, const char* name, mode_t mode, std::string_view path) {
  if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
    errno = err;
    return -1;
  }
  return ::mkdirat(dirfd, name, mode);
}

ssize_t write(int fd, const char* data, size_t size, std::string_view path) {
  // RootedFile::Write comes through here once per chunk, so a fault can strike after part of the
  // data is written. An EINTR given here is retried there like a real one.
  if (int err = files::fault::Point(files::fault::Step::kWrite, path)) {
    errno = err;
    return -1;
  }
  return ::write(fd, data, size);
}

int fsync(int fd, std::string_view path) {
  if (int err = files::fault::Point(files::fault::Step::kSync, path)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

int rename(int fromDir, const char* from, int toDir, const char* to, std::string_view path) {
  if (int err = files::fault::Point(files::fault::Step::kRename, path)) {
    errno = err;
    return -1;
  }
  return ::renameat(fromDir, from, toDir, to);
}

int link(int fromDir, const char* from, int toDir, const char* to, std::string_view path) {
  if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
    errno = err;
    return -1;
  }
  return ::linkat(fromDir, from, toDir, to, 0);
}

int unlink(int dirfd, const char* name, int flags, std::string_view path) {
  if (int err = files::fault::Point(files::fault::Step::kUnlink, path)) {
    errno = err;
    return -1;
  }
  return ::unlinkat(dirfd, name, flags);
}

int syncDir(int fd, std::string_view path) {
  // The system call is the same as in fsync above; the separate step lets a fault hit the flush of
  // a folder without hitting that of a file.
  if (int err = files::fault::Point(files::fault::Step::kSyncDir, path)) {
    errno = err;
    return -1;
  }
  return ::fsync(fd);
}

}  // namespace durable

// A path below the folder must be relative and plain: no empty, "." or ".."
// element and no NUL byte. openat2 would refuse an escape anyway; the last
// element, handled by the *at calls, must be checked here.
bool plainRelative(std::string_view rel) {
  // An element is empty when the path starts or ends with a slash or has two in a row. For "a//b"
  // the first pass takes "a" and moves start to 2; the next finds a slash at 2, so the element is
  // empty and the path is refused.
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view elem = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A link, or something other than a folder, on the way to `rel`.
bool occupiedOnTheWay(int code) { return code == ELOOP || code == EXDEV || code == ENOTDIR; }

// openat2 below `dirfd` without leaving it and without following any link.
// The kernel answers EAGAIN when a rename elsewhere raced the lookup; such a
// lookup is repeated a few times.
int openBeneath(int dirfd, const std::string& rel, uint64_t flags) {
  // The structure must start zeroed: openat2 answers EINVAL when mode is set although the flags
  // create nothing.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EINTR is retried without limit, EAGAIN only while attempt is below 16, so an EAGAIN on the
    // seventeenth call is returned to the caller with errno intact.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

// The folder holding the last element of a path, and that element.
struct parentRef {
  files::File owned;  // open when the parent is not the rooted folder itself
  // Either the number held by `owned` or the borrowed descriptor of the rooted folder. In the
  // second case a parentRef must not outlive the RootedDir it came from.
  int fd = -1;
  std::string leaf;
};

Result<parentRef> openParent(int rootfd, std::string_view rel, std::string_view op) {
  if (!plainRelative(rel)) return Fail(errors::FromErrno(EINVAL, op, rel));
  parentRef p;
  const size_t slash = rel.rfind('/');
  // With no slash the parent is the rooted folder. `owned` stays empty, so destroying the result
  // does not close the root's descriptor.
  if (slash == std::string_view::npos) {
    p.fd = rootfd;
    p.leaf = std::string(rel);
    return p;
  }
  // For "a/b/c" the last slash is at 3, giving the parent "a/b" and the leaf "c". O_PATH is enough
  // for the parent, since it only serves as a base for *at calls and is never read.
  const std::string parent(rel.substr(0, slash));
  const int fd = openBeneath(rootfd, parent, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    // Saved first, because building an error allocates and may change errno.
    const int code = errno;
    // ELOOP answers a link under RESOLVE_NO_SYMLINKS, EXDEV a path that would leave the folder,
    // ENOTDIR a non-folder used as one. ENOENT stays an ordinary error, which lets Stat report an
    // absent parent as nothing there.
    if (occupiedOnTheWay(code)) return Fail(OccupiedError(rel));
    return Fail(errors::FromErrno(code, op, rel));
  }
  p.owned = files::File(fd, parent);
  p.fd = fd;
  p.leaf = std::string(rel.substr(slash + 1));
  return p;
}

RootedInfo infoOf(const struct stat& st) {
  // FIFOs, sockets and devices match none of the branches and keep the default kind Other.
  RootedInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = RootedInfo::Kind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = RootedInfo::Kind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = RootedInfo::Kind::Symlink;
  }
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  info.mode = st.st_mode;
  return info;
}

Status sysStatus(int rc, std::string_view op, std::string_view rel) {
  // The code is taken from errno here, so nothing that could change errno may run between the
  // system call and this helper.
  if (rc != 0) return Fail(errors::FromErrno(op, rel));
  return {};
}

}  // namespace

// --- RootedFile ---

Result<size_t> RootedFile::Read(std::span<char> out) {
  while (true) {
    const ssize_t n = ::read(file_.fd(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(errors::FromErrno("read", file_.path()));
  }
}

Status RootedFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = durable::write(file_.fd(), data.data(), data.size(), file_.path());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("write", file_.path()));
    }
    // The kernel may accept less than it was given: if 4 of 10 bytes are taken, the next pass
    // offers the remaining 6. After an error the chunks already accepted stay in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RootedFile::Sync() { return sysStatus(durable::fsync(file_.fd(), file_.path()), "sync", file_.path()); }

Status RootedFile::Close() { return file_.Close(); }

Result<RootedInfo> RootedFile::Stat() const {
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0) return Fail(errors::FromErrno("stat", file_.path()));
  return infoOf(st);
}

Status RootedFile::SetTimes(timespec atime, timespec mtime) {
  const timespec times[2] = {atime, mtime};
  return sysStatus(::futimens(file_.fd(), times), "chtimes", file_.path());
}

// --- RootedDir ---

Result<RootedDir> RootedDir::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  return RootedDir(files::File(fd, path), path);
}

Result<std::optional<RootedInfo>> RootedDir::Stat(std::string_view rel) const {
  auto parent = openParent(dir_.fd(), rel, "lstat");
  if (!parent) {
    if (errors::Is(parent.error(), errors::ErrNotExist)) return std::nullopt;
    return Fail(parent.error());
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes the link itself, so a dangling link is reported as a Symlink and
  // not as absent.
  if (::fstatat(parent->fd, parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(errors::FromErrno("lstat", rel));
  }
  return infoOf(st);
}

Result<RootedFile> RootedDir::OpenRead(std::string_view rel) const { return openRegular(rel, O_RDONLY); }

Result<RootedFile> RootedDir::OpenReadWrite(std::string_view rel) const { return openRegular(rel, O_RDWR); }

Result<std::vector<std::string>> RootedDir::List(std::string_view rel) const {
  int fd;
  if (rel.empty()) {
    // An O_PATH descriptor cannot be read, so "." is opened again for reading. The new descriptor
    // also has its own position, which keeps separate listings independent.
    fd = ::openat(dir_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (!plainRelative(rel)) return Fail(errors::FromErrno(EINVAL, "open", rel));
    fd = openBeneath(dir_.fd(), std::string(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0 && occupiedOnTheWay(errno)) return Fail(OccupiedError(rel));
  }
  const std::string_view name = rel.empty() ? std::string_view(path_) : rel;
  if (fd < 0) return Fail(errors::FromErrno("open", name));
  // On success the stream takes over fd and closedir closes it; on failure fd is still ours to
  // close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Built before close, which may overwrite errno.
    Error err = errors::FromErrno("open", name);
    ::close(fd);
    return Fail(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without this reset, a value left by emplace_back could turn a normal end into an error.
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return Fail(errors::FromErrno(code, "readdir", name));
  return names;
}

Result<RootedFile> RootedDir::openRegular(std::string_view rel, int mode) const {
  auto parent = openParent(dir_.fd(), rel, "open");
  if (!parent) return Fail(parent.error());
  int fd;
  do {
    // O_NOCTTY keeps a terminal found at this name from becoming the process's controlling
    // terminal before its type is checked.
    fd = ::openat(parent->fd, parent->leaf.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: the element is a link; ENXIO: a socket or a device without a
    // driver.
    if (errno == ELOOP || errno == ENXIO) return Fail(OccupiedError(rel));
    return Fail(errors::FromErrno("open", rel));
  }
  // From here the descriptor belongs to `file`, so the early returns below need no close of their
  // own.
  RootedFile file(files::File(fd, std::string(rel)));
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  // The type is read from the open descriptor, not from the name, so a rename in between cannot
  // make the check judge a different object.
  if (!info->IsRegular()) return Fail(OccupiedError(rel));
  // F_SETFL replaces the whole set of status flags, so the current ones are read and only
  // O_NONBLOCK is cleared.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(errors::FromErrno("fcntl", rel));
  return file;
}

Result<RootedFile> RootedDir::CreateExclusive(std::string_view rel, mode_t mode) const {
  auto parent = openParent(dir_.fd(), rel, "open");
  if (!parent) return Fail(parent.error());
  // The process umask can still take permission bits away from `mode`. The descriptor is
  // write-only, so Read on the result fails.
  const int fd = durable::create(parent->fd, parent->leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode, rel);
  if (fd < 0) return Fail(errors::FromErrno("open", rel));
  return RootedFile(files::File(fd, std::string(rel)));
}

Status RootedDir::Mkdir(std::string_view rel, mode_t mode) const {
  auto parent = openParent(dir_.fd(), rel, "mkdir");
  if (!parent) return Fail(parent.error());
  return sysStatus(durable::mkdir(parent->fd, parent->leaf.c_str(), mode, rel), "mkdir", rel);
}

Status RootedDir::MakeFolders(std::string_view rel, mode_t mode) const {
  if (!plainRelative(rel)) return Fail(errors::FromErrno(EINVAL, "mkdir", rel));
  // Walks the prefixes from the top: "a/b/c" gives "a", "a/b" and, once find returns npos, the
  // whole path. A failure partway leaves the folders made so far in place.
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string_view part = rel.substr(0, end);
    auto made = Mkdir(part, mode);
    // Creating first and looking only on ErrExist tolerates another process making the same folder
    // at the same moment.
    if (!made && !errors::Is(made.error(), errors::ErrExist)) return made;
    if (!made) {
      auto info = Stat(part);
      if (!info) return Fail(info.error());
      if (!*info || !(*info)->IsDir()) return Fail(OccupiedError(part));
    }
    if (end == std::string_view::npos) return {};
  }
}

Result<RootedDir> RootedDir::OpenDir(std::string_view rel) const {
  if (!rel.empty() && !plainRelative(rel)) return Fail(errors::FromErrno(EINVAL, "open", rel));
  const int fd = rel.empty() ? ::openat(dir_.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : openBeneath(dir_.fd(), std::string(rel), O_PATH | O_DIRECTORY);
  if (fd < 0) {
    const int code = errno;
    if (occupiedOnTheWay(code)) return Fail(OccupiedError(rel));
    return Fail(errors::FromErrno(code, "open", rel));
  }
  // A folder opened at "/srv/x" with rel "a/b" gets the path "/srv/x/a/b". Lookups in the new
  // RootedDir start from its own descriptor, not from this text.
  const std::string path = rel.empty() ? path_ : path_ + "/" + std::string(rel);
  return RootedDir(files::File(fd, path), path);
}

Status RootedDir::Remove(std::string_view rel) const {
  auto parent = openParent(dir_.fd(), rel, "remove");
  if (!parent) return Fail(parent.error());
  return sysStatus(durable::unlink(parent->fd, parent->leaf.c_str(), 0, rel), "remove", rel);
}

Status RootedDir::RemoveDir(std::string_view rel) const {
  auto parent = openParent(dir_.fd(), rel, "remove");
  if (!parent) return Fail(parent.error());
  // AT_REMOVEDIR makes unlinkat act as rmdir: it refuses a file or a link, and a folder that still
  // has entries.
  return sysStatus(durable::unlink(parent->fd, parent->leaf.c_str(), AT_REMOVEDIR, rel), "remove", rel);
}

Status RootedDir::Rename(std::string_view from, std::string_view to) const {
  auto src = openParent(dir_.fd(), from, "rename");
  if (!src) return Fail(src.error());
  auto dst = openParent(dir_.fd(), to, "rename");
  if (!dst) return Fail(dst.error());
  // Both parents are held open by now, so moving either folder elsewhere does not redirect the
  // rename. The fault point sees only the target path.
  if (durable::rename(src->fd, src->leaf.c_str(), dst->fd, dst->leaf.c_str(), to) != 0) {
    return Fail(errors::FromErrno("rename", fmt::format("{} {}", from, to)));
  }
  return {};
}

Status RootedDir::Link(std::string_view from, std::string_view to) const {
  auto src = openParent(dir_.fd(), from, "link");
  if (!src) return Fail(src.error());
  auto dst = openParent(dir_.fd(), to, "link");
  if (!dst) return Fail(dst.error());
  if (durable::link(src->fd, src->leaf.c_str(), dst->fd, dst->leaf.c_str(), to) != 0) {
    return Fail(errors::FromErrno("link", fmt::format("{} {}", from, to)));
  }
  return {};
}

Status RootedDir::SyncDir(std::string_view rel) const {
  int fd;
  if (rel.empty()) {
    // fsync fails with EBADF on an O_PATH descriptor, so the folder is opened again for reading.
    fd = ::openat(dir_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (!plainRelative(rel)) return Fail(errors::FromErrno(EINVAL, "sync", rel));
    fd = openBeneath(dir_.fd(), std::string(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0 && occupiedOnTheWay(errno)) return Fail(OccupiedError(rel));
  }
  if (fd < 0) return Fail(errors::FromErrno("open", rel.empty() ? path_ : rel));
  files::File dir(fd, std::string(rel));
  const std::string_view name = rel.empty() ? std::string_view(path_) : rel;
  // The status is built before `dir` closes the descriptor on return, so it carries the errno of
  // the flush.
  return sysStatus(durable::syncDir(fd, name), "sync", name);
}

}  // namespace veltrin::platform
