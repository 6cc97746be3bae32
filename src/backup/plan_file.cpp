#include "backup/plan_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/random.hpp"

namespace veltrin::backup {

namespace detail {

Result<files::File> newPlanFileIn(const std::string& dir, std::string_view shortName, bool unnamed) {
  const std::string label = fmt::format("{}/veltrin-backup-{}", dir, shortName);
  if (unnamed) {
    // O_EXCL keeps the file from ever being linked into the folder.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return files::File(fd, label);
    // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
    if (errno != EOPNOTSUPP && errno != EISDIR) return Fail(errors::FromErrno("open", label));
  }
  const std::string name = fmt::format("{}-{}", label, random::Base32ID());
  const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno("open", name));
  files::File file(fd, label);
  if (::unlink(name.c_str()) != 0) return Fail(errors::FromErrno("remove", name));
  return file;
}

}  // namespace detail

Result<files::File> newPlanFile(std::string_view shortName, const platform::KnownFolders& folders) {
  return detail::newPlanFileIn(folders.Temp(), shortName, true);
}

}  // namespace veltrin::backup
