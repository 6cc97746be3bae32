// What one journal entry may hold: one definition for the writer (every
// entry is fitted before it joins the journal) and for the readers of
// "journal.json" and "journal.log" (every entry read is fitted alike, so an
// older version's or a hand's longer entry is read, not refused).
//
// The peers fill an entry's texts (a laboratory's refusal, an FGIS caption,
// a protocol number, an operation id) with no bound of their own. An entry's
// JSON holds at most kJournalEntryMaxBytes, so that the newest 200 entries
// always fit the journal's byte bound:
//   - ids (the entry's, its batch's, its subject's) longer than
//     kJournalIDMaxBytes become their beginning, "…" and 32 hex digits of the
//     SHA-256 of the whole id: the same id always gives the same short one,
//     and two ids give two;
//   - every other short field (server, laboratory, protocol number, the
//     technical block's members …) keeps at most kJournalFieldMaxBytes;
//   - the text keeps what is left, and says that it was shortened.
// Sizes are those of the JSON encoding, escapes included. What an entry
// loses is kept whole (up to kJournalWholeTextMaxBytes a field) in the
// entry's exchanges, as one more exchange, the last, which the exchange
// window opens on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/journal.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

struct DesktopEntry;

inline constexpr size_t kJournalEntryMaxBytes = kJournalMaxBytes / kJournalEntries - kJournalEntryOverhead;
inline constexpr size_t kJournalIDMaxBytes = 160;
inline constexpr size_t kJournalFieldMaxBytes = 256;
inline constexpr size_t kJournalTechnicalMaxBytes = 128;
inline constexpr size_t kJournalWholeTextMaxBytes = size_t(4) << 20;
// What a shortened text ends with.
inline constexpr std::string_view kJournalShortened =
    "… [текст сокращён, полностью он сохранён в окне «Обмен с ФГИС» этой записи]";

// One field an entry could not hold whole: its name for the user and its
// whole text.
struct shortenedField {
  std::string label;
  std::string whole;
};

// The id as an entry holds it.
std::string fitJournalID(std::string_view id);
// Fits `entry` to what an entry may hold; the fields it shortened, with their
// whole texts (none when it fitted already). Fitting a fitted entry changes
// nothing.
std::vector<shortenedField> fitJournalEntry(DesktopEntry& entry);
// Whether a decoded entry is one the journal can show: it has an id (the
// page addresses entries by it).
bool journalEntryAddressable(const DesktopEntry& entry);

// Adds the whole texts of `fields` to an entry's exchanges as their last
// exchange, keeping the list within what an archive record may hold (the
// oldest captured exchanges then count in the marker of dropped ones).
void keepWholeTexts(std::vector<FGISExchange>& exchanges, const std::vector<shortenedField>& fields);

}  // namespace veltrin::quillon
