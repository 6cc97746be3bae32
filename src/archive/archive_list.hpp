// What the archive holds: the live sets, every known revision, the journal
// view, one set by id, and the two steps of handing a file out of the
// archive folder (staged beside the destination, then published without
// ever overwriting).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace veltrin::archive {

// A file staged for hand-out by Store::stageExport.
struct stagedExport {
  archive::Entry entry;   // as its record stands
  std::string directory;  // the journal folder events/
  std::string source;     // the staged transient file
  std::string destination;
  std::optional<std::vector<std::string>> documents;  // issued kinds; absent for the whole set
};

// The entries of `dir` in byte order of their names; an absent folder has
// none, another failure to read it is returned.
Result<std::vector<std::filesystem::directory_entry>> folderEntries(const std::string& dir);

// The records of the live sets under `root` (those without a destruction
// record), newest import first, equal times by id.
Result<std::vector<record>> activeRecords(const std::string& root,
                                          const std::map<std::string, destruction>& destructions);

// The valid records of the journal folder, in file-name order.
Result<std::vector<Event>> readJournalEvents(const Context& ctx, const std::string& folder);

// The checked destination of a hand-out: its folder resolved through links
// and lying outside `boundary`.
Result<std::string> exportPath(const std::string& boundary, const std::string& destination);

// Publishes the staged file at `destination` (hard link, else an exclusive
// copy), never replacing a file there. The flag tells whether a file may now
// be at the destination.
std::pair<bool, Status> publishExport(const std::string& source, const std::string& destination);

// Seams of publishExport for tests: the hard link (as on a file system
// without them) and the removal of a partial copy. Empty: the real calls.
struct publishSeams {
  std::function<Status(const std::string& from, const std::string& to)> link;
  std::function<Status(const std::string& path)> remove;
};
publishSeams& exportSeams();

}  // namespace veltrin::archive
