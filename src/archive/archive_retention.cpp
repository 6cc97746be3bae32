/*
 * Keeps the retention period set by hand in its own JSON file beside a set's record, together with
 * the bases given earlier. SetRetention checks the input, locks the set's revision, confirms that
 * the set is still live, folds the previous basis into the history and replaces the file through a
 * temporary one. withRetention later lays the stored period over an entry. The history is built by
 * recentFormValues, which merges values by suggestionKey and bounds their number.
 */
#include "archive/archive_retention.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

// Takes one word per round from the front of the view, so leading, trailing and repeated white
// space leaves no trace: "  Order   12 " gives "order 12". White space alone gives an empty key.
std::string suggestionKey(std::string_view value) {
  std::string joined;
  while (!value.empty()) {
    // Skip white space, then take one word.
    text::Decoded d = text::DecodeRune(value);
    if (text::IsSpace(d.rune)) {
      value.remove_prefix(d.size);
      continue;
    }
    size_t end = 0;
    while (end < value.size()) {
      text::Decoded w = text::DecodeRune(value.substr(end));
      if (text::IsSpace(w.rune)) break;
      end += w.size;
    }
    if (!joined.empty()) joined.push_back(' ');
    joined.append(value.substr(0, end));
    value.remove_prefix(end);
  }
  return text::ToLower(joined);
}

void recentFormValues::add(std::string_view value, const Moment& at, size_t limit) {
  value = text::TrimSpace(value);
  if (!validText(value, limit) || at.IsZero()) return;
  item fresh{{std::string(value), at}, suggestionKey(value)};
  auto same = std::find_if(list_.begin(), list_.end(), [&](const item& i) { return i.key == fresh.key; });
  if (same != list_.end()) {
    // A late call with an older time must not displace the newer form. At equal times the smaller
    // form stays, so the order of calls doesn't matter: with "Order 5" stored, "order 5" of the
    // same moment is dropped, as O sorts before o.
    if (at < same->s.At) return;
    if (at == same->s.At && same->s.Value <= fresh.s.Value) return;
    list_.erase(same);
  }
  auto before = [](const item& a, const item& b) {
    if (a.s.At != b.s.At) return a.s.At > b.s.At;
    return a.key < b.key;
  };
  auto place = std::lower_bound(list_.begin(), list_.end(), fresh, before);
  // A place of 30 means a full list that sorts wholly ahead of the value, so it is dropped; at an
  // earlier place it goes in and the resize below cuts off the last item.
  if (static_cast<size_t>(place - list_.begin()) >= kRecentValues) return;
  list_.insert(place, std::move(fresh));
  if (list_.size() > kRecentValues) list_.resize(kRecentValues);
}

std::vector<formSuggestion> recentFormValues::items() const {
  std::vector<formSuggestion> out;
  out.reserve(list_.size());
  for (const item& i : list_) out.push_back(i.s);
  return out;
}

std::vector<std::string> recentFormValues::values() const {
  std::vector<std::string> out;
  out.reserve(list_.size());
  for (const item& i : list_) out.push_back(i.s.Value);
  return out;
}

bool validDate(std::string_view s) {
  auto d = Date::Parse(s);
  return d && d->Format() == s;
}

// Example: basis A with earlier bases B and C, replaced by b, leaves A and C. B shares its key
// with the new basis, so listing it as an earlier one would repeat the current basis.
std::vector<formSuggestion> basisHistory(const std::optional<retentionDocument>& previous, std::string_view basis) {
  recentFormValues history;
  if (!previous) return {};
  const std::string key = suggestionKey(basis);
  if (suggestionKey(previous->Retention.Basis) != key) {
    history.add(previous->Retention.Basis, previous->Retention.UpdatedAt, kMaxBasisLength);
  }
  for (const formSuggestion& s : previous->PreviousBases.Items) {
    if (suggestionKey(s.Value) != key) history.add(s.Value, s.At, kMaxBasisLength);
  }
  return history.items();
}

namespace {

// The lock file lies outside the set's folder, so removing that folder doesn't take the lock file
// with it. The locks folder is made on demand.
Result<std::string> revisionLockPath(const std::string& root, const Revision& revision) {
  const std::string dir = root + "/" + std::string(kLocksDir);
  if (auto s = makeDirs(dir); !s) return Fail(s.error());
  return dir + "/" + revision.key() + ".lock";
}

}  // namespace

Result<filelock::Release> lockRevision(const Context& ctx, const std::string& root, const Revision& revision) {
  auto path = revisionLockPath(root, revision);
  if (!path) return Fail(path.error());
  return filelock::Open(ctx, *path);
}

