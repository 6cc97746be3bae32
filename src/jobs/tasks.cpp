/*
 * Turns the request that a module run in the background for a profile into a registered scheduler
 * task, and reports or removes that task. A module and profile become a job with a stable name;
 * the scheduler tool is then asked for the stored definition, which is compared with the wanted
 * one and replaced only when it differs. Changes hold one process-wide lock from that query to the
 * end of the change, while Enabled only reads and takes no lock. The tool is reached through the
 * runner in the environment, whose exit codes travel inside errors so that "no such task" can be
 * told from a real failure. The free functions at the end use one scheduler made on first use.
 */
#include "jobs/tasks.hpp"

#include <unistd.h>

#include <memory>

#include <fmt/format.h>

#include <sys/stat.h>

#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/sentence.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "jobs/folder_judge.hpp"
#include "jobs/system_profile.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::jobs {

const Error ErrUnsupported("фоновые задания доступны на Windows и macOS");
// Shared by all TaskScheduler objects in the process, so two changes cannot interleave between
// reading a task and writing it. It does not hold back other processes.
Mutex changeMu;

namespace {

// What a person can do when the scheduler itself fails: it is a system
// service the administrator installs and starts.
constexpr std::string_view kSchedulerRemedy =
    "Попросите администратора проверить, что планировщик заданий установлен и его служба запущена, затем повторите.";

// Fixed: builds must find the tasks an earlier build registered.
constexpr std::string_view kTaskPrefix = "ru.veltrin.";

// The id becomes part of the task name and of the unquoted --worker argument, so it is kept to
// lowercase letters, digits and hyphens. A leading hyphen is refused: "a-1" passes, "-a" does not.
bool validBackupID(std::string_view id) {
  if (id.empty() || id.size() > 63) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

std::string taskPath(const job& j) { return "\\" + j.name; }

Result<std::string> jobExecutable(std::string_view executable) {
  auto clean = cleanAbsolutePath(executable);
  if (!clean) return Fail(errors::Wrap(clean.error(), "путь к приложению"));
  struct stat st {};
  // Checks only that a regular file is there. Whether others can change it is decided later, in
  // checkRunsSafely.
  if (::stat(clean->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("исполняемый файл приложения недоступен");
  }
  return clean;
}

// Whether nobody but root and this process's user can rename or replace
// what this process creates in `folder`, by the folder judge: the folders
// above it (their owners, their writers unless the sticky bit guards the
// entry, the file systems they lie on), and the folder itself (its owner, and
// its writers unless the sticky bit keeps them to their own entries, as in
// /tmp).
bool folderOutOfOthersReach(const std::string& folder) {
  auto clean = cleanAbsolutePath(folder);
  if (!clean) return false;
  const ChangeTrust trust{.users = {::geteuid()}, .strict = false};
  auto above = judgeFoldersAbove(*clean, trust);
  // Anything that cannot be judged counts as within others' reach, so an error here leads to false
  // just as a bad folder does.
  if (!above || !above->folder.empty()) return false;
  struct stat st {};
  if (::stat(clean->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trust.trusts(st.st_uid)) return false;
  auto who = ChangeJudge(trust).writersAt(*clean, st, true);
  return who && who->empty();
}

// A new folder, mode 0700, for one temporary task definition: in
// `tempFolder` when nobody else can touch it, else in /tmp.
Result<std::string> privateDefinitionFolder(const std::string& tempFolder) {
  std::string base = folderOutOfOthersReach(tempFolder) ? tempFolder : std::string("/tmp");
  if (base != tempFolder && !folderOutOfOthersReach(base)) {
    return Fail("временная папка доступна на запись другим пользователям");
  }
  std::string pattern = base + "/.veltrin-storage-XXXXXX";
  // mkdtemp replaces the X's in `pattern` itself and creates the folder with mode 0700, so after
  // success the string is the path of the new folder. The caller has to remove it.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(errors::FromErrno("mkdtemp", base));
  return pattern;
}

}  // namespace

// The profile "default" maps to plain "backup" and others get a suffix, so "nightly" gives
// "backup-nightly". BackupProfileID is the inverse.
Result<std::string> BackupModule(std::string_view id) {
  if (id == "default") return std::string("backup");
  if (!validBackupID(id)) return Fail("некорректный идентификатор профиля резервного копирования");
  return "backup-" + std::string(id);
}

std::optional<std::string> BackupProfileID(std::string_view module) {
  if (module == "backup") return std::string("default");
  constexpr std::string_view prefix = "backup-";
  if (!module.starts_with(prefix)) return std::nullopt;
  auto id = module.substr(prefix.size());
  // "backup-default" is refused because that profile already has the module name "backup";
  // accepting both would allow two tasks for one profile.
  if (id == "default" || !validBackupID(id)) return std::nullopt;
  return std::string(id);
}

// The length and digit checks come before the arithmetic, so windowsDefinition can later read the
// same positions unchecked. "23:59" passes, "24:00" gives h = 24 and fails, and "3:00" fails on
// its length.
bool ValidBackupTime(std::string_view v) {
  if (v.size() != 5 || v[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  int h = (v[0] - '0') * 10 + (v[1] - '0');
  int m = (v[3] - '0') * 10 + (v[4] - '0');
  return h <= 23 && m <= 59;
}

// Works on the text alone: links are not resolved and the path need not exist. "/a//b/./../c/"
// becomes "/a/c": empty and "." parts are dropped and ".." removes b. At the root ".." removes
// nothing, and a path with no parts left is "/".
Result<std::string> cleanAbsolutePath(std::string_view path) {
  const char* bad = "требуется абсолютный путь";
  if (path.empty() || path.front() != '/' || !text::ValidUTF8(path)) return Fail(bad);
  for (std::string_view rest = path; !rest.empty();) {
    auto d = text::DecodeRune(rest);
    rest.remove_prefix(d.size);
    // Control characters, DEL and the C1 range are refused, so no line break or tab gets into a
    // command line or definition by way of a path.
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) return Fail(bad);
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

// Needs the path from cleanAbsolutePath: "/srv/p" and "/srv/p/" must hash alike, or one profile
// would get two tasks. The name keeps 24 hex digits, 96 bits, of the SHA-256. Changing the prefix,
// the cleaning or the length would leave tasks registered under old names unfound.
std::string taskName(std::string_view module, std::string_view cleanedProfile) {
  auto sum = sha256::Sum(cleanedProfile);
  std::string hex = sha256::ToHex(sum).substr(0, 24);
  return fmt::format("{}storage.{}.{}", kTaskPrefix, module, hex);
}

// Leaves `at` empty and calendarOnly false; callers set them afterwards, having checked the time
// themselves.
Result<job> jobSpec(std::string_view module, std::string_view profile) {
  if (module != "archive" && !BackupProfileID(module)) return Fail("неизвестный модуль фонового задания");
  auto clean = cleanAbsolutePath(profile);
  if (!clean) return Fail(errors::Wrap(clean.error(), "каталог профиля"));
  job j;
  j.name = taskName(module, *clean);
  j.module = std::string(module);
  j.profile = *clean;
  return j;
}

// The number is kept as a payload beside the text, so exitCodeOf can read it without parsing the
// message. Code 5 is shown as 0x00000005.
Error exitCodeError(uint32_t code) {
  return errors::WithPayload(fmt::format("код завершения 0x{:08X}", code), exitCode{code});
}

Error exitCodeError(uint32_t code, std::string_view reason) {
  if (reason.empty()) return exitCodeError(code);
  return errors::WithPayload(fmt::format("код завершения 0x{:08X}: {}", code, reason),
                             exitCode{code, std::string(reason)});
}

std::string toolReason(std::string_view err) {
  // The last line the tool wrote, without the tool's own "ERROR: " mark.
  std::string_view line;
  // Blank lines are skipped, so a trailing line break does not hide the reason. Output with no
  // text leaves `line` empty, and exitCodeError then gives the code alone.
  for (std::string_view rest = err; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view one = text::TrimSpace(rest.substr(0, nl));
    if (!one.empty()) line = one;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (std::string_view mark : {"ERROR:", "Ошибка:", "ОШИБКА:"}) {
    if (line.starts_with(mark)) line = text::TrimSpace(line.substr(mark.size()));
  }
  // Room for a sentence with its remedy (Cyrillic letters take two bytes).
  constexpr size_t kShown = 1500;
  std::string out;
  // Copies whole characters, so the limit, counted in bytes, cannot cut one in half and the result
  // may pass it by a few bytes. Invalid bytes become U+FFFD and control characters become spaces,
  // which keeps the reason on one line.
  for (std::string_view rest = line; !rest.empty() && out.size() < kShown;) {
    auto d = text::DecodeRune(rest);
    const std::string_view piece = rest.substr(0, d.size);
    rest.remove_prefix(d.size);
    if (d.rune == text::kRuneError && piece.size() == 1) {
      out += "\uFFFD";
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out += ' ';
    } else {
      out += piece;
    }
  }
  if (out.size() >= kShown) out += "…";
  return out;
}

// The friendlier text is for the case where the limit on this call ran out while the caller's
// context is still live. If `ctx` itself has ended, the error goes back unchanged, so a cancelled
// request is not blamed on the scheduler.
Error schedulerLimitError(const Error& err, const Context& ctx, std::chrono::milliseconds limit) {
  if (!errors::Is(err, ErrDeadlineExceeded) || ctx.Err()) return err;
  return errors::WithUserText(err, fmt::format("планировщик заданий не ответил за {}", text::WaitedFor(limit)),
                              std::string(kSchedulerRemedy));
}

std::optional<uint32_t> exitCodeOf(const Error& err) {
  if (const auto* c = errors::As<exitCode>(err)) return c->code;
  return std::nullopt;
}

Result<std::string> runSystemTool(const Context& ctx, std::string_view systemFolder, std::string path,
                                  std::vector<std::string> argv) {
  if (systemFolder.empty()) {
    return Fail(errors::WithUserText(Error("не удалось определить системную папку Windows"),
                                     "не удалось найти папку системных программ", std::string(kSchedulerRemedy)));
  }
  platform::Command cmd;
  cmd.path = std::move(path);
  cmd.argv = std::move(argv);
  cmd.out = platform::Stream::kPipe;
  cmd.err = platform::Stream::kPipe;  // apart from the output, never mixed into the XML
  auto res = platform::Run(ctx, cmd);
  if (!res) {
    // An ended context is reported as such before the run's own error, which would otherwise read
    // as a scheduler that cannot start.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(errors::WithUserText(errors::WithCause("не удалось запустить системную команду", res.error()),
                                     "не удалось запустить планировщик заданий", std::string(kSchedulerRemedy)));
  }
  // A failing tool says why on its standard error: that reason is shown with
  // the exit code.
  const std::string reason = toolReason(res->err);
  // A signal is reported in the shell's way: signal 9 gives 137, shown as 0x00000089. An ordinary
  // exit code keeps its low byte, so 0x80070002 arrives as 2.
  if (res->exit.signal != 0) return Fail(exitCodeError(128u + static_cast<uint32_t>(res->exit.signal), reason));
  if (res->exit.code != 0) return Fail(exitCodeError(static_cast<uint32_t>(res->exit.code) & 0xFF, reason));
  return std::move(res->out);
}

commandRunner schtasksRunner(std::string systemFolder) {
  // The folder is captured by value because the runner outlives this call. Errors without an exit
  // code, such as a failure to start or a cancelled context, already have their text and pass
  // through unchanged.
  return [systemFolder](const Context& ctx, const std::vector<std::string>& args) -> Result<std::string> {
    std::vector<std::string> argv{"schtasks.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = runSystemTool(ctx, systemFolder, systemFolder + "/schtasks.exe", std::move(argv));
    if (!out) {
      if (const auto* c = errors::As<exitCode>(out.error())) {
        // The scheduler's own sentence, where it wrote one for people (a
        // folder of the user's that others can change, with what to do),
        // is shown as it is; an exit code and the tool's English are the
        // log's.
        if (text::HasCyrillic(c->reason)) return Fail(errors::WithUserText(out.error(), c->reason));
        return Fail(
            errors::WithUserText(out.error(), "планировщик заданий не выполнил запрос", std::string(kSchedulerRemedy)));
      }
    }
    return out;
  };
}

// Root gets the SID of SYSTEM, so isSystemUserID is true for root's own user tasks too. User 1000
// becomes "S-1-22-1-1000".
std::string userSID(uid_t euid) { return euid == 0 ? std::string("S-1-5-18") : fmt::format("S-1-22-1-{}", euid); }

Result<std::optional<windowsTaskState>> TaskScheduler::query(const Context& ctx, const job& j) const {
  auto out = env_.run(ctx, {"/query", "/tn", taskPath(j), "/xml", "/hresult"});
  if (!out) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto code = exitCodeOf(out.error());
    // Both forms mean "file not found": the full HRESULT, and its low byte, which is what is left
    // after runSystemTool masks the code. An empty optional is therefore a successful answer that
    // the task does not exist, while other failures stay errors.
    if (code && (*code == 0x80070002u || *code == 2)) return std::optional<windowsTaskState>();
    return Fail(errors::WrapShown(out.error(), "проверка задания Windows", "проверка фонового задания"));
  }
  auto st = parseWindowsTask(windowsXMLText(*out));
  if (!st) {
    return Fail(errors::WithUserText(st.error(), "не удалось прочитать состояние фонового задания",
                                     std::string(kSchedulerRemedy)));
  }
  return std::optional<windowsTaskState>(std::move(*st));
}

// A task that does not exist is simply not enabled. Failing to ask the scheduler is an error,
// never `false`.
Result<bool> TaskScheduler::Enabled(const Context& ctx, std::string_view module, std::string_view profile) const {
  auto j = jobSpec(module, profile);
  if (!j) return Fail(j.error());
  auto st = query(ctx, *j);
  if (!st) return Fail(st.error());
  return st->has_value() && (*st)->isEnabled();
}

// Archive tasks belong to the user, so the backup check is not run for them. For a backup the
// validator's answer selects the account, and its failure stops the change.
Result<bool> TaskScheduler::decideSystem(const job& j, const std::string& executable) const {
  if (j.module == "archive") return false;
  return env_.validateBackupWorker(executable, j.profile);
}

Status TaskScheduler::checkRunsSafely(const job& j, const std::string& executable, const std::string& userID) const {
  // Root's tasks, its own user tasks included, run as root: a program that
  // anyone else could change would be that user's command as root, and an
  // archive profile that anyone else could change would be that user's
  // settings (the server root's worker connects to) and folders.
  if (!isSystemUserID(userID)) return {};
  // A check supplied by the environment replaces the built-in one.
  auto s = env_.checkRootExecutable ? env_.checkRootExecutable(executable) : trustedExecutablePath(executable);
  if (!s) {
    return Fail(errors::Wrap(s.error(),
                             "задание от имени администратора может запускать только приложение, которое не могут "
                             "изменить другие пользователи"));
  }
  if (j.module == "archive") {
    return env_.checkRootProfile ? env_.checkRootProfile(j.profile) : trustedArchiveProfile(j.profile);
  }
  return {};
}

// The user's SID is looked up only for a user task, so failing to find it cannot stop a system
// one.
Result<std::string> TaskScheduler::userIDFor(bool system) const {
  if (system) return std::string("S-1-5-18");
  auto sid = env_.currentUserSID();
  if (!sid) {
    return Fail(
        errors::WithUserText(errors::WithCause("не удалось определить текущую учётную запись Windows", sid.error()),
                             "не удалось определить текущую учётную запись"));
  }
  return sid;
}

// Compares what parseWindowsTask reads back: program, arguments, time of day and kind of account.
// A difference in triggers through calendarOnly is not seen, so it does not cause a rewrite by
// itself.
bool TaskScheduler::matches(const windowsTaskState& st, const job& j, const std::string& executable,
                            const std::string& userID) const {
  // The account kind of the UserId the definition would carry: root's own
  // user task carries SYSTEM's id as well.
  return st.Command == executable && st.Args == workerArguments(j.module, j.profile) && st.hasSchedule(j) &&
         st.isSystem() == isSystemUserID(userID);
}

// Replaces whatever is stored under the name. Callers hold changeMu and have already run
// checkRunsSafely for this executable and account.
Status TaskScheduler::install(const Context& ctx, const job& j, const std::string& executable, bool system) const {
  auto userID = userIDFor(system);
  if (!userID) return Fail(userID.error());
  std::string definition = windowsDefinition(j, executable, *userID, system, Moment::Now().Unix());
  // A user task's definition waits for the tool in a folder of its own that
  // nobody else can enter, rename or replace: the temporary folder may be
  // another user's (sudo -E), and the tool may run as root.
  std::string folder = j.profile;
  if (!system) {
    auto made = privateDefinitionFolder(env_.tempFolder);
    if (!made)
      return Fail(
          errors::WrapShown(made.error(), "подготовка определения задания Windows", "подготовка фонового задания"));
    folder = *made;
  }
  // Declared before the guard for the file so that it is destroyed after it: rmdir succeeds only
  // on an empty folder, so the definition has to go first. For a system task the folder is the
  // profile itself, and the empty path keeps it from being touched.
  struct RemoveFolder {
    std::string p;
    ~RemoveFolder() {
      if (!p.empty()) ::rmdir(p.c_str());  // a leftover empty folder is harmless
    }
  } removeFolder{system ? std::string() : folder};
  std::string path = folder + "/" + files::TempName(".veltrin-storage-*.xml");
  // The file is created new, never opened over an existing one, and only its owner can read it.
  auto file = files::CreateExclusive(path, 0600);
  if (!file) {
    return Fail(
        errors::WrapShown(file.error(), "подготовка определения задания Windows", "подготовка фонового задания"));
  }
  struct Remove {
    std::string p;
    ~Remove() { (void)files::Remove(p); }  // a leftover temporary name is harmless
  } remove{path};
  // Close is called even after a failed write, and its own error counts too, since data can be
  // refused as late as that. The file must be complete and closed before the tool reads it.
  auto w = file->Write(definition);
  auto c = file->Close();
  if (!w || !c) {
    std::vector<Error> errs;
    if (!w) errs.push_back(w.error());
    if (!c) errs.push_back(c.error());
    return Fail(errors::WrapShown(errors::Join(std::move(errs)), "запись определения задания Windows",
                                  "подготовка фонового задания"));
  }
  // /f replaces an existing task without asking; there is nobody to answer a prompt here.
  std::vector<std::string> args = {"/create", "/tn", taskPath(j), "/xml", path, "/f"};
  if (system) {
    args.push_back("/ru");
    args.push_back("SYSTEM");
  }
  auto out = env_.run(ctx, args);
  if (!out) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(errors::WrapShown(out.error(), "регистрация задания Windows", "регистрация фонового задания"));
  }
  return {};
}

Status TaskScheduler::SetEnabledAt(const Context& ctx, std::string_view module, std::string_view profile,
                                   std::string_view executable, std::string_view at, bool enabled,
                                   bool calendarOnly) const {
  auto j = jobSpec(module, profile);
  if (!j) return Fail(j.error());
  // A time makes sense only for a backup module. Left empty, it stays empty in the job, which
  // means 03:00 to both windowsDefinition and hasSchedule.
  if (!at.empty()) {
    if (!BackupProfileID(j->module) || !ValidBackupTime(at)) {
      return Fail("укажите время резервного копирования в формате ЧЧ:ММ");
    }
    j->at = std::string(at);
  }
  j->calendarOnly = calendarOnly;
  std::string exe;
  // The program is looked at only when enabling, so a task can still be removed after the
  // application has been deleted or moved.
  if (enabled) {
    auto e = jobExecutable(executable);
    if (!e) return Fail(e.error());
    exe = *e;
  }
  MutexLock lock(changeMu);
  // Waiting for the lock may have outlasted the request, so the context is checked again before
  // the scheduler is asked.
  if (auto s = ctx.Check(); !s) return s;
  auto st = query(ctx, *j);
  if (!st) return Fail(st.error());
  if (enabled) {
    auto system = decideSystem(*j, exe);
    if (!system) return Fail(system.error());
    auto userID = userIDFor(*system);
    if (!userID) return Fail(userID.error());
    // Comes before the comparison, so even a task that already matches is refused if its program
    // or profile no longer passes.
    if (auto s = checkRunsSafely(*j, exe, *userID); !s) return s;
    // A matching task that was switched off falls through to install, whose definition is always
    // written as enabled.
    if (st->has_value() && (*st)->isEnabled() && matches(**st, *j, exe, *userID)) return {};
    return install(ctx, *j, exe, *system);
  }
  // Disabling means deleting, and a task that is already gone counts as success.
  if (!st->has_value()) return {};
  auto del = env_.run(ctx, {"/delete", "/tn", taskPath(*j), "/f"});
  if (del) return {};
  if (auto e = ctx.Err()) return Fail(*e);
  // The deletion may have failed because someone else removed the task after the first query. If a
  // second query finds nothing, the goal is reached; otherwise the deletion's own error is
  // reported, not the query's.
  auto again = query(ctx, *j);
  if (again && !again->has_value()) return {};
  return Fail(errors::WrapShown(del.error(), "удаление задания Windows", "удаление фонового задания"));
}

// The empty time stands for the daily default, and the definition keeps its registration trigger,
// so a newly enabled task also runs at once.
Status TaskScheduler::SetEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                                 std::string_view executable, bool enabled) const {
  return SetEnabledAt(ctx, module, profile, executable, "", enabled, false);
}

Result<bool> TaskScheduler::RebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                                std::string_view executable, std::string_view at) const {
  // Unlike SetEnabledAt, a time is required here: an empty one fails ValidBackupTime.
  if (!BackupProfileID(module) || !ValidBackupTime(at)) return Fail("некорректное расписание резервного копирования");
  return rebindEnabled(ctx, module, profile, executable, at);
}

Result<bool> TaskScheduler::RebindEnabledArchive(const Context& ctx, std::string_view profile,
                                                 std::string_view executable) const {
  return rebindEnabled(ctx, "archive", profile, executable, "");
}

// Moves an existing task to this executable and time without ever switching one on: a missing or
// disabled task gives `false` and stays as it is. `true` means the task is enabled and now
// matches, whether or not it had to be rewritten.
Result<bool> TaskScheduler::rebindEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                                          std::string_view executable, std::string_view at) const {
  auto j = jobSpec(module, profile);
  if (!j) return Fail(j.error());
  auto exe = jobExecutable(executable);
  if (!exe) return Fail(exe.error());
  MutexLock lock(changeMu);
  if (auto s = ctx.Check(); !s) return Fail(s.error());
  j->at = std::string(at);
  auto st = query(ctx, *j);
  if (!st) return Fail(st.error());
  if (!st->has_value() || !(*st)->isEnabled()) return false;
  auto system = decideSystem(*j, *exe);
  if (!system) return Fail(system.error());
  auto userID = userIDFor(*system);
  if (!userID) return Fail(userID.error());
  if (auto s = checkRunsSafely(*j, *exe, *userID); !s) return Fail(s.error());
  if (matches(**st, *j, *exe, *userID)) return true;
  // The rewrite is not a new request to run, so the registration trigger is left out and the next
  // run waits for the schedule.
  j->calendarOnly = true;
  if (auto s = install(ctx, *j, *exe, *system); !s) return Fail(s.error());
  return true;
}

// The two root checks are not assigned here, so checkRunsSafely uses its built-in ones.
TaskEnvironment ProcessTaskEnvironment() {
  auto folders = platform::KnownFolders::FromProcess();
  TaskEnvironment env;
  env.run = schtasksRunner(folders.System());
  env.validateBackupWorker = [](const std::string& exe, const std::string& profile) {
    return ValidateBackupWorker(exe, profile);
  };
  env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
  env.tempFolder = folders.Temp();
  return env;
}

namespace {
const TaskScheduler& processScheduler() {
  // Built once, on the first call and safely across threads, so the folders found then serve until
  // the process ends.
  static const TaskScheduler s(ProcessTaskEnvironment());
  return s;
}
}  // namespace

Result<bool> Enabled(const Context& ctx, std::string_view module, std::string_view profile) {
  return processScheduler().Enabled(ctx, module, profile);
}
Status SetEnabledAt(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                    std::string_view at, bool enabled, bool calendarOnly) {
  return processScheduler().SetEnabledAt(ctx, module, profile, executable, at, enabled, calendarOnly);
}
Status SetEnabled(const Context& ctx, std::string_view module, std::string_view profile, std::string_view executable,
                  bool enabled) {
  return processScheduler().SetEnabled(ctx, module, profile, executable, enabled);
}
Result<bool> RebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                 std::string_view executable, std::string_view at) {
  return processScheduler().RebindEnabledBackup(ctx, module, profile, executable, at);
}
Result<bool> RebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable) {
  return processScheduler().RebindEnabledArchive(ctx, profile, executable);
}

}  // namespace veltrin::jobs
