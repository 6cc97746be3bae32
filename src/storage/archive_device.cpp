// Archive device identity: the profile keeps one random seed in
// "archive-device.json" (protected; older files hold it in the clear as 64
// lower-case hex digits), and the token for a server is HMAC-SHA256 keyed
// by the seed over kDeviceTokenLabel and the lower-cased server address.
#include "storage/archive_device.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/base64.hpp"
#include "core/device_token.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "storage/archive_service.hpp"
#include <fmt/format.h>

#include "core/quote.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {
namespace {

// Turns one stored seed into the device record for a server. The public method calls
// readArchiveDevice, which loads the seed, or makes and stores it on first use, then passes it to
// deviceToken and pairs the token with the cleaned host name. The seed must be on disk before a
// token made from it is given out, as the next call derives its token from the file again. Nothing
// is cached between calls; the profile file is the only lasting state.
constexpr std::string_view kDeviceFile = "archive-device.json";
constexpr size_t kSeedBytes = 32;
// A quoted Base64 text of at most 32,768 characters.
constexpr size_t kMaxDeviceFileBytes = 32770;
// A limit on where the last character may begin, not on the length in bytes.
constexpr size_t kMaxComputerNameStart = 97;

// kCannotSave covers a new seed that could not be stored, kCannotRead an entry that cannot be
// examined, is no regular file or is too large, and kDamaged a failure in opening, parsing or
// unprotecting it.
constexpr std::string_view kCannotSave = "не удалось сохранить привязку архивного компьютера";
constexpr std::string_view kCannotRead = "не удалось прочитать привязку архивного компьютера";
constexpr std::string_view kDamaged = "привязка архивного компьютера повреждена";

// Wipes a copy of the seed when it goes away.
struct seedBytes {
  std::string bytes;
  ~seedBytes() {
    // A plain memset just before the memory is freed may be dropped by the compiler;
    // explicit_bzero is not.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::string deviceToken(std::string_view seed, std::string_view server) {
  std::string message(kDeviceTokenLabel);
  // Lower-casing makes "Host.example" and "host.example" give one token; without it a change of
  // case in the settings would look like another computer.
  message += text::ToLower(server);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), seed.data(), static_cast<int>(seed.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &size);
  std::string out = hex::Encode(std::string_view(reinterpret_cast<const char*>(mac), size));
  explicit_bzero(mac, sizeof mac);
  return out;
}

std::string archiveComputerNameFrom(std::string_view host) {
  std::string spaced;
  spaced.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    // An undecodable position still advances by at least one byte, so the loop ends; its bytes are
    // copied as they stand.
    text::Decoded d = text::DecodeRune(host.substr(i));
    size_t width = d.size == 0 ? 1 : d.size;
    if (text::IsControl(d.rune)) {
      spaced.push_back(' ');
    } else {
      spaced.append(host.substr(i, width));
    }
    i += width;
  }
  std::string_view trimmed = text::TrimSpace(spaced);
  std::string name;
  for (size_t i = 0; i < trimmed.size();) {
    // The test looks at the start of a character, so none is split: one starting at byte 96 is
    // kept whole, and with four bytes the name reaches 100 bytes.
    if (i >= kMaxComputerNameStart) break;
    text::Decoded d = text::DecodeRune(trimmed.substr(i));
    size_t width = d.size == 0 ? 1 : d.size;
    name.append(trimmed.substr(i, width));
    i += width;
  }
  if (name.empty()) return "Архивный компьютер";
  return name;
}

