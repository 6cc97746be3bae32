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

// Captures the installed executable's permission bits and access ACL; the
// function applies them to another file.
using ApplyPermissions = std::function<Status(const std::string&)>;
Result<ApplyPermissions> InstallerPermissions(const std::string& path);

// Markers inside the stage, never outside it.
Status WriteInstallerMarker(const std::string& stage, std::string_view name, std::string_view content);
Result<std::string> ReadInstallerMarker(const std::string& stage, std::string_view name);

// Helper side: removes the work files and writes the "cleanup" marker.
void FinishInstallerStage(const std::string& stage, const std::string& token);
// Started version: removes the stage in the background once the helper has
// cleared it (within `limit`, retrying every `every`).
void CleanupFromApplication(const std::string& stage, const std::string& token, std::chrono::milliseconds limit,
                            std::chrono::milliseconds every);

}  // namespace veltrin::selfupdate::detail
