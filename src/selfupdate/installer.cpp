#include "selfupdate/installer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/random.hpp"
#include "filelock/filelock.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/stage.hpp"

namespace veltrin::selfupdate {

const Error ErrInstallerMoveOld("Не удалось переместить прежнюю версию в резервную копию");
const Error ErrInstallerReadPermissions("Не удалось прочитать права доступа установленной версии");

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

bool ValidVersion(std::string_view v) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      if (++run > 6) return false;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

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

void RemoveStage(const std::string& stage) {
  std::error_code ec;
  fs::remove_all(stage, ec);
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
  }
  auto started = StartVersion(layout, action, token, version);
  if (!started) return Fail(started.error());
  started->Detach();
  return {};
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
  std::pair<bool, Status> LaunchUpdated() {
    auto started = StartVersion(layout, "confirm", token, version);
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

  Outcome Restore(const std::string& previous, const Error& reason) {
    if (!files::MoveNoReplace(previous, layout.target)) {
      return {false, Fail("Не удалось вернуть предыдущую версию. Резервная копия сохранена")};
    }
    if (!RestartPreviousApplication(layout, reason, token, version)) {
      return {true, Fail("Предыдущая версия восстановлена. Запустите её вручную")};
    }
    return {true, Fail(reason)};
  }

  Outcome Replace(const ApplyPermissions& apply) {
    const std::string previous = In(stage, "previous");
    const std::string next = In(stage, "download");
    const std::string rejected = In(stage, "rejected");
    struct stat st {};
    if (::lstat(previous.c_str(), &st) == 0 || errno != ENOENT) {
      return {false, Fail("Место для резервной копии обновления занято")};
    }
    if (!files::MoveNoReplace(layout.target, previous)) {
      auto restarted = RestartPreviousApplication(layout, ErrInstallerMoveOld, token, version);
      if (!restarted) return {true, Fail(errors::Join({ErrInstallerMoveOld, restarted.error()}))};
      return {true, Fail(ErrInstallerMoveOld)};
    }
    if (!files::MoveNoReplace(next, layout.target))
      return Restore(previous, Error("Не удалось установить новую версию"));

    std::pair<bool, Status> launched;
    if (auto applied = apply(layout.target); !applied) {
      launched = {true, Fail("Не удалось сохранить права доступа к новой версии")};
    } else {
      launched = LaunchUpdated();
    }
    auto [notRunning, result] = std::move(launched);
    if (result) return {true, {}};
    if (notRunning) {
      if (!files::MoveNoReplace(layout.target, rejected)) {
        return {false, Fail("Не удалось убрать новую версию. Прежняя версия в резервной копии")};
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

  // 3-5. The stage, the installation and the application that started us.
  if (auto s = CheckInstallerStage(stage); !s) return refuse(s.error());
  const fs::path installDir = self.parent_path().parent_path();
  auto layout = InstallationAt((installDir / job.Target).string());
  if (!layout) return refuse(layout.error());
  auto parent = WatchInstallerParent(static_cast<pid_t>(job.Parent), layout->target);
  if (!parent) return refuse(parent.error());

  // The update lock, held until the helper ends.
  const std::string lockPath = (installDir / kLockName).string();
  struct stat lockInfo {};
  if (::lstat(lockPath.c_str(), &lockInfo) == 0 && !S_ISREG(lockInfo.st_mode)) {
    return refuse(Error("Путь блокировки обновления занят"));
  }
  auto lock = filelock::Open(lockPath);
  if (!lock) return refuse(Error("Не удалось получить исключительный доступ для обновления"));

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
  if (outcome.clearStage) FinishInstallerStage(stage, token);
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
  return installResult && installResult->starts_with("confirm:");
}

Status LaunchInstaller(const std::string& package, std::string_view version, const sha256::Digest& digest) {
  if (!ValidVersion(version) || ZeroDigest(digest)) {
    return Fail("Не указаны подписанная версия и контрольная сумма обновления");
  }
  auto layout = CurrentInstallerLayout();
  if (!layout) return Fail(layout.error());
  const std::string token = NewToken();
  const std::string stage = StageOf(*layout, token);
  if (auto s = MakeInstallerStage(stage); !s) {
    return Fail(errors::WithCause("Нет доступа к каталогу установки для обновления: " + s.error().Text(), s.error()));
  }
  auto fail = [&stage](Error err) -> std::unexpected<Error> {
    RemoveStage(stage);
    return Fail(std::move(err));
  };
  auto copied = CopyInstallerFile(In(stage, "download"), package, 0600);
  if (!copied) {
    return fail(errors::WithCause("Не удалось подготовить копию пакета: " + copied.error().Text(), copied.error()));
  }
  if (*copied != digest) return fail(Error("Контрольная сумма пакета изменилась после скачивания"));
  const std::string helper = In(stage, kHelperName);
  auto helperCopy = CopyInstallerFile(helper, layout->executable, 0700);
  if (!helperCopy) {
    return fail(errors::WithCause("Не удалось подготовить помощник установки: " + helperCopy.error().Text(),
                                  helperCopy.error()));
  }
  InstallerJob job{fs::path(layout->target).filename().string(), std::string(version), {}, ::getpid()};
  for (unsigned char b : digest) job.SHA256.push_back(b);
  if (auto s = StartInstallerHelper(helper, stage, job); !s) return fail(s.error());
  return {};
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

  auto layout = CurrentInstallerLayout();
  if (!layout) return Fail(layout.error());
  const std::string token(fields[1]);
  const std::string stage = StageOf(*layout, token);
  const InstallerTimings t = Timings();
  auto cleanup = [&] { CleanupFromApplication(stage, token, t.cleanup, t.cleanupTick); };

  const std::string_view action = fields[0];
  if (action == "confirm") {
    if (fields[2] != running || helperPid != ::getppid()) {
      return Fail("Запуск обновления не соответствует версии или задаче установки");
    }
    if (auto s = CheckInstallerStage(stage); !s) return s;
    if (!WriteInstallerMarker(stage, "confirmed", token + ":" + std::string(fields[2]))) {
      return Fail("Не удалось подтвердить запуск новой версии");
    }
    cleanup();
    return {};
  }
  if (action == "rollback") {
    cleanup();
    return Fail("Новая версия не запустилась. Предыдущая версия восстановлена");
  }
  if (action == "rollback-busy") {
    cleanup();
    return Fail("Файл приложения занят или недоступен. Запущена установленная версия");
  }
  if (action == "rollback-access") {
    cleanup();
    return Fail("Не удалось сохранить права доступа. Запущена установленная версия");
  }
  return Fail("Неизвестный результат установки обновления");
}

}  // namespace veltrin::selfupdate
