#include "selfupdate/installer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/random.hpp"
#include "filelock/filelock.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/stage.hpp"
#include "selfupdate/update_lock.hpp"
#include "selfupdate/version.hpp"

namespace veltrin::selfupdate {

const Error ErrInstallerMoveOld("Не удалось переместить прежнюю версию в резервную копию");
const Error ErrInstallerReadPermissions("Не удалось прочитать права доступа установленной версии");
const Error ErrConfirmedWithWarning("Новая версия подтвердила запуск");
const Error ErrInstallerDisk("Ошибка диска при замене файла приложения");
const Error ErrInstallerNoRoom("Недостаточно места на диске для замены файла приложения");
const Error ErrInstallerUnconfirmedFull("Новая версия не смогла подтвердить запуск: диск заполнен");

namespace detail {

const Error ErrSwapPermissions("Не удалось сохранить права доступа к новой версии");

namespace {

// A backup of `target` that is a copy (where no second name may be made):
// written under a temporary name, flushed, given the installed file's
// permissions, proven to hold the recorded bytes, flushed again and only
// then named "previous". A cut-off copy never carries that name.
Status CopyBackup(const std::string& target, const std::string& stage, const std::string& previous,
                  const InstalledRecord& record, const ApplyPermissions& apply) {
  const std::string temp = (std::filesystem::path(stage) / files::TempName(".previous-")).string();
  auto fail = [&](Error err) -> std::unexpected<Error> {
    (void)files::Remove(temp);
    return Fail(std::move(err));
  };
  auto copied = CopyInstallerFile(temp, target, 0700);
  if (!copied) return fail(copied.error());
  if (auto s = apply(temp); !s) return fail(s.error());
  files::File f(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), temp);
  if (!f.IsOpen()) return fail(errors::FromErrno("open", temp));
  if (auto s = f.Sync(); !s) return fail(s.error());  // the permissions just given
  (void)f.Close();
  if (*copied != record.digest || !HoldsRecorded(temp, record)) {
    return fail(Error("Файлы установленного приложения изменились во время подготовки"));
  }
  if (auto s = files::MoveNoReplace(temp, previous); !s) return fail(s.error());
  return {};
}

}  // namespace

Status SwapInstalled(const std::string& target, const std::string& stage, std::string_view token,
                     std::string_view version, const ApplyPermissions& apply, std::optional<Error>* unflushed) {
  namespace fs = std::filesystem;
  const std::string previous = (fs::path(stage) / "previous").string();
  const std::string next = (fs::path(stage) / "download").string();
  // 1. The new file is complete and runnable before it gets the name.
  if (auto s = apply(next); !s)
    return Fail(errors::Tagged(ErrSwapPermissions.Text(), {ErrSwapPermissions}, {s.error()}));
  // 2. What a later start needs to tell how far the swap got: the installed
  //    file, the job, and the file that is to take its place.
  auto record = RecordOf(target);
  if (!record) return Fail(record.error());
  auto replacement = RecordOf(next);
  if (!replacement) return Fail(replacement.error());
  if (auto s = WriteInstallerMarker(stage, "installed", FormatRecord(*record)); !s) return s;
  if (auto s = WriteInstallerMarker(stage, "installing", std::string(token) + ":" + std::string(version)); !s) {
    return s;
  }
  if (auto s = WriteInstallerMarker(stage, "replacement", FormatRecord(*replacement)); !s) return s;
  // 3. The old version keeps a name in the stage: the installed file itself
  //    where a second name may be made, else a copy proven whole.
  if (auto linked = files::Link(target, previous); !linked) {
    // A program of another owner (protected hard links), a file system
    // without hard links, or the file's links used up.
    const int code = errors::ErrnoOf(linked.error());
    const bool noLinks = code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK;
    if (!noLinks) return linked;
    if (auto s = CopyBackup(target, stage, previous, *record, apply); !s) return s;
  }
  if (auto s = files::SyncDir(stage); !s) return s;
  // 4. One rename over the installed file.
  if (auto moved = files::MoveReplace(next, target); !moved) {
    struct stat now {};
    const bool inPlace =
        ::lstat(target.c_str(), &now) == 0 && now.st_dev == replacement->dev && now.st_ino == replacement->ino;
    if (!inPlace) return moved;
    // The rename is done and the new version in place; the folder's flush
    // failed and is not tried again (a second fsync could report success
    // for a name that never reached the disk).
    if (unflushed != nullptr) *unflushed = moved.error();
  }
  return {};
}

namespace {

// The attributes that stop a change of `path` ("i": nothing may change it,
// "a": only additions), where its disk has them.
int ProtectingFlags(const std::string& path) {
  files::File f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), path);
  int flags = 0;
  if (!f.IsOpen() || ::ioctl(f.fd(), FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
}

std::string FolderAttributeText(const std::string& dir, int flags) {
  if (flags & FS_IMMUTABLE_FL) {
    return fmt::format(
        "папка программы «{}» защищена от изменений атрибутом «i» (неизменяемая): в ней никто, даже администратор, "
        "не может создать, заменить или удалить файл. Снимите атрибут командой chattr -i «{}» (нужны права "
        "администратора) и повторите обновление",
        dir, dir);
  }
  return fmt::format(
      "в папку программы «{}» можно только добавлять файлы (атрибут «a»): заменить программу и убрать временные "
      "файлы обновления в ней не может никто, даже администратор. Снимите атрибут командой chattr -a «{}» (нужны "
      "права администратора) и повторите обновление",
      dir, dir);
}

}  // namespace

std::optional<std::string> AttributeBlocker(const std::string& target) {
  const std::string dir = std::filesystem::path(target).parent_path().string();
  if (const int flags = ProtectingFlags(dir); flags != 0) return FolderAttributeText(dir, flags);
  if (const int flags = ProtectingFlags(target); flags != 0) {
    const bool immutable = (flags & FS_IMMUTABLE_FL) != 0;
    return fmt::format(
        "файл программы «{}» защищён от изменений атрибутом «{}» ({}): заменить его не может никто, даже "
        "администратор. Снимите атрибут командой chattr -{} «{}» (нужны права администратора) и повторите обновление",
        target, immutable ? "i" : "a", immutable ? "неизменяемый" : "только добавление", immutable ? "i" : "a", target);
  }
  return std::nullopt;
}

std::string FolderTrouble(const Error& err, const std::string& dir) {
  switch (errors::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
      if (const int flags = ProtectingFlags(dir); flags != 0) return FolderAttributeText(dir, flags);
      return fmt::format(
          "нет прав на изменение папки программы «{}». Обновление может установить пользователь, которому "
          "разрешено менять файлы в этой папке",
          dir);
    case EROFS:
      return fmt::format(
          "диск с папкой программы «{}» подключён только для чтения. Подключите его для записи и повторите "
          "обновление",
          dir);
    case ENOSPC:
    case EDQUOT:
      return fmt::format("недостаточно места на диске в папке программы «{}». Освободите место и повторите обновление",
                         dir);
    case EIO: return fmt::format("ошибка диска в папке программы «{}». Проверьте диск и повторите обновление", dir);
    default: return fmt::format("{} (папка программы «{}»)", errors::UserText(err), dir);
  }
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using namespace detail;
using std::chrono::milliseconds;

constexpr std::size_t kMaxMessage = 4096;

// The job on the helper's standard input and its reply; the names are the
// records' own field names.
struct InstallerJob {
  std::string Target;
  std::string Version;
  std::vector<int> SHA256;
  int64_t Parent = 0;
};

struct InstallerReply {
  std::string Error;
};

}  // namespace
}  // namespace veltrin::selfupdate

