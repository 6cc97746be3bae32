/*
 * Moves whole files between the data folder and memory as plain bytes, with the JSON templates of
 * the header built on top, and clears the temporary files of interrupted writes. writeDesktopFile
 * and writerTempName share one name pattern: if it changes in one place only, leftovers are no
 * longer found.
 */
#include "desktop/desktop_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/files.hpp"

namespace veltrin::quillon {

Result<std::optional<std::string>> readDesktopFile(const std::string& path) {
  auto data = files::ReadFile(path, kMaxDesktopFile);
  if (!data) {
    // Only a missing file becomes an empty optional; other failures are returned, so an unreadable
    // file is not taken for a new one.
    if (errors::Is(data.error(), errors::ErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Status writeDesktopFile(const std::string& path, std::string_view text) {
  // A ".quillon-*.json" file beside the target, written, flushed, closed,
  // renamed over it, the folder flushed; the temporary name never outlives a
  // failure.
  return files::WriteFileAtomic(path, text, ".quillon-*.json");
}

namespace {

constexpr std::string_view kTempPrefix = ".quillon-";
constexpr std::string_view kTempSuffix = ".json";

bool writerTempName(std::string_view name) {
  // ".quillon-.json" alone is 9 + 5 = 14 characters, so 15 is the shortest name with a middle
  // part.
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view middle =
      name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  return std::all_of(middle.begin(), middle.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<size_t> removeWriterLeftovers(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return size_t(0);
    return Fail(errors::FromErrno(ec.value(), "open", dir));
  }
  size_t removed = 0;
  const uid_t self = ::geteuid();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!writerTempName(name)) continue;
    struct stat st {};
    const std::string path = it->path().string();
    // lstat looks at the entry itself, so a link is skipped, not followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (auto gone = files::Remove(path); !gone && !errors::Is(gone.error(), errors::ErrNotExist)) {
      return Fail(gone.error());
    }
    ++removed;
  }
  // A failed increment turns the iterator into the end iterator, so its error shows only after the
  // loop.
  if (ec) return Fail(errors::FromErrno(ec.value(), "readdir", dir));
  return removed;
}

}  // namespace veltrin::quillon
