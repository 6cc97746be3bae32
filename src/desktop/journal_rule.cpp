#include "desktop/journal_rule.hpp"

#include <unordered_set>

#include "desktop/desktop.hpp"
#include "desktop/journal.hpp"

namespace veltrin::quillon {

std::string outcomeKey(const DesktopEntry& e) {
  std::string key = e.Server;
  key += '\n';
  key += e.Command;
  key += '\n';
  if (e.ProtocolID != 0) {
    key += 'p' + std::to_string(e.ProtocolID);
  } else if (e.ExternalID != 0) {
    key += 'x' + std::to_string(e.ExternalID);
  } else {
    key += 's' + e.Subject;
  }
  return key;
}

void openUncertain::see(size_t index, const DesktopEntry& e) {
  if (e.NotStarted) return;  // not an outcome
  if (!e.Uncertain) {
    // A certain outcome settles every older uncertain one of its item.
    byItem_[outcomeKey(e)].settled = true;
    return;
  }
  auto& item = byItem_[outcomeKey(e)];
  if (item.settled) return;
  if (item.latest == SIZE_MAX) {
    item.latest = index;
  } else if (item.first != item.latest) {
    repeats_.push_back(item.first);
  }
  item.first = index;
}

std::vector<size_t> openUncertain::staying() const {
  std::vector<size_t> out;
  for (const auto& [key, item] : byItem_) {
    if (item.latest == SIZE_MAX) continue;
    out.push_back(item.latest);
    if (item.first != item.latest) out.push_back(item.first);
  }
  return out;
}

uint32_t batchNumbers::of(const std::string& batch) {
  if (batch.empty()) return 0;
  auto [it, added] = numbers_.try_emplace(batch, uint32_t(numbers_.size() + 1));
  return it->second;
}

namespace {

bool overBounds(size_t entries, size_t bytes) { return entries > kJournalMaxEntries || bytes > kJournalMaxBytes; }

}  // namespace

std::vector<bool> journalDrops(const std::vector<keepFacts>& f, size_t* boundDrops) {
  const size_t n = f.size();
  std::vector<bool> drop(n, false);
  size_t left = n;
  size_t bytes = 0;
  for (const auto& e : f) bytes += e.bytes;
  const auto dropAt = [&](size_t i) {
    drop[i] = true;
    --left;
    bytes -= f[i].bytes;
  };
  // Repeated uncertain outcomes go whatever the bounds.
  for (size_t i = 1; i < n; ++i) {
    if (f[i].repeat && !f[i].stays) dropAt(i);
  }
  // Past the newest 200, items that never started go first, oldest first,
  // the newest entry too when it is one: an item that never started never
  // pushes an outcome out.
  for (size_t i = n; i > 0 && left > kJournalEntries; --i) {
    if (!drop[i - 1] && f[i - 1].unstarted) dropAt(i - 1);
  }
  if (left > kJournalEntries) {
    // A batch with a result among the newest 200, or still running, keeps
    // everything down to its oldest entry; past that only what stays stays.
    std::unordered_set<uint32_t> keep;
    for (const auto& e : f) {
      if (e.running && e.batch) keep.insert(e.batch);
    }
    size_t first = 0;  // the first entry past the newest 200
    for (size_t seen = 0; first < n && seen < kJournalEntries; ++first) {
      if (drop[first]) continue;
      ++seen;
      if (f[first].batch && !f[first].unstarted) keep.insert(f[first].batch);
    }
    size_t cut = first;
    for (size_t i = n; i > first; --i) {
      if (!drop[i - 1] && f[i - 1].batch && keep.contains(f[i - 1].batch)) {
        cut = i;
        break;
      }
    }
    for (size_t i = cut; i < n; ++i) {
      if (!drop[i] && !f[i].stays) dropAt(i);
    }
  }
  // The bounds of entries and bytes: items that never started first, then
  // settled entries, each oldest first. What stays and a running batch's
  // results stay even when the bounds cannot be met.
  for (size_t i = n; i > 1 && overBounds(left, bytes); --i) {
    if (!drop[i - 1] && f[i - 1].unstarted) dropAt(i - 1);
  }
  for (size_t i = n; i > 1 && overBounds(left, bytes); --i) {
    if (drop[i - 1] || f[i - 1].stays || f[i - 1].running) continue;
    dropAt(i - 1);
    if (boundDrops) ++*boundDrops;
  }
  return drop;
}

}  // namespace veltrin::quillon
