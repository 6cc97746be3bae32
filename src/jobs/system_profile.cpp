#include "jobs/system_profile.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <acl/libacl.h>

#include <climits>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/sentence.hpp"
#include "jobs/folder_judge.hpp"
#include "jobs/tasks.hpp"

namespace veltrin::jobs {
namespace {

constexpr const char* kWritable = "путь доступен для записи или открыт посторонним пользователям";
constexpr const char* kExplicit = "доступ к системному профилю должен быть задан явно";
constexpr const char* kUnchecked = "не удалось проверить права доступа";

struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// One entry's verdict. `defaultOwner` marks the default ACL's owner entry,
// which stands for whoever creates a file there (CREATOR OWNER).
Status checkEntry(acl_entry_t entry, gid_t objectGroup, bool isPrivate, bool defaultOwner) {
  acl_tag_t tag;
  acl_permset_t perms;
  if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
    return Fail(errors::FromErrno("acl_get_entry"));
  }
  bool any = acl_get_perm(perms, ACL_READ) == 1 || acl_get_perm(perms, ACL_WRITE) == 1 ||
             acl_get_perm(perms, ACL_EXECUTE) == 1;
  bool write = acl_get_perm(perms, ACL_WRITE) == 1;
  bool trusted = false;
  switch (tag) {
    case ACL_USER_OBJ: trusted = true; break;  // the owner, checked to be root
    case ACL_MASK: return {};                  // entries are read without the mask
    case ACL_GROUP_OBJ: trusted = objectGroup == 0; break;
    case ACL_USER: {
      auto* q = static_cast<uid_t*>(acl_get_qualifier(entry));
      trusted = q && *q == 0;
      if (q) acl_free(q);
      break;
    }
    case ACL_GROUP: {
      auto* q = static_cast<gid_t*>(acl_get_qualifier(entry));
      trusted = q && *q == 0;
      if (q) acl_free(q);
      break;
    }
    case ACL_OTHER: break;
    default: return Fail(kWritable);
  }
  if (trusted) return {};
  if (isPrivate) return any ? Fail(kWritable) : Status{};
  if (defaultOwner) return {};
  return write ? Fail(kWritable) : Status{};
}

Status checkAcl(acl_t acl, gid_t group, bool isPrivate, bool isDefault) {
  acl_entry_t entry;
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_get_tag_type(entry, &tag);
    if (auto s = checkEntry(entry, group, isPrivate, isDefault && tag == ACL_USER_OBJ); !s) return s;
  }
  return {};
}

bool inside(const std::string& path, const std::string& base) {
  if (base.empty()) return false;
  if (base == "/") return true;
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

bool remoteFileSystem(const std::string& path) {
  // The nearest existing folder tells where the path would live.
  std::string p = path;
  struct statfs fs {};
  while (statfs(p.c_str(), &fs) != 0) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos || p == "/") return false;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  auto type = static_cast<unsigned long>(fs.f_type);
  if (type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == 0xFF534D42ul /* CIFS */ ||
      type == 0xFE534D42ul /* SMB2 */) {
    return true;
  }
  if (type != 0x65735546ul /* FUSE */) return false;
  // A FUSE file system ("fuse", "fuseblk") shows whatever owner and rights
  // its program chooses: it is a local disk only when it is root's own
  // program over a block device with the kernel's permission checks (an NTFS
  // disk root mounted).
  int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return true;
  files::File handle(fd, p);
  return !ChangeJudge({.users = {}, .strict = true}).mount(handle, p);
}

}  // namespace

