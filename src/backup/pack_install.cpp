#include "backup/pack_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/files_fault.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"

namespace veltrin::backup {

namespace {

// What the journal keeps of a file: enough to tell it from any other file
// that may stand at the same name later. The device number is left out: it
// may change when the machine restarts, and every file of one staging folder
// lies on the folder's own file system (a move elsewhere fails).
struct fileId {
  int64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;

  bool operator==(const fileId&) const = default;
};

struct journalEntry {
  std::string local;
  fileId staged;
  std::optional<fileId> previous;
};

struct journalDoc {
  std::vector<journalEntry> entries;
};

}  // namespace
}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::fileId> {
  using T = veltrin::backup::fileId;
  static constexpr auto fields =
      std::tuple{json::Field{"ino", &T::ino}, json::Field{"size", &T::size}, json::Field{"mtimeSec", &T::mtimeSec},
                 json::Field{"mtimeNsec", &T::mtimeNsec}};
};
template <>
struct veltrin::json::Record<veltrin::backup::journalEntry> {
  using T = veltrin::backup::journalEntry;
  static constexpr auto fields = std::tuple{json::Field{"local", &T::local}, json::Field{"staged", &T::staged},
                                            json::Field{"previous", &T::previous}};
};
template <>
struct veltrin::json::Record<veltrin::backup::journalDoc> {
  using T = veltrin::backup::journalDoc;
  static constexpr auto fields = std::tuple{json::Field{"entries", &T::entries}};
};

namespace veltrin::backup {

namespace detail {
installSeams& seams() {
  static installSeams s;
  return s;
}
}  // namespace detail

namespace {

namespace fault = files::fault;

constexpr mode_t kPackDirMode = 0700;
constexpr mode_t kPackFileMode = 0600;
constexpr size_t kCopyBuffer = 65536;
constexpr uint64_t kWriteBehind = 8 << 20;
constexpr std::string_view kJournal = "journal";
// A journal names at most 500 entries of at most a few KiB each.
constexpr size_t kJournalLimit = 16 << 20;

const Error errChecksum("файл не прошёл проверку размера или SHA-256");
const Error errTargetChanged("целевой путь изменился при установке пакета или совпал с другим путём");

std::string packParentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

fileId idOf(const platform::RootedInfo& info) {
  return fileId{static_cast<int64_t>(info.ino), info.size, static_cast<int64_t>(info.mtime.tv_sec),
                static_cast<int64_t>(info.mtime.tv_nsec)};
}

std::string indexed(const std::string& staging, size_t i, std::string_view suffix) {
  return fmt::format("{}/{}{}", staging, i, suffix);
}

// Takes the open-file-description lock of the journal at once, or fails
// with EAGAIN when another installation holds it.
Status lockJournal(const platform::RootedFile& file) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(file.fd(), F_OFD_SETLK, &fl) != 0) return Fail(errors::FromErrno("lock", file.path()));
  return {};
}

// The folder `dir` and every missing folder above it (0700); each folder
// made is added to `made`. Something other than a folder on the way gives
// the occupied error.
Status makeFolders(const platform::RootedDir& root, const std::string& dir, std::set<std::string>& made) {
  if (dir.empty()) return {};
  size_t end = 0;
  while (end != std::string::npos) {
    end = dir.find('/', end + 1);
    const std::string part = dir.substr(0, end);
    auto info = inspectPath(root, part, true);
    if (!info) return Fail(info.error());
    if (*info) continue;
    if (auto s = root.Mkdir(part, kPackDirMode); !s) {
      if (!errors::Is(s.error(), errors::ErrExist)) return s;
      auto again = inspectPath(root, part, true);
      if (!again) return Fail(again.error());
      continue;
    }
    made.insert(part);
  }
  return {};
}

