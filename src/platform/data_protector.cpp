/*
 * Seals small secrets into self-describing blobs and opens them again with a key file chosen by
 * scope. Protect checks the scope, gets the key through KeyForProtect (which may create it), then
 * writes the header and encrypts behind it. Unprotect walks the same layout backwards: format,
 * scope, folder, key, key id, and decryption last. Both reach the key through OpenKeyFolder and
 * ReadKey, so the ownership and mode checks apply on every use. The key is read afresh for each
 * call and wiped when its Key object is destroyed.
 */
#include "platform/data_protector.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"

namespace veltrin::platform {

const Error ErrCannotUnprotect("защищённые данные не открываются на этом компьютере");

namespace {

constexpr std::string_view kMagic = "VDPB";
constexpr uint8_t kVersion = 1;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKeyIDBytes = 8;
// 4 + 2 + 8 + 24 = 38 bytes: magic at 0, version at 4, scope at 5, key id at 6, nonce at 14,
// ciphertext from 38.
constexpr size_t kHeaderBytes = kMagic.size() + 2 + kKeyIDBytes + kNonceBytes;
constexpr const char* kKeyIDContext = "veltrin data protection key id";

// ReadKey accepts only files of exactly kKeyBytes, so another value would make existing key files
// unreadable.
static_assert(kKeyBytes == 32);

// The static initialiser runs once even with several threads. sodium_init returns 1 when the
// library was already set up, so only a negative result is a failure.
void EnsureSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no random source: nothing here can work
    return true;
  }();
  (void)ready;
}

// 32 key bytes that are wiped when they go away.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The key file's bytes are the hash key and the fixed context string is the message, so one key
// gives the same id every time. Changing the context would make existing blobs look as if they
// belonged to another key.
std::array<unsigned char, kKeyIDBytes> KeyID(const Key& key) {
  std::array<unsigned char, kKeyIDBytes> id{};
  crypto_generichash(id.data(), id.size(), reinterpret_cast<const unsigned char*>(kKeyIDContext),
                     std::strlen(kKeyIDContext), key.bytes.data(), key.bytes.size());
  return id;
}

// Any value other than Machine maps to the user key, so callers validate the scope first.
const char* KeyFileName(ProtectionScope scope) {
  return scope == ProtectionScope::Machine ? "machine.key" : "user.key";
}

Error KeyError(const std::string& path, std::string_view why) {
  return errors::New("ключ защиты данных " + path + ": " + std::string(why));
}

// The key folder, opened without following a link and judged through the
// descriptor: a folder of the effective user closed to everyone else.
Result<files::File> OpenKeyFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", folder));
  files::File dir(fd, folder);
  auto st = dir.Stat();
  if (!st) return Fail(st.error());
  if (st->st_uid != ::geteuid()) return Fail(KeyError(folder, "папка принадлежит другому пользователю"));
  // Any group or other permission bit is refused: 0750 & 077 leaves 050 and fails, 0700 leaves 0
  // and passes.
  if ((st->st_mode & 077) != 0) return Fail(KeyError(folder, "папка доступна другим пользователям"));
  return dir;
}

// Reads the key file `name` of `dir` and checks it: a regular file (no
// link) of the effective user, mode 0600, exactly 32 bytes. A missing file
// gives the system error (ErrNotExist).
Result<std::unique_ptr<Key>> ReadKey(const files::File& dir, const char* name) {
  const std::string path = dir.path() + "/" + name;
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular-file check below
  // then rejects it. With O_NOFOLLOW a symbolic link fails with ELOOP.
  int fd = ::openat(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(KeyError(path, "ожидался обычный файл, а не ссылка"));
    return Fail(errors::FromErrno("open", path));
  }
  files::File file(fd, path);
  auto st = file.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(KeyError(path, "ожидался обычный файл"));
  if (st->st_uid != ::geteuid()) return Fail(KeyError(path, "файл принадлежит другому пользователю"));
  // The comparison is exact and includes the setuid, setgid and sticky bits, so even the stricter
  // 0400 is refused.
  if ((st->st_mode & 07777) != 0600) return Fail(KeyError(path, "права доступа должны быть 0600"));
  if (st->st_size != static_cast<off_t>(kKeyBytes)) return Fail(KeyError(path, "неверный размер ключа"));
  auto key = std::make_unique<Key>();
  if (auto r = files::ReadAt(fd, key->bytes.data(), key->bytes.size(), 0, path); !r) return Fail(r.error());
  return key;
}

