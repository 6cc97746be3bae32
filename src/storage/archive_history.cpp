#include "storage/archive_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_folder.hpp"
#include <fmt/format.h>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "filelock/filelock.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {

std::string serverFolderName(std::string_view server) { return sha256::Hex(text::ToLower(server)); }

namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;

// The record named by a server folder's name.
std::string recordPathAt(const std::string& root, std::string_view name) {
  return root + "/" + std::string(kArchiveHistoryFolder) + "/" + std::string(name) + ".json";
}

std::string recordPath(const std::string& root, std::string_view server) {
  return recordPathAt(root, serverFolderName(server));
}

bool hex64(std::string_view n) {
  return n.size() == 64 &&
         std::all_of(n.begin(), n.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether any name in `folder` passes `counts`; an absent folder has none.
Result<bool> anyEntry(const std::string& folder,
                      const std::function<bool(std::string_view, const std::string&)>& counts) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return false;
    return Fail(errors::FromErrno("open", folder));
  }
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    if (counts(e->d_name, folder + "/" + e->d_name)) return true;
    errno = 0;
  }
  if (errno != 0) return Fail(errors::FromErrno("readdir", folder));
  return false;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The log of the sets of one archive: named by the server folder and by a
// digest of the archive's identity (whatever text the identity file held).
std::string logPath(const std::string& root, std::string_view server, std::string_view archiveId) {
  return root + "/" + std::string(kArchiveHistoryFolder) + "/" + serverFolderName(server) + "." +
         sha256::Hex(archiveId).substr(0, 32) + ".sets";
}

// A log holds one line per set and event; 64 MiB is far beyond any archive.
constexpr size_t kMaxLogBytes = 64u << 20;

std::string logLine(char mark, const landedSet& set) {
  return fmt::format("{}{}\t{}\t{}\n", mark, set.id, set.version, set.number);
}

}  // namespace

namespace {

landedLog parseLandedLog(std::string_view text) {
  landedLog log;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      ++log.damaged;  // a line cut short: never completed, or cut from outside
      break;
    }
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.size() < 1 + 64 + 2 || (line[0] != '+' && line[0] != '?' && line[0] != '-') ||
        !hex64(line.substr(1, 64)) || line[65] != '\t') {
      ++log.damaged;
      continue;
    }
    std::string_view tail = line.substr(66);
    const size_t tab = tail.find('\t');
    if (tab == std::string_view::npos) {
      ++log.damaged;
      continue;
    }
    landedSet set{.id = std::string(line.substr(1, 64)), .version = 0, .number = std::string(tail.substr(tab + 1))};
    for (char c : tail.substr(0, tab)) {
      if (c < '0' || c > '9') {
        set.version = -1;
        break;
      }
      set.version = set.version * 10 + (c - '0');
    }
    // Version 0: a set whose record could not be read when it was noted.
    if (set.version < 0 || tab == 0) {
      ++log.damaged;
      continue;
    }
    if (line[0] == '+') {
      log.pending.erase(set.id);
      log.writtenOff.erase(set.id);
      log.landed.insert_or_assign(set.id, std::move(set));
    } else if (line[0] == '-') {
      log.landed.erase(set.id);
      log.pending.erase(set.id);
      ++log.writeOffs[set.id];
      log.writtenOff.insert_or_assign(set.id, std::move(set));
    } else if (!log.landed.contains(set.id)) {
      log.pending.insert_or_assign(set.id, std::move(set));
    }
  }
  return log;
}

// Holds the log's lock (flock on the file) while the log at `path` is the
// file locked: appends and a log made anew exclude each other, and an append
// that waited on a log replaced meanwhile goes to the new one.
Result<files::File> lockLog(const std::string& path, int flags) {
  for (int tries = 0; tries < 1000; ++tries) {  // each retry follows a log made anew meanwhile
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(errors::FromErrno("open", path));
    files::File log(fd, path);
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return Fail(errors::FromErrno("flock", path));
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) != 0) return Fail(errors::FromErrno("fstat", path));
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) return log;
  }
  return Fail(errors::FromErrno(EAGAIN, "open", path));
}