namespace veltrin::json {
template <>
struct Record<veltrin::selfupdate::InstallerJob> {
  using J = veltrin::selfupdate::InstallerJob;
  static constexpr auto fields = std::tuple{Field{"Target", &J::Target}, Field{"Version", &J::Version},
                                            Field{"SHA256", &J::SHA256}, Field{"Parent", &J::Parent}};
};
template <>
struct Record<veltrin::selfupdate::InstallerReply> {
  using R = veltrin::selfupdate::InstallerReply;
  static constexpr auto fields = std::tuple{Field{"Error", &R::Error}};
};
}  // namespace veltrin::json

namespace veltrin::selfupdate {
namespace {

Mutex timingsMu;
InstallerTimings timings VELTRIN_GUARDED_BY(timingsMu);

InstallerTimings Timings() {
  MutexLock lock(timingsMu);
  return timings;
}

// The install-result value taken at process start (empty when none).
Mutex resultMu;
std::optional<std::string> installResult VELTRIN_GUARDED_BY(resultMu);
// What this start's settling of a stage left to tell (ConfirmLaunch says it).
std::optional<Error> recoveryNote VELTRIN_GUARDED_BY(resultMu);

// The feed's own rule: a version the feed may sign is one the installer takes.
bool ValidVersion(std::string_view v) { return ParseVersion(v).has_value(); }

bool ValidToken(std::string_view t) {
  if (t.size() != 26) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string NewToken() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = random::Bytes(26);
  std::string token;
  for (unsigned char b : bytes) token.push_back(kAlphabet[b & 31]);
  return token;
}

bool ZeroDigest(const sha256::Digest& d) {
  for (unsigned char b : d) {
    if (b != 0) return false;
  }
  return true;
}

bool ValidInstallerBase(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n') return false;
  }
  return fs::path(name).filename() == name;
}

std::string StageOf(const InstallerLayout& layout, std::string_view token) {
  return (fs::path(layout.target).parent_path() / (std::string(kStagePrefix) + std::string(token))).string();
}

std::string In(const std::string& stage, std::string_view name) { return (fs::path(stage) / name).string(); }

void RemoveStage(const std::string& stage) { (void)RemoveStageFolder(stage); }

// The reasons an install folder refuses an update, as people are told them.
Error NoRightsIn(const std::string& dir) {
  return Error(
      fmt::format("Нет прав на изменение папки программы «{}». Обновление может установить пользователь, "
                  "которому разрешено менять файлы в этой папке",
                  dir));
}

Error NoRoomIn(const std::string& dir, int64_t needed) {
  const int64_t mb = (needed + 1048575) / 1048576;
  return Error(fmt::format(
      "Недостаточно места на диске для установки обновления: в папке программы «{}» нужно ещё {} МБ", dir, mb));
}

// The new version is in place and confirmed, but the folder's entry for it
// may not be on the disk.
Error UnflushedAfterSwap(const Error& err, const std::string& target) {
  const std::string dir = fs::path(target).parent_path().string();
  return errors::WithCause(
      "Новая версия установлена, но папку программы не удалось записать на диск: " + FolderTrouble(err, dir), err);
}

// A failure of preparing the stage in `dir`: the step's own sentence first,
// then what it means and the remedy.
Error StageFailure(const Error& err, const std::string& dir, std::string_view head) {
  return errors::WithCause(std::string(head) + ": " + FolderTrouble(err, dir), err);
}

// A stage made in `dir` came out open to others (`mode`): the disk gives
// every folder the rights its mount options say.
Error StageNotPrivate(const std::string& dir, std::optional<mode_t> mode) {
  return Error(fmt::format(
      "Нет доступа к каталогу установки для обновления: на диске с папкой программы «{}» права задают параметры "
      "подключения диска, а не программа: каталог подготовки {} другим пользователям. Подключите диск с "
      "параметрами uid= (пользователь, который обновляет программу) и umask=077 или перенесите программу на другой "
      "диск",
      dir, mode ? fmt::format("получил права {:04o} и открыт", *mode & 07777) : std::string("нельзя закрыть от")));
}

// Whether a private stage can be made in `dir`: one is made under a
// stage's name (a cut-off probe is an empty stage, which the next start
// removes), judged and removed.
Status ProbePrivateStage(const std::string& dir) {
  const std::string stage = (fs::path(dir) / (std::string(kStagePrefix) + NewToken())).string();
  if (auto s = MakeInstallerStage(stage); !s) {
    // A disk that refuses to set the rights (vfat); the folder was made
    // and removed again.
    if (errors::ErrnoOf(s.error()) == EPERM) return Fail(StageNotPrivate(dir, std::nullopt));
    return Fail(StageFailure(s.error(), dir, "Нет доступа к каталогу установки для обновления"));
  }
  struct stat st {};
  const bool statted = ::lstat(stage.c_str(), &st) == 0;
  const bool isPrivate = statted && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid() && CheckInstallerStage(stage);
  if (::rmdir(stage.c_str()) != 0) {
    return Fail(StageFailure(errors::FromErrno("rmdir", stage), dir,
                             "Не удалось удалить каталог подготовки обновления «" + stage + "»"));
  }
  if (!isPrivate) return Fail(StageNotPrivate(dir, statted ? std::optional<mode_t>(st.st_mode) : std::nullopt));
  return {};
}

// ---------------------------------------------------------------------------
// Application side

// Reads one JSON reply of at most kMaxMessage bytes from `fd` until
// `deadline`. nullopt: the time passed.
std::optional<Result<InstallerReply>> ReadReply(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string buf;
  auto tryParse = [&](std::string_view text) -> std::optional<InstallerReply> {
    InstallerReply reply;
    if (json::Unmarshal(text, reply, json::kLenient)) return reply;
    return std::nullopt;
  };
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<InstallerReply>(Fail(errors::FromErrno("poll")));
    if (n == 0) return std::nullopt;
    char chunk[1024];
    ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Result<InstallerReply>(Fail(errors::FromErrno("read")));
    if (r == 0) {
      if (auto reply = tryParse(buf)) return Result<InstallerReply>(*reply);
      return Result<InstallerReply>(Fail("reply ended without a JSON value"));
    }
    buf.append(chunk, static_cast<std::size_t>(r));
    // The reply ends with a line feed; a value is complete once it parses.
    std::size_t nl = buf.rfind('\n');
    if (nl != std::string::npos) {
      if (auto reply = tryParse(std::string_view(buf).substr(0, nl + 1))) return Result<InstallerReply>(*reply);
    }
    if (buf.size() > kMaxMessage) return Result<InstallerReply>(Fail("reply too large"));
  }
}

