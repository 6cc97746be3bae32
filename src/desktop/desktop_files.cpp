#include "desktop/desktop_files.hpp"

#include "core/files.hpp"
#include "quillon/receipts.hpp"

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
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  auto temp = files::CreateTemp(dir, ".quillon-*.json", 0600);
  if (!temp) return Fail(temp.error());
  const std::string tempPath = temp->path();

  Status done = temp->Write(text);
  if (done) done = temp->Sync();
  if (Status closed = temp->Close(); done && !closed) done = closed;
  if (done) done = replaceSyncReceipts(tempPath, path);
  if (!done) {
    // Whatever step failed, the temporary name goes; after a failed rename
    // it still holds the file.
    if (auto removed = files::Remove(tempPath); !removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
      return Fail(errors::Join({done.error(), removed.error()}));
    }
  }
  return done;
}

}  // namespace veltrin::quillon
