#include "quillon/disk_failure.hpp"

#include <cerrno>

namespace veltrin::quillon {

std::string folderWriteFailure(std::string_view what, const Error& err, std::string_view folder) {
  const int code = errors::ErrnoOf(err);
  std::string_view remedy;
  switch (code) {
    case ENOSPC: remedy = "Освободите место на этом диске."; break;
    case EDQUOT: remedy = "Освободите место на этом диске или попросите администратора увеличить квоту."; break;
    case EROFS: remedy = "Сделайте диск доступным для записи."; break;
    case EIO: remedy = "Проверьте диск."; break;
    // A file too big is a limit of the process or the file system, not a
    // state of the disk a person can change.
    default: return std::string(what);
  }
  // Only a failure at a path inside the folder is the folder's disk.
  if (folder.empty() || !errors::FailedInside(err, folder)) return std::string(what);
  const Error shown = errors::WithRemedy(errors::FromErrno(code, "write", folder), std::string(remedy));
  std::string out(what);
  out += ": ";
  out += errors::UserText(shown);
  return out;
}

}  // namespace veltrin::quillon
