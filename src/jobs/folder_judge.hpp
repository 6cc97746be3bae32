// Who, besides the users a rule trusts, can change a folder or what it
// stands on: one judge under both folder rules (root's writes and the clerk's
// archive folder), examined through handles. Each rule brings its own trust:
// whose folders count as its own, and how strictly a file system is judged.
//
// A user who may write into a folder (write and search) can rename and
// replace its entries; the sticky bit limits that to the entries the user
// owns. The folder's owner can always do so, and root can do anything. A
// group counts only when it holds a user besides the trusted ones: its
// members by the group's own list and everyone whose primary group it is, as
// the system's user database lists them. Where the database cannot list its
// users (a directory service that does not enumerate), a group is known to
// hold nobody else only when it is a trusted user's private group (its name
// and number are that user's) with no other member listed. POSIX ACL entries
// count like the mode bits they extend (named users and groups through the
// mask); a file system without access lists is judged by its mode alone.
//
// A file system belongs to whoever controls what it shows: one another user
// mounted (the mount helper's "user=" note), one a user's desktop disk
// service mounted for that user (the helper "udisks2", under /media/<user> or
// /run/media/<user>), one whose device or image file another user can write,
// and a FUSE file system whose program runs for another user, or that lets
// other users in ("allow_other") and leaves the permission checks to its
// program, are another user's. A FUSE file system over a block device (or
// over an image file that holds a disk, judged as a loop device over it
// would be), run for a trusted user with the kernel's permission checks
// ("default_permissions"), is judged like any disk; root writes onto no other
// FUSE file system (its data lies wherever its program takes it from).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::jobs {

struct ChangeTrust {
  // Users whose changes count as the rule's own; root always does.
  std::vector<uid_t> users;
  // Root's own writes: a FUSE file system counts only over a block device,
  // and a file system the file system table lets users mount counts as
  // theirs.
  bool strict = false;

  bool trusts(uid_t uid) const;
};

// The mount table and the mount notes one judge reads once.
struct MountTable;

struct AboveVerdict;

// One judge for one walk: the mount table is read once, each file system
// judged once.
class ChangeJudge {
 public:
  explicit ChangeJudge(ChangeTrust trust) : trust_(std::move(trust)) {}

  const ChangeTrust& trust() const { return trust_; }

  // The file system the handle lies on: nothing when no untrusted user
  // mounted or controls it; else the refusal wrapped in its mount point
  // (kFuseFolder or kUserMount).
  Status mount(const files::File& handle, const std::string& path);

  // Who besides the trusted users and the folder's owner can rename or
  // replace entries of the folder held by `handle` (whose stat is `st`), as a
  // phrase ("запись разрешена всем пользователям компьютера"); "" when
  // nobody. With `stickyGuards` the sticky bit keeps writers to their own
  // entries. The owner itself is not judged here.
  Result<std::string> writers(const files::File& handle, const std::string& path, const struct stat& st,
                              bool stickyGuards);

  // The same for a folder held by path (links followed), for callers that
  // judge by name.
  Result<std::string> writersAt(const std::string& path, const struct stat& st, bool stickyGuards);

 private:
  friend Result<AboveVerdict> judgeFoldersAbove(const std::string& path, const ChangeTrust& trust);

  // A file system's refusal: where (its mount point, or the path judged when
  // the mount is not known) and why (kFuseFolder or kUserMount).
  struct Refusal {
    std::string where;
    const char* why;
  };
  // mount()'s verdict as it is found: nothing when the file system passes.
  Result<std::optional<Refusal>> refusal(const files::File& handle, const std::string& path);

  ChangeTrust trust_;
  std::shared_ptr<const MountTable> mounts_;  // read when the first file system is judged
  std::set<uint64_t> judged_;
};

inline constexpr const char* kFuseFolder =
    "папка лежит в файловой системе FUSE: владельца и права её файлов показывает программа, а не диск";
// How ChangeJudge::writers begins when a group may write: a group's shared
// folder, where the sticky bit keeps the sharing.
inline constexpr std::string_view kGroupWritersPhrase = "запись разрешена группе";
inline constexpr const char* kUserMount = "файловую систему папки подключил или может подключить другой пользователь";