namespace {

// The trust rule over the object held by the O_PATH descriptor `pfd`.
Status trustedOpened(const files::File& handle, const std::string& path, bool directory, bool isPrivate) {
  const int pfd = handle.fd();
  auto st = handle.Stat();
  if (!st) return Fail(st.error());
  bool isDir = S_ISDIR(st->st_mode);
  if ((!isDir && !S_ISREG(st->st_mode)) || isDir != directory) {
    return Fail("ожидался обычный файл или папка без перенаправления");
  }
  // The ACL is read through the same object, reopened from its handle.
  int fd = ::open(fmt::format("/proc/self/fd/{}", pfd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File object(fd, path);
  if (st->st_uid != 0) return Fail("владельцем должен быть root");
  if (isDir && isPrivate) {
    // A default ACL hands rights on to what is created inside: the private
    // folder's access must be its own.
    AclHolder def{acl_get_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_DEFAULT)};
    if (!def.acl) {
      if (errno != ENOTSUP) return Fail(kExplicit);
    } else if (acl_entries(def.acl) > 0) {
      return Fail(kExplicit);
    }
  }
  AclHolder acl{acl_get_fd(fd)};
  // A file system without access lists (vfat, an NTFS disk) is judged by its
  // mode alone.
  if (!acl.acl && (errno == ENOTSUP || errno == EOPNOTSUPP)) acl.acl = acl_from_mode(st->st_mode);
  if (!acl.acl) return Fail(errors::WithCause(kUnchecked, errors::FromErrno("acl_get_fd", path)));
  if (auto s = checkAcl(acl.acl, st->st_gid, isPrivate, false); !s) {
    if (!isDir || isPrivate || (st->st_mode & (S_IWGRP | S_IWOTH)) == 0) return s;
    // A disk that keeps no rights of its own (exFAT, FAT, NTFS through
    // ntfs-3g without "permissions") shows those of its mount options,
    // whatever chmod does: the remedy is those options or another disk.
    const auto facts = MountFactsOf(handle);
    if (facts && !KeepsRights(*facts)) {
      return Fail(errors::WithCause(
          fmt::format("{}: {}", s.error().Text(), FileSystemRemedy(*facts, path, std::nullopt)), s.error()));
    }
    // A fresh disk's root shows 0777: its administrator closes it with
    // chmod.
    struct statx stx {};
    if (::statx(pfd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      return Fail(errors::WithCause(
          fmt::format("{}: это корень тома, выполните chmod 755 {}, чтобы писать в него мог только администратор",
                      s.error().Text(), text::Quote(path)),
          s.error()));
    }
    return s;
  }
  if (isDir && !isPrivate) {
    AclHolder def{acl_get_file(fmt::format("/proc/self/fd/{}", fd).c_str(), ACL_TYPE_DEFAULT)};
    if (!def.acl && errno != ENOTSUP) {
      return Fail(errors::WithCause(kUnchecked, errors::FromErrno("acl_get_file", path)));
    }
    if (def.acl) {
      if (auto s = checkAcl(def.acl, st->st_gid, false, true); !s) return s;
    }
  }
  return {};
}

}  // namespace

Status trustedBackupObject(const std::string& path, bool directory, bool isPrivate) {
  int pfd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return Fail(errors::FromErrno("open", path));
  files::File handle(pfd, path);
  return trustedOpened(handle, path, directory, isPrivate);
}

Status createPrivateBackupDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return Fail(errors::FromErrno("mkdir", path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File dir(fd, path);
  if (::fchown(fd, 0, 0) != 0) return Fail(errors::FromErrno("fchown", path));
  if (::fchmod(fd, 0700) != 0) return Fail(errors::FromErrno("fchmod", path));
  return {};
}

Status setTrustedBackupDefaultOwner() {
  // Files belong to the effective user that creates them: only root's are
  // owned by a trusted account, and no process can choose otherwise.
  if (geteuid() == 0) return {};
  return Fail(errors::Wrap(errors::FromErrno(EPERM, "seteuid"),
                           "не удалось назначить root владельцем новых файлов системного Harbrix"));
}

namespace {

// The trust rule over `path` (a folder when `directory` is set) and every
// folder above it up to "/".
Status trustedPath(const std::string& path, bool directory) {
  auto clean = cleanAbsolutePath(path);
  if (!clean || *clean == "/") return Fail("требуется абсолютный путь");
  if (auto s = trustedBackupObject("/", true, false); !s) return Fail(errors::Wrap(s.error(), "/"));
  for (size_t pos = clean->find('/', 1); pos != std::string::npos; pos = clean->find('/', pos + 1)) {
    std::string dir = clean->substr(0, pos);
    if (auto s = trustedBackupObject(dir, true, false); !s) return Fail(errors::Wrap(s.error(), dir));
  }
  if (auto s = trustedBackupObject(*clean, directory, false); !s) return Fail(errors::Wrap(s.error(), *clean));
  return {};
}

}  // namespace

Status trustedExecutablePath(const std::string& path) { return trustedPath(path, false); }

namespace {

// The folders root reads and writes in a profile lie at most this deep
// below it (<profile>/VeltrinStorage/jobs/<file> in the window's layout).
constexpr int kProfileDepth = 3;

// The trust rule over every entry of the opened folder `dirFd` (at `path`)
// and, `depth` levels down, over theirs. The archive store is judged by
// the archive's own rules when it is opened: its packages are not walked.
Status trustedEntries(int dirFd, const std::string& path, int depth) {
  auto names = files::NamesAt(dirFd, path);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string child = path + "/" + name;
    int pfd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: nothing to read there
      return Fail(errors::Wrap(errors::FromErrno("open", child), child));
    }
    files::File entry(pfd, child);
    struct stat st {};
    if (::fstat(pfd, &st) != 0) return Fail(errors::Wrap(errors::FromErrno("stat", child), child));
    const bool isDir = S_ISDIR(st.st_mode);
    if (auto s = trustedOpened(entry, child, isDir, false); !s) return Fail(errors::Wrap(s.error(), child));
    if (isDir && depth > 1 && name != "archive") {
      int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Fail(errors::Wrap(errors::FromErrno("open", child), child));
      files::File subDir(sub, child);
      if (auto s = trustedEntries(sub, child, depth - 1); !s) return s;
    }
  }
  return {};
}

}  // namespace

namespace {

constexpr const char* kProfileRefusal = "Администратор (root) может использовать только защищённый профиль архива";
constexpr const char* kProfileRemedy =
    "Укажите папку профиля, которую могут изменять только администраторы (например, в /var/lib), или запустите "
    "программу от имени обычного пользователя";

// Makes the missing folders of the clean path `clean` (mode 0700, root's),
// each in the folder above it once that one has passed the trust rule, and
// judges every folder on the way as trustedPath does.
Status makeTrustedFolders(const std::string& clean) {
  int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(errors::FromErrno("open", "/"));
  files::File cur(rootFd, "/");
  if (auto s = trustedOpened(cur, "/", true, false); !s) return Fail(errors::Wrap(s.error(), "/"));
  std::string at;
  size_t start = 1;
  while (start < clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    const std::string name = clean.substr(start, slash - start);
    const std::string child = at + "/" + name;
    start = slash + 1;
    int fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(errors::Wrap(errors::FromErrno("mkdir", child), child));
      }
      fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Fail(errors::Wrap(errors::FromErrno("open", child), child));
    files::File handle(fd, child);
    if (auto s = trustedOpened(handle, child, true, false); !s) return Fail(errors::Wrap(s.error(), child));
    cur = std::move(handle);
    at = child;
  }
  return {};
}

Status judgeArchiveProfile(const std::string& profile, bool make) {
  auto clean = cleanAbsolutePath(profile);
  if (!clean) return Fail(errors::Wrap(clean.error(), kProfileRefusal));
  // The folder itself and every folder above it: the refusal names the
  // profile asked for, the folder that failed and what to do.
  Status walked = make ? makeTrustedFolders(*clean) : trustedPath(*clean, true);
  if (!walked) {
    Error cause = walked.error();
    if (errors::Is(cause, errors::ErrNotExist)) {
      cause = errors::WithCause(*clean + ": папка профиля не найдена", cause);
    } else if (!cause.Text().starts_with(*clean + ": ")) {
      cause = errors::Wrap(cause, *clean);
    }
    return Fail(errors::Wrap(errors::WithCause(cause.Text() + ". " + kProfileRemedy, cause), kProfileRefusal));
  }
  int fd = ::open(clean->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::Wrap(errors::Wrap(errors::FromErrno("open", *clean), *clean), kProfileRefusal));
  files::File dir(fd, *clean);
  // The folder opened is the one judged above: nobody but root could have
  // replaced it in between.
  if (auto s = trustedEntries(fd, *clean, kProfileDepth); !s) return Fail(errors::Wrap(s.error(), kProfileRefusal));
  return {};
}

}  // namespace