Status StartInstallerHelper(const std::string& helper, const std::string& stage, const InstallerJob& job) {
  auto spawned = platform::Start({.path = helper,
                                  .argv = {helper, std::string(kInstallerArgument)},
                                  .cwd = stage,
                                  .in = platform::Stream::kPipe,
                                  .out = platform::Stream::kPipe,
                                  .newSession = true});
  if (!spawned) {
    return Fail(
        errors::WithCause("Не удалось запустить помощник обновления: " + spawned.error().Text(), spawned.error()));
  }
  platform::Child& helperProcess = *spawned;
  auto refuse = [&](Error err) -> std::unexpected<Error> {
    (void)helperProcess.Kill();  // fails only for a helper that has ended already
    helperProcess.WaitFor(std::chrono::hours(1));
    return Fail(std::move(err));
  };

  auto text = json::Marshal(job);
  if (!text || !files::SendAll(helperProcess.Stdin(), *text + "\n", "update helper")) {
    return refuse(Error("Помощник обновления не принял пакет"));
  }
  helperProcess.CloseStdin();

  auto reply = ReadReply(helperProcess.Stdout(), std::chrono::steady_clock::now() + Timings().reply);
  if (!reply) return refuse(Error("Истекло время подготовки обновления"));
  if (!*reply) return refuse(Error("Помощник обновления не подтвердил готовность"));
  if (!(*reply)->Error.empty()) return refuse(Error((*reply)->Error));
  helperProcess.Detach();  // it works on its own from here
  return {};
}