// Removes a staging folder and the files in it; `journal` is its journal
// when this process holds it open (and locked). Every other file goes
// first, under the journal's lock; then the journal is closed, and only
// then removed, and the folder last: a FUSE disk (ntfs-3g) keeps a file
// removed while open as a hidden file in its folder until it is closed,
// and that would keep the folder. A removal cut short anywhere leaves
// nothing for settleStaging to undo (the staged and preserved files it
// finds missing count as moved, restored or changed, and those are left as
// they stand), and a folder without a journal holds nothing that still
// matters. A file already gone counts as removed: a settling run may have
// finished the removal.
Status removeStaging(const platform::RootedDir& root, const std::string& staging,
                     platform::RootedFile* journal = nullptr) {
  std::vector<Error> errs;
  auto removed = [&](const Status& s) {
    if (!s && !errors::Is(s.error(), errors::ErrNotExist)) errs.push_back(s.error());
  };
  auto names = root.List(staging);
  if (!names) {
    if (journal) (void)journal->Close();
    if (errors::Is(names.error(), errors::ErrNotExist)) return {};
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    if (n != kJournal) removed(root.Remove(staging + "/" + n));
  }
  if (journal) removed(journal->Close());
  if (errs.empty() && std::find(names->begin(), names->end(), kJournal) != names->end()) {
    removed(root.Remove(staging + "/" + std::string(kJournal)));
  }
  if (errs.empty()) removed(root.RemoveDir(staging));
  if (errs.empty()) return {};
  return Fail(errors::Join(std::move(errs)));
}

// Flushes each folder of `dirs` ("" is the destination itself).
Status syncFolders(const platform::RootedDir& root, const std::set<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (auto s = root.SyncDir(d); !s) return s;
  }
  return {};
}

Status writeJournal(const platform::RootedDir& root, platform::RootedFile& journal, const std::string& staging,
                    const std::vector<stageEntry>& staged) {
  journalDoc doc;
  doc.entries.reserve(staged.size());
  for (const auto& e : staged) {
    auto fresh = root.Stat(e.newFile);
    if (!fresh) return Fail(fresh.error());
    if (!*fresh) return Fail(errors::FromErrno(ENOENT, "stat", e.newFile));
    journalEntry je{.local = e.local, .staged = idOf(**fresh)};
    if (!e.previous.empty()) {
      auto old = root.Stat(e.previous);
      if (!old) return Fail(old.error());
      if (!*old) return Fail(errors::FromErrno(ENOENT, "stat", e.previous));
      je.previous = idOf(**old);
    }
    doc.entries.push_back(std::move(je));
  }
  auto text = json::Marshal(doc);
  if (!text) return Fail(text.error());
  if (auto s = journal.Write(*text); !s) return s;
  if (auto s = journal.Sync(); !s) return s;
  // The journal's name in the staging folder, and the staging folder's in
  // the destination, must outlast a power cut before anything is moved.
  if (auto s = root.SyncDir(staging); !s) return s;
  return root.SyncDir("");
}

}  // namespace

