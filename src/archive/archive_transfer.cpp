#include "archive/archive_transfer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_handout.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_local_signatures.hpp"
#include "archive/archive_record.hpp"
#include "archive/archive_transient.hpp"
#include "archive/package_inspect.hpp"
#include "core/files_fault.hpp"
#include "core/quote.hpp"
#include "core/saved_mode.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

namespace {

const char* const kNotEmptyTarget = "в выбранной папке уже есть локальный архив или журнал";
const char* const kBadManifest = "некорректная опись ZIP переноса";
const char* const kMismatch = "состав ZIP не совпадает с описью";
const char* const kRestoredDiffers = "нарушена целостность ZIP переноса";
const char* const kNoSpace = "недостаточно места на диске для восстановления архива";

// The file that makes a restore's staging folder provably ours: written
// into it right after it was made, before anything else. The archive folder
// may be one that others write to, where another user could rename any
// folder of ours (the live server folder included) to a staging name.
constexpr std::string_view kStagingMarker = ".veltrin-transfer-staging";

Error joinedErrors(std::vector<Error> errs) { return errs.size() == 1 ? errs.front() : errors::Join(std::move(errs)); }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

Error unsupported(std::string_view rel) {
  return Error(fmt::format("неподдерживаемый файл в архиве {}", text::Quote(rel)));
}

// The record or the package of a set of `rewritten`, written into `zip`
// under `relPath` through `sink`; nothing when `relPath` is neither.
std::optional<Status> writeRewritten(const std::string& folder, const std::string& relPath,
                                     const rewrittenPackages& rewritten, const packageSink& sink) {
  const auto parts = splitPath(relPath);
  if (parts.size() != 3 || parts[0] != kPackagesDir) return std::nullopt;
  auto it = rewritten.find(parts[1]);
  if (it == rewritten.end() || (parts[2] != kEntryFile && parts[2] != kPackageFile)) return std::nullopt;
  const std::string packages = std::filesystem::path(folder).parent_path().string();
  auto rec = readRecord(packages, it->first);
  if (!rec) return Status(Fail(rec.error()));
  if (parts[2] == kEntryFile) {
    // The record as it stands but for the digest of the package that goes
    // with it, written as the store writes its records.
    record moved = *rec;
    moved.PackageHash = it->second;
    auto value = json::ToValue(moved);
    if (!value) return Status(Fail(value.error()));
    return sink(json::Encode(*value, {.trailingNewline = true}));
  }
  auto out = handOutPackage(*rec, folder, sink, false);
  if (!out || out->sha256 != it->second) {
    const std::string broken = fmt::format("нарушена целостность комплекта {}", text::Quote(rec->Entry.Number));
    return Status(Fail(out ? Error(broken) : errors::Wrap(out.error(), broken)));
  }
  return Status();
}

// Collects the files under `dir` (the relative path `rel`) in byte order of
// names, depth first.
Status collectFolder(const std::string& dir, const std::string& rel, zip::ZipWriter& zip,
                     std::vector<transferFile>& files, const rewrittenPackages& rewritten) {
  auto names = folderEntries(dir);
  if (!names) return Fail(names.error());
  for (const auto& e : *names) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    const std::string path = dir + "/" + name;
    const std::string relPath = rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", path));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = collectFolder(path, relPath, zip, files, rewritten); !s) return s;
      continue;
    }
    const auto limit = transferFileLimit(relPath);
    if (!limit) return Fail(unsupported(relPath));
    if (S_ISREG(st.st_mode)) {
      uint64_t size = 0;
      sha256::Hasher hasher;
      auto sink = [&](std::string_view chunk) -> Status {
        size += chunk.size();
        if (size > *limit) return Fail(fmt::format("слишком большой файл архива {}", text::Quote(relPath)));
        hasher.Update(chunk);
        return zip.write(chunk);
      };
      bool started = false;
      auto substituted = writeRewritten(dir, relPath, rewritten, [&](std::string_view chunk) -> Status {
        if (!started) {
          started = true;
          if (auto s = zip.create(relPath, zip::kZipStored); !s) return s;
        }
        return sink(chunk);
      });
      if (substituted) {
        if (!*substituted) return *substituted;
        if (!started) {
          if (auto s = zip.create(relPath, zip::kZipStored); !s) return s;
        }
        files.push_back(transferFile{relPath, static_cast<int64_t>(size), sha256::ToHex(hasher.Finish())});
        continue;
      }
    }
    // Judged through the descriptor that is read: a link, or anything put
    // in the file's place meanwhile, is refused.
    auto in = files::OpenRead(path, {.follow = false});
    if (!in) {
      if (errors::Is(in.error(), files::ErrNotRegular) || errors::ErrnoOf(in.error()) == ELOOP) {
        return Fail(unsupported(relPath));
      }
      return Fail(in.error());
    }
    if (auto s = zip.create(relPath, zip::kZipStored); !s) return s;
    sha256::Hasher hasher;
    auto copied = files::ReadChunks(
        *in,
        [&](std::string_view chunk) -> Status {
          hasher.Update(chunk);
          return zip.write(chunk);
        },
        *limit);
    if (!copied) {
      if (errors::Is(copied.error(), files::ErrTooLarge)) {
        return Fail(fmt::format("слишком большой файл архива {}", text::Quote(relPath)));
      }
      return Fail(copied.error());
    }
    files.push_back(transferFile{relPath, static_cast<int64_t>(*copied), sha256::ToHex(hasher.Finish())});
  }
  return {};
}