// Whether `path` holds something other than a file the account may read
// (a folder, a link, a device; a file of no read right).
bool unreadableLog(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0;
}

}  // namespace

std::set<std::string> landedLog::ids() const {
  std::set<std::string> out;
  for (const auto* part : {&landed, &pending, &writtenOff}) {
    for (const auto& [id, set] : *part) out.insert(id);
  }
  return out;
}

Result<std::optional<landedLog>> readLandedLog(const std::string& root, std::string_view server,
                                               std::string_view archiveId) {
  const std::string path = logPath(root, server, archiveId);
  auto text = files::ReadFile(path, kMaxLogBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::optional<landedLog>();
    if (unreadableLog(path)) return std::optional<landedLog>(landedLog{.damaged = 1, .unreadable = true});
    return Fail(text.error());
  }
  return std::optional<landedLog>(parseLandedLog(*text));
}

Status writeLandedLog(const std::string& root, std::string_view server, std::string_view archiveId,
                      const std::vector<landedSet>& landed) {
  if (auto made = makeProfileSubfolder(root, kArchiveHistoryFolder); !made) return made;
  std::string text;
  for (const landedSet& set : landed) text += logLine('+', set);
  return files::WriteFileAtomic(logPath(root, server, archiveId), text, ".sets-write-*");
}

Result<logRebuild> rebuildLandedLog(const std::string& root, std::string_view server, std::string_view archiveId,
                                    const std::vector<landedSet>& inFolder, std::optional<int64_t> counted) {
  const std::string path = logPath(root, server, archiveId);
  // Read and replaced under the log's lock: no line appended meanwhile is
  // lost. What is no file it can read has no lock: it is moved aside whole.
  std::optional<files::File> held;
  landedLog log;
  std::optional<std::string> damaged;
  if (unreadableLog(path)) {
    log = landedLog{.damaged = 1, .unreadable = true};
  } else {
    auto locked = lockLog(path, O_RDONLY);
    if (!locked) return Fail(locked.error());
    held.emplace(std::move(*locked));
    auto text = files::ReadFile(path, kMaxLogBytes);
    if (!text) return Fail(text.error());
    log = parseLandedLog(*text);
    damaged = std::move(*text);
  }
  const bool behind = counted && static_cast<int64_t>(log.named()) < *counted;
  if (log.damaged == 0 && !behind) return logRebuild{};
  std::set<std::string> together = log.ids();
  for (const landedSet& set : inFolder) together.insert(set.id);
  if (counted && static_cast<int64_t>(together.size()) > *counted) {
    return logRebuild{.result = logRebuild::outcome::foreign, .aside = {}};
  }
  const std::string aside = path + ".damaged-" + random::Base32ID();
  if (damaged) {
    if (auto kept = files::WriteFileAtomic(aside, *damaged, ".sets-write-*"); !kept) return Fail(kept.error());
  } else if (auto moved = files::MoveNoReplace(path, aside); !moved) {
    return Fail(moved.error());
  }
  // Each write-off as often as the log noted it (the acts in the journal are
  // numbered by it), the sets about to land, then the sets in place.
  std::string text;
  for (const auto& [id, times] : log.writeOffs) {
    const landedSet* set = nullptr;
    if (auto it = log.landed.find(id); it != log.landed.end()) set = &it->second;
    if (auto it = log.writtenOff.find(id); it != log.writtenOff.end()) set = &it->second;
    if (!set) continue;
    for (int i = 0; i < times; ++i) text += logLine('+', *set) + logLine('-', *set);
  }
  for (const auto& [id, set] : log.pending) text += logLine('?', set);
  std::map<std::string, landedSet> landed = log.landed;
  for (const landedSet& set : inFolder) {
    auto known = landed.find(set.id);
    if (known == landed.end()) {
      landed.emplace(set.id, set);
    } else if (known->second.number.empty()) {
      known->second = set;
    }
  }
  for (const auto& [id, set] : landed) text += logLine('+', set);
  if (auto written = files::WriteFileAtomic(path, text, ".sets-write-*"); !written) return Fail(written.error());
  return logRebuild{.result = logRebuild::outcome::rebuilt,
                    .aside = aside,
                    .named = static_cast<int64_t>(parseLandedLog(text).named())};
}

