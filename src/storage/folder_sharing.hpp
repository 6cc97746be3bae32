// Who else can change a folder of the archive: the rule that decides
// whether another local user can rename or replace what the archive keeps
// in it.
//
// The rule itself (owners, sticky bit, groups by their members, access
// lists, file systems without them) is jobs::ChangeJudge's, with this user
// trusted; the folders above the archive folder and the file systems it
// lies on are judged by jobs::judgeFoldersAbove.
//
// Where the mode cannot tell: on a network mount the bits shown are the
// mount's (CIFS/SMB dir_mode, uid and gid) or the server's (NFS), and they
// are what the kernel checks for local users, so the same rule applies to
// them. What users of other computers can do is the server's business; the
// owner marker and the claim lock keep other profiles out. A CIFS mount made
// with "noperm" checks nothing locally: that is an administrator's choice
// this rule cannot see.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/error.hpp"

namespace veltrin::storage {

struct FolderSharing {
  // Who else can rename or replace entries, as a phrase ("запись разрешена
  // всем пользователям компьютера"); empty when nobody can.
  std::string who;
  uid_t owner = 0;
  bool ownedByMe = false;     // this user may change the folder's permissions
  bool networkMount = false;  // CIFS/SMB: the mount's options set the permissions
};

// The rule over the folder at `path`, whose stat (links followed) is `st`.
// With `stickyGuards` the sticky bit keeps writers to their own entries (the
// archive folder); without it every writer counts (the store's own folders,
// which must be this user's alone).
Result<FolderSharing> folderSharing(const std::string& path, const struct stat& st, bool stickyGuards);

}  // namespace veltrin::storage
