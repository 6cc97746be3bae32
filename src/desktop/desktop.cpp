#include "desktop/desktop.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/journal.hpp"
#include "desktop/journal_entry.hpp"
#include "desktop/journal_log.hpp"
#include "desktop/journal_rule.hpp"
#include "desktop/updates.hpp"
#include "platform/credential_store.hpp"
#include "selfupdate/installer.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kClosing[] = "Приложение завершает работу";
constexpr char kAwaitingUpdate[] = "Дождитесь завершения обновления";
constexpr char kJournalUnreadable[] = "Не удалось прочитать локальный журнал";
constexpr char kExchangesUnprocessed[] =
    "Не удалось полностью обработать историю обмена с ФГИС. Проверьте доступ к папке exchanges. В старых файлах "
    "могли остаться открытые запросы";

// A time for a file name: 20240506T110309Z.
std::string fileStamp() {
  auto f = Moment::Now().UTC().Civil();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Why a journal file at `path` could not be read, in the user's words: no
// right to read it (and whose it is), something other than a file in its
// place, or a disk error.
std::string readFailure(const std::string& path, const Error& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return "на его месте папка или другой объект, а не файл";
  }
  switch (errors::ErrnoOf(err)) {
    case EACCES:
    case EPERM: {
      std::string owner = std::to_string(st.st_uid);
      if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
      return st.st_uid == ::geteuid() ? "у вашей учётной записи нет права на его чтение"
                                      : "у вашей учётной записи нет права на его чтение, файл принадлежит "
                                        "пользователю " +
                                            owner;
    }
    case EIO: return "ошибка чтения диска";
    default: return "ошибка чтения: " + errors::UserText(err);
  }
}

// Why a journal file could not be written at `path` in the profile folder,
// and what to do.
std::string writeFailure(const std::string& path, const Error& err) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::string cause;
  switch (errors::ErrnoOf(err)) {
    case EACCES:
    case EPERM: cause = "у вашей учётной записи нет права на запись в папку «" + folder + "»"; break;
    case EROFS: cause = "диск с папкой «" + folder + "» доступен только для чтения"; break;
    case ENOSPC:
    case EDQUOT: cause = "на диске с папкой «" + folder + "» нет места"; break;
    case EIO: cause = "ошибка диска с папкой «" + folder + "»"; break;
    default: cause = errors::UserText(err); break;
  }
  return cause + ". Устраните это и перезапустите программу";
}

// What the user can do about a journal file that could not be read whole,
// its copy kept: `what` says what went wrong.
std::string noteRemedy(std::string_view what) {
  std::string remedy;
  if (what.find("нет права на его чтение") != std::string_view::npos) {
    remedy =
        "Чтобы открыть копию, верните вашей учётной записи право на её чтение (или попросите об этом "
        "администратора). ";
  }
  remedy +=
      "Всё, что удалось прочитать, показано в журнале. Результаты, которых в нём не хватает, проверьте в ФГИС или на "
      "сервере лаборатории; копию можно передать в техническую поддержку. Затем закройте это сообщение";
  return remedy;
}

constexpr char kReplacedRemedy[] =
    "Если у вас есть более новая копия journal.json, закройте программу, верните эту копию в папку журнала и "
    "запустите программу снова; иначе проверьте недостающие результаты в ФГИС или на сервере лаборатории и закройте "
    "это сообщение";

// The part of a note that says entries of `file` held more than an entry may.
std::string shortenedNote(std::string_view file, size_t count) {
  return fmt::format("В файле {} записей, длиннее допустимого: {}; их тексты сокращены, полностью они остались в копии",
                     file, count);
}

// The name a copy of `from` is kept under: the first free one of `from`
// ".unreadable-" and a time (then "-2", "-3" … when a start in the same
// second left one).
std::string asideName(const std::string& from) {
  const std::string base = from + ".unreadable-" + fileStamp();
  std::string to = base;
  struct stat st {};
  for (int n = 2; n <= 100 && ::lstat(to.c_str(), &st) == 0; ++n) to = base + "-" + std::to_string(n);
  return to;
}

// Puts `from` aside as `to`, its bytes as they are: with `move`, renamed;
// otherwise a second name that survives whatever happens to `from` next (a
// folder without hard links gets `from` renamed).
Status putAside(const std::string& from, const std::string& to, bool move) {
  if (move) return files::MoveNoReplace(from, to);
  Status done = files::Link(from, to);
  if (done) return files::SyncDir(std::filesystem::path(to).parent_path().string());
  if (const int code = errors::ErrnoOf(done.error());
      code == EPERM || code == EXDEV || code == EOPNOTSUPP || code == EMLINK) {
    return files::MoveNoReplace(from, to);
  }
  return done;
}