Result<filelock::Release> tryLockRevision(const std::string& root, const Revision& revision) {
  auto path = revisionLockPath(root, revision);
  if (!path) return Fail(path.error());
  return filelock::Open(*path);
}

namespace {

std::string retentionPath(const std::string& root, std::string_view id) {
  return root + "/" + std::string(kPackagesDir) + "/" + std::string(id) + "/" + std::string(kRetentionFile);
}

}  // namespace

Result<retentionDocument> readRetention(const std::string& root, std::string_view id) {
  retentionDocument doc;
  if (auto s = readJSON(retentionPath(root, id), doc); !s) return Fail(s.error());
  if (!validRetention(doc.Retention)) {
    return Fail(fmt::format("некорректный срок хранения комплекта {}", text::Quote(id)));
  }
  return doc;
}

Result<Entry> withRetention(const std::string& root, Entry entry) {
  auto doc = readRetention(root, entry.ID);
  if (!doc) {
    // A missing file is the normal case of a set without a manual period and keeps the one from
    // the record. Other failures are passed on, so a damaged file is not taken for a missing one.
    if (errors::Is(doc.error(), errors::ErrNotExist)) return entry;
    return Fail(doc.error());
  }
  entry.Retention = doc->Retention;
  return entry;
}

Status saveLifecycleJSON(const std::string& path, const json::Value& value) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto s = makeDirs(dir); !s) return s;
  auto file = files::CreateTemp(dir, kLifecyclePrefix, kFileMode);
  if (!file) return Fail(file.error());
  const std::string temp = file->path();
  Status saved = writeJSON(*file, value);
  // The target is replaced after the whole value is written, so a failed write leaves the earlier
  // file as it was.
  if (saved) saved = files::MoveReplace(temp, path);
  if (!saved) (void)files::Remove(temp);
  return saved;
}

Result<filelock::Release> Store::LockEntry(std::string_view id) const { return LockEntry(Context::Background(), id); }

// Reads the record first because the lock's name needs its source id, version and number. That
// check precedes the wait, so a caller has to look the set up again once it holds the lock.
Result<filelock::Release> Store::LockEntry(const Context& ctx, std::string_view id) const {
  auto r = root();
  if (!r) return Fail(r.error());
  auto rec = liveRecord(*r, id);
  if (!rec) return Fail(rec.error());
  const Entry& e = rec->Entry;
  return lockRevision(ctx, *r, Revision{e.SourceID, e.Version, e.Number});
}

Result<Retention> Store::SetRetention(std::string_view id, const RetentionRequest& request, std::string_view actor,
                                      const Moment& now) const {
  Retention value{std::string(text::TrimSpace(request.Until)), std::string(text::TrimSpace(request.Basis)),
                  std::string(text::TrimSpace(actor)), now.UTC()};
  if (!validDate(value.Until) || !validText(value.Basis, kMaxBasisLength) || value.Actor.empty() || now.IsZero()) {
    return Fail("укажите дату окончания хранения и основание до 500 символов");
  }
  auto r = root();
  if (!r) return Fail(r.error());
  auto lock = LockEntry(id);
  if (!lock) return Fail(lock.error());
  // The set may have ceased to be live while this call waited for the lock.
  if (auto rec = liveRecord(*r, id); !rec) return Fail(rec.error());

  std::optional<retentionDocument> previous;
  // Read under the lock, so two calls can't build on the same history and lose one of the bases.
  if (auto doc = readRetention(*r, id)) previous = std::move(*doc);
  retentionDocument next{value, {basisHistory(previous, value.Basis)}};
  if (auto s = saveLifecycleJSON(retentionPath(*r, id), next); !s) {
    return Fail(errors::Wrap(s.error(), "сохранение срока хранения"));
  }
  return value;
}

}  // namespace veltrin::archive

namespace veltrin::json {

Result<Value> Codec<archive::retentionBasisHistory>::ToValue(const archive::retentionBasisHistory& h) {
  return json::ToValue(h.Items);
}

Status Codec<archive::retentionBasisHistory>::FromValue(const Value& v, archive::retentionBasisHistory& out) {
  // Reports success even when the history is too long or malformed, because an error would make
  // the retention period beside it unreadable. Parsing goes into a separate list, so a failure
  // halfway leaves the history empty, not partly filled.
  out.Items.clear();
  // Measured in the form the store writes (compact, "<", ">", "&" escaped).
  if (json::Encode(v).size() > archive::kMaxBasisHistoryJSON) return {};
  std::vector<archive::formSuggestion> items;
  if (json::FromValue(v, items, kLenient)) out.Items = std::move(items);
  return {};
}

}  // namespace veltrin::json