// Every restored file and folder on disk, before the tree can take the
// target's place: one flush of the file system that holds the tree, where an
// fsync of each of thousands of files would cost a disk round trip apiece.
Status flushTree(const std::string& tree) {
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", tree));
  files::File folder(fd, tree);
  if (int err = files::fault::Point(files::fault::Step::kSync, tree)) {
    return Fail(errors::FromErrno(err, "sync", tree));
  }
  if (::syncfs(fd) != 0) return Fail(errors::FromErrno("sync", tree));
  return folder.Close();
}

// The present, empty target and the restored tree trade places; EINVAL
// where the file system cannot exchange.
Status exchange(const std::string& a, const std::string& b) {
  int err = files::fault::Point(files::fault::Step::kRename, a + " " + b);
  if (err == 0 && transferSeams().exchange) err = transferSeams().exchange(a, b);
  if (err == 0 && files::fault::PretendedDisk() != files::fault::Disk::kAsItIs) err = EINVAL;
  if (err == 0 && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) err = errno;
  if (err != 0) return Fail(errors::FromErrno(err, "rename", a, b));
  return {};
}

// The room an unprivileged writer still has in the file system of `dir`.
Result<diskRoom> freeSpace(const std::string& dir) {
  if (transferSeams().freeSpace) return transferSeams().freeSpace(dir);
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Fail(errors::FromErrno("statvfs", dir));
  diskRoom room;
  room.blockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  room.bytes = static_cast<uint64_t>(st.f_bavail) * room.blockSize;
  // A file system that keeps no count of files (f_files 0) has no such limit.
  if (st.f_files != 0) room.inodes = st.f_favail;
  return room;
}

// What the restore makes on disk: every file and every folder at least one
// block (and a file of content its blocks), and one inode each; the staging
// folder, its marker and the tree's own folder come with them. The ZIP
// itself bounds the content (stored entries, no shared data), not the count
// of files, so that count has a bound of its own.
Status checkFreeSpace(const std::string& dir, const transferManifest& manifest) {
  if (manifest.Files.size() > kMaxTransferFiles) return Fail("в ZIP переноса слишком много файлов");
  auto room = freeSpace(dir);
  if (!room) return Fail(room.error());
  const uint64_t block = std::max<uint64_t>(room->blockSize, 1);
  std::set<std::string_view> folders;
  uint64_t blocks = 0;
  for (const transferFile& f : manifest.Files) {
    const uint64_t size = static_cast<uint64_t>(f.Size);
    blocks += std::max<uint64_t>(1, size / block + (size % block != 0 ? 1 : 0));
    std::string_view path = f.Path;
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (!folders.insert(path).second) break;
    }
  }
  // The staging folder, the marker file in it and the tree's own folder.
  constexpr uint64_t kStagingNodes = 3;
  const uint64_t nodes = manifest.Files.size() + folders.size() + kStagingNodes;
  blocks += folders.size() + kStagingNodes;
  if (blocks > room->bytes / block || (room->inodes && nodes > *room->inodes)) return Fail(kNoSpace);
  return {};
}

