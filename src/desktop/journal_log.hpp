// The exchange journal on disk: "journal.json" (the entries, newest first,
// as the atomic writer leaves them) and beside it "journal.log", an
// append-only log of what changed since journal.json was last written, so
// that an append costs one record whatever the journal's size.
//
// The log's first line names the journal.json it continues:
//   VLJOURNAL1 <SHA-256 of journal.json's bytes, or of nothing when none>\n
// Each change is then one line, fsynced before the append returns:
//   <first 16 hex digits of the SHA-256 of the JSON> <JSON>\n
// where the JSON is {"add":[entries, oldest first],"drop":[ids]}: the
// entries an append added and the ids the keep rule dropped with it.
//
// A record that is not whole or whose digest does not match is skipped. A
// last record with no line feed after it is what a crash tears (an append
// is one write and one fsync) and goes unremarked; any other (a damaged
// line that ends with its line feed, the last one included) was damaged
// afterwards: the records after it are read all the same, and the start
// that finds it keeps the log aside under another name and tells the user.
// A damaged first line is told alike; the records are read all the same
// (each carries its own digest), over the journal.json there is, the first
// line too when it is itself a whole record (the header taken out, the lines
// reordered). A record that adds an entry without an id is damaged. A log that
// cannot be read at all is moved aside, told with its cause.
//
// Every fold records first, in "journal.log.folded", which log it folded
// into which journal.json, and which journal.json that replaced:
//   VLFOLDED1 <SHA-256 of the log's bytes, or of nothing when there was no
//   log> <SHA-256 of the new journal.json> <SHA-256 of the one before>\n
// (records of an older version lack the last field). A log whose first
// line names another journal.json is dropped only when that record says
// journal.json holds it (a crash came between the fold's rewrite of
// journal.json and the log's removal). Any other such log (a journal.json
// damaged, changed or put back from a copy) is read all the same over the
// journal.json there is, kept aside and told. With no log to say it, a
// journal.json that is neither of the two the record names was put there
// from outside (an older copy, another profile's, or none at all): the
// start tells the user that results written after it may be missing.
//
// Folding writes journal.json whole with the atomic writer and removes the
// log; the next append starts a new log (written whole, then renamed into
// place). A fold happens at start when the log holds anything, when the log
// has grown past max(1 MiB, journal.json), after any failed append (a
// record that may be half written is never appended after), and when the
// program closes (what the session showed no longer hangs on the log).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"

namespace veltrin::quillon {

struct DesktopEntry;

// What a log held: the entries it added (newest first) and the ids it
// dropped.
struct journalLogRead {
  std::vector<DesktopEntry> added;
  std::set<std::string, std::less<>> dropped;
  size_t records = 0;    // whole records read
  size_t damaged = 0;    // records skipped (a torn last one aside)
  size_t shortened = 0;  // entries that held more than an entry may (fitted)
  // The log exists but could not be read; why.
  bool unreadable = false;
  std::optional<Error> cause;
  // Its first line is damaged: the records that check were read over the
  // journal.json there is.
  bool headDamaged = false;
  // Its first line names the journal.json there is.
  bool continues = false;
  // The SHA-256 of its bytes as read; empty when there was nothing to read
  // or it is held already.
  std::string digest;
  // The log continues another journal.json than the one there is, and no
  // fold recorded that journal.json holds it: its records were read over
  // the one there is.
  bool mismatch = false;
  // Whether the log must be kept aside and told: something of it could not
  // be read, or journal.json is not known to hold what it was read over.
  bool readShort() const { return damaged > 0 || unreadable || mismatch || headDamaged; }
};

// A damage note a start left for the user: kept in "journal.note" (a JSON
// array of these) until the user has dismissed it on the page or cleared
// the journal, whatever happens to the process meanwhile.
// (desktop.hpp)
struct journalNote;
// The notes in `path`: none when there is no file.
Result<std::vector<journalNote>> readJournalNotes(const std::string& path);
// Writes the notes durably; none removes the file.
Status writeJournalNotes(const std::string& path, const std::vector<journalNote>& notes);

// The SHA-256 of a file's bytes as hex; that of nothing when it is missing.
Result<std::string> journalDigest(const std::string& path);

// Reads the log at `path` over the journal.json whose digest is `base`
// (empty when journal.json cannot be read): nothing when there is no log,
// it holds no record, or the fold record beside it says journal.json holds
// it already.
journalLogRead readJournalLog(const std::string& path, std::string_view base);

// The fold record beside the log at `logPath`.
std::string journalFoldMarkPath(const std::string& logPath);
// Whether the journal.json whose digest is `base` is the one the last fold
// wrote, or the one it replaced when the fold did not get as far (the log
// it folded, whose digest is `logDigest`, still there), or another; unknown
// when no fold record of this version tells.
enum class journalBase { kUnknown, kLast, kBefore, kOther };
journalBase journalBaseIsLastWritten(const std::string& logPath, std::string_view base, std::string_view logDigest);

class journalLog {
 public:
  journalLog(std::string journalPath, std::string logPath)
      : journalPath_(std::move(journalPath)), logPath_(std::move(logPath)) {}

  // What the files hold at start: journal.json's digest and size.
  void started(std::string baseDigest, uint64_t baseBytes) {
    baseDigest_ = std::move(baseDigest);
    baseBytes_ = baseBytes;
  }

  // Appends one record: `added` (JSON texts, oldest first) and `dropped`
  // (ids). On failure the next write must be a fold.
  Status append(const std::vector<std::string>& added, const std::vector<std::string>& dropped);
  // Writes journal.json as `text` and removes the log.
  Status fold(std::string_view text);
  // Makes the journal empty. On failure the journal on disk is `whole` (the
  // journal before, as journal.json's text), put back when a step after
  // the point of no return failed, and the next write is a fold; `landed`
  // then says whether the files hold an empty journal all the same (the
  // journal could not be put back).
  Status clear(std::string_view whole, bool& landed);

  // Records journal.json as it stands as the one last written (once the
  // user has been told it is not).
  Status acknowledgeBase();

  // The next write is a fold.
  void mustFold() { broken_ = true; }
  // Whether the files hold anything a fold would put into journal.json: a
  // log this process appended to, or a write that failed.
  bool pending() const { return log_.IsOpen() || broken_; }
  // Whether the next write should be a fold.
  bool foldDue() const;
  uint64_t logBytes() const { return logBytes_; }

 private:
  Status openLog();
  Status removeLog();
  // Records that the log as it stands is folded into a journal.json whose
  // digest is `into`; nothing when there is no log.
  Status markFold(std::string_view into);
  Status writeMark(std::string_view logDigest, std::string_view into);
  // Whether the files hold an empty journal, as the next start reads them.
  bool storedEmpty() const;

  std::string journalPath_;
  std::string logPath_;
  std::string baseDigest_;
  uint64_t baseBytes_ = 0;
  uint64_t logBytes_ = 0;
  files::File log_;
  sha256::Hasher written_;  // what this process wrote to the log
  bool broken_ = false;     // an append failed: fold before appending again
};

}  // namespace veltrin::quillon