// ---------------------------------------------------------------------------
// Helper side

// Starts the installed executable with the install result and lets it go.
Result<platform::Child> StartVersion(const InstallerLayout& layout, std::string_view action, std::string_view token,
                                     std::string_view version) {
  std::string value = fmt::format("{}:{}:{}:{}", action, token, version, ::getpid());
  return platform::Start({.path = layout.executable,
                          .argv = {layout.executable},
                          .cwd = fs::path(layout.executable).parent_path().string(),
                          .env = platform::EnvironmentWith(kInstallResultVariable, value)});
}

Status RestartPreviousApplication(const InstallerLayout& layout, const Error& reason, std::string_view token,
                                  std::string_view version) {
  std::string_view action = "rollback";
  if (errors::Is(reason, ErrInstallerMoveOld)) {
    action = "rollback-busy";
  } else if (errors::Is(reason, ErrInstallerReadPermissions)) {
    action = "rollback-access";
  } else if (errors::Is(reason, ErrInstallerDisk)) {
    action = "rollback-disk";
  } else if (errors::Is(reason, ErrInstallerNoRoom)) {
    action = "rollback-full";
  } else if (errors::Is(reason, ErrInstallerUnconfirmedFull)) {
    action = "rollback-unconfirmed-full";
  }
  auto started = StartVersion(layout, action, token, version);
  if (!started) return Fail(started.error());
  started->Detach();
  return {};
}

// Whether the disk of `dir` has no room left for a marker (a few blocks).
bool NoRoomLeft(const std::string& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return false;
  const auto blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
  return static_cast<long double>(blocks) * static_cast<long double>(info.f_frsize) < 65536.0L;
}

struct Outcome {
  bool clearStage = true;
  Status result;
};

struct HelperRun {
  InstallerLayout layout;
  std::string stage;
  std::string token;
  std::string version;
  InstallerTimings t;

  bool Confirmed() const {
    auto marker = ReadInstallerMarker(stage, "confirmed");
    return marker && *marker == token + ":" + version;
  }

  // Starts the new version and waits for its confirmation. The flag: the
  // new process is known not to run.
  std::pair<bool, Status> LaunchUpdated(bool unflushed) {
    // "confirm-unflushed": the new version is to tell that the install
    // folder could not be flushed after the swap.
    auto started = StartVersion(layout, unflushed ? "confirm-unflushed" : "confirm", token, version);
    if (!started) return {true, Fail("Новая версия не запустилась")};
    platform::Child& proc = *started;
    // A confirmed version runs on, and so does one that would not stop.
    auto runsOn = [&](Status result) -> std::pair<bool, Status> {
      proc.Detach();
      return {false, std::move(result)};
    };
    const auto deadline = std::chrono::steady_clock::now() + t.confirm;
    while (true) {
      if (Confirmed()) return runsOn({});
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (proc.WaitFor(std::min(t.confirmTick, left))) {
        // A version that confirmed and then ended still confirmed.
        if (Confirmed()) return {false, {}};
        return {true, Fail("Новая версия завершилась до подтверждения запуска")};
      }
    }
    // A confirmation written in the last moments before the limit counts.
    if (Confirmed()) return runsOn({});
    if (auto killed = proc.Kill(); !killed && !errors::Is(killed.error(), platform::ErrProcessDone)) {
      return runsOn(Fail("Не удалось остановить новую версию для отката"));
    }
    if (proc.WaitFor(t.afterKill)) return {true, Fail("Новая версия не подтвердила запуск вовремя")};
    return runsOn(Fail("Новая версия не завершилась после остановки"));
  }

  // Puts the previous version back over the new one in one rename.
  Outcome Restore(const std::string& previous, const Error& reason) {
    // Only a backup proven to hold the recorded installed file goes back.
    auto recorded = ReadInstallerMarker(stage, "installed");
    const auto record = recorded ? ParseRecord(*recorded) : std::nullopt;
    const std::string dir = fs::path(layout.target).parent_path().string();
    if (!record || !HoldsRecorded(previous, *record)) {
      return {false, Fail("Не удалось вернуть предыдущую версию. Резервная копия сохранена")};
    }
    if (auto back = files::MoveReplace(previous, layout.target); !back) {
      // What the install path holds decides: a rename done whose folder
      // flush failed restored the previous version all the same.
      if (!HoldsRecorded(layout.target, *record)) {
        return {false, Fail(errors::WithCause("Не удалось вернуть предыдущую версию. Резервная копия сохранена: " +
                                                  previous + ". " + FolderTrouble(back.error(), dir),
                                              back.error()))};
      }
      const Error note =
          errors::WithCause("Предыдущая версия восстановлена, но папку программы не удалось записать на диск: " +
                                FolderTrouble(back.error(), dir),
                            back.error());
      if (!RestartPreviousApplication(layout, reason, token, version)) {
        return {true, Fail(errors::Join({Error("Предыдущая версия восстановлена. Запустите её вручную"), note}))};
      }
      return {true, Fail(errors::Join({reason, note}))};
    }
    if (!RestartPreviousApplication(layout, reason, token, version)) {
      return {true, Fail("Предыдущая версия восстановлена. Запустите её вручную")};
    }
    return {true, Fail(reason)};
  }