// The copy that putAside linked beside `from`, when `from` is still one of
// its names: a start that ended between keeping a damaged log and folding
// it. Empty when there is none.
std::string keptLinkOf(const std::string& from) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return {};
  const std::filesystem::path path(from);
  const std::string prefix = path.filename().string() + ".unreadable-";
  std::error_code err;
  for (std::filesystem::directory_iterator it(path.parent_path(), err), end; !err && it != end; it.increment(err)) {
    const std::string name = it->path().filename().string();
    struct stat other {};
    if (name.starts_with(prefix) && ::lstat(it->path().c_str(), &other) == 0 && other.st_dev == st.st_dev &&
        other.st_ino == st.st_ino) {
      return it->path().string();
    }
  }
  return {};
}

// The journal file's entries within the journal's bounds (the keep rule of
// trimJournal with no batch running, as at every start): all of them, or
// when the file cannot be read or decoded whole, every entry that can still
// be read (see readJournal). Every element is
// read, a piece at a time; between the two passes only a few bytes of facts
// per entry are held, and afterwards only the entries the rule keeps, so a
// file written by an older version or by hand costs little memory beyond
// what stays.
struct journalRead {
  std::vector<DesktopEntry> entries;
  std::vector<std::string> encoded;  // each entry as the journal writes it
  bool whole = true;
  bool unreadable = false;     // the file is there but could not be read
  bool trimmed = false;        // elements past the bounds were left out
  bool changed = false;        // the file changed while it was read
  size_t shortened = 0;        // entries that held more than an entry may
  size_t boundDrops = 0;       // results only the bounds of entries and bytes left out
  std::optional<Error> cause;  // why it could not be read
};

// Splits a JSON array into the texts of its elements as the bytes come.
// Where the bytes of a JSON text stand as to strings, for the readers that
// find where an element ends: a quote, a backslash or a bracket inside a
// string is text.
struct jsonStrings {
  bool inString = false;
  bool escaped = false;
  // Takes the next byte; true when it belongs to a string (its quotes too).
  bool take(char c) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      return true;
    }
    if (c == '"') inString = true;
    return inString;
  }
};

class arrayElements {
 public:
  // Feeds the next bytes; false once the text cannot be a JSON array.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view element)>& onElement) {
    for (char c : bytes) {
      if (!step(c, onElement)) return false;
    }
    return true;
  }
  // Whether the array was closed (and nothing but blanks followed).
  bool complete() const { return state_ == kAfter; }

 private:
  enum State { kBefore, kExpectElement, kInElement, kAfterElement, kAfter };
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool step(char c, const std::function<bool(std::string_view)>& onElement) {
    switch (state_) {
      case kBefore:
        if (blank(c)) return true;
        if (c != '[') return false;
        state_ = kExpectElement;
        first_ = true;
        return true;
      case kExpectElement:
        if (blank(c)) return true;
        if (c == ']' && first_) {
          state_ = kAfter;
          return true;
        }
        state_ = kInElement;
        depth_ = 0;
        text_.clear();
        return element(c, onElement);
      case kInElement: return element(c, onElement);
      case kAfterElement:
        if (blank(c)) return true;
        if (c == ',') {
          state_ = kExpectElement;
          first_ = false;
          return true;
        }
        if (c == ']') {
          state_ = kAfter;
          return true;
        }
        return false;
      case kAfter: return blank(c);
    }
    return false;
  }

  bool element(char c, const std::function<bool(std::string_view)>& onElement) {
    if (strings_.take(c)) {
      keep(c);
      return true;
    }
    if (depth_ == 0 && (c == ',' || c == ']' || blank(c))) {
      if (text_.empty() && !overflow_) return false;
      onElement(overflow_ ? std::string_view() : std::string_view(text_));
      text_.clear();
      overflow_ = false;
      state_ = kAfterElement;
      return step(c, onElement);
    }
    if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (depth_ == 0) return false;
      --depth_;
    }
    keep(c);
    return true;
  }

  // An element longer than the journal's byte bound is never kept.
  void keep(char c) {
    if (overflow_) return;
    if (text_.size() >= kJournalMaxBytes) {
      overflow_ = true;
      text_.clear();
      return;
    }
    text_ += c;
  }

  State state_ = kBefore;
  bool first_ = true;
  int depth_ = 0;
  jsonStrings strings_;
  bool overflow_ = false;
  std::string text_;
};

enum class arrayRead { kDone, kMissing, kInvalid, kUnreadable };
// Takes one element's text; whether it was a journal entry.
using elementSink = std::function<bool(std::string_view element)>;

