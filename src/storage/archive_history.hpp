// The profile's own record of the archives it holds.
//
// Once a set of a laboratory server is stored in the profile's archive (by a
// synchronisation or a restore from a transfer ZIP), the profile notes in
// "archive-history/<server folder name>.json" that it holds that server's
// archive and in which server folder. From then on that folder must be there
// and hold the archive: a folder moved away, deleted or replaced by an empty
// one is an error wherever the archive is used, and nothing makes a fresh
// empty archive in its place. The user moves on by choosing the archive
// folder in the settings: a change of folder forgets the records of the
// chosen folder whose server folders are gone or empty.
//
// The record is written right after the first set lands; a run ended in
// between leaves sets without a record, which the next use of the archive
// notes (a server folder that holds history is recorded whenever it is
// met).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::storage {

// The content of one record.
struct heldArchive {
  std::string server;        // "archiveServer" as stored
  std::string serverFolder;  // the store's root when the first set landed
  std::string recordedAt;
};

// The folder of the records inside the profile folder.
inline constexpr std::string_view kArchiveHistoryFolder = "archive-history";

// The record of `server` in the profile `root`: none when there is none; a
// record that cannot be read is returned with an empty serverFolder (it is
// taken for the folder in use).
Result<std::optional<heldArchive>> readHeldArchive(const std::string& root, std::string_view server);

// Writes the record of `server` at `serverFolder`, durably (temporary file,
// flush, rename).
Status recordHeldArchive(const std::string& root, std::string_view server, const std::string& serverFolder);

// Whether the store at `storeRoot` holds any history: a set folder, a
// destruction record or a journal record. Reads at most the first names of
// its folders. An absent folder holds none.
Result<bool> storeHoldsHistory(const std::string& storeRoot);

// Removes the records whose server folder lies in `archiveFolder` and is gone
// or holds no history: the user chose that folder as it now is.
Status forgetLostArchives(const std::string& root, const std::string& archiveFolder);

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::heldArchive> {
  using T = veltrin::storage::heldArchive;
  static constexpr auto fields = std::tuple{
      json::Field{"server", &T::server},
      json::Field{"serverFolder", &T::serverFolder},
      json::Field{"recordedAt", &T::recordedAt},
  };
};
