/*
 * Turns bridge events into journal entries, keeps them in memory and on disk, and stores each
 * entry's exchanges with FGIS in a file of its own. takeBridgeEventLocked holds running operations
 * in jobs_ and passes results on to appendJournalLocked, which encodes them, applies the keep
 * rule, writes the journal and then the exchange files. log_ and logJSON_ run in parallel, newest
 * first, while exchangeSizes_ and exchangeTotal_ mirror the indexed exchange files, so a change to
 * one side needs the same change on the other. Request bodies are cleared before exchanges are
 * stored or returned, and sealed for the support key first where nothing was omitted.
 */
#include "desktop/journal.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <system_error>

#include "core/base64.hpp"
#include "core/build_settings.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/journal_entry.hpp"
#include "desktop/journal_log.hpp"
#include "desktop/journal_rule.hpp"
#include "quillon/disk_failure.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kJournalNotSaved[] = "Не удалось сохранить локальный журнал";
constexpr char kExchangesNotSaved[] = "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС";
constexpr char kOldExchangesNotRemoved[] = "Не удалось очистить прежние данные обмена с ФГИС";
constexpr char kNotProtected[] = "Не удалось защитить часть истории обмена";
constexpr char kTooLarge[] = "Превышен размер файла обмена";
constexpr char kNoSupportKey[] = "Недоступен открытый ключ поддержки";
constexpr char kEntryGone[] = "Запись больше не доступна в журнале";
constexpr char kCloseArchiveFirst[] = "Сначала закройте архив журнала";
constexpr char kJournalChanged[] = "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз";
constexpr char kFolderUnlisted[] = "Не удалось открыть папку обмена. Журнал сохранён";
constexpr char kJournalNotCleared[] = "Не удалось очистить файл журнала";
constexpr char kClearedUnconfirmed[] =
    "Журнал очищен, но вернуть его записи после сбоя записи не удалось, и очистка может не сохраниться на диске";
constexpr char kNoteNotDismissed[] = "Не удалось убрать сообщение о журнале";
constexpr char kFilesLeft[] =
    "Записи удалены. Часть файлов обмена осталась на диске. Проверьте доступ к папке exchanges и повторите очистку";

// Commands whose events belong to the journal.
bool journaledCommand(std::string_view command) {
  static constexpr std::array<std::string_view, 11> kCommands = {
      "getStaff",      "importSI",      "sendProt",      "getDrafts",     "publicPro",        "removeProt",
      "compatibility", "getEquipments", "sendOtherData", "updateAddress", "importEquipments",
  };
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

// Batch commands whose running operations keep their per-item entries.
bool batchCommand(std::string_view command) {
  return command == "sendProt" || command == "publicPro" || command == "removeProt" || command == "importSI";
}

// "info" and "progress" both become "running", the level takeBridgeEventLocked tests to keep an
// operation in jobs_ instead of the journal.
std::string entryLevel(std::string_view level) {
  if (level == "info" || level == "progress") return "running";
  if (level == "danger") return "error";
  return std::string(level);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<std::string> decodeSupportKey(std::string_view text) {
  auto key = base64::Decode(text, base64::Encoding::RawURL);
  // Text that does not decode and a key of the wrong length give the same error, so sealing never
  // starts with a malformed key.
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES) return Fail(kNoSupportKey);
  return std::move(*key);
}

// Creates "exchanges" owner-only whatever the umask; an existing folder is
// left as it is.
Status makeExchangeDir(const std::string& dir) {
  auto made = files::MakeDir(dir, 0700);
  if (!made) {
    if (errors::Is(made.error(), errors::ErrExist)) return {};
    return made;
  }
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(errors::FromErrno("chmod", dir));
  return {};
}

// `what`, and why a write to the profile folder `folder` failed when that is
// the disk's state or the folder's rights: a folder this user may not write
// (made by another account, or made read-only) names itself and the remedy.
std::string journalWriteFailure(std::string_view what, const Error& err, const std::string& folder) {
  const int code = errors::ErrnoOf(err);
  // The error code alone does not show which path was refused, so access asks about the folder
  // itself. Its errno must be read right after the call.
  if ((code == EACCES || code == EPERM) && ::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    return fmt::format(
        "{}: нет прав на запись в папку \"{}\". Попросите администратора выдать вашей учётной записи права на запись "
        "в эту папку.",
        what, folder);
  }
  return folderWriteFailure(what, err, folder);
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("stat", path));
  return int64_t(st.st_size);
}

}  // namespace

