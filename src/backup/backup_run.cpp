#include "backup/backup_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/copy_pipeline.hpp"
#include "backup/local_path.hpp"
#include "backup/pack_install.hpp"
#include "core/mutex.hpp"
#include "core/quote.hpp"
#include "platform/rooted_dir.hpp"

namespace veltrin::backup {

namespace {

Error wrapped(std::string prefix, const Error& cause) {
  return errors::WithCause(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

// Whether `chosen` (links followed) is still the folder `root` holds.
Status sameFolderStill(const platform::RootedDir& root, const std::string& chosen) {
  const Error gone(fmt::format("каталог резервной копии стал недоступен: {}", text::Quote(chosen)));
  struct stat held {
  }, named{};
  if (::fstat(root.fd(), &held) != 0) return Fail(errors::WithCause(gone.Text(), errors::FromErrno("fstat", chosen)));
  if (::stat(chosen.c_str(), &named) != 0) {
    return Fail(errors::WithCause(gone.Text(), errors::FromErrno("stat", chosen)));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return Fail(gone);
  return {};
}

// The destination folders (absolute, links resolved) that have a run in
// progress in this process.
class activeRuns {
 public:
  // Registers `dir` unless it is there already (one load-or-store).
  bool add(const std::string& dir) {
    MutexLock lock(mu_);
    return dirs_.insert(dir).second;
  }
  void remove(const std::string& dir) {
    MutexLock lock(mu_);
    dirs_.erase(dir);
  }

 private:
  Mutex mu_;
  std::set<std::string> dirs_ VELTRIN_GUARDED_BY(mu_);
};

activeRuns& active() {
  static activeRuns runs;
  return runs;
}

// Creates `dir` and every missing folder above it with mode 0700.
// `path` relative to `base` ("" for `base` itself); both absolute and
// lexically clean. A path outside `base` is an error.
Result<std::string> relativeBelow(const std::string& base, const std::string& path) {
  std::string b = base;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (path == b) return std::string();
  const std::string prefix = b == "/" ? b : b + "/";
  if (!path.starts_with(prefix)) return Fail("каталог копии " + path + " лежит вне " + b);
  return path.substr(prefix.size());
}

Status makeAll(const std::string& dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int code = errno;
    struct stat st {};
    if (code == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(errors::FromErrno(code == EEXIST ? ENOTDIR : code, "mkdir", part));
  }
  return {};
}

bool sameDump(const std::optional<DatabaseBackup>& a, const std::optional<DatabaseBackup>& b) {
  if (!a || !b) return !a && !b;
  const std::vector<std::string> none;
  return a->status == b->status && a->createdAt == b->createdAt && a->paths.value_or(none) == b->paths.value_or(none);
}

}  // namespace

std::string RunResult::Warning() const {
  std::vector<std::string> parts;
  if (portableFiles > 0) {
    parts.push_back(
        fmt::format("Файлов с точкой в конце имени файла или папки: {}. Они сохранены отдельно. Инструкция по "
                    "восстановлению в {}/RESTORE.txt.",
                    portableFiles, kDottedFolder));
  }
  if (!databaseBackup) {
    parts.emplace_back("Сервер не сообщил, есть ли копия БД и когда она создана.");
  } else if (databaseBackup->status == "stale") {
    parts.emplace_back("Не удалось создать свежую копию БД. Сервер использовал предыдущую копию.");
  }
  if (unverifiedFiles > 0) parts.push_back(fmt::format("Без проверки по контрольной сумме: {}.", unverifiedFiles));
  return fmt::format("{}", fmt::join(parts, " "));
}

std::pair<RunResult, Status> RunWithOptions(const Context& ctx, std::string_view server, const std::string& accessCode,
                                            const std::string& destination, const RunOptions& options) {
  return RunWithOptions(ctx, server, accessCode, destination, options, RunEnvironment{});
}

namespace {

std::pair<RunResult, Status> run(const Context& ctx, std::string_view server, const std::string& accessCode,
                                 const std::string& destination, const RunOptions& options, const RunEnvironment& env) {
  RunResult result;
  auto http = net::Client::New(env.http);
  if (!http) return {result, Fail(http.error())};
  auto made = newClient(std::move(*http), server, accessCode);
  if (!made) return {result, Fail(made.error())};
  client c = std::move(*made);
  c.limits = env.limits;

  if (destination.empty()) return {result, Fail("укажите каталог резервной копии")};
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(destination, ec);
  if (ec) return {result, Fail(errors::FromErrno(ec.value(), "abs", destination))};
  std::string resolved;
  Result<platform::RootedDir> root = platform::RootedDir();
  if (!options.Beneath.empty()) {
    // Made and opened from the mount point, with no link followed.
    auto below = relativeBelow(options.Beneath, absolute.lexically_normal().string());
    if (!below) return {result, Fail(wrapped("не удалось открыть каталог копии", below.error()))};
    auto base = platform::RootedDir::Open(options.Beneath);
    if (!base) return {result, Fail(wrapped("не удалось открыть каталог копии", base.error()))};
    if (!below->empty()) {
      if (auto s = base->MakeFolders(*below, 0700); !s) {
        return {result, Fail(wrapped("не удалось создать каталог копии", s.error()))};
      }
    }
    root = base->OpenDir(*below);
    if (!root) return {result, Fail(wrapped("не удалось открыть каталог копии", root.error()))};
    resolved = root->path();
  } else {
    const std::string chosen = absolute.lexically_normal().string();
    if (options.OpenFolder) {
      // Judged on the way down and made from the folders judged, never by
      // path: the folder opened is the one the run writes through.
      auto opened = options.OpenFolder(chosen);
      if (!opened) {
        // A system call that failed is a folder that could not be made or
        // opened; anything else is the rule's refusal.
        const bool failed = errors::As<errors::SysError>(opened.error()) != nullptr;
        return {result, Fail(wrapped(failed ? "не удалось создать каталог копии" : "недопустимый каталог копии",
                                     opened.error()))};
      }
      char resolvedBuf[PATH_MAX];
      const ssize_t n =
          ::readlink(fmt::format("/proc/self/fd/{}", opened->fd()).c_str(), resolvedBuf, sizeof resolvedBuf - 1);
      if (n <= 0) {
        return {result, Fail(wrapped("не удалось открыть каталог копии", errors::FromErrno("readlink", chosen)))};
      }
      resolved.assign(resolvedBuf, static_cast<size_t>(n));
      root = platform::RootedDir::Adopt(std::move(*opened), resolved);
    } else {
      if (auto s = makeAll(chosen); !s) {
        return {result, Fail(wrapped("не удалось создать каталог копии", s.error()))};
      }
      char resolvedBuf[PATH_MAX];
      if (!::realpath(absolute.c_str(), resolvedBuf)) {
        return {result,
                Fail(wrapped("не удалось открыть каталог копии", errors::FromErrno("realpath", absolute.string())))};
      }
      resolved = resolvedBuf;
    }
  }
  if (!active().add(resolved)) return {result, Fail("копирование в этот каталог уже запущено")};
  struct unregister {
    std::string dir;
    ~unregister() { active().remove(dir); }
  } registered{resolved};

  if (!root->IsOpen()) root = platform::RootedDir::Open(resolved);
  if (!root) return {result, Fail(wrapped("не удалось открыть каталог копии", root.error()))};
  // What a killed run left in the destination is put right first.
  if (auto s = settleDestination(ctx, *root); !s) return {result, s};

  const platform::KnownFolders folders = env.folders ? *env.folders : platform::KnownFolders::FromProcess();

  ReportProgress(ctx, Progress{.stage = "connecting"});
  auto list = c.getList(ctx, options.ForceFreshDump);
  // From an accepted getList on, a run that ends without its final finish
  // closes the session with finish "failed", also when it was cancelled.
  bool finished = c.session().empty();
  struct closeSession {
    const client& c;
    bool& finished;
    std::chrono::milliseconds limit;
    const Context& ctx;
    const std::function<bool()>& stopped;
    ~closeSession() {
      if (finished) return;
      const auto wait = stopped && stopped() ? std::min(limit, kStoppedFinish) : limit;
      auto [fctx, cancel] = WithTimeout(WithoutCancel(ctx), wait);
      (void)c.finish(fctx, "failed");
      cancel();
    }
  } closer{c, finished, env.failedFinish, ctx, options.Stopped};
  if (!list) return {result, Fail(list.error())};

  ReportProgress(ctx, Progress{.stage = "preparing"});
  auto dump = c.waitList(ctx);
  if (!dump) return {result, Fail(dump.error())};
  result.databaseBackup = *dump;

  auto [plan, copied] = copyList(ctx, c, *root, folders, options, list->fileHashes, result, env.keepAlive);
  if (!copied) return {result, copied};

  // Everything was written through the folder opened at the start: the run
  // is done only if the chosen path still names that folder (a file system
  // detached or a folder moved away meanwhile took the copy with it).
  if (auto s = sameFolderStill(*root, absolute.lexically_normal().string()); !s) return {result, s};

  ReportProgress(ctx, Progress{.stage = "finishing",
                               .files = result.files,
                               .done = result.downloaded,
                               .total = plan.files,
                               .packs = plan.packs});
  finished = true;
  auto [reply, sent] = c.finish(ctx, "ok");
  if (!sent) {
    return {result, Fail(errors::WithCause(fmt::format("не удалось получить итоговое подтверждение сервера. Пакетов "
                                                       "подтверждено: {}, файлов в них: {}. {}",
                                                       plan.packs, result.downloaded, sent.error().Text()),
                                           sent.error()))};
  }
  const Error unconfirmed("сервер не подтвердил завершение резервного копирования");
  if (!(reply.base.ok && *reply.base.ok && reply.base.syncV == 2 && reply.base.sid == c.session()) ||
      reply.verifiedBatches != plan.packs || reply.verifiedFiles != plan.files) {
    return {result, Fail(unconfirmed)};
  }
  if (!sameDump(reply.databaseBackup, result.databaseBackup)) {
    return {result, Fail("сервер изменил результат подготовки копии БД")};
  }
  if (result.databaseBackup && result.databaseBackup->status == "missing") {
    return {result, Fail(fmt::format("нет пригодной копии БД. Файлов в списке: {}, загружено: {}", result.files,
                                     result.downloaded))};
  }
  if (reply.status != "ok") return {result, Fail(unconfirmed)};
  return {result, {}};
}

}  // namespace

std::pair<RunResult, Status> RunWithOptions(const Context& ctx, std::string_view server, const std::string& accessCode,
                                            const std::string& destination, const RunOptions& options,
                                            const RunEnvironment& env) {
  auto out = run(ctx, server, accessCode, destination, options, env);
  // A run stopped by its context ends with the context's own error, whatever
  // step noticed it.
  if (!out.second) {
    if (auto ended = ctx.Err()) out.second = Fail(*ended);
  }
  return out;
}

}  // namespace veltrin::backup
