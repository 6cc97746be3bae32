/*
 * Drives an update from the check through the download and the launch of the installer, as a state
 * machine over the Phase text that the page polls. The page's calls on Desktop change the state
 * under the component's mutex and start tasks on counted threads; these do the slow work without
 * the mutex and take it again to publish results. StartUpdates has to attach the component before
 * those calls can do anything, and the first GetUpdates confirms the running version and starts
 * the daily loop. Stopping cancels a shared context and waits until the thread count is zero.
 */
#include "desktop/updates.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/files.hpp"
#include "filelock/filelock.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_files.hpp"
#include "platform/executable.hpp"
#include "platform/known_folders.hpp"
#include "quillon/transport.hpp"
#include "selfupdate/installer.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kDisabled[] = "В этой сборке проверка обновлений недоступна.";
constexpr char kUnreadable[] = "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.";
constexpr char kChecking[] = "Проверяем наличие обновлений…";
constexpr char kCurrent[] = "Установлена последняя версия.";
constexpr char kAvailable[] = "Доступно обновление.";
constexpr char kDownloading[] = "Скачиваем и проверяем пакет…";
constexpr char kWaiting[] = "Обновление готово. Дожидаемся завершения обмена с ФГИС.";
constexpr char kInstalling[] = "Подготавливаем установку обновления.";
constexpr char kRestarting[] = "Перезапускаем Quillon.";

constexpr char kAwaitingUpdate[] = "Дождитесь завершения обновления";
constexpr char kProxyBlocked[] = "Для проверки обновлений восстановите доступ к прокси в настройках";
constexpr char kNotSaved[] = "Не удалось сохранить настройку проверки обновлений";
constexpr char kConfirmAgain[] = "Проверьте доступную версию и подтвердите обновление ещё раз";
constexpr char kNoTempFolder[] = "Не удалось создать временную папку для обновления";
constexpr char kNoComponentState[] = "Проверка обновлений недоступна.";
constexpr char kNoComponent[] = "Проверка обновлений недоступна";
constexpr char kNoInstall[] = "Обновление недоступно";

constexpr auto kCheckTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::minutes(30);
constexpr auto kReservePoll = std::chrono::milliseconds(300);

constexpr std::string_view kEntryKey = "VeltrinQuillonLegacy";
constexpr std::string_view kTempPrefix = "veltrin-sync-update-";
constexpr std::string_view kInUseName = ".in-use";

// The phases in which no task is at work. "disabled" is absent, so a build without a key never
// starts a check; "error" and "failed" are present, so that a check can be tried again.
bool checkAllowed(std::string_view phase) {
  return phase == "idle" || phase == "current" || phase == "available" || phase == "error" || phase == "failed";
}

// ^[0-9]{1,2}\.[0-9]{1,4}\.[0-9]{1,6}$
bool entryVersion(std::string_view v) {
  // Largest digit counts of the three parts: "3.0.5" passes, "123.0.1" fails on its three-digit
  // first part, and "3.0" fails because no dot follows the second.
  const size_t widths[] = {2, 4, 6};
  for (size_t part = 0; part < 3; ++part) {
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0 || digits > widths[part]) return false;
    v.remove_prefix(digits);
    if (part < 2) {
      if (v.empty() || v.front() != '.') return false;
      v.remove_prefix(1);
    }
  }
  // A rest after the third part, as in "3.0.5-beta", is refused.
  return v.empty();
}

// "updates.json" of the quillon folder.
std::string settingPath(const std::string& root) { return root + "/updates.json"; }

}  // namespace

UpdateHooks productUpdateHooks(std::string_view current) {
  UpdateHooks h;
  h.key = std::string(text::TrimSpace(selfupdate::VerificationKey()));
  // The closure owns copies of its strings: it runs later on a task's thread, when the view
  // `current` may no longer be valid.
  h.check = [feed = std::string(selfupdate::FeedURL()), key = h.key, running = std::string(current)](
                const Context& ctx, const net::Client& client) {
    return selfupdate::Check(ctx, client, feed, key, running);
  };
  h.download = [](const selfupdate::Release& release, const Context& ctx, const net::Client& client,
                  const std::string& folder) { return release.Download(ctx, client, folder); };
  h.launch = selfupdate::LaunchInstaller;
  h.confirm = selfupdate::ConfirmLaunch;
  h.installable = selfupdate::CheckInstallFolder;
  auto folders = platform::KnownFolders::FromProcess();
  h.tempFolder = folders.Temp();
  h.entries = platform::NewUserUninstallEntries(folders);
  h.executable = platform::RunningExecutable;
  return h;
}

