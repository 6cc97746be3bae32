// Network folders of backup profiles: which folders are SMB shares, how
// their texts are cleaned and compared. A network folder is written
// "\\server\share\..." or "//server/share/..." and stored with backslashes;
// settings, hashes, lock names and overlaps keep that text, while the
// engine and the run checks get the share's local path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::storage {

// The share root "\\server\share" (letter case as given) of a network
// folder, or none: server and share must be non-empty, neither "." nor
// "..", and free of < > : " | ? *.
std::optional<std::string> backupNetworkShare(std::string_view folder);

// A network folder cleaned the Windows way: backslashes, "." and ".."
// resolved without ever climbing above the share root. Other folders are
// cleaned as local paths.
std::string cleanBackupFolderText(std::string_view folder);

// Absolute for a backup folder: a network folder, or a local path from "/".
bool absoluteBackupFolder(std::string_view folder);

// The folder to store: a network folder only cleaned, a local one
// normalised (normalizeFolder with "резервного копирования").
Result<std::string> backupSettingsFolder(std::string_view folder);

// Whether two backup folders overlap: two folders of one share compare as
// lower-cased texts, anything else as folders on disk.
bool overlappingBackupFolders(const std::string& a, const std::string& b);

// The job module that serialises connections to the share's server:
// "smb-" and 24 hex digits of the SHA-256 of the lower-cased server.
std::string backupNetworkLockModule(std::string_view shareRoot);

}  // namespace veltrin::storage