JournalKeys builtJournalKeys() {
  return {std::string(settings::kSupportPublicKey), std::string(settings::kQLogKeyMaterial)};
}

// Hashing gives a fixed-length name free of path characters, whatever the id holds ("a1:42" for
// instance). The same id leads to the same file, so a later save replaces it.
std::string exchangeName(std::string_view id) { return sha256::Hex(id) + ".json"; }

bool isExchangeFile(const std::filesystem::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  // 64 hexadecimal digits and the 5 characters of ".json" make 69, the form exchangeName produces.
  if (name.size() != 69 || !name.ends_with(".json")) return false;
  if (!std::all_of(name.begin(), name.begin() + 64, isHexDigit)) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a link under a fitting name is no exchange file.
  return entry.symlink_status(ec).type() == std::filesystem::file_type::regular && !ec;
}

// An absent folder gives nullopt and an empty one an empty list; indexExchanges and ClearJournal
// skip their file work on nullopt.
Result<std::optional<std::vector<std::string>>> listExchangeFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>();
    return Fail(errors::FromErrno(ec.value(), "open", dir));
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (isExchangeFile(*it)) names.push_back(it->path().filename().string());
  }
  if (ec) return Fail(errors::FromErrno(ec.value(), "readdir", dir));
  return std::optional<std::vector<std::string>>(std::move(names));
}

std::string supportKeyID(std::string_view publicKey) {
  auto digest = sha256::Sum(publicKey);
  // The first 8 digest bytes, 16 hexadecimal digits, are enough to tell which public key a request
  // was sealed to.
  return hex::Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

// The plain text that goes into the box. The member order is fixed by hand, and EncodeString does
// the quoting and escaping.
std::string sealedRequestMessage(const FGISExchange& x) {
  std::string m = R"({"schema":3,"source":"Veltrin Quillon","method":)";
  json::EncodeString(m, x.Technical.Method);
  m += R"(,"path":)";
  json::EncodeString(m, x.Technical.Path);
  m += R"(,"requestBody":)";
  json::EncodeString(m, x.RequestBody);
  m += '}';
  return m;
}

// Yields the prefix, the key's 16-digit id, a dot and the box in base64url. crypto_box_seal uses a
// throwaway sender key, so only the holder of the private key can open the result; this program
// cannot read it back.
Result<std::string> sealSupportRequest(const FGISExchange& exchange, std::string_view publicKey) {
  if (publicKey.size() != crypto_box_PUBLICKEYBYTES) return Fail(kNoSupportKey);
  // Initialised once, also when several threads arrive together. sodium_init gives 1 when the
  // library was already set up, hence the test for 0 or more.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no random source: nothing can be sealed
  const std::string message = sealedRequestMessage(exchange);
  std::string box(message.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                      reinterpret_cast<const unsigned char*>(publicKey.data())) != 0) {
    return Fail(kNoSupportKey);
  }
  std::string out(kSealedRequestPrefix);
  out += supportKeyID(publicKey);
  out += '.';
  out += base64::Encode(box, base64::Encoding::RawURL);
  return out;
}

// Works in place and may stop halfway with some exchanges already changed, so callers drop the
// vector on an error. A second run over the same exchanges finds nothing to do and returns false.
Result<bool> protectExchanges(std::vector<FGISExchange>& exchanges, std::string_view publicKey) {
  auto key = decodeSupportKey(publicKey);
  if (!key) return Fail(key.error());
  bool changed = false;
  for (auto& x : exchanges) {
    // Sealing must come before the body is cleared below, as it reads the body. An exchange with
    // something omitted is not sealed, yet loses its body all the same.
    if (x.Omitted == 0 && x.SealedRequest.empty()) {
      auto sealed = sealSupportRequest(x, *key);
      if (!sealed) return Fail(sealed.error());
      x.SealedRequest = std::move(*sealed);
      changed = true;
    }
    if (!x.RequestBody.empty()) {
      x.RequestBody.clear();
      changed = true;
    }
  }
  return changed;
}

