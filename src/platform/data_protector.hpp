// Data protection of small secrets at rest (access codes, passwords), in the
// scope of the current user or of the machine.
//
// A secret is sealed with XChaCha20-Poly1305 under a 32-byte key kept in a
// file of its own:
//   user scope:    <home>/.veltrin-keys/user.key, in a 0700 folder of the user
//   machine scope: <ProgramData>/VeltrinKeys/machine.key, root only
// The key lives outside every profile folder, so a profile copied to another
// account or computer cannot open its secrets ("another computer"). The home
// folder comes from $HOME or the password database, never from the XDG
// variables, so that the window and a scheduled worker of one user find the
// same key.
//
// Blob layout (the header is the associated data of the seal):
//   magic "VDPB" | version 1 | scope (1 user, 2 machine) | key id (8 bytes)
//   | nonce (24 bytes) | ciphertext with its 16-byte tag
// The key id is the first 8 bytes of a keyed hash of the key: it tells a blob
// of another key without trying it, and says nothing about the key.
//
// Keys are created only by Protect, race-free (an exclusive temporary file
// filled and then linked to the final name: two processes that start at once
// end with one key). Every use checks the key file through one descriptor:
// a regular file, not a link, owned by the effective user, mode 0600 and 32
// bytes long. A key that fails a check is an error and is left untouched;
// it is never replaced by a new one.
//
// Limit: whoever can read both the key file and a blob (a backup of the whole
// home folder, for example) can open the blob.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::platform {

enum class ProtectionScope : uint8_t {
  User = 1,
  Machine = 2,
};

// The blob cannot be opened here: no key, another key, another scope's key
// this process may not read, or not a blob of this format at all.
extern const Error ErrCannotUnprotect;

// Plain bytes that are wiped from memory when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled through data().
  explicit SecretBytes(size_t size) : bytes_(size) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { Wipe(); }

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  // Keeps the first `size` bytes and wipes the rest.
  void Truncate(size_t size);
  void Wipe();

 private:
  std::vector<char> bytes_;
};

class DataProtector {
 public:
  struct Folders {
    std::string user;     // the user key's folder
    std::string machine;  // the machine key's folder
  };

  explicit DataProtector(Folders folders) : folders_(std::move(folders)) {}

  // The folders of `known`: ".veltrin-keys" in the home folder and
  // "VeltrinKeys" in ProgramData.
  static Result<DataProtector> For(const KnownFolders& known);

  const Folders& folders() const { return folders_; }

  // Seals `plain` in `scope`, creating the scope's key when it has none.
  // The machine scope needs an effective uid of 0.
  Result<std::string> Protect(std::string_view plain, ProtectionScope scope) const;

  // Opens a blob of either scope. A blob that does not open gives
  // ErrCannotUnprotect; a damaged key file gives an error of its own.
  // Never creates a key.
  Result<SecretBytes> Unprotect(std::string_view blob) const;

 private:
  Folders folders_;
};

}  // namespace veltrin::platform