  Outcome Replace(const ApplyPermissions& apply) {
    const std::string previous = In(stage, "previous");
    struct stat st {};
    if (::lstat(previous.c_str(), &st) == 0 || errno != ENOENT) {
      return {false, Fail("Место для резервной копии обновления занято")};
    }
    std::optional<Error> unflushed;
    if (auto swapped = SwapInstalled(layout.target, stage, token, version, apply, &unflushed); !swapped) {
      // Nothing changed at the install path: the installed version runs on.
      // ("previous", if made, is a second name of the installed file; the
      // stage's clearing removes it.)
      // Why, as the version started again tells it: the permissions, a disk
      // error, a full disk, or a file that could not be moved.
      const int code = errors::ErrnoOf(swapped.error());
      const Error& sentinel = errors::Is(swapped.error(), ErrSwapPermissions) ? ErrInstallerReadPermissions
                              : code == EIO                                   ? ErrInstallerDisk
                              : code == ENOSPC || code == EDQUOT              ? ErrInstallerNoRoom
                                                                              : ErrInstallerMoveOld;
      const Error reason =
          errors::Tagged("Не удалось установить новую версию: " +
                             FolderTrouble(swapped.error(), fs::path(layout.target).parent_path().string()),
                         {sentinel}, {swapped.error()});
      auto restarted = RestartPreviousApplication(layout, reason, token, version);
      if (!restarted) return {true, Fail(errors::Join({reason, restarted.error()}))};
      return {true, Fail(reason)};
    }
    auto [notRunning, result] = LaunchUpdated(unflushed.has_value());
    if (result && unflushed) return {true, Fail(UnflushedAfterSwap(*unflushed, layout.target))};
    if (result) return {true, {}};
    if (notRunning) {
      // A new version that started but could not confirm on a full disk is
      // told as such by the version put back, not as one that did not start.
      if (NoRoomLeft(fs::path(layout.target).parent_path().string())) {
        return Restore(previous,
                       errors::Tagged(result.error().Text(), {ErrInstallerUnconfirmedFull}, {result.error()}));
      }
      return Restore(previous, result.error());
    }
    return {false, Fail(errors::WithCause(
                       "Новая версия ещё работает. Прежняя версия в резервной копии: " + result.error().Text(),
                       result.error()))};
  }
};

Status RunInstallerHelper(int in, int out) {
  auto reply = [out](std::string_view error) -> Status {
    auto text = json::Marshal(InstallerReply{std::string(error)});
    if (!text) return Fail(text.error());
    return files::SendAll(out, *text + "\n", "update reply");
  };
  auto refuse = [&](Error err) -> Status {
    (void)reply(err.Text());  // the refusal is returned either way; a gone caller cannot be told
    return Fail(std::move(err));
  };
  const Error badJob("Некорректные данные для помощника обновления");

  // The job.
  auto input = json::ReadAtMost(in, kMaxMessage + 1);
  if (!input || input->limitReached) return refuse(badJob);
  InstallerJob job;
  if (!json::Unmarshal(input->data, job, json::kStrict)) return refuse(badJob);
  sha256::Digest digest{};
  bool digestOK = job.SHA256.size() == digest.size();
  for (std::size_t i = 0; digestOK && i < digest.size(); ++i) {
    if (job.SHA256[i] < 0 || job.SHA256[i] > 255)
      digestOK = false;
    else
      digest[i] = static_cast<unsigned char>(job.SHA256[i]);
  }
  if (job.Parent <= 1 || job.Parent != ::getppid() || !ValidInstallerBase(job.Target) || !ValidVersion(job.Version) ||
      !digestOK || ZeroDigest(digest)) {
    return refuse(badJob);
  }

  // Where the helper runs: the helper copy in a stage folder.
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return refuse(errors::FromErrno(ec.value(), "readlink", "/proc/self/exe"));
  const std::string folder = self.parent_path().filename().string();
  const Error outside("Помощник обновления запущен вне каталога подготовки");
  if (self.filename() != kHelperName || !folder.starts_with(kStagePrefix)) return refuse(outside);
  const std::string token = folder.substr(kStagePrefix.size());
  if (!ValidToken(token)) return refuse(outside);
  const std::string stage = self.parent_path().string();

  // The update lock, held until the helper ends: while it is held, no start
  // of the program takes this stage for one left behind.
  const fs::path installDir = self.parent_path().parent_path();
  auto lock = OpenUpdateLock((installDir / job.Target).string());
  if (!lock) return refuse(lock.error());

  // 3-5. The stage, the installation and the application that started us.
  if (auto s = CheckInstallerStage(stage); !s) return refuse(s.error());
  auto layout = InstallationAt((installDir / job.Target).string());
  if (!layout) return refuse(layout.error());
  auto parent = WatchInstallerParent(static_cast<pid_t>(job.Parent), layout->target);
  if (!parent) return refuse(parent.error());

  // 7-8. The installed file as it is now, and the package.
  struct stat installed {};
  if (::lstat(layout->target.c_str(), &installed) != 0) return refuse(errors::FromErrno("lstat", layout->target));
  if (auto s = PrepareInstallerPackage(stage, digest); !s) return refuse(s.error());

  // Ready. Nothing more goes to standard output.
  if (!reply("")) return Fail("Приложение не подтвердило передачу обновления");
  if (files::File devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC)); devnull.IsOpen()) ::dup2(devnull.fd(), out);

  HelperRun run{*layout, stage, token, job.Version, Timings()};
  Outcome outcome = [&]() -> Outcome {
    // 10-11. The application ends and left its executable as it was.
    if (auto s = parent->Wait(run.t.parentExit); !s) return {true, s};
    parent->Close();
    struct stat now {};
    if (::lstat(layout->target.c_str(), &now) != 0 || now.st_dev != installed.st_dev ||
        now.st_ino != installed.st_ino) {
      return {true, Fail("Файлы установленного приложения изменились во время подготовки")};
    }
    // The permissions the new executable gets.
    auto apply = InstallerPermissions(layout->target);
    if (!apply) {
      auto restarted = RestartPreviousApplication(*layout, ErrInstallerReadPermissions, token, job.Version);
      if (!restarted) return {true, Fail(errors::Join({ErrInstallerReadPermissions, restarted.error()}))};
      return {true, Fail(ErrInstallerReadPermissions)};
    }
    // The swap.
    return run.Replace(*apply);
  }();
  if (outcome.clearStage) {
    if (auto cleared = FinishInstallerStage(stage, token); !cleared) {
      outcome.result = outcome.result ? Status(Fail(cleared.error()))
                                      : Status(Fail(errors::Join({outcome.result.error(), cleared.error()})));
    }
  }
  (*lock)();
  return outcome.result;
}

}  // namespace

