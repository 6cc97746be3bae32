// SHA-256 (OpenSSL).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::sha256 {

using Digest = std::array<unsigned char, 32>;

Digest Sum(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string Hex(std::string_view data);
std::string ToHex(const Digest& d);

// Incremental hashing for streams and files.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void Update(std::string_view data);
  // The digest of everything written; the hasher starts over afterwards.
  Digest Finish();
  // The digest of everything written so far; the hasher goes on.
  Digest Peek() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Digest of a whole regular file (files::OpenRead), read in chunks; the
// system error when it cannot be read.
Result<Digest> File(const std::string& path);

}  // namespace veltrin::sha256
