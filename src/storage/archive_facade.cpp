// The small pure helpers of the archive methods: the names of issued files,
// the acting employee, the enhancement target of the settings.
#include "storage/archive_facade.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

#include "core/text.hpp"

namespace veltrin::storage {

// Forms ZIP names from a moment and a protocol number, finds the acting account, cuts text at code
// point boundaries and picks the enhancement endpoint from the settings. The functions share no
// mutable state and need no call order; both name builders take their time part from stamp.
const Error errArchiveDisabled("электронный архив выключен на этом компьютере");

namespace {

bool forbiddenNameRune(char32_t r) {
  switch (r) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return r < 0x20;
  }
}

// Fixed-width fields make names sort by local time: 5 March 2024, 09:07:02 gives
// "20240305-090702".
std::string stamp(const Moment& at) {
  const auto f = at.Local().Civil();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

}  // namespace

std::string localActor() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the account has no entry, so both are checked.
  // The strings of pw point into buf, which must outlive them.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    std::string name(text::TrimSpace(found->pw_name));
    if (!name.empty()) return name;
  }
  return "Локальный пользователь";
}

// Replacement comes before trimming: " 12/3." becomes " 12_3.", then "12_3". A number of only dots
// and spaces leaves that part empty.
std::string bundleName(std::string_view number, int64_t version, const Moment& at) {
  std::string cleaned;
  for (std::string_view rest = number; !rest.empty();) {
    auto d = text::DecodeRune(rest);
    if (forbiddenNameRune(d.rune)) {
      cleaned += '_';
    } else {
      cleaned.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  std::string_view t = cleaned;
  while (!t.empty() && (t.front() == '.' || t.front() == ' ')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
  return fmt::format("Протокол-{}-v{}-{}.zip", t, version, stamp(at));
}

std::string transferName(const Moment& at) { return fmt::format("Архив-Veltrin-{}.zip", stamp(at)); }

std::string cutToBytes(std::string_view text, size_t limit) {
  size_t used = 0;
  for (std::string_view rest = text; !rest.empty();) {
    auto d = text::DecodeRune(rest);
    // With two-byte letters and a limit of 5, the third would reach 6, so 4 bytes are kept.
    if (used + d.size > limit) break;
    used += d.size;
    rest.remove_prefix(d.size);
  }
  return std::string(text.substr(0, used));
}

Result<enhancementEndpoint> enhancementTarget(const Settings& s) {
  if (s.archiveSignatureMethod == "local") {
    if (s.archiveTspUrl.empty()) return Fail(Error("укажите адрес службы меток времени в настройках архива"));
    // An empty endpoint is the success value here; "local" needs only the time-stamp address.
    return enhancementEndpoint{};
  }
  if (s.archiveSignatureMethod == "custom") {
    if (s.archiveCryptoServer.empty() || s.archiveCryptoServerAccessCode.empty()) {
      return Fail(Error("укажите адрес и код доступа к своему КриптоСерверу в настройках архива"));
    }
    return enhancementEndpoint{s.archiveCryptoServer, s.archiveCryptoServerAccessCode};
  }
  if (s.archiveSignatureMethod == "veltrin") {
    if (s.archiveServer.empty() || s.archiveAccessCode.empty()) {
      return Fail(Error("подключите электронный архив к серверу Veltrin"));
    }
    return enhancementEndpoint{s.archiveServer + "/api/laboratory/protocols/archivesync", s.archiveAccessCode};
  }
  // An empty or unknown method ends here, with no default chosen.
  return Fail(Error("выберите способ усиления подписи в настройках архива"));
}

}  // namespace veltrin::storage
