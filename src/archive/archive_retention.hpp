// Retention periods set by hand, the per-revision lock, the atomic save of
// retention and lifecycle records, and the bounded list of recent values
// that the basis history and the form suggestions share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_time.hpp"
#include "core/time.hpp"
#include "filelock/filelock.hpp"

namespace veltrin::archive {

// At most this many recent values are kept in a list.
inline constexpr size_t kRecentValues = 30;
// retention.json's "previousBases" is read only up to this JSON length.
inline constexpr size_t kMaxBasisHistoryJSON = 128 * 1024;

// The page's input for a manual retention period.
struct RetentionRequest {
  std::string Until;
  std::string Basis;
};

// A value typed earlier, with when it was typed.
struct formSuggestion {
  std::string Value;
  Moment At;
};

// The words of `value` (split on Unicode white space) joined by one blank,
// lower-cased: values with the same key are one suggestion.
std::string suggestionKey(std::string_view value);

// At most 30 values, unique by suggestionKey, newest first and at equal
// times by key in ascending byte order.
class recentFormValues {
 public:
  // Adds `value` (trimmed) when it is a text of 1 to `limit` code points
  // without control characters and `at` is set; for an existing key the
  // newer form wins, at equal times the smaller one in byte order.
  void add(std::string_view value, const Moment& at, size_t limit);

  std::vector<formSuggestion> items() const;
  std::vector<std::string> values() const;

 private:
  struct item {
    formSuggestion s;
    std::string key;
  };
  std::vector<item> list_;
};

// The earlier bases of a set, newest first. Read leniently: a JSON value
// longer than 128 KiB or not a list of suggestions reads as an empty list.
struct retentionBasisHistory {
  std::vector<formSuggestion> Items;
};

// packages/<id>/retention.json.
struct retentionDocument {
  archive::Retention Retention;
  retentionBasisHistory PreviousBases;
};

// A real calendar day written YYYY-MM-DD, year 1 or later.
bool validDate(std::string_view text);

// The earlier bases after `previous` is replaced by `basis`: the previous
// basis (unless it is the new one by key) and its own earlier bases.
std::vector<formSuggestion> basisHistory(const std::optional<retentionDocument>& previous, std::string_view basis);

// The lock file locks/<key>.lock of `revision` under `root`, waiting while
// another holds it until `ctx` ends.
Result<filelock::Release> lockRevision(const Context& ctx, const std::string& root, const Revision& revision);
// The same lock taken at once, or filelock::ErrBusy.
Result<filelock::Release> tryLockRevision(const std::string& root, const Revision& revision);

// packages/<id>/retention.json: its own error (absence included), or
// "некорректный срок хранения комплекта {}" with text::Quote(id) when its
// period is invalid.
Result<retentionDocument> readRetention(const std::string& root, std::string_view id);

// `entry` with the manual period in place of the one in its record, when a
// manual period exists.
Result<Entry> withRetention(const std::string& root, Entry entry);

// Writes `value` into a new ".lifecycle-" file beside `path` and moves it
// over `path` with write-through; the temporary file never stays behind.
Status saveLifecycleJSON(const std::string& path, const json::Value& value);

template <typename T>
Status saveLifecycleJSON(const std::string& path, const T& record) {
  auto value = json::ToValue(record);
  if (!value) return Fail(value.error());
  return saveLifecycleJSON(path, *value);
}

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::RetentionRequest> {
  using T = veltrin::archive::RetentionRequest;
  static constexpr auto fields = std::tuple{
      json::Field{"until", &T::Until},
      json::Field{"basis", &T::Basis},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::formSuggestion> {
  using T = veltrin::archive::formSuggestion;
  static constexpr auto fields = std::tuple{
      json::Field{"value", &T::Value},
      json::Field{"at", &T::At},
  };
};

template <>
struct veltrin::json::Codec<veltrin::archive::retentionBasisHistory> {
  static Result<Value> ToValue(const veltrin::archive::retentionBasisHistory& h);
  static Status FromValue(const Value& v, veltrin::archive::retentionBasisHistory& out);
  static bool IsEmpty(const veltrin::archive::retentionBasisHistory& h) { return h.Items.empty(); }
};

template <>
struct veltrin::json::Record<veltrin::archive::retentionDocument> {
  using T = veltrin::archive::retentionDocument;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::Retention},
      json::Field{"previousBases", &T::PreviousBases, json::OmitEmpty},
  };
};
