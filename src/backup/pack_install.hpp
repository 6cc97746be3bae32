// Installing one pack: every file of the pack's ZIP is written into a staging
// folder inside the destination and checked against the manifest, the files
// it replaces are preserved beside them (hard links where possible), and only
// then are the new files moved into place one by one; a failed move puts the
// files moved before it back. The same checks confirm a local file that looks
// unchanged against the server's digest.
//
// Durability: every staged file is flushed before the first move; the staging
// folder carries a journal (each entry's local path, the staged file's and the
// preserved file's identity), flushed before the first move and locked by the
// installing process until the installation ends; after the moves the folders
// that received files are flushed, so an acknowledged pack survives a power
// cut. A pack cut short by the end of the process (kill, power cut) is put
// right by settleDestination at the start of the next run.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/copy_target.hpp"
#include "backup/file_item.hpp"
#include "backup/harbrix_client.hpp"
#include "backup/local_path.hpp"
#include "backup/progress.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/rooted_dir.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::backup {

// One file of a pack being installed.
struct stageEntry {
  std::string local;                             // path inside the destination
  std::string newFile;                           // staging/<i>.new
  std::string previous;                          // staging/<i>.old; empty when nothing stood at local
  std::optional<platform::RootedInfo> existing;  // what stood at local when staged
};

// Installs the pack whole or not at all (see the file comment).
Status installPack(const Context& ctx, const copyTarget& target, const zip::ZipReader& zip,
                   const std::vector<manifestFile>& manifest, Progress progress);

// Writes one ZIP entry to `stagingName` with the manifest's size, time and
// digest, reading it through the progress reader.
Status stageFile(const Context& ctx, const platform::RootedDir& root, const zip::ZipReader& zip,
                 const zip::ZipEntry& entry, const manifestFile& file, const std::string& stagingName,
                 const Progress& progress);

// Creates `rel` exclusively (0600), copies `src` into it (at most one byte
// more than `size`, hashed when `sha256` is not empty), checks size and
// digest ("файл не прошёл проверку размера или SHA-256"), sets both times to
// `mtime`, flushes and closes it.
Status writeFile(const Context& ctx, const platform::RootedDir& root, const std::string& rel, const ByteSource& src,
                 int64_t size, timespec mtime, std::string_view sha256);

// Preserves the file at `local` (as `existing` describes it) under
// `stagingName`: a hard link, or a checked copy when the link fails.
Status savePrevious(const Context& ctx, const platform::RootedDir& root, const platform::RootedInfo& existing,
                    const std::string& local, const std::string& stagingName);

// Undoes `installed` in reverse order; every entry is attempted and the
// failures come back joined.
Status restorePrevious(const platform::RootedDir& root, const std::vector<stageEntry>& installed);

// What stands at the entry's local path must still be what stood there when
// it was staged: "целевой путь изменился при установке пакета или совпал с
// другим путём".
Status verifyInstallTarget(const platform::RootedDir& root, const stageEntry& entry);

// Present, with the item's size and modification time in whole seconds.
bool matchesFileMetadata(const std::optional<platform::RootedInfo>& info, const fileItem& item);

// Whether the local copy of `file` has the server's size, time and digest,
// and stayed the same file with the same size and time while it was read.
Result<bool> matchesLocalHash(const Context& ctx, const copyTarget& target, const manifestFile& file,
                              const Progress& progress);

// Puts right what killed runs left in the destination root: temporary ZIPs
// are removed; a staging folder whose journal lock can be taken is settled
// (an installation that never moved a file is dropped, a whole one is kept,
// a partial one is undone) and removed. A folder that cannot be settled stays
// and its name is in the error.
Status settleDestination(const Context& ctx, const platform::RootedDir& root);

// Whether `name` is one of the run's transient names: a staging folder's
// (with `zip` false) or a temporary ZIP's.
bool transientName(std::string_view name, bool zip);

namespace detail {
// Test seams of the installation.
struct installSeams {
  bool failLink = false;  // savePrevious's hard link fails (as on a file system without links)
  // Called when savePrevious starts copying the old file at `local`.
  std::function<void(const std::string& local)> onPreviousCopy;
  // Benchmarks: staged files are not flushed one by one; one syncfs of the
  // destination's file system before the journal gives them the same
  // guarantee.
  bool syncfsPerPack = false;
};
installSeams& seams();
}  // namespace detail

}  // namespace veltrin::backup