// The protected form is not written back here: `changed` tells indexExchanges that the file still
// holds the earlier form, while readExchangesLocked only needs the exchanges.
Result<protectedExchanges> readProtectedExchanges(const std::string& path, std::string_view publicKey) {
  auto file = files::OpenRead(path, {.follow = false});
  if (!file) return Fail(file.error());
  auto data = json::ReadAtMost(file->fd(), size_t(kExchangeBudget) + 1);
  if (!data) return Fail(data.error());
  if (data->limitReached) return Fail(kTooLarge);
  protectedExchanges out;
  if (auto decoded = json::Unmarshal(data->data, out.exchanges); !decoded) return Fail(decoded.error());
  auto changed = protectExchanges(out.exchanges, publicKey);
  if (!changed) return Fail(changed.error());
  out.changed = *changed;
  return out;
}

namespace {

// One entry a line: a start that finds the file damaged reads every line
// whose entry is whole (a raw line feed never occurs inside an encoded
// entry), whatever lies between them.
template <typename Texts>
std::string joinedJournal(const Texts& encoded) {
  if (encoded.empty()) return "[]\n";
  std::string file = "[\n";
  // n entries need 2 + 2(n - 1) + 3 = 2n + 3 bytes of framing; the 3 is the part that does not
  // grow with n. The total only sizes the reservation.
  size_t total = 3;
  for (const auto& t : encoded) total += t.size() + kJournalEntryOverhead;
  file.reserve(total);
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (i) file += ",\n";
    file += encoded[i];
  }
  file += "\n]\n";
  return file;
}

}  // namespace

std::string journalFileText(const std::vector<std::string>& encoded) { return joinedJournal(encoded); }
std::string journalFileText(const std::deque<std::string>& encoded) { return joinedJournal(encoded); }

namespace {

// Removes the entries marked in `drop`, keeping the order of the others;
// their ids go to `droppedIDs` when given.
template <typename Entries, typename Texts>
void removeMarked(Entries& log, Texts& encoded, const std::vector<bool>& drop, std::vector<std::string>* droppedIDs) {
  // Moves the survivors towards the front in one pass over both containers, so their indexes keep
  // matching. With the middle one of three entries dropped, the third moves to place 1 and both
  // shrink to 2.
  size_t kept = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (drop[i]) {
      // The id can be moved out because this entry is about to be overwritten or cut off.
      if (droppedIDs) droppedIDs->push_back(std::move(log[i].ID));
      continue;
    }
    if (kept != i) {
      log[kept] = std::move(log[i]);
      encoded[kept] = std::move(encoded[i]);
    }
    ++kept;
  }
  log.resize(kept);
  encoded.resize(kept);
}

// The keep rule over the journal in memory; the exchange files of the open
// uncertain outcomes that stay go to `stayingFiles` when given.
template <typename Entries, typename Texts>
bool trimEntries(Entries& log, Texts& encoded, const RunningBatches& running, std::vector<std::string>* droppedIDs,
                 std::set<std::string>* stayingFiles, size_t* boundDrops = nullptr) {
  const size_t n = log.size();
  if (n == 0) return false;
  openUncertain open;
  // The tracker must see the whole journal, newest first, before staying and repeats are asked
  // below.
  for (size_t i = 0; i < n; ++i) open.see(i, log[i]);
  batchNumbers batches;
  std::vector<keepFacts> facts(n);
  for (size_t i = 0; i < n; ++i) {
    const DesktopEntry& e = log[i];
    // Indexes match those of `log`. The newest entry stays whatever the bounds say, so an append
    // cannot drop the result it has just added.
    facts[i] = keepFacts{.bytes = encoded[i].size() + kJournalEntryOverhead,
                         .batch = batches.of(e.BatchID),
                         .unstarted = e.NotStarted,
                         .stays = i == 0,
                         .running = !e.BatchID.empty() && running.contains(e.BatchID)};
  }
  for (size_t i : open.staying()) {
    facts[i].stays = true;
    // Filled before the early return below, so the caller gets the full set even when nothing is
    // dropped.
    if (stayingFiles) stayingFiles->insert(exchangeName(log[i].ID));
  }
  for (size_t i : open.repeats()) facts[i].repeat = true;
  const std::vector<bool> drop = journalDrops(facts, boundDrops);
  if (std::none_of(drop.begin(), drop.end(), [](bool d) { return d; })) return false;
  removeMarked(log, encoded, drop, droppedIDs);
  return true;
}

}  // namespace