desktopUpdates::desktopUpdates(Desktop& d, std::string running, std::function<void()> q, UpdateHooks h)
    : desktopUpdates(d, std::move(running), std::move(q), std::move(h), WithCancel(Context::Background())) {}

desktopUpdates::desktopUpdates(Desktop& d, std::string running, std::function<void()> q, UpdateHooks h,
                               std::pair<Context, CancelFunc> scope)
    : desktop(d),
      ctx(std::move(scope.first)),
      cancel(std::move(scope.second)),
      current(std::move(running)),
      quit(std::move(q)),
      hooks(std::move(h)) {}

void StartUpdates(Desktop& desktop, std::string_view version, std::function<void()> quit) {
  startUpdatesWith(desktop, version, std::move(quit), productUpdateHooks(version));
}

void startUpdatesWith(Desktop& desktop, std::string_view version, std::function<void()> quit, UpdateHooks hooks) {
  auto u = std::make_shared<desktopUpdates>(desktop, std::string(version), std::move(quit), std::move(hooks));
  {
    MutexLock lock(u->mu);
    u->state.Check = true;
    u->state.Phase = "idle";
    UpdateSetting stored;
    // An unreadable setting turns the automatic checks off until one is saved again, but the phase
    // "error" still admits a check asked for by hand.
    if (auto read = syncDesktopRead(settingPath(desktop.root_), stored); !read) {
      u->state.Check = false;
      u->state.Phase = "error";
      u->state.Message = kUnreadable;
    } else {
      u->state.Check = stored.Check;
    }
    // Tested after the setting is read, so "disabled" replaces an "error" set above while Check
    // keeps its value.
    if (u->current.empty() || u->hooks.key.empty()) {
      u->state.Phase = "disabled";
      u->state.Message = kDisabled;
    }
  }
  std::shared_ptr<desktopUpdates> previous;
  {
    MutexLock lock(desktop.mu_);
    previous = std::exchange(desktop.updates_, std::move(u));
  }
  // Stopped outside the Desktop lock: stop waits for tasks, and a task inside updateClient may
  // itself be waiting for that lock.
  if (previous) previous->stop();
}

void desktopUpdates::goLocked(std::function<void()> task) {
  // Tested under the same `mu` under which stop cancels, so once stop has begun no thread is added
  // and the count can only fall.
  if (ctx.Done()) return;
  ++workers;
  // The thread holds the component until its last step, so the count can
  // drop before the thread has quite ended.
  std::thread([self = shared_from_this(), task = std::move(task)] {
    // Runs without `mu`, so a task may lock it itself.
    task();
    MutexLock lock(self->mu);
    --self->workers;
    self->workersDone.SignalAll();
  }).detach();
}

// Must not be called from one of the component's own tasks, which would wait for its own end;
// `quit` runs as such a task too.
void desktopUpdates::stop() {
  MutexLock lock(mu);
  cancel();
  // CondVar::Wait releases the lock while it waits.
  while (workers > 0) workersDone.Wait(mu);
}

void desktopUpdates::checkLocked() {
  if (ctx.Done() || !checkAllowed(state.Phase)) return;
  // The old offer goes before the check starts, so InstallUpdate cannot accept it meanwhile. The
  // phase "checking" set below makes checkAllowed refuse a second check.
  release.reset();
  state.Version.clear();
  state.Notes.clear();
  state.Phase = "checking";
  state.Message = kChecking;
  goLocked([this] { runCheck(); });
}

