#include "desktop/journal_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/journal.hpp"
#include "desktop/journal_entry.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view kHeader = "VLJOURNAL1 ";
constexpr std::string_view kFoldMark = "VLFOLDED1 ";
constexpr std::string_view kEmptyJournal = "[]\n";
constexpr size_t kRecordDigest = 16;
// A log holds at most this much before it is read whole at start.
constexpr size_t kMaxLog = size_t(1) << 31;

struct logRecord {
  std::vector<DesktopEntry> add;
  std::vector<std::string> drop;
};

bool hexDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string recordLine(std::string_view json) {
  std::string line = sha256::Hex(json).substr(0, kRecordDigest);
  line += ' ';
  line += json;
  line += '\n';
  return line;
}

}  // namespace

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::journalNote> {
  using T = veltrin::quillon::journalNote;
  static constexpr auto fields = std::tuple{Field{"text", &T::text}, Field{"copy", &T::copy, OmitEmpty}};
};

template <>
struct veltrin::json::Record<veltrin::quillon::logRecord> {
  using T = veltrin::quillon::logRecord;
  static constexpr auto fields = std::tuple{Field{"add", &T::add}, Field{"drop", &T::drop}};
};

namespace veltrin::quillon {

Result<std::vector<journalNote>> readJournalNotes(const std::string& path) {
  std::vector<journalNote> notes;
  if (auto read = syncDesktopRead(path, notes); !read) return Fail(read.error());
  return notes;
}

Status writeJournalNotes(const std::string& path, const std::vector<journalNote>& notes) {
  if (!notes.empty()) return syncDesktopWrite(path, notes);
  if (auto removed = files::Remove(path); !removed) {
    if (errors::Is(removed.error(), errors::ErrNotExist)) return {};
    return removed;
  }
  return files::SyncDir(std::filesystem::path(path).parent_path().string());
}

Result<std::string> journalDigest(const std::string& path) {
  auto digest = sha256::File(path);
  if (!digest) {
    if (errors::Is(digest.error(), errors::ErrNotExist)) return sha256::Hex("");
    return Fail(digest.error());
  }
  return sha256::ToHex(*digest);
}

std::string journalFoldMarkPath(const std::string& logPath) { return logPath + ".folded"; }

namespace {

// The fold record: the log folded (the digest of nothing when there was
// none), the journal.json written, and the one it replaced (absent in a
// record of an older version).
struct foldMark {
  std::string log;
  std::string into;
  std::string before;
};

std::optional<foldMark> readFoldMark(const std::string& logPath) {
  auto text = files::ReadFile(journalFoldMarkPath(logPath), 4096);
  if (!text || !text->starts_with(kFoldMark) || !text->ends_with('\n')) return std::nullopt;
  std::string_view rest = *text;
  rest.remove_prefix(kFoldMark.size());
  rest.remove_suffix(1);
  std::vector<std::string> fields;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  for (const auto& f : fields) {
    if (f.size() != 64 || !hexDigits(f)) return std::nullopt;
  }
  return foldMark{fields[0], fields[1], fields.size() == 3 ? fields[2] : std::string()};
}

// Whether the fold record beside the log says the log whose digest is
// `logDigest` went into the journal.json whose digest is `base`.
bool foldedInto(const std::string& logPath, std::string_view logDigest, std::string_view base) {
  if (base.empty()) return false;
  auto mark = readFoldMark(logPath);
  return mark && mark->log == logDigest && mark->into == base;
}

}  // namespace

journalLogRead readJournalLog(const std::string& path, std::string_view base) {
  journalLogRead out;
  auto data = files::ReadFile(path, kMaxLog);
  if (!data) {
    if (!errors::Is(data.error(), errors::ErrNotExist)) {
      out.unreadable = true;
      out.cause = data.error();
    }
    return out;
  }
  std::string_view rest = *data;
  if (rest.empty()) return out;
  out.digest = sha256::Hex(*data);
  const size_t headerEnd = rest.find('\n');
  std::string_view header = rest.substr(0, headerEnd);
  // A line's carriage return (a copy through a tool that wrote CRLF) is no
  // part of it.
  if (header.ends_with('\r')) header.remove_suffix(1);
  // The first line is written whole (renamed into place): one of another
  // form is damage, not a crash. Each record carries its own digest, so
  // the records are read all the same, as of an unknown journal.json.
  out.headDamaged = headerEnd == std::string_view::npos || !header.starts_with(kHeader) ||
                    header.size() != kHeader.size() + 64 || !hexDigits(header.substr(kHeader.size()));
  const bool continues = !out.headDamaged && !base.empty() && header.substr(kHeader.size()) == base;
  // A first line that is no header may be a whole record (the header taken
  // out, the lines reordered): its digest says so, and it is read.
  bool first = out.headDamaged;
  if (!first) rest.remove_prefix(headerEnd == std::string_view::npos ? rest.size() : headerEnd + 1);
  std::vector<DesktopEntry> added;  // oldest first
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // The last record without its line feed: cut short by a crash, or
    // whole all but the line feed (its digest says which).
    const bool last = end == std::string_view::npos;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(last ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool headLine = std::exchange(first, false);
    logRecord record;
    const std::string_view json = line.size() > kRecordDigest + 1 ? line.substr(kRecordDigest + 1) : std::string_view();
    // Every entry it adds is one the page can address.
    const bool whole = line.size() > kRecordDigest + 1 && line[kRecordDigest] == ' ' &&
                       hexDigits(line.substr(0, kRecordDigest)) &&
                       sha256::Hex(json).substr(0, kRecordDigest) == line.substr(0, kRecordDigest) &&
                       json::Unmarshal(json, record, json::kLenient) &&
                       std::all_of(record.add.begin(), record.add.end(), journalEntryAddressable);
    if (!whole) {
      // An append is one write: a line that ends with its line feed was
      // whole once and was damaged later. It is skipped, and what follows
      // is read. A torn last record goes unremarked, and so does a first
      // line that is neither header nor record (told as such).
      if (!last && !headLine) ++out.damaged;
      continue;
    }
    for (auto& e : record.add) {
      e.StaffIssues.clear();
      // What an entry may hold, as the writer fits it.
      if (!fitJournalEntry(e).empty()) ++out.shortened;
      added.push_back(std::move(e));
    }
    for (auto& id : record.drop) out.dropped.insert(fitJournalID(id));
    ++out.records;
  }
  if (!continues) {
    // Another journal.json: dropped when it holds nothing, or when the
    // fold that wrote this journal.json recorded that it folded this log.
    if ((out.records == 0 && out.damaged == 0 && !out.headDamaged) || foldedInto(path, out.digest, base)) {
      return {};
    }
    out.mismatch = !out.headDamaged;
  }
  out.continues = continues;
  // Newest first, each entry once (a record copied twice adds nothing).
  std::set<std::string, std::less<>> seen;
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    if (seen.insert(it->ID).second) out.added.push_back(std::move(*it));
  }
  return out;
}