std::vector<bool> openUncertainOutcomes(const std::vector<DesktopEntry>& log) {
  openUncertain open;
  for (size_t i = 0; i < log.size(); ++i) open.see(i, log[i]);
  // One flag per entry at the entry's own index, the form indexExchanges walks beside log_.
  std::vector<bool> out(log.size(), false);
  for (size_t i : open.staying()) out[i] = true;
  return out;
}

bool trimJournal(std::vector<DesktopEntry>& log, std::vector<std::string>& encoded, const RunningBatches& running) {
  return trimEntries(log, encoded, running, nullptr, nullptr);
}

void Desktop::recordBridgeEvent(const Event& ev) {
  MutexLock lock(mu_);
  if (auto entry = takeBridgeEventLocked(ev)) appendJournalLocked(std::move(*entry), ev.Exchanges);
}

// Collects the whole group under one hold of the lock, so many results cost one run of the keep
// rule and one journal write. The additions point into `evs`, which outlives the call.
void Desktop::recordBridgeEvents(const std::vector<Event>& evs) {
  MutexLock lock(mu_);
  std::vector<journalAddition> additions;
  for (const auto& ev : evs) {
    if (auto entry = takeBridgeEventLocked(ev)) additions.push_back({std::move(*entry), &ev.Exchanges});
  }
  if (!additions.empty()) appendJournalLocked(std::move(additions));
}

// An event ends in one of three ways: ignored, noted in jobs_ only, or returned as an entry for
// the journal. The caller holds the lock.
std::optional<DesktopEntry> Desktop::takeBridgeEventLocked(const Event& ev) {
  if (ev.OperationID.empty() || !journaledCommand(ev.Command)) return std::nullopt;
  // An event without text carries nothing to show, except the one that ends a batch, which must
  // still clear its job.
  if (ev.Text.empty() && !ev.BatchFinished) return std::nullopt;
  if (ev.BatchFinished) {
    // The batch's outcome lies in its per-item entries.
    jobs_.erase(ev.OperationID);
    return std::nullopt;
  }
  DesktopEntry entry;
  entry.ID = ev.OperationID;
  entry.Command = ev.Command;
  entry.Server = ev.Server;
  entry.Lab = ev.Lab;
  entry.Text = ev.Text;
  entry.Progress = ev.Progress;
  entry.UpdatedAt = Moment::Now().Local().FormatSeconds();
  entry.Level = entryLevel(ev.Level);
  // An event about one item of a batch. Operation "a1" with protocol 42 becomes the entry "a1:42"
  // with batch "a1"; the external id takes the place of a protocol id of 0. The job in jobs_ is
  // left alone, as the batch goes on.
  if (ev.ProtocolID != 0 || ev.ExternalID != 0) {
    entry.BatchID = ev.OperationID;
    entry.ID = ev.OperationID + ":" + std::to_string(ev.ProtocolID != 0 ? ev.ProtocolID : ev.ExternalID);
    entry.ProtocolID = ev.ProtocolID;
    entry.ProtocolNumber = ev.ProtocolNumber;
    entry.ExternalID = ev.ExternalID;
    entry.EquipmentID = ev.EquipmentID;
    entry.EquipmentName = ev.EquipmentName;
    entry.Technical = ev.Technical;
    entry.Uncertain = ev.Uncertain;
    entry.NotStarted = ev.NotStarted;
    entry.LegacyAck = ev.LegacyAck;
    return entry;
  }
  if (entry.Level == "running") {
    // Shown every second: held as an entry may hold it.
    const std::string op = entry.ID;
    (void)fitJournalEntry(entry);
    // Keyed by the id as it was before fitting, since the event that ends the operation is looked
    // up by its full id.
    jobs_[op] = std::move(entry);
    return std::nullopt;
  }
  // A final result replaces the running state, so the operation is not shown twice.
  jobs_.erase(entry.ID);
  // A job that never began (a refused command among them) says so, so that
  // the bound below gives its place up first.
  entry.NotStarted = ev.NotStarted;
  // A write job stopped halfway may have changed FGIS.
  entry.Uncertain = ev.Uncertain;
  entry.Subject = ev.Subject;
  return entry;
}

void Desktop::appendJournalLocked(DesktopEntry entry, const std::vector<FGISExchange>& exchanges) {
  std::vector<journalAddition> one;
  one.push_back({std::move(entry), &exchanges});
  appendJournalLocked(std::move(one));
}

