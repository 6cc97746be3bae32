// The update component of Desktop: the daily and requested checks of the
// signed feed, the state the quillon page shows, the stored preference
// "updates.json", the installation (download, wait until no exchange with
// FGIS is under way, hand over to the update helper, quit), the confirmation
// of a freshly installed version on the page's first poll and the refresh of
// the installed-version entry.
//
//   auto desktop = NewDesktop(folder, "3.0.5");
//   StartUpdates(**desktop, "3.0.5", [&shell] { shell.Quit(); });
//   ... the page polls GetUpdates every second ...
//   (*desktop)->Close();   // stops the component first
//
// Locks: the component's `mu` guards `state` and `release`. It is never held
// while the Desktop lock or the Bridge lock is taken, nor taken while they are
// held: the first poll takes the Desktop lock first and releases it, the
// client lookup (Desktop lock, inside it the Bridge lock) and every network
// call run in tasks without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/sha256.hpp"
#include "net/client.hpp"
#include "platform/uninstall_entries.hpp"
#include "selfupdate/feed.hpp"

namespace veltrin::quillon {

class Desktop;

// What every update method returns to the page.
struct UpdateState {
  bool SystemPackage = false;
  bool Check = false;
  std::string Phase;
  std::string Message;
  std::string Version;
  std::string Notes;
};

// "updates.json": whether the automatic checks are on (a missing file or
// member: on).
struct UpdateSetting {
  bool Check = true;
};

// A state with the error of a method that may fail.
struct UpdateAnswer {
  UpdateState State;
  Status Err;
};

// The operations the component runs, as function values; StartUpdates binds
// them to the feed, the update helper and the system, tests to stubs.
struct UpdateHooks {
  // The feed's release newer than the running version, or nullopt.
  std::function<Result<std::optional<selfupdate::Release>>(const Context&, const net::Client&)> check;
  // The verified package of `release`, fetched into a new folder inside `folder`.
  std::function<Result<std::string>(const selfupdate::Release& release, const Context&, const net::Client&,
                                    const std::string& folder)>
      download;
  std::function<Status(const std::string& package, std::string_view version, const sha256::Digest& digest)> launch;
  std::function<Status(std::string_view running)> confirm;
  // Whether a package of the given size can be installed here (the program's
  // folder, its rights and room), asked before a release is offered and
  // before it is fetched; none: no such check.
  std::function<Status(int64_t packageSize)> installable;
  // The trimmed verification key; empty: updates are disabled.
  std::string key;
  // Where the installation makes its temporary folder.
  std::string tempFolder;
  // The installed-version entry and the running executable's path.
  std::shared_ptr<platform::UninstallEntries> entries;
  std::function<Result<std::string>()> executable;
  // The period of the automatic checks (a day; tests shorten it).
  std::chrono::milliseconds dailyPeriod{std::chrono::hours(24)};
};

// Removes the "veltrin-sync-update-*" folders of this user in `tempFolder`
// that no running installation holds (left by a run that was killed).
void removeLeftUpdateFolders(const std::string& tempFolder);

// The product's operations for the running version `current`: the built-in
// feed address and key, Release::Download, LaunchInstaller, ConfirmLaunch,
// the user's entries, the system's temporary folder.
UpdateHooks productUpdateHooks(std::string_view current);

class desktopUpdates : public std::enable_shared_from_this<desktopUpdates> {
 public:
  desktopUpdates(Desktop& desktop, std::string current, std::function<void()> quit, UpdateHooks hooks);

  // Cancels every task and returns once all have ended.
  void stop();

  // Starts a check when one may start. The caller holds `mu`.
  void checkLocked() VELTRIN_REQUIRES(mu);

  Mutex mu;
  UpdateState state VELTRIN_GUARDED_BY(mu);
  std::optional<selfupdate::Release> release VELTRIN_GUARDED_BY(mu);
  // Ends the installation under way before the helper takes it (CancelUpdate).
  CancelFunc installCancel VELTRIN_GUARDED_BY(mu);
  bool installCancelled VELTRIN_GUARDED_BY(mu) = false;
  int workers VELTRIN_GUARDED_BY(mu) = 0;
  CondVar workersDone;
  std::once_flag ready;  // the first poll

  Desktop& desktop;
  const Context ctx;
  const CancelFunc cancel;
  const std::string current;
  const std::function<void()> quit;
  const UpdateHooks hooks;

  // Runs `task` on a thread of its own, counted in `workers`; nothing when
  // the component's context has ended. The caller holds `mu`.
  void goLocked(std::function<void()> task) VELTRIN_REQUIRES(mu);
  void firstPoll();
  void runCheck();
  void runDaily();
  void runInstall(selfupdate::Release release, Context installCtx);
  Status install(const selfupdate::Release& release, const Context& installCtx);

 private:
  desktopUpdates(Desktop& desktop, std::string current, std::function<void()> quit, UpdateHooks hooks,
                 std::pair<Context, CancelFunc> scope);
};

// Creates the component of `desktop` for the running version and attaches it;
// nothing is fetched before the page's first GetUpdates.
void StartUpdates(Desktop& desktop, std::string_view version, std::function<void()> quit);
// The same with the operations given.
void startUpdatesWith(Desktop& desktop, std::string_view version, std::function<void()> quit, UpdateHooks hooks);

// Writes the running version into the installed-version entry
// "VeltrinQuillonLegacy" when that entry's folder holds the running
// executable; every failure leaves the entry as it was, silently.
void refreshInstalledEntry(platform::UninstallEntries& entries, std::string_view running,
                           const std::function<Result<std::string>()>& executable);

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::UpdateState> {
  using T = veltrin::quillon::UpdateState;
  static constexpr auto fields = std::tuple{
      Field{"systemPackage", &T::SystemPackage},
      Field{"check", &T::Check},
      Field{"phase", &T::Phase},
      Field{"message", &T::Message},
      Field{"version", &T::Version},
      Field{"notes", &T::Notes},
  };
};

template <>
struct veltrin::json::Record<veltrin::quillon::UpdateSetting> {
  using T = veltrin::quillon::UpdateSetting;
  static constexpr auto fields = std::tuple{Field{"check", &T::Check}};
};