// Removes from the empty target `root` (emptyTransferTarget) all that it
// holds: the files that go with a replaced target, what killed operations
// left, and the store's folders once empty. Anything else stops it.
Status clearEmptyTarget(const std::string& root) {
  auto names = folderEntries(root);
  if (!names) return Fail(names.error());
  for (const auto& e : *names) {
    const std::string name = e.path().filename().string(), path = e.path().string();
    struct stat child {};
    if (::lstat(path.c_str(), &child) != 0) return Fail(errors::FromErrno("lstat", path));
    if (((name == ".DS_Store" || name.starts_with(kIdentityFile)) && S_ISREG(child.st_mode)) || transientName(name)) {
      if (auto s = files::RemoveAll(path); !s) return s;
      continue;
    }
    if (!S_ISDIR(child.st_mode) ||
        !(name == kPackagesDir || name == kEventsDir || name == kLifecycleDir || name == kLocksDir)) {
      return Fail(kNotEmptyTarget);
    }
    auto inner = folderEntries(path);
    if (!inner) return Fail(inner.error());
    for (const auto& i : *inner) {
      if (!transientName(i.path().filename().string())) return Fail(kNotEmptyTarget);
      if (auto s = files::RemoveAll(i.path().string()); !s) return s;
    }
    if (auto s = files::Remove(path); !s) return s;
  }
  return {};
}

// Moves the restored tree `tree` to `root`, which `present` tells about.
Status swapIntoPlace(const std::string& tree, const std::string& root, bool present) {
  if (present) {
    auto again = emptyTransferTarget(root);
    if (!again) return Fail(again.error());
    present = *again;
  }
  const std::string archiveFolder = std::filesystem::path(root).parent_path().string();
  if (!present) return files::MoveNoReplace(tree, root);

  auto exchanged = exchange(tree, root);
  if (exchanged) return files::SyncDir(archiveFolder);
  if (errors::ErrnoOf(exchanged.error()) != EINVAL) return exchanged;

  // No exchange here (FUSE: ntfs-3g, exfat-fuse; NFS): the target loses
  // what would have gone with it, and the tree is renamed over the folder
  // then empty, which replaces it in one step. The rename fails (ENOTEMPTY)
  // when anything else was put there meanwhile: no moment leaves the server
  // folder missing, and nothing but what an empty target holds is removed.
  if (auto s = clearEmptyTarget(root); !s) return s;
  return files::MoveReplace(tree, root);
}

}  // namespace

transferSeamsT& transferSeams() {
  static transferSeamsT seams;
  return seams;
}

std::optional<uint64_t> transferFileLimit(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const auto parts = splitPath(path);
  for (std::string_view p : parts) {
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  }
  if (parts.size() == 2 && parts[0] == kEventsDir) {
    const std::string_view name = parts[1];
    const size_t dot = name.rfind('.');
    if (name.starts_with("event-") && dot != std::string_view::npos && name.substr(dot) == ".json") {
      return kTransferJSONLimit;
    }
    return std::nullopt;
  }
  if (parts.size() == 2 && parts[0] == kLifecycleDir) {
    const std::string_view name = parts[1];
    if (name.size() == 64 + 5 && name.ends_with(".json") && lowerHex64(name.substr(0, 64))) return kTransferJSONLimit;
    return std::nullopt;
  }
  if (parts.size() < 3 || parts[0] != kPackagesDir || !lowerHex64(parts[1])) return std::nullopt;
  if (parts.size() == 3) {
    if (parts[2] == kEntryFile || parts[2] == kRetentionFile) return kTransferJSONLimit;
    if (parts[2] == kPackageFile) return kTransferPackageLimit;
    return std::nullopt;
  }
  if (parts.size() == 5 && parts[2] == kLocalSignaturesDir && lowerHex64(parts[3])) {
    if (parts[4] == kLocalSignatureFile || parts[4] == kLocalRecordFile) return kTransferJSONLimit;
  }
  return std::nullopt;
}