// Memory changes first and keeps the new entries even when the disk fails; logErr_ then says what
// was not saved. On disk the journal goes before the exchange files, so none is added for an entry
// whose journal write failed. The caller holds the lock.
void Desktop::appendJournalLocked(std::vector<journalAddition> additions) {
  // Every entry is encoded once, when it joins the journal; the file is its
  // entries' texts joined, and an append writes only the new ones.
  if (logJSON_.size() != log_.size()) {
    logJSON_.clear();
    // "null" stands for an entry that cannot be encoded, so both containers keep the same length
    // and order.
    for (const auto& e : log_) logJSON_.push_back(json::Marshal(e).value_or("null"));
  }
  Status written;
  std::vector<std::string> added;  // oldest first
  added.reserve(additions.size());
  // The exchanges of entries that could not hold their texts whole: those
  // texts join them.
  std::deque<std::vector<FGISExchange>> withWhole;
  for (auto& addition : additions) {
    DesktopEntry& entry = addition.entry;
    // Set before shortened texts may join the exchanges below, so it tells of real exchanges only.
    entry.FGISRequested = addition.exchanges && !addition.exchanges->empty();
    entry.StaffIssues.clear();
    if (const auto shortened = fitJournalEntry(entry); !shortened.empty()) {
      // A deque keeps its elements in place as it grows, so the pointer taken two lines below
      // stays valid for the later entries.
      withWhole.push_back(addition.exchanges ? *addition.exchanges : std::vector<FGISExchange>());
      keepWholeTexts(withWhole.back(), shortened);
      addition.exchanges = &withWhole.back();
    }
    auto text = json::Marshal(entry);
    // Only the first encoding failure is kept. The empty text pushed below holds the entry's
    // place, and the failure keeps the journal file from being written with it.
    if (!text && written) written = Fail(text.error());
    added.push_back(text ? std::move(*text) : std::string());
    // The newest uncertain outcome of its protocol: its exchanges stay until
    // the rule says otherwise.
    if (entry.Uncertain && !entry.NotStarted && addition.exchanges && !addition.exchanges->empty()) {
      stayingExchanges_.insert(exchangeName(entry.ID));
    }
    log_.push_front(entry);
    logJSON_.push_front(added.back());
  }
  ++journalRevision_;

  // The keep rule runs over the whole journal: at once while it is small,
  // when a batch has ended, and otherwise once the appends since the last
  // run reach an eighth of it, so that a long batch pays a constant share
  // per result; meanwhile at most that eighth more entries than the rule
  // keeps may stay.
  RunningBatches running;
  for (const auto& [op, job] : jobs_) {
    // The keep rule compares this id with the BatchID of entries that went through
    // fitJournalEntry, so it is fitted too.
    if (batchCommand(job.Command)) running.insert(fitJournalID(op));
  }
  appendsSinceTrim_ += additions.size();
  std::vector<std::string> dropped;
  size_t boundDrops = 0;
  // Once the journal is past the small size and no batch has started or ended, a journal of 8000
  // entries is trimmed again after 1000 appends, as 1000 * 8 reaches 8000.
  if (log_.size() <= 4 * kJournalMaxEntries || running != runningAtTrim_ || appendsSinceTrim_ * 8 >= log_.size()) {
    // Rebuilt from nothing, as trimEntries reports every open outcome that stays and not just the
    // new ones.
    stayingExchanges_.clear();
    trimEntries(log_, logJSON_, running, &dropped, &stayingExchanges_, &boundDrops);
    appendsSinceTrim_ = 0;
    runningAtTrim_ = running;
  }
  if (boundDrops > 0) noteBoundDropsLocked(boundDrops);

  logErr_.clear();
  if (written && journalWriteBlocked_) written = Fail(kJournalNotSaved);
  if (written) {
    // A fold writes the whole journal anew from logJSON_; otherwise only the new texts and the ids
    // of dropped entries go to the disk.
    written = journalFiles_->foldDue() ? journalFiles_->fold(journalFileText(logJSON_))
                                       : journalFiles_->append(added, dropped);
  }
  // Asked before the general case, because the reason for a block lies in journalBlockedWhy_ and
  // not in an error of the disk.
  if (!written && journalWriteBlocked_) {
    logErr_ = std::string(kJournalNotSaved) + ": " + journalBlockedWhy_;
    return;
  }
  if (!written) {
    logErr_ = journalWriteFailure(kJournalNotSaved, written.error(), root_);
    // Leaves the exchange files of dropped entries where they are, since the journal on disk may
    // still hold those entries.
    return;
  }
  std::optional<Error> unsaved;
  for (const auto& addition : additions) {
    if (!addition.exchanges || addition.exchanges->empty()) continue;
    // One failed file does not stop the others; the first error is the one reported.
    if (auto s = saveExchanges(addition.entry.ID, *addition.exchanges); !s && !unsaved) unsaved = s.error();
  }
  if (unsaved) logErr_ = journalWriteFailure(kExchangesNotSaved, *unsaved, root_);
  // The dropped entries' files go; the rest keep to the budget.
  Status pruned;
  const std::string dir = exchangeDir();
  for (const auto& id : dropped) {
    auto it = exchangeSizes_.find(exchangeName(id));
    if (it == exchangeSizes_.end()) continue;
    if (auto removed = files::Remove(dir + "/" + it->first);
        !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      // The size stays in the index with the file, so the total remains true and the next prune
      // tries again.
      pruned = removed;
      continue;
    }
    exchangeTotal_ -= it->second;
    exchangeSizes_.erase(it);
  }
  if (pruned && exchangeTotal_ > kExchangeBudget) pruned = pruneExchanges(kExchangeBudget);
  if (!pruned) {
    pruneDue_ = true;
    logErr_ = kOldExchangesNotRemoved;
  } else if (pruneDue_) {
    // Catches up on a prune or clear that failed earlier, as soon as a journal write succeeds.
    pruned = pruneExchanges(kExchangeBudget);
    if (!pruned) logErr_ = kOldExchangesNotRemoved;
  }
}

