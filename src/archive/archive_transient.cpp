/*
 * Makes temporary files and folders that stay locked while in use, and removes those that nobody
 * holds any more. The two makers create a random name, pass it through lockFresh and hand out the
 * path together with its lock; removeLeftovers looks for names of the same shape, tries the same
 * lock and deletes what it gets. Makers and cleaners share no memory: they meet through flock on
 * the entry itself, so both sides compare the opened node with the name after locking. Folders
 * with a marker file go through removeMarkedAt, which removeMarkedFolder also uses for a folder
 * known by its path.
 */
#include "archive/archive_transient.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "core/files_fault.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"

namespace veltrin::archive {

namespace {

// Tries are counted from 1, so the fourth failure is the one reported to the caller.
constexpr int kAttempts = 4;
// Counted in hex digits, while random::Hex takes bytes: 16 bytes give 32 digits. leftoverName
// demands exactly this length, so after a change here the cleaner no longer recognizes transients
// made with the old length.
constexpr size_t kRandomDigits = 32;

// Device and inode together identify a node while it exists. Callers keep one of the two open, so
// its inode number cannot be given to another file during the comparison.
bool sameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class freshness { held, lost, unlockable };

// Takes the lock on `fd`, the transient just made at `path`, and checks that
// the name still leads to it: a cleaner may have taken a fresh transient
// between its creation and this lock, and removed it. `lost` when it did (or
// holds it now): the caller makes another. `unlockable` on a file system
// without these locks, where no cleaner can take it either.
freshness lockFresh(int fd, const std::string& path) {
  // LOCK_NB makes a held lock an immediate EWOULDBLOCK instead of a wait; whatever other error
  // comes is taken to mean that there are no locks here.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? freshness::lost : freshness::unlockable;
  struct stat mine {};
  struct stat named {};
  // The comparison has to follow the lock: from then on a cleaner fails to lock the node and
  // leaves it alone, so a name that matches now stays. lstat keeps a link put at the name from
  // passing for the node behind it.
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 || !sameNode(mine, named)) return freshness::lost;
  return freshness::held;
}

// With the prefix ".import-" a name must have 8 + 32 = 40 characters, the last 32 from 0-9 and
// a-f. A name that merely begins with the prefix, or has upper-case digits, is not a leftover.
bool leftoverName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Each try uses a new random name. A folder found `lost` is not removed here, since it is gone or
// in the hands of the cleaner that locked it.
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
      // Saved at once, because the removal below may change errno.
      const int openErr = errno;
      // ENOENT here means that a cleaner removed the folder between its creation and this open, so
      // another name is tried.
      if (openErr == ENOENT && attempt < kAttempts) continue;
      (void)files::Remove(path);
      return Fail(errors::FromErrno(openErr, "open", path));
    }
    // Owns the descriptor from here on: it moves into the hold when the lock was taken, and is
    // closed on leaving the scope otherwise.
    files::File lock(fd, path);
    switch (lockFresh(fd, path)) {
      case freshness::held: return heldFolder{std::move(path), transientHold(std::move(lock))};
      case freshness::unlockable: return heldFolder{std::move(path), transientHold()};
      case freshness::lost: break;
    }
    if (attempt >= kAttempts) return Fail(errors::FromErrno(EEXIST, "mkdir", path));
  }
}

// Works as makeHeldFolder does, but the file is created already open, so there is no gap between
// creating and opening in which it could vanish.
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

std::vector<std::string> removeLeftovers(const std::string& dir, std::string_view prefix, transientKind kind,
                                         std::string_view marker) {
  std::vector<std::string> kept;
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return kept;
  files::File folder(dirFd, dir);
  // fdopendir takes over the descriptor it gets and closedir closes it, so the listing runs on a
  // duplicate and `folder` stays open for the calls relative to it.
  const int listFd = ::dup(dirFd);
  if (listFd < 0) return kept;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    ::close(listFd);
    return kept;
  }
  // Names are gathered before anything is removed, since readdir gives no firm promise about
  // entries that change during the walk.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (leftoverName(e->d_name, prefix)) names.emplace_back(e->d_name);
  }
  ::closedir(d);

  const uid_t me = ::geteuid();
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a named pipe of a matching name
  // from blocking the open until a writer comes.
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
      // An error from Point skips the unlink; the file then stays for a later cleanup.
      int err = files::fault::Point(files::fault::Step::kUnlink, entry.path());
      if (err == 0) (void)::unlinkat(folder.fd(), name.c_str(), 0);
      continue;
    }
    if (!marker.empty()) {
      struct stat m {};
      const bool marked = ::fstatat(fd, std::string(marker).c_str(), &m, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(m.st_mode) && m.st_uid == me;
      if (!marked) {
        // Empty, it loses nothing; anything else stays where it is.
        int err = files::fault::Point(files::fault::Step::kUnlink, entry.path());
        if (err == 0 && ::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0) err = errno;
        // POSIX lets rmdir report a folder that is not empty by either code. Other errors leave
        // the folder without a report.
        if (err == ENOTEMPTY || err == EEXIST) {
          LogLine(
              fmt::format("папка {} оставлена на месте: она названа как временная, но не подтверждено, что "
                          "её создала эта программа",
                          text::Quote(entry.path())));
          kept.push_back(entry.path());
        }
        continue;
      }
    }
    // `entry` keeps the lock until the end of this turn of the loop, so the folder is still held
    // while it is being removed.
    if (marker.empty()) {
      (void)files::RemoveAllAt(folder.fd(), name, entry.path());
    } else {
      // Emptied through the handle whose marker was just checked, never
      // through its name, which someone may have pointed elsewhere since.
      (void)removeMarkedAt(folder.fd(), name, entry, marker);
    }
  }
  return kept;
}

