// Archive folder ownership: the free helpers beside the App methods of
// archive_ownership.cpp.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::storage {

// Whether the archive folder holds any history: a set (live or destroyed)
// or a journal record in the folder itself or in any server folder (a
// 64-hex name, which must be a real folder).
Result<bool> archiveHasHistory(const std::string& folder);

// A backup folder must lie outside the profile folder and, when one is
// given, apart from the archive folder.
Status validateBackupBoundary(const std::string& profileRoot, const std::string& archiveFolder,
                              const std::string& backupFolder);

// The archive folder the backup folders keep away from: the cleaned
// setting when absolute, none when relative, "archive" of the profile
// folder when empty.
std::string backupArchiveBoundary(const std::string& profileRoot, std::string_view archiveFolder);

}  // namespace veltrin::storage
