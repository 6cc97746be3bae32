// Cross-process exclusive lock on byte 0 of a named lock file.
//
// Linux open-file-description locks (F_OFD_SETLK/F_OFD_SETLKW): the lock
// belongs to the open file, so a second Open of the same path in this
// process conflicts with the first, child processes do not inherit it
// (close-on-exec), and the end of the holding process releases it. The lock
// file is created when missing (mode 0600), never read, written or deleted.
#pragma once

#include <string>

#include "core/error.hpp"

namespace veltrin::filelock {

// The byte is held by another open file: "файл уже заблокирован".
extern const Error ErrBusy;

// Holds the lock file open; releasing closes it, which releases the lock.
// Releasing again does nothing; destroying an unreleased Release releases.
class Release {
 public:
  Release() = default;
  explicit Release(int fd) : fd_(fd) {}
  Release(Release&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Release& operator=(Release&& other) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  // Closes the lock file (errors of closing are ignored).
  void operator()();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` for reading and writing (creating it with mode 0600) and
// takes the exclusive lock on its first byte. With `wait` false a held byte
// gives ErrBusy at once; with `wait` true the call blocks until the holder
// releases it (no time-out, no cancellation). An open failure is returned
// as the system reports it ("open <path>: ..."), never as ErrBusy. On failure
// nothing stays open.
Result<Release> Open(const std::string& path, bool wait);

}  // namespace veltrin::filelock