// Feeds the file's bytes, a piece at a time, to `feed`; false from `feed`
// stops with kInvalid.
arrayRead readPieces(const std::string& path, const std::function<bool(std::string_view)>& feed,
                     std::optional<Error>& cause) {
  auto file = files::OpenRead(path);
  if (!file) {
    if (errors::Is(file.error(), errors::ErrNotExist)) return arrayRead::kMissing;
    cause = file.error();
    return arrayRead::kUnreadable;
  }
  std::string buffer(size_t(1) << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cause = errors::FromErrno("read", path);
      return arrayRead::kUnreadable;
    }
    if (n == 0) return arrayRead::kDone;
    if (!feed(std::string_view(buffer.data(), size_t(n)))) return arrayRead::kInvalid;
  }
}

// Feeds every element of the JSON array in `path` to `onElement`, up to
// where the text stops being one.
arrayRead readArrayElements(const std::string& path, const elementSink& onElement, std::optional<Error>& cause) {
  arrayElements elements;
  const arrayRead read = readPieces(
      path, [&](std::string_view bytes) { return elements.feed(bytes, onElement); }, cause);
  if (read == arrayRead::kDone && !elements.complete()) return arrayRead::kInvalid;
  return read;
}

// Feeds every whole object of `path` that may be an element of the array,
// whatever the layout (the journal's entry a line, an older version's one
// line, a pretty-printed file) and whatever damage lies between them: an
// object that begins the file or a line, or follows "[" or ",", and runs to
// its balanced "}" (strings and escapes heeded), within the journal's byte
// bound. An object that is no entry is passed over, and the search goes on
// from the byte after its "{", so an entry that damage joined to the one
// before it is found on its own.
class objectElements {
 public:
  explicit objectElements(const elementSink& onElement) : onElement_(onElement) {}
  void feed(std::string_view bytes) {
    buffer_ += bytes;
    run(false);
  }
  void finish() { run(true); }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

  void run(bool end) {
    for (;;) {
      if (!inObject_) {
        for (; at_ < buffer_.size(); ++at_) {
          const char c = buffer_[at_];
          if (c == '{' && (lineStart_ || prev_ == '[' || prev_ == ',')) break;
          if (c == '\n') {
            lineStart_ = true;
          } else if (!blank(c)) {
            prev_ = c;
            lineStart_ = false;
          }
        }
        if (at_ == buffer_.size()) {
          buffer_.clear();
          at_ = 0;
          return;
        }
        buffer_.erase(0, at_);
        at_ = 0;
        inObject_ = true;
        scan_ = 0;
        depth_ = 0;
        strings_ = {};
      }
      bool closed = false;
      for (; !closed && scan_ < buffer_.size() && scan_ < kJournalMaxBytes; ++scan_) {
        const char c = buffer_[scan_];
        if (strings_.take(c)) {
          continue;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          closed = true;
        }
      }
      if (!closed && scan_ < kJournalMaxBytes && !end) return;  // more bytes to come
      inObject_ = false;
      if (closed && onElement_(std::string_view(buffer_).substr(0, scan_))) {
        at_ = scan_;
        prev_ = '}';
      } else {
        at_ = 1;
        prev_ = '{';
      }
      lineStart_ = false;
    }
  }

  const elementSink& onElement_;
  std::string buffer_;
  size_t at_ = 0;  // where the search goes on
  char prev_ = '\0';
  bool lineStart_ = true;
  bool inObject_ = false;
  size_t scan_ = 0;  // how far the object at the buffer's start was scanned
  int depth_ = 0;
  jsonStrings strings_;
};

arrayRead readObjectElements(const std::string& path, const elementSink& onElement, std::optional<Error>& cause) {
  objectElements objects(onElement);
  const arrayRead read = readPieces(
      path,
      [&](std::string_view bytes) {
        objects.feed(bytes);
        return true;
      },
      cause);
  if (read == arrayRead::kDone) objects.finish();
  return read;
}

// One element as a journal entry.
// An entry without an id is damage: the page could not address it. What
// the entry holds is fitted as the writer fits it; `shortened` tells when
// that changed it.
std::optional<DesktopEntry> decodeEntry(std::string_view text, bool* shortened = nullptr) {
  DesktopEntry entry;
  auto value = json::Parse(text);
  if (text.empty() || !value || !json::FromValue(*value, entry) || !journalEntryAddressable(entry)) {
    return std::nullopt;
  }
  entry.StaffIssues.clear();
  const bool fitted = !fitJournalEntry(entry).empty();
  if (shortened) *shortened = fitted;
  return entry;
}