void SetInstallerTimingsForTesting(const InstallerTimings& t) {
  MutexLock lock(timingsMu);
  timings = t;
}

void CaptureInstallResult() {
  const std::string name(kInstallResultVariable);
  const char* value = std::getenv(name.c_str());
  std::string captured = value ? value : "";
  ::unsetenv(name.c_str());
  MutexLock lock(resultMu);
  if (captured.empty()) {
    installResult.reset();
  } else {
    installResult = std::move(captured);
  }
}

bool PendingLaunch() {
  MutexLock lock(resultMu);
  return installResult && (installResult->starts_with("confirm:") || installResult->starts_with("confirm-unflushed:"));
}

Status LaunchInstaller(const std::string& package, std::string_view version, const sha256::Digest& digest) {
  if (!ValidVersion(version) || ZeroDigest(digest)) {
    return Fail("Не указаны подписанная версия и контрольная сумма обновления");
  }
  auto layout = CurrentInstallerLayout();
  if (!layout) return Fail(layout.error());
  const std::string token = NewToken();
  const std::string stage = StageOf(*layout, token);
  // Held while the stage is filled, so that no start of the program takes it
  // for one left behind; the helper takes it over.
  auto lock = OpenUpdateLock(layout->target);
  if (!lock) return Fail(lock.error());
  const std::string installDir = fs::path(layout->target).parent_path().string();
  if (auto s = MakeInstallerStage(stage); !s) {
    if (errors::ErrnoOf(s.error()) == EPERM && !AttributeBlocker(layout->target)) {
      return Fail(StageNotPrivate(installDir, std::nullopt));
    }
    return Fail(StageFailure(s.error(), installDir, "Нет доступа к каталогу установки для обновления"));
  }
  auto fail = [&stage](Error err) -> std::unexpected<Error> {
    RemoveStage(stage);
    return Fail(std::move(err));
  };
  // A disk that shows its own rights cannot keep the stage private.
  if (struct stat st{}; ::lstat(stage.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return fail(StageNotPrivate(installDir, st.st_mode));
  }
  auto copied = CopyInstallerFile(In(stage, "download"), package, 0600);
  if (!copied) return fail(StageFailure(copied.error(), installDir, "Не удалось подготовить копию пакета"));
  if (*copied != digest) return fail(Error("Контрольная сумма пакета изменилась после скачивания"));
  const std::string helper = In(stage, kHelperName);
  auto helperCopy = CopyInstallerFile(helper, layout->executable, 0700);
  if (!helperCopy)
    return fail(StageFailure(helperCopy.error(), installDir, "Не удалось подготовить помощник установки"));
  InstallerJob job{fs::path(layout->target).filename().string(), std::string(version), {}, ::getpid()};
  for (unsigned char b : digest) job.SHA256.push_back(b);
  (*lock)();
  if (auto s = StartInstallerHelper(helper, stage, job); !s) return fail(s.error());
  return {};
}

Status CheckInstallFolder(int64_t packageSize) {
  auto layout = CurrentInstallerLayout();
  if (!layout) return Fail(layout.error());
  const std::string dir = fs::path(layout->target).parent_path().string();
  struct stat folder {};
  struct stat installed {};
  if (::stat(dir.c_str(), &folder) != 0)
    return Fail(StageFailure(errors::FromErrno("stat", dir), dir, "Папка программы недоступна"));
  if (::lstat(layout->target.c_str(), &installed) != 0) {
    return Fail(StageFailure(errors::FromErrno("stat", layout->target), dir, "Файл программы недоступен"));
  }
  // An attribute stops the rename over the program or the stage's removal
  // for everyone, root too: that, not the rights, is what people are told.
  if (auto blocked = AttributeBlocker(layout->target)) {
    return Fail("Обновление не может заменить программу: " + *blocked);
  }
  // New entries (the stage, the lock) and the rename over the program: in a
  // sticky folder only the program's or the folder's owner may replace it.
  const uid_t self = ::geteuid();
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) {
      return Fail(StageFailure(errors::FromErrno(EROFS, "access", dir), dir, "Обновление не может заменить программу"));
    }
    return Fail(NoRightsIn(dir));
  }
  if ((folder.st_mode & S_ISVTX) != 0 && self != 0 && self != folder.st_uid && self != installed.st_uid) {
    return Fail(NoRightsIn(dir));
  }
  struct statvfs fsInfo {};
  if (::statvfs(dir.c_str(), &fsInfo) == 0) {
    const auto room = static_cast<long double>(fsInfo.f_bavail) * static_cast<long double>(fsInfo.f_frsize);
    const int64_t needed = packageSize + static_cast<int64_t>(installed.st_size);
    if (room < static_cast<long double>(needed)) return Fail(NoRoomIn(dir, needed - static_cast<int64_t>(room)));
  }
  // Another update of this installation at work, or a disk that would not
  // keep the lock file private.
  if (auto s = ProbeUpdateLock(layout->target); !s) return s;
  // The stage must be private too: one is made, judged and removed.
  return ProbePrivateStage(dir);
}

