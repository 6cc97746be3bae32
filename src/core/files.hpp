// Files: atomic replacement, exclusive creation, transient names, whole-file
// reads and the Linux moves (without replace; with replace and write-through).
//
// Every failure is a system error from errors::FromErrno ("open /p: no such
// file or directory"), so errors::Is(err, errors::ErrNotExist / ErrExist /
// ErrPermission) works through any wrapping; failures that meet (writing and
// then closing, removing a temporary) are joined.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::files {

// A read beyond the caller's limit ("file too large").
extern const Error ErrTooLarge;

// An open file descriptor that is closed when the object goes away.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

  Status Write(std::string_view data);  // all of it, or the error
  Status Sync();                        // fsync
  Status Close();                       // the close error; later calls do nothing

 private:
  int fd_ = -1;
  std::string path_;
};

// `pattern` with its last "*" replaced by 32 random lower-case hex digits, or
// with them appended when there is no "*" (".event-" -> ".event-3f9a...",
// ".quillon-*.json" -> ".quillon-3f9a....json").
std::string TempName(std::string_view pattern);

// A new file dir/TempName(pattern), created exclusively with `mode`, open
// for writing. The caller removes it on failure.
Result<File> CreateTemp(const std::string& dir, std::string_view pattern, mode_t mode = 0600);

// Creates `path` exclusively, open for writing: fails with ErrExist when
// anything is there, a symbolic link (even a dangling one) included; never
// follows links. Close-on-exec.
Result<File> CreateExclusive(const std::string& path, mode_t mode = 0600);

struct ReplaceOptions {
  // fsync the file before the rename and the folder after it; progress files
  // that are rewritten every second turn this off.
  bool sync = true;
  mode_t mode = 0600;
};

// Replaces `target` atomically: a temporary file named from `tempPattern`
// (see TempName) is created in the target's folder, `write` fills it, it is
// flushed to disk, closed and renamed over `target`, and the folder is
// flushed. On every failure the temporary file is removed and the target is
// left as it was.
Status ReplaceFile(const std::string& target, std::string_view tempPattern,
                   const std::function<Status(File&)>& write, ReplaceOptions opts = {});

// ReplaceFile with the given content.
Status WriteFileAtomic(const std::string& target, std::string_view data, std::string_view tempPattern,
                       ReplaceOptions opts = {});

// The whole file.
Result<std::string> ReadFile(const std::string& path);
// The whole file if it holds at most `limit` bytes, else ErrTooLarge
// ("read <path>: file too large").
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Renames `from` (a file or a folder) to `to` only when `to` does not exist
// (renameat2 with RENAME_NOREPLACE), with write-through: the folders of both
// are flushed after the rename. An existing `to` gives ErrExist.
Status MoveNoReplace(const std::string& from, const std::string& to);

// Renames `from` over `to` with write-through: `from` is flushed to disk
// first and the folder of `to` after the rename.
Status MoveReplace(const std::string& from, const std::string& to);

// fsync of a folder, so that renames and creations in it are durable.
Status SyncDir(const std::string& dir);

}  // namespace veltrin::files
