/*
 * ClaimProfile makes the folder, opens it once and works from that descriptor: its device and
 * inode become the instance name through FolderIdentity, and the lock file is opened relative to
 * it. The hand-over comes first, so a start that reaches a running copy returns without trying the
 * lock. A failure at the lock step destroys the local claim together with the primary instance it
 * already holds.
 */
#include "app/profile_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "jobs/folder_judge.hpp"

namespace veltrin::app {

std::string FolderIdentity(std::string_view base, dev_t device, ino_t inode) {
  // The colon keeps the pairs distinct: device 1 with inode 23 hashes "1:23" and device 12 with
  // inode 3 hashes "12:3", where both would otherwise be "123".
  const sha256::Digest digest = sha256::Sum(
      fmt::format("{}:{}", static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode)));
  std::string out(base);
  out += '.';
  out += hex::Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 12));
  return out;
}

std::string ProfileInUseText(const std::string& folder) {
  return fmt::format(
      "папка профиля {} уже используется другой запущенной копией программы (возможно, в другом сеансе): закройте её "
      "и запустите программу снова",
      text::Quote(folder));
}

Result<ProfileClaim> ClaimProfile(const std::string& runtime, std::string_view base, const std::string& folder,
                                  const std::string& lock_name) {
  if (auto made = files::MakeDirs(folder, 0700); !made) return Fail(made.error());
  // The folder as it is now, whichever links or mounts led here; the lock
  // file is opened in this very folder.
  files::File dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), folder);
  if (!dir.IsOpen()) return Fail(errors::FromErrno("open", folder));
  auto st = dir.Stat();
  if (!st) return Fail(st.error());

  ProfileClaim claim;
  auto primary = platform::ClaimInstance(runtime, FolderIdentity(base, st->st_dev, st->st_ino));
  if (!primary) return Fail(errors::Wrap(primary.error(), "единственный экземпляр"));
  // Null without an error means the hand-over succeeded; the caller tells this from a full claim
  // only by the null primary.
  if (!*primary) return claim;  // the running copy shows its window
  claim.primary = std::move(*primary);

  auto lock = filelock::OpenAt(dir, lock_name);
  if (!lock) {
    // Busy is tested before ownership, since a held lock file may also belong to another user and
    // the running copy is then the thing to report.
    if (errors::Is(lock.error(), filelock::ErrBusy))
      return Fail(errors::WithCause(ProfileInUseText(folder), lock.error()));
    // A lock file another user made (that user ran the program on this
    // folder) is that user's to remove.
    struct stat held {};
    // The entry itself is examined, so for a link its own owner counts, not its target's.
    if (::fstatat(dir.fd(), lock_name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 && held.st_uid != ::geteuid()) {
      const std::string owner = jobs::accountName(held.st_uid);
      return Fail(errors::WithCause(
          fmt::format("файл блокировки {} принадлежит пользователю {}: этой папкой профиля пользовался он. Укажите "
                      "свою папку профиля или попросите пользователя {} либо администратора удалить этот файл",
                      text::Quote(folder + "/" + lock_name), text::Quote(owner), text::Quote(owner)),
          lock.error()));
    }
    return Fail(errors::Wrap(lock.error(), "блокировка папки профиля"));
  }
  claim.lock = std::move(*lock);
  return claim;
}

}  // namespace veltrin::app