Status trustedArchiveProfile(const std::string& profile) { return judgeArchiveProfile(profile, false); }

Status trustedProfileForProcess(const std::string& profile) {
  if (geteuid() != 0) return {};
  return judgeArchiveProfile(profile, true);
}

namespace {

constexpr const char* kSteerable = "папку может изменить другой пользователь";
constexpr const char* kOthersLink = "ссылку на папку создал другой пользователь";
// One walk of the folder rule from "/" down through handles.
class rootSafeWalk {
 public:
  rootSafeWalk(bool stickyEnd, bool make, ChangeTrust trust = {.users = {}, .strict = true})
      : stickyEnd_(stickyEnd), make_(make), judge_(std::move(trust)) {}

  // The folder at `path` opened (O_PATH), or an empty handle when, without
  // `make`, a part of it does not exist yet.
  Result<files::File> run(const std::string& path) {
    auto clean = cleanAbsolutePath(path);
    if (!clean) return Fail(clean.error());
    std::vector<std::string> rest = components(*clean);
    int links = 0;
  restart:
    int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return Fail(errors::FromErrno("open", "/"));
    files::File cur(rootFd, "/");
    std::string at = "/";
    if (auto s = judge(cur, at, rest.empty()); !s) return Fail(s.error());
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& name = rest[i];
      const std::string child = at == "/" ? "/" + name : at + "/" + name;
      const bool last = i + 1 == rest.size();
      int fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) return Fail(errors::FromErrno("open", child));
        if (RootSafeFolderSeam) RootSafeFolderSeam(child);
        if (!make_) return files::File();  // root makes the rest: its own
        // Made in the folder just judged, never by path: whatever took the
        // name meanwhile is opened below without following it and judged.
        if (::mkdirat(cur.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
          return Fail(errors::FromErrno("mkdir", child));
        }
        fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Fail(errors::FromErrno("open", child));
      }
      files::File handle(fd, child);
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Fail(errors::FromErrno("stat", child));
      if (S_ISLNK(st.st_mode)) {
        // A link counts only when root made it; its target is judged from
        // "/" again.
        if (!judge_.trust().trusts(st.st_uid)) return Fail(errors::Wrap(Error(kOthersLink), child));
        if (++links > 40) return Fail(errors::FromErrno(ELOOP, "open", child));
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(fd, "", buf, sizeof buf - 1);
        if (n < 0) return Fail(errors::FromErrno("readlink", child));
        std::string target(buf, static_cast<size_t>(n));
        if (target.empty() || target.front() != '/') target = at + "/" + target;
        for (size_t k = i + 1; k < rest.size(); ++k) target += "/" + rest[k];
        auto cleaned = cleanAbsolutePath(target);
        if (!cleaned) return Fail(cleaned.error());
        rest = components(*cleaned);
        goto restart;
      }
      if (!S_ISDIR(st.st_mode)) return Fail(errors::FromErrno(ENOTDIR, "open", child));
      if (auto s = judge(handle, child, last); !s) return Fail(s.error());
      cur = std::move(handle);
      at = child;
    }
    return cur;
  }

 private:
  static std::vector<std::string> components(const std::string& clean) {
    std::vector<std::string> out;
    size_t start = 1;
    while (start < clean.size()) {
      size_t slash = clean.find('/', start);
      if (slash == std::string::npos) slash = clean.size();
      if (slash > start) out.push_back(clean.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  }

  // Each folder: owned by root (or a user the walk trusts) and writable by
  // nobody else, or, when it has the sticky bit (its entries only their
  // owners can rename), open to others as long as the next component is
  // trusted; on a file system that no other user mounted or controls.
  // Another user's folder, or one others may write into; on a disk that
  // keeps no rights of its own, with the mount options that give it to root
  // (chmod and chown do nothing there).
  Error steerable(const files::File& handle, const std::string& p) const {
    Error err = errors::Wrap(Error(kSteerable), p);
    const auto facts = MountFactsOf(handle);
    if (!facts || KeepsRights(*facts)) return err;
    const std::optional<uid_t> clerk =
        judge_.trust().users.empty() ? std::nullopt : std::optional<uid_t>(judge_.trust().users.front());
    return errors::WithUserText(err, {}, text::Sentence(FileSystemRemedy(*facts, p, clerk)) + ".");
  }

  Status judge(const files::File& handle, const std::string& p, bool last) {
    auto st = handle.Stat();
    if (!st) return Fail(st.error());
    if (!judge_.trust().trusts(st->st_uid)) return Fail(steerable(handle, p));
    if (auto s = judge_.mount(handle, p); !s) return s;
    const bool sticky = (st->st_mode & S_ISVTX) != 0;
    if ((!last || stickyEnd_) && sticky) return {};
    if (st->st_uid != 0) {
      // A trusted user's own folder: nobody else may change it.
      auto who = judge_.writers(handle, p, *st, false);
      if (!who) return Fail(who.error());
      if (!who->empty()) return Fail(steerable(handle, p));
      return {};
    }
    if (auto s = trustedOpened(handle, p, true, false); !s) return Fail(errors::Wrap(s.error(), p));
    return {};
  }

  bool stickyEnd_;
  bool make_;
  ChangeJudge judge_;
};

}  // namespace