// journal.json over the log read before it. The file is read as one JSON
// array; one that is damaged is read again an object at a time, and the way
// that gives more entries holds: so every entry still whole counts, before
// the damage and after it, whatever the file's layout (an entry a line as
// the journal writes, an older version's one line, pretty-printed). The
// log's entries count whatever state journal.json is in.
journalRead readJournal(const std::string& path, const journalLogRead& newer) {
  journalRead out;
  // The entries, newest first: what the log added since journal.json was
  // written, then journal.json's own; what the log dropped is left out.
  std::set<std::string, std::less<>> logged;
  for (const auto& e : newer.added) logged.insert(e.ID);
  const auto wanted = [&](const DesktopEntry& e, bool fromBase) {
    return !newer.dropped.contains(e.ID) && !(fromBase && logged.contains(e.ID));
  };
  std::vector<std::string> newerText;
  for (const auto& e : newer.added) newerText.push_back(wanted(e, false) ? json::Marshal(e).value_or("") : "");

  // The keep rule over two passes of the file. First: the facts the rule
  // needs of every entry (a few bytes each), and which uncertain outcomes
  // are open.
  std::vector<keepFacts> facts;
  openUncertain open;
  batchNumbers batches;
  const auto see = [&](const DesktopEntry& e, const std::string& encoded) {
    open.see(facts.size(), e);
    facts.push_back(keepFacts{.bytes = encoded.size() + kJournalEntryOverhead,
                              .batch = batches.of(e.BatchID),
                              .unstarted = e.NotStarted,
                              .stays = facts.empty()});
  };
  using reader = arrayRead (*)(const std::string&, const elementSink&, std::optional<Error>&);
  struct pass {
    arrayRead read = arrayRead::kMissing;
    size_t decoded = 0;    // elements that are entries
    size_t shortened = 0;  // entries that held more than an entry may
    bool every = true;     // every element was one
  };
  const auto gather = [&](reader readElements) {
    facts.clear();
    open = openUncertain();
    batches = batchNumbers();
    for (size_t i = 0; i < newer.added.size(); ++i) {
      if (!newerText[i].empty()) see(newer.added[i], newerText[i]);
    }
    pass p;
    std::set<std::string, std::less<>> seen;  // each entry once: the first (newest) of an id
    p.read = readElements(
        path,
        [&](std::string_view text) {
          bool shortened = false;
          auto decoded = decodeEntry(text, &shortened);
          auto encoded = decoded ? json::Marshal(*decoded) : Result<std::string>(Fail("undecodable"));
          if (!encoded) {
            p.every = false;
            return false;
          }
          ++p.decoded;
          p.shortened += shortened;
          if (wanted(*decoded, true) && seen.insert(decoded->ID).second) see(*decoded, *encoded);
          return true;
        },
        out.cause);
    return p;
  };
  reader readElements = readArrayElements;
  pass first = gather(readElements);
  if (first.read == arrayRead::kMissing && newer.added.empty()) return out;
  if (first.read == arrayRead::kInvalid || (first.read == arrayRead::kDone && !first.every)) {
    const pass objects = gather(readObjectElements);
    if (objects.decoded >= first.decoded) {
      readElements = readObjectElements;
      first.decoded = objects.decoded;
      first.shortened = objects.shortened;
    } else {
      (void)gather(readArrayElements);
    }
  }
  out.unreadable = first.read == arrayRead::kUnreadable;
  out.whole = first.read == arrayRead::kMissing ||
              (first.read == arrayRead::kDone && first.every && readElements == readArrayElements);
  for (size_t i : open.staying()) facts[i].stays = true;
  for (size_t i : open.repeats()) facts[i].repeat = true;
  const std::vector<bool> drop = journalDrops(facts, &out.boundDrops);
  out.shortened = first.shortened;

  // Second: the entries that stay.
  size_t index = 0;
  const auto keep = [&](DesktopEntry&& e, std::string&& encoded) {
    const size_t at = index++;
    if (at >= drop.size() || drop[at]) return;
    out.entries.push_back(std::move(e));
    out.encoded.push_back(std::move(encoded));
  };
  for (size_t i = 0; i < newer.added.size(); ++i) {
    if (!newerText[i].empty()) keep(DesktopEntry(newer.added[i]), std::move(newerText[i]));
  }
  const size_t fromLog = out.entries.size();
  size_t decoded = 0;
  if (first.decoded > 0) {
    std::optional<Error> again;
    std::set<std::string, std::less<>> seen;
    (void)readElements(
        path,
        [&](std::string_view text) {
          auto d = decodeEntry(text);
          auto encoded = d ? json::Marshal(*d) : Result<std::string>(Fail("undecodable"));
          if (!encoded) return false;
          ++decoded;
          if (wanted(*d, true) && seen.insert(d->ID).second) keep(std::move(*d), std::move(*encoded));
          return true;
        },
        again);
  }
  if (decoded != first.decoded || index != facts.size()) {
    // journal.json changed between the passes (nothing here writes it): what
    // the log gave stays, and the files are left as they are.
    out.entries.resize(fromLog);
    out.encoded.resize(fromLog);
    out.whole = false;
    out.changed = true;
    return out;
  }
  out.trimmed = out.entries.size() != facts.size();
  return out;
}
}  // namespace