// Brings the journal file into its plain form when appends are pending. A failure is only logged,
// as the entries in memory do not change.
void Desktop::foldJournalLocked() {
  if (!journalFiles_ || journalWriteBlocked_ || !journalFiles_->pending()) return;
  if (logJSON_.size() != log_.size()) {
    logJSON_.clear();
    for (const auto& e : log_) logJSON_.push_back(json::Marshal(e).value_or("null"));
  }
  if (auto w = journalFiles_->fold(journalFileText(logJSON_)); !w) LogLine("журнал Quillon: " + w.error().Text());
}

void Desktop::noteBoundDropsLocked(size_t count) {
  // One note for the session's drops, its count kept up to date.
  boundDropped_ += count;
  journalNote note{fmt::format("Журнал превысил свой предельный размер, и из него удалены результаты, которые он "
                               "обычно хранит: {}, вместе с их обменом с ФГИС. Проверьте результаты этих "
                               "операций в ФГИС или на сервере лаборатории и закройте это сообщение. Чтобы такого "
                               "не случалось, выгрузите журнал в архив и очистите его",
                               boundDropped_),
                   ""};
  // The index may be stale after the notes were cleared or replaced, so both the range and the
  // opening words are checked before the note is overwritten. The words must stay the same as in
  // the text formatted above.
  if (boundNote_ < notes_.size() && notes_[boundNote_].text.starts_with("Журнал превысил свой предельный размер")) {
    notes_[boundNote_] = std::move(note);
  } else {
    boundNote_ = notes_.size();
    notes_.push_back(std::move(note));
  }
  LogLine("журнал Quillon: " + notes_[boundNote_].text);
  if (auto w = writeJournalNotes(journalNotePath(), notes_); !w) LogLine("журнал Quillon: " + w.error().Text());
}

Status Desktop::saveExchanges(const std::string& id, const std::vector<FGISExchange>& exchanges) {
  if (id.empty() || exchanges.empty()) return {};
  const std::string dir = exchangeDir();
  if (auto made = makeExchangeDir(dir); !made) return made;
  // Sealed and stripped on a copy, so the caller's exchanges keep their request bodies.
  std::vector<FGISExchange> copy = exchanges;
  if (auto p = protectExchanges(copy, keys_.supportPublicKey); !p) return Fail(p.error());
  const std::string name = exchangeName(id);
  const std::string path = dir + "/" + name;
  if (auto w = syncDesktopWrite(path, copy); !w) return w;
  auto size = fileSize(path);
  if (!size) return Fail(size.error());
  // A new file starts from 0 and adds its full size, a rewritten one only the difference: from
  // 5000 to 7000 bytes the total grows by 2000.
  auto [it, added] = exchangeSizes_.try_emplace(name, 0);
  exchangeTotal_ += *size - it->second;
  it->second = *size;
  return {};
}

