#include "jobs/system_profile.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <acl/libacl.h>

#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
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
  // A FUSE file system ("fuse", "fuseblk") shows whatever owner and rights
  // its program chooses over files that may be another user's: it is no
  // local disk either.
  return type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == 0xFF534D42ul /* CIFS */ ||
         type == 0xFE534D42ul /* SMB2 */ || type == 0x65735546ul /* FUSE */;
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
  if (st->st_uid != 0) return Fail("владельцем должен быть SYSTEM, Administrators или TrustedInstaller");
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
  if (!acl.acl) return Fail(errors::WithCause(kUnchecked, errors::FromErrno("acl_get_fd", path)));
  if (auto s = checkAcl(acl.acl, st->st_gid, isPrivate, false); !s) return s;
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
                           "не удалось назначить Administrators владельцем новых файлов системного Harbrix"));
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

Status trustedArchiveProfile(const std::string& profile) {
  auto inside = [&]() -> Status {
    if (auto s = trustedPath(profile, true); !s) return s;
    auto clean = cleanAbsolutePath(profile);
    int fd = ::open(clean->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errors::Wrap(errors::FromErrno("open", *clean), *clean));
    files::File dir(fd, *clean);
    // The folder opened is the one judged above: nobody but root could have
    // replaced it in between.
    return trustedEntries(fd, *clean, kProfileDepth);
  }();
  if (!inside) return Fail(errors::Wrap(inside.error(), "SYSTEM может использовать только защищённый профиль архива"));
  return {};
}

Status trustedProfileForProcess(const std::string& profile) {
  if (geteuid() != 0) return {};
  return trustedArchiveProfile(profile);
}

Status rootSafeFolder(const std::string& path, bool stickyEnd) {
  if (geteuid() != 0) return {};
  auto clean = cleanAbsolutePath(path);
  if (!clean) return Fail(clean.error());
  const char* steerable = "папку может изменить другой пользователь";
  std::string walk = *clean;
  int links = 0;
  size_t pos = 1;
  // Each existing component: owned by root and writable by nobody else, or,
  // in a folder with the sticky bit (whose entries only their owners can
  // rename), the folder itself may be open to others as long as the next
  // component is root's. A link counts only when root made it, and its
  // target is judged the same way.
  auto judge = [&](const std::string& p, const struct stat& st, bool last) -> Status {
    if (st.st_uid != 0) return Fail(errors::Wrap(Error(steerable), p));
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((!last || stickyEnd) && sticky) return {};
    if (auto s = trustedBackupObject(p, S_ISDIR(st.st_mode), false); !s) return Fail(errors::Wrap(s.error(), p));
    return {};
  };
  {
    struct stat st {};
    if (::lstat("/", &st) != 0) return Fail(errors::FromErrno("lstat", "/"));
    if (auto s = judge("/", st, walk == "/"); !s) return s;
  }
  while (pos < walk.size() + 1 && walk != "/") {
    size_t next = walk.find('/', pos);
    if (next == std::string::npos) next = walk.size();
    const std::string p = walk.substr(0, next);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // root makes the rest: its own
      return Fail(errors::FromErrno("lstat", p));
    }
    const bool last = next == walk.size();
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) return Fail(errors::Wrap(Error("ссылку на папку создал другой пользователь"), p));
      if (++links > 40) return Fail(errors::FromErrno(ELOOP, "lstat", p));
      char buf[PATH_MAX];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
      if (n < 0) return Fail(errors::FromErrno("readlink", p));
      std::string target(buf, static_cast<size_t>(n));
      const std::string parent = p.substr(0, p.rfind('/'));
      if (target.empty() || target.front() != '/') target = (parent.empty() ? "" : parent) + "/" + target;
      const std::string rest = walk.substr(next);
      auto cleaned = cleanAbsolutePath(target + rest);
      if (!cleaned) return Fail(cleaned.error());
      walk = *cleaned;
      pos = 1;  // the new path is judged from "/" again
      continue;
    }
    if (auto s = judge(p, st, last); !s) return s;
    pos = next + 1;
  }
  return {};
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
    if (inside(*clean, base)) return Fail("системные папки Windows нельзя использовать как папку резервной копии");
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
  if (sid == "S-1-5-18") return Fail("SYSTEM может использовать только защищённый системный профиль Harbrix");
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