void desktopUpdates::runCheck() {
  // Derived from the component's context, so stop ends a check before its 30 seconds are over. The
  // second name has an underscore because `release` is the member.
  auto [checkCtx, release_] = WithTimeout(ctx, kCheckTimeout);
  Result<std::optional<selfupdate::Release>> found = std::nullopt;
  auto client = desktop.updateClient();
  if (!client) {
    found = Fail(client.error());
  } else {
    found = hooks.check(checkCtx, *client);
    client->CloseIdleConnections();
  }
  release_();
  // A release this user could not install is not offered: the reason is
  // shown instead, before anything is fetched.
  if (found && *found && hooks.installable) {
    if (auto s = hooks.installable((*found)->package.size); !s) found = Fail(s.error());
  }
  MutexLock lock(mu);
  if (!found) {
    state.Phase = "error";
    state.Message = found.error().Text();
  } else if (*found) {
    // Moved into the member first; the version and notes are then read from there, since `found`
    // has given its contents away.
    release = std::move(**found);
    state.Version = release->Version;
    state.Notes = release->Notes;
    state.Phase = "available";
    state.Message = kAvailable;
  } else {
    state.Phase = "current";
    state.Message = kCurrent;
  }
}

void desktopUpdates::runDaily() {
  // Sleeps first, because firstPoll makes the check at the start. With checks turned off the loop
  // goes on, so turning them on needs no new thread. A turn that meets a running check or
  // installation is skipped until the next period.
  while (ctx.Sleep(hooks.dailyPeriod)) {
    MutexLock lock(mu);
    if (state.Check) checkLocked();
  }
}

void removeLeftUpdateFolders(const std::string& tempFolder) {
  if (tempFolder.empty()) return;
  std::error_code ec;
  // The error-code forms do not throw: an unreadable folder or a failed step just ends the loop.
  for (std::filesystem::directory_iterator it(tempFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kTempPrefix)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is no directory here
    // and stays, as do folders of other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder in use holds its lock; a free one was left by a killed run.
    auto lock = filelock::Open((it->path() / std::string(kInUseName)).string());
    if (!lock) continue;
    (void)files::RemoveAll(it->path().string());  // what cannot go now is tried again at the next start
  }
}

void desktopUpdates::firstPoll() {
  // Without a hook the version counts as confirmed.
  Status confirmed = hooks.confirm ? hooks.confirm(current) : Status();
  if (hooks.entries) refreshInstalledEntry(*hooks.entries, current, hooks.executable);
  // A confirmed version with something to tell about its install runs on
  // as any confirmed one; the page shows the text.
  if (confirmed || errors::Is(confirmed.error(), selfupdate::ErrConfirmedWithWarning)) {
    // The stored proxy password is read before the Desktop lock.
    desktop.withProxySecret(nullptr, [&](const Desktop::proxySecretRead& stored) VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
      // The flag is cleared before the start, so the listener is started here once at most. After
      // a failed confirmation this is not reached, and while the flag is set updateClient refuses
      // with kAwaitingUpdate.
      if (desktop.confirmBeforeListening_ && !desktop.closed_) {
        desktop.confirmBeforeListening_ = false;
        (void)desktop.startListenerLocked(stored);  // its text shows in the page state
      }
    });
  }
  MutexLock lock(mu);
  if (ctx.Done()) return;
  // Queued before the "disabled" test, so left folders are removed in a build without updates too.
  goLocked([folder = hooks.tempFolder] { removeLeftUpdateFolders(folder); });
  if (state.Phase == "disabled") return;
  // A confirmation with a warning is also an error value and lands here: its text is shown under
  // "failed", and the check at the start is left out.
  if (!confirmed) {
    state.Phase = "failed";
    state.Message = confirmed.error().Text();
  } else if (state.Check) {
    checkLocked();
  }
  goLocked([this] { runDaily(); });
}

// Takes its own copy of the release, because the member may be reset while the installation runs.
void desktopUpdates::runInstall(selfupdate::Release held, Context installCtx) {
  Status done = install(held, installCtx);
  MutexLock lock(mu);
  installCancel = nullptr;
  if (done) return;
  // The context tells the user's cancel from a shutdown. After a cancel, whatever error install
  // returned is dropped and the offer comes back.
  if (installCancelled && !ctx.Done()) {
    // Cancelled by the user: the same release is offered again.
    installCancelled = false;
    state.Version = held.Version;
    state.Notes = held.Notes;
    release = std::move(held);
    state.Phase = "available";
    state.Message = kAvailable;
    return;
  }
  // A real failure withdraws the offer; a new check, which "failed" permits, has to find the
  // release again.
  release.reset();
  state.Version.clear();
  state.Notes.clear();
  state.Phase = "failed";
  state.Message = done.error().Text();
}