Status Desktop::pruneExchanges(int64_t budget) {
  // Set first and cleared only at the end, so a return on a failed removal leaves the work marked
  // as due.
  pruneDue_ = true;
  if (exchangeSizes_.empty()) {
    pruneDue_ = false;
    return {};
  }
  std::set<std::string> kept;
  int64_t left = budget;
  // An open uncertain outcome's exchanges are what the user checks FGIS
  // against: they stay whatever the budget.
  for (const auto& name : stayingExchanges_) {
    auto it = exchangeSizes_.find(name);
    if (it == exchangeSizes_.end()) continue;
    // May fall below zero when the open outcomes alone pass the budget; then no other file is
    // kept.
    left -= it->second;
    kept.insert(name);
  }
  for (const auto& entry : log_) {
    if (kept.size() == exchangeSizes_.size()) break;
    std::string name = exchangeName(entry.ID);
    auto it = exchangeSizes_.find(name);
    if (it == exchangeSizes_.end() || kept.contains(name)) continue;
    // Stops at the first file that does not fit, so what stays beside the open outcomes is the
    // newest unbroken run. With a budget of 100 and sizes 60, 50 and 10 only the 60 stays,
    // although the 10 would fit.
    if (it->second > left) break;
    left -= it->second;
    kept.insert(std::move(name));
  }
  const std::string dir = exchangeDir();
  // Indexed files that belong to no entry of the journal were never marked as kept, so they go
  // here as well.
  for (auto it = exchangeSizes_.begin(); it != exchangeSizes_.end();) {
    if (kept.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto removed = files::Remove(dir + "/" + it->first);
        !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return removed;
    }
    exchangeTotal_ -= it->second;
    it = exchangeSizes_.erase(it);
  }
  pruneDue_ = false;
  return {};
}

// Rebuilds the size index from the folder and rewrites files whose requests are not yet protected.
// With `namedOnly`, files that match no journal entry stay on disk but out of the index, so the
// prune below cannot remove them.
Status Desktop::indexExchanges(bool namedOnly) {
  const std::string dir = exchangeDir();
  auto listing = listExchangeFiles(dir);
  if (!listing) return Fail(listing.error());
  if (!*listing) return {};
  exchangeSizes_.clear();
  exchangeTotal_ = 0;
  std::set<std::string> named;
  if (namedOnly) {
    for (const auto& e : log_) named.insert(exchangeName(e.ID));
  }
  std::optional<Error> unprotected;
  for (const auto& name : **listing) {
    if (namedOnly && !named.contains(name)) continue;
    const std::string path = dir + "/" + name;
    auto read = readProtectedExchanges(path, keys_.supportPublicKey);
    if (!read) {
      // An unreadable file is still counted below, as it takes up space. However many fail, one
      // message is reported.
      unprotected = Error(kNotProtected);
    } else if (read->changed) {
      if (auto w = syncDesktopWrite(path, read->exchanges); !w) unprotected = Error(kNotProtected);
    }
    // Measured after the possible rewrite, which changes the size.
    auto size = fileSize(path);
    if (!size) return Fail(size.error());
    exchangeSizes_[name] = *size;
    exchangeTotal_ += *size;
  }
  // Must be up to date before pruneExchanges runs, which spares the files named in this set.
  stayingExchanges_.clear();
  const std::vector<bool> open = openUncertainOutcomes(std::vector<DesktopEntry>(log_.begin(), log_.end()));
  for (size_t i = 0; i < log_.size(); ++i) {
    if (open[i]) stayingExchanges_.insert(exchangeName(log_[i].ID));
  }
  auto pruned = pruneExchanges(kExchangeBudget);
  std::vector<Error> failures;
  if (unprotected) failures.push_back(*unprotected);
  if (!pruned) failures.push_back(pruned.error());
  if (failures.empty()) return {};
  if (failures.size() == 1) return Fail(failures[0]);
  return Fail(errors::Join(std::move(failures)));
}

