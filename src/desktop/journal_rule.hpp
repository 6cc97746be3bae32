// The one keep rule of the exchange journal: what the bounds drop, at every
// append (trimJournal) and when "journal.json" is read at start (a reader
// that streams the file twice and keeps only small facts of each entry in
// between). Both feed the same facts to journalDrops, so they keep the same
// entries of any journal.
//
// The kinds, newest entry first (index 0):
//   - an item that never started ("notStarted", whatever else it says) is
//     no outcome: it gives its place up first, even as the newest entry,
//     so that it never pushes an outcome out of the newest 200;
//   - an open uncertain outcome: of the uncertain outcomes of one protocol
//     and operation (server, command and the item's protocol or FGIS id; an
//     operation without items counts as one item per server, command and
//     the records its list named)
//     that no later certain outcome of the same settles, the first (the
//     attempt whose result is unknown, with its exchanges) and the latest
//     stay past every bound; the repeats between them say nothing new and
//     go at once, whatever the bounds;
//   - everything else is settled: certain outcomes, and uncertain outcomes
//     a later certain one settled.
// The newest entry always stays unless it is an item that never started,
// and every result of a batch that runs now stays.
//
// So what stays past the bounds is at most two entries for each protocol and
// operation whose outcome is still unknown (plus the running batch), and no
// protocol ever has more than two open ones: a resend of the same protocol
// replaces the latest instead of adding one, and its first certain outcome
// hands both to the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrin::quillon {

struct DesktopEntry;

// What the rule knows of one entry.
struct keepFacts {
  size_t bytes = 0;    // its JSON text and the separator
  uint32_t batch = 0;  // 0: none; equal numbers name the same batch
  bool unstarted = false;
  bool stays = false;    // the newest entry, or an open uncertain outcome
  bool repeat = false;   // an open uncertain outcome between the first and the latest
  bool running = false;  // a result of a batch that runs now
};

// Which entries the rule drops (true), the journal newest first. The
// results that only the bounds of entries and bytes drop (those the 200
// entries and the batches' tails would keep) are counted in `boundDrops`:
// the user is told of them.
std::vector<bool> journalDrops(const std::vector<keepFacts>& facts, size_t* boundDrops = nullptr);

// Finds the open uncertain outcomes that stay; fed the journal newest first.
class openUncertain {
 public:
  // The entry at `index` (one more than the last one fed).
  void see(size_t index, const DesktopEntry& entry);
  // The indexes of the first and latest open uncertain outcome of each
  // protocol and operation.
  std::vector<size_t> staying() const;
  // The indexes of the open uncertain outcomes between those two.
  const std::vector<size_t>& repeats() const { return repeats_; }

 private:
  struct outcomes {
    bool settled = false;  // a certain outcome newer than what follows
    size_t latest = SIZE_MAX;
    size_t first = SIZE_MAX;
  };
  std::unordered_map<std::string, outcomes> byItem_;
  std::vector<size_t> repeats_;
};

// The protocol and operation an entry is an outcome of.
std::string outcomeKey(const DesktopEntry& entry);

// Numbers batch ids: 0 for none, the same number for the same id.
class batchNumbers {
 public:
  uint32_t of(const std::string& batch);

 private:
  std::unordered_map<std::string, uint32_t> numbers_;
};

}  // namespace veltrin::quillon
