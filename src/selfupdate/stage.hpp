// The update stage on Linux: the private folder beside the installed
// executable in which the update helper works, its markers, the installed
// executable and the package checks, the watch on the application that
// started the helper, and the carrying over of the executable's permissions.
//
// Internal to the self-update; exposed for its tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"

namespace veltrin::selfupdate::detail {

inline constexpr std::string_view kStagePrefix = ".veltrin-quillon-update-";
inline constexpr std::string_view kHelperName = "veltrin-install-helper.exe";
inline constexpr std::string_view kLockName = ".veltrin-quillon-update.lock";
inline constexpr int64_t kMaxInstallerFile = 536870912;

// The architecture of this build in the feed's terms ("amd64", "arm64", "386").
std::string_view BuildArchitecture();

// The installed executable that is replaced and the file that is started to
// run it (on Linux the same path).
struct InstallerLayout {
  std::string target;
  std::string executable;
};

// Creates the stage folder: owner-only (0700), no ACL entries of its own and
// none inherited from the install folder. Fails when anything is at `path`.
Status MakeInstallerStage(const std::string& path);
// The stage is still the private folder this user created.
Status CheckInstallerStage(const std::string& path);
// The installed executable at `path`.
Result<InstallerLayout> InstallationAt(const std::string& path);
// The layout of the running executable (links resolved).
Result<InstallerLayout> CurrentInstallerLayout();

// A regular file of 1 byte to 512 MiB, opened without following links.
Result<files::File> OpenInstallerFile(const std::string& path);
// Copies `src` to a new `dst` with `mode`, returning the digest of the copy.
Result<sha256::Digest> CopyInstallerFile(const std::string& dst, const std::string& src, mode_t mode);
// "download" of the stage hashed once more against `digest`; the open file.
Result<files::File> VerifiedInstallerPackage(const std::string& stage, const sha256::Digest& digest);
// VerifiedInstallerPackage, then the ELF check for this build's architecture.
Status PrepareInstallerPackage(const std::string& stage, const sha256::Digest& digest);
// The ELF executable check of an open file for an architecture.
Status CheckInstallerExecutable(int fd, std::string_view arch);

// The application that started the helper.
class InstallerParent {
 public:
  InstallerParent() = default;
  explicit InstallerParent(int pidfd) : pidfd_(pidfd) {}
  // No error once the process has ended.
  Status Wait(std::chrono::milliseconds limit);
  void Close() { (void)pidfd_.Close(); }  // a process handle has nothing to flush

