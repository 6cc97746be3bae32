// One backup run of one profile: the checks under the settings lock, the
// job's running state, the wait for the previous backup product, the
// network share, the engine under a four-hour limit, and the final state.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <memory>
#include <vector>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/sentence.hpp"
#include "core/scope_guard.hpp"
#include "jobs/system_profile.hpp"
#include "platform/rooted_dir.hpp"
#include "storage/backup_service.hpp"
#include "storage/backup_network.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"
#include "storage/ownership.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

namespace {

constexpr auto kBackupRunLimit = 4h;
constexpr std::string_view kStoppedText = "Копирование остановлено вручную";
constexpr std::string_view kApart = "папки электронного архива и резервного копирования должны находиться отдельно";
constexpr std::string_view kProfilesApart =
    "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой";

// The settings a profile's job state is scoped by.
Settings profileScope(const BackupProfile& p) {
  Settings s;
  s.backupServer = p.serverUrl;
  s.backupDestination = p.outputDir;
  return s;
}

// Where a network folder lies through its connected share: the share's
// local path joined with the rest of the folder after the share root.
std::string networkDestination(const std::string& folder, const std::string& shareLocal) {
  const std::string cleaned = cleanBackupFolderText(folder);
  const auto share = backupNetworkShare(cleaned);
  std::string rest = share ? cleaned.substr(share->size()) : std::string();
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) return shareLocal;
  return cleanFolderText(shareLocal + "/" + rest);
}

// `text` with every path under the share's mount point `local` written
// from the share root as the clerk typed it ("\\server\share\Копии"):
// the mount point is this program's own and means nothing to people. A
// path runs to a quotation mark, a line's end or ": ".
std::string typedSharePaths(std::string text, const std::string& local, const std::string& shareRoot) {
  if (local.empty()) return text;
  size_t at = 0;
  while ((at = text.find(local, at)) != std::string::npos) {
    size_t end = at + local.size();
    if (end < text.size() && text[end] != '/' && text[end] != '"' && text[end] != ':' && text[end] != '\n' &&
        text[end] != ' ') {
      at = end;  // another folder whose name goes on
      continue;
    }
    std::string rest;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (c == '"' || c == '\n' || (c == ':' && end + 1 < text.size() && text[end + 1] == ' ')) break;
      rest += c == '/' ? '\\' : c;
    }
    text.replace(at, end - at, shareRoot + rest);
    at += shareRoot.size() + rest.size();
  }
  return text;
}

// A run's failure as the backup screen shows it: a run ended because the
// program closed (its context cancelled), because the person stopped it or
// by its time limit says so in words, and paths on a share are named as
// typed.
Error shownRunError(const Error& err, const Context& ctx, const Context& limited, bool stopped,
                    const std::string& local, const std::string& shareRoot) {
  if (errors::Is(err, ErrCanceled) && ctx.Err() && errors::Is(*ctx.Err(), ErrCanceled)) {
    return errors::WithUserText(err,
                                "Копирование прервано, потому что программа была закрыта. Запустите копирование снова");
  }
  if (errors::Is(err, ErrCanceled) && stopped && !ctx.Err()) {
    return errors::WithUserText(err, std::string(kStoppedText));
  }
  if (errors::Is(err, ErrDeadlineExceeded) && !ctx.Err() && limited.Err()) {
    return errors::WithUserText(
        err, fmt::format("Копирование остановлено: оно шло дольше {}. Запустите копирование снова",
                         text::WaitedFor(std::chrono::duration_cast<std::chrono::milliseconds>(kBackupRunLimit))));
  }
  if (local.empty()) return err;
  const std::string shown = errors::UserText(err);
  std::string typed = typedSharePaths(shown, local, shareRoot);
  if (typed == shown) return err;
  return errors::WithUserText(err, std::move(typed));
}

