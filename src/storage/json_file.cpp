#include "storage/json_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.hpp"

namespace veltrin::storage {

Status makeFolders(const std::string& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(errors::FromErrno(ENOTDIR, "mkdir", folder));
  }
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeFolders(folder.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", folder));
  return {};
}

namespace {

// The temporary file's name: the random part takes the place of "*".
constexpr std::string_view kTemporaryPattern = ".write-*.json";
constexpr std::string_view kTemporaryPrefix = kTemporaryPattern.substr(0, kTemporaryPattern.find('*'));
constexpr std::string_view kTemporarySuffix = kTemporaryPattern.substr(kTemporaryPattern.find('*') + 1);

}  // namespace

bool isJSONWriteTemporary(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix);
}

Status writeJSONText(const std::string& path, std::string_view text, bool flush) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makeFolders(path.substr(0, slash)); !made) return made;
  }
  return files::WriteFileAtomic(path, text, kTemporaryPattern, files::ReplaceOptions{.sync = flush});
}

}  // namespace veltrin::storage
