// The update lock of an install folder: whoever works on the installation
// (an application filling a stage, the helper, a start settling a stage left
// behind) holds it, so that no two of them do at once.
//
// It must be a lock that only the people who may replace the program can
// hold, or anyone else could stop their updates. Neither the program file
// nor the folder is one: everyone who may read them can lock them, and the
// program is a new file after each update. So the lock is a lock file in the
// install folder that nobody else can open:
//
//  - "Who may replace the program": root, and whoever may create and rename
//    names in the folder; in a sticky folder only the folder's owner and the
//    program's owner among them (`MayReplace`).
//  - A lock file counts ("safe") when it is a regular file, not a link,
//    owned by one of them, without an ACL of its own and opened by nobody
//    else: no access for others, and group access only for the folder's
//    group where that group may replace the program (a shared folder, 2775
//    root:lab). Anything else under a lock file's name (a folder, a link, a
//    FIFO, another user's file, an older lock file that grants access
//    beyond them) is ignored: it is neither opened nor locked.
//  - Every updater locks every safe lock file it can open, and is refused
//    only when one of them is held. Lock files are named
//    ".veltrin-quillon-update.lock" and, where that name is taken by
//    something that does not count, ".veltrin-quillon-update.lock.<32 hex
//    digits>".
//  - Each updater must hold at least one lock file that all of them open
//    ("shared"): 0660 with the folder's group in a shared folder; otherwise
//    0600 of the one user besides root who may replace the program (the
//    folder's owner, in a sticky folder the program's owner), which root
//    takes as well. When it holds none, it makes one (or brings its own safe
//    lock file to that form while it holds it) and then looks at the folder
//    once more. Of two updaters that make shared lock files at the same
//    time, the one that looks last finds the other's file and its lock.
//
// An earlier lock file only its owner can open (0600 in a shared folder) is
// locked by its owner, who brings it to the shared form; the other members
// lock apart from it, on a shared lock file of their own making.
//
// Locks are open-file-description locks on byte 0 (as the file lock of
// filelock/), so a second open in the same process conflicts and child
// processes do not inherit them.
//
// Internal to the self-update; exposed for its tests.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::selfupdate::detail {

// The held lock files; releasing closes them, which releases the locks.
// Releasing again does nothing; destroying an unreleased lock releases it.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(std::vector<files::File> files) : files_(std::move(files)) {}
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) noexcept = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  void operator()() { files_.clear(); }
  bool Held() const { return !files_.empty(); }

 private:
  std::vector<files::File> files_;
};

// Takes the update lock of the installation whose program is `target` (the
// lock files are in its folder), at once. Held by another updater, or not to
// be taken: "Не удалось получить исключительный доступ для обновления", then
// the folder and why (another update at work, no rights, a disk error, a
// full disk) with the remedy.
Result<UpdateLock> OpenUpdateLock(const std::string& target);

// Whether the update lock of `target` is free now, asked before a release is
// offered and before its package is fetched: the same refusal as
// OpenUpdateLock when another updater holds it. Makes, changes and keeps
// nothing.
Status ProbeUpdateLock(const std::string& target);

}  // namespace veltrin::selfupdate::detail