std::string archiveComputerName() {
  char host[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer is one byte larger than the size passed, so the name ends in NUL even if it
  // was cut. A failed call gives the fallback name.
  if (::gethostname(host, sizeof host - 1) != 0) return archiveComputerNameFrom({});
  return archiveComputerNameFrom(host);
}

Result<archivepull::Device> ArchiveService::archiveDevice(std::string_view server) const {
  auto device = readArchiveDevice(server);
  if (device) return device;
  // A binding that cannot be used is made anew once its file is gone; the
  // laboratory server then sees a new computer.
  return Fail(errors::WithUserText(
      device.error(), "",
      fmt::format("Переименуйте или удалите файл {} в папке профиля: программа создаст новую привязку, и если сервер "
                  "Veltrin не примет этот компьютер, попросите его администратора разрешить компьютер заново.",
                  text::Quote(core_.root_ + "/" + std::string(kDeviceFile)))));
}

// Although const, this may write the profile file: on first use and when a clear seed is found.
Result<archivepull::Device> ArchiveService::readArchiveDevice(std::string_view server) const {
  const std::string path = core_.root_ + "/" + std::string(kDeviceFile);
  const auto scope = core_.backupSystem_ ? platform::ProtectionScope::Machine : platform::ProtectionScope::User;
  auto storeSeed = [&](std::string_view seed) -> Status {
    auto protector = core_.dataProtector();
    if (!protector) return Fail(protector.error());
    auto blob = protector->Protect(seed, scope);
    if (!blob) return Fail(blob.error());
    return writeJSONFile(path, base64::Encode(*blob), true);
  };

  seedBytes seed;
  struct stat st {};
  // lstat sees a link itself, so even a dangling one counts as present and is refused below
  // instead of being taken for a first use.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new seed; making one after another error would change the
    // token for every server.
    if (errno != ENOENT) return Fail(errors::WithCause(std::string(kCannotRead), errors::FromErrno("lstat", path)));
    seed.bytes = random::Bytes(kSeedBytes);
    if (auto stored = storeSeed(seed.bytes); !stored) {
      return Fail(errors::WithCause(std::string(kCannotSave), stored.error()));
    }
  } else {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxDeviceFileBytes) {
      return Fail(std::string(kCannotRead));
    }
    auto file = files::OpenRead(path, {.follow = false});
    if (!file) return Fail(errors::WithCause(std::string(kDamaged), file.error()));
    std::string content;
    // The size limit is given again because the file may have grown since lstat.
    auto read = files::ReadChunks(
        *file,
        [&](std::string_view chunk) -> Status {
          content.append(chunk);
          return {};
        },
        kMaxDeviceFileBytes);
    if (!read) return Fail(errors::WithCause(std::string(kDamaged), read.error()));
    std::string text;
    if (!json::Unmarshal(content, text)) return Fail(std::string(kDamaged));
    // The text's form selects the branch: 64 hex digits are the 32 seed bytes in the clear,
    // anything else is read as Base64 of a protected blob.
    if (ValidDeviceToken(text)) {
      auto decoded = hex::Decode(text);
      if (!decoded) return Fail(std::string(kDamaged));
      seed.bytes = std::move(*decoded);
      // A seed an earlier version kept in the clear is stored protected,
      // with the same value; the tokens stay as they were.
      if (auto stored = storeSeed(seed.bytes); !stored) {
        // Only logged, since the seed is already in memory and the token does not depend on the
        // rewrite.
        LogLine("привязка архивного компьютера не переписана в защищённом виде: " + stored.error().Text());
      }
    } else {
      if (text::CountRunes(text) > kMaxProtectedText) return Fail(std::string(kDamaged));
      auto blob = base64::Decode(text);
      if (!blob || blob->empty()) return Fail(std::string(kDamaged));
      auto protector = core_.dataProtector();
      if (!protector) return Fail(errors::WithCause(std::string(kDamaged), protector.error()));
      auto opened = protector->Unprotect(*blob);
      // A blob that opens to any length but 32 bytes is refused, so no token is keyed by a partial
      // seed.
      if (!opened || opened->size() != kSeedBytes) return Fail(std::string(kDamaged));
      seed.bytes = std::string(opened->view());
    }
    // With an older file both strings hold the seed as hex, which the destructor of seed does not
    // reach.
    explicit_bzero(content.data(), content.size());
    explicit_bzero(text.data(), text.size());
  }
  return archivepull::Device{deviceToken(seed.bytes, server), archiveComputerName()};
}

}  // namespace veltrin::storage
