// Transient files and folders that the store makes beside what it keeps:
// the private folder of an import (".import-*"), the working folder of
// signing and checking (".crypto-*"), the staged hand-out beside its
// destination (".veltrin-export-*") and the projection it wraps
// (".veltrin-issue-projection-*"), and the transfer's temporary ZIP and
// restore folder (".veltrin-transfer-*").
//
// A process that ends in the middle of an operation leaves its transient
// behind. Whoever makes one therefore holds an exclusive lock (flock) on it
// for as long as it is in use; the system lets go of the lock when the
// process ends. The next operation of the same kind removes, in the folder
// where it makes its own, every transient of its kind that nobody holds, so
// one that another operation (in this process or another) still uses is
// never taken. On a file system without these locks a transient is made
// without a hold, and no cleaner can take it for a leftover either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::archive {

// The lock on one transient (none where the file system has no such locks);
// destroying it lets go. Remove the transient (or give it its final name)
// before letting go.
class transientHold {
 public:
  transientHold() = default;
  explicit transientHold(files::File lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.IsOpen(); }

 private:
  files::File lock_;
};

// A new folder dir/<prefix><32 hex digits> (0700), held.
struct heldFolder {
  std::string path;
  transientHold hold;
};
Result<heldFolder> makeHeldFolder(const std::string& dir, std::string_view prefix);

// A new file dir/<prefix><32 hex digits> (0600), open for writing, held
// (closing `file` keeps the hold).
struct heldFile {
  files::File file;
  transientHold hold;
};
Result<heldFile> createHeldFile(const std::string& dir, std::string_view prefix);

enum class transientKind { file, folder };

// Removes the leftovers in `dir`: entries named <prefix><32 lower-case hex
// digits> of the given kind (never a link), owned by this user, that nobody
// holds. Nothing else in `dir` is touched. A missing or unreadable `dir`,
// and an entry that cannot be removed, are left as they are: the operation
// that cleans up goes on without it.
//
// With a `marker`, a folder is taken for a leftover only when it holds a
// regular file of that name owned by this user, which the operation that
// made the folder put there first (a folder cut short before that is
// empty, and only removed as such). Where others can rename folders into
// `dir`, a name alone proves nothing: any other folder of that name is
// left in place and reported on the standard error stream.
// A removal goes through the folder handle that was judged (its contents
// removed relative to it, its name only while the name still leads to it).
// The folders left in place for want of a marker are returned.
std::vector<std::string> removeLeftovers(const std::string& dir, std::string_view prefix, transientKind kind,
                                         std::string_view marker = {});

// Removes the folder `path` with all below it, the marker last, when it
// holds the file `marker` of this user (see removeLeftovers): a removal cut
// short leaves the folder marked, or empty. The folder is opened without
// following a link and emptied through that handle; its name is removed
// only while it still leads to that folder. A folder without the marker is
// left as it is: "папка {} оставлена на месте: не подтверждено, что её
// создала эта программа". A missing folder is no error.
Status removeMarkedFolder(const std::string& path, std::string_view marker);

// The same for the folder `name` of `parentFd`, already opened as `folder`
// and judged by the caller.
Status removeMarkedAt(int parentFd, const std::string& name, const files::File& folder, std::string_view marker);

// Whether `name` begins with the prefix of one of the store's transient
// files or folders (those of a destruction in progress excepted), or is the
// lock file of the file layer's checked renames (files::kMoveLockName).
bool transientName(std::string_view name);

}  // namespace veltrin::archive
