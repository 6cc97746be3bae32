// The reader and the atomic writer of every JSON file of the quillon data
// folder (settings, update state, journal, stored exchanges).
//
// Reading: the whole file through a 64 MiB limit (more is a read error); a
// missing file is no error and leaves the destination untouched; the JSON is
// decoded leniently (members outside the record ignored).
//
// Writing: compact JSON with "<", ">", "&" escaped and one line feed, into a
// ".quillon-*.json" file (0600) beside the target, flushed, closed and moved
// over the target with write-through; the temporary name never outlives a
// failure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::quillon {

inline constexpr size_t kMaxDesktopFile = size_t(64) << 20;

// The file's bytes, or nullopt when there is none.
Result<std::optional<std::string>> readDesktopFile(const std::string& path);

// Writes `text` as the new content of `path` (the writer's steps above).
Status writeDesktopFile(const std::string& path, std::string_view text);

// Removes what the writer above leaves behind when the process is killed
// mid-write: regular files of this user named ".quillon-", hexadecimal
// digits and ".json", directly in `dir` (nothing else, a link under such a
// name included). Called at start, before anything of the folder is
// written; returns how many went.
Result<size_t> removeWriterLeftovers(const std::string& dir);

template <typename T>
Status syncDesktopRead(const std::string& path, T& destination) {
  auto data = readDesktopFile(path);
  if (!data) return Fail(data.error());
  if (!*data) return {};
  return json::Unmarshal(**data, destination, json::kLenient);
}

template <typename T>
Status syncDesktopWrite(const std::string& path, const T& value) {
  auto text = json::Marshal(value, json::EncodeOptions{.trailingNewline = true});
  if (!text) return Fail(text.error());
  return writeDesktopFile(path, *text);
}

}  // namespace veltrin::quillon