Handled RecoverInterruptedInstall() {
  {
    MutexLock lock(resultMu);
    if (installResult) return {false, {}};  // started by a helper: ConfirmLaunch settles it
  }
  auto layout = CurrentInstallerLayout();
  if (!layout) return {false, {}};
  const std::string installDir = fs::path(layout->target).parent_path().string();
  std::vector<std::pair<std::string, std::string>> stages;  // path, token
  std::error_code ec;
  for (fs::directory_iterator it(installDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagePrefix)) continue;
    const std::string token = name.substr(kStagePrefix.size());
    if (ValidToken(token)) stages.emplace_back(it->path().string(), token);
  }
  if (stages.empty()) return {false, {}};
  // A helper at work, or an install being staged, holds the lock: it is
  // theirs to finish. A lock that cannot be taken (a disk error) is told.
  auto lock = OpenUpdateLock(layout->target);
  if (!lock) {
    const int code = errors::ErrnoOf(lock.error());
    if (code == EAGAIN || code == EACCES) return {false, {}};
    Error note = errors::WithCause(
        lock.error().Text() + ". Незавершённая установка обновления будет завершена при следующем запуске",
        lock.error());
    MutexLock guard(resultMu);
    recoveryNote = note;
    return {false, Fail(std::move(note))};
  }
  std::optional<std::pair<std::string, std::string>> rolledBack;  // token, version
  std::string_view rollbackAction = "rollback-interrupted";
  std::vector<Error> kept;
  for (const auto& [path, token] : stages) {
    Settled settled = SettleStage(path, token, layout->target);
    if (settled.kind == Settled::kRolledBack) {
      rolledBack.emplace(token, ValidVersion(settled.version) ? settled.version : "0.0.0");
      if (!settled.result) {
        // Told by the version started in this one's place.
        const int code = errors::ErrnoOf(settled.result.error());
        rollbackAction = code == ENOSPC || code == EDQUOT ? "rollback-interrupted-full" : "rollback-interrupted-disk";
      }
    } else if (settled.kind == Settled::kKept && settled.retry) {
      // This process is the unconfirmed new version, and runs: the page
      // says so, and what the next start will do.
      kept.push_back(errors::WithCause(settled.result.error().Text() +
                                           ". Запущена новая версия, её установка не завершена: при следующем запуске "
                                           "программа снова попробует вернуть предыдущую версию",
                                       settled.result.error()));
    } else if (settled.kind == Settled::kKept) {
      kept.push_back(settled.result.error());
    }
  }
  (*lock)();
  if (rolledBack) {
    // This process is the version taken back: the previous one starts in its
    // place and reports the rollback on its first poll.
    auto started = StartVersion(*layout, rollbackAction, rolledBack->first, rolledBack->second);
    if (!started) {
      return {false, Fail(errors::WithCause("Предыдущая версия восстановлена. Запустите её вручную", started.error()))};
    }
    started->Detach();
    return {true, {}};
  }
  if (!kept.empty()) {
    Error note = errors::Join(std::move(kept));
    {
      MutexLock guard(resultMu);
      recoveryNote = note;
    }
    return {false, Fail(std::move(note))};
  }
  return {false, {}};
}

Handled HandleInstaller(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kInstallerArgument) return {false, {}};
  if (args.size() > 1) return {true, Fail("Некорректный запуск помощника обновления")};
  return {true, RunInstallerHelper(STDIN_FILENO, STDOUT_FILENO)};
}

