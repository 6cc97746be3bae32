#include "desktop/desktop_files.hpp"

#include "core/files.hpp"

namespace veltrin::quillon {

Result<std::optional<std::string>> readDesktopFile(const std::string& path) {
  auto data = files::ReadFile(path, kMaxDesktopFile);
  if (!data) {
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

}  // namespace veltrin::quillon
