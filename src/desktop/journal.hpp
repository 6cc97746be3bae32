// The exchange journal of Desktop: job events become running operations and
// journal entries ("journal.json", at most 200 entries plus the tails of
// unfinished batches), and each entry's captured FGIS exchanges are stored in
// a file of their own under "exchanges" (a 32 MiB budget, newest first).
//
// Stored request bodies never stay readable: before an exchange is written,
// its method, path and body are sealed for the maker's support with the
// built-in X25519 public key (libsodium's anonymous sealed box) and the plain
// body is dropped. Files written by older versions are sealed and rewritten
// when the service starts, and sealed in memory whenever they are read.
//
// An exchange file is a regular file named by the SHA-256 of its entry's id
// (64 hexadecimal digits and ".json"); nothing else in the folder, a link
// under such a name included, is ever read, indexed or removed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

inline constexpr size_t kJournalEntries = 200;
// What the journal keeps to, whatever batches it keeps whole and whatever an
// older version or a hand wrote into "journal.json": entries, and bytes of
// their JSON. Only open uncertain outcomes (at most two for each protocol
// and operation) and a running batch's results go past them.
// Every entry holds at most a 200th of the bytes (desktop/journal_entry.hpp),
// so the newest 200 always fit; a result only these bounds drop is told.
inline constexpr size_t kJournalMaxEntries = 1000;
inline constexpr size_t kJournalMaxBytes = size_t(1) << 20;
// The bytes "journal.json" spends on each entry besides its JSON: the
// comma and line feed that follow it.
inline constexpr size_t kJournalEntryOverhead = 2;
// The size of one exchange file that is read, and of all kept files together.
inline constexpr int64_t kExchangeBudget = 33554432;
// What every sealed request begins with; support tools match it.
inline constexpr std::string_view kSealedRequestPrefix = "VLCLIENT1.";

inline constexpr char kExchangeUnavailable[] = "Не удалось прочитать сохранённый обмен с ФГИС";

struct DesktopEntry;
// The operation ids of the batches running now.
using RunningBatches = std::set<std::string, std::less<>>;
// Cuts the journal (newest first in `log`, `encoded` their JSON texts) to
// its bounds by the one keep rule (desktop/journal_rule.hpp); whether any
// entry was dropped. The newest entry stays unless it never started. Repeated uncertain
// outcomes of one protocol and operation, between its first and its latest
// open one, go at once. Past the newest 200
// entries, items that never started give way first, oldest first (the
// newest entry too when it is one: they push no outcome out); then
// whatever lies past the oldest entry of a batch that is running or has a
// result among the newest 200. Then, while the journal is over
// kJournalMaxEntries or kJournalMaxBytes: items that never started, then
// settled entries, each oldest first. No bound drops an open uncertain
// outcome (the first and the latest of each protocol and operation), nor a
// running batch's result: a batch longer than the bounds keeps its results
// until it ends.
bool trimJournal(std::vector<DesktopEntry>& log, std::vector<std::string>& encoded, const RunningBatches& running);
// Which entries of the journal (newest first) are open uncertain outcomes
// that stay past every bound, their exchanges with them.
std::vector<bool> openUncertainOutcomes(const std::vector<DesktopEntry>& log);

// "journal.json" of the entries' JSON texts, newest first.
std::string journalFileText(const std::vector<std::string>& encoded);
std::string journalFileText(const std::deque<std::string>& encoded);

// "<sha256 of id in lower-case hex>.json".
std::string exchangeName(std::string_view id);
// A regular file (not followed through a link) named 64 hexadecimal digits
// and ".json".
bool isExchangeFile(const std::filesystem::directory_entry& entry);
// The names of the exchange files in `dir`; nullopt when there is no folder.
Result<std::optional<std::vector<std::string>>> listExchangeFiles(const std::string& dir);

// The first 8 bytes of SHA-256 of the public key, as 16 lower-case hex digits.
std::string supportKeyID(std::string_view publicKey);
// "VLCLIENT1." + key id + "." + the sealed box of the exchange's method, path
// and request body as unpadded base64url. `publicKey` is the raw 32 bytes.
Result<std::string> sealSupportRequest(const FGISExchange& exchange, std::string_view publicKey);
// The JSON text that sealSupportRequest seals.
std::string sealedRequestMessage(const FGISExchange& exchange);

// Seals every exchange that is not the marker of dropped exchanges and has no
// sealed request yet, and empties every request body; whether anything
// changed. `publicKey` is the base64url text of the build setting.
Result<bool> protectExchanges(std::vector<FGISExchange>& exchanges, std::string_view publicKey);

struct protectedExchanges {
  std::vector<FGISExchange> exchanges;
  bool changed = false;  // the file still holds what protectExchanges changed
};
// One exchange file, at most 32 MiB, protected in memory.
Result<protectedExchanges> readProtectedExchanges(const std::string& path, std::string_view publicKey);

}  // namespace veltrin::quillon
