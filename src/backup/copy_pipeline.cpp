/*
 * Carries one copy from the server's list to installed packs. Each listed file is compared with
 * its local counterpart and goes to the changes queue, to the matching queue, or is just counted
 * as unverified; digests from the server then add the mismatches in matching to changes. Only when
 * changes is complete is it sealed, agreed with the server and moved batch by batch. Name checks
 * and the dotted-names folder come before hashing, so a run that fails there has downloaded
 * nothing.
 */
#include "backup/copy_pipeline.hpp"

#include <fmt/format.h>

#include "backup/copy_target.hpp"
#include "backup/file_queue.hpp"
#include "backup/local_path.hpp"
#include "backup/pack_install.hpp"
#include "backup/path_index.hpp"
#include "backup/plan_file.hpp"
#include "core/quote.hpp"

namespace veltrin::backup {

namespace {

Error wrappedCause(std::string prefix, const Error& cause) {
  return errors::WithCause(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

// A failed pack names its place in the plan; with one pack that says
// nothing, so people are shown the cause alone. A failure of the disk is
// shown for the backup folder, whatever file in it was being written.
Error packFailure(int64_t pack, int64_t packs, const Error& cause, const platform::RootedDir& root) {
  const Error shown = errors::DiskFailureIn(cause, root.path());
  const Error err = wrappedCause(fmt::format("пакет {} из {}", pack, packs), shown);
  if (packs == 1) return errors::WithUserText(err, errors::UserText(shown));
  return err;
}

// Gives "." for a path without a slash and "BD/x" for "BD/x/y", so comparing the result with "BD"
// accepts direct children only.
std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// Stops the keep-alive task when the pipeline ends, on every path.
struct stopOnExit {
  std::function<void()> stop;
  ~stopOnExit() {
    if (stop) stop();
  }
};

}  // namespace

// The returned planSize stays at zero until the server has accepted the plan; errors after that
// point carry the real numbers.
std::pair<planSize, Status> copyList(const Context& ctx, const client& c, const platform::RootedDir& root,
                                     const platform::KnownFolders& folders, const RunOptions& options, bool fileHashes,
                                     RunResult& result, std::chrono::milliseconds keepAlive) {
  planSize plan;
  // The dump files the list must still deliver: onEntry erases each one it meets, and anything
  // left afterwards ends the run.
  auto required = requiredPaths(result.databaseBackup, options.ForceFreshDump);
  if (!required) return {plan, Fail(required.error())};

  auto scratch = [&](std::string_view name) -> Result<files::File> {
    auto f = newPlanFile(name, folders);
    if (!f) return Fail(wrappedCause("не удалось создать временный файл для списка", f.error()));
    return f;
  };
  auto pathsFile = scratch("paths");
  if (!pathsFile) return {plan, Fail(pathsFile.error())};
  auto matchingFile = scratch("matching");
  if (!matchingFile) return {plan, Fail(matchingFile.error())};
  auto changesFile = scratch("changes");
  if (!changesFile) return {plan, Fail(changesFile.error())};
  pathIndex index(std::move(*pathsFile));
  fileQueue matching = newQueue(std::move(*matchingFile));
  fileQueue changes = newQueue(std::move(*changesFile));

  // Its destructor joins the keep-alive thread, so no background checkList call outlives this
  // function.
  stopOnExit keeper{c.keepAlive(ctx, keepAlive)};

  copyTarget target{root};
  bool dotsChecked = false;
  Progress listing{.stage = "readingList"};
  auto onEntry = [&](const fileItem& item, bool isDir) -> Status {
    if (hasFinalDot(item.path)) {
      // Runs once, at the first dotted name, and must precede target.path below: that call reads
      // the flag selectNames sets, and would otherwise give this first entry its plain form.
      // localPath goes first so that a bad path is reported as itself and not as a folder problem.
      if (!dotsChecked) {
        if (auto l = localPath(item.path); !l) return Fail(l.error());
        if (auto s = target.selectNames(); !s) {
          return Fail(wrappedCause(fmt::format("проверка папки копии для {}", describePath(item.path)), s.error()));
        }
        dotsChecked = true;
      }
      if (!isDir) ++result.portableFiles;
    }
    auto local = target.path(item.path);
    if (!local) return Fail(local.error());
    if (auto s = index.add(item.path); !s) return s;
    // Done for folders too: their info isn't used further, but a link or file standing where a
    // folder belongs ends the run here.
    auto info = inspectPath(root, *local, isDir);
    if (!info) return Fail(info.error());
    if (isDir) {
      ++listing.folders;
      ReportProgress(ctx, listing);
      return {};
    }
    // An empty dump file doesn't count: "BD/x" with size 0 stays in the required set and fails the
    // check after the list.
    if (item.size > 0 && parentOf(item.path) == "BD") required->erase(item.path);
    listing.files = ++result.files;
    ReportProgress(ctx, listing);
    // Full verification sends every file to changes, whatever stands locally. Otherwise files with
    // equal metadata wait for a digest check, or, without fileHashes, are accepted on metadata
    // alone and counted as unverified.
    if (options.FullVerification || !matchesFileMetadata(*info, item)) return changes.add(item);
    if (fileHashes) return matching.add(item);
    ++result.unverifiedFiles;
    return {};
  };
  if (auto s = c.getList(ctx, folders, onEntry); !s) return {plan, s};
  if (!required->empty()) return {plan, Fail("в списке копирования отсутствуют обязательные файлы копии БД")};

  listing.stage = "checkingNames";
  ReportProgress(ctx, listing);
  if (auto s = index.check(ctx); !s) return {plan, Fail(wrappedCause("проверка имён файлов", s.error()))};
  if (result.portableFiles > 0) {
    if (auto s = target.preparePortable(); !s) {
      return {plan, Fail(wrappedCause(fmt::format("подготовка папки {}", kDottedFolder),
                                      errors::DiskFailureIn(s.error(), root.path())))};
    }
  }
  // each reads the file, not the buffer, so without this flush the last records would be missing
  // and it would fail on the count. For changes, seal does the flushing.
  if (auto s = matching.flush(); !s) return {plan, s};

  Progress hashing{.stage = "checkingHashes", .files = result.files, .total = matching.count()};
  if (hashing.total > 0) ReportProgress(ctx, hashing);
  Status hashed = matching.each(ctx, [&](int64_t, const std::vector<fileItem>& batch) -> Status {
    auto manifest = c.getFileHashes(ctx, batch);
    if (!manifest) return Fail(manifest.error());
    for (const manifestFile& f : *manifest) {
      auto same = matchesLocalHash(ctx, target, f, hashing);
      if (!same) {
        return Fail(
            wrappedCause(fmt::format("не удалось проверить локальный файл {}", text::Quote(f.path)), same.error()));
      }
      if (!*same) {
        // getFileHashes has already matched path, size and mtime against the requested item, so
        // the manifest entry can stand in for it.
        if (auto s = changes.add(fileItem{f.path, f.size, f.mtime}); !s) return s;
      }
      ++hashing.done;
      ReportProgress(ctx, hashing);
    }
    return {};
  });
  if (!hashed) return {plan, hashed};

  const Progress planning{
      .stage = "planning", .files = result.files, .total = changes.count(), .packs = changes.batches()};
  ReportProgress(ctx, planning);
  // Finishes the running digest, so nothing may be added to changes after this.
  auto digest = changes.seal();
  if (!digest) return {plan, Fail(digest.error())};
  if (auto s = c.plan(ctx, changes.batches(), changes.count(), *digest); !s) return {plan, s};
  plan = planSize{changes.batches(), changes.count()};

  const packInstaller install = [&](const Context& ictx, const zip::ZipReader& zip,
                                    const std::vector<manifestFile>& manifest,
                                    const Progress& p) { return installPack(ictx, target, zip, manifest, p); };
  Status moved = changes.each(ctx, [&](int64_t pack, const std::vector<fileItem>& batch) -> Status {
    Progress p = planning;
    p.pack = pack;
    p.done = result.downloaded;
    if (auto s = c.transfer(ctx, root, p, batch, install); !s) {
      return Fail(packFailure(pack, plan.packs, s.error(), root));
    }
    // Counted only once the whole pack is through: with 1,200 small files in packs of 500, 500 and
    // 200, a failure in the third leaves 1,000 added.
    result.downloaded += static_cast<int64_t>(batch.size());
    return {};
  });
  return {plan, moved};
}

}  // namespace veltrin::backup
