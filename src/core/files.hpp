// Files: the descriptor holder, reading through limits, writing and copying,
// atomic replacement, exclusive creation, transient names and the Linux moves
// (without replace; with replace and write-through).
//
// Every failure is a system error from errors::FromErrno ("open /p: no such
// file or directory"), so errors::Is(err, errors::ErrNotExist / ErrExist /
// ErrPermission) works through any wrapping; failures that meet (writing and
// then closing, removing a temporary) are joined.
//
// Every durable step taken here (create, write, fsync, rename, folder fsync,
// remove) passes the fault seam of core/files_fault.hpp, so crash tests can
// fail or end the process at each of them in turn.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::files {

// A read beyond the caller's limit ("file too large").
extern const Error ErrTooLarge;
// Something other than a regular file where one is read ("not a regular file").
extern const Error ErrNotRegular;
// A file that ends before the bytes asked for ("unexpected end of file").
extern const Error ErrShortRead;

// No limit on a read.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// An open file descriptor that is closed when the object goes away; `path`
// names it in error texts. Every module holds its descriptors in one of
// these.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }

  Status Write(std::string_view data);  // all of it, or the error (WriteAll)
  Status Sync();                        // fsync
  Result<struct stat> Stat() const;     // fstat
  Status Close();                       // the close error; later calls do nothing
  // Gives up the descriptor without closing it.
  int Release();

 private:
  int fd_ = -1;
  std::string path_;
};

struct ReadOptions {
  // Follow a symbolic link at the last component of the path.
  bool follow = true;
};

// Opens `path` for reading, close-on-exec, and judges what was opened through
// the descriptor itself, so nothing can be swapped in between: anything but a
// regular file gives ErrNotRegular ("open <path>: not a regular file"). The
// open never blocks (a FIFO or device is opened non-blocking and refused).
// With `follow` false a link at the last component gives ELOOP.
Result<File> OpenRead(const std::string& path, ReadOptions opts = {});

// Writes all of `data` to `fd`, going on after short writes and EINTR;
// "write <name>: ..." on failure.
Status WriteAll(int fd, std::string_view data, std::string_view name);

// WriteAll for a stream that carries messages, not stored data (no failpoint):
// a socket is written with MSG_NOSIGNAL, so a peer that has gone gives EPIPE
// instead of raising SIGPIPE; any other descriptor is written as WriteAll does.
Status SendAll(int fd, std::string_view data, std::string_view name);

// Exactly `size` bytes at `offset` (pread; EINTR retried) into `buf`; the end
// of the file before that gives ErrShortRead.
Status ReadAt(int fd, void* buf, size_t size, uint64_t offset, std::string_view name);

// One piece of a file being read.
using ChunkFunc = std::function<Status(std::string_view)>;

// Reads `in` from its current position to the end in chunks of up to 64 KiB
// and hands each to `chunk`; a failure of `chunk` ends the read and is
// returned. More than `limit` bytes give ErrTooLarge ("read <path>: file too
// large"): nothing past the limit reaches `chunk`. The number of bytes read.
Result<uint64_t> ReadChunks(const File& in, const ChunkFunc& chunk, uint64_t limit = kNoLimit);

// Copies the rest of `from` to the end of `to` (ReadChunks, then Write),
// showing each chunk to `observe` first when given (to hash the copy). The
// number of bytes copied; more than `limit` gives ErrTooLarge. `to` is
// neither flushed nor closed.
Result<uint64_t> CopyFile(const File& from, File& to, uint64_t limit = kNoLimit,
                          const std::function<void(std::string_view)>& observe = {});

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
Status ReplaceFile(const std::string& target, std::string_view tempPattern, const std::function<Status(File&)>& write,
                   ReplaceOptions opts = {});

// ReplaceFile with the given content.
Status WriteFileAtomic(const std::string& target, std::string_view data, std::string_view tempPattern,
                       ReplaceOptions opts = {});

// The whole of the regular file at `path` (OpenRead) if it holds at most
// `limit` bytes, else ErrTooLarge ("read <path>: file too large"). Decoders
// of files read through here, each with the limit of what it reads.
Result<std::string> ReadFile(const std::string& path, size_t limit);

// Creates the folder `path` with `mode` (reduced by the umask); an existing
// name gives ErrExist.
Status MakeDir(const std::string& path, mode_t mode);

// Creates `path` and every missing folder above it (MakeDir with `mode`);
// folders that exist are left as they are. A name on the way that is not a
// folder gives ENOTDIR.
Status MakeDirs(const std::string& path, mode_t mode);

// A second name `to` for the file `from` (a hard link); never replaces
// anything at `to` (ErrExist).
Status Link(const std::string& from, const std::string& to);

// Removes the file (or the empty folder) `path`; a missing one gives
// ErrNotExist.
Status Remove(const std::string& path);

// Removes `path` and, when it is a folder, everything in it, without
// following links anywhere; a missing `path` is no error. The first failure
// stops the removal and is returned.
Status RemoveAll(const std::string& path);

// The same for the entry `name` of the opened folder `parent`; `path` names
// it in errors.
Status RemoveAllAt(int parent, const std::string& name, const std::string& path);

// The names in the opened folder `dirFd` (left open), without "." and "..",
// sorted; `path` names it in errors.
Result<std::vector<std::string>> NamesAt(int dirFd, const std::string& path);

// Renames `from` (a file or a folder) to `to` only when `to` does not exist
// (renameat2 with RENAME_NOREPLACE), with write-through: the folders of both
// are flushed after the rename. An existing `to` gives ErrExist. Where the
// file system has no such flag (FUSE: ntfs-3g, exfat-fuse; NFS), a file is
// linked to `to` and unlinked from `from` (a run that ended between the two
// is finished by the next move of the same names), and a folder, or a file
// where there are no hard links, is renamed once `to` is seen free, under a
// lock that every process moving into that folder this way takes (a lock
// file ".veltrin-move.lock" there, removed by its holder as it lets go; a
// name there that is no regular file, or one this user cannot open, fails
// the move as "lock <path>: ..."). A folder renamed there can replace
// nothing but an empty folder.
Status MoveNoReplace(const std::string& from, const std::string& to);

// The name of that lock file; one is left only by a process that ended
// while holding it.
inline constexpr std::string_view kMoveLockName = ".veltrin-move.lock";

// Renames `from` over `to` with write-through: `from` is flushed to disk
// first and the folder of `to` after the rename.
Status MoveReplace(const std::string& from, const std::string& to);

// fsync of a folder, so that renames and creations in it are durable.
Status SyncDir(const std::string& dir);

}  // namespace veltrin::files
