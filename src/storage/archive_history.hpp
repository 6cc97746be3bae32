// The profile's own record of the archives it holds.
//
// Once a set of a laboratory server is stored in the profile's archive (by a
// synchronisation or a restore from a transfer ZIP), the profile notes in
// "archive-history/<server folder name>.json" that it holds that server's
// archive and in which server folder. From then on that folder must be there:
// a folder moved away or deleted is an error wherever the archive is used,
// and nothing makes a fresh empty archive in its place. While the folder is
// there and the profile saw sets land in it, another archive folder cannot be
// chosen (the sets missing are the profile's to get back or write off); once
// it is gone the user moves on by choosing the archive folder in the
// settings: a change of folder forgets the records of the chosen folder
// whose server folders are gone or empty.
//
// The record is written before the first set is published (through
// archive::Store::BeforePublish), so no set is ever seen without it. Sets
// stored by an older version have no record yet: the first use of the
// archive that finds them writes it.
//
// A server folder also carries its archive's identity (".veltrin-archive-id",
// a random id written with the record, or on first use for an older
// archive), and the record names it: a server folder that holds another
// archive (another profile's, the same laboratory's under another address)
// is told apart from the one the profile held.
//
// The identity says which archive the folder is, not what it still holds:
// beside the record the profile keeps which sets it saw land, by id
// ("archive-history/<server folder name>.<digest of the identity>.sets", one
// line per set: "?" before the set is published, "+" once it is seen in
// place, then the set's id, version and number; live and destroyed sets
// alike, so a destruction by act changes nothing; "-" once a set missing
// from the folder is written off by an act, reason its loss, after which it
// is no longer asked for, until a later "+" of the same set pulled again).
// A set noted "?" whose
// staged folder never took its place (a run cut short; the next run removes
// what it staged) never landed, so the program's own cleanup is no loss.
//
// Against that log a server folder with the recorded identity may lack
// sets: they are named to the user (the status head, the synchronisation's
// list) while every operation goes on with the sets there, and the next
// synchronisation pulls again those the server still offers. A set folder
// the profile never saw land is another archive's, and so is a folder whose
// identity names another archive. A folder whose identity file is gone or
// damaged (it names no archive) and whose sets are all ones the profile saw
// land, or none of them any more, is this archive: its identity is written
// again (a damaged file kept aside) and the status says so until the next
// synchronisation. A log found damaged (a line that cannot be read, not
// the last one a crash cut short) beside set folders it does not name cannot
// tell another archive's sets from its own: it is made again from what was
// read of it and the sets in the folder, the damaged file kept aside, and
// the status says so until the next synchronisation.
//
// Records of older versions count the sets ("landed", still written for
// them) or not even that, and may name the first set about to land
// ("landing": while its staged folder is there, it never landed). Such a
// record gains the log from the sets in the folder once the folder holds at
// least as many as counted; until then fewer sets than counted is an archive
// that lost sets it cannot name, refused as before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <set>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::storage {

// The content of one record.
struct heldArchive {
  std::string server;        // "archiveServer" as stored
  std::string serverFolder;  // the store's root when the first set landed
  std::string recordedAt;
  std::string archiveId;  // the server folder's identity; empty in records of older versions
  // The sets (live or destroyed) the profile has seen in the archive; none
  // in records of older versions.
  std::optional<int64_t> landed;
  // While no set was seen: the name, in the store's packages folder, of the
  // staged folder of the first set being published.
  std::string landing;
  // When the identity file, found gone from a folder holding only sets the
  // profile saw land, was written again; cleared by the next synchronisation.
  std::string identityRestored;
  // When the log of the sets, found damaged beside set folders it did not
  // name, was made again from the folder; cleared by the next synchronisation.
  std::string setsRebuilt;
  // How many sets the profile counted that the log made again could not
  // name (they were gone from the folder with their lines); cleared with
  // setsRebuilt.
  std::optional<int64_t> setsUnnamed;
  // When the archive folder's owner marker, found gone or damaged beside
  // this archive, was written again; cleared by the next synchronisation.
  std::string ownerRestored;
};

// The name of `server`'s folder inside the archive folder, which also names
// the server's record and log: the digest of the address as stored, lower-cased.
std::string serverFolderName(std::string_view server);

// The folder of the records inside the profile folder.
inline constexpr std::string_view kArchiveHistoryFolder = "archive-history";

// The record of `server` in the profile `root`: none when there is none; a
// record that cannot be read is returned with an empty serverFolder (it is
// taken for the folder in use).
Result<std::optional<heldArchive>> readHeldArchive(const std::string& root, std::string_view server);

// The record kept under the server folder's name `name` (a record whose
// server is not named so is taken for a damaged one).
Result<std::optional<heldArchive>> readHeldArchiveAt(const std::string& root, std::string_view name);

// Writes the record of `server` at `serverFolder` holding the archive
// `archiveId`, durably (temporary file, flush, rename). What the record
// counted of the same archive in the same folder is kept, unless `landed`
// gives the count anew (a restore).
Status recordHeldArchive(const std::string& root, std::string_view server, const std::string& serverFolder,
                         const std::string& archiveId, std::optional<int64_t> landed = std::nullopt);

// Changes the record of `server` in one step under its lock: `change` gets
// the record as it is stored (none when there is none or it cannot be read)
// and gives the record to write, or none to leave it as it is. The write is
// durable.
Status changeHeldArchive(const std::string& root, std::string_view server,
                         const std::function<std::optional<heldArchive>(std::optional<heldArchive>)>& change);

