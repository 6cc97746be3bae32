// Scratch files of a run: open, readable and writable only by the process
// that made them, gone when closed or when the process ends in any way.
//
// Short names in use: "list" (the list ZIP), "paths" (the path index),
// "matching" and "changes" (the queues of the copy pipeline).
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::backup {

// A new scratch file in the temporary folder: an unnamed O_TMPFILE file with
// mode 0600 (which cannot be linked into the folder later); where the file
// system does not offer those, "veltrin-backup-<short>-<26 base32
// characters>" created exclusively with mode 0600 and unlinked at once.
Result<files::File> newPlanFile(std::string_view shortName, const platform::KnownFolders& folders);

namespace detail {
// newPlanFile in `dir`; `unnamed` false goes straight to the named form.
Result<files::File> newPlanFileIn(const std::string& dir, std::string_view shortName, bool unnamed);
}  // namespace detail

}  // namespace veltrin::backup