Status appendLandedLog(const std::string& root, std::string_view server, std::string_view archiveId, char mark,
                       const landedSet& set) {
  auto log = lockLog(logPath(root, server, archiveId), O_WRONLY | O_APPEND);
  if (!log) return Fail(log.error());
  if (auto written = log->Write(logLine(mark, set)); !written) return written;
  if (auto synced = log->Sync(); !synced) return synced;
  return log->Close();
}

Result<std::set<std::string>> presentArchiveSets(const std::string& storeRoot) {
  std::set<std::string> out;
  // The set folders before the destruction records: a destruction writes
  // its record before the folder goes, so a set being destroyed meanwhile
  // is met in one place or the other.
  auto sets =
      anyEntry(storeRoot + "/" + std::string(archive::kPackagesDir), [&](std::string_view n, const std::string& path) {
        if (!hex64(n) || !isFolder(path)) return false;
        // A set folder counts while it holds anything, a damaged record
        // too: an empty one holds no set.
        auto filled = anyEntry(path, [](std::string_view e, const std::string&) { return e != "." && e != ".."; });
        if (!filled || *filled) out.emplace(n);
        return false;
      });
  if (!sets) return Fail(sets.error());
  auto lifecycle =
      anyEntry(storeRoot + "/" + std::string(archive::kLifecycleDir), [&](std::string_view n, const std::string&) {
        if (n.size() == 64 + 5 && n.ends_with(".json") && hex64(n.substr(0, 64))) out.emplace(n.substr(0, 64));
        return false;
      });
  if (!lifecycle) return Fail(lifecycle.error());
  return out;
}

// Whether `path` holds something other than a file the account may read
// (a folder, a link, a device; a file of no read right).
bool unreadableFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0;
}

Result<std::optional<heldArchive>> readHeldArchiveAt(const std::string& root, std::string_view name) {
  const std::string path = recordPathAt(root, name);
  auto text = files::ReadFile(path, kMaxRecordBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::optional<heldArchive>();
    // Something that is no record in its place is a damaged record.
    if (unreadableFile(path) || errors::Is(text.error(), files::ErrTooLarge)) {
      return std::optional<heldArchive>(heldArchive{.server = {}, .serverFolder = {}, .recordedAt = {}});
    }
    return Fail(text.error());
  }
  heldArchive held;
  // An identity no use of the program writes (a damaged byte in a record
  // that is still JSON) names no archive: the record is damaged.
  if (!json::Unmarshal(*text, held, json::kLenient) || held.serverFolder.empty() ||
      (!held.archiveId.empty() && !validOwnerID(held.archiveId)) || serverFolderName(held.server) != name) {
    return std::optional<heldArchive>(heldArchive{.server = {}, .serverFolder = {}, .recordedAt = {}});
  }
  return std::optional<heldArchive>(std::move(held));
}

Result<std::optional<heldArchive>> readHeldArchive(const std::string& root, std::string_view server) {
  auto held = readHeldArchiveAt(root, serverFolderName(server));
  if (held && *held && (*held)->serverFolder.empty()) (*held)->server = std::string(server);
  return held;
}

