// Cross-process exclusive lock on byte 0 of a named lock file.
//
// Linux open-file-description locks (F_OFD_SETLK): the lock belongs to the
// open file, so a second Open of the same path in this process conflicts
// with the first, child processes do not inherit it (close-on-exec), and the
// end of the holding process releases it. The lock file is created when
// missing (mode 0600), never read, written or deleted; it is opened without
// following a link and must be a regular file owned by this user.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::filelock {

// The byte is held by another open file: "файл уже заблокирован".
extern const Error ErrBusy;

// Holds the lock file open; releasing closes it, which releases the lock.
// Releasing again does nothing; destroying an unreleased Release releases.
class Release {
 public:
  Release() = default;
  explicit Release(files::File file) : file_(std::move(file)) {}
  Release(Release&&) noexcept = default;
  Release& operator=(Release&& other) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  // Closes the lock file (errors of closing are ignored).
  void operator()();
  bool Held() const { return file_.IsOpen(); }

 private:
  files::File file_;
};

// Opens `path` for reading and writing (creating it with mode 0600) and
// takes the exclusive lock on its first byte at once: a held byte gives
// ErrBusy. A link at `path` gives ELOOP ("open <path>: too many levels of
// symbolic links"), anything but a regular file files::ErrNotRegular, a file
// of another owner errors::ErrPermission; such failures, like every open
// failure, are never ErrBusy. On failure nothing stays open.
Result<Release> Open(const std::string& path);

// Open of the file `name` (one path component) in the open folder `dir`,
// so that the lock file is the one inside that very folder whatever its
// path now leads to; errors name it as dir.path() + "/" + name.
Result<Release> OpenAt(const files::File& dir, const std::string& name);

// Open, waiting while the byte is held: tries again after growing pauses
// (1 ms doubling up to 100 ms) until the lock is taken or `ctx` ends, which
// gives ctx's error, so a stuck holder can be waited out by cancelling.
Result<Release> Open(const Context& ctx, const std::string& path);

}  // namespace veltrin::filelock