// Who besides `trust`'s users can rename or replace the folder at `path`
// (links resolved first) or any folder above it, from "/" down: a folder
// above counts when another user owns it or, unless it has the sticky bit
// over a trusted user's entry, may write into it (under the sticky bit the
// entry another user owns is the folder at fault); below a folder that no
// other user may search, none counts; every file system on the way is judged
// as ChangeJudge::mount does. Nothing when nobody can; else
// the folder that failed and why.
struct AboveVerdict {
  // What lets the other user in: the folder's owner, its writers, or the
  // file system it lies on.
  enum class Kind { owner, writers, mount };
  std::string folder;  // the folder above (or the mount point) that lets another user in
  std::string who;     // why, as ChangeJudge::writers words it, or the mount's refusal
  Kind kind = Kind::owner;
  uid_t owner = 0;  // the folder's owner (owner and writers)
  // When nobody else can: the folder on the way (or the folder itself) that
  // no other user may search, so that none reaches what lies below it
  // whatever its rights show; "" when none is.
  std::string closedBy;
};
Result<AboveVerdict> judgeFoldersAbove(const std::string& path, const ChangeTrust& trust);

// Whether users besides `uid` (and root) may create or rename entries of the
// folder at `path` (whose stat is `st`), by the judge's writers rule; true
// when it cannot tell. For layers below this one that check a folder of the
// user's (platform::KnownFolders::UserRuntime).
bool othersMayWrite(const std::string& path, const struct stat& st, uid_t uid);

// The user list read for the group rule is kept while /etc/passwd and
// /etc/nsswitch.conf stay the same, for at most 10 s; this forgets it (a
// fresh process's cost, for measurements).
void ForgetUserList();

// A file system as its mount shows it (mountinfo): what decides which way of
// closing a folder to other users works there.
struct MountFacts {
  std::string mountPoint;
  std::string fsType;        // "ext4", "exfat", "fuseblk", "fuse.bindfs"...
  std::string source;        // the device, image or folder it shows
  std::string superOptions;  // the file system's own options
  // For a FUSE program over a disk or an image file (ntfs-3g, exfat-fuse):
  // what it holds by its boot sector ("exfat", "vfat", "ntfs"), read from
  // the disk, a loop device's image, or, where this user may read neither,
  // told by the name of the program serving it; "" when none tells.
  std::string diskFormat;
};

// The facts of the mount that holds `handle`; nullopt when the system does
// not tell.
std::optional<MountFacts> MountFactsOf(const files::File& handle);
// The same for a path (links followed).
std::optional<MountFacts> MountFactsAt(const std::string& path);

// How to make the folder at `folder`, on the file system `m`, one that no
// other user can change, in words that work on that file system, as the
// tail of a sentence ("подключите диск с параметрами …"):
// - a disk that keeps no owners and rights (exFAT, FAT, the kernel's NTFS,
//   and NTFS through ntfs-3g without its "permissions" option) gets them
//   from its mount options, and chmod does nothing there: mount options
//   that give the folder to its user (umask=022), "permissions" for NTFS,
//   or another disk;
// - a FUSE view of another folder (bindfs and the like): that folder itself
//   or a folder on a disk; any other view (its source no folder): a folder
//   on a disk;
// - any other file system keeps rights: for root, chmod 755 of the folder;
//   for a clerk "" (the caller's own rule of who may change the folder
//   applies).
// `clerk` is the user the folder must be closed for, nullopt for root (who
// acts itself; a clerk asks the administrator). Without `anotherFolder`
// (a folder that can no longer be changed) no other folder is offered, and
// a view gets "".
std::string FileSystemRemedy(const MountFacts& m, const std::string& folder, std::optional<uid_t> clerk,
                             bool anotherFolder = true);
// Whether owners and rights of folders on `m` are the disk's own, so that
// chmod changes them (false where FileSystemRemedy names mount options, the
// folder a FUSE view shows or another disk).
bool KeepsRights(const MountFacts& m);

// The account name of `uid`, or its number when the system knows none.
std::string accountName(uid_t uid);

}  // namespace veltrin::jobs
