/*
 * Tells whether someone besides the current user can change a folder. Ownership is settled first,
 * then the shared judge looks at who may write; a failure of the judge is returned as an error,
 * not as an answer.
 */
#include "storage/folder_sharing.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "jobs/folder_judge.hpp"

namespace veltrin::storage {

namespace {

bool cifsMount(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type);
  return type == SMB_SUPER_MAGIC || type == 0xFF534D42ul /* CIFS */ || type == 0xFE534D42ul /* SMB2 */;
}

}  // namespace

Result<FolderSharing> folderSharing(const std::string& path, const struct stat& st, bool stickyGuards) {
  const uid_t me = ::geteuid();
  FolderSharing out;
  out.owner = st.st_uid;
  out.ownedByMe = st.st_uid == me;
  out.networkMount = cifsMount(path);
  // A foreign owner can change the mode at will, so the current bits are not worth judging; root
  // as owner goes on to the judge.
  if (st.st_uid != me && st.st_uid != 0) {
    out.who = fmt::format("папка принадлежит пользователю {}", text::Quote(jobs::accountName(st.st_uid)));
    return out;
  }
  jobs::ChangeJudge judge({.users = {me}, .strict = false});
  auto who = judge.writersAt(path, st, stickyGuards);
  if (!who) return Fail(who.error());
  out.who = std::move(*who);
  return out;
}

}  // namespace veltrin::storage
