// One backup run: the laboratory server's database dump and file tree copied
// into one destination folder over Harbrix Sync.
//
//   Context ctx = WithProgress(parent, onProgress);
//   auto [result, err] = RunWithOptions(ctx, "lab", code, "/srv/backup", RunOptions{});
//   if (err) ... result.Warning() ...
//
// The result comes back on every path, with the counters reached so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "backup/harbrix_client.hpp"
#include "backup/progress.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json_record.hpp"
#include "net/client.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::backup {

struct RunOptions {
  // Every listed file is downloaded and installed again, also when the local
  // copy has the same size and time.
  bool FullVerification = false;
  // The server must make a fresh database dump for this run.
  bool ForceFreshDump = false;
  // When set, the destination lies below this folder (a network share's
  // mount point) and is made and opened from it without following any link:
  // a link on the share could otherwise lead the run's writes out of it.
  std::string Beneath;
  // When set, a destination outside any share is made and opened by it (its
  // chosen path, cleaned, links not resolved), judged on the way down: the
  // run writes through the folder it returns.
  std::function<Result<files::File>(const std::string& folder)> OpenFolder;
  // Whether the person stopped the run (its context ends with the stop):
  // the closing finish of a stopped run then waits at most kStoppedFinish,
  // so that a server that does not answer holds the stop no longer.
  std::function<bool()> Stopped;
};

// The longest wait for the closing finish of a run the person stopped.
inline constexpr std::chrono::milliseconds kStoppedFinish{1000};

// The counters of a run. (Named RunResult here: `Result` is the project's
// value-or-error type.)
struct RunResult {
  int64_t files = 0;                             // files (not folders) of the server's list
  int64_t downloaded = 0;                        // files installed from acknowledged packs
  int64_t portableFiles = 0;                     // files kept in the dotted-names folder
  int64_t unverifiedFiles = 0;                   // kept by size and time alone: the server gives no digests
  std::optional<DatabaseBackup> databaseBackup;  // the dump announced when the list was ready

  // The warning of a successful run, empty when there is nothing to say.
  std::string Warning() const;
};

// What a run is given besides its arguments; tests replace the defaults.
struct RunEnvironment {
  net::ClientOptions http;
  timeLimits limits;
  std::optional<platform::KnownFolders> folders;  // nullopt: the process's own
  std::chrono::milliseconds keepAlive{std::chrono::minutes(5)};
  std::chrono::milliseconds failedFinish{std::chrono::seconds(10)};
};

std::pair<RunResult, Status> RunWithOptions(const Context& ctx, std::string_view server, const std::string& accessCode,
                                            const std::string& destination, const RunOptions& options);
std::pair<RunResult, Status> RunWithOptions(const Context& ctx, std::string_view server, const std::string& accessCode,
                                            const std::string& destination, const RunOptions& options,
                                            const RunEnvironment& env);

}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::RunResult> {
  using T = veltrin::backup::RunResult;
  static constexpr auto fields = std::tuple{
      json::Field{"files", &T::files},
      json::Field{"downloaded", &T::downloaded},
      json::Field{"portableFiles", &T::portableFiles, json::OmitEmpty},
      json::Field{"unverifiedFiles", &T::unverifiedFiles},
      json::Field{"databaseBackup", &T::databaseBackup, json::OmitEmpty},
  };
};
