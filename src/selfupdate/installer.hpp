// Installing a verified update of the running quillon executable.
//
// Application side: LaunchInstaller makes a private stage folder beside the
// installed executable, copies the package and the running executable into
// it, and starts that copy as the update helper ("--veltrin-install-update")
// with its job on standard input. Once the helper has answered that it is
// ready, the caller must quit (the helper waits 120 seconds for it).
//
// Helper side: HandleInstaller, called first by the process entry, runs the
// helper. It waits for the application to end, moves the installed
// executable aside, puts the new one in its place with the old one's
// permissions, starts it with "VELTRIN_QUILLON_INSTALL_RESULT" and waits for
// it to confirm; without a confirmation it puts the previous executable back
// and starts that instead.
//
// Started version: CaptureInstallResult takes the variable out of the
// environment at process start; PendingLaunch tells whether a confirmation is
// expected; ConfirmLaunch, on the page's first update poll, confirms or
// reports the rollback and removes the stage once the helper has left.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"

namespace veltrin::selfupdate {

inline constexpr std::string_view kInstallerArgument = "--veltrin-install-update";
inline constexpr std::string_view kInstallResultVariable = "VELTRIN_QUILLON_INSTALL_RESULT";

// Reads "VELTRIN_QUILLON_INSTALL_RESULT" and removes it from the process
// environment, so no child inherits it. Call at the very start of main,
// before any thread exists (the environment is not thread-safe).
void CaptureInstallResult();

// Hands the package at `package` (verified against `digest`, the signed
// feed's) to the update helper. No error: the helper waits for this process
// to end. An error: nothing has changed and the stage is gone.
Status LaunchInstaller(const std::string& package, std::string_view version, const sha256::Digest& digest);

// Whether this user can install an update of the running program here,
// asked before a release is offered and before its package is fetched: the
// program's folder takes new entries of this user, its file may be replaced
// by them, and the disk has room for the stage (`packageSize` bytes of the
// package and a copy of the program). Otherwise the Russian reason.
Status CheckInstallFolder(int64_t packageSize);

// `args` are the process arguments after the program name. Not handled
// unless the first is "--veltrin-install-update"; otherwise the process is
// the helper and the result is the helper's.
struct Handled {
  bool handled = false;
  Status result;
};
Handled HandleInstaller(const std::vector<std::string>& args);

// A start of the program (not started by a helper) that finds stages of
// this user beside its executable and the update lock free brings each to
// an end (detail::SettleStage): a stage of copies is removed, a finished
// install is cleared, an unconfirmed one is rolled back. Handled: this
// process was the version taken back and the previous one has been started
// in its place; the caller ends. Call after CaptureInstallResult and
// HandleInstaller.
Handled RecoverInterruptedInstall();

// True when this process was started by the helper to confirm an
// installation (the bridge listener then waits for ConfirmLaunch).
bool PendingLaunch();

// Confirms the installation this process was started for, or reports its
// rollback; in a plain start, reports what RecoverInterruptedInstall could
// not bring to an end (a rollback that failed: the new version runs, and the
// next start tries again). Acts once per process; later calls return no
// error. An error
// tagged ErrConfirmedWithWarning: the new version is confirmed and runs,
// but the person must be told something about the install (the text).
Status ConfirmLaunch(std::string_view running);

// Waiting limits of the installation. The defaults are the product's; only
// tests shorten them, through SetInstallerTimingsForTesting before
// HandleInstaller or LaunchInstaller runs.
struct InstallerTimings {
  std::chrono::milliseconds reply{std::chrono::seconds(45)};
  std::chrono::milliseconds parentExit{std::chrono::seconds(120)};
  std::chrono::milliseconds confirm{std::chrono::seconds(45)};
  std::chrono::milliseconds confirmTick{100};
  std::chrono::milliseconds afterKill{std::chrono::seconds(5)};
  std::chrono::milliseconds cleanup{std::chrono::seconds(20)};
  std::chrono::milliseconds cleanupTick{200};
};
void SetInstallerTimingsForTesting(const InstallerTimings& timings);

extern const Error ErrConfirmedWithWarning;

// Sentinels that choose the rollback action.
extern const Error ErrInstallerMoveOld;          // "rollback-busy"
extern const Error ErrInstallerReadPermissions;  // "rollback-access"

}  // namespace veltrin::selfupdate