// changeHeldArchive of the record kept under the server folder's name `name`.
Status changeHeldArchiveAt(const std::string& root, std::string_view name,
                           const std::function<std::optional<heldArchive>(std::optional<heldArchive>)>& change);

// The sets the store at `storeRoot` holds or held: the distinct ids of its
// set folders and of its destruction records. An absent folder holds none.
Result<int64_t> countArchiveSets(const std::string& storeRoot);

// One set the profile saw land (or about to land) in an archive.
struct landedSet {
  std::string id;
  int64_t version = 0;
  std::string number;
};

// The log of the sets of one archive: those seen in place and those about
// to be published whose landing was not seen yet.
struct landedLog {
  std::map<std::string, landedSet> landed;
  std::map<std::string, landedSet> pending;
  // The sets written off as lost and not seen landing since.
  std::map<std::string, landedSet> writtenOff;
  // How many times each set was written off as lost.
  std::map<std::string, int> writeOffs;
  // Lines that could not be read: cut short by a crash (the last one) or
  // damaged from outside.
  int damaged = 0;
  // Something that is no file, or no file the account may read, in the
  // log's place: none of its lines can be read.
  bool unreadable = false;

  // The sets the log names (in place, written off or about to land).
  std::set<std::string> ids() const;
  size_t named() const { return ids().size(); }
};

// The log of the archive `archiveId` of `server`: none when there is none.
// A line cut short by a crash is skipped.
Result<std::optional<landedLog>> readLandedLog(const std::string& root, std::string_view server,
                                               std::string_view archiveId);

// Writes the log anew, durably, with `landed` as the sets seen in place.
Status writeLandedLog(const std::string& root, std::string_view server, std::string_view archiveId,
                      const std::vector<landedSet>& landed);

// Makes the log of `archiveId` anew from what can be read of it and the sets
// in the folder (`inFolder`, which land), durably, under the lock appends
// take, when it is damaged or names fewer sets than the profile counted
// (`counted`, the record's "landed"): a log emptied or an older copy put back.
// Not when the sets it and the folder name together are more than counted:
// a set folder no damage can explain is another archive's. The damaged file
// (or whatever is in its place) is kept aside as it was.
struct logRebuild {
  enum class outcome { whole, rebuilt, foreign } result = outcome::whole;
  std::string aside;  // where the damaged log was kept, when rebuilt
  int64_t named = 0;  // the sets the log made anew names
};
Result<logRebuild> rebuildLandedLog(const std::string& root, std::string_view server, std::string_view archiveId,
                                    const std::vector<landedSet>& inFolder, std::optional<int64_t> counted);

// Adds one line to an existing log, durably: `mark` '?' before the set is
// published, '+' once it is in place, '-' once it is written off as lost. An absent log is ErrNotExist (it is
// made only under the record's lock, so that a record gaining ids from its
// folder never misses a set added meanwhile).
Status appendLandedLog(const std::string& root, std::string_view server, std::string_view archiveId, char mark,
                       const landedSet& set);

// The ids of the sets the store at `storeRoot` holds or held: set folders
// holding anything (a damaged record too; an empty folder under a set's
// name holds no set) and destruction records. An absent folder holds none.
Result<std::set<std::string>> presentArchiveSets(const std::string& storeRoot);

// The record of `server` as its file holds it (none when there is none), and
// that state put back durably: a restore that failed after it recorded the
// archive it was bringing leaves the record as it found it.
Result<std::optional<std::string>> heldArchiveText(const std::string& root, std::string_view server);
Status putBackHeldArchive(const std::string& root, std::string_view server, const std::optional<std::string>& text);

// Whether a restore into `archiveFolder` was cut short before its archive,
// `archiveId`, took the server folder's place: its staged tree is still
// there.
bool restoreCutShort(const std::string& archiveFolder, const std::string& archiveId);

// The identity of the archive in `serverFolder`: none when it has none (or
// the folder is absent); "" when the file is there but is no identity.
Result<std::optional<std::string>> readArchiveIdentity(const std::string& serverFolder);

// The identity of the archive in `serverFolder`, written durably first when
// it has none; an identity file that cannot be read is an error. Two first
// uses at once, in any processes, end with the one identity written; the
// service calls it inside changeHeldArchive, so that the record it writes
// names that identity.
Result<std::string> ensureArchiveIdentity(const std::string& serverFolder);

// Puts the identity `archiveId` back into `serverFolder`, durably, where the
// folder has none; an identity already there is left as it is. Gives the
// identity the folder then holds.
Result<std::string> restoreArchiveIdentity(const std::string& serverFolder, const std::string& archiveId);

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
      json::Field{"archiveId", &T::archiveId, json::OmitEmpty},
      json::Field{"landed", &T::landed, json::OmitEmpty},
      json::Field{"landing", &T::landing, json::OmitEmpty},
      json::Field{"identityRestored", &T::identityRestored, json::OmitEmpty},
      json::Field{"setsRebuilt", &T::setsRebuilt, json::OmitEmpty},
      json::Field{"setsUnnamed", &T::setsUnnamed, json::OmitEmpty},
      json::Field{"ownerRestored", &T::ownerRestored, json::OmitEmpty},
  };
};