Result<int64_t> checkTransferArchive(const Store& store, rewrittenPackages* rewritten) {
  auto r = store.root();
  if (!r) return Fail(r.error());
  auto destructions = listDestructionsContext(Context::Background(), *r);
  if (!destructions) return Fail(destructions.error());
  for (const auto& [id, d] : *destructions) {
    if (d.Event.Kind == kEventDestroyPending) {
      return Fail("сначала завершите начатое уничтожение в журнале архивирования");
    }
    struct stat st {};
    const std::string folder = *r + "/" + std::string(kPackagesDir) + "/" + id;
    if (::lstat(folder.c_str(), &st) == 0) return Fail("файлы уничтоженного комплекта остались в папке архива");
    if (errno != ENOENT) return Fail(errors::FromErrno("lstat", folder));
  }
  auto sets = store.List();
  if (!sets) return Fail(sets.error());
  auto events = store.Events();
  if (!events) return Fail(events.error());
  if (events->empty()) return Fail("в локальном архиве пока нет записей для переноса");

  const std::string packages = *r + "/" + std::string(kPackagesDir);
  for (const Entry& e : *sets) {
    auto rec = readRecord(packages, e.ID);
    if (!rec) return Fail(rec.error());
    const std::string folder = packages + "/" + e.ID;
    const std::string broken = fmt::format("нарушена целостность комплекта {}", text::Quote(e.Number));
    // The package is the one its record names, and holds the files that its
    // manifest lists, the manifest the record describes. Rules on the shape
    // of a received package that came after it was kept are not applied: a
    // package kept in the layout it was received in goes out written anew.
    // The rule a package fails follows the set's number.
    auto out = handOutPackage(*rec, folder, nullptr, true);
    if (!out) return Fail(errors::Wrap(out.error(), broken));
    if (!out->asKept && rewritten) rewritten->emplace(e.ID, out->sha256);
    for (const Document& d : e.Documents) {
      if (!d.Local) continue;
      if (auto s = readLocalSignature(folder, d, nullptr); !s) {
        return Fail(errors::Wrap(s.error(), fmt::format("комплект {}", text::Quote(e.Number))));
      }
    }
  }
  return static_cast<int64_t>(sets->size());
}

Status collectTransferFiles(const std::string& root, std::string_view top, zip::ZipWriter& zip,
                            std::vector<transferFile>& files, const rewrittenPackages& rewritten) {
  const std::string dir = root + "/" + std::string(top);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("lstat", dir));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(unsupported(top));
  return collectFolder(dir, std::string(top), zip, files, rewritten);
}

Result<int64_t> Store::ExportTransfer(const std::string& destination, std::string_view server) const {
  auto r = root();
  if (!r) return Fail(r.error());
  rewrittenPackages rewritten;
  auto count = checkTransferArchive(*this, &rewritten);
  if (!count) return Fail(count.error());
  const std::string boundary = ExportBoundary.empty() ? *r : cleanAbsolute(ExportBoundary);
  auto dest = exportPath(boundary, destination);
  if (!dest) return Fail(dest.error());
  const std::string folder = std::filesystem::path(*dest).parent_path().string();

  // What exports of killed processes left beside their destinations.
  removeLeftovers(folder, kTransferPrefix, transientKind::file);
  auto held = createHeldFile(folder, kTransferPrefix);
  if (!held) return Fail(held.error());
  files::File& temp = held->file;
  const std::string tempPath = temp.path();
  auto written = identityOf(temp);

  auto write = [&]() -> Status {
    transferManifest manifest{1, std::string(server), {}};
    zip::ZipWriter zip(zip::fileOutput(temp.fd(), tempPath), zip::filePatch(temp.fd(), tempPath));
    for (std::string_view top : {kPackagesDir, kEventsDir, kLifecycleDir}) {
      if (auto s = collectTransferFiles(*r, top, zip, manifest.Files, rewritten); !s) return s;
    }
    auto encoded = json::Marshal(manifest);
    if (!encoded) return Fail(encoded.error());
    if (encoded->size() > kMaxTransferManifest) return Fail("опись архива превышает допустимый размер");
    if (auto s = zip.add(kTransferManifestFile, zip::kZipDeflated, *encoded); !s) return s;
    if (auto s = zip.close(); !s) return s;
    // Written privately; saved with the mode of any file the user saves.
    if (::fchmod(temp.fd(), files::SavedFileMode()) != 0) return Fail(errors::FromErrno("chmod", tempPath));
    return temp.Sync();
  };
  Status wrote = written ? write() : Status(Fail(written.error()));
  Status closed = temp.Close();
  Status result;
  if (!wrote || !closed) {
    std::vector<Error> errs;
    if (!wrote) errs.push_back(wrote.error());
    if (!closed) errs.push_back(closed.error());
    result = Fail(joinedErrors(std::move(errs)));
  } else {
    auto [mayExist, published] = publishExport(tempPath, *dest, *written);
    if (!published) {
      result = errors::Is(published.error(), errors::ErrExist) && !mayExist
                   ? Status(Fail(errors::WithCause("ZIP с таким именем уже существует. Выберите другое имя",
                                                   published.error())))
                   : published;
    } else {
      result = files::SyncDir(folder);
    }
  }
  Status removed = files::Remove(tempPath);
  if (!result) return Fail(result.error());
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return Fail(removed.error());
  return *count;
}