// The folder `destination` below a share's mount point, made from there
// with no link followed.
Status makeNetworkFolder(const std::string& mountPoint, const std::string& destination) {
  if (destination == mountPoint) return {};
  if (!destination.starts_with(mountPoint + "/")) return Fail("папка " + destination + " лежит вне сетевой папки");
  auto base = platform::RootedDir::Open(mountPoint);
  if (!base) return Fail(base.error());
  return base->MakeFolders(destination.substr(mountPoint.size() + 1), 0700);
}

}  // namespace

Status BackupService::validateBackupRunDestination(const Settings& s, const BackupProfile& p,
                                                   const std::optional<std::string>& local) const {
  std::string directory;
  if (local) {
    directory = *local;
  } else {
    auto normalized = normalizeFolder(p.outputDir, "резервного копирования");
    if (!normalized) return Fail(normalized.error());
    directory = std::move(*normalized);
  }
  auto profileRoot = core_.resolvedProfileRoot();
  if (!profileRoot) return Fail(profileRoot.error());
  const std::string boundary = backupArchiveBoundary(*profileRoot, s.archiveFolder);
  // The folder as the settings name it, for the comparison with the other
  // profiles: a share folder compares by its text.
  const std::string own = local ? cleanBackupFolderText(p.outputDir) : directory;

  auto checks = [&]() -> Status {
    if (auto ok = validateBackupBoundary(*profileRoot, boundary, directory); !ok) return ok;
    if (!boundary.empty()) {
      if (overlapFolders(boundary, cleanBackupFolderText(p.outputDir))) return Fail(std::string(kApart));
      auto resolved = resolveFolder(boundary);
      if (resolved && overlapFolders(*resolved, directory)) return Fail(std::string(kApart));
    }
    if (s.backupProfiles) {
      for (const BackupProfile& other : *s.backupProfiles) {
        if (other.id == p.id) continue;
        auto folder = backupSettingsFolder(other.outputDir);
        if (!folder || folder->empty()) continue;
        if (overlappingBackupFolders(*folder, own)) return Fail(std::string(kProfilesApart));
      }
    }
    return {};
  };
  if (auto ok = checks(); !ok) return ok;

  if (!local && ::geteuid() == 0) {
    // Root judges and makes the folder as the settings name it, through the
    // folders judged on the way down, never through a path resolved
    // beforehand (a link put there meanwhile would lead the make); the place
    // it opened is what the checks then compare.
    auto opened = jobs::openRootSafeFolder(cleanBackupFolderText(p.outputDir));
    if (!opened) return Fail(errors::Wrap(opened.error(), "создание папки резервной копии"));
    char where[PATH_MAX];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", opened->fd()).c_str(), where, sizeof where - 1);
    if (n <= 0) return Fail(errors::Wrap(errors::FromErrno("readlink", p.outputDir), "создание папки резервной копии"));
    directory.assign(where, static_cast<size_t>(n));
    return checks();
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Fail(errors::FromErrno("stat", directory));
  // A share's folder was made from its mount point already; a local one is
  // made as the run makes it.
  Status made = local ? makeFolders(directory) : Status{};
  if (!local) {
    if (auto opened = jobs::openRootSafeFolder(directory); !opened) made = Fail(opened.error());
  }
  if (!made) return Fail(errors::Wrap(made.error(), "создание папки резервной копии"));
  return checks();
}

Status BackupService::validateNetworkBackupRunDestination(const BackupProfile& p, const std::string& local) {
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(Context::Background());
  if (!settingsLock) return Fail(settingsLock.error());
  auto s = core_.readSettings();
  if (!s) return Fail(s.error());
  return validateBackupRunDestination(*s, p, local);
}

Result<backupStart> BackupService::startBackupProfile(std::string_view id, const BackupRequest& request, bool scheduled,
                                                      const std::string& runId) {
  if (!HasBackup(core_.edition_)) return Fail(errBackupEdition);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(Context::Background());
  if (!settingsLock) return Fail(settingsLock.error());
  auto s = core_.readSettings();
  if (!s) return Fail(s.error());
  if (!s->backupEnabled) return Fail("резервное копирование выключено на этом компьютере");

  auto p = backupProfileOrError(*s, id);
  if (!request.expectedServerUrl.empty() || !request.expectedOutputDir.empty()) {
    if (!p || p->serverUrl != request.expectedServerUrl || p->outputDir != request.expectedOutputDir) {
      return Fail("Подключение изменилось после запуска группы.");
    }
  }
  if (!p) return Fail(p.error());
  auto module = jobs::BackupModule(p->id);
  if (!module) return Fail(module.error());
  const Settings scope = profileScope(*p);

  // A scheduled run leaves its start failure on the backup screen.
  auto startFailure = [&](const Error& err) -> Error {
    if (!scheduled) return err;
    auto job = lockBackupProfileJob(core_.root_, *module);
    if (!job) return job.error();
    auto finished = finishJobWithState(core_.root_, *module, scope, jobState{}, err);
    (*job)();
    return finished ? err : finished.error();
  };
  if (p->serverUrl.empty() || p->outputDir.empty()) {
    return Fail(startFailure(Error("укажите сервер и папку резервного копирования")));
  }
  if (p->accessCode.empty()) return Fail(startFailure(Error("сохраните ключ установки Harbrix в настройках сервера")));
  auto code = backupAccessCode(p->serverUrl, p->accessCode);
  if (!code) return Fail(startFailure(code.error()));

  jobState running;
  running.status.message = "Выполняется резервное копирование";
  running.status.backupProgress = backup::Progress{.stage = "starting"};
  running.runId = runId;
  auto job = beginJobWithState(core_.root_, *module, scope, running);
  if (!job) return Fail(job.error());

  // A share folder is checked once it is connected.
  if (!backupNetworkShare(p->outputDir)) {
    Status checked;
    if (core_.backupSystem_) checked = peers_.systemDestinations->prepare(p->outputDir);
    // Root makes nothing on the way to a folder another user can steer.
    if (checked) {
      if (auto safe = jobs::rootSafeFolder(cleanBackupFolderText(p->outputDir)); !safe) {
        checked = Fail(errors::Wrap(safe.error(), "недопустимый каталог копии"));
      }
    }
    if (checked) checked = validateBackupRunDestination(*s, *p);
    if (!checked) {
      auto finished = finishJobWithState(core_.root_, *module, scope, jobState{}, checked.error());
      (*job)();
      return Fail(finished.error());
    }
  }
  return backupStart{*p, *module, std::move(*code), std::move(*job)};
}

std::pair<backup::RunResult, Status> BackupService::runBackupProfile(const Context& ctx, std::string_view id,
                                                                     const BackupRequest& request, bool scheduled) {
  const std::string runId = random::Base32ID();
  // The run's own stop, in place before anything waits: StopBackupProfile
  // ends the run's context (and every wait under it) and marks it stopped.
  // A run refused because the profile's run is under way never takes the
  // place of that run's stop.
  auto [stoppable, stopRun] = WithCancel(ctx);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto stop = std::make_shared<const CancelFunc>([stopped, stopRun] {
    stopped->store(true);
    stopRun();
  });
  auto holdStop = [&](const std::string& key) {
    MutexLock lock(runStopsMu_);
    runStops_.try_emplace(key, stop);
  };
  holdStop(std::string(id));
  ScopeGuard endStop{[&, stopRun = stopRun] {
    {
      MutexLock lock(runStopsMu_);
      std::erase_if(runStops_, [&](const auto& entry) { return entry.second == stop; });
    }
    stopRun();
  }};
  auto started = startBackupProfile(id, request, scheduled, runId);
  if (!started) return {backup::RunResult{}, Fail(started.error())};
  // Released on return in reverse order of declaration: the share and its
  // lock, the previous product's lock, the time limit, the job lock.
  backupStart run = std::move(*started);
  if (run.profile.id != id) holdStop(run.profile.id);
  auto [limited, cancelLimit] = WithTimeout(stoppable, kBackupRunLimit);
  ScopeGuard endLimit{[cancel = cancelLimit] { cancel(); }};
  std::function<void()> legacyRelease;
  ScopeGuard endLegacy{[&] {
    if (legacyRelease) legacyRelease();
  }};
  backupNetwork share;

  const Settings scope = profileScope(run.profile);
  auto progress = publishJobProgress<backup::Progress>(jobProgressPath(core_.root_, run.module, runId));
  const Context runCtx = backup::WithProgress(limited, [progress](const backup::Progress& p) { progress.publish(p); });

  std::string shareRoot = backupNetworkShare(run.profile.outputDir).value_or("");
  const Context& runLimit = limited;
  auto shown = [&](const Error& err) {
    return shownRunError(err, ctx, runLimit, stopped->load(), share.localPath(), shareRoot);
  };
  auto failBeforeEngine = [&](const Error& err) -> std::pair<backup::RunResult, Status> {
    progress.stop();
    return {backup::RunResult{}, finishJobWithState(core_.root_, run.module, scope, jobState{}, shown(err))};
  };
  if (core_.backupSystem_ && run.profile.legacySyncLock) {
    backup::ReportProgress(runCtx, backup::Progress{.stage = "waitingLock"});
    auto waited = waitLegacyBackupLock(runCtx);
    if (!waited) return failBeforeEngine(waited.error());
    legacyRelease = std::move(*waited);
  }
  std::string destination = run.profile.outputDir;
  if (backupNetworkShare(run.profile.outputDir)) {
    backup::ReportProgress(runCtx, backup::Progress{.stage = "network"});
    auto opened = openBackupNetwork(runCtx, run.profile);
    if (!opened) return failBeforeEngine(opened.error());
    share = std::move(*opened);
    destination = networkDestination(run.profile.outputDir, share.localPath());
    // Made on the share from its mount point without following any link: a
    // link on the share must not lead the writes of this process (root's in
    // system mode) into a local folder.
    if (auto made = makeNetworkFolder(share.localPath(), destination); !made) {
      return failBeforeEngine(errors::Wrap(made.error(), "создание папки резервной копии"));
    }
    if (auto ok = validateNetworkBackupRunDestination(run.profile, destination); !ok) {
      return failBeforeEngine(ok.error());
    }
  }

  backup::RunOptions options{.FullVerification = request.fullVerification,
                             .ForceFreshDump = request.forceFreshDump,
                             .Stopped = [stopped] { return stopped->load(); }};
  if (backupNetworkShare(run.profile.outputDir)) {
    options.Beneath = share.localPath();
  } else {
    // Root writes only where no other user can steer its files, into the
    // folder judged and made on the way down.
    options.OpenFolder = [](const std::string& folder) { return jobs::openRootSafeFolder(folder); };
  }
  auto [result, err] = peers_.backupRun->run(runCtx, run.profile.serverUrl, run.accessCode, destination, options);

  jobState final;
  final.status.state = "success";
  final.status.message = fmt::format("Проверено файлов: {}. Загружено: {}.", result.files, result.downloaded);
  final.status.databaseBackup = result.databaseBackup;
  if (err) {
    if (std::string warning = result.Warning(); !warning.empty()) {
      final.status.state = "warning";
      final.status.message += " " + warning;
    }
  }
  progress.stop();
  std::optional<Error> runError;
  if (!err) runError = shown(err.error());
  return {std::move(result), finishJobWithState(core_.root_, run.module, scope, std::move(final), runError)};
}

std::pair<backup::RunResult, Status> BackupService::RunBackupProfile(const Context& ctx, std::string_view id,
                                                                     const BackupRequest& request) {
  return runBackupProfile(ctx, id, request, false);
}

Status BackupService::StopBackupProfile(std::string_view id) {
  std::shared_ptr<const CancelFunc> stop;
  {
    MutexLock lock(runStopsMu_);
    if (auto it = runStops_.find(id); it != runStops_.end()) stop = it->second;
  }
  if (stop) (*stop)();
  return {};
}

std::pair<backup::RunResult, Status> BackupService::RunBackup(const Context& ctx, const BackupRequest& request) {
  return runBackupProfile(ctx, "", request, false);
}

}  // namespace veltrin::storage
