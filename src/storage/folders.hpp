// Folders as the settings name them: resolving a chosen folder through the
// links of its existing part, comparing two folders, and the owner id files
// that mark an archive folder as a profile's.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::storage {

// "/a/./b/../c/" as "/a/c": separators, "." and ".." removed lexically.
std::string cleanFolderText(std::string_view path);

// The path with its existing part resolved through symbolic links. The
// path is examined without following a link; a missing path is its
// resolved parent joined with its last name (the absence itself at "/"); an
// existing one is resolved and must be a folder ("указанный путь должен
// вести к папке"). Other failures come back unchanged.
Result<std::string> resolveFolder(const std::string& path);

// The trimmed value: "" for an empty one, "укажите полный путь к папке
// <label>" for a relative one, else the cleaned path resolved.
Result<std::string> normalizeFolder(std::string_view value, std::string_view label);

// The same text, or the same existing file (volume and file identity, links
// followed); false when either cannot be examined.
bool sameFolder(const std::string& a, const std::string& b);
// Whether `child` or any folder above it, up to "/", is `parent`.
bool containsFolder(const std::string& parent, const std::string& child);
// Either contains the other.
bool overlapFolders(const std::string& a, const std::string& b);

// An owner id file's id. The file is examined without following a link;
// its absence or any other failure comes back unchanged; a file that is not
// a regular file of 1 to 128 bytes holding one JSON string of unpadded
// base32 worth more than 15 bytes gives "не удалось прочитать владельца
// папки архива".
Result<std::string> readOwnerID(const std::string& path);
// Whether `id` is an owner id or archive identity as the program makes them
// (unpadded base32 of the standard alphabet, more than 15 bytes).
bool validOwnerID(std::string_view id);

// Where a file a person chose (an issued set, the archive's transfer file,
// an Excel journal) is written. Root's folder is judged and opened once
// (jobs::openRootSafeFolderFor) and held while the file is written: `path`
// then names the file inside that handle ("/proc/self/fd/<n>/<name>"), so a
// caller that swaps its folder with a link meanwhile cannot steer the write.
// Anyone else writes `chosen` itself.
struct SaveTarget {
  std::string chosen;  // the path the person chose
  std::string path;    // what the writer writes
  files::File folder;  // root's judged folder, held open; empty for anyone else

  // Where the file now lies, its folder resolved through links (for root:
  // where the held folder is now).
  std::string written() const;
  // `err` as the person reads it: the held folder's name put back as chosen.
  Error shown(const Error& err) const;
  std::string shown(const std::string& text) const;
};

// The target for `file`. Root's folder must pass the folder rule for its
// caller; otherwise "root сохраняет файлы только в папки, которые не могут
// изменить другие пользователи: <cause>".
Result<SaveTarget> rootSavesInto(const std::string& file);

// What readOwnerID gives for a file that holds no owner it can read.
extern const Error ErrOwnerIDInvalid;

}  // namespace veltrin::storage
