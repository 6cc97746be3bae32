#include "selfupdate/update_lock.hpp"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/files_fault.hpp"
#include "selfupdate/stage.hpp"

namespace veltrin::selfupdate::detail {
namespace updatelock {

namespace fs = std::filesystem;

constexpr std::string_view kBusy = "Не удалось получить исключительный доступ для обновления";

// The lock could not be taken in the install folder `dir`: no rights, a
// disk error, a full disk, as FolderTrouble tells them.
Error Busy(const Error& cause, const std::string& dir) {
  return errors::WithCause(std::string(kBusy) + ": " + FolderTrouble(cause, dir), cause);
}

// Another update of the program in `dir` holds the lock.
Error Held(const std::string& dir, const Error& cause) {
  return errors::WithCause(std::string(kBusy) + ": программу в папке «" + dir +
                               "» сейчас обновляет другой пользователь или другое окно программы. Дождитесь "
                               "окончания того обновления или узнайте, кто его запустил, и повторите попытку",
                           cause);
}

// A lock file made in `dir` came out open to others: the disk gives every
// file the rights its mount options say (FAT, exFAT, NTFS without
// permissions), whatever the program asks for.
Error NotPrivate(const std::string& dir, mode_t got) {
  return Error(fmt::format(
      "{}: на диске с папкой программы «{}» права файлов задают параметры подключения диска, а не программа: файл "
      "блокировки получил права {:04o} и открыт другим пользователям, поэтому они могли бы остановить или подменить "
      "обновление. Подключите диск с параметрами uid= (пользователь, который обновляет программу) и umask=077 или "
      "перенесите программу на другой диск",
      kBusy, dir, got & 07777));
}

std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// ".veltrin-quillon-update.lock", or it with "." and 32 lower-case hex
// digits (files::TempName's).
bool IsLockName(std::string_view name) {
  if (name == kLockName) return true;
  if (name.size() != kLockName.size() + 33 || !name.starts_with(kLockName) || name[kLockName.size()] != '.') {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kLockName.size()) + 1, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the account `uid` belongs to the group `gid` (its primary group or
// a listed member), as the user database says.
bool UserInGroup(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (pw.pw_gid == gid) return true;
  std::vector<gid_t> groups(256);
  int n = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(n));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool HasOwnAcl(int fd) { return ::acl_extended_fd(fd) == 1; }

// The install folder as the lock sees it: who may replace the program and
// which lock files count.
class Folder {
 public:
  // Who a shared lock file is opened by besides root.
  enum class Holders {
    kOwner,     // one user: 0600, owned by `holder_`
    kGroup,     // the folder's group: 0660 with that group
    kEveryone,  // everyone may replace the program here: 0666
  };

  Folder(files::File dir, std::string path, std::string program) : dir_(std::move(dir)), path_(std::move(path)) {
    (void)::fstat(dir_.fd(), &st_);
    struct stat p {};
    if (::fstatat(dir_.fd(), program.c_str(), &p, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(p.st_mode)) program_ = p;
    const bool sticky = (st_.st_mode & S_ISVTX) != 0;
    if (!sticky && (st_.st_mode & 0003) == 0003) {
      holders_ = Holders::kEveryone;
    } else if (!sticky && (st_.st_mode & 0030) == 0030) {
      holders_ = Holders::kGroup;
    } else {
      holders_ = Holders::kOwner;
      holder_ = sticky && program_ && MayReplace(program_->st_uid) ? program_->st_uid : st_.st_uid;
    }
  }

  int fd() const { return dir_.fd(); }
  std::string PathOf(std::string_view name) const { return (fs::path(path_) / name).string(); }
  mode_t Mode() const {
    switch (holders_) {
      case Holders::kOwner: return 0600;
      case Holders::kGroup: return 0660;
      case Holders::kEveryone: return 0666;
    }
    return 0600;
  }

  // Whether `uid` may replace the program: root; whoever may create and
  // rename names in the folder, in a sticky folder only its owner and the
  // program's. This process is judged by the kernel, others by their mode
  // bits and the user database.
  bool MayReplace(uid_t uid) {
    if (uid == 0) return true;
    if (auto known = judged_.find(uid); known != judged_.end()) return known->second;
    bool writes = false;
    if (uid == ::geteuid()) {
      writes = ::faccessat(dir_.fd(), ".", W_OK | X_OK, AT_EACCESS) == 0;
    } else {
      mode_t bits = st_.st_mode;
      if (uid == st_.st_uid) {
        bits >>= 6;
      } else if (UserInGroup(uid, st_.st_gid)) {
        bits >>= 3;
      }
      writes = (bits & 03) == 03;
    }
    const bool may =
        writes && ((st_.st_mode & S_ISVTX) == 0 || uid == st_.st_uid || (program_ && uid == program_->st_uid));
    judged_[uid] = may;
    return may;
  }

  // A lock file only the people who may replace the program can open.
  bool Safe(const struct stat& st, bool ownAcl) {
    if (!S_ISREG(st.st_mode) || !MayReplace(st.st_uid)) return false;
    if (holders_ == Holders::kEveryone) return true;
    if (ownAcl || (st.st_mode & 0006) != 0) return false;
    return (st.st_mode & 0060) == 0 || (holders_ == Holders::kGroup && st.st_gid == st_.st_gid);
  }

  // A safe lock file that every one of them opens. Where that is one user,
  // root takes theirs; anyone else who may replace the program there (the
  // owner of a sticky folder, when the program is another user's) has a
  // lock file of their own, which that user cannot open.
  bool Shared(const struct stat& st, bool ownAcl) {
    if (!Safe(st, ownAcl) || (st.st_mode & 0666) != Mode()) return false;
    switch (holders_) {
      case Holders::kOwner: return st.st_uid == (::geteuid() == 0 ? holder_ : ::geteuid());
      case Holders::kGroup: return st.st_gid == st_.st_gid;
      case Holders::kEveryone: return true;
    }
    return false;
  }

  // Gives the lock file `fd` the shared form: owner, group, mode, no ACL.
  Status MakeShared(int fd, const std::string& path) {
    // Only what differs is changed: a disk that shows every file as its
    // mount's (exFAT) refuses even a change to the owner it already has.
    struct stat now {};
    if (::fstat(fd, &now) != 0) return Fail(errors::FromErrno("fstat", path));
    if (holders_ == Holders::kOwner && ::geteuid() == 0 && now.st_uid != holder_ &&
        ::fchown(fd, holder_, static_cast<gid_t>(-1)) != 0) {
      return Fail(errors::FromErrno("fchown", path));
    }
    // (A new file of a setgid folder has the group already, whoever made it.)
    if (holders_ == Holders::kGroup && now.st_gid != st_.st_gid &&
        ::fchown(fd, static_cast<uid_t>(-1), st_.st_gid) != 0) {
      return Fail(errors::FromErrno("fchown", path));
    }
    if (acl_t acl = ::acl_from_mode(Mode()); acl != nullptr) {
      const int rc = ::acl_set_fd(fd, acl);
      const int err = errno;
      ::acl_free(acl);
      if (rc != 0 && err != ENOTSUP && err != EOPNOTSUPP) return Fail(errors::FromErrno(err, "acl_set_fd", path));
    }
    if (::fchmod(fd, Mode()) != 0) return Fail(errors::FromErrno("fchmod", path));
    return {};
  }

 private:
  files::File dir_;
  std::string path_;
  struct stat st_ {};
  std::optional<struct stat> program_;
  Holders holders_ = Holders::kOwner;
  uid_t holder_ = 0;
  std::map<uid_t, bool> judged_;
};

// Why a lock file just made (`st`) did not take the shared form: a disk
// that keeps other rights than those given (vfat refuses them, exFAT shows
// its own), or the step that failed.
Error NotShared(const Folder& folder, const struct stat& st, const Status& shaped, const std::string& dir) {
  if ((st.st_mode & 0666) != folder.Mode()) return NotPrivate(dir, st.st_mode);
  return Busy(shaped ? Error("the lock file did not take its shared form") : shaped.error(), dir);
}

using FileId = std::pair<dev_t, ino_t>;

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A safe lock file under `name`, opened for locking; nothing when there is
// none (or this user cannot open it).
struct Opened {
  files::File file;
  struct stat st {};
  bool ownAcl = false;
};
std::optional<Opened> OpenSafe(Folder& folder, const std::string& name) {
  struct stat st {};
  // Judged before it is opened, so that nothing else is ever opened (a FIFO,
  // a device behind a link), and again through the descriptor.
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !folder.Safe(st, false)) {
    return std::nullopt;
  }
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // another updater's, which this user cannot open
  Opened opened{files::File(fd, folder.PathOf(name))};
  if (::fstat(fd, &opened.st) != 0) return std::nullopt;
  opened.ownAcl = HasOwnAcl(fd);
  if (!folder.Safe(opened.st, opened.ownAcl)) return std::nullopt;
  return opened;
}

struct flock Byte0(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

Status Lock(const files::File& file) {
  struct flock fl = Byte0(F_WRLCK);
  if (::fcntl(file.fd(), F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    const Error cause = errors::FromErrno(err, "fcntl", file.path());
    if (err == EAGAIN || err == EACCES) return Fail(Held(FolderOf(file.path()), cause));
    return Fail(Busy(cause, FolderOf(file.path())));
  }
  return {};
}

Result<Folder> OpenFolder(const std::string& target) {
  const fs::path program(target);
  const std::string dir = program.parent_path().string();
  files::File handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  if (!handle.IsOpen()) return Fail(Busy(errors::FromErrno("open", dir), dir));
  return Folder(std::move(handle), dir, program.filename().string());
}

Result<std::vector<std::string>> LockNames(const Folder& folder, const std::string& dir) {
  auto names = files::NamesAt(folder.fd(), dir);
  if (!names) return Fail(Busy(names.error(), dir));
  std::erase_if(*names, [](const std::string& n) { return !IsLockName(n); });
  return names;
}

}  // namespace updatelock

Result<UpdateLock> OpenUpdateLock(const std::string& target) {
  using namespace updatelock;
  auto folder = OpenFolder(target);
  if (!folder) return Fail(folder.error());
  const std::string dir = fs::path(target).parent_path().string();
  std::vector<files::File> held;
  std::vector<FileId> ids;
  bool shared = false;
  // A round locks what it finds; one that made a shared lock file of its own
  // (or found none) is followed by another look. Each round but the last
  // makes at most one file shared, so a few rounds settle it.
  for (int round = 0; round < 6; ++round) {
    bool madeShared = false;
    auto names = LockNames(*folder, dir);
    if (!names) return Fail(names.error());
    bool firstNameFree = true;
    for (const std::string& name : *names) {
      if (name == kLockName) firstNameFree = false;
      auto opened = OpenSafe(*folder, name);
      if (!opened || std::find(ids.begin(), ids.end(), IdOf(opened->st)) != ids.end()) continue;
      if (auto locked = Lock(opened->file); !locked) return Fail(locked.error());
      if (!folder->Shared(opened->st, opened->ownAcl) && (opened->st.st_uid == ::geteuid() || ::geteuid() == 0)) {
        // This user's own lock file (an earlier version's, or one cut short
        // while it was made), held now by nobody else: the shared form.
        struct stat now {};
        if (folder->MakeShared(opened->file.fd(), opened->file.path()) && ::fstat(opened->file.fd(), &now) == 0) {
          opened->st = now;
          opened->ownAcl = HasOwnAcl(opened->file.fd());
          madeShared = madeShared || folder->Shared(opened->st, opened->ownAcl);
        }
      }
      shared = shared || folder->Shared(opened->st, opened->ownAcl);
      ids.push_back(IdOf(opened->st));
      held.push_back(std::move(opened->file));
    }
    if (shared && !madeShared) return UpdateLock(std::move(held));
    if (shared) continue;

    // None to share: a new lock file, under the first name when it is free.
    const std::string name = firstNameFree ? std::string(kLockName) : files::TempName(std::string(kLockName) + ".");
    const std::string path = folder->PathOf(name);
    if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
      return Fail(Busy(errors::FromErrno(err, "open", path), dir));
    }
    const int fd = ::openat(folder->fd(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, folder->Mode());
    if (fd < 0 && errno == EEXIST) continue;  // made by another updater just now: look again
    if (fd < 0) return Fail(Busy(errors::FromErrno("open", path), dir));
    files::File made(fd, path);
    struct stat st {};
    const Status shaped = folder->MakeShared(fd, path);
    if (::fstat(fd, &st) != 0) return Fail(Busy(errors::FromErrno("fstat", path), dir));
    if (!folder->Safe(st, HasOwnAcl(fd))) {
      // Nobody else opens a file that does not count, so nobody holds it:
      // a file this attempt made and cannot use is not left behind.
      (void)made.Close();
      (void)::unlinkat(folder->fd(), name.c_str(), 0);
      return Fail(NotShared(*folder, st, shaped, dir));
    }
    if (!shaped) return Fail(Busy(shaped.error(), dir));
    if (auto locked = Lock(made); !locked) return Fail(locked.error());
    shared = folder->Shared(st, HasOwnAcl(fd));
    ids.push_back(IdOf(st));
    held.push_back(std::move(made));
  }
  return Fail(Held(dir, Error("the update lock files kept changing")));
}

Status ProbeUpdateLock(const std::string& target) {
  using namespace updatelock;
  auto folder = OpenFolder(target);
  if (!folder) return Fail(folder.error());
  const std::string dir = fs::path(target).parent_path().string();
  auto names = LockNames(*folder, dir);
  if (!names) return Fail(names.error());
  bool shared = false;
  for (const std::string& name : *names) {
    auto opened = OpenSafe(*folder, name);
    if (!opened) continue;
    struct flock fl = Byte0(F_WRLCK);
    if (::fcntl(opened->file.fd(), F_OFD_GETLK, &fl) != 0) {
      return Fail(Busy(errors::FromErrno("fcntl", opened->file.path()), FolderOf(opened->file.path())));
    }
    if (fl.l_type != F_UNLCK) {
      return Fail(Held(FolderOf(opened->file.path()), errors::FromErrno(EAGAIN, "fcntl", opened->file.path())));
    }
    shared = shared || folder->Shared(opened->st, opened->ownAcl);
  }
  if (shared) return {};
  // No lock file to share yet: the update will make one. Whether the disk
  // keeps it private is seen on a file made now and removed, under a name
  // no updater opens (so none can hold it when it goes).
  const std::string prefix = std::string(kLockName) + "-probe.";
  // What a check killed between making and removing its probe left: this
  // account's regular files of that name, a minute old (a probe lives for
  // a moment, so another check's is never taken from under it).
  if (auto all = files::NamesAt(folder->fd(), dir)) {
    const time_t now = ::time(nullptr);
    for (const std::string& n : *all) {
      struct stat old {};
      if (n.starts_with(prefix) && ::fstatat(folder->fd(), n.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(old.st_mode) && old.st_uid == ::geteuid() && old.st_mtime < now - 60) {
        (void)::unlinkat(folder->fd(), n.c_str(), 0);
      }
    }
  }
  const std::string name = files::TempName(prefix);
  const std::string path = folder->PathOf(name);
  const int fd = ::openat(folder->fd(), name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, folder->Mode());
  if (fd < 0) return Fail(Busy(errors::FromErrno("open", path), dir));
  files::File made(fd, path);
  const Status shaped = folder->MakeShared(fd, path);
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  const bool counts = statted && folder->Shared(st, HasOwnAcl(fd));
  (void)made.Close();
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0) return Fail(Busy(errors::FromErrno("unlink", path), dir));
  if (!statted) return Fail(Busy(errors::FromErrno("fstat", path), dir));
  if (counts) return {};
  return Fail(NotShared(*folder, st, shaped, dir));
}

}  // namespace veltrin::selfupdate::detail
