// The protected machine profile of the backup edition: what a process running
// as root (the SYSTEM account here) may read, run or write into must be
// writable by root alone. Root (uid 0, gid 0) stands for SYSTEM and
// Administrators, mode bits and POSIX ACL entries for the access list, and a
// symbolic link for a reparse point.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::jobs {

struct BackupEnvironment {
  bool SupportsSMB = false;  // root with mount.cifs present
  bool CanUseSystem = false;
  bool RequiresAdministrator = false;
  bool RequiresInstallation = false;
  std::string InstallationPath;
  std::string MachineProfile;
};

// The trust rule over the object at `path`, examined through one descriptor
// opened without following links. A missing path gives the system error
// unwrapped (errors::ErrNotExist).
Status trustedBackupObject(const std::string& path, bool directory, bool isPrivate);

// The trust rule over a program and every folder above it up to "/": what
// root runs must be changeable by root alone, the file and each folder on
// the way to it, none of them a link.
Status trustedExecutablePath(const std::string& path);

// Root's archive task and worker run over a profile that no other user can
// change: the profile folder and every folder above it pass the trust rule
// (owned by root, writable by nobody else, none of them a link). Otherwise
// "Администратор (root) может использовать только защищённый профиль архива: %w".
// Every file and folder root reads or writes inside the profile (down to
// <profile>/VeltrinStorage/jobs/<file>; the archive store only by itself)
// passes the same rule, examined without following links: a settings file
// that another user owns or may write, or a link there, refuses it too.
Status trustedArchiveProfile(const std::string& profile);

// A refusal names the profile asked for, the folder on the way that failed
// (or "папка профиля не найдена") and what to do instead.
//
// The rule each entry point (window, worker) applies to a profile it was
// told to use: trustedArchiveProfile when the effective user is root, with
// a missing profile folder (and missing folders above it) made root's, each
// in a folder that has passed the rule; nothing for anyone else.
Status trustedProfileForProcess(const std::string& profile);

// Whether root may write into the folder at `path` (which need not exist
// yet), judged through handles from "/" down: every existing component is
// root's and writable by nobody else (a folder with the sticky bit may be
// open to others above a root's entry), every link on the way is root's and
// is judged at its target, and no component lies on a file system another
// user controls (ChangeJudge::mount: one another user mounted, may mount or
// can write the device or image of, a desktop disk service's mount for a
// user, a FUSE file system other than root's own over a block device with
// the kernel's permission checks).
// Nothing to check for anyone else. Errors name the component:
// "папку может изменить другой пользователь", "ссылку на папку создал
// другой пользователь", or the file system's refusal wrapped in its mount
// point. With `stickyEnd` the folder itself may be a shared one with the
// sticky bit, for a caller that checks on its own what it keeps there (the
// archive's server folder).
Status rootSafeFolder(const std::string& path, bool stickyEnd = false);

// The same rule for a file root saves at the request of `caller`, the user
// at whose session root runs: that user gains nothing by steering the save,
// so the user's own folders (owned by the user and changeable by nobody
// else) count as root's. `caller` 0 is rootSafeFolder.
Status rootSafeFolderFor(const std::string& path, uid_t caller);

// The existing folder at `path` opened (O_PATH) for a file root saves at
// `caller`'s request, judged as rootSafeFolderFor judges it on the same
// walk: the handle is the folder judged, whatever takes its name later.
Result<files::File> openRootSafeFolderFor(const std::string& path, uid_t caller);

// The folder at `path` opened (O_PATH) for root's writes: the same rule,
// with every missing folder made (mode 0700) in the folder judged above it,
// never by path, and judged once made; a name another user took meanwhile
// is opened without following it and refused. Anyone else makes the
// missing folders by path, as its own.
Result<files::File> openRootSafeFolder(const std::string& path, bool stickyEnd = false);

// Called, when set (tests), with the path of a missing folder once the
// folder above it has been judged: before a check returns (the caller makes
// the folder later) and before the walk makes it.
extern std::function<void(const std::string& folder)> RootSafeFolderSeam;

// Creates `path` with mode 0700 owned by root; an existing one is left as it
// is (callers check it).
Status createPrivateBackupDirectory(const std::string& path);

// The owner of the files this process creates must be trusted: nothing to do
// for root, a failure for anyone else.
Status setTrustedBackupDefaultOwner();

// The rules over the machine's folders in `folders`.
class BackupSystem {
 public:
  explicit BackupSystem(platform::KnownFolders folders) : folders_(std::move(folders)) {}

  Result<std::string> InstalledExecutable() const;
  Result<std::string> MachineProfile() const;

  // `executable` is the running program as the system reports it
  // (/proc/self/exe resolved), never argv[0].
  Result<BackupEnvironment> Environment(const std::string& executable, BackupEnvironment* partial = nullptr) const;
  Result<std::string> PrepareProfile(const std::string& executable) const;
  Status PrepareDestination(const std::string& folder) const;
  Result<bool> ValidateWorker(const std::string& executable, const std::string& profile) const;

 private:
  platform::KnownFolders folders_;
};

// The same over the process's known folders.
Result<BackupEnvironment> BackupSystemEnvironment(const std::string& executable, BackupEnvironment* partial = nullptr);
Result<std::string> PrepareBackupSystemProfile(const std::string& executable);
Status PrepareBackupSystemDestination(const std::string& folder);
Result<bool> ValidateBackupWorker(const std::string& executable, const std::string& profile);

}  // namespace veltrin::jobs
