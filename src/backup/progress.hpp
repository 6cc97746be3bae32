// Progress of a backup run, carried by the run's context, and the record of
// the database dump that the server announces.
//
//   Context ctx = WithProgress(parent, [](const Progress& p) { ... });
//   ReportProgress(ctx, Progress{.stage = "preparing"});
//   ByteSource src = Progress{.stage = "downloadingPack"}.reader(ctx, body);
//
// Callbacks run at once on the reporting thread and must return quickly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backup/file_item.hpp"
#include "core/context.hpp"
#include "core/json_record.hpp"

namespace veltrin::backup {

// The dump the server announces in its checkList and finish replies.
struct DatabaseBackup {
  std::string status;                             // "fresh", "stale", "reused", "missing"
  std::optional<int64_t> createdAt;               // Unix time in whole seconds; null when absent
  std::optional<std::vector<std::string>> paths;  // server paths under "BD/"; null when absent

  bool operator==(const DatabaseBackup&) const = default;
};

struct Progress {
  std::string stage;
  int64_t files = 0;
  int64_t folders = 0;
  int64_t done = 0;
  int64_t total = 0;
  int64_t pack = 0;
  int64_t packs = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;

  bool operator==(const Progress&) const = default;

  // A source that reports this value once now and then, after every read
  // that returned data, a copy whose `bytes` has grown by what was read.
  // Without a callback in `ctx` it is `src` itself. Read errors pass through.
  ByteSource reader(const Context& ctx, ByteSource src) const;
};

using ProgressFunc = std::function<void(const Progress&)>;

// The dump files that the list must name, from the dump the server announced
// (`dump`; nullopt when it announced none) and whether a fresh dump was
// demanded: "сервер не подтвердил создание свежей копии БД", "сервер не
// подтвердил дату и состав свежей копии БД" or "сервер не подтвердил состав
// копии БД" when the announcement does not hold.
Result<std::set<std::string>> requiredPaths(const std::optional<DatabaseBackup>& dump, bool freshDemanded);

// A child of `parent` that carries `fn`.
Context WithProgress(const Context& parent, ProgressFunc fn);

// Calls the context's callback with `p`, if it carries one.
void ReportProgress(const Context& ctx, const Progress& p);

}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::DatabaseBackup> {
  using T = veltrin::backup::DatabaseBackup;
  static constexpr auto fields = std::tuple{
      json::Field{"status", &T::status},
      json::Field{"createdAt", &T::createdAt},
      json::Field{"paths", &T::paths},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::Progress> {
  using T = veltrin::backup::Progress;
  static constexpr auto fields = std::tuple{
      json::Field{"stage", &T::stage},
      json::Field{"files", &T::files, json::OmitEmpty},
      json::Field{"folders", &T::folders, json::OmitEmpty},
      json::Field{"done", &T::done, json::OmitEmpty},
      json::Field{"total", &T::total, json::OmitEmpty},
      json::Field{"pack", &T::pack, json::OmitEmpty},
      json::Field{"packs", &T::packs, json::OmitEmpty},
      json::Field{"bytes", &T::bytes, json::OmitEmpty},
      json::Field{"totalBytes", &T::totalBytes, json::OmitEmpty},
  };
};
