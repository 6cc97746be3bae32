// Profile: what the archive service and the backup service of one App share.
// It is the profile folder with its settings file: the edition and the
// system flag that shape how the file is read, the folders its secrets are
// protected under, the two in-process locks over the file, and the helpers
// both services read, lock and write the settings with. The archive folder
// is resolved here too, since the backup folders are checked against it.
//
// Only the App and its two services hold a Profile (and the tests, through
// AppTestPeer); its members are open to them.
#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "filelock/filelock.hpp"
#include "platform/data_protector.hpp"
#include "platform/known_folders.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

class Profile {
 public:
  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // ---- Settings (profile.cpp)
  // The file as stored, with defaults and repairs.
  Result<Settings> readProfile() const;
  // readProfile with the edition's forcing. Callers hold mu_.
  Result<Settings> readSettings() const;
  // The profile's cross-process settings lock, taken waiting.
  Result<filelock::Release> lockSettings(const Context& ctx) const;
  // Creates the profile folder (0700) when missing and takes its
  // "settings.lock", waiting or failing at once with filelock::ErrBusy.
  Result<filelock::Release> openSettingsLock(bool wait) const;
  // The folders given, or the process's own.
  platform::KnownFolders knownFolders() const;
  // The data protector over those folders.
  Result<platform::DataProtector> dataProtector() const;
  // Writes `next` as the stored file, its secrets protected; the page-only
  // fields are cleared first.
  Status writeSettingsFile(Settings& next) const;

  // ---- Folders (profile.cpp)
  // The absolute "archive" folder of the profile.
  Result<std::string> defaultArchiveFolder() const;
  // The archive folder of `s`, resolved.
  Result<std::string> archiveFolder(const Settings& s) const;
  Result<std::string> resolvedProfileRoot() const;

  // ---- Destination checks (archive_ownership.cpp): the archive folder
  // outside the profile folder, the backup folders outside both and apart
  // from each other.
  Status validateDestinations(const Settings& s, const std::string& archiveFolder) const;
  Status validateBackupSettingsDestinations(const Settings& s) const;
  Status validateBackupDestinations(const Settings& s, const std::string& profileRoot,
                                    const std::string& archiveFolder) const;

  // The profile folder.
  std::string root_;
  Edition edition_ = Edition::combined;
  bool backupSystem_ = false;
  // The user's and the machine's folders when a test gives others.
  std::optional<platform::KnownFolders> folders_;
  Mutex backgroundMu_;  // serialises settings saves and background-task changes
  Mutex mu_;            // guards the settings within the process (and the archive's running cancel)
};

}  // namespace veltrin::storage