Status changeHeldArchiveAt(const std::string& root, std::string_view name,
                           const std::function<std::optional<heldArchive>(std::optional<heldArchive>)>& change) {
  if (auto made = makeProfileSubfolder(root, kArchiveHistoryFolder); !made) return made;
  const std::string path = recordPathAt(root, name);
  // Held only around one read and one write: the window's polls and a
  // scheduled run may change the same record.
  auto lock = filelock::Open(Context::Background(), path.substr(0, path.size() - 5) + ".lock");
  if (!lock) return Fail(lock.error());
  auto held = readHeldArchiveAt(root, name);
  if (!held) return Fail(held.error());
  if (*held && (*held)->serverFolder.empty()) held->reset();  // unreadable: written anew
  auto next = change(std::move(*held));
  if (!next) return {};
  // What is no record in its place is kept aside as it is.
  if (unreadableFile(path)) {
    if (auto moved = files::MoveNoReplace(path, path + ".damaged-" + random::Base32ID()); !moved) return moved;
  }
  return writeJSONFile(path, *next, true);
}

Status changeHeldArchive(const std::string& root, std::string_view server,
                         const std::function<std::optional<heldArchive>(std::optional<heldArchive>)>& change) {
  return changeHeldArchiveAt(root, serverFolderName(server), change);
}

Status recordHeldArchive(const std::string& root, std::string_view server, const std::string& serverFolder,
                         const std::string& archiveId, std::optional<int64_t> landed) {
  return changeHeldArchive(root, server, [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
    heldArchive held{.server = std::string(server),
                     .serverFolder = serverFolder,
                     .recordedAt = Moment::Now().Format(),
                     .archiveId = archiveId,
                     .landed = landed};
    // The same archive in the same folder keeps what was counted of it.
    if (!landed && was && was->serverFolder == serverFolder && was->archiveId == archiveId && !archiveId.empty()) {
      held.landed = was->landed;
      held.landing = was->landing;
    }
    return held;
  });
}

Result<int64_t> countArchiveSets(const std::string& storeRoot) {
  auto sets = presentArchiveSets(storeRoot);
  if (!sets) return Fail(sets.error());
  return static_cast<int64_t>(sets->size());
}

Result<std::optional<std::string>> heldArchiveText(const std::string& root, std::string_view server) {
  auto text = files::ReadFile(recordPath(root, server), kMaxRecordBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  if (errors::Is(text.error(), errors::ErrNotExist)) return std::optional<std::string>();
  return Fail(text.error());
}

Status putBackHeldArchive(const std::string& root, std::string_view server, const std::optional<std::string>& text) {
  const std::string path = recordPath(root, server);
  if (!text) {
    auto removed = files::Remove(path);
    if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) return removed;
    return {};
  }
  return writeJSONText(path, *text, true);
}

bool restoreCutShort(const std::string& archiveFolder, const std::string& archiveId) {
  if (archiveId.empty()) return false;
  auto found = anyEntry(archiveFolder, [&](std::string_view n, const std::string& p) {
    if (!n.starts_with(archive::kTransferPrefix)) return false;
    auto id = readArchiveIdentity(p + "/" + std::string(archive::kTransferTreeDir));
    return id && *id && **id == archiveId;
  });
  return found && *found;
}

Result<std::optional<std::string>> readArchiveIdentity(const std::string& serverFolder) {
  auto id = readOwnerID(serverFolder + "/" + std::string(archive::kIdentityFile));
  if (id) return std::optional<std::string>(std::move(*id));
  if (errors::Is(id.error(), errors::ErrNotExist)) {
    return std::optional<std::string>();
  }
  if (errors::Is(id.error(), ErrOwnerIDInvalid)) return std::optional<std::string>("");
  return Fail(id.error());
}

