#include "archive/archive_transient.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "archive/archive_folder.hpp"
#include "core/random.hpp"

namespace veltrin::archive {

namespace {

constexpr int kAttempts = 4;
constexpr size_t kRandomDigits = 32;

bool sameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class freshness { held, lost, unlockable };

// Takes the lock on `fd`, the transient just made at `path`, and checks that
// the name still leads to it: a cleaner may have taken a fresh transient
// between its creation and this lock, and removed it. `lost` when it did (or
// holds it now): the caller makes another. `unlockable` on a file system
// without these locks, where no cleaner can take it either.
freshness lockFresh(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? freshness::lost : freshness::unlockable;
  struct stat mine {};
  struct stat named {};
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 || !sameNode(mine, named)) return freshness::lost;
  return freshness::held;
}

bool leftoverName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<heldFolder> makeHeldFolder(const std::string& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + random::Hex(kRandomDigits / 2);
    auto made = files::MakeDir(path, kDirMode);
    if (!made) {
      if (attempt < kAttempts && errors::Is(made.error(), errors::ErrExist)) continue;
      return Fail(made.error());
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int openErr = errno;
      if (openErr == ENOENT && attempt < kAttempts) continue;
      (void)files::Remove(path);
      return Fail(errors::FromErrno(openErr, "open", path));
    }
    files::File lock(fd, path);
    switch (lockFresh(fd, path)) {
      case freshness::held: return heldFolder{std::move(path), transientHold(std::move(lock))};
      case freshness::unlockable: return heldFolder{std::move(path), transientHold()};
      case freshness::lost: break;
    }
    if (attempt >= kAttempts) return Fail(errors::FromErrno(EEXIST, "mkdir", path));
  }
}

Result<heldFile> createHeldFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    const std::string path = dir + "/" + std::string(prefix) + random::Hex(kRandomDigits / 2);
    auto file = files::CreateExclusive(path, kFileMode);
    if (!file) {
      if (attempt < kAttempts && errors::Is(file.error(), errors::ErrExist)) continue;
      return Fail(file.error());
    }
    switch (lockFresh(file->fd(), path)) {
      case freshness::held: {
        // The lock belongs to the open file, which the duplicate keeps open
        // after the writer closes its descriptor.
        int lock = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
        if (lock < 0) {
          Error err = errors::FromErrno("dup", path);
          (void)file->Close();
          (void)files::Remove(path);
          return Fail(err);
        }
        return heldFile{std::move(*file), transientHold(files::File(lock, path))};
      }
      case freshness::unlockable: return heldFile{std::move(*file), transientHold()};
      case freshness::lost: break;
    }
    if (attempt >= kAttempts) return Fail(errors::FromErrno(EEXIST, "open", path));
  }
}

void removeLeftovers(const std::string& dir, std::string_view prefix, transientKind kind) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  files::File folder(dirFd, dir);
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (leftoverName(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);

  const uid_t me = ::geteuid();
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (kind == transientKind::folder ? O_DIRECTORY : 0);
  for (const std::string& name : names) {
    const int fd = ::openat(folder.fd(), name.c_str(), flags);
    if (fd < 0) continue;
    files::File entry(fd, dir + "/" + name);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != me) continue;
    if (kind == transientKind::file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
    // Held: an operation still uses it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Only what was locked is removed, not something put in its place.
    struct stat named {};
    if (::fstatat(folder.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameNode(st, named)) continue;
    if (kind == transientKind::file) {
      (void)files::Remove(entry.path());
    } else {
      (void)files::RemoveAll(entry.path());
    }
  }
}

bool transientName(std::string_view name) {
  for (std::string_view prefix : {kImportPrefix, kEventPrefix, kLifecyclePrefix, kCryptoPrefix, kSignaturePrefix,
                                  kProjectionPrefix, kExportPrefix, kIssueProjectionPrefix, kTransferPrefix}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace veltrin::archive