Status desktopUpdates::install(const selfupdate::Release& held, const Context& installCtx) {
  if (hooks.installable) {
    // Asked again although runCheck asked before the offer: room and rights may have changed
    // since.
    if (auto s = hooks.installable(held.package.size); !s) return s;
  }
  auto client = desktop.updateClient();
  if (!client) return Fail(client.error());
  struct cleanup {
    const net::Client& client;
    std::string folder;
    filelock::Release inUse;
    // Runs on each return below, also after a successful launch, so the launch hook must be done
    // with the package file when it returns.
    ~cleanup() {
      if (!folder.empty()) (void)files::RemoveAll(folder);
      inUse();
      client.CloseIdleConnections();
    }
  } atEnd{*client, {}, {}};

  std::string pattern = hooks.tempFolder + "/" + std::string(kTempPrefix) + "XXXXXX";
  // mkdtemp writes the unique name over the six X in place, so afterwards `pattern` is the path of
  // the new folder.
  if (!::mkdtemp(pattern.data())) return Fail(errors::WithCause(kNoTempFolder, errors::FromErrno("mkdtemp", pattern)));
  // Recorded before the lock is tried, so a failed lock removes the folder as well.
  atEnd.folder = pattern;
  // Held while the folder is in use: a later run removes only folders whose
  // lock is free (left by a run that was killed).
  auto inUse = filelock::Open(pattern + "/" + std::string(kInUseName));
  if (!inUse) return Fail(errors::WithCause(kNoTempFolder, inUse.error()));
  atEnd.inUse = std::move(*inUse);

  Result<std::string> package = std::string();
  {
    // The 30 minutes bound the download alone; the wait for the bridge below ends only by a
    // reservation or a cancelled context.
    auto [downloadCtx, release_] = WithTimeout(installCtx, kDownloadTimeout);
    package = hooks.download(held, downloadCtx, *client, atEnd.folder);
    release_();
  }
  if (!package) return Fail(package.error());
  {
    MutexLock lock(mu);
    state.Phase = "waiting";
    state.Message = kWaiting;
  }

  while (!desktop.bridge_->reserveRestart()) {
    if (auto slept = installCtx.Sleep(kReservePoll); !slept) return slept;
  }
  // From here the bridge admits no job; every failure hands it back.
  auto readmit = [&] { desktop.bridge_->cancelRestart(); };
  {
    // From here the installation can no longer be cancelled.
    MutexLock lock(mu);
    // A cancel can arrive after the last sleep. CancelUpdate works under the same `mu`, so it is
    // either seen here or finds the phase "installing" and does nothing. The flag is set together
    // with the context's cancel, so Err has a value.
    if (installCancelled) {
      readmit();
      return Fail(*installCtx.Err());
    }
    installCancel = nullptr;
    state.Phase = "installing";
    state.Message = kInstalling;
  }
  // The last look for a shutdown before the installer is launched.
  if (auto s = ctx.Check(); !s) {
    readmit();
    return s;
  }
  // On success the reservation is kept, so the bridge takes no new job between the launch and the
  // quit.
  if (auto launched = hooks.launch(*package, held.Version, held.SHA256()); !launched) {
    readmit();
    return launched;
  }
  MutexLock lock(mu);
  state.Phase = "restarting";
  state.Message = kRestarting;
  // Runs as a task of its own, because a direct call would hold `mu` and delay the cleanup.
  if (quit) goLocked(quit);
  return {};
}

void refreshInstalledEntry(platform::UninstallEntries& entries, std::string_view running,
                           const std::function<Result<std::string>()>& executable) {
  if (!entryVersion(running) || !executable) return;
  auto exe = executable();
  if (!exe || exe->empty()) return;
  const std::filesystem::path self = std::filesystem::path(*exe).lexically_normal();
  auto location = entries.Read(kEntryKey, "InstallLocation");
  if (!location || !*location || (*location)->empty()) return;
  // The entry names the folder; the file is the running executable's own.
  const std::filesystem::path installed = (std::filesystem::path(**location) / self.filename()).lexically_normal();
  // Compared as text, without resolving links. With the location "/opt/quillon/" and the
  // executable "/opt/quillon/app" the joined path matches; a copy run from "/tmp/app" does not,
  // and the entry stays.
  if (installed != self) return;
  auto version = entries.Read(kEntryKey, "DisplayVersion");
  if (!version) return;
  // An entry that has no version yet passes this test and gets one.
  if (*version && **version == running) return;
  (void)entries.Write(kEntryKey, "DisplayVersion", running);
}