Desktop::Desktop(std::string r, proxySecretStore s) : secrets_(std::move(s)), root_(std::move(r)) {}

Desktop::~Desktop() {
  Close();
  // The bridge's last tasks may still hand events to recordBridgeEvent,
  // which needs the fields below; it goes first.
  bridge_.reset();
}

BridgeConfig desktopBridgeConfig(std::string_view version) {
  BridgeConfig config;
  config.AppVersion = std::string(version);
  if (const char* address = std::getenv("VELTRIN_QUILLON_LOCAL_ADDRESS")) config.Address = address;
  return config;
}

Result<std::unique_ptr<Desktop>> NewDesktop(const std::string& root, std::string_view version) {
  std::shared_ptr<platform::CredentialStore> store = platform::NewSecretServiceStore();
  proxySecretStore secrets{
      [store](std::string_view key, std::string_view password) {
        return platformPutProxySecret(*store, key, password);
      },
      [store](std::string_view key) { return platformGetProxySecret(*store, key); },
      [store](std::string_view key) { return platformDeleteProxySecret(*store, key); },
  };
  return newDesktopWithSecrets(root, desktopBridgeConfig(version), std::move(secrets));
}

Result<std::unique_ptr<Desktop>> newDesktopWithSecrets(const std::string& root, BridgeConfig config,
                                                       proxySecretStore secrets, JournalKeys keys) {
  if (auto made = files::MakeDirs(root, 0700); !made) return Fail(made.error());
  auto d = std::make_unique<Desktop>(root, std::move(secrets));
  d->keys_ = std::move(keys);
  // Nobody else sees the service yet: the lock is taken for the rules' sake.
  MutexLock building(d->mu_);

  // What a killed writer left behind (this process is the folder's only
  // writer, the single-instance lock says so).
  for (const std::string& dir : {root, d->exchangeDir()}) {
    if (auto left = removeWriterLeftovers(dir); !left) {
      LogLine("данные Quillon: " + left.error().Text());
    } else if (*left) {
      LogLine("данные Quillon: удалено незавершённых временных файлов: " + std::to_string(*left));
    }
  }

  auto settings = readDesktopSettings(d->settingsPath());
  if (!settings) return Fail(errors::Wrap(settings.error(), "чтение настроек Quillon"));
  d->settings_ = std::move(*settings);

  // The damage notes earlier starts left and the user has not dismissed.
  // One that names a copy that is not there was left by a start that ended
  // before it made the copy: the damage it names is still in place and is
  // told again below. A note file that cannot be read is moved aside first
  // (what is written next replaces it) and told.
  const size_t notesBefore = [&]() VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
    auto notes = readJournalNotes(d->journalNotePath());
    if (notes) {
      for (auto& note : *notes) {
        struct stat st {};
        if (note.copy.empty() || ::lstat(note.copy.c_str(), &st) == 0) d->notes_.push_back(std::move(note));
      }
      return d->notes_.size();
    }
    LogLine("журнал Quillon: " + notes.error().Text());
    const std::string what = std::string(kJournalUnreadable) +
                             ". Файл journal.note с уведомлениями о прежних повреждениях журнала не читается, "
                             "эти уведомления утеряны";
    const std::string copy = asideName(d->journalNotePath());
    if (auto kept = putAside(d->journalNotePath(), copy, true); !kept) {
      LogLine("журнал Quillon: " + kept.error().Text());
      d->journalWriteBlocked_ = true;
      d->journalBlockedWhy_ = writeFailure(copy, kept.error());
      d->notes_.push_back(
          {what + ". Файл оставлен как есть, журнал не сохраняется до перезапуска: " + d->journalBlockedWhy_, ""});
      return size_t(0);
    }
    d->notes_.push_back({what + ". Копия файла сохранена: " + copy + ". " + noteRemedy(what), copy});
    return size_t(0);
  }();

  // journal.json and the log of what changed since it was written. Every
  // entry either file can still give is read: the log's whole records over
  // whatever journal.json is. A log read short of its end (a damaged
  // record or first line, or one that continues another journal.json than
  // the one there is) and a journal.json that cannot be read whole keep a
  // second name with their bytes unchanged before anything replaces them;
  // a log that cannot be read at all is moved aside. The user is told what
  // could not be read and where the copy is, by a note written before the
  // copy is made, so that no end of this start loses it; then journal.json
  // is written with every entry read, and only then does the log go.
  d->journalFiles_ = std::make_unique<journalLog>(d->journalPath(), d->journalLogPath());
  auto digest = journalDigest(d->journalPath());
  const journalLogRead logged = readJournalLog(d->journalLogPath(), digest ? std::string_view(*digest) : "");
  auto journal = readJournal(d->journalPath(), logged);
  d->log_.assign(std::make_move_iterator(journal.entries.begin()), std::make_move_iterator(journal.entries.end()));
  d->logJSON_.assign(std::make_move_iterator(journal.encoded.begin()), std::make_move_iterator(journal.encoded.end()));
  std::error_code sizeErr;
  const auto baseBytes = std::filesystem::file_size(d->journalPath(), sizeErr);
  d->journalFiles_->started(digest ? *digest : std::string(), sizeErr ? 0 : uint64_t(baseBytes));

  struct keptFile {
    std::string from;
    std::string to;
    bool move = false;
    size_t note = 0;  // its note in notes_
  };
  std::vector<keptFile> keep;
  // Under the lock taken above (the analysis does not follow it into a
  // lambda).
  const auto tell = [&](const std::string& from, bool move, const std::string& what) VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
    // A copy an earlier start linked (it ended before it folded the log)
    // is the copy; its note, when it was written, stands.
    std::string copy = move ? std::string() : keptLinkOf(from);
    if (!copy.empty()) {
      if (std::any_of(d->notes_.begin(), d->notes_.end(), [&](const journalNote& n) { return n.copy == copy; })) return;
    } else {
      copy = asideName(from);
      keep.push_back({from, copy, move, d->notes_.size()});
    }
    d->notes_.push_back(
        {std::string(kJournalUnreadable) + ". " + what + ". Копия файла сохранена: " + copy + ". " + noteRemedy(what),
         copy});
  };
  const size_t logEntries = logged.added.size();
  if (logged.readShort() || logged.shortened > 0) {
    std::string what;
    const auto say = [&](const std::string& part) { what += what.empty() ? part : ". " + part; };
    const std::string added = logEntries > 0 ? ", его записи добавлены в журнал" : ", записей в нём не найдено";
    if (logged.unreadable) {
      say("Файл journal.log не читается (" +
          (logged.cause ? readFailure(d->journalLogPath(), *logged.cause) : std::string("ошибка чтения")) +
          "), его записи не показаны. Файл перемещён, журнал ведётся дальше");
    }
    if (logged.headDamaged) say("Первая строка файла journal.log повреждена" + (logEntries > 0 ? added : ""));
    if (logged.mismatch) {
      say(!digest ? "Файл journal.log продолжает файл journal.json, который не читается" + added
          : *digest == sha256::Hex("") ? "Файла journal.json нет, а файл journal.log продолжает его" + added
                                       : "Файл journal.log относится к другой версии journal.json" + added);
    }
    if (logged.damaged > 0) {
      say(logged.records > 0
              ? fmt::format("В файле journal.log повреждено записей: {}, остальные прочитаны", logged.damaged)
              : fmt::format("В файле journal.log повреждены все записи ({})", logged.damaged));
    }
    if (logged.shortened > 0) say(shortenedNote("journal.log", logged.shortened));
    tell(d->journalLogPath(), logged.unreadable, what);
  }
  if ((!journal.whole || journal.shortened > 0 || journal.boundDrops > 0) && !journal.changed) {
    std::string what;
    const auto say = [&](const std::string& part) { what += what.empty() ? part : ". " + part; };
    const size_t read = d->log_.size() >= logEntries ? d->log_.size() - logEntries : 0;
    if (!journal.whole) {
      say(journal.unreadable
              ? fmt::format("Файл journal.json не читается ({}), прочитано записей: {}",
                            journal.cause ? readFailure(d->journalPath(), *journal.cause) : "ошибка чтения", read)
              : fmt::format("Файл journal.json повреждён, прочитано записей: {}, остальные не читаются", read));
    }
    if (journal.shortened > 0) say(shortenedNote("journal.json", journal.shortened));
    if (journal.boundDrops > 0) {
      say(
          fmt::format("В файле journal.json больше записей, чем вмещает журнал: не показано результатов, которые он "
                      "обычно хранит: {}",
                      journal.boundDrops));
    }
    tell(d->journalPath(), false, what);
  }
  // Unless the log says it already: a journal.json that is not the one the
  // last fold wrote was put there from outside, and what was written after
  // it is not in the journal.
  bool baseReplaced = false;
  bool baseBefore = false;  // a fold cut short: its record is set right below
  if (digest && !logged.readShort()) {
    const journalBase last =
        journalBaseIsLastWritten(d->journalLogPath(), *digest, logged.digest.empty() ? sha256::Hex("") : logged.digest);
    baseBefore = last == journalBase::kBefore;
    if (last == journalBase::kOther) {
      baseReplaced = true;
      d->notes_.push_back(
          {*digest == sha256::Hex("")
               ? std::string("Локальный журнал неполон: файла journal.json нет, хотя программа его записывала. Записи "
                             "журнала, сделанные до этого запуска, не показаны. ") +
                     kReplacedRemedy
               : std::string("Локальный журнал неполон: файл journal.json не тот, что программа записала последним "
                             "(его заменили или вернули из копии). Записи, сделанные после него, в журнале не "
                             "показаны. ") +
                     kReplacedRemedy,
           ""});
    }
  }
  if (journal.changed) {
    // journal.json changed under the start: nothing is moved or folded, the
    // next start reads it again.
    d->journalWriteBlocked_ = true;
    d->journalBlockedWhy_ =
        "файл journal.json изменился во время чтения. Закройте программы, которые могут менять этот файл, и "
        "перезапустите программу";
    d->notes_.push_back({std::string(kJournalUnreadable) +
                             ". Файл journal.json изменился во время чтения. Файлы оставлены как есть, журнал не "
                             "сохраняется до перезапуска. Закройте программы, которые могут менять этот файл, и "
                             "перезапустите программу",
                         ""});
  }
  if (d->notes_.size() != notesBefore) {
    if (auto w = writeJournalNotes(d->journalNotePath(), d->notes_); !w) {
      // Nothing is moved or folded then: the next start finds the same
      // files and tells again.
      LogLine("журнал Quillon: " + w.error().Text());
      d->journalWriteBlocked_ = true;
      d->journalBlockedWhy_ = writeFailure(d->journalNotePath(), w.error());
      keep.clear();
      for (size_t i = notesBefore; i < d->notes_.size(); ++i) {
        auto& text = d->notes_[i].text;
        if (const size_t at = text.find(". Копия файла сохранена: "); at != std::string::npos) text.resize(at);
        text += ". Файлы оставлены как есть, журнал не сохраняется до перезапуска: " + d->journalBlockedWhy_;
      }
    } else if (baseReplaced) {
      if (auto ack = d->journalFiles_->acknowledgeBase(); !ack) LogLine("журнал Quillon: " + ack.error().Text());
    }
  }
  if (baseBefore) {
    // The next start need not find the log to know journal.json is this
    // one.
    if (auto ack = d->journalFiles_->acknowledgeBase(); !ack) LogLine("журнал Quillon: " + ack.error().Text());
  }
  for (const auto& k : keep) {
    if (auto kept = putAside(k.from, k.to, k.move); !kept) {
      d->journalWriteBlocked_ = true;
      d->journalBlockedWhy_ = writeFailure(k.to, kept.error());
      LogLine("журнал Quillon: " + kept.error().Text());
      auto& text = d->notes_[k.note].text;
      text.resize(text.find(". Копия файла сохранена: "));
      text += ". Файл оставлен как есть, журнал не сохраняется до перезапуска: " + d->journalBlockedWhy_;
    }
  }
  for (size_t i = notesBefore; i < d->notes_.size(); ++i) LogLine("журнал Quillon: " + d->notes_[i].text);

  if (!logged.readShort() && logged.records == 0) {
    // Nothing to continue: a log of a journal.json folded already, or one
    // with no record.
    if (auto gone = files::Remove(d->journalLogPath()); !gone && !errors::Is(gone.error(), errors::ErrNotExist)) {
      LogLine("журнал Quillon: " + gone.error().Text());
    }
  }
  const bool foldLog = logged.records > 0 || logged.readShort();
  if (!journal.whole) d->journalFiles_->mustFold();
  if ((journal.trimmed || foldLog || !journal.whole || journal.shortened > 0) && !d->journalWriteBlocked_) {
    // Over the journal's bounds (an older version's, or edited by hand),
    // continued by the log, or read short: the entries read and kept by
    // the rule stay, and journal.json holds just those (the copies kept
    // above hold the bytes as they were).
    if (journal.trimmed) {
      LogLine("журнал Quillon: в пределах журнала оставлено записей: " + std::to_string(d->log_.size()));
    }
    if (auto w = d->journalFiles_->fold(journalFileText(d->logJSON_)); !w) {
      // The page says it: what comes next is not saved until this is put
      // right.
      LogLine("журнал Quillon: " + w.error().Text());
      d->logErr_ = "Не удалось сохранить локальный журнал: " + writeFailure(d->journalPath(), w.error());
    }
  }
  // Files of entries the files could not give stay as they are, as long as
  // the user has not dismissed the note that names the copy.
  if (auto indexed = d->indexExchanges(logged.readShort() || !journal.whole || !d->notes_.empty()); !indexed) {
    d->logErr_ = kExchangesUnprocessed;
    LogLine("обмен с ФГИС: " + indexed.error().Text());
  }

  config.Root = root;
  config.Proxy.clear();
  config.DisableProxyFromEnvironment = true;
  config.CAFile = d->settings_.CAFile;
  if (d->settings_.AllowedOrigins) {
    config.AllowedOrigins.insert(config.AllowedOrigins.end(), d->settings_.AllowedOrigins->begin(),
                                 d->settings_.AllowedOrigins->end());
  }
  building.Unlock();
  Desktop* self = d.get();
  config.OnEvent = [self](const Event& ev) { self->recordBridgeEvent(ev); };
  config.OnEvents = [self](const std::vector<Event>& evs) { self->recordBridgeEvents(evs); };
  config.OnChange = nullptr;
  d->bridge_ = NewBridge(std::move(config));

  bool pending = selfupdate::PendingLaunch();
  {
    MutexLock lock(d->mu_);
    d->confirmBeforeListening_ = pending;
  }
  if (!pending) (void)d->RetryListener();  // its text stays in listenErr
  return d;
}

