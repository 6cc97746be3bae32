// Archive folder ownership and server scope.
//
// A chosen archive folder is claimed: the profile writes its owner id into
// ".veltrin-archive-owner", and every later use checks it. Each laboratory
// server gets its own folder inside the archive folder, named by the
// SHA-256 of the lower-cased server address. The folder may change only
// while it holds no history, and backup folders stay apart from the
// archive folder, the profile folder and each other.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_issue.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/sentence.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "net/client.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/folder_judge.hpp"
#include "storage/archive_service.hpp"
#include "storage/backup_network.hpp"
#include "storage/archive_history.hpp"
#include "storage/folder_sharing.hpp"
#include "storage/folders.hpp"
#include "storage/job_state.hpp"
#include "storage/json_file.hpp"
#include "storage/ownership.hpp"

namespace veltrin::storage {
namespace {

constexpr std::string_view kOwnerMarker = ".veltrin-archive-owner";
// The temporary name of the marker's write, which no other write uses: only
// a file of this name is taken for a claim in progress or cut short.
constexpr std::string_view kOwnerMarkerWrite = ".veltrin-archive-owner.write-*.json";
constexpr std::string_view kClaimLock = ".veltrin-archive-lock";
constexpr std::string_view kProfileIDFile = "archive-profile-id.json";

std::string inFolder(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The names in `folder`; absence is an error counting as ErrNotExist.
Result<std::vector<std::string>> folderEntries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return Fail(errors::FromErrno("open", folder));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) return Fail(errors::FromErrno("readdir", folder));
  std::sort(names.begin(), names.end());
  return names;
}

bool isHexName(std::string_view n) {
  return n.size() == 64 && std::all_of(n.begin(), n.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The store's folders under `root` are this user's alone: each of
// packages, events, lifecycle and locks that exists is a real folder (no
// link) owned by this user that no other user can write to (folderSharing),
// and so is `root` itself when it is a server folder (`serverFolder`).
// Nobody else can then put anything below them. All are examined from the
// opened `root`, without following links; an absent one is fine (the store
// makes it).
Status checkStoreFolders(const std::string& root, bool serverFolder) {
  const uid_t me = ::geteuid();
  // Whether no other user may reach `root` at all (a folder above it admits
  // none of them): then rights the folders show do not let anyone in.
  std::optional<bool> closed;
  auto closedToOthers = [&]() -> Result<bool> {
    if (!closed) {
      auto above = jobs::judgeFoldersAbove(root, jobs::ChangeTrust{.users = {me}, .strict = false});
      if (!above) return Fail(errors::Wrap(above.error(), "чтение папки архива сервера"));
      closed = above->who.empty() && !above->closedBy.empty();
    }
    return *closed;
  };
  auto steerable = [&](const std::string& path, const struct stat& st) -> Result<bool> {
    if (st.st_uid != me) return true;
    auto sharing = folderSharing(path, st, false);
    if (!sharing) return Fail(errors::Wrap(sharing.error(), "чтение папки архива сервера"));
    if (sharing->who.empty()) return false;
    auto out = closedToOthers();
    if (!out) return Fail(out.error());
    return !*out;
  };
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (serverFolder ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (serverFolder && (errno == ELOOP || errno == ENOTDIR)) {
      return Fail("папка архива сервера должна быть обычным каталогом");
    }
    return Fail(errors::Wrap(errors::FromErrno("open", root), "чтение папки архива сервера"));
  }
  files::File folder(fd, root);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::Wrap(errors::FromErrno("stat", root), "чтение папки архива сервера"));
  if (serverFolder) {
    auto other = steerable(root, st);
    if (!other) return Fail(other.error());
    if (*other)
      return Fail(fmt::format("папку архива сервера {} может изменить другой пользователь", text::Quote(root)));
  }
  for (std::string_view sub :
       {archive::kPackagesDir, archive::kEventsDir, archive::kLifecycleDir, archive::kLocksDir}) {
    const std::string path = inFolder(root, sub);
    if (::fstatat(fd, std::string(sub).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(errors::Wrap(errors::FromErrno("lstat", path), "чтение папки архива сервера"));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(fmt::format("папка {} архива должна быть обычным каталогом", text::Quote(path)));
    }
    auto other = steerable(path, st);
    if (!other) return Fail(other.error());
    if (*other) return Fail(fmt::format("папку {} архива может изменить другой пользователь", text::Quote(path)));
  }
  return {};
}

// A file of the archive folder's own (the claim lock, the owner marker) that
// another user made first: only that user or an administrator can take it
// away, and it keeps this profile from the folder.
std::optional<Error> anotherUsersFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return Error(fmt::format(
      "в папке архива лежит файл {} другого пользователя ({}), и он мешает использовать папку: выберите другую папку "
      "или попросите этого пользователя либо администратора компьютера удалить файл",
      text::Quote(path), text::Quote(jobs::accountName(st.st_uid))));
}

constexpr std::string_view kSettingsFolderField = "«Настройки → Папка электронного архива»";

// What a clerk can do about a folder others can change: close it to them
// (the owner can; on a CIFS mount only the mount's options can), or ask
// whoever can.
std::string closeFolderRemedy(const std::string& folder, const FolderSharing& sharing) {
  if (sharing.networkMount) {
    return "права на сетевой папке задаёт её подключение: попросите администратора подключить сетевой ресурс "
           "так, чтобы писать в папку могли только вы (например, с параметрами uid вашей учётной записи и "
           "dir_mode=0700)";
  }
  if (sharing.ownedByMe) {
    return fmt::format(
        "закройте её для записи другим: в свойствах папки оставьте группе и остальным только чтение (или выполните "
        "chmod go-w {})",
        text::Quote(folder));
  }
  // A group's shared folder (a laboratory's) stays shared with the sticky
  // bit: the group keeps writing, and only an entry's owner renames it.
  if (sharing.who.starts_with(jobs::kGroupWritersPhrase)) {
    return fmt::format(
        "попросите администратора компьютера установить на неё бит sticky (chmod +t {}, права 03775): участники "
        "группы по-прежнему смогут работать в ней, но не смогут переименовывать и заменять чужие папки",
        text::Quote(folder));
  }
  if (sharing.owner == 0) return "попросите администратора компьютера закрыть её для записи другим пользователям";
  return "попросите администратора компьютера передать папку вам или закрыть её для записи другим пользователям";
}

// Whether others can rename or replace what the archive keeps in `folder`
// (folderSharing with the sticky bit's protection), with the remedy that
// fits the moment: while choosing a folder, another folder; at use, another
// folder as long as the current one holds no history (a change is refused
// after that), and closing the folder in every case. A folder that does not
// exist yet is made by this user.
enum class sharingCheck { choosing, inUse };
Status checkSharedArchiveFolder(const std::string& folder, sharingCheck when) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(errors::Wrap(errors::FromErrno("stat", folder), "папка архива"));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  auto sharing = folderSharing(folder, st, true);
  if (!sharing) return Fail(errors::Wrap(sharing.error(), "папка архива"));
  // Whoever can rename a folder above it or controls its file system can put
  // another folder in its place; a folder above that no other user may
  // search keeps them from the folder whatever its own rights show (a
  // desktop NTFS disk shows 0777 under /media/<user>, 0750).
  auto above = jobs::judgeFoldersAbove(folder, jobs::ChangeTrust{.users = {::geteuid()}, .strict = false});
  if (!above) return Fail(errors::Wrap(above.error(), "папка архива"));
  std::string head, close;
  // Where the disk keeps no rights of its own (exFAT, FAT, NTFS without
  // "permissions", a FUSE view), chmod and the sticky bit do nothing: its
  // mount options or another disk are the way out.
  std::string diskRemedy, diskRemedyInPlace;
  auto diskWay = [&](const std::string& at) {
    if (sharing->networkMount) return;
    if (auto facts = jobs::MountFactsAt(at)) {
      diskRemedy = jobs::FileSystemRemedy(*facts, at, ::geteuid());
      diskRemedyInPlace = jobs::FileSystemRemedy(*facts, at, ::geteuid(), false);
    }
  };
  if (!sharing->who.empty() && above->who.empty() && !above->closedBy.empty()) {
    return {};
  } else if (!sharing->who.empty()) {
    head = fmt::format("в папке архива {} другие пользователи могут переименовывать и заменять папки: {}.",
                       text::Quote(folder), sharing->who);
    close = closeFolderRemedy(folder, *sharing);
    diskWay(folder);
  } else {
    if (above->who.empty()) return {};
    head = fmt::format("папку архива {} может переименовать или подменить другой пользователь: {}: {}.",
                       text::Quote(folder), text::Quote(above->folder), above->who);
    diskWay(above->folder);
    if (above->kind == jobs::AboveVerdict::Kind::writers) {
      close = closeFolderRemedy(
          above->folder,
          FolderSharing{.who = above->who, .owner = above->owner, .ownedByMe = above->owner == ::geteuid()});
    } else {
      close = "попросите администратора компьютера сделать так, чтобы её не могли изменить другие пользователи";
    }
  }
  if (when == sharingCheck::choosing) {
    if (!diskRemedy.empty()) return Fail(fmt::format("{} {}.", head, text::Sentence(diskRemedy)));
    return Fail(fmt::format("{} Выберите другую папку или {}.", head, close));
  }
  // Whether a change is still allowed, read cheaply (the status is polled):
  // the names in the folder and its server folders, as archiveHasHistory
  // would count them.
  auto filled = [&]() -> bool {
    auto names = folderEntries(folder);
    if (!names) return true;
    std::vector<std::string> places{folder};
    for (const std::string& n : *names) {
      if (isHexName(n)) places.push_back(inFolder(folder, n));
    }
    for (const std::string& place : places) {
      auto holds = storeHoldsHistory(place);
      if (!holds || *holds) return true;
    }
    return false;
  };
  if (!filled()) {
    if (!diskRemedy.empty()) return Fail(fmt::format("{} {}.", head, text::Sentence(diskRemedy)));
    return Fail(
        fmt::format("{} Выберите другую папку в {} и сохраните настройки или {}.", head, kSettingsFolderField, close));
  }
  if (!diskRemedyInPlace.empty()) close = diskRemedyInPlace;
  return Fail(fmt::format("{} В папку уже приняты комплекты, поэтому сменить её нельзя: {}.", head, close));
}

// The remedy of a lost archive: what was kept can be put back, restored from
// a transfer ZIP, or left for a new archive in another folder.
constexpr std::string_view kLostArchiveRemedy =
    "Верните папку на место, восстановите архив из ZIP переноса («Импортировать архив» в настройках) или, чтобы начать "
    "архив заново, выберите другую пустую папку в «Настройки → Папка электронного архива».";

// The remedy of an archive whose server folder another archive took: the
// profile's own can be put back, or the other archive taken out, after
// which the folder is this archive again and its sets are pulled anew.
// (Another folder cannot be chosen while the folder holds sets.)
constexpr std::string_view kReplacedArchiveRemedy =
    "Верните на место папку архива этого профиля или перенесите из неё в другое место чужой архив (файл "
    "«.veltrin-archive-id» с чужим архивом, папки комплектов в packages и записи об уничтожении в lifecycle, "
    "которых этот профиль не принимал): синхронизация примет заново комплекты, которые сервер ещё выдаёт.";

// The remedy of a chosen folder that lacks its marker: it was moved,
// renamed, lies on a disk not connected, or its marker was removed.
// The remedy of an archive that lost some of its sets: a restore needs an
// empty folder, so only the sets themselves can be put back.
constexpr std::string_view kMissingSetsRemedy =
    "Верните пропавшие папки комплектов на место, например из резервной копии папки архива.";

// A name the import stages a set under, inside the packages folder.
bool stagedName(std::string_view name) {
  return name.starts_with(archive::kImportPrefix) && name.find('/') == std::string_view::npos;
}

constexpr std::string_view kMissingFolderRemedy =
    "Верните папку на место или подключите диск с ней; если архив перенесён, выберите его новую папку в "
    "«Настройки → Папка электронного архива», а если это и есть папка архива этого профиля, сохраните её там ещё "
    "раз.";

// The remedy of a chosen folder whose marker is gone or damaged while it
// holds an archive this profile cannot prove its own.
constexpr std::string_view kUnprovenFolderRemedy =
    "Если это папка архива этого профиля, верните в неё файл «.veltrin-archive-owner» из резервной копии папки; "
    "иначе выберите другую папку в «Настройки → Папка электронного архива».";

// A server's archive folder as people read it: the server as the settings
// show it and the archive folder as chosen, never the folder's internal name.
std::string serverFolderText(const Settings& s, const archive::Store& store) {
  return fmt::format("папка архива сервера {} в {}", net::ServerForText(s.archiveServer),
                     text::Quote(store.ExportBoundary));
}

// The archive the profile held in `store`, found emptied.
std::string emptiedArchive(const Settings& s, const archive::Store& store) {
  return fmt::format("{} пуста, хотя в ней хранились комплекты: архив перемещён, удалён или подменён. {}",
                     serverFolderText(s, store), kLostArchiveRemedy);
}

// The sets of the archive `held` names, in `store`: at least as many as the
// profile has seen. Gives how many it holds.
Result<int64_t> checkHeldSets(const Settings& s, const archive::Store& store, const heldArchive& held) {
  auto count = countArchiveSets(store.Root);
  if (!count) return Fail(errors::Wrap(count.error(), "чтение папки архива сервера"));
  const int64_t seen = held.landed.value_or(0);
  if (*count > 0 && *count >= seen) return *count;
  if (*count > 0) {
    return Fail(fmt::format(
        "в папке архива сервера {} в {} не хватает комплектов: этот профиль принял в архив {}, а в папке их {} "
        "(считая уничтоженные по акту), часть комплектов удалена или перемещена. {}",
        net::ServerForText(s.archiveServer), text::Quote(store.ExportBoundary), seen, *count, kMissingSetsRemedy));
  }
  if (seen == 0) {
    // No set seen yet: none landed while the staged folder of the first
    // one is still there (or none was begun).
    if (held.landing.empty()) return 0;
    struct stat st {};
    const std::string staged = inFolder(inFolder(store.Root, archive::kPackagesDir), held.landing);
    if (stagedName(held.landing) && ::lstat(staged.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  return Fail(emptiedArchive(s, store));
}

}  // namespace

namespace {

// The sets in the log and their revisions as the store lists them: what a
// log gained from a folder names.
Result<std::vector<landedSet>> setsInFolder(const std::string& serverFolder) {
  auto present = presentArchiveSets(serverFolder);
  if (!present) return Fail(present.error());
  std::map<std::string, archive::Revision> known;
  // A set whose record cannot be read is still named by its id.
  if (auto revisions = archive::Store{serverFolder, {}}.KnownRevisions()) {
    for (archive::Revision& rev : *revisions) known.emplace(rev.key(), std::move(rev));
  }
  std::vector<landedSet> out;
  for (const std::string& id : *present) {
    landedSet set{.id = id, .version = 0, .number = {}};
    if (auto it = known.find(id); it != known.end()) {
      set.version = it->second.Version;
      set.number = it->second.Number;
    }
    out.push_back(std::move(set));
  }
  return out;
}

// Under the record's lock: the log of `archiveId` made where there is none,
// from the sets `serverFolder` holds now.
Status gainLandedLog(const std::string& root, std::string_view server, const std::string& archiveId,
                     const std::string& serverFolder) {
  auto log = readLandedLog(root, server, archiveId);
  if (!log) return Fail(log.error());
  if (*log) return {};
  auto sets = setsInFolder(serverFolder);
  if (!sets) return Fail(sets.error());
  return writeLandedLog(root, server, archiveId, *sets);
}

std::string setName(const landedSet& set) {
  if (set.number.empty()) return fmt::format("с кодом {}", set.id.substr(0, 12));
  if (set.version <= 0) return text::Quote(set.number);
  return fmt::format("{} (версия {})", text::Quote(set.number), set.version);
}

}  // namespace

namespace {

// The server folder holds an archive other than the profile's.
Error anotherArchive(const Settings& s, const archive::Store& store) {
  return Error(fmt::format(
      "в папке архива сервера {} в {} лежит другой архив, а не тот, в который этот профиль принимал комплекты: "
      "папку заменили. {}",
      net::ServerForText(s.archiveServer), text::Quote(store.ExportBoundary), kReplacedArchiveRemedy));
}

}  // namespace

std::string missingSetsText(const Settings& s, const archive::Store& store, const std::vector<landedSet>& missing) {
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < missing.size() && i < kNamed; ++i) {
    if (i > 0) names += ", ";
    names += setName(missing[i]);
  }
  if (missing.size() > kNamed) names += fmt::format(" и ещё {}", missing.size() - kNamed);
  return fmt::format(
      "в папке архива сервера {} в {} не хватает комплектов, принятых в архив ({}): {}. Синхронизация примет заново "
      "те из них, что сервер ещё выдаёт. {}",
      net::ServerForText(s.archiveServer), text::Quote(store.ExportBoundary), missing.size(), names,
      kMissingSetsRemedy);
}

Result<std::optional<ArchiveService::recordedSets>> ArchiveService::recordedLog(const Settings& s,
                                                                                const archive::Store& store) const {
  using out = std::optional<recordedSets>;
  if (s.archiveServer.empty()) return out();
  auto held = readHeldArchive(core_.root_, s.archiveServer);
  if (!held) return Fail(held.error());
  if (!*held || (*held)->serverFolder != store.Root || (*held)->archiveId.empty()) return out();
  auto identity = readArchiveIdentity(store.Root);
  if (!identity) return Fail(identity.error());
  if (*identity != (*held)->archiveId) return out();
  auto log = readLandedLog(core_.root_, s.archiveServer, (*held)->archiveId);
  if (!log) return Fail(log.error());
  if (!*log) return out();
  recordedSets found{.archiveId = (*held)->archiveId, .log = std::move(**log)};
  // A write-off is done once its act is in the journal: the log line that
  // follows it is written here when a run was cut short before it.
  const std::string events = inFolder(store.Root, archive::kEventsDir);
  // The acts of loss in the journal, from one listing of it (the status
  // poll comes here every few seconds, whatever the number of sets).
  std::set<std::string> acts;
  if (!found.log.landed.empty()) {
    if (auto names = folderEntries(events)) {
      for (std::string& n : *names) {
        if (n.starts_with(archive::kLossEventPrefix)) acts.insert(std::move(n));
      }
    }
  }
  std::vector<std::string> finished;
  for (const auto& [id, set] : found.log.landed) {
    if (acts.empty()) break;
    const auto count = found.log.writeOffs.find(id);
    const int next = (count == found.log.writeOffs.end() ? 0 : count->second) + 1;
    const std::string name = archive::lossEventName(id, next);
    if (!acts.contains(name)) continue;
    // The set is written off; its open issues are closed before the log
    // notes it, and what fails now is done again at the next use.
    archive::Event act;
    if (archive::readJSON(inFolder(events, name), act) && archive::validEvent(name, act) &&
        archive::cancelIssuesOfDestroyedSet(store.Root, act)) {
      (void)appendLandedLog(core_.root_, s.archiveServer, found.archiveId, '-', set);
    }
    finished.push_back(id);
  }
  for (const std::string& id : finished) {
    auto node = found.log.landed.extract(id);
    ++found.log.writeOffs[id];
    found.log.writtenOff.insert(std::move(node));
  }
  return out(std::move(found));
}

Result<std::set<std::pair<std::string, int64_t>>> heldNumbers(const archive::Store& store) {
  std::set<std::pair<std::string, int64_t>> out;
  auto revisions = store.KnownRevisions();
  if (!revisions) return Fail(revisions.error());
  for (const archive::Revision& rev : *revisions) {
    if (!rev.Number.empty()) out.emplace(rev.Number, rev.Version);
  }
  return out;
}

Result<std::vector<landedSet>> ArchiveService::missingSets(const Settings& s, const archive::Store& store) const {
  std::vector<landedSet> out;
  auto recorded = recordedLog(s, store);
  if (!recorded) return Fail(recorded.error());
  if (!*recorded) return out;
  auto present = presentArchiveSets(store.Root);
  if (!present) return Fail(present.error());
  for (const auto& [id, set] : (*recorded)->log.landed) {
    if (!present->contains(id)) out.push_back(set);
  }
  // A line whose id was damaged into another valid one names a set the
  // folder holds under its own id: the same number and version there is
  // that set, not a loss.
  if (!out.empty()) {
    auto held = heldNumbers(store);
    if (!held) return Fail(held.error());
    std::erase_if(out, [&](const landedSet& set) { return held->contains({set.number, set.version}); });
  }
  // Named as people know them: by number, then version.
  std::sort(out.begin(), out.end(), [](const landedSet& a, const landedSet& b) {
    return std::tie(a.number, a.version, a.id) < std::tie(b.number, b.version, b.id);
  });
  return out;
}

// The sets of the archive the log names, in `store`: a set folder the
// profile never saw land is another archive's; one seen about to land and
// now in place has landed.
Status ArchiveService::checkLandedSets(const Settings& s, const archive::Store& store, const landedLog& log,
                                       const std::string& archiveId, std::optional<int64_t> counted) const {
  auto present = presentArchiveSets(store.Root);
  if (!present) return Fail(errors::Wrap(present.error(), "чтение папки архива сервера"));
  // A set published after the log was read was noted before it: read again.
  std::optional<landedLog> later;
  const landedLog* seen = &log;
  bool landedNow = false;
  std::optional<std::vector<archive::Revision>> revisions;  // read once, when needed
  for (const std::string& id : *present) {
    if (seen->landed.contains(id)) continue;
    // A set written off as lost whose folder is back (put back by hand, or
    // pulled again) is this archive's: it is noted in place again, so that
    // losing it once more is told.
    if (auto off = seen->writtenOff.find(id); off != seen->writtenOff.end() && !seen->pending.contains(id)) {
      (void)appendLandedLog(core_.root_, s.archiveServer, archiveId, '+', off->second);
      continue;
    }
    auto pending = seen->pending.find(id);
    if (pending == seen->pending.end() && !later) {
      auto again = readLandedLog(core_.root_, s.archiveServer, archiveId);
      if (!again) return Fail(errors::Wrap(again.error(), "чтение записи об архиве сервера"));
      later = again->value_or(landedLog{});
      seen = &*later;
      if (seen->landed.contains(id)) continue;
      pending = seen->pending.find(id);
    }
    // A line whose id was damaged into another valid one: the set there
    // under its own id has the number and version of a set the log names
    // and the folder lacks. It is that set, noted in place under its id.
    if (pending == seen->pending.end()) {
      if (!revisions) {
        auto read = store.KnownRevisions();
        if (!read) return Fail(errors::Wrap(read.error(), "чтение папки архива сервера"));
        revisions = std::move(*read);
      }
      const auto rev =
          std::find_if(revisions->begin(), revisions->end(), [&](const archive::Revision& r) { return r.key() == id; });
      const auto same = rev == revisions->end() || rev->Number.empty()
                            ? seen->landed.end()
                            : std::find_if(seen->landed.begin(), seen->landed.end(), [&](const auto& logged) {
                                return logged.second.number == rev->Number && logged.second.version == rev->Version &&
                                       !present->contains(logged.first);
                              });
      if (same != seen->landed.end()) {
        (void)appendLandedLog(core_.root_, s.archiveServer, archiveId, '+',
                              landedSet{.id = id, .version = rev->Version, .number = rev->Number});
        continue;
      }
    }
    // A damaged log, or one naming fewer sets than the profile counted,
    // cannot say the set was never seen: it is made again, unless the sets
    // it and the folder name are more than counted.
    if (pending == seen->pending.end() &&
        (seen->damaged > 0 || (counted && static_cast<int64_t>(seen->named()) < *counted))) {
      return rebuildDamagedLog(s, store, archiveId, counted);
    }
    if (pending == seen->pending.end()) {
      return Fail(anotherArchive(s, store));
    }
    // Tried again at the next use when it fails.
    (void)appendLandedLog(core_.root_, s.archiveServer, archiveId, '+', pending->second);
    landedNow = true;
  }
  if (landedNow) settleHeldArchive(s, store, 0);
  // A log naming fewer sets than the profile counted (emptied, or an older
  // copy put back) cannot name the sets it lost: it is made again, and said.
  if (counted && static_cast<int64_t>(seen->named()) < *counted) {
    return rebuildDamagedLog(s, store, archiveId, counted);
  }
  return {};
}

Status ArchiveService::rebuildDamagedLog(const Settings& s, const archive::Store& store, const std::string& archiveId,
                                         std::optional<int64_t> counted) const {
  auto ours = [&](const std::optional<heldArchive>& was) {
    return was && was->serverFolder == store.Root && was->archiveId == archiveId;
  };
  // The notice first: a rebuild cut short is told too, and finished at the
  // next use.
  bool noticeHere = false;
  auto noticed = changeHeldArchive(core_.root_, s.archiveServer,
                                   [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                     if (!ours(was) || !was->setsRebuilt.empty()) return std::nullopt;
                                     was->setsRebuilt = Moment::Now().Format();
                                     noticeHere = true;
                                     return was;
                                   });
  if (!noticed) return Fail(errors::Wrap(noticed.error(), "запись об архиве сервера"));
  Status failed;
  logRebuild done;
  auto rebuilt = changeHeldArchive(core_.root_, s.archiveServer,
                                   [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                     if (!ours(was)) return std::nullopt;
                                     auto sets = setsInFolder(store.Root);
                                     if (!sets) {
                                       failed = Fail(sets.error());
                                       return std::nullopt;
                                     }
                                     // Whole again meanwhile (another process made it anew): left as it is.
                                     auto r = rebuildLandedLog(core_.root_, s.archiveServer, archiveId, *sets, counted);
                                     if (!r) {
                                       failed = Fail(r.error());
                                       return std::nullopt;
                                     }
                                     done = std::move(*r);
                                     if (done.result == logRebuild::outcome::rebuilt) {
                                       // The sets the log lost cannot be named again: it is counted anew,
                                       // so that it is not made again at every use; how many were lost
                                       // with it is said.
                                       if (counted && *counted > done.named) {
                                         was->setsUnnamed = was->setsUnnamed.value_or(0) + *counted - done.named;
                                       }
                                       was->landed = done.named;
                                       return was;
                                     }
                                     if (done.result != logRebuild::outcome::foreign || !noticeHere)
                                       return std::nullopt;
                                     was->setsRebuilt.clear();  // nothing was made again
                                     return was;
                                   });
  if (!failed) return Fail(errors::Wrap(failed.error(), "восстановление записи о комплектах архива"));
  if (!rebuilt) return Fail(errors::Wrap(rebuilt.error(), "запись об архиве сервера"));
  if (done.result == logRebuild::outcome::foreign) return Fail(anotherArchive(s, store));
  if (done.result == logRebuild::outcome::rebuilt) {
    LogLine(
        fmt::format("{}: запись о комплектах архива была повреждена и составлена заново по папке; повреждённая "
                    "запись сохранена как {}",
                    serverFolderText(s, store), text::Quote(done.aside)));
  }
  return {};
}

Status ArchiveService::checkHeldArchive(const Settings& s, const archive::Store& store) const {
  auto held = readHeldArchive(core_.root_, s.archiveServer);
  if (!held) return Fail(errors::Wrap(held.error(), "чтение записи об архиве сервера"));
  const bool recorded = *held && ((*held)->serverFolder.empty() || (*held)->serverFolder == store.Root);
  struct stat st {};
  if (::lstat(store.Root.c_str(), &st) != 0) {
    if (errno != ENOENT) return {};  // examined (and reported) by checkStoreFolders
    if (!recorded) return {};        // a fresh start: the first import makes it
    if (restoreCutShort(store.ExportBoundary, (*held)->archiveId)) return {};
    return Fail(
        fmt::format("{} не найдена: архив перемещён или удалён. {}", serverFolderText(s, store), kLostArchiveRemedy));
  }
  auto holds = storeHoldsHistory(store.Root);
  if (!holds) return Fail(errors::Wrap(holds.error(), "чтение папки архива сервера"));
  auto identity = readArchiveIdentity(store.Root);
  if (!identity) return Fail(errors::Wrap(identity.error(), "чтение папки архива сервера"));
  const std::string recordedId = recorded ? (*held)->archiveId : std::string();
  if (!recordedId.empty()) {
    auto log = readLandedLog(core_.root_, s.archiveServer, recordedId);
    if (!log) return Fail(errors::Wrap(log.error(), "чтение записи об архиве сервера"));
    // This archive: every set in it is one the profile saw land.
    if (*identity == recordedId) {
      if (*log) return checkLandedSets(s, store, **log, recordedId, (*held)->landed);
      // A record of an older version counts the sets: once the folder
      // holds as many, they are the ones seen.
      auto count = checkHeldSets(s, store, **held);
      if (!count) {
        // Fewer than counted, and no log to name those missing (a record
        // of an older version, or the log removed): the log is made from
        // the sets there, as an emptied one is, and how many it cannot
        // name is said. A folder emptied altogether stays a lost archive.
        auto present = countArchiveSets(store.Root);
        if (!present || *present == 0) return Fail(count.error());
        Status started;
        auto made = changeHeldArchive(core_.root_, s.archiveServer,
                                      [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                        if (!was || was->serverFolder != store.Root || was->archiveId != recordedId)
                                          return std::nullopt;
                                        auto now = readLandedLog(core_.root_, s.archiveServer, recordedId);
                                        if (!now) {
                                          started = Fail(now.error());
                                        } else if (!*now) {
                                          started = writeLandedLog(core_.root_, s.archiveServer, recordedId, {});
                                        }
                                        return std::nullopt;
                                      });
        if (!made) return Fail(errors::Wrap(made.error(), "запись об архиве сервера"));
        if (!started) return Fail(errors::Wrap(started.error(), "запись об архиве сервера"));
        return rebuildDamagedLog(s, store, recordedId, (*held)->landed);
      }
      (void)changeHeldArchive(core_.root_, s.archiveServer,
                              [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                if (was && was->serverFolder == store.Root && was->archiveId == recordedId) {
                                  (void)gainLandedLog(core_.root_, s.archiveServer, recordedId, store.Root);
                                }
                                return std::nullopt;
                              });
      if (*count > (*held)->landed.value_or(0)) settleHeldArchive(s, store, 0);
      return {};
    }
    // Its identity file gone (a copy that skipped hidden files) or damaged
    // (it names no archive) in a folder holding only sets the profile saw
    // land, or none of them any more: this archive, named again. The sets
    // missing are told by the check of the sets.
    if ((!*identity || (*identity)->empty()) && *log) {
      auto present = presentArchiveSets(store.Root);
      if (!present) return Fail(errors::Wrap(present.error(), "чтение папки архива сервера"));
      const bool ours = (!present->empty() || !(*log)->landed.empty()) &&
                        std::all_of(present->begin(), present->end(), [&](const std::string& id) {
                          return (*log)->landed.contains(id) || (*log)->pending.contains(id);
                        });
      // A restore cut short before its archive took the folder's place
      // finishes first.
      if (ours && present->empty() && !*identity && restoreCutShort(store.ExportBoundary, recordedId)) return {};
      if (ours) {
        Status failed;
        auto noted = changeHeldArchive(core_.root_, s.archiveServer,
                                       [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                         if (!was || was->serverFolder != store.Root || was->archiveId != recordedId) {
                                           return std::nullopt;
                                         }
                                         auto put = restoreArchiveIdentity(store.Root, recordedId);
                                         if (!put) {
                                           failed = Fail(put.error());
                                           return std::nullopt;
                                         }
                                         if (*put != recordedId) return std::nullopt;
                                         was->identityRestored = Moment::Now().Format();
                                         return was;
                                       });
        if (!failed) return Fail(errors::Wrap(failed.error(), "восстановление файла опознания архива"));
        if (!noted) return Fail(errors::Wrap(noted.error(), "запись об архиве сервера"));
        auto now = readArchiveIdentity(store.Root);
        if (now && *now == recordedId) {
          LogLine(fmt::format("{}: файл {} пропал и записан заново", serverFolderText(s, store),
                              text::Quote(archive::kIdentityFile)));
          return checkLandedSets(s, store, **log, recordedId, (*held)->landed);
        }
      }
    }
    // The record names another identity than the folder's, no log of the
    // sets is kept under the recorded one, and the folder's own identity
    // has its log naming every set there: the record was damaged (a
    // character changed into another valid id). It names the folder's
    // identity again.
    if (*identity && !(*identity)->empty() && !*log) {
      auto own = readLandedLog(core_.root_, s.archiveServer, **identity);
      if (!own) return Fail(errors::Wrap(own.error(), "чтение записи об архиве сервера"));
      auto present = presentArchiveSets(store.Root);
      if (!present) return Fail(errors::Wrap(present.error(), "чтение папки архива сервера"));
      if (*own && !(*own)->unreadable && (*own)->damaged == 0 && !(*own)->landed.empty()) {
        const std::set<std::string> seen = (*own)->ids();
        if (std::all_of(present->begin(), present->end(), [&](const std::string& id) { return seen.contains(id); })) {
          const std::string folderId = **identity;
          auto mended = changeHeldArchive(core_.root_, s.archiveServer,
                                          [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                                            if (!was || was->serverFolder != store.Root || was->archiveId != recordedId)
                                              return std::nullopt;
                                            was->archiveId = folderId;
                                            return was;
                                          });
          if (!mended) return Fail(errors::Wrap(mended.error(), "запись об архиве сервера"));
          LogLine(
              fmt::format("{}: запись профиля называла другой архив, чем файл {} папки, у которого есть запись "
                          "о комплектах: запись исправлена",
                          serverFolderText(s, store), text::Quote(archive::kIdentityFile)));
          return checkLandedSets(s, store, **own, folderId, (*held)->landed);
        }
      }
    }
    if (*holds) {
      return Fail(anotherArchive(s, store));
    }
    // A restore cut short before its archive took the folder's place.
    if (restoreCutShort(store.ExportBoundary, recordedId)) return {};
  } else if (*holds) {
    // A record that cannot be read beside a folder whose identity still has
    // its log: the log says which sets the profile saw land, and a set
    // folder it never saw is another archive's, said as such.
    if (recorded && (*held)->serverFolder.empty() && *identity && !(*identity)->empty()) {
      auto log = readLandedLog(core_.root_, s.archiveServer, **identity);
      if (!log) return Fail(errors::Wrap(log.error(), "чтение записи об архиве сервера"));
      if (*log && (*log)->damaged == 0) {
        auto present = presentArchiveSets(store.Root);
        if (!present) return Fail(errors::Wrap(present.error(), "чтение папки архива сервера"));
        const std::set<std::string> seen = (*log)->ids();
        for (const std::string& id : *present) {
          if (!seen.contains(id)) return Fail(anotherArchive(s, store));
        }
      }
    }
    // Sets that no record names yet, or a record of an older version
    // without the archive's identity: this archive is adopted now. A
    // failure is tried again at the next use.
    adoptHeldArchive(s, store);
    return {};
  }
  if (!recorded) return {};
  return Fail(emptiedArchive(s, store));
}

void ArchiveService::adoptHeldArchive(const Settings& s, const archive::Store& store) const {
  // Decided and written under the record's lock, which the window's polls
  // and a scheduled run share: two first uses at once write one identity
  // and a record that names it. A failure is tried again at the next use.
  (void)changeHeldArchive(core_.root_, s.archiveServer,
                          [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
                            auto id = ensureArchiveIdentity(store.Root);
                            if (!id) return std::nullopt;
                            const bool here = was && was->serverFolder == store.Root && !was->archiveId.empty();
                            // Adopted meanwhile, or another archive recorded here: the record
                            // stays as it is and the next check judges by it.
                            if (here && was->archiveId != *id) return std::nullopt;
                            // What it holds now is what the profile has seen of it.
                            if (!gainLandedLog(core_.root_, s.archiveServer, *id, store.Root)) return std::nullopt;
                            auto count = countArchiveSets(store.Root);
                            if (here) {
                              if (!count || was->landed.value_or(0) >= *count) return std::nullopt;
                              was->landed = *count;
                              return was;
                            }
                            return heldArchive{.server = s.archiveServer,
                                               .serverFolder = store.Root,
                                               .recordedAt = Moment::Now().Format(),
                                               .archiveId = *id,
                                               .landed = count ? std::optional<int64_t>(*count) : std::nullopt};
                          });
}

void ArchiveService::noteHeldArchive(const Settings& s, const archive::Store& store) const {
  if (s.archiveServer.empty()) return;
  auto held = readHeldArchive(core_.root_, s.archiveServer);
  if (held && *held && (*held)->serverFolder == store.Root && !(*held)->archiveId.empty()) return;
  auto holds = storeHoldsHistory(store.Root);
  if (holds && *holds) adoptHeldArchive(s, store);
}

void ArchiveService::settleHeldArchive(const Settings& s, const archive::Store& store, int64_t imported,
                                       const std::optional<heldNotices>& said) const {
  if (s.archiveServer.empty()) return;
  noteHeldArchive(s, store);
  auto identity = readArchiveIdentity(store.Root);
  if (!identity || !*identity || (*identity)->empty()) return;
  auto count = countArchiveSets(store.Root);
  if (!count) return;  // counted again after the next run
  // Sets seen about to land and now in place have landed.
  if (auto log = readLandedLog(core_.root_, s.archiveServer, **identity); log && *log) {
    if (auto present = presentArchiveSets(store.Root)) {
      for (const auto& [id, set] : (*log)->pending) {
        if (present->contains(id)) (void)appendLandedLog(core_.root_, s.archiveServer, **identity, '+', set);
      }
    }
  }
  (void)changeHeldArchive(
      core_.root_, s.archiveServer, [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
        if (!was || was->serverFolder != store.Root || was->archiveId != **identity) {
          return std::nullopt;
        }
        const int64_t landed = std::max({was->landed.value_or(0), *count, imported});
        const bool identitySaid =
            said && !was->identityRestored.empty() && was->identityRestored == said->identityRestored;
        const bool rebuiltSaid = said && !was->setsRebuilt.empty() && was->setsRebuilt == said->setsRebuilt;
        const bool ownerSaid = said && !was->ownerRestored.empty() && was->ownerRestored == said->ownerRestored;
        if (was->landed == landed && was->landing.empty() && !identitySaid && !rebuiltSaid && !ownerSaid) {
          return std::nullopt;
        }
        // The run is over: whatever it staged has landed or is gone.
        was->landed = landed;
        was->landing.clear();
        if (identitySaid) was->identityRestored.clear();
        if (rebuiltSaid) {
          was->setsRebuilt.clear();
          was->setsUnnamed.reset();
        }
        if (ownerSaid) was->ownerRestored.clear();
        return was;
      });
}

Result<std::string> ArchiveService::holdArchive(const Settings& s, const std::string& serverRoot,
                                                const std::string& serverFolder) const {
  // The identity is written under the record's lock too, so that a first
  // use adopting the archive in another process meets both or neither.
  Status failed;
  std::string archiveId;
  auto written = changeHeldArchive(
      core_.root_, s.archiveServer, [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
        auto id = ensureArchiveIdentity(serverFolder);
        if (!id) {
          failed = Fail(id.error());
          return std::nullopt;
        }
        archiveId = *id;
        heldArchive held{.server = s.archiveServer,
                         .serverFolder = serverRoot,
                         .recordedAt = Moment::Now().Format(),
                         .archiveId = *id};
        if (serverFolder != serverRoot) {
          // A restored archive takes the folder's place with the sets it brings.
          auto sets = setsInFolder(serverFolder);
          if (!sets) {
            failed = Fail(sets.error());
            return std::nullopt;
          }
          if (auto log = writeLandedLog(core_.root_, s.archiveServer, *id, *sets); !log) {
            failed = log;
            return std::nullopt;
          }
          held.landed = static_cast<int64_t>(sets->size());
          return held;
        }
        // The sets seen so far (none in a fresh archive), before any
        // other lands.
        if (auto log = gainLandedLog(core_.root_, s.archiveServer, *id, serverFolder); !log) {
          failed = log;
          return std::nullopt;
        }
        const bool same = was && was->serverFolder == serverRoot && was->archiveId == *id;
        if (same) return std::nullopt;
        return held;
      });
  if (!failed) return Fail(errors::Wrap(failed.error(), "запись об архиве сервера"));
  if (!written) return Fail(errors::Wrap(written.error(), "запись об архиве сервера"));
  return archiveId;
}

Result<archive::Store> ArchiveService::archiveFor(const Settings& s, heldCheck check) const {
  auto folder = core_.archiveFolder(s);
  if (!folder) return Fail(errors::Wrap(folder.error(), "папка архива"));
  // Root's archive lies where no other user can steer its writes: a shared
  // folder with the sticky bit only holds it in a server folder of root's
  // alone (checkStoreFolders).
  const std::string chosen =
      s.archiveFolder.empty() ? inFolder(core_.root_, "archive") : cleanFolderText(text::TrimSpace(s.archiveFolder));
  if (auto shared = checkSharedArchiveFolder(*folder, sharingCheck::inUse); !shared) return Fail(shared.error());
  if (auto safe = jobs::rootSafeFolder(chosen, !s.archiveServer.empty()); !safe) {
    return Fail(errors::Wrap(safe.error(), "папка архива"));
  }
  if (auto owner = ensureArchiveOwner(*folder, !s.archiveFolder.empty()); !owner) return Fail(owner.error());
  archive::Store store;
  store.ExportBoundary = *folder;
  store.Root = *folder;
  if (!s.archiveServer.empty()) store.Root = inFolder(*folder, serverFolderName(s.archiveServer));
  if (auto own = checkStoreFolders(store.Root, !s.archiveServer.empty()); !own) return Fail(own.error());
  // Once sets were stored, a server folder that is gone or emptied is a lost
  // archive, never a fresh empty one.
  if (!s.archiveServer.empty() && check == heldCheck::required) {
    if (auto held = checkHeldArchive(s, store); !held) return Fail(held.error());
  }
  // Before the first set is seen in the archive, the profile records that
  // it holds this archive (once per store).
  // Each set is noted in the profile's log of the archive before it is
  // published and once it is in place.
  if (!s.archiveServer.empty()) {
    auto held = std::make_shared<std::string>();
    store.BeforePublish = [this, s, root = store.Root, held](const std::string& serverFolder, const std::string&,
                                                             const archive::Revision* set) -> Status {
      if (held->empty() || serverFolder != root) {
        auto id = holdArchive(s, root, serverFolder);
        if (!id) return Fail(id.error());
        if (serverFolder != root) return {};
        *held = *id;
      }
      if (!set) return {};
      auto noted = appendLandedLog(core_.root_, s.archiveServer, *held, '?',
                                   landedSet{.id = set->key(), .version = set->Version, .number = set->Number});
      if (!noted) return Fail(errors::Wrap(noted.error(), "запись об архиве сервера"));
      return {};
    };
    store.AfterPublish = [this, s, held](const archive::Revision& set) {
      if (held->empty()) return;
      // Seen in place at the next use when this fails.
      (void)appendLandedLog(core_.root_, s.archiveServer, *held, '+',
                            landedSet{.id = set.key(), .version = set.Version, .number = set.Number});
    };
  }
  return store;
}

Result<std::string> ArchiveService::profileArchiveID(bool create) const {
  const std::string path = inFolder(core_.root_, kProfileIDFile);
  auto id = readOwnerID(path);
  if (!create || id || !errors::Is(id.error(), errors::ErrNotExist)) return id;
  std::string fresh = random::Base32ID();
  if (auto written = writeJSONFile(path, fresh, true); !written) return Fail(written.error());
  return fresh;
}

Status ArchiveService::checkArchiveOwner(const std::string& folder, bool markerRequired) const {
  auto marker = readOwnerID(inFolder(folder, kOwnerMarker));
  if (!marker) {
    if (errors::Is(marker.error(), errors::ErrNotExist)) {
      if (markerRequired) {
        return Fail(errors::WithUserText(
            errors::New("выбранная папка архива недоступна или её принадлежность профилю не подтверждена"),
            fmt::format("выбранная папка архива недоступна или её принадлежность профилю не подтверждена: {}",
                        text::Quote(folder)),
            std::string(kMissingFolderRemedy)));
      }
      return {};
    }
    // Another user's marker, readable or not, is said as that user's file.
    if (auto foreign = anotherUsersFile(inFolder(folder, kOwnerMarker))) return Fail(*foreign);
    return Fail(errors::Wrap(marker.error(), "папка архива"));
  }
  auto own = profileArchiveID(false);
  if (!own && !errors::Is(own.error(), errors::ErrNotExist)) return Fail(own.error());
  if (!own || *own != *marker) {
    if (auto foreign = anotherUsersFile(inFolder(folder, kOwnerMarker))) return Fail(*foreign);
    return Fail(errors::WithUserText(
        errors::New("папка архива принадлежит другому профилю"), "",
        "Выберите другую папку в «Настройки → Папка электронного архива»; если это папка архива этого профиля, "
        "верните из резервной копии файл «.veltrin-archive-owner» в этой папке или файл «archive-profile-id.json» в "
        "папке профиля."));
  }
  return {};
}

namespace {

// A failure to write into the archive folder `folder`, said by the
// folder's name: the files a claim makes in it are the program's own.
Error writeDenied(const Error& err, const std::string& folder, const std::string& remedy) {
  return errors::WithUserText(err, fmt::format("нет доступа на запись в папку архива {}", text::Quote(folder)), remedy);
}

// The claim lock of `folder`, waited for; another user's lock file, or a
// folder this user may not write into, is said as such.
Result<filelock::Release> lockClaim(const std::string& folder, const std::string& deniedRemedy) {
  auto lock = filelock::Open(Context::Background(), inFolder(folder, kClaimLock));
  if (lock) return lock;
  if (errors::Is(lock.error(), errors::ErrPermission)) {
    if (auto foreign = anotherUsersFile(inFolder(folder, kClaimLock))) return Fail(*foreign);
    return Fail(writeDenied(lock.error(), folder, deniedRemedy));
  }
  return Fail(lock.error());
}

// What one server folder `place` (named `name`) of an archive folder holds
// for the profile `root`: its recorded archive (the identity the record
// names, or, the identity gone or damaged, only sets the profile saw land),
// nothing of an archive, or anything else.
using unmarkedKind = folderHolds;
Result<unmarkedKind> judgeServerFolder(const std::string& root, const std::string& name, const std::string& place) {
  auto holds = storeHoldsHistory(place);
  if (!holds) return Fail(holds.error());
  const unmarkedKind unproven = *holds ? unmarkedKind::foreign : unmarkedKind::empty;
  auto held = readHeldArchiveAt(root, name);
  if (!held) return Fail(held.error());
  if (!*held || (*held)->serverFolder.empty() || (*held)->archiveId.empty()) return unproven;
  const std::string& archiveId = (*held)->archiveId;
  auto identity = readArchiveIdentity(place);
  if (!identity) return Fail(identity.error());
  if (*identity && **identity == archiveId) return unmarkedKind::ours;
  if (*identity && !(*identity)->empty()) return unmarkedKind::foreign;
  auto log = readLandedLog(root, (*held)->server, archiveId);
  if (!log) return Fail(log.error());
  if (!*log || (*log)->unreadable) return unproven;
  auto present = presentArchiveSets(place);
  if (!present) return Fail(present.error());
  if (present->empty()) return unproven;
  const std::set<std::string> seen = (*log)->ids();
  for (const std::string& id : *present) {
    if (!seen.contains(id)) return unmarkedKind::foreign;
  }
  return unmarkedKind::ours;
}

}  // namespace

Result<ArchiveService::unmarkedFolder> ArchiveService::judgeUnmarkedFolder(const std::string& folder) const {
  unmarkedFolder out;
  bool foreign = false;
  // Sets kept at the folder's top (while no server was set) have no record
  // to prove them this profile's.
  auto top = storeHoldsHistory(folder);
  if (!top) return Fail(top.error());
  if (*top) foreign = true;
  auto names = folderEntries(folder);
  if (!names) return Fail(names.error());
  for (const std::string& n : *names) {
    if (!isHexName(n)) continue;
    const std::string place = inFolder(folder, n);
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      foreign = true;  // no folder of the program's own
      continue;
    }
    auto kind = judgeServerFolder(core_.root_, n, place);
    if (!kind) return Fail(kind.error());
    if (*kind == unmarkedKind::foreign) foreign = true;
    if (*kind == unmarkedKind::ours) out.servers.push_back(n);
  }
  if (foreign) {
    out.verdict = unmarkedKind::foreign;
  } else if (!out.servers.empty()) {
    out.verdict = unmarkedKind::ours;
  }
  return out;
}

Status ArchiveService::ensureArchiveOwner(const std::string& folder, bool markerRequired, bool claimEmpty) const {
  auto checked = checkArchiveOwner(folder, markerRequired);
  if (checked) return checked;
  const std::string marker = inFolder(folder, kOwnerMarker);
  // Only a marker gone, or one that names no profile, is mended: another
  // profile's id, another user's file or a failure to read stay as they are.
  auto id = readOwnerID(marker);
  if (id) {
    // The marker names a profile, and this profile's own id file is gone
    // or damaged: where the folder holds this profile's archives, the id
    // is the marker's, written back.
    auto own = profileArchiveID(false);
    if (own || !(errors::Is(own.error(), errors::ErrNotExist) || errors::Is(own.error(), ErrOwnerIDInvalid))) {
      return checked;
    }
    auto judged = judgeUnmarkedFolder(folder);
    if (!judged || judged->verdict != unmarkedFolder::kind::ours) return checked;
    const std::string path = inFolder(core_.root_, kProfileIDFile);
    if (!errors::Is(own.error(), errors::ErrNotExist)) {
      if (auto moved = files::MoveNoReplace(path, path + ".damaged-" + random::Base32ID()); !moved) return moved;
    }
    if (auto written = writeJSONFile(path, *id, true); !written) return written;
    LogLine(fmt::format("файл {} профиля пропал или был повреждён и записан заново по папке архива {}",
                        text::Quote(kProfileIDFile), text::Quote(folder)));
    return checkArchiveOwner(folder, markerRequired);
  }
  const bool gone = !id && errors::Is(id.error(), errors::ErrNotExist);
  const bool damaged = !id && errors::Is(id.error(), ErrOwnerIDInvalid) && !anotherUsersFile(marker);
  if (!gone && !damaged) return checked;
  // A folder that is not there at all (a disk not connected) holds nothing
  // to judge: the refusal of a missing marker says what to do.
  if (struct stat st{}; gone && ::stat(folder.c_str(), &st) != 0 && errno == ENOENT) return checked;
  auto putAside = [&]() -> Status {
    const std::string aside = marker + ".damaged-" + random::Base32ID();
    if (auto moved = files::MoveNoReplace(marker, aside); !moved && !errors::Is(moved.error(), errors::ErrNotExist)) {
      return Fail(errors::Wrap(moved.error(), "перенос повреждённого файла владельца папки архива"));
    }
    LogLine(fmt::format("папка архива {}: повреждённый файл {} сохранён как {}", text::Quote(folder),
                        text::Quote(kOwnerMarker), text::Quote(aside)));
    return {};
  };
  // The default folder lies in the profile and needs no marker: a damaged
  // one is kept aside.
  if (!markerRequired) {
    if (auto aside = putAside(); !aside) return aside;
    return checkArchiveOwner(folder, false);
  }
  auto judged = judgeUnmarkedFolder(folder);
  if (!judged) return Fail(errors::Wrap(judged.error(), "папка архива"));
  const bool take =
      judged->verdict == unmarkedFolder::kind::ours || (claimEmpty && judged->verdict == unmarkedFolder::kind::empty);
  if (!take) {
    if (judged->verdict == unmarkedFolder::kind::empty && gone) return checked;
    const std::string head = gone ? "выбранная папка архива недоступна или её принадлежность профилю не подтверждена"
                                  : "папка архива: не удалось прочитать владельца папки архива";
    const std::string holds = judged->verdict == unmarkedFolder::kind::empty
                                  ? "архива в ней ещё нет"
                                  : "архив в ней этот профиль не принимал или не может это подтвердить";
    return Fail(errors::WithUserText(
        checked.error(),
        fmt::format("{}: в папке {} {} файла {}, а {}", head, text::Quote(folder), gone ? "нет" : "повреждён",
                    text::Quote(kOwnerMarker), holds),
        judged->verdict == unmarkedFolder::kind::empty
            ? "Сохраните эту папку в «Настройки → Папка электронного архива» ещё раз или выберите другую."
            : std::string(kUnprovenFolderRemedy)));
  }
  // The notice first: a mend cut short is told too.
  const std::string now = Moment::Now().Format();
  for (const std::string& name : judged->servers) {
    (void)changeHeldArchiveAt(core_.root_, name, [&](std::optional<heldArchive> was) -> std::optional<heldArchive> {
      if (!was || !was->ownerRestored.empty()) return std::nullopt;
      was->ownerRestored = now;
      return was;
    });
  }
  const std::string deniedRemedy =
      "Попросите администратора выдать вам права на запись в эту папку или верните в неё файл "
      "«.veltrin-archive-owner» из резервной копии.";
  auto lock = lockClaim(folder, deniedRemedy);
  if (!lock) return Fail(lock.error());
  auto denied = [&](const Error& err) { return writeDenied(err, folder, deniedRemedy); };
  // Under the claim lock: another process may have mended it meanwhile.
  auto again = readOwnerID(marker);
  if (again || !(errors::Is(again.error(), errors::ErrNotExist) || errors::Is(again.error(), ErrOwnerIDInvalid))) {
    return checkArchiveOwner(folder, true);
  }
  if (!errors::Is(again.error(), errors::ErrNotExist)) {
    if (auto aside = putAside(); !aside) return aside;
  }
  auto own = profileArchiveID(true);
  if (!own) return Fail(own.error());
  auto marked = writeJSONFile(marker, *own, true, kOwnerMarkerWrite);
  if (!marked) {
    if (errors::Is(marked.error(), errors::ErrPermission)) return Fail(denied(marked.error()));
    return marked;
  }
  LogLine(fmt::format("папка архива {}: файл {} {} и записан заново", text::Quote(folder), text::Quote(kOwnerMarker),
                      gone ? "пропал" : "был повреждён"));
  return {};
}

Status ArchiveService::claimArchiveFolder(const std::string& folder) const {
  // The claim ends here when the folder is marked already (its owner
  // decides) or holds anything but an old claim lock and .DS_Store. Before
  // the claim lock is ours, another profile may be writing its marker under
  // that lock: the marker's own temporary file (kOwnerMarkerWrite), or the
  // marker renamed into place after our look for it, is that claim in
  // progress, and the check under the lock meets the finished marker. Under
  // the lock such a temporary file is what a claim cut short left behind: it
  // is removed. Any other file, a user's ".write-notes.json" included, is
  // the user's and refuses the folder.
  auto precheck = [&](bool locked) -> std::optional<Status> {
    const std::string marker = inFolder(folder, kOwnerMarker);
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return checkArchiveOwner(folder, true);
    if (errno != ENOENT) return Status(Fail(errors::FromErrno("lstat", marker)));
    auto names = folderEntries(folder);
    if (!names) return Status(Fail(names.error()));
    std::vector<std::string> leftovers;  // removed once the whole folder passed
    for (const std::string& n : *names) {
      const bool pending = isJSONWriteTemporary(n, kOwnerMarkerWrite);
      if (!locked && (n == kOwnerMarker || pending)) continue;
      struct stat e {};
      const std::string path = inFolder(folder, n);
      const bool regular = ::lstat(path.c_str(), &e) == 0 && S_ISREG(e.st_mode);
      // Only a claim file of this user's own is a leftover to remove.
      if (pending && regular && e.st_uid == ::geteuid()) {
        leftovers.push_back(path);
        continue;
      }
      bool allowed = (n == kClaimLock || n == ".DS_Store") && regular;
      if (!allowed) return Status(Fail("выберите пустую папку или папку, принадлежащую этому профилю архива"));
    }
    for (const std::string& path : leftovers) {
      if (::unlink(path.c_str()) != 0) return Status(Fail(errors::FromErrno("unlink", path)));
    }
    return std::nullopt;
  };
  if (auto ended = precheck(false)) return *ended;
  // A folder this user may not write into is said as such, by the folder's
  // name: the files the claim makes in it are the program's own.
  const std::string deniedRemedy =
      "Выберите папку, в которую вы можете записывать, или попросите администратора выдать права на эту.";
  auto lock = lockClaim(folder, deniedRemedy);
  if (!lock) return Fail(lock.error());
  auto denied = [&](const Error& err) { return writeDenied(err, folder, deniedRemedy); };
  if (auto ended = precheck(true)) return *ended;
  auto id = profileArchiveID(true);
  if (!id) return Fail(id.error());
  auto marked = writeJSONFile(inFolder(folder, kOwnerMarker), *id, true, kOwnerMarkerWrite);
  if (!marked && errors::Is(marked.error(), errors::ErrPermission)) return Fail(denied(marked.error()));
  return marked;
}

Result<bool> archiveHasHistory(const std::string& folder) {
  std::vector<std::string> places{folder};
  auto names = folderEntries(folder);
  if (!names && !errors::Is(names.error(), errors::ErrNotExist)) return Fail(names.error());
  if (names) {
    for (const std::string& n : *names) {
      if (!isHexName(n)) continue;
      const std::string place = inFolder(folder, n);
      struct stat st {};
      if (::lstat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail("не удалось подтвердить состояние папки архива сервера");
      }
      places.push_back(place);
    }
  }
  for (const std::string& place : places) {
    archive::Store store{place, folder};
    auto revisions = store.KnownRevisions();
    if (!revisions) return Fail(revisions.error());
    if (!revisions->empty()) return true;
    auto events = store.Events();
    if (!events) return Fail(events.error());
    if (!events->empty()) return true;
  }
  return false;
}

Result<bool> ArchiveService::landedInServerFolder(const Settings& stored) const {
  if (stored.archiveServer.empty()) return false;
  auto folder = core_.archiveFolder(stored);
  if (!folder) return false;  // no server folder to speak of
  const std::string serverFolder = inFolder(*folder, serverFolderName(stored.archiveServer));
  struct stat st {};
  if (::lstat(serverFolder.c_str(), &st) != 0) return false;
  auto held = readHeldArchive(core_.root_, stored.archiveServer);
  if (!held) return Fail(held.error());
  if (!*held || (*held)->serverFolder != serverFolder || (*held)->archiveId.empty()) return false;
  auto log = readLandedLog(core_.root_, stored.archiveServer, (*held)->archiveId);
  if (!log) return Fail(log.error());
  return *log && !(*log)->landed.empty();
}

Status ArchiveService::keepsArchiveFolder(const Settings& stored, const std::string& current) const {
  auto history = archiveHasHistory(current);
  if (!history) return Fail(errors::Wrap(history.error(), "чтение истории архива"));
  if (*history) return Fail("папку архива можно менять только до первого приёма комплектов");
  // Sets that landed here and are missing now are the profile's to get back
  // (the synchronisation pulls them again) or to write off: choosing another
  // folder would forget them. A server folder gone altogether may be left.
  if (auto landedHere = landedInServerFolder(stored); !landedHere) {
    return Fail(errors::Wrap(landedHere.error(), "чтение записи об архиве сервера"));
  } else if (*landedHere) {
    return Fail(
        "папку архива можно менять только до первого приёма комплектов: в ней не хватает комплектов, принятых этим "
        "профилем, и синхронизация примет заново те из них, что сервер ещё выдаёт");
  }
  return {};
}

bool ArchiveService::notThisProfilesFolder(const std::string& folder) const {
  const std::string marker = inFolder(folder, kOwnerMarker);
  auto id = readOwnerID(marker);
  if (id) {
    auto own = profileArchiveID(false);
    return !own || *own != *id;
  }
  if (anotherUsersFile(marker)) return true;
  if (!errors::Is(id.error(), errors::ErrNotExist) && !errors::Is(id.error(), ErrOwnerIDInvalid)) return false;
  // Gone or damaged, and not mended: nothing proves the folder this
  // profile's archive.
  auto judged = judgeUnmarkedFolder(folder);
  return judged && judged->verdict != unmarkedFolder::kind::ours;
}

Result<filelock::Release> ArchiveService::prepareArchiveFolderChange(Settings& next, const Settings& stored) const {
  auto nextFolder = core_.archiveFolder(next);
  if (!nextFolder) return Fail(nextFolder.error());
  auto defaultFolder = core_.archiveFolder(Settings{});
  if (!defaultFolder) return Fail(defaultFolder.error());
  if (!next.archiveFolder.empty() && sameFolder(*nextFolder, *defaultFolder)) next.archiveFolder.clear();

  // Saving the folder in use again is the user's word that it is the
  // archive's: a marker gone or damaged is written again where the folder
  // holds this profile's archive or nothing of an archive. What else it
  // holds stays refused at use, which says the way out; the save of the
  // other settings goes on.
  auto keep = [&]() -> Result<filelock::Release> {
    if (!next.archiveFolder.empty()) (void)ensureArchiveOwner(*nextFolder, true, true);
    return filelock::Release();
  };
  if (core_.edition_ == Edition::archive && next.archiveFolder == stored.archiveFolder) return keep();
  if (auto ok = core_.validateDestinations(next, *nextFolder); !ok) return Fail(ok.error());
  if (next.archiveFolder == stored.archiveFolder) return keep();
  auto current = core_.archiveFolder(stored);
  if (!current) return Fail(current.error());
  if (sameFolder(*current, *nextFolder)) return keep();

  if (auto made = makeProfileSubfolder(core_.root_, "jobs"); !made) return Fail(made.error());
  auto lock = lockJob(jobLockPath(core_.root_, "archive"));
  if (!lock) {
    if (errors::Is(lock.error(), errJobRunning))
      return Fail("дождитесь завершения синхронизации, чтобы сменить папку архива");
    return Fail(lock.error());
  }
  // A current folder that is gone altogether holds nothing to keep: the
  // user may choose where the archive now lies, or a new one.
  struct stat currentStat {};
  const bool currentGone = ::stat(current->c_str(), &currentStat) != 0 && errno == ENOENT;
  // A chosen folder that is not this profile's (another profile's or user's
  // marker, or none and nothing proving the archive in it this profile's)
  // holds nothing of the profile's to keep there: the user may leave it.
  bool currentOurs = !currentGone;
  if (!currentGone) {
    if (auto owner = ensureArchiveOwner(*current, !stored.archiveFolder.empty()); !owner) {
      if (stored.archiveFolder.empty() || !notThisProfilesFolder(*current)) return Fail(owner.error());
      currentOurs = false;
    }
  }
  if (currentOurs) {
    if (auto kept = keepsArchiveFolder(stored, *current); !kept) return Fail(kept.error());
  }

  // The folder chosen is judged before anything is written into it, by the
  // rules of its use.
  if (auto shared = checkSharedArchiveFolder(*nextFolder, sharingCheck::choosing); !shared) {
    return Fail(shared.error());
  }
  const std::string chosen = next.archiveFolder.empty() ? inFolder(core_.root_, "archive")
                                                        : cleanFolderText(text::TrimSpace(next.archiveFolder));
  if (auto safe = jobs::rootSafeFolder(chosen, !next.archiveServer.empty()); !safe) {
    return Fail(errors::Wrap(safe.error(), "папка архива"));
  }
  if (!next.archiveFolder.empty()) {
    // Root makes it only where no other user steers, each folder from the
    // one judged above it; the folder itself may be a shared one with the
    // sticky bit (its claim and server folder are judged on their own).
    if (auto made = jobs::openRootSafeFolder(*nextFolder, true); !made) {
      return Fail(errors::Wrap(made.error(), "создание папки архива"));
    }
    if (auto ok = core_.validateDestinations(next, *nextFolder); !ok) return Fail(ok.error());
    if (auto shared = checkSharedArchiveFolder(*nextFolder, sharingCheck::choosing); !shared) {
      return Fail(shared.error());
    }
    // A folder the archive was moved to, or copied into by a tool that left
    // its hidden files behind, is claimed again where it holds this
    // profile's archive.
    if (auto claimed = claimArchiveFolder(*nextFolder); !claimed) {
      if (auto mended = ensureArchiveOwner(*nextFolder, true); !mended) return Fail(claimed.error());
    }
  } else if (auto owner = checkArchiveOwner(*nextFolder, false); !owner) {
    return Fail(owner.error());
  }
  // Choosing the folder is the user's word on the archives recorded in it
  // that are gone: a new archive may start there.
  if (auto forgot = forgetLostArchives(core_.root_, *nextFolder); !forgot) return Fail(forgot.error());
  return lock;
}

Status validateBackupBoundary(const std::string& profileRoot, const std::string& archiveFolder,
                              const std::string& backupFolder) {
  if (overlapFolders(backupFolder, profileRoot))
    return Fail("выберите папку резервного копирования вне хранилища приложения");
  if (!archiveFolder.empty() && overlapFolders(backupFolder, archiveFolder)) {
    return Fail("папки электронного архива и резервного копирования должны находиться отдельно");
  }
  return {};
}

std::string backupArchiveBoundary(const std::string& profileRoot, std::string_view archiveFolder) {
  if (archiveFolder.empty()) return inFolder(profileRoot, "archive");
  if (archiveFolder.front() != '/') return {};
  return cleanFolderText(archiveFolder);
}

Status Profile::validateDestinations(const Settings& s, const std::string& archiveFolder) const {
  auto profile = resolvedProfileRoot();
  if (!profile) return Fail(profile.error());
  if (!s.archiveFolder.empty() && overlapFolders(archiveFolder, *profile)) {
    return Fail("выберите папку архива вне каталога профиля приложения");
  }
  return validateBackupDestinations(s, *profile, archiveFolder);
}

Status Profile::validateBackupSettingsDestinations(const Settings& s) const {
  auto profile = resolvedProfileRoot();
  if (!profile) return Fail(profile.error());
  return validateBackupDestinations(s, *profile, backupArchiveBoundary(*profile, s.archiveFolder));
}

Status Profile::validateBackupDestinations(const Settings& s, const std::string& profileRoot,
                                           const std::string& archiveFolder) const {
  std::vector<BackupProfile> profiles;
  if (s.backupProfiles) {
    profiles = *s.backupProfiles;
  } else if (!s.backupDestination.empty()) {
    BackupProfile flat;
    flat.id = "default";
    flat.serverUrl = s.backupServer;
    flat.outputDir = s.backupDestination;
    profiles.push_back(std::move(flat));
  }
  std::string archiveResolved;
  if (!archiveFolder.empty()) {
    auto resolved = resolveFolder(archiveFolder);
    archiveResolved = resolved ? *resolved : archiveFolder;
  }
  std::vector<std::string> earlier;
  for (const BackupProfile& p : profiles) {
    auto folder = backupSettingsFolder(p.outputDir);
    if (!folder) return Fail(folder.error());
    if (folder->empty()) continue;
    if (auto ok = validateBackupBoundary(profileRoot, {}, *folder); !ok) return ok;
    if (!archiveFolder.empty()) {
      const std::string cleaned = cleanBackupFolderText(p.outputDir);
      if (overlapFolders(archiveFolder, cleaned) || overlapFolders(archiveResolved, *folder)) {
        return Fail("папки электронного архива и резервного копирования должны находиться отдельно");
      }
    }
    for (const std::string& other : earlier) {
      if (overlappingBackupFolders(other, *folder)) {
        return Fail(
            "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой");
      }
    }
    earlier.push_back(*folder);
  }
  return {};
}

}  // namespace veltrin::storage