Result<std::vector<FGISExchange>> Desktop::readExchangesLocked(const std::string& id) {
  const std::string name = exchangeName(id);
  // The index decides: an entry without a stored file gives an empty list and no error.
  if (!exchangeSizes_.contains(name)) return std::vector<FGISExchange>();
  auto read = readProtectedExchanges(exchangeDir() + "/" + name, keys_.supportPublicKey);
  if (!read) return Fail(kExchangeUnavailable);
  return std::move(read->exchanges);
}

Result<std::vector<FGISExchange>> Desktop::GetExchanges(const std::string& id) {
  MutexLock lock(mu_);
  // Exchanges are given out only for an entry still in the journal, even if a file for a dropped
  // one remains on disk.
  if (id.empty() || std::none_of(log_.begin(), log_.end(), [&](const DesktopEntry& e) { return e.ID == id; })) {
    return Fail(kEntryGone);
  }
  return readExchangesLocked(id);
}

Status Desktop::ClearJournal(const std::string& firstID) {
  MutexLock lock(mu_);
  if (archive_) return Fail(kCloseArchiveFirst);
  // `firstID` is the newest entry the page showed, or empty for an empty journal. If "a2" arrived
  // above "a1" meanwhile, the clear is refused, so no unseen result is lost.
  if (firstID != (log_.empty() ? std::string() : log_.front().ID)) return Fail(kJournalChanged);
  const std::string dir = exchangeDir();
  // Listed before anything is cleared, so an unreadable folder leaves the journal whole.
  auto listing = listExchangeFiles(dir);
  if (!listing) return Fail(kFolderUnlisted);
  if (journalWriteBlocked_) return Fail(std::string(kJournalNotCleared) + ": " + journalBlockedWhy_);
  // What the page shows after the clear is what the files hold: the whole
  // journal when the clear failed, an empty one when it went through (or
  // the journal could not be put back after a late failure).
  bool landed = false;
  std::string unconfirmed;
  if (auto w = journalFiles_->clear(journalFileText(logJSON_), landed); !w) {
    // Nothing has reached the file yet, so memory stays as it is. With `landed` set the clear goes
    // on and the doubt is reported at the end.
    if (!landed) return Fail(journalWriteFailure(kJournalNotCleared, w.error(), root_));
    unconfirmed = journalWriteFailure(kClearedUnconfirmed, w.error(), root_);
  }
  // jobs_ is not touched, so operations under way keep their running entries.
  log_.clear();
  logJSON_.clear();
  stayingExchanges_.clear();
  ++journalRevision_;
  logErr_.clear();
  if (*listing) {
    // Goes by the folder's listing and not by the index, so exchange files that were never indexed
    // are removed too.
    for (const auto& name : **listing) {
      auto removed = files::Remove(dir + "/" + name);
      if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
        logErr_ = kFilesLeft;
        continue;
      }
      if (auto it = exchangeSizes_.find(name); it != exchangeSizes_.end()) {
        exchangeTotal_ -= it->second;
        exchangeSizes_.erase(it);
      }
    }
  }
  // The damage notes go with the journal they were about; the page shows
  // what a restart reads (a note file removed whose folder could not be
  // flushed is gone for the next start too).
  if (auto w = writeJournalNotes(journalNotePath(), {}); !w) {
    LogLine("журнал Quillon: " + w.error().Text());
    if (!noteFileThere()) notes_.clear();
  } else {
    notes_.clear();
  }
  if (!unconfirmed.empty()) logErr_ = logErr_.empty() ? unconfirmed : unconfirmed + ". " + logErr_;
  if (!logErr_.empty()) {
    pruneDue_ = true;  // the files left go with the next append
    // An error here does not mean the journal is still there: the entries are gone, and the text
    // tells what remained or is unconfirmed.
    return Fail(logErr_);
  }
  return {};
}

Status Desktop::DismissJournalNote() {
  MutexLock lock(mu_);
  if (notes_.empty()) return {};
  if (auto w = writeJournalNotes(journalNotePath(), {}); !w) {
    // Only a note file still in place is a failure, as the next start would show the note again.
    if (noteFileThere()) return Fail(journalWriteFailure(kNoteNotDismissed, w.error(), root_));
    LogLine("журнал Quillon: " + w.error().Text());
  }
  notes_.clear();
  return {};
}

bool Desktop::noteFileThere() const {
  struct stat st {};
  // Any error but ENOENT counts as present, so in doubt the note stays visible.
  return ::lstat(journalNotePath().c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace veltrin::quillon