// ---------------------------------------------------------------------------
// Desktop's side

Result<net::Client> Desktop::updateClient() {
  BridgeConfig config;
  bool awaiting = false;
  bool blocked = false;
  {
    MutexLock lock(mu_);
    config = bridge_->currentConfig();
    awaiting = confirmBeforeListening_;
    blocked = proxyBlocked_;
  }
  // The copied configuration still carries the bridge's callbacks; cleared, they are not called
  // for update traffic.
  config.OnChange = nullptr;
  config.OnEvent = nullptr;
  config.OnEvents = nullptr;
  if (awaiting) return Fail(kAwaitingUpdate);
  if (blocked) return Fail(kProxyBlocked);
  return newBridgeClient(config);
}

std::shared_ptr<desktopUpdates> Desktop::updateComponent() {
  MutexLock lock(mu_);
  return updates_;
}

UpdateState Desktop::GetUpdates() {
  auto u = updateComponent();
  if (!u) return UpdateState{.Phase = "disabled", .Message = kNoComponentState};
  // Called without `mu`, which firstPoll takes itself. Polls that arrive together wait here until
  // the first one is through, so none returns the state from before it.
  std::call_once(u->ready, [&] { u->firstPoll(); });
  MutexLock lock(u->mu);
  return u->state;
}

UpdateAnswer Desktop::SetUpdates(bool check) {
  auto u = updateComponent();
  if (!u) return {{}, Fail(kNoComponent)};
  MutexLock lock(u->mu);
  // Written first: if that fails, the state in memory still matches what was in force.
  if (auto written = syncDesktopWrite(settingPath(root_), UpdateSetting{check}); !written) {
    return {u->state, Fail(errors::WithCause(kNotSaved, written.error()))};
  }
  // Only a change from off to on checks at once; saving "on" twice does not.
  const bool turnedOn = check && !u->state.Check;
  u->state.Check = check;
  if (turnedOn) u->checkLocked();
  return {u->state, {}};
}

UpdateAnswer Desktop::CheckUpdates() {
  auto u = updateComponent();
  if (!u) return {{}, Fail(kNoComponent)};
  MutexLock lock(u->mu);
  u->checkLocked();
  return {u->state, {}};
}

UpdateAnswer Desktop::InstallUpdate(std::string_view version) {
  auto u = updateComponent();
  if (!u) return {{}, Fail(kNoInstall)};
  MutexLock lock(u->mu);
  // The version must be the one the user saw: if the page shows 3.0.6 and a later check has found
  // 3.0.7, the request is refused.
  const bool accepted = !u->ctx.Done() && u->state.Phase == "available" && u->release && !version.empty() &&
                        version == u->release->Version;
  if (!accepted) return {u->state, Fail(kConfirmAgain)};
  u->state.Phase = "downloading";
  u->state.Message = kDownloading;
  auto [installCtx, installCancel] = WithCancel(u->ctx);
  u->installCancel = installCancel;
  u->installCancelled = false;
  // A raw pointer is enough, since the thread made by goLocked holds the component until the task
  // is over.
  u->goLocked([u = u.get(), held = *u->release, installCtx, installCancel] {
    u->runInstall(held, installCtx);
    installCancel();  // releases the installation's context
  });
  return {u->state, {}};
}

UpdateAnswer Desktop::CancelUpdate() {
  auto u = updateComponent();
  if (!u) return {{}, Fail(kNoInstall)};
  MutexLock lock(u->mu);
  // The answer still shows the old phase; runInstall restores the offer once install has returned.
  // In later phases the call changes nothing.
  if ((u->state.Phase == "downloading" || u->state.Phase == "waiting") && u->installCancel) {
    u->installCancelled = true;
    u->installCancel();
  }
  return {u->state, {}};
}

}  // namespace veltrin::quillon