Status ConfirmLaunch(std::string_view running) {
  std::optional<std::string> value;
  {
    MutexLock lock(resultMu);
    value = std::move(installResult);
    installResult.reset();
    // What the start's settling of a left stage could not do, told once.
    if (!value && recoveryNote) {
      Error note = std::move(*recoveryNote);
      recoveryNote.reset();
      return Fail(std::move(note));
    }
  }
  if (!value) return {};

  std::vector<std::string_view> fields;
  std::string_view rest = *value;
  while (true) {
    std::size_t colon = rest.find(':');
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (fields.size() != 4 || !ValidToken(fields[1]) || !ValidVersion(fields[2])) {
    return Fail("Не удалось прочитать состояние установки обновления");
  }
  int64_t helperPid = 0;
  bool pidOK = !fields[3].empty() && fields[3].size() <= 18;
  for (char c : fields[3]) {
    if (c < '0' || c > '9') pidOK = false;
  }
  if (pidOK) helperPid = std::stoll(std::string(fields[3]));
  if (!pidOK || helperPid <= 1) return Fail("Не удалось определить помощник обновления");
  (void)helperPid;

  auto layout = CurrentInstallerLayout();
  if (!layout) return Fail(layout.error());
  const std::string token(fields[1]);
  const std::string stage = StageOf(*layout, token);
  const InstallerTimings t = Timings();
  auto cleanup = [&] {
    auto settleIfFree = [stage, token, target = layout->target] {
      auto lock = OpenUpdateLock(target);
      if (!lock) return false;
      (void)SettleStage(stage, token, target);  // what is kept stays for the next start
      return true;
    };
    CleanupFromApplication(stage, token, settleIfFree, t.cleanup, t.cleanupTick);
  };

  const std::string_view action = fields[0];
  if (action == "confirm" || action == "confirm-unflushed") {
    // The helper that started this process may have ended since (or died):
    // the stage, private to this user, and its record of the install are
    // what prove the start, whoever the parent is now.
    const Error mismatch("Запуск обновления не соответствует версии или задаче установки");
    if (fields[2] != running) return Fail(mismatch);
    if (auto s = CheckInstallerStage(stage); !s) return Fail(errors::WithCause(mismatch.Text(), s.error()));
    auto job = ReadInstallerMarker(stage, "installing");
    if (!job || *job != token + ":" + std::string(fields[2])) return Fail(mismatch);
    if (auto written = WriteInstallerMarker(stage, "confirmed", token + ":" + std::string(fields[2])); !written) {
      // The helper puts the previous version back once its wait for the
      // confirmation ends.
      const std::string dir = fs::path(layout->target).parent_path().string();
      return Fail(errors::WithCause(
          "Не удалось подтвердить запуск новой версии: новая версия запустилась, но не "
          "смогла записать подтверждение: " +
              FolderTrouble(written.error(), dir) + ". Прежняя версия будет восстановлена автоматически",
          written.error()));
    }
    cleanup();
    if (action == "confirm-unflushed") {
      const std::string dir = fs::path(layout->target).parent_path().string();
      return Fail(errors::Tagged(
          fmt::format("Новая версия установлена и запущена, но папку программы не удалось записать на диск: "
                      "ошибка диска в папке программы «{}». Проверьте диск: после сбоя питания может "
                      "вернуться прежняя версия",
                      dir),
          {ErrConfirmedWithWarning}, {}));
    }
    return {};
  }
  if (action == "rollback") {
    cleanup();
    return Fail("Новая версия не запустилась. Предыдущая версия восстановлена");
  }
  const std::string installDir = fs::path(layout->target).parent_path().string();
  if (action == "rollback-interrupted") {
    // A start of the program found the helper gone before the new version
    // had confirmed: it never ran to the end, so it did not "fail to start".
    cleanup();
    return Fail("Установка обновления была прервана. Предыдущая версия восстановлена");
  }
  if (action == "rollback-interrupted-disk" || action == "rollback-interrupted-full") {
    cleanup();
    const bool full = action == "rollback-interrupted-full";
    return Fail(fmt::format(
        "Установка обновления была прервана. Предыдущая версия восстановлена. {} в папке программы «{}»: {}",
        full ? "Недостаточно места на диске" : "Ошибка диска", installDir,
        full ? "освободите место, проверьте, что программа запускается, и повторите обновление"
             : "проверьте диск, проверьте, что программа запускается, и повторите обновление"));
  }
  if (action == "rollback-unconfirmed-full") {
    cleanup();
    return Fail(fmt::format(
        "Новая версия запустилась, но не смогла подтвердить запуск: недостаточно места на диске в папке программы "
        "«{}». Предыдущая версия восстановлена. Освободите место и повторите обновление",
        installDir));
  }
  if (action == "rollback-busy") {
    cleanup();
    // What stops the change is told where it can be found.
    if (auto blocked = AttributeBlocker(layout->target)) {
      return Fail("Файл приложения занят или недоступен. Запущена установленная версия: " + *blocked);
    }
    return Fail("Файл приложения занят или недоступен. Запущена установленная версия");
  }
  if (action == "rollback-disk") {
    cleanup();
    return Fail(
        fmt::format("Файл приложения занят или недоступен. Запущена установленная версия. Ошибка диска в "
                    "папке программы «{}»: проверьте диск и повторите обновление",
                    installDir));
  }
  if (action == "rollback-full") {
    cleanup();
    return Fail(
        fmt::format("Файл приложения занят или недоступен. Запущена установленная версия. Недостаточно "
                    "места на диске в папке программы «{}»: освободите место и повторите обновление",
                    installDir));
  }
  if (action == "rollback-access") {
    cleanup();
    return Fail("Не удалось сохранить права доступа. Запущена установленная версия");
  }
  return Fail("Неизвестный результат установки обновления");
}

}  // namespace veltrin::selfupdate
