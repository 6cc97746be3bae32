// The copy pipeline of a run: the server's list streamed and checked entry by
// entry, unchanged files confirmed by their digests, the files to fetch
// written into a plan of packs on disk, the plan agreed with the server by
// its digest, and the packs moved and installed one after another. Nothing
// the size of the list is held in memory.
#pragma once

#include <cstdint>
#include <utility>

#include "backup/backup_run.hpp"
#include "backup/harbrix_client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"
#include "platform/rooted_dir.hpp"

namespace veltrin::backup {

struct planSize {
  int64_t packs = 0;
  int64_t files = 0;
};

// Runs the pipeline for the session of `c` into `root`; `result` gains the
// list's counters and the downloaded files as they come, and its
// databaseBackup is the announced dump. The plan's packs and files, with the
// error that ended the pipeline, if any.
std::pair<planSize, Status> copyList(const Context& ctx, const client& c, const platform::RootedDir& root,
                                     const platform::KnownFolders& folders, const RunOptions& options, bool fileHashes,
                                     RunResult& result, std::chrono::milliseconds keepAlive = std::chrono::minutes(5));

}  // namespace veltrin::backup
