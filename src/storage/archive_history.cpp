#include "storage/archive_history.hpp"

#include <dirent.h>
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
namespace {

constexpr size_t kMaxRecordBytes = 64 * 1024;

std::string recordPath(const std::string& root, std::string_view server) {
  return root + "/" + std::string(kArchiveHistoryFolder) + "/" + sha256::Hex(text::ToLower(server)) + ".json";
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

}  // namespace

Result<std::optional<heldArchive>> readHeldArchive(const std::string& root, std::string_view server) {
  auto text = files::ReadFile(recordPath(root, server), kMaxRecordBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return std::optional<heldArchive>();
    return Fail(text.error());
  }
  heldArchive held;
  if (!json::Unmarshal(*text, held, json::kLenient) || held.serverFolder.empty()) {
    return std::optional<heldArchive>(heldArchive{.server = std::string(server), .serverFolder = {}, .recordedAt = {}});
  }
  return std::optional<heldArchive>(std::move(held));
}

Status changeHeldArchive(const std::string& root, std::string_view server,
                         const std::function<std::optional<heldArchive>(std::optional<heldArchive>)>& change) {
  if (auto made = makeProfileSubfolder(root, kArchiveHistoryFolder); !made) return made;
  const std::string path = recordPath(root, server);
  // Held only around one read and one write: the window's polls and a
  // scheduled run may change the same record.
  auto lock = filelock::Open(Context::Background(), path.substr(0, path.size() - 5) + ".lock");
  if (!lock) return Fail(lock.error());
  auto held = readHeldArchive(root, server);
  if (!held) return Fail(held.error());
  if (*held && (*held)->serverFolder.empty()) held->reset();  // unreadable: written anew
  auto next = change(std::move(*held));
  if (!next) return {};
  return writeJSONFile(path, *next, true);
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
  // A set being destroyed has its destruction record before its folder
  // goes: the ids of both places are counted once.
  std::vector<std::string> destroyed;
  auto lifecycle =
      anyEntry(storeRoot + "/" + std::string(archive::kLifecycleDir), [&](std::string_view n, const std::string&) {
        if (n.size() == 64 + 5 && n.ends_with(".json") && hex64(n.substr(0, 64))) {
          destroyed.emplace_back(n.substr(0, 64));
        }
        return false;
      });
  if (!lifecycle) return Fail(lifecycle.error());
  std::sort(destroyed.begin(), destroyed.end());
  int64_t count = static_cast<int64_t>(destroyed.size());
  // Read by type from the folder's listing: a status poll counts tens of
  // thousands of sets without examining each.
  const std::string packages = storeRoot + "/" + std::string(archive::kPackagesDir);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(packages.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return count;
    return Fail(errors::FromErrno("open", packages));
  }
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view n = e->d_name;
    const bool folder = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && isFolder(packages + "/" + e->d_name));
    if (folder && hex64(n) && !std::binary_search(destroyed.begin(), destroyed.end(), n)) ++count;
    errno = 0;
  }
  if (errno != 0) return Fail(errors::FromErrno("readdir", packages));
  return count;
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

Result<std::string> ensureArchiveIdentity(const std::string& serverFolder) {
  auto id = readArchiveIdentity(serverFolder);
  if (!id) return Fail(id.error());
  if (*id && !(*id)->empty()) return **id;
  const std::string path = serverFolder + "/" + std::string(archive::kIdentityFile);
  if (*id) return Fail(fmt::format("файл {} в папке архива сервера повреждён", text::Quote(path)));
  // Written aside and moved in only where no identity is yet: two first
  // uses at once (a status poll adopting an older archive while a sync
  // publishes) end with one identity, the one both go on with.
  std::string fresh = random::Base32ID();
  const std::string staged = path + ".new-" + fresh;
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