bool journalLog::foldDue() const { return broken_ || logBytes_ >= std::max<uint64_t>(kJournalMaxBytes, baseBytes_); }

Status journalLog::openLog() {
  // A new log: its header written whole and renamed into place (over a
  // folded one left behind), then opened for appending.
  std::string header(kHeader);
  header += baseDigest_;
  header += '\n';
  if (auto w = writeDesktopFile(logPath_, header); !w) return w;
  const int fd = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errors::FromErrno("open", logPath_));
  log_ = files::File(fd, logPath_);
  logBytes_ = header.size();
  written_ = sha256::Hasher();
  written_.Update(header);
  return {};
}

Status journalLog::append(const std::vector<std::string>& added, const std::vector<std::string>& dropped) {
  if (broken_) return Fail("журнал: требуется полная запись");
  if (!log_.IsOpen()) {
    if (auto opened = openLog(); !opened) {
      broken_ = true;
      return opened;
    }
  }
  std::string json = R"({"add":[)";
  for (size_t i = 0; i < added.size(); ++i) {
    if (i) json += ',';
    json += added[i];
  }
  json += R"(],"drop":[)";
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (i) json += ',';
    json::EncodeString(json, dropped[i]);
  }
  json += "]}";
  const std::string line = recordLine(json);
  Status written = log_.Write(line);
  if (written) written = log_.Sync();
  if (!written) {
    broken_ = true;
    return written;
  }
  logBytes_ += line.size();
  written_.Update(line);
  return {};
}

Status journalLog::removeLog() {
  (void)log_.Close();
  log_ = files::File();
  if (auto removed = files::Remove(logPath_); !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
    return removed;
  }
  return {};
}