void Desktop::SetJournalDialogs(JournalDialogs dialogs) {
  MutexLock lock(mu_);
  journalDialogs_ = std::move(dialogs);
}

void Desktop::Close() {
  MutexLock closing(closeMu_);
  if (closeDone_) return;
  // The update component stops first: its tasks take the Desktop lock.
  if (auto u = updateComponent()) u->stop();
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  // Without the Desktop lock: closing waits for running jobs, whose last
  // events are journaled under it.
  if (bridge_) {
    if (auto s = bridge_->Close(); !s) LogLine("мост Quillon: " + s.error().Text());
  }
  // Every event is journaled now: journal.json takes the session's entries,
  // so the next start shows what this one did whatever becomes of the log.
  {
    MutexLock lock(mu_);
    foldJournalLocked();
  }
  closeDone_ = true;
}

Status Desktop::RetryListener() {
  return withProxySecret(nullptr, [&](const proxySecretRead& stored) VELTRIN_NO_THREAD_SAFETY_ANALYSIS -> Status {
    if (closed_) return Fail(kClosing);
    if (confirmBeforeListening_) return Fail(kAwaitingUpdate);
    return startListenerLocked(stored);
  });
}

Status Desktop::startListenerLocked(const proxySecretRead& stored) {
  auto address = authenticatedProxy(settings_, stored);
  proxyBlocked_ = !address;
  settings_.ProxyPasswordSaved = address && !settings_.secretRef.empty() && settings_.ProxyAuth;
  Status result;
  if (!address) {
    result = Fail(address.error());
  } else {
    result = bridge_->setProxy(*address, [] { return Status(); });
    if (result) result = bridge_->Start();
  }
  listenErr_ = result ? "" : result.error().Text();
  return result;
}

DesktopState Desktop::GetState(std::optional<uint64_t> knownJournal) {
  DesktopState state;
  state.Bridge = bridge_->Status();
  {
    MutexLock lock(mu_);
    state.ProxyBlocked = proxyBlocked_;
    state.Settings = settings_;
    state.Jobs.reserve(jobs_.size());
    for (const auto& [id, entry] : jobs_) state.Jobs.push_back(entry);
    state.JournalRevision = journalRevision_;
    state.JournalUnchanged = knownJournal == journalRevision_;
    if (!state.JournalUnchanged) state.Journal.assign(log_.begin(), log_.end());
    state.Error = listenErr_;
    state.JournalError = logErr_;
    for (const auto& note : notes_) {
      if (!state.JournalNote.empty()) state.JournalNote += '\n';
      state.JournalNote += note.text;
    }
    state.RestartRequired = restart_;
  }
  state.Settings.ProxyPassword.clear();
  for (auto& entry : state.Journal) entry.StaffIssues = parseStaffIssues(entry.Text);
  return state;
}

}  // namespace veltrin::quillon