namespace {

// The identity of `serverFolder`, `wanted` written where it has none.
Result<std::string> putArchiveIdentity(const std::string& serverFolder, const std::string& wanted) {
  auto id = readArchiveIdentity(serverFolder);
  if (!id) return Fail(id.error());
  if (*id && !(*id)->empty()) return **id;
  const std::string path = serverFolder + "/" + std::string(archive::kIdentityFile);
  if (*id) return Fail(fmt::format("файл {} в папке архива сервера повреждён", text::Quote(path)));
  // Written aside and moved in only where no identity is yet: two first
  // uses at once (a status poll adopting an older archive while a sync
  // publishes) end with one identity, the one both go on with.
  const std::string& fresh = wanted;
  const std::string staged = path + ".new-" + random::Base32ID();
  const std::string pattern = std::string(archive::kIdentityFile) + ".write-*.json";
  if (auto written = writeJSONFile(staged, fresh, true, pattern); !written) return Fail(written.error());
  auto moved = files::MoveNoReplace(staged, path);
  if (moved) return fresh;
  (void)files::Remove(staged);
  if (!errors::Is(moved.error(), errors::ErrExist)) return Fail(moved.error());
  auto now = readArchiveIdentity(serverFolder);
  if (!now) return Fail(now.error());
  if (!*now || (*now)->empty()) return Fail(fmt::format("файл {} в папке архива сервера повреждён", text::Quote(path)));
  return **now;
}

}  // namespace

Result<std::string> ensureArchiveIdentity(const std::string& serverFolder) {
  return putArchiveIdentity(serverFolder, random::Base32ID());
}

Result<std::string> restoreArchiveIdentity(const std::string& serverFolder, const std::string& archiveId) {
  auto id = readArchiveIdentity(serverFolder);
  if (!id) return Fail(id.error());
  if (*id && (*id)->empty()) {
    // A damaged identity (cut short, overwritten, a folder in its place)
    // names no archive: it is kept aside, byte for byte, and written anew.
    const std::string path = serverFolder + "/" + std::string(archive::kIdentityFile);
    const std::string aside = path + ".damaged-" + random::Base32ID();
    if (auto moved = files::MoveNoReplace(path, aside); !moved && !errors::Is(moved.error(), errors::ErrNotExist)) {
      return Fail(errors::Wrap(moved.error(), "перенос повреждённого файла опознания архива"));
    }
  }
  return putArchiveIdentity(serverFolder, archiveId);
}

Result<bool> storeHoldsHistory(const std::string& storeRoot) {
  auto sets =
      anyEntry(storeRoot + "/" + std::string(archive::kPackagesDir), [](std::string_view n, const std::string& p) {
        return (hex64(n) || n.starts_with(archive::kDestroyPrefix)) && isFolder(p);
      });
  if (!sets || *sets) return sets;
  auto destroyed =
      anyEntry(storeRoot + "/" + std::string(archive::kLifecycleDir),
               [](std::string_view n, const std::string&) { return !n.starts_with(".") && n.ends_with(".json"); });
  if (!destroyed || *destroyed) return destroyed;
  return anyEntry(storeRoot + "/" + std::string(archive::kEventsDir), [](std::string_view n, const std::string&) {
    return n.starts_with("event-") && n.ends_with(".json");
  });
}

Status forgetLostArchives(const std::string& root, const std::string& archiveFolder) {
  const std::string folder = root + "/" + std::string(kArchiveHistoryFolder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return {};
    return Fail(errors::FromErrno("open", folder));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n.size() == 64 + 5 && hex64(n.substr(0, 64)) && n.ends_with(".json")) names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return Fail(errors::FromErrno("readdir", folder));
  for (const std::string& n : names) {
    const std::string path = folder + "/" + n;
    auto text = files::ReadFile(path, kMaxRecordBytes);
    if (!text) {
      if (errors::Is(text.error(), errors::ErrNotExist)) continue;
      return Fail(text.error());
    }
    heldArchive held;
    // A record that cannot be read stands for the server's folder in the
    // chosen folder (its name is the server folder's).
    if (!json::Unmarshal(*text, held, json::kLenient) || held.serverFolder.empty()) {
      held.serverFolder = archiveFolder + "/" + n.substr(0, 64);
    }
    if (!containsFolder(archiveFolder, held.serverFolder)) continue;
    auto holds = storeHoldsHistory(held.serverFolder);
    if (!holds) return Fail(holds.error());
    if (*holds) continue;
    if (auto removed = files::Remove(path); !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return removed;
    }
  }
  return {};
}

}  // namespace veltrin::storage