// Empties the folder first and removes its name last. When the name has gone or leads elsewhere by
// then, the emptied folder counts as removed and the other node is left alone.
Status removeMarkedAt(int parentFd, const std::string& name, const files::File& folder, std::string_view marker) {
  const std::string& path = folder.path();
  // The duplicate shares its read position with `folder`, so the listing is rewound before it is
  // read; closing the listing leaves `folder` open.
  int listFd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return Fail(errors::FromErrno("open", path));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(listFd), &::closedir);
  if (!d) {
    Error err = errors::FromErrno("open", path);
    ::close(listFd);
    return Fail(err);
  }
  ::rewinddir(d.get());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && n != marker) names.emplace_back(n);
  }
  d.reset();
  std::sort(names.begin(), names.end());
  // The first failure ends the removal with the marker still in place, so a later call can
  // recognize the folder and go on.
  for (const std::string& n : names) {
    if (auto s = files::RemoveAllAt(folder.fd(), n, path + "/" + n); !s) return s;
  }
  if (auto s = files::RemoveAllAt(folder.fd(), std::string(marker), path + "/" + std::string(marker)); !s) return s;
  // The emptied folder's name goes only while it still names this folder.
  struct stat held {
  }, named{};
  if (::fstat(folder.fd(), &held) != 0) return Fail(errors::FromErrno("stat", path));
  if (::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("stat", path));
  }
  if (!sameNode(held, named)) return {};
  int err = files::fault::Point(files::fault::Step::kUnlink, path);
  if (err == 0 && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "remove", path));
  return {};
}

// Splits "a/b" into "a" and "b", "/b" into "/" and "b", and "b" into "." and "b". The path must
// not end in "/", which would leave the name empty. No lock is tried here: whether the folder is
// still in use is for the caller to know.
Status removeMarkedFolder(const std::string& path, std::string_view marker) {
  const auto slash = path.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int parentFd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("open", parentPath));
  }
  files::File parent(parentFd, parentPath);
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("open", path));
  }
  files::File folder(fd, path);
  // Only a folder that holds our marker is ours to empty: anything else now
  // at that name stays as it is.
  struct stat m {};
  if (::fstatat(fd, std::string(marker).c_str(), &m, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(m.st_mode) ||
      m.st_uid != ::geteuid()) {
    // Empty (cut short before its marker), it loses nothing.
    struct stat held {
    }, named{};
    int err = 0;
    if (::fstat(fd, &held) != 0 || ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameNode(held, named)) {
      // Another node now has the name, so this is refused in the same words as a folder without
      // the marker.
      err = ENOTEMPTY;
    } else {
      err = files::fault::Point(files::fault::Step::kUnlink, path);
      // AT_REMOVEDIR fails on a folder with contents, so the system itself decides whether it is
      // empty, with no gap between a check and the removal.
      if (err == 0 && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
    }
    if (err == 0 || err == ENOENT) return {};
    if (err == ENOTEMPTY || err == EEXIST) {
      return Fail(
          fmt::format("папка {} оставлена на месте: не подтверждено, что её создала эта программа", text::Quote(path)));
    }
    return Fail(errors::FromErrno(err, "remove", path));
  }
  return removeMarkedAt(parentFd, name, folder, marker);
}

// Looks at the prefix alone, unlike leftoverName: ".import-x" is transient by name here, though
// removeLeftovers would not take it. A new kind of transient needs its prefix added to the list.
bool transientName(std::string_view name) {
  if (name == files::kMoveLockName) return true;
  for (std::string_view prefix : {kImportPrefix, kEventPrefix, kLifecyclePrefix, kCryptoPrefix, kSignaturePrefix,
                                  kProjectionPrefix, kExportPrefix, kIssueProjectionPrefix, kTransferPrefix}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace veltrin::archive