bool transientName(std::string_view name, bool zip) {
  if (!name.starts_with(kTransientPrefix)) return false;
  name.remove_prefix(kTransientPrefix.size());
  if (zip) {
    if (!name.ends_with(".zip")) return false;
    name.remove_suffix(4);
  }
  return name.size() == 26 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

Status writeFile(const Context& ctx, const platform::RootedDir& root, const std::string& rel, const ByteSource& src,
                 int64_t size, timespec mtime, std::string_view sha256) {
  auto file = root.CreateExclusive(rel, kPackFileMode);
  if (!file) return Fail(file.error());
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  std::optional<sha256::Hasher> hasher;
  if (!sha256.empty()) hasher.emplace();
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  uint64_t started = 0;  // bytes whose write-back has been started
  std::optional<Error> failure;
  while (total < limit) {
    if (auto e = ctx.Err()) {
      failure = *e;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    auto n = src(std::span<char>(buf.data(), want));
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    if (hasher) hasher->Update(chunk);
    if (auto s = file->Write(chunk); !s) {
      failure = s.error();
      break;
    }
    total += *n;
    // Starts the write-back of each full stretch at once, so that the flush
    // at the end waits for the last stretch only and the disk works while
    // the next bytes are read and hashed.
    if (total - started >= kWriteBehind) {
      (void)::sync_file_range(file->fd(), static_cast<off_t>(started), static_cast<off_t>(total - started),
                              SYNC_FILE_RANGE_WRITE);
      started = total;
    }
  }
  if (!failure && (total != static_cast<uint64_t>(size) || (hasher && sha256::ToHex(hasher->Finish()) != sha256))) {
    failure = errChecksum;
  }
  if (!failure) {
    if (auto s = file->SetTimes(mtime, mtime); !s) {
      failure = s.error();
    } else if (detail::seams().syncfsPerPack) {
      // flushed with the whole pack by installPack
    } else if (auto s2 = file->Sync(); !s2) {
      failure = s2.error();
    }
  }
  Status closed = file->Close();
  if (failure) return Fail(*failure);
  return closed;
}

Status stageFile(const Context& ctx, const platform::RootedDir& root, const zip::ZipReader& zip,
                 const zip::ZipEntry& entry, const manifestFile& file, const std::string& stagingName,
                 const Progress& progress) {
  auto in = zip.open(entry);
  if (!in) return Fail(in.error());
  ByteSource src = progress.reader(ctx, [&](std::span<char> out) { return in->read(out.data(), out.size()); });
  return writeFile(ctx, root, stagingName, src, file.size, timespec{file.mtime, 0}, file.sha256);
}

Status savePrevious(const Context& ctx, const platform::RootedDir& root, const platform::RootedInfo& existing,
                    const std::string& local, const std::string& stagingName) {
  const auto& seams = detail::seams();
  if (!seams.failLink) {
    if (root.Link(local, stagingName)) return {};
  }
  auto old = root.OpenRead(local);
  if (!old) return Fail(old.error());
  if (seams.onPreviousCopy) seams.onPreviousCopy(local);
  ByteSource src = [&](std::span<char> out) { return old->Read(out); };
  return writeFile(ctx, root, stagingName, src, existing.size, existing.mtime, "");
}

Status restorePrevious(const platform::RootedDir& root, const std::vector<stageEntry>& installed) {
  std::vector<Error> errs;
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    Status s = it->previous.empty() ? root.Remove(it->local) : root.Rename(it->previous, it->local);
    if (!s) errs.push_back(s.error());
    fault::Mark("rollback");
  }
  std::set<std::string> dirs;
  for (const auto& e : installed) dirs.insert(packParentOf(e.local));
  if (auto s = syncFolders(root, dirs); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  return Fail(errors::Join(std::move(errs)));
}

Status verifyInstallTarget(const platform::RootedDir& root, const stageEntry& entry) {
  auto now = inspectPath(root, entry.local, false);
  if (!now) return Fail(now.error());
  if (!entry.existing) {
    if (*now) return Fail(errTargetChanged);
    return {};
  }
  const auto& was = *entry.existing;
  if (!*now || !(*now)->SameFile(was) || (*now)->size != was.size || (*now)->mtime.tv_sec != was.mtime.tv_sec ||
      (*now)->mtime.tv_nsec != was.mtime.tv_nsec) {
    return Fail(errTargetChanged);
  }
  return {};
}

bool matchesFileMetadata(const std::optional<platform::RootedInfo>& info, const fileItem& item) {
  return info && info->size == item.size && static_cast<int64_t>(info->mtime.tv_sec) == item.mtime;
}

Result<bool> matchesLocalHash(const Context& ctx, const copyTarget& target, const manifestFile& file,
                              const Progress& progress) {
  auto local = target.path(file.path);
  if (!local) return Fail(local.error());
  auto in = target.root.OpenRead(*local);
  if (!in) {
    if (errors::Is(in.error(), errors::ErrNotExist) || errors::Is(in.error(), platform::ErrOccupied)) return false;
    return Fail(in.error());
  }
  auto before = in->Stat();
  if (!before) return Fail(before.error());
  const fileItem item{file.path, file.size, file.mtime};
  if (!before->IsRegular() || !matchesFileMetadata(*before, item)) return false;

  Progress p = progress;
  p.bytes = 0;
  p.totalBytes = before->size;
  ByteSource src = p.reader(ctx, [&](std::span<char> out) -> Result<size_t> {
    if (auto e = ctx.Err()) return Fail(*e);
    return in->Read(out);
  });
  sha256::Hasher hasher;
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  const uint64_t limit = static_cast<uint64_t>(file.size);
  while (total < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    auto n = src(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    hasher.Update(std::string_view(buf.data(), *n));
    total += *n;
  }
  auto after = inspectPath(target.root, *local, false);
  if (!after) return Fail(after.error());
  return total == limit && matchesFileMetadata(*after, item) && (*after)->SameFile(*before) &&
         (*after)->mtime.tv_sec == before->mtime.tv_sec && (*after)->mtime.tv_nsec == before->mtime.tv_nsec &&
         sha256::ToHex(hasher.Finish()) == file.sha256;
}

namespace {

// The entries of the ZIP's directory `dir` in the manifest's order, each a
// regular file of the listed size; they point into `dir`. The listed sizes
// are added to the progress total.
Result<std::vector<const zip::ZipEntry*>> packEntries(const std::vector<zip::ZipEntry>& dir,
                                                      const std::vector<manifestFile>& manifest, Progress& progress) {
  if (dir.size() != manifest.size()) return Fail("ZIP содержит неверное количество файлов");
  std::unordered_map<std::string_view, const zip::ZipEntry*> byName;
  for (const auto& e : dir) {
    if (!byName.emplace(e.name, &e).second) return Fail("ZIP содержит повторяющиеся имена файлов");
  }
  std::vector<const zip::ZipEntry*> entries;
  entries.reserve(manifest.size());
  for (const auto& f : manifest) {
    progress.totalBytes += f.size;
    auto it = byName.find(f.path);
    if (it == byName.end() || zip::zipEntryType(*it->second) != zip::ZipEntryType::regular ||
        it->second->uncompressedSize != static_cast<uint64_t>(f.size)) {
      return Fail("имена или размеры файлов ZIP расходятся с перечнем пакета");
    }
    entries.push_back(it->second);
  }
  return entries;
}

// Writes every file of the pack into `staging` as "<i>.new" and moves the
// file it replaces aside as "<i>.old"; the folders that gain an entry go
// into `received`.
Result<std::vector<stageEntry>> stagePack(const Context& ctx, const copyTarget& target, const zip::ZipReader& zip,
                                          const std::vector<const zip::ZipEntry*>& entries,
                                          const std::vector<manifestFile>& manifest, const std::string& staging,
                                          Progress& progress, std::set<std::string>& received) {
  const platform::RootedDir& root = target.root;
  std::vector<stageEntry> staged;
  staged.reserve(manifest.size());
  for (size_t i = 0; i < manifest.size(); ++i) {
    const manifestFile& f = manifest[i];
    auto local = target.path(f.path);
    if (!local) return Fail(local.error());
    stageEntry e{.local = *local, .newFile = indexed(staging, i, ".new")};
    if (auto s = stageFile(ctx, root, zip, *entries[i], f, e.newFile, progress); !s) {
      return Fail(errors::WithCause(
          fmt::format("не удалось подготовить файл {}: {}", text::Quote(e.local), s.error().Text()), s.error()));
    }
    progress.bytes += f.size;
    std::set<std::string> made;
    if (auto s = makeFolders(root, packParentOf(e.local), made); !s) {
      return Fail(errors::WithCause(
          fmt::format("не удалось создать каталог для файла {}: {}", text::Quote(e.local), s.error().Text()),
          s.error()));
    }
    for (const auto& m : made) received.insert(packParentOf(m));
    received.insert(packParentOf(e.local));
    auto existing = inspectPath(root, e.local, false);
    if (!existing) return Fail(existing.error());
    e.existing = *existing;
    if (e.existing) {
      e.previous = indexed(staging, i, ".old");
      if (auto s = savePrevious(ctx, root, *e.existing, e.local, e.previous); !s) {
        return Fail(errors::WithCause(
            fmt::format("не удалось сохранить прежний файл {}: {}", text::Quote(e.local), s.error().Text()),
            s.error()));
      }
    }
    staged.push_back(std::move(e));
    fault::Mark("stageFile");
  }
  return staged;
}

// Moves the staged files into place in order. When a move fails, the files
// already moved get their previous versions back; when that fails too,
// `keep` is set so the staging folder (holding those versions) stays.
Status movePack(const Context& ctx, const platform::RootedDir& root, const std::string& staging,
                const std::vector<stageEntry>& staged, bool& keep) {
  for (size_t i = 0; i < staged.size(); ++i) {
    const stageEntry& e = staged[i];
    Status moved = ctx.Check();
    if (moved) moved = verifyInstallTarget(root, e);
    if (moved) moved = root.Rename(e.newFile, e.local);
    if (!moved) {
      const std::vector<stageEntry> done(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));
      auto undone = restorePrevious(root, done);
      if (undone) {
        return Fail(errors::WithCause(
            fmt::format("не удалось установить файл {}: {}", text::Quote(e.local), moved.error().Text()),
            moved.error()));
      }
      keep = true;
      Error both = errors::Join({moved.error(), undone.error()});
      return Fail(errors::WithCause(fmt::format("не удалось установить файл {}, прежние файлы оставлены в {}: {}",
                                                text::Quote(e.local), staging, both.Text()),
                                    both));
    }
    fault::Mark("move");
  }
  return {};
}

}  // namespace

Status installPack(const Context& ctx, const copyTarget& target, const zip::ZipReader& zip,
                   const std::vector<manifestFile>& manifest, Progress progress) {
  const platform::RootedDir& root = target.root;
  progress.stage = "installingPack";

  auto dir = zip.readDirectory();
  if (!dir) return Fail(dir.error());
  auto entries = packEntries(*dir, manifest, progress);
  if (!entries) return Fail(entries.error());
  ReportProgress(ctx, progress);

  const std::string staging = std::string(kTransientPrefix) + random::Base32ID();
  if (auto s = root.Mkdir(staging, kPackDirMode); !s) {
    return Fail(
        errors::WithCause(fmt::format("не удалось создать временный каталог пакета: {}", s.error().Text()), s.error()));
  }
  bool keep = false;
  platform::RootedFile journal;
  struct cleanup {
    const platform::RootedDir& root;
    const std::string& staging;
    platform::RootedFile& journal;
    bool& keep;
    ~cleanup() {
      if (!keep) (void)removeStaging(root, staging, &journal);
      (void)journal.Close();  // releases the lock
    }
  } atEnd{root, staging, journal, keep};

  auto stagingFailure = [&](const Error& err) {
    return errors::WithCause(fmt::format("не удалось создать временный каталог пакета: {}", err.Text()), err);
  };
  // The journal comes first, locked, so that a settling run never takes this
  // folder for an abandoned one while it is being filled.
  auto opened = root.CreateExclusive(staging + "/" + std::string(kJournal), kPackFileMode);
  if (!opened) return Fail(stagingFailure(opened.error()));
  journal = std::move(*opened);
  if (auto s = lockJournal(journal); !s) return Fail(stagingFailure(s.error()));

  std::set<std::string> received;  // folders that gain an entry
  auto staged = stagePack(ctx, target, zip, *entries, manifest, staging, progress, received);
  if (!staged) return Fail(staged.error());

  if (detail::seams().syncfsPerPack) {
    files::File dirFile(::openat(root.fd(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), staging);
    if (!dirFile.IsOpen() || ::syncfs(dirFile.fd()) != 0) {
      return Fail(stagingFailure(errors::FromErrno("syncfs", staging)));
    }
  }
  if (auto s = writeJournal(root, journal, staging, *staged); !s) return Fail(stagingFailure(s.error()));
  fault::Mark("journal");
  ReportProgress(ctx, progress);

  if (auto s = movePack(ctx, root, staging, *staged, keep); !s) return Fail(s.error());

  // The moves are done: they must outlast a power cut before the server is
  // told the pack is written.
  if (auto s = syncFolders(root, received); !s) {
    return Fail(errors::WithCause(fmt::format("не удалось записать пакет на диск: {}", s.error().Text()), s.error()));
  }
  fault::Mark("removeStaging");
  // The pack is installed: what is left is the preserved files and the
  // journal. A folder that cannot be removed now is settled by the next run.
  return {};
}

// --- settling what killed runs left behind ---

namespace {

Error unsettled(const std::string& staging, const Error& cause) {
  return errors::WithCause(
      fmt::format("не удалось завершить прерванную установку пакета, прежние файлы оставлены в {}: {}", staging,
                  cause.Text()),
      cause);
}

Result<std::optional<fileId>> idAt(const platform::RootedDir& root, const std::string& rel) {
  auto info = root.Stat(rel);
  if (!info) return Fail(info.error());
  if (!*info || !(*info)->IsRegular()) return std::optional<fileId>();
  return std::optional<fileId>(idOf(**info));
}

// Settles one staging folder; an error leaves it in place.
Status settleStaging(const platform::RootedDir& root, const std::string& staging) {
  const std::string journalPath = staging + "/" + std::string(kJournal);
  auto journal = root.OpenReadWrite(journalPath);
  if (!journal) {
    // No journal: the folder was left before anything was staged.
    if (errors::Is(journal.error(), errors::ErrNotExist)) return removeStaging(root, staging);
    return Fail(journal.error());
  }
  if (auto s = lockJournal(*journal); !s) return s;  // another installation is at work

  std::string text;
  std::array<char, 65536> buf;
  while (true) {
    auto n = journal->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    text.append(buf.data(), *n);
    if (text.size() > kJournalLimit) return Fail(errors::FromErrno(EFBIG, "read", journalPath));
  }
  journalDoc doc;
  if (!json::Unmarshal(text, doc)) {
    // A journal cut short was never flushed, so no file was moved.
    return removeStaging(root, staging, &*journal);
  }

  // changed: moved, then changed or removed by someone else (a user saved
  // over it, a later listing removed it). What stands there now is left as
  // it is; the next listing puts the file right.
  enum class state { staged, moved, restored, changed };
  std::vector<state> states;
  states.reserve(doc.entries.size());
  for (size_t i = 0; i < doc.entries.size(); ++i) {
    const journalEntry& e = doc.entries[i];
    auto fresh = idAt(root, indexed(staging, i, ".new"));
    if (!fresh) return Fail(fresh.error());
    auto at = idAt(root, e.local);
    if (!at) return Fail(at.error());
    if (*fresh && **fresh == e.staged) {
      states.push_back(state::staged);
    } else if (*at && **at == e.staged) {
      states.push_back(state::moved);
    } else {
      auto kept = idAt(root, indexed(staging, i, ".old"));
      if (!kept) return Fail(kept.error());
      auto here = root.Stat(e.local);
      if (!here) return Fail(here.error());
      const bool restored = e.previous ? (*at && **at == *e.previous && !*kept) : !*here;
      if (restored) {
        states.push_back(state::restored);
        continue;
      }
      // Only a move takes the staged file away.
      auto left = root.Stat(indexed(staging, i, ".new"));
      if (!left) return Fail(left.error());
      if (*left) return Fail(errTargetChanged);
      states.push_back(state::changed);
    }
  }

  // Every staged file was moved (a failed move or an undo leaves its own
  // staged file in place): the installation was whole, whatever happened to
  // its files since.
  const bool whole = std::none_of(states.begin(), states.end(), [](state s) { return s == state::staged; });
  if (!whole) {
    std::set<std::string> dirs;
    for (size_t i = states.size(); i-- > 0;) {
      if (states[i] != state::moved) continue;
      const journalEntry& e = doc.entries[i];
      if (e.previous) {
        const std::string old = indexed(staging, i, ".old");
        auto kept = idAt(root, old);
        if (!kept) return Fail(kept.error());
        if (!*kept || **kept != *e.previous) return Fail(errTargetChanged);
        if (auto s = root.Rename(old, e.local); !s) return s;
      } else {
        if (auto s = root.Remove(e.local); !s) return s;
      }
      dirs.insert(packParentOf(e.local));
      fault::Mark("rollback");
    }
    if (auto s = syncFolders(root, dirs); !s) return s;
  }
  fault::Mark("removeStaging");
  return removeStaging(root, staging, &*journal);
}

}  // namespace

Status settleDestination(const Context& ctx, const platform::RootedDir& root) {
  auto names = root.List("");
  if (!names) return Fail(errors::Wrap(names.error(), "не удалось открыть каталог копии"));
  std::vector<Error> errs;
  bool changed = false;
  for (const auto& name : *names) {
    if (auto s = ctx.Check(); !s) return s;
    if (transientName(name, true)) {
      auto info = root.Stat(name);
      if (info && *info && (*info)->IsRegular()) {
        if (auto s = root.Remove(name); !s) errs.push_back(s.error());
        changed = true;
      }
    } else if (transientName(name, false)) {
      auto info = root.Stat(name);
      if (!info || !*info || !(*info)->IsDir()) continue;
      if (auto s = settleStaging(root, name); !s) {
        errs.push_back(unsettled(name, s.error()));
      } else {
        changed = true;
      }
    }
  }
  if (changed) {
    if (auto s = root.SyncDir(""); !s) errs.push_back(s.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(errors::Join(std::move(errs)));
}

}  // namespace veltrin::backup
