// The storage service's JSON file writer: every file of the profile folder
// is written through it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::storage {

// Creates `folder` and its missing parents (mode 0700 for new ones).
Status makeFolders(const std::string& folder);

// Creates the folder `name` (mode 0700) inside the profile folder `root`
// (made first with makeFolders) relative to the opened profile folder, and
// checks through the same handle that it is a folder and no link: a "jobs"
// that leads elsewhere is refused, never followed.
Status makeProfileSubfolder(const std::string& root, std::string_view name);

// The temporary name of the writes below: the random part takes the place
// of "*".
inline constexpr std::string_view kJSONWritePattern = ".write-*.json";

// Writes `text` as the whole content of `path`: the folder is created with
// its missing parents, then a temporary file named by `tempPattern` beside
// the target is filled, flushed to disk when `flush` is set, closed and
// moved over the target; it is removed when any step fails.
Status writeJSONText(const std::string& path, std::string_view text, bool flush,
                     std::string_view tempPattern = kJSONWritePattern);

// Whether `name` is a temporary file of `tempPattern`: a write in progress,
// or the leftover of one cut short.
bool isJSONWriteTemporary(std::string_view name, std::string_view tempPattern = kJSONWritePattern);

// `value` as JSON indented by two spaces, without a final line break.
template <typename T>
Status writeJSONFile(const std::string& path, const T& value, bool flush,
                     std::string_view tempPattern = kJSONWritePattern) {
  auto text = json::Marshal(value, {.indent = true});
  if (!text) return Fail(text.error());
  return writeJSONText(path, *text, flush, tempPattern);
}

}  // namespace veltrin::storage
