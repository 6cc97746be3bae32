/*
 * Guards every use of the previous product's files: the folder holding its folder is judged first,
 * then the folder itself, then the file, and only then is a lock opened. Taking the run lock goes
 * through all of these checks and returns one function that releases whatever was taken. Nothing
 * is kept between calls, so each call judges the disk again.
 */
#include "jobs/legacy_backup.hpp"

#include <memory>

#include "filelock/filelock.hpp"
#include "jobs/system_profile.hpp"

namespace veltrin::jobs {

namespace {

// Works on the text alone: "/a/b/config.vl" gives "/a/b", "/x" gives "", and a path without a
// slash comes back whole.
std::string parentFolder(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Call only after the folder has passed its check: a lock file that does not exist is let through
// to Open, and the folder is not judged here.
Result<filelock::Release> lockLegacyBackupFile(const std::string& path) {
  if (auto trusted = trustedBackupObject(path, false, true);
      !trusted && !errors::Is(trusted.error(), errors::ErrNotExist)) {
    return Fail(errors::Wrap(trusted.error(), "не подтверждена защита файла блокировки прежнего Harbrix"));
  }
  return filelock::Open(path);
}

}  // namespace

std::string LegacyBackupConfigPath(const platform::KnownFolders& folders) {
  return folders.ProgramData() + "/Veltrin/Backup/config.vl";
}

Status validateLegacyBackupDirectory(const std::string& folder) {
  // The parent may be readable by others but not writable, since whoever can write there could
  // swap the folder below it.
  if (auto ok = trustedBackupObject(parentFolder(folder), true, false); !ok) {
    return Fail(errors::Wrap(ok.error(), "не подтверждена защита родительской папки прежнего Harbrix"));
  }
  if (auto ok = trustedBackupObject(folder, true, true); !ok) {
    return Fail(errors::Wrap(ok.error(), "не подтверждена защита папки прежнего Harbrix"));
  }
  return {};
}

Status ValidateLegacyBackupConfig(const std::string& configPath) {
  if (auto ok = validateLegacyBackupDirectory(parentFolder(configPath)); !ok) return ok;
  if (auto ok = trustedBackupObject(configPath, false, true); !ok) {
    return Fail(errors::Wrap(ok.error(), "не подтверждена защита файла config.vl"));
  }
  return {};
}

Result<std::function<void()>> LockLegacyBackupRun(const platform::KnownFolders& folders, bool includeConfig) {
  const std::string config = LegacyBackupConfigPath(folders);
  const std::string folder = parentFolder(config);
  if (auto ok = validateLegacyBackupDirectory(folder); !ok) return Fail(ok.error());
  auto run = lockLegacyBackupFile(folder + "/sync.lock");
  if (!run) return Fail(run.error());
  // Shared ownership lets copies of the returned std::function use the same release.
  auto runLock = std::make_shared<filelock::Release>(std::move(*run));
  if (!includeConfig) return std::function<void()>([runLock] { (*runLock)(); });
  auto cfg = lockLegacyBackupFile(config + ".lock");
  // The run lock is let go before failing, so a busy configuration leaves neither lock held.
  if (!cfg) {
    (*runLock)();
    return Fail(cfg.error());
  }
  auto configLock = std::make_shared<filelock::Release>(std::move(*cfg));
  return std::function<void()>([runLock, configLock] {
    (*configLock)();
    (*runLock)();
  });
}

}  // namespace veltrin::jobs