// The key of `scope`, created when missing. Creation writes 32 random bytes
// to an exclusive temporary file and links it to the final name; when
// another process linked its key first, that key is the one used.
Result<std::unique_ptr<Key>> KeyForProtect(const std::string& folder, ProtectionScope scope) {
  // Makes one level only, so the parent must exist. A folder that is already there is accepted
  // here but still has to pass the checks in OpenKeyFolder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", folder));
  auto dir = OpenKeyFolder(folder);
  if (!dir) return Fail(dir.error());
  const char* name = KeyFileName(scope);
  auto key = ReadKey(*dir, name);
  // Only a missing file leads on to creation. A key that fails a check is returned as an error,
  // because replacing it would leave every blob sealed under it unopenable.
  if (key || !errors::Is(key.error(), errors::ErrNotExist)) return key;

  const std::string tmp = files::TempName(".key-");
  const std::string tmp_path = folder + "/" + tmp;
  // The temporary file sits in the key folder itself, since a hard link cannot cross file systems.
  int fd = ::openat(dir->fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno("open", tmp_path));
  files::File file(fd, tmp_path);
  // Removes the temporary name on every way out; after a successful link the key stays under its
  // final name. It is declared after `dir`, so the descriptor is still open when it runs.
  struct Cleanup {
    int dirfd;
    std::string name;
    ~Cleanup() { ::unlinkat(dirfd, name.c_str(), 0); }
  } cleanup{dir->fd(), tmp};
  // The umask can take bits away from the mode given to openat, and ReadKey insists on exactly
  // 0600.
  if (::fchmod(fd, 0600) != 0) return Fail(errors::FromErrno("chmod", tmp_path));
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  if (auto w = file.Write(std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size()));
      !w) {
    return Fail(w.error());
  }
  // Synced before the link, so that the final name does not appear for a key whose bytes could
  // still be lost in a crash.
  if (auto s = file.Sync(); !s) return Fail(s.error());
  if (auto c = file.Close(); !c) return Fail(c.error());
  // Unlike a rename, linkat never replaces an existing name. EEXIST means another process won, and
  // its key must stand.
  if (::linkat(dir->fd(), tmp.c_str(), dir->fd(), name, 0) != 0 && errno != EEXIST) {
    return Fail(errors::FromErrno("link", folder + "/" + name));
  }
  // Makes the new directory entry durable before any blob depends on the key.
  if (::fsync(dir->fd()) != 0) return Fail(errors::FromErrno("fsync", folder));
  // Read back by name instead of returning `fresh`, which is the wrong key when another process
  // linked first.
  return ReadKey(*dir, name);
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped first, since the move assignment would release its buffer without
    // clearing it.
    Wipe();
    bytes_ = std::move(other.bytes_);  // a vector hands over its buffer: nothing stays behind
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::Truncate(size_t size) {
  if (size >= bytes_.size()) return;
  // Wiped before the resize, which only shortens the vector and leaves the old bytes in its
  // buffer. Cutting 5 bytes to 3 zeroes bytes 3 and 4.
  sodium_memzero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void SecretBytes::Wipe() {
  // Must come before clear(), after which the size is 0 and nothing would be overwritten.
  if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Only works out the paths; no folder is created or checked until a secret is sealed or opened.
Result<DataProtector> DataProtector::For(const KnownFolders& known) {
  auto home = known.Home();
  if (!home) return Fail(home.error());
  return DataProtector(Folders{*home + "/.veltrin-keys", known.ProgramData() + "/VeltrinKeys"});
}

Result<std::string> DataProtector::Protect(std::string_view plain, ProtectionScope scope) const {
  EnsureSodium();
  // The enum can carry any byte value through a cast, so unknown scopes are refused before they
  // reach the header.
  if (scope != ProtectionScope::User && scope != ProtectionScope::Machine) return Fail("неизвестная область защиты");
  if (scope == ProtectionScope::Machine && ::geteuid() != 0) {
    return Fail("ключ компьютера доступен только администратору");
  }
  const std::string& folder = scope == ProtectionScope::Machine ? folders_.machine : folders_.user;
  // A relative path would make the key depend on the current working folder.
  if (folder.empty() || folder.front() != '/') return Fail("папка ключа защиты данных не определена");
  auto key = KeyForProtect(folder, scope);
  if (!key) {
    // The key's folder is the program's own: no other folder can be chosen.
    const int code = errors::ErrnoOf(key.error());
    if (code != EACCES && code != EPERM) return Fail(key.error());
    return Fail(errors::WithRemedy(key.error(), "Ключ защиты хранится в папке " + text::Quote(folder) +
                                                    ": попросите администратора вернуть вам права на неё."));
  }

  std::string blob;
  blob.reserve(kHeaderBytes + plain.size() + kTagBytes);
  blob.append(kMagic);
  blob.push_back(static_cast<char>(kVersion));
  blob.push_back(static_cast<char>(scope));
  const auto id = KeyID(**key);
  blob.append(reinterpret_cast<const char*>(id.data()), id.size());
  // The key is reused for many blobs, so each needs a nonce of its own. Sealing the same text
  // twice therefore gives different blobs.
  std::array<unsigned char, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // Grown to full size before `out` is taken, because a later reallocation would leave that
  // pointer dangling. A 10-byte secret gives 38 + 10 + 16 = 64 bytes.
  blob.resize(kHeaderBytes + plain.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(blob.data()) + kHeaderBytes;
  unsigned long long written = 0;
  // The header goes in as associated data: it stays readable, but changing any byte of it, the
  // scope included, makes decryption fail.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(blob.data()),
                                             kHeaderBytes, nullptr, nonce.data(), (*key)->bytes.data());
  blob.resize(kHeaderBytes + written);
  return blob;
}

Result<SecretBytes> DataProtector::Unprotect(std::string_view blob) const {
  EnsureSodium();
  // The smallest blob is 38 + 16 = 54 bytes, which holds an empty secret. Testing the size first
  // keeps the fixed offsets and the subtraction of the tag below in range.
  if (blob.size() < kHeaderBytes + kTagBytes || blob.substr(0, kMagic.size()) != kMagic ||
      static_cast<uint8_t>(blob[kMagic.size()]) != kVersion) {
    return Fail(ErrCannotUnprotect);
  }
  const auto scope = static_cast<ProtectionScope>(static_cast<uint8_t>(blob[kMagic.size() + 1]));
  if (scope != ProtectionScope::User && scope != ProtectionScope::Machine) return Fail(ErrCannotUnprotect);
  // Only root may hold the machine key; anyone else cannot open such a blob.
  if (scope == ProtectionScope::Machine && ::geteuid() != 0) return Fail(ErrCannotUnprotect);
  const std::string& folder = scope == ProtectionScope::Machine ? folders_.machine : folders_.user;
  if (folder.empty() || folder.front() != '/') return Fail(ErrCannotUnprotect);

  auto dir = OpenKeyFolder(folder);
  if (!dir) {
    // A missing folder means there is no key here, the same answer as a missing key file. Other
    // failures keep their own error so that a damaged setup can be told apart.
    if (errors::Is(dir.error(), errors::ErrNotExist)) return Fail(ErrCannotUnprotect);
    return Fail(dir.error());
  }
  auto key = ReadKey(*dir, KeyFileName(scope));
  if (!key) {
    if (errors::Is(key.error(), errors::ErrNotExist)) return Fail(ErrCannotUnprotect);
    return Fail(key.error());
  }
  const auto id = KeyID(**key);
  if (std::memcmp(id.data(), blob.data() + kMagic.size() + 2, id.size()) != 0) return Fail(ErrCannotUnprotect);

  const auto* header = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = header + kMagic.size() + 2 + kKeyIDBytes;
  const std::string_view sealed = blob.substr(kHeaderBytes);
  SecretBytes plain(sealed.size() - kTagBytes);  // wiped on every path
  unsigned long long written = 0;
  // Authenticates the header and the ciphertext together; on failure `plain` is discarded and
  // wiped.
  int r = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr,
                                                     reinterpret_cast<const unsigned char*>(sealed.data()),
                                                     sealed.size(), header, kHeaderBytes, nonce, (*key)->bytes.data());
  if (r != 0 || written != plain.size()) return Fail(ErrCannotUnprotect);
  return plain;
}

}  // namespace veltrin::platform