std::function<void(const std::string& folder)> RootSafeFolderSeam;

Status rootSafeFolder(const std::string& path, bool stickyEnd) {
  if (geteuid() != 0) return {};
  auto walked = rootSafeWalk(stickyEnd, false).run(path);
  if (!walked) return Fail(walked.error());
  return {};
}

Status rootSafeFolderFor(const std::string& path, uid_t caller) {
  if (caller == 0) return rootSafeFolder(path);
  if (geteuid() != 0) return {};
  auto walked = rootSafeWalk(false, false, {.users = {caller}, .strict = true}).run(path);
  if (!walked) return Fail(walked.error());
  return {};
}

Result<files::File> openRootSafeFolderFor(const std::string& path, uid_t caller) {
  auto walked = caller == 0 ? rootSafeWalk(false, false).run(path)
                            : rootSafeWalk(false, false, {.users = {caller}, .strict = true}).run(path);
  if (!walked) return Fail(walked.error());
  if (!walked->IsOpen()) return Fail(errors::FromErrno(ENOENT, "open", path));
  return walked;
}

Result<files::File> openRootSafeFolder(const std::string& path, bool stickyEnd) {
  if (geteuid() == 0) return rootSafeWalk(stickyEnd, true).run(path);
  // Anyone else makes and opens the folder as its own, by path.
  auto clean = cleanAbsolutePath(path);
  if (!clean) return Fail(clean.error());
  for (size_t pos = clean->find('/', 1);; pos = clean->find('/', pos + 1)) {
    const std::string part = clean->substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", part));
    if (pos == std::string::npos) break;
  }
  int fd = ::open(clean->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", *clean));
  return files::File(fd, *clean);
}

Result<std::string> BackupSystem::InstalledExecutable() const {
  if (folders_.ProgramFiles().empty()) return Fail("не удалось определить папку Program Files");
  return folders_.ProgramFiles() + "/Veltrin/Harbrix/VeltrinBackup.exe";
}

Result<std::string> BackupSystem::MachineProfile() const {
  if (folders_.ProgramData().empty()) return Fail("не удалось определить папку ProgramData");
  return folders_.ProgramData() + "/VeltrinBackupDesktop";
}

namespace {
constexpr const char* kMountCifs = "/sbin/mount.cifs";
}  // namespace

Result<BackupEnvironment> BackupSystem::Environment(const std::string& executable, BackupEnvironment* partial) const {
  BackupEnvironment env;
  // Network folders are CIFS mounts: only root mounts them, through mount.cifs.
  env.SupportsSMB = geteuid() == 0 && ::access(kMountCifs, X_OK) == 0;
  auto finish = [&](std::optional<Error> err) -> Result<BackupEnvironment> {
    if (partial) *partial = env;
    if (err) return Fail(*err);
    return env;
  };
  auto installed = InstalledExecutable();
  if (!installed) return finish(installed.error());
  env.InstallationPath = *installed;
  auto profile = MachineProfile();
  if (!profile) return finish(profile.error());
  env.MachineProfile = *profile;
  auto clean = cleanAbsolutePath(executable);
  // Exact: a case variant of the installed path is another file here.
  if (!clean || *clean != *installed) {
    env.RequiresInstallation = true;
    return finish(std::nullopt);
  }
  std::string harbrix = *installed;
  harbrix.resize(harbrix.rfind('/'));
  std::string veltrin = harbrix.substr(0, harbrix.rfind('/'));
  for (const auto& dir : {veltrin, harbrix}) {
    if (auto s = trustedBackupObject(dir, true, false); !s) {
      env.RequiresInstallation = true;
      return finish(errors::Wrap(s.error(), "не подтверждена защита папки установки Harbrix"));
    }
  }
  if (auto s = trustedBackupObject(*installed, false, false); !s) {
    env.RequiresInstallation = true;
    return finish(errors::Wrap(s.error(), "не подтверждена защита файла VeltrinBackup.exe"));
  }
  env.CanUseSystem = geteuid() == 0;
  env.RequiresAdministrator = !env.CanUseSystem;
  return finish(std::nullopt);
}

Result<std::string> BackupSystem::PrepareProfile(const std::string& executable) const {
  auto env = Environment(executable);
  if (!env) return Fail(env.error());
  if (!env->CanUseSystem) return std::string();
  if (auto s = setTrustedBackupDefaultOwner(); !s) return Fail(s.error());
  if (auto s = createPrivateBackupDirectory(env->MachineProfile); !s) {
    return Fail(errors::Wrap(s.error(), "не удалось создать системный профиль Harbrix"));
  }
  if (auto s = trustedBackupObject(env->MachineProfile, true, true); !s) {
    return Fail(errors::Wrap(s.error(), "не удалось подтвердить защиту системного профиля Harbrix"));
  }
  return env->MachineProfile;
}

Status BackupSystem::PrepareDestination(const std::string& folder) const {
  const char* local = "системному Harbrix нужна отдельная папка на локальном диске";
  auto clean = cleanAbsolutePath(folder);
  if (!clean || *clean == "/" || remoteFileSystem(*clean)) return Fail(local);
  std::vector<std::string> refused = {folders_.ProgramFiles(),
                                      folders_.System(),
                                      folders_.Windows(),
                                      "/usr",
                                      "/etc",
                                      "/boot",
                                      "/proc",
                                      "/sys",
                                      "/dev",
                                      "/run"};
  if (auto x86 = folders_.ProgramFilesX86()) refused.push_back(*x86);
  for (const auto& base : refused) {
    if (inside(*clean, base)) {
      return Fail(errors::WithUserText(Error("системные папки Windows нельзя использовать как папку резервной копии"),
                                       "системные папки нельзя использовать как папку резервной копии"));
    }
  }
  const char* walk = "системному Harbrix нужна папка с доступом на запись только для администраторов";
  for (size_t pos = clean->find('/', 1);; pos = clean->find('/', pos + 1)) {
    std::string dir = clean->substr(0, pos);
    auto s = trustedBackupObject(dir, true, false);
    if (!s && errors::Is(s.error(), errors::ErrNotExist)) {
      if (auto c = createPrivateBackupDirectory(dir); !c) return Fail(errors::Wrap(c.error(), walk));
      s = trustedBackupObject(dir, true, false);
    }
    if (!s) return Fail(errors::Wrap(s.error(), walk));
    if (pos == std::string::npos) break;
  }
  return {};
}

Result<bool> BackupSystem::ValidateWorker(const std::string& executable, const std::string& profile) const {
  auto machine = MachineProfile();
  if (!machine) return Fail(machine.error());
  std::string sid = userSID(geteuid());
  auto clean = cleanAbsolutePath(profile);
  if (clean && *clean == *machine) {
    auto env = Environment(executable);
    if (!env) return Fail(env.error());
    if (!env->CanUseSystem)
      return Fail("для системного профиля Harbrix нужны установленное приложение и права администратора");
    if (auto s = trustedBackupObject(*machine, true, true); !s) return Fail(s.error());
    if (auto s = setTrustedBackupDefaultOwner(); !s) return Fail(s.error());
    return true;
  }
  if (sid == "S-1-5-18")
    return Fail("Администратор (root) может использовать только защищённый системный профиль Harbrix");
  return false;
}

Result<BackupEnvironment> BackupSystemEnvironment(const std::string& executable, BackupEnvironment* partial) {
  return BackupSystem(platform::KnownFolders::FromProcess()).Environment(executable, partial);
}
Result<std::string> PrepareBackupSystemProfile(const std::string& executable) {
  return BackupSystem(platform::KnownFolders::FromProcess()).PrepareProfile(executable);
}
Status PrepareBackupSystemDestination(const std::string& folder) {
  return BackupSystem(platform::KnownFolders::FromProcess()).PrepareDestination(folder);
}
Result<bool> ValidateBackupWorker(const std::string& executable, const std::string& profile) {
  return BackupSystem(platform::KnownFolders::FromProcess()).ValidateWorker(executable, profile);
}

}  // namespace veltrin::jobs
