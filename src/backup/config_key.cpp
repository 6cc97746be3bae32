/*
 * Turns a pasted setup key into a server address and access code, and loads the cipher key that
 * opens it. Decoding is a chain in which each stage feeds the next: trimming, outer base64,
 * splitting off the IV, inner base64, AES, padding, JSON, server address. A rejection at any stage
 * gives the same refusedKey error, so a caller can't tell which one failed. The cipher key is
 * loaded separately, from a file that is judged by its open descriptor before a byte of it is
 * used.
 */
#include "backup/config_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "backup/harbrix_client.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace veltrin::backup {

const Error errConfigKey("некорректный ключ конфигурации Harbrix Sync");

namespace {

// Counted in bytes after trimming; a text of exactly 16384 still passes.
constexpr size_t kMaxKeyText = 16384;

// The namespace is closed after this type because the json::Record specialisation must stand
// outside veltrin::backup, and it has to come before DecodeConfigKey unmarshals into the type.
struct plainKey {
  std::string domain;
  std::string key;
};

}  // namespace
}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::plainKey> {
  using T = veltrin::backup::plainKey;
  static constexpr auto fields = std::tuple{json::Field{"domain", &T::domain}, json::Field{"key", &T::key}};
};

namespace veltrin::backup {

namespace {

// AES-256-CBC without padding; nullopt on any failure.
std::optional<std::string> decipher(std::string_view cipherKey, std::string_view iv, std::string_view data) {
  // OpenSSL gets bare pointers and reads 32 and 16 bytes from them, so shorter views would be read
  // past their end.
  if (cipherKey.size() != 32 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(cipherKey.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, k, v) != 1) return std::nullopt;
  // With padding on, EVP_DecryptFinal_ex would strip the last bytes itself; DecodeConfigKey checks
  // and removes them instead.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes; the
  // resize below cuts them off.
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

namespace {

// What a person who pasted a setup key is told, whatever was wrong with it.
Error refusedKey() {
  return errors::WithUserText(errConfigKey, "ключ установки Harbrix недействителен",
                              "Скопируйте ключ установки заново из Veltrin на сервере лаборатории и вставьте его "
                              "целиком.");
}

}  // namespace

Result<configKey> DecodeConfigKey(std::string_view key, std::string_view cipherKey) {
  std::string_view text = text::TrimSpace(key);
  if (text.size() > kMaxKeyText) return Fail(refusedKey());
  auto outer = base64::Decode(text);
  // At least 17 bytes are needed: the 16 of the IV and something after it to decode.
  if (!outer || outer->size() <= 16) return Fail(refusedKey());
  auto inner = base64::Decode(std::string_view(*outer).substr(16));
  // CBC works on whole 16-byte blocks, so any other length can't be ciphertext.
  if (!inner || inner->empty() || inner->size() % 16 != 0) return Fail(refusedKey());
  auto plain = decipher(cipherKey, std::string_view(*outer).substr(0, 16), *inner);
  if (!plain || plain->empty()) return Fail(refusedKey());
  // PKCS#7: the last byte tells how many bytes to drop, and all of those must hold the same value.
  // A JSON text of 30 bytes ends in two bytes of 2, making 32, and resize brings it back to 30; a
  // text of 32 carries a whole extra block of sixteen bytes of 16. A wrong cipher key usually
  // shows up here or in the JSON step.
  const auto n = static_cast<unsigned char>(plain->back());
  if (n < 1 || n > 16 || n > plain->size() ||
      !std::all_of(plain->end() - n, plain->end(), [n](char c) { return static_cast<unsigned char>(c) == n; })) {
    return Fail(refusedKey());
  }
  plain->resize(plain->size() - n);
  plainKey fields;
  // Trimming only tests for a blank code; the code itself is passed on with its spaces.
  if (!json::Unmarshal(*plain, fields) || text::TrimSpace(fields.key).empty()) return Fail(refusedKey());
  // The plaintext must be an object: a record reads nothing else.
  auto server = parseServer(fields.domain);
  if (!server) return Fail(refusedKey());
  return configKey{.server = std::move(*server), .accessCode = std::move(fields.key)};
}

Result<std::string> readConfigKeyFile(const std::string& path, uid_t owner) {
  auto refused = [&](std::string_view why) {
    return Fail(
        errors::New(fmt::format("файл ключа конфигурации Harbrix Sync {} не может быть использован: {}", path, why)));
  };
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the file type is checked below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    Error err = errors::FromErrno("open", path);
    return Fail(errors::WithCause(
        fmt::format("файл ключа конфигурации Harbrix Sync {} недоступен: {}", path, err.Text()), err));
  }
  files::File file(fd, path);
  struct stat st {};
  // Asking the descriptor, not the path, ties the checks to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refused("не удалось получить сведения о файле");
  if (!S_ISREG(st.st_mode)) return refused("это не обычный файл");
  if (st.st_uid != owner) return refused("владелец файла не root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused("файл доступен для записи другим пользователям");
  // One byte more than the longest valid file (32 characters and a line feed), so a longer file
  // fills all 34 and fails the length check without being read whole.
  std::string data(34, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused("не удалось прочитать файл");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // Only a line feed is dropped: a file ending in CR LF has 34 bytes and is refused.
  if (data.size() == 33 && data.back() == '\n') data.pop_back();
  const bool ok = data.size() == 32 && std::all_of(data.begin(), data.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                  });
  if (!ok) return refused("ключ должен состоять из 32 латинских букв и цифр");
  return data;
}

Result<std::string> installedConfigKey(const platform::KnownFolders& folders) {
  return readConfigKeyFile(folders.ConfigKeyFile());
}

}  // namespace veltrin::backup
