#include "desktop/desktop.hpp"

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
#include "core/time.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/journal.hpp"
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

// Creates `path` and every missing folder above it with owner-only access;
// folders that exist are left as they are.
Status makeFolders(const std::string& path) {
  std::filesystem::path full(path);
  std::filesystem::path at;
  for (const auto& part : full) {
    at /= part;
    if (part == "/" || part.empty()) continue;
    auto made = files::MakeDir(at.string(), 0700);
    if (made) continue;
    if (!errors::Is(made.error(), errors::ErrExist)) return made;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return Fail(errors::FromErrno("mkdir", at.string()));
    if (!S_ISDIR(st.st_mode)) return Fail(errors::FromErrno(ENOTDIR, "mkdir", at.string()));
  }
  return {};
}

// A time for a file name: 20240506T110309Z.
std::string fileStamp() {
  auto f = Moment::Now().UTC().Civil();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// The journal file's entries within the journal's bounds (trimJournal with
// no batch running, as at every start): all of them, or when the file
// cannot be read or decoded whole, those array elements that decode on their
// own (none when it is not a JSON array). Every element is read, a piece at
// a time, and only those the bounds may keep stay in memory, so a file of
// any size, written by an older version or by hand, costs a bounded amount
// of memory beyond its uncertain outcomes.
struct journalRead {
  std::vector<DesktopEntry> entries;
  std::vector<std::string> encoded;  // each entry as the journal writes it
  bool whole = true;
  bool trimmed = false;  // elements past the bounds were left out
};

// Splits a JSON array into the texts of its elements as the bytes come.
class arrayElements {
 public:
  // Feeds the next bytes; false once the text cannot be a JSON array.
  bool feed(std::string_view bytes, const std::function<void(std::string_view element)>& onElement) {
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

  bool step(char c, const std::function<void(std::string_view)>& onElement) {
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

  bool element(char c, const std::function<void(std::string_view)>& onElement) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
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
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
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
  bool inString_ = false;
  bool escaped_ = false;
  bool overflow_ = false;
  std::string text_;
};

enum class arrayRead { kDone, kMissing, kInvalid };

// Feeds every element of the JSON array in `path` to `onElement`.
arrayRead readArrayElements(const std::string& path, const std::function<void(std::string_view element)>& onElement) {
  auto file = files::OpenRead(path);
  if (!file) return errors::Is(file.error(), errors::ErrNotExist) ? arrayRead::kMissing : arrayRead::kInvalid;
  arrayElements elements;
  std::string buffer(size_t(1) << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return arrayRead::kInvalid;
    if (n == 0) break;
    if (!elements.feed(std::string_view(buffer.data(), size_t(n)), onElement)) return arrayRead::kInvalid;
  }
  return elements.complete() ? arrayRead::kDone : arrayRead::kInvalid;
}

// One element as a journal entry.
std::optional<DesktopEntry> decodeEntry(std::string_view text) {
  DesktopEntry entry;
  auto value = json::Parse(text);
  if (text.empty() || !value || !json::FromValue(*value, entry)) return std::nullopt;
  entry.StaffIssues.clear();
  return entry;
}

// Entries and bytes (each entry's text and its separator), as the bounds
// count them.
struct journalSize {
  size_t entries = 0;
  size_t bytes = 0;
  void add(const std::string& encoded) {
    ++entries;
    bytes += encoded.size() + 1;
  }
  journalSize plus(const journalSize& other) const { return {entries + other.entries, bytes + other.bytes}; }
  bool fits() const { return entries <= kJournalMaxEntries && bytes <= kJournalMaxBytes; }
};

journalRead readJournal(const std::string& path) {
  journalRead out;
  // trimJournal with no batch running, over three passes of the file that
  // keep only counts, sizes and the entries that stay. First: how many
  // entries, and how many of those after the newest never started.
  size_t count = 0;
  size_t notStarted = 0;
  bool every = true;
  arrayRead read = readArrayElements(path, [&](std::string_view text) {
    auto decoded = decodeEntry(text);
    if (!decoded) {
      every = false;
      return;
    }
    if (count > 0 && decoded->NotStarted) ++notStarted;
    ++count;
  });
  if (read == arrayRead::kMissing) return out;
  if (read == arrayRead::kInvalid) {
    out.whole = false;
    return out;
  }
  out.whole = every;
  // Past the newest 200, the oldest items that never started go first.
  const size_t unstartedGone = count > kJournalEntries ? std::min(notStarted, count - kJournalEntries) : 0;
  const size_t unstartedKept = notStarted - unstartedGone;
  const bool cutting = count - unstartedGone > kJournalEntries;
  // Walks the entries that stay past that step, each with its position
  // among them (from 1); the newest entry is `first`.
  const auto survivors = [&](const std::function<void(DesktopEntry&, std::string&, size_t position, bool first)>& on) {
    size_t position = 0, unstarted = 0;
    return readArrayElements(path, [&](std::string_view text) {
      auto decoded = decodeEntry(text);
      if (!decoded) return;
      const bool first = position == 0;
      if (!first && decoded->NotStarted && unstarted++ >= unstartedKept) return;
      auto encoded = json::Marshal(*decoded);
      if (!encoded) return;
      on(*decoded, *encoded, ++position, first);
    });
  };
  // The kinds the bounds treat apart: what always stays (the newest entry
  // and uncertain outcomes), settled entries, and items that never started.
  enum { kStays, kSettled, kUnstarted };
  const auto kindOf = [](const DesktopEntry& e, bool first) {
    if (first || e.Uncertain) return kStays;
    return e.NotStarted ? kUnstarted : kSettled;
  };

  // Second: with the journal still past 200, the batches of the newest 200
  // and the position of the oldest entry of theirs (the cut: past it only
  // uncertain outcomes stay); and the sizes of each kind that stays.
  size_t cut = cutting ? kJournalEntries : SIZE_MAX;
  std::set<std::string, std::less<>> keep;
  journalSize running[3], atCut[3];
  read = survivors([&](DesktopEntry& e, std::string& encoded, size_t position, bool first) {
    running[kindOf(e, first)].add(encoded);
    if (!cutting) return;
    if (position <= kJournalEntries) {
      if (!e.BatchID.empty() && !e.NotStarted) keep.insert(e.BatchID);
    } else if (!e.BatchID.empty() && keep.contains(e.BatchID)) {
      cut = position;
    }
    if (position == cut) std::copy(std::begin(running), std::end(running), std::begin(atCut));
  });
  if (read != arrayRead::kDone) {
    out.whole = false;
    return out;
  }
  if (!cutting) std::copy(std::begin(running), std::end(running), std::begin(atCut));
  // Then the bounds: when what stays and every settled entry fit, items that
  // never started stay as far as they fit, newest first; otherwise none of
  // them stays, and settled entries stay as far as they fit, newest first.
  const journalSize stays = running[kStays];
  const bool settledFit = stays.plus(atCut[kSettled]).fits();
  journalSize taken = settledFit ? stays.plus(atCut[kSettled]) : stays;
  bool full = false;

  // Third: the entries that stay.
  read = survivors([&](DesktopEntry& e, std::string& encoded, size_t position, bool first) {
    const auto kind = kindOf(e, first);
    if (kind != kStays && position > cut) return;
    if (kind == kUnstarted && !settledFit) return;
    if ((kind == kUnstarted && settledFit) || (kind == kSettled && !settledFit)) {
      // Newest first, as far as they fit.
      journalSize next = taken;
      next.add(encoded);
      if (full || !next.fits()) {
        full = true;
        return;
      }
      taken = next;
    }
    out.entries.push_back(std::move(e));
    out.encoded.push_back(std::move(encoded));
  });
  if (read != arrayRead::kDone) {
    out.entries.clear();
    out.encoded.clear();
    out.whole = false;
    return out;
  }
  out.trimmed = out.entries.size() != count;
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
  if (auto made = makeFolders(root); !made) return Fail(made.error());
  auto d = std::make_unique<Desktop>(root, std::move(secrets));
  d->keys_ = std::move(keys);
  // Nobody else sees the service yet: the lock is taken for the rules' sake.
  MutexLock building(d->mu_);

  auto settings = readDesktopSettings(d->settingsPath());
  if (!settings) return Fail(errors::Wrap(settings.error(), "чтение настроек Quillon"));
  d->settings_ = std::move(*settings);

  // A journal that cannot be read whole is moved aside with its bytes
  // unchanged, so that the next journal write cannot lose the entries that
  // did not decode; when even that fails, the file is not written over in
  // this run.
  auto journal = readJournal(d->journalPath());
  d->log_ = std::move(journal.entries);
  d->logJSON_ = std::move(journal.encoded);
  if (journal.whole && journal.trimmed && !d->journalWriteBlocked_) {
    // Over the journal's bounds (an older version's, or edited by hand): the
    // entries the bounds keep stay, and the file holds just those.
    LogLine("журнал Quillon: в пределах журнала оставлено записей: " + std::to_string(d->log_.size()));
    if (auto w = writeDesktopFile(d->journalPath(), journalFileText(d->logJSON_)); !w) {
      LogLine("журнал Quillon: " + w.error().Text());
    }
  }
  if (!journal.whole) {
    d->logErr_ = kJournalUnreadable;
    std::string aside = d->journalPath() + ".unreadable-" + fileStamp();
    if (auto moved = files::MoveNoReplace(d->journalPath(), aside); !moved) {
      d->journalWriteBlocked_ = true;
      LogLine("журнал Quillon: " + moved.error().Text());
    }
  }
  if (journal.whole) {
    if (auto indexed = d->indexExchanges(); !indexed) {
      d->logErr_ = kExchangesUnprocessed;
      LogLine("обмен с ФГИС: " + indexed.error().Text());
    }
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

DesktopState Desktop::GetState() {
  DesktopState state;
  state.Bridge = bridge_->Status();
  {
    MutexLock lock(mu_);
    state.ProxyBlocked = proxyBlocked_;
    state.Settings = settings_;
    state.Jobs.reserve(jobs_.size());
    for (const auto& [id, entry] : jobs_) state.Jobs.push_back(entry);
    state.Journal = log_;
    state.Error = listenErr_;
    state.JournalError = logErr_;
    state.RestartRequired = restart_;
  }
  state.Settings.ProxyPassword.clear();
  for (auto& entry : state.Journal) entry.StaffIssues = parseStaffIssues(entry.Text);
  return state;
}

}  // namespace veltrin::quillon