Result<bool> emptyTransferTarget(const std::string& root) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(errors::FromErrno("lstat", root));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("папка архива должна быть обычным каталогом");
  auto names = folderEntries(root);
  if (!names) return Fail(names.error());
  for (const auto& e : *names) {
    const std::string name = e.path().filename().string();
    struct stat child {};
    if (::lstat(e.path().c_str(), &child) != 0) return Fail(errors::FromErrno("lstat", e.path().string()));
    // The folder's identity (and what its writes cut short left) goes with
    // the replaced target: the restored archive brings its own.
    if ((name == ".DS_Store" || name.starts_with(kIdentityFile)) && S_ISREG(child.st_mode)) continue;
    // What operations of killed processes left behind is not an archive:
    // it goes with the replaced target.
    if (transientName(name)) continue;
    if (S_ISDIR(child.st_mode) &&
        (name == kPackagesDir || name == kEventsDir || name == kLifecycleDir || name == kLocksDir)) {
      auto inner = folderEntries(e.path().string());
      if (!inner) return Fail(inner.error());
      if (std::all_of(inner->begin(), inner->end(),
                      [](const auto& i) { return transientName(i.path().filename().string()); })) {
        continue;
      }
    }
    return Fail(kNotEmptyTarget);
  }
  return true;
}

