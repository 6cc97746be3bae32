// The takeover of the previous backup product's schedule by the imported
// profiles' daily tasks, its checks beforehand and its rollback.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "core/log.hpp"
#include "core/scope_guard.hpp"
#include "platform/child_process.hpp"
#include "platform/executable.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "filelock/filelock.hpp"
#include "storage/backup_service.hpp"
#include "storage/backup_network.hpp"
#include "storage/job_state.hpp"
#include "storage/json_file.hpp"
#include "storage/legacy_transfer.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

namespace {

constexpr auto kRollbackLimit = 45s;
constexpr size_t kMaxTakeoverMarkBytes = 64 * 1024;
constexpr size_t kMaxUserSettingsBytes = kMaxSettingsFileBytes;

const Error errLegacyTaskMoved("прежнее задание изменилось после начала переноса расписания");
const Error errTargetEdited("параметры профиля изменены после начала переноса расписания");
const Error errTargetMoved("сервер или папка профиля изменились после начала переноса расписания");
const Error errLegacyStillRunning("прежний Harbrix ещё выполняется, дождитесь завершения и повторите перенос");
const Error errLeftOff("прежнее задание оставлено выключенным до устранения ошибок отката");

Settings scopeOf(const BackupProfile& p) {
  Settings s;
  s.backupServer = p.serverUrl;
  s.backupDestination = p.outputDir;
  return s;
}

// The user's settings read as that user's own file: the profile folder and
// the file are opened without following a link, the file must be a regular
// one and belong to the owner of the folder (a hard link to someone else's
// file is not the user's settings). A missing folder or file is ErrNotExist.
Result<std::string> readUserSettings(const std::string& userRoot) {
  int dfd = ::open(userRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return Fail(errors::FromErrno("open", userRoot));
  files::File dir(dfd, userRoot);
  const std::string path = userRoot + "/settings.json";
  int fd = ::openat(dfd, "settings.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File file(fd, path);
  struct stat folder {
  }, st{};
  if (::fstat(dfd, &folder) != 0) return Fail(errors::FromErrno("stat", userRoot));
  if (::fstat(fd, &st) != 0) return Fail(errors::FromErrno("stat", path));
  if (!S_ISREG(st.st_mode)) return Fail(errors::FromErrno(EINVAL, "open", path));
  if (st.st_uid != folder.st_uid)
    return Fail(fmt::format("файл {} принадлежит другому пользователю", text::Quote(path)));
  std::string out;
  auto read = files::ReadChunks(
      file,
      [&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
      },
      kMaxUserSettingsBytes);
  if (!read) return Fail(read.error());
  return out;
}

}  // namespace

Result<std::string> defaultUserProfileRoot() {
  auto uid = interactiveUser();
  if (!uid) return Fail(uid.error());
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir || !*found->pw_dir) {
    return Fail("не удалось определить папку пользователя сеанса");
  }
  return std::string(found->pw_dir) + "/.config/VeltrinStorage";
}

Status BackupService::checkUserBackupScheduleConflicts(const Context& ctx,
                                                       const std::vector<std::string>& folders) const {
  // The interactive user's own profile; when it is this profile there is
  // nothing else to compare with.
  auto userRoot = peers_.previousProduct->userProfileRoot();
  if (!userRoot) return Fail(userRoot.error());
  if (text::EqualFold(*userRoot, core_.root_)) return {};
  // That profile's settings; none stored means defaults.
  const Error cannot("не удалось проверить пользовательские задания Harbrix");
  Settings user = defaultSettings();
  auto text = readUserSettings(*userRoot);
  if (text) {
    auto decoded = decodeSettings(*text, nullptr);
    if (!decoded) return Fail(errors::Wrap(decoded.error(), cannot.Text()));
    user = std::move(*decoded);
  } else if (!errors::Is(text.error(), errors::ErrNotExist)) {
    return Fail(errors::Wrap(text.error(), cannot.Text()));
  }
  // A user profile whose folder overlaps one of `folders` refuses the
  // transfer while its own task is enabled.
  if (!user.backupProfiles) return {};
  for (const auto& p : *user.backupProfiles) {
    if (p.outputDir.empty()) continue;
    for (const auto& folder : folders) {
      if (folder.empty() || !overlappingBackupFolders(p.outputDir, folder)) continue;
      auto module = jobs::BackupModule(p.id);
      if (!module) return Fail(module.error());
      auto enabled = peers_.previousProduct->userBackupEnabled(ctx, *module, *userRoot);
      if (!enabled) return Fail(enabled.error());
      if (*enabled) return Fail("папку прежнего Harbrix уже использует активное пользовательское задание");
      break;
    }
  }
  return {};
}

std::pair<bool, Status> BackupService::transferLegacySchedule(const Context& ctx, const Settings& s,
                                                              legacyMigration& record) {
  using Out = std::pair<bool, Status>;
  PreviousBackupProduct& previous = *peers_.previousProduct;
  // The previous product's task must still be the one the import recorded.
  auto task = previous.taskState(ctx);
  if (!task) return Out{false, Fail(task.error())};
  if (!task->Exists || task->Identity != record.identity) return Out{false, Fail(errLegacyTaskMoved)};

  // Every target is still the profile the import made, with its time and
  // scope, and its destination is ready for the machine account.
  std::vector<std::string> modules;
  for (const auto& t : record.targets) {
    const BackupProfile* p = nullptr;
    if (s.backupProfiles) {
      for (const auto& q : *s.backupProfiles) {
        if (q.id == t.id) p = &q;
      }
    }
    if (!p || !p->configured() || p->scheduleTime != t.time) return Out{false, Fail(errTargetEdited)};
    auto module = jobs::BackupModule(p->id);
    if (!module) return Out{false, Fail(module.error())};
    if (jobScope(*module, scopeOf(*p)) != t.scope) return Out{false, Fail(errTargetMoved)};
    if (backupNetworkShare(p->outputDir)) {
      if (!p->networkSecret.empty()) {
        if (p->networkLogin.empty()) return Out{false, Fail("у сохранённого пароля SMB отсутствует имя пользователя")};
        auto plain = unprotectBackupNetworkPassword(p->networkSecret);
        if (!plain) return Out{false, Fail(plain.error())};
        // SecretBytes wipes itself here.
      }
    } else if (auto ready = previous.validateLocalDestination(p->outputDir); !ready) {
      return Out{false, Fail(errors::WithCause(fmt::format("папка {} не готова для фоновой работы от имени root: {}",
                                                           text::Quote(p->outputDir), ready.error().Text()),
                                               ready.error()))};
    }
    modules.push_back(*module);
  }

  // No target runs while its schedule changes hands.
  std::vector<filelock::Release> locks;
  for (const auto& m : modules) {
    auto locked = lockBackupProfileJob(core_.root_, m);
    if (!locked) return Out{false, Fail(locked.error())};  // the taken ones go with `locks`
    locks.push_back(std::move(*locked));
  }

  // From here until it ends either way, the takeover is marked as under
  // way; the mark goes with its end, which the caller reports.
  const std::string mark = core_.root_ + "/" + std::string(kLegacyTakeoverFile);
  if (auto marked = writeJSONFile(mark, legacyTakeover{}, true); !marked) {
    // Not begun: a mark that made it to its place must not have the next
    // start take over what this call reports as failed.
    (void)removeLegacyTakeoverMark();
    return Out{false, Fail(marked.error())};
  }
  ScopeGuard unmark{[&] {
    if (auto removed = removeLegacyTakeoverMark(); !removed) {
      LogLine("отметка переноса расписания прежнего Harbrix не удалена: " + removed.error().Text());
    }
  }};

  auto rollback = [&](Error cause) -> Error {
    // Not ended by the caller's cancellation, only by its own limit.
    auto [rctx, cancel] = WithTimeout(WithoutCancel(ctx), kRollbackLimit);
    // Our tasks of the targets go first.
    std::vector<Error> failures;
    for (size_t i = 0; i < modules.size(); ++i) {
      if (auto ok = setBackupSchedule(rctx, modules[i], record.targets[i].time, false, true); !ok) {
        failures.push_back(ok.error());
      }
    }
    // A task left behind is reported with every failure, and the previous
    // product's task is not switched back on beside it.
    if (!failures.empty()) {
      cancel();
      std::vector<Error> all{cause};
      all.insert(all.end(), failures.begin(), failures.end());
      all.push_back(errLeftOff);
      return errors::Join(std::move(all));
    }
    // The previous product's task is switched back on.
    if (auto on = previous.setTask(rctx, true); !on) {
      cancel();
      return errors::Join({cause, on.error()});
    }
    cancel();
    // The record goes, so the next import starts from the beginning.
    if (auto removed = files::Remove(core_.root_ + "/legacy-backup-migration.json");
        !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return errors::Join({cause, removed.error()});
    }
    return cause;
  };

  // The previous product's task is switched off and must not be running.
  files::fault::Mark("legacy takeover: previous task off");
  if (auto off = previous.setTask(ctx, false); !off) return Out{false, Fail(rollback(off.error()))};
  auto running = previous.taskRunning(ctx);
  if (!running) return Out{false, Fail(rollback(running.error()))};
  if (*running) return Out{false, Fail(rollback(errLegacyStillRunning))};
  // Our own tasks of the targets take over at the recorded times.
  for (size_t i = 0; i < modules.size(); ++i) {
    files::fault::Mark("legacy takeover: task " + modules[i]);
    if (auto ok = setBackupSchedule(ctx, modules[i], record.targets[i].time, true, true); !ok) {
      return Out{false, Fail(rollback(ok.error()))};
    }
  }
  // The record of the finished takeover is written last.
  legacyMigration done = record;
  done.done = true;
  Status written = previous.writeRecord(core_.root_ + "/legacy-backup-migration.json", done);
  if (!written) return Out{false, Fail(rollback(written.error()))};
  record = std::move(done);
  return Out{true, Status{}};
}

Result<std::optional<legacyTakeover>> BackupService::legacyTakeoverMark() const {
  const std::string path = core_.root_ + "/" + std::string(kLegacyTakeoverFile);
  auto text = files::ReadFile(path, kMaxTakeoverMarkBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::optional<legacyTakeover>();
    return Fail(text.error());
  }
  legacyTakeover mark;
  // A mark torn or damaged still says a takeover was under way.
  if (!json::Unmarshal(*text, mark, json::kLenient)) mark = legacyTakeover{};
  return std::optional<legacyTakeover>(std::move(mark));
}

Status BackupService::removeLegacyTakeoverMark() const {
  const std::string path = core_.root_ + "/" + std::string(kLegacyTakeoverFile);
  if (auto removed = files::Remove(path); !removed) {
    if (errors::Is(removed.error(), errors::ErrNotExist)) return {};
    return removed;
  }
  return files::SyncDir(core_.root_);
}

void BackupService::resumeLegacyTakeover(const Context& parent) {
  if (core_.edition_ != Edition::backup || !core_.backupSystem_) return;
  // A first look without the locks: in the common case there is no mark,
  // or one already said, and nothing to wait for.
  auto first = legacyTakeoverMark();
  if (!first) {
    LogLine("чтение отметки переноса расписания прежнего Harbrix: " + first.error().Text());
    return;
  }
  if (!*first || !(*first)->failure.empty()) return;

  // The window's start and every scheduled worker come here. The mark is
  // looked at again, the takeover made and its outcome recorded under the
  // settings lock every transfer holds, so one of them finishes it and the
  // others then find it finished.
  auto [ctx, cancel] = WithTimeout(parent, kLegacyTransferLimit);
  ScopeGuard cancelAtExit{[&] { cancel(); }};
  MutexLock background(core_.backgroundMu_);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(ctx);
  if (!settingsLock) {
    LogLine("перенос расписания прежнего Harbrix не завершён: " + settingsLock.error().Text());
    return;
  }
  auto mark = legacyTakeoverMark();
  if (!mark) {
    LogLine("чтение отметки переноса расписания прежнего Harbrix: " + mark.error().Text());
    return;
  }
  // Finished, or said, by another process meanwhile.
  if (!*mark || !(*mark)->failure.empty()) return;
  auto record = legacyMigrationState();
  if (record && (record->done || record->targets.empty())) {
    // Ended after all (done, or rolled back and its record gone): only the
    // mark was left.
    if (auto removed = removeLegacyTakeoverMark(); !removed) {
      LogLine("отметка переноса расписания прежнего Harbrix не удалена: " + removed.error().Text());
    }
    return;
  }

  LogLine("перенос расписания прежнего Harbrix был прерван: завершается");
  Status finished = [&]() -> Status {
    if (!record) return Fail(record.error());
    auto [preview, read] = legacyBackupLocked(ctx, "", false);
    if (!read) return read;
    auto [applied, err] = legacyBackupLocked(ctx, preview.revision, true);
    if (!err) return err;
    if (!applied.scheduleTransferred) return Fail("расписание прежнего Harbrix не перенесено");
    return {};
  }();
  if (finished) {
    // The takeover removed its mark itself.
    (void)removeLegacyTakeoverMark();
    LogLine("перенос расписания прежнего Harbrix завершён");
    return;
  }
  const std::string why = errors::UserText(finished.error());
  LogLine("перенос расписания прежнего Harbrix не завершён: " + why);
  if (auto written = writeJSONFile(core_.root_ + "/" + std::string(kLegacyTakeoverFile), legacyTakeover{why}, true);
      !written) {
    LogLine("запись отметки переноса расписания прежнего Harbrix: " + written.error().Text());
  }
}

}  // namespace veltrin::storage

