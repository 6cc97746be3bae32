// One running copy per profile folder, whatever path reaches it.
//
// The folder itself is the identity, not the text of its path: a start that
// reaches it through a link, a bind mount, another spelling of HOME or of the
// configuration folder meets the same claim. The claim has two halves:
//  - the hand-over in the user's runtime folder (platform::ClaimInstance),
//    keyed by the folder's device and inode: a second start that shares the
//    runtime folder asks the running copy to show its window and ends;
//  - an open-file-description lock on a file inside the folder, held for the
//    life of the process and not inherited by the programs it starts: a
//    second start that cannot reach the running copy (another runtime
//    folder, another session) finds it held and ends with a refusal, before
//    it reads or writes any file of the profile.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "filelock/filelock.hpp"
#include "platform/single_instance.hpp"

namespace veltrin::app {

// `base`, ".", and the first 12 bytes of the SHA-256 of "<device>:<inode>"
// (decimal) as 24 lower-case hex digits.
std::string FolderIdentity(std::string_view base, dev_t device, ino_t inode);

// The refusal of a start whose profile folder another running copy holds.
std::string ProfileInUseText(const std::string& folder);

struct ProfileClaim {
  // The lock inside the folder, held while the process lives (declared
  // first, released last).
  filelock::Release lock;
  // The running copy's hand-over listener; null when this start handed over
  // to a running copy and should end with success.
  std::unique_ptr<platform::PrimaryInstance> primary;
};

// Makes `folder` when it is missing (and the folders above it, owner-only),
// then claims it for the edition whose base identity is `base`: hands over
// to the copy that holds it in `runtime`, or takes the lock file
// `lock_name` in it. A lock held elsewhere fails with ProfileInUseText
// (filelock::ErrBusy attached as the cause); nothing of the profile has been
// read or written then.
Result<ProfileClaim> ClaimProfile(const std::string& runtime, std::string_view base, const std::string& folder,
                                  const std::string& lock_name);

}  // namespace veltrin::app