 private:
  files::File pidfd_;
};
Result<InstallerParent> WatchInstallerParent(pid_t pid, const std::string& installed);

// Captures the installed executable's group, permission bits and access ACL;
// the function applies them to another file. The group is kept whenever this
// user may give it (a member of it, or root); the owner stays this user.
using ApplyPermissions = std::function<Status(const std::string&)>;
Result<ApplyPermissions> InstallerPermissions(const std::string& path);

// The installed file as the swap found it, recorded in the stage before
// anything at the install path changes: what a later start compares the
// install path and the backup with.
struct InstalledRecord {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  sha256::Digest digest{};
};
// The record of the file at `path` (its identity, size and SHA-256).
Result<InstalledRecord> RecordOf(const std::string& path);
// "<dev>:<ino>:<size>:<sha256 hex>", at most 128 bytes; Parse refuses
// anything else.
std::string FormatRecord(const InstalledRecord& r);
std::optional<InstalledRecord> ParseRecord(std::string_view text);
// Whether the regular file at `path` holds exactly the recorded bytes.
bool HoldsRecorded(const std::string& path, const InstalledRecord& r);

// The swap of the installed executable `target` for the stage's "download",
// done so that `target` is at every instant a complete executable that runs,
// and so that a later start can tell how far it got:
//   1. "download" gets the installed file's group, mode and ACL (apply) while
//      it is still in the stage;
//   2. the marker "installed" records the installed file (RecordOf), the
//      marker "installing" token:version, the marker "replacement" the
//      record of "download";
//   3. "previous" becomes a second name of the installed file (a hard link)
//      or, where no link may be made (a program of another owner in a
//      shared folder, a file system without links), a copy made under a
//      temporary name, flushed, given the installed file's group, mode and
//      ACL, proven to hold the recorded bytes and only then renamed to
//      "previous"; the stage folder is flushed;
//   4. "download" is flushed and renamed over `target` in one step, and the
//      install folder is flushed.
// A failure before step 4 leaves `target` as it was. A failure of the
// folder flush after the rename counts as done, since the new version is in
// place, but is not retried (a second fsync may succeed without the name
// being on the disk): it is given back in `unflushed` for the person to be
// told.
Status SwapInstalled(const std::string& target, const std::string& stage, std::string_view token,
                     std::string_view version, const ApplyPermissions& apply,
                     std::optional<Error>* unflushed = nullptr);
// The failure of step 1 (the caller reports it as a permissions failure).
extern const Error ErrSwapPermissions;

// Markers inside the stage, never outside it.
Status WriteInstallerMarker(const std::string& stage, std::string_view name, std::string_view content);
Result<std::string> ReadInstallerMarker(const std::string& stage, std::string_view name);

// Removes the stage, its record of the installed file first.
Status RemoveStageFolder(const std::string& stage);

// Helper side: removes the work files (the record of the installed file
// first) and writes the "cleanup" marker. An error: the stage could not be
// cleared or flushed (the stage is then left for the application).
Status FinishInstallerStage(const std::string& stage, const std::string& token);

// What a failure in the program's folder `dir` means for the person and
// what they can do about it: no rights, a full disk, a disk error, or the
// system's own sentence of it; the folder is always named. Lower case, to
// follow a head and a colon.
std::string FolderTrouble(const Error& err, const std::string& dir);

// What an attribute of the program `target` or of its folder ("i":
// nothing may change it, "a": only additions) stops, with the remedy;
// nothing when neither has one. Lower case, to follow a head and a colon.
std::optional<std::string> AttributeBlocker(const std::string& target);

// What SettleStage did with a stage no helper works in any more (the caller
// holds the update lock).
struct Settled {
  enum Kind {
    kRemoved,     // nothing in it was needed: the stage is gone
    kRolledBack,  // an unconfirmed new version was replaced by `previous`
    kKept,        // its backup could not be put back, or it could not be removed
    kForeign,     // not this user's private stage: left alone
  } kind = kKept;
  std::string version;  // kRolledBack: the version that was taken back
  Status result;        // kKept: why; kRolledBack: a disk failure to tell along (a flush, the removal)
  bool retry = false;   // kKept: the unconfirmed new version stays; the next start puts the backup back
};
// Brings the install a helper left behind to an end, changing the install
// path only where the stage proves what it holds:
//  - the installed file the stage recorded is still at `target` (the swap
//    never happened), or the stage recorded none (it holds copies only): the
//    stage is removed and the program left alone;
//  - the new version confirmed its start, or `target` is neither the
//    recorded file nor the stage's new one (someone installed another since):
//    the stage is removed;
//  - otherwise `target` is the unconfirmed new version (or missing) and is
//    replaced by "previous" in one rename, but only when "previous" holds
//    exactly the recorded bytes; without such a backup the new version
//    stays and the stage is removed (kept while nothing is at `target`).
Settled SettleStage(const std::string& stage, const std::string& token, const std::string& target);

// Started version: removes the stage in the background once the helper has
// cleared it, or, when the helper has gone without clearing it, lets
// `settleIfFree` settle it: it takes the update lock (free only once the
// helper has ended), calls SettleStage and tells whether it did (within
// `limit`, retrying every `every`).
void CleanupFromApplication(const std::string& stage, const std::string& token, std::function<bool()> settleIfFree,
                            std::chrono::milliseconds limit, std::chrono::milliseconds every);

}  // namespace veltrin::selfupdate::detail
