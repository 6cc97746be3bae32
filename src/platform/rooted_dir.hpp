// A folder opened as a handle, and the files and folders below it reached by
// relative paths that can never leave it.
//
// The folder is held as an O_PATH descriptor. Every relative path reaches its
// parent folder through openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so
// neither ".." nor a symbolic link anywhere on the way is followed; the last
// element is then handled by the *at calls without following it. A link (or a
// non-folder) met on the way gives ErrOccupied ("путь {} занят ссылкой или
// объектом другого типа" with the relative path in text::Quote), never a
// detour.
//
// Relative paths are "/"-separated, without empty, "." or ".." elements.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::platform {

// A path of a rooted folder is taken by a link or by an object of another
// kind than the one needed; every such refusal also counts as this sentinel.
extern const Error ErrOccupied;

// "путь {} занят ссылкой или объектом другого типа" with text::Quote(rel).
Error OccupiedError(std::string_view rel);

// What stands at a path, examined without following links.
struct RootedInfo {
  enum class Kind { Regular, Directory, Symlink, Other };
  Kind kind = Kind::Other;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  timespec mtime{};
  mode_t mode = 0;

  bool IsDir() const { return kind == Kind::Directory; }
  bool IsRegular() const { return kind == Kind::Regular; }
  // The same file: the same device and inode number.
  bool SameFile(const RootedInfo& other) const { return dev == other.dev && ino == other.ino; }
};

// A file opened through a RootedDir. Writes and flushes go through the
// folder layer's durable calls.
class RootedFile {
 public:
  RootedFile() = default;
  explicit RootedFile(files::File file) : file_(std::move(file)) {}

  int fd() const { return file_.fd(); }
  bool IsOpen() const { return file_.IsOpen(); }
  // The path relative to the rooted folder, for messages.
  const std::string& path() const { return file_.path(); }

  // Up to out.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<char> out);
  Status Write(std::string_view data);  // all of it, or the error
  Status Sync();
  Status Close();
  Result<RootedInfo> Stat() const;
  // Access and modification time.
  Status SetTimes(timespec atime, timespec mtime);

 private:
  files::File file_;
};

class RootedDir {
 public:
  RootedDir() = default;

  // Opens the folder at `path` (an absolute path; links on the way to it are
  // the caller's choice and are followed).
  static Result<RootedDir> Open(const std::string& path);
  // The folder a caller opened and judged on its own (an O_PATH or read
  // descriptor of a folder), named `path` in messages.
  static RootedDir Adopt(files::File dir, std::string path) { return RootedDir(std::move(dir), std::move(path)); }

  const std::string& path() const { return path_; }
  bool IsOpen() const { return dir_.IsOpen(); }
  // The folder's O_PATH descriptor, for *at calls of the caller's own.
  int fd() const { return dir_.fd(); }

  // What stands at `rel`, or nullopt when nothing does (the path or a folder
  // on its way is absent).
  Result<std::optional<RootedInfo>> Stat(std::string_view rel) const;

  // Opens a regular file for reading. A link, a folder, a FIFO or a device
  // gives ErrOccupied; the open never blocks (O_NONBLOCK until the file is
  // known to be regular).
  Result<RootedFile> OpenRead(std::string_view rel) const;
  // The same, open for reading and writing (for a lock on the file).
  Result<RootedFile> OpenReadWrite(std::string_view rel) const;

  // The names in the folder `rel` ("" for the rooted folder itself), without
  // "." and "..", in no particular order.
  Result<std::vector<std::string>> List(std::string_view rel) const;

  // Creates a new file for writing; an existing entry, a dangling link
  // included, gives errors::ErrExist.
  Result<RootedFile> CreateExclusive(std::string_view rel, mode_t mode) const;

  Status Mkdir(std::string_view rel, mode_t mode) const;
  // The folder `rel` and every missing folder on the way (with `mode`); an
  // existing element must be a real folder (a link gives ErrOccupied).
  Status MakeFolders(std::string_view rel, mode_t mode) const;
  // The folder `rel` below this one as a rooted folder of its own, reached
  // without following any link ("" opens this folder again).
  Result<RootedDir> OpenDir(std::string_view rel) const;
  Status Remove(std::string_view rel) const;     // a file (or a link itself)
  Status RemoveDir(std::string_view rel) const;  // an empty folder
  // Renames `from` to `to`, replacing a file at `to`.
  Status Rename(std::string_view from, std::string_view to) const;
  // A hard link `to` of the file `from` (never of a link's target).
  Status Link(std::string_view from, std::string_view to) const;
  // Flushes the folder `rel` ("" for the rooted folder itself) to disk, so
  // that creations, renames and removals in it are durable.
  Status SyncDir(std::string_view rel) const;

 private:
  RootedDir(files::File dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  Result<RootedFile> openRegular(std::string_view rel, int mode) const;

  files::File dir_;
  std::string path_;
};

}  // namespace veltrin::platform
