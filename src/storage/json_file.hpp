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

// Writes `text` as the whole content of `path`: the folder is created with
// its missing parents, then a temporary ".write-<random>.json" beside the
// target is filled, flushed to disk when `flush` is set, closed and moved
// over the target; it is removed when any step fails.
Status writeJSONText(const std::string& path, std::string_view text, bool flush);

// Whether `name` is such a temporary file: a write in progress, or the
// leftover of one cut short.
bool isJSONWriteTemporary(std::string_view name);

// `value` as JSON indented by two spaces, without a final line break.
template <typename T>
Status writeJSONFile(const std::string& path, const T& value, bool flush) {
  auto text = json::Marshal(value, {.indent = true});
  if (!text) return Fail(text.error());
  return writeJSONText(path, *text, flush);
}

}  // namespace veltrin::storage