namespace veltrin::storage {

Result<bool> userBackupTaskEnabled(const Context& ctx, const std::string& systemFolder, uid_t uid,
                                   std::string_view module, std::string_view profile) {
  jobs::TaskEnvironment env;
  if (uid == geteuid()) {
    env.run = jobs::schtasksRunner(systemFolder);
    return jobs::TaskScheduler(env).Enabled(ctx, module, profile);
  }
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return Fail("не удалось определить пользователя сеанса");
  }
  const gid_t gid = found->pw_gid;
  // The tool as the user, with the environment of the user's account
  // (HOME, USER, LOGNAME, SHELL and PATH from the account database, nothing
  // of root's): it then reads only that user's own store, found under the
  // user's own home.
  env.run = [systemFolder, uid, gid](const Context& c, const std::vector<std::string>& args) -> Result<std::string> {
    platform::Command cmd;
    cmd.path = "/usr/bin/setpriv";
    cmd.argv = {
        "setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid), "--clear-groups", "--reset-env",
        "--",      systemFolder + "/schtasks.exe"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.out = platform::Stream::kPipe;
    cmd.err = platform::Stream::kPipe;
    auto res = platform::Run(c, cmd);
    if (!res) {
      if (auto e = c.Err()) return Fail(*e);
      return Fail(errors::WithCause("не удалось запустить системную команду", res.error()));
    }
    const std::string reason = jobs::toolReason(res->err);
    if (res->exit.signal != 0) {
      return Fail(jobs::exitCodeError(128u + static_cast<uint32_t>(res->exit.signal), reason));
    }
    if (res->exit.code != 0) return Fail(jobs::exitCodeError(static_cast<uint32_t>(res->exit.code) & 0xFF, reason));
    return std::move(res->out);
  };
  return jobs::TaskScheduler(env).Enabled(ctx, module, profile);
}

}  // namespace veltrin::storage