Result<inspectedTransfer> inspectTransfer(const zip::ZipReader& zip, std::string_view server) {
  auto entries = zip.readDirectory();
  if (!entries) return Fail(entries.error());
  inspectedTransfer out;
  std::optional<zip::ZipEntry> manifestEntry;
  for (const zip::ZipEntry& e : *entries) {
    if (zip::zipEntryType(e) != zip::ZipEntryType::regular) {
      return Fail(fmt::format("недопустимый тип файла {}", text::Quote(e.name)));
    }
    if (e.name == kTransferManifestFile) {
      if (manifestEntry || e.uncompressedSize > kMaxTransferManifest) return Fail("некорректная опись архива");
      manifestEntry = e;
      continue;
    }
    // Data entries are stored: their content is their bytes in the file, so
    // what a transfer restores never exceeds the transfer file itself.
    const auto limit = transferFileLimit(e.name);
    if (!limit || e.uncompressedSize > *limit || out.Entries.contains(e.name) || e.method != zip::kZipStored ||
        e.compressedSize != e.uncompressedSize) {
      return Fail(fmt::format("недопустимый или повторяющийся файл {}", text::Quote(e.name)));
    }
    out.Entries.emplace(e.name, e);
  }
  if (!manifestEntry) return Fail("в ZIP нет описи переноса Veltrin");

  auto stream = zip.open(*manifestEntry);
  if (!stream) return Fail(stream.error());
  std::string text;
  std::vector<char> buffer(64 << 10);
  for (;;) {
    auto n = stream->read(buffer.data(), buffer.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    text.append(buffer.data(), *n);
    if (text.size() > kMaxTransferManifest) return Fail(kBadManifest);
  }
  if (!json::Unmarshal(text, out.Manifest, json::kLenient) || out.Manifest.Version != 1 || out.Manifest.Files.empty() ||
      out.Manifest.Files.size() != out.Entries.size()) {
    return Fail(kBadManifest);
  }
  if (!text::EqualFold(out.Manifest.Server, server)) {
    return Fail("ZIP относится к другому серверу Veltrin. Проверьте адрес в настройках");
  }
  std::set<std::string_view> listed;
  for (const transferFile& f : out.Manifest.Files) {
    auto it = out.Entries.find(f.Path);
    if (!listed.insert(f.Path).second || it == out.Entries.end() || f.Size < 0 ||
        static_cast<uint64_t>(f.Size) != it->second.uncompressedSize || !isHex(f.SHA256, 64)) {
      return Fail(kMismatch);
    }
  }
  return out;
}

Status restoreTransferFile(const zip::ZipReader& zip, const zip::ZipEntry& entry, const std::string& tree,
                           const transferFile& file) {
  auto stream = zip.open(entry);
  if (!stream) return Fail(stream.error());
  const std::string path = tree + "/" + file.Path;
  if (auto s = makeDirs(std::filesystem::path(path).parent_path().string()); !s) return s;
  auto out = files::CreateExclusive(path, kFileMode);
  if (!out) return Fail(out.error());

  auto copy = [&]() -> Status {
    const uint64_t claimed = static_cast<uint64_t>(file.Size);
    auto seen = readHashed(
        *stream, claimed, [&](std::string_view chunk) { return out->Write(chunk); }, 256 << 10);
    if (!seen) return Fail(seen.error());
    if (seen->size != claimed || seen->sha256 != file.SHA256) return Fail(kRestoredDiffers);
    // Flushed with the whole restored tree (flushTree) before the tree is
    // checked and moved into place.
    return {};
  };
  Status copied = copy();
  Status closed = out->Close();
  std::vector<Error> errs;
  if (!copied) errs.push_back(copied.error());
  if (!closed) errs.push_back(closed.error());
  if (!errs.empty()) return Fail(joinedErrors(std::move(errs)));
  return {};
}

Result<int64_t> Store::ImportTransfer(const std::string& source, std::string_view server,
                                      std::vector<std::string>* kept) const {
  auto r = root();
  if (!r) return Fail(r.error());
  const std::string archiveFolder = std::filesystem::path(*r).parent_path().string();
  // What imports of killed processes left behind, whatever this one finds.
  auto unconfirmed = removeLeftovers(archiveFolder, kTransferPrefix, transientKind::folder, kStagingMarker);
  if (kept) *kept = std::move(unconfirmed);
  auto present = emptyTransferTarget(*r);
  if (!present) return Fail(present.error());
  auto zip = zip::ZipReader::Open(source);
  if (!zip) return Fail(zip.error());
  auto inspected = inspectTransfer(*zip, server);
  if (!inspected) return Fail(inspected.error());

  if (auto s = makeDirs(archiveFolder); !s) return Fail(s.error());
  if (auto s = checkFreeSpace(archiveFolder, inspected->Manifest); !s) return Fail(s.error());
  auto held = makeHeldFolder(archiveFolder, kTransferPrefix);
  if (!held) return Fail(held.error());
  const std::string& staging = held->path;

  auto run = [&]() -> Result<int64_t> {
    auto marker = files::CreateExclusive(staging + "/" + std::string(kStagingMarker), kFileMode);
    if (!marker) return Fail(marker.error());
    if (auto s = marker->Close(); !s) return Fail(s.error());
    const std::string tree = staging + "/" + std::string(kTransferTreeDir);
    if (auto s = files::MakeDir(tree, kDirMode); !s) return Fail(s.error());
    for (const transferFile& f : inspected->Manifest.Files) {
      if (auto s = restoreTransferFile(*zip, inspected->Entries.at(f.Path), tree, f); !s) {
        return Fail(errors::Wrap(s.error(), fmt::format("восстановление {}", text::Quote(f.Path))));
      }
    }
    if (auto s = flushTree(tree); !s) return Fail(s.error());
    auto count = checkTransferArchive(Store{tree, {}});
    if (!count) return Fail(count.error());
    if (BeforePublish) {
      if (auto s = BeforePublish(tree, tree, nullptr); !s) return Fail(s.error());
    }
    if (auto s = swapIntoPlace(tree, *r, *present); !s) return Fail(s.error());
    return *count;
  };
  auto result = run();
  (void)removeMarkedFolder(staging, kStagingMarker);
  return result;
}

}  // namespace veltrin::archive
