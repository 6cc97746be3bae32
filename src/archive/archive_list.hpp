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
#include "archive/archive_transient.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::archive {

// Which file an open descriptor or a name stands for.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const fileIdentity&) const = default;
};

// A file staged for hand-out by Store::stageExport.
struct stagedExport {
  archive::Entry entry;   // as its record stands
  std::string directory;  // the journal folder events/
  std::string source;     // the staged transient file
  fileIdentity written;   // the staged file as it was written
  std::string destination;
  std::optional<std::vector<std::string>> documents;  // issued kinds; absent for the whole set
  transientHold hold;                                 // on `source`, until it is removed
};

// A live set whose record cannot be taken as it is (missing, unreadable, not
// JSON, wrong fields, a folder in its place): the set folder's name, the
// folder, and the failure as the listings report it (the folder named, with
// what to do).
struct DamagedSet {
  std::string id;
  std::string folder;
  Error error;
};

// Every known revision, in the order of KnownRevisions, with the live sets
// left out for their damaged records, in the order of their folders' names.
struct RevisionsReport {
  std::vector<Revision> revisions;
  std::vector<DamagedSet> damaged;
};

// The set folder `id` under the store's root as it stands now: its damaged
// set's failure while its record cannot be read; none once the record reads,
// or when no folder of that name is there (gone, or never a set).
Result<std::optional<Error>> damagedSetNow(const Store& store, std::string_view id);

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

Result<fileIdentity> identityOf(const files::File& file);
// `path` stands for the file `written` (not following a link), else
// "файл {} заменён во время записи" with text::Quote(path).
Status checkIdentity(const std::string& path, const fileIdentity& written);

// Publishes the staged file at `destination` (hard link, else an exclusive
// copy), never replacing a file there. The flag tells whether a file may now
// be at the destination. With `written` (the staged file as it was written)
// the publication is checked to be that file: the copy's source by its
// descriptor, the hard link by the name it made.
std::pair<bool, Status> publishExport(const std::string& source, const std::string& destination,
                                      std::optional<fileIdentity> written = std::nullopt);

// Seams of publishExport for tests: the hard link (as on a file system
// without them) and the removal of a partial copy. Empty: the real calls.
struct publishSeams {
  std::function<Status(const std::string& from, const std::string& to)> link;
  std::function<Status(const std::string& path)> remove;
};
publishSeams& exportSeams();

}  // namespace veltrin::archive
