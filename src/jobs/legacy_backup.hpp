// The previous backup product ("прежний Harbrix"): where it keeps its
// configuration and lock files under ProgramData, the trust checks every one
// of its files must pass before it is read or locked, and its run lock.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::jobs {

// ProgramData/Veltrin/Backup/config.vl.
std::string LegacyBackupConfigPath(const platform::KnownFolders& folders);

// The configuration folder ("Backup") as a private folder under a trusted
// "Veltrin" folder. The cause stays wrapped, so a missing folder is still
// recognised as missing (errors::ErrNotExist).
Status validateLegacyBackupDirectory(const std::string& folder);

// The folder checks, then config.vl as a private file.
Status ValidateLegacyBackupConfig(const std::string& configPath);

// Takes the previous product's run lock ("sync.lock"), and with
// `includeConfig` also "config.vl.lock", both without waiting. A lock held
// elsewhere gives filelock::ErrBusy unwrapped. The release lets go of the
// configuration lock first, then the run lock.
Result<std::function<void()>> LockLegacyBackupRun(const platform::KnownFolders& folders, bool includeConfig);

}  // namespace veltrin::jobs