Status journalLog::markFold(std::string_view into) {
  // The log as this process wrote it, when every append went in whole (the
  // file need not be readable then); else as it stands.
  std::string logDigest;
  if (log_.IsOpen() && !broken_) {
    logDigest = sha256::ToHex(written_.Peek());
  } else if (auto digest = sha256::File(logPath_); digest) {
    logDigest = sha256::ToHex(*digest);
  } else if (errors::Is(digest.error(), errors::ErrNotExist)) {
    logDigest = sha256::Hex("");
  } else {
    return Fail(errors::Wrap(digest.error(), "файл " + logPath_ + " не читается, а в нём записи журнала"));
  }
  return writeMark(logDigest, into);
}

Status journalLog::writeMark(std::string_view logDigest, std::string_view into) {
  std::string mark(kFoldMark);
  mark += logDigest;
  mark += ' ';
  mark += into;
  if (!baseDigest_.empty()) {
    mark += ' ';
    mark += baseDigest_;
  }
  mark += '\n';
  return writeDesktopFile(journalFoldMarkPath(logPath_), mark);
}

Status journalLog::acknowledgeBase() { return writeMark(sha256::Hex(""), baseDigest_); }

journalBase journalBaseIsLastWritten(const std::string& logPath, std::string_view base, std::string_view logDigest) {
  auto mark = readFoldMark(logPath);
  // A record of an older version was not written at every fold.
  if (!mark || mark->before.empty()) return journalBase::kUnknown;
  if (base == mark->into) return journalBase::kLast;
  // The one it replaced is there when a fold was cut short before
  // journal.json changed, and then the log it folded is there as it was
  // (it goes last; a fold that failed short of it records so itself). A
  // fold of no log cut short by a crash is told too: nothing is lost then,
  // but the start cannot tell it from a copy put back.
  if (base == mark->before && mark->log == logDigest && logDigest != sha256::Hex("")) return journalBase::kBefore;
  return journalBase::kOther;
}

bool journalLog::storedEmpty() const {
  auto digest = journalDigest(journalPath_);
  if (!digest || *digest != sha256::Hex(kEmptyJournal)) return false;
  const journalLogRead logged = readJournalLog(logPath_, *digest);
  return logged.records == 0 && !logged.readShort();
}

Status journalLog::fold(std::string_view text) {
  // Which log goes into which journal.json, before journal.json changes: a
  // start that finds both files (a crash before the log's removal) then
  // knows the log is held.
  // A fold that failed with journal.json as it was: the record names the
  // one there is (and no log), so the next start neither takes it for one
  // from outside nor the log for held.
  const auto failed = [&](Status why) {
    broken_ = true;
    if (auto now = journalDigest(journalPath_); now && *now != sha256::Hex(text)) {
      (void)writeMark(sha256::Hex(""), *now);
    }
    return why;
  };
  if (auto marked = markFold(sha256::Hex(text)); !marked) return failed(marked);
  if (auto w = writeDesktopFile(journalPath_, text); !w) return failed(w);
  baseDigest_ = sha256::Hex(text);
  baseBytes_ = text.size();
  broken_ = false;
  logBytes_ = 0;
  // The log now continues a journal.json that is gone: left behind by a
  // failed removal it is dropped at start (the fold record says it is held)
  // and replaced by the next append.
  (void)removeLog();
  return {};
}

Status journalLog::clear(std::string_view whole, bool& landed) {
  landed = false;
  Status cleared;
  if (baseDigest_ != sha256::Hex(kEmptyJournal)) {
    // An empty journal.json first: the log then continues a journal.json
    // that is gone, recorded as folded (the fold removes it, or the next
    // start does). A failed write before its rename leaves both files as
    // they were.
    cleared = fold(kEmptyJournal);
  } else {
    // journal.json is empty already and would not change: the log holds
    // the whole journal and goes, durably.
    cleared = removeLog();
    if (cleared) cleared = files::SyncDir(std::filesystem::path(logPath_).parent_path().string());
    if (cleared) {
      logBytes_ = 0;
      broken_ = false;
    }
  }
  if (cleared) return {};
  broken_ = true;
  // A step after the point of no return failed (the folder's flush after
  // the empty journal.json or the log's removal): the files may already
  // hold an empty journal that the clear does not report. The journal
  // before goes back whole.
  if (storedEmpty()) {
    if (auto back = fold(whole); !back) {
      broken_ = true;
      landed = storedEmpty();
    }
  }
  return cleared;
}

}  // namespace veltrin::quillon
