/*
 * Creates folders and replaces whole files in them, keeping no state between calls. writeJSONText
 * prepares the parent with makeFolders before the atomic write. makeProfileSubfolder uses
 * makeFolders for the root only, because that one accepts links to folders, and checks the last
 * folder itself.
 */
#include "storage/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"
#include "platform/rooted_dir.hpp"

namespace veltrin::storage {

// Recurses up to the nearest existing folder and creates on the way back: with only "/a" present,
// "/a/b/c" makes "/a/b", then "c".
Status makeFolders(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded, so errno says nothing here and the code is given explicitly.
    return Fail(errors::FromErrno(ENOTDIR, "mkdir", folder));
  }
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(folder.substr(0, slash)); !parent) return parent;
  }
  // Another process may create the folder after the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", folder));
  return {};
}

Status makeProfileSubfolder(const std::string& root, std::string_view name) {
  if (auto made = makeFolders(root); !made) return made;
  const std::string path = root + "/" + std::string(name);
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", root));
  files::File folder(fd, root);
  // EEXIST may also mean a file or a link; the check below decides.
  if (::mkdirat(fd, std::string(name).c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(errors::FromErrno("mkdir", path));
  }
  struct stat st {};
  if (::fstatat(fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(errors::FromErrno("lstat", path));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(platform::OccupiedError(path));
  return {};
}

bool isJSONWriteTemporary(std::string_view name, std::string_view tempPattern) {
  const size_t star = tempPattern.find('*');
  const std::string_view prefix = tempPattern.substr(0, star), suffix = tempPattern.substr(star + 1);
  // Strictly longer, so the random part is not empty: ".write-.json" (7 + 5 = 12) fails,
  // ".write-7.json" passes. The pattern must contain "*".
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

Status writeJSONText(const std::string& path, std::string_view text, bool flush, std::string_view tempPattern) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeFolders(path.substr(0, slash)); !made) return made;
  }
  return files::WriteFileAtomic(path, text, tempPattern, files::ReplaceOptions{.sync = flush});
}

}  // namespace veltrin::storage
