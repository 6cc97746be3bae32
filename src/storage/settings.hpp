// The profile's settings file "settings.json": its record, the backup
// profiles it holds, and the helpers that read it, show it to the page and
// write its stored form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "archive/archive_policy.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/data_protector.hpp"

namespace veltrin::storage {

inline constexpr std::string_view kDefaultBackupTime = "03:00";
inline constexpr std::string_view kDefaultSignatureMethod = "veltrin";
inline constexpr int64_t kDefaultFontSize = 14;
// A protected value longer than this reads as no stored code.
inline constexpr size_t kMaxProtectedText = 32768;

// One backup profile. In memory and from the page the access code is plain;
// in the file it is kept only in `accessSecret`.
struct BackupProfile {
  std::string id;
  std::string serverUrl;
  std::string outputDir;
  std::string accessCode;
  std::string accessSecret;
  bool keyStored = false;
  std::string scheduleTime;
  std::string networkLogin;
  std::string networkPassword;  // from the page only, never stored
  bool networkPasswordStored = false;
  bool clearNetworkPassword = false;  // from the page only
  std::string networkSecret;          // the stored network password, protected
  bool legacySyncLock = false;

  // Server, folder and access code are all set.
  bool configured() const { return !serverUrl.empty() && !outputDir.empty() && !accessCode.empty(); }
};

struct Settings {
  std::string edition;  // page view only
  int64_t fontSize = kDefaultFontSize;
  bool archiveEnabled = false;
  bool backupEnabled = false;
  std::string archiveServer;
  std::string archiveFolder;
  std::optional<archive::Policy> archivePolicy = archive::DefaultPolicy();
  std::string archiveDefaultFolder;  // page view only
  std::string archiveActiveFolder;   // page view only
  bool archiveKeyStored = false;
  std::string archiveAccessCode;  // plain; read from older files only
  std::string archiveAccessSecret;
  std::string archiveTspUrl;
  std::string archiveSignatureMethod = std::string(kDefaultSignatureMethod);
  std::string archiveCryptoServer;
  std::string archiveCryptoServerAccessCode;  // plain; read from older files only
  std::string archiveCryptoServerAccessSecret;
  bool archiveCryptoServerKeyStored = false;
  std::string backupServer;
  std::string backupDestination;
  bool backupKeyStored = false;
  std::string backupAccessCode;  // older single-profile files; always written empty
  // Absent (null) and present (a list, even an empty one) are different.
  std::optional<std::vector<BackupProfile>> backupProfiles;
};

// The defaults: font size 14, method "veltrin", the default policy.
Settings defaultSettings();

// The primary profile: id "default", else the first, else none.
const BackupProfile* primaryBackupProfile(const Settings& s);

// Completes the profile list after reading: a list built from the flat keys
// of older files when it is absent, "03:00" for every missing time, and the
// flat keys mirrored from the primary profile.
void loadBackupProfiles(Settings& s);

// The file's own limit on its size.
inline constexpr size_t kMaxSettingsFileBytes = 8u << 20;

// Protects `plain` for storage: the standard Base64 of the data-protection
// blob, in machine scope when `system` is set.
Result<std::string> protectSecret(const platform::DataProtector& protector, std::string_view plain, bool system);

// Opens a protected value; a value over 32,768 characters, bad Base64, an
// empty blob or a blob that does not open is an error.
Result<std::string> unprotectSecret(const platform::DataProtector& protector, std::string_view text);

// Reads a settings file's content over the defaults and repairs it: the
// method, the font size, the page-only folders, the access codes (protected
// keys preferred; a value that cannot be opened reads as no code), the
// profile list and a null policy. "файл настроек повреждён" when it does not
// decode.
Result<Settings> decodeSettings(std::string_view text, const platform::DataProtector* protector);

// The stored form of `s`: edition and the flat backup code emptied, the
// page-only fields and plain keys left out, every access code protected.
Result<Settings> storedSettings(const Settings& s, const platform::DataProtector& protector, bool system);

// The storage editions: the archive alone, the backup alone, or both.
enum class Edition { archive, backup, combined };

// The edition named "archive", "backup" or "combined"; nothing for any other
// name.
std::optional<Edition> ParseEdition(std::string_view name);
// The name the page sees.
std::string_view EditionName(Edition edition);
// Whether the edition has the archive, and the backup.
constexpr bool HasArchive(Edition e) { return e != Edition::backup; }
constexpr bool HasBackup(Edition e) { return e != Edition::archive; }

// The page view of `s` for `edition`, without the archive's active folder:
// the other edition's fields reset, the switches forced, key-stored flags
// set and every secret removed.
Settings publicSettings(Settings s, Edition edition);

// The edition's forcing of the switches: the backup edition turns the
// archive off and the backup on, the archive edition the opposite, the
// combined one keeps them.
void forceEdition(Settings& s, Edition edition);

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::BackupProfile> {
  using T = veltrin::storage::BackupProfile;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"serverUrl", &T::serverUrl},
      json::Field{"outputDir", &T::outputDir},
      json::Field{"accessCode", &T::accessCode, json::OmitEmpty},
      json::Field{"accessSecret", &T::accessSecret, json::OmitEmpty},
      json::Field{"keyStored", &T::keyStored},
      json::Field{"scheduleTime", &T::scheduleTime},
      json::Field{"networkLogin", &T::networkLogin, json::OmitEmpty},
      json::Field{"networkPassword", &T::networkPassword, json::OmitEmpty},
      json::Field{"networkPasswordStored", &T::networkPasswordStored},
      json::Field{"clearNetworkPassword", &T::clearNetworkPassword, json::OmitEmpty},
      json::Field{"networkSecret", &T::networkSecret, json::OmitEmpty},
      json::Field{"legacySyncLock", &T::legacySyncLock, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::Settings> {
  using T = veltrin::storage::Settings;
  static constexpr auto fields = std::tuple{
      json::Field{"edition", &T::edition, json::OmitEmpty},
      json::Field{"fontSize", &T::fontSize},
      json::Field{"archiveEnabled", &T::archiveEnabled},
      json::Field{"backupEnabled", &T::backupEnabled},
      json::Field{"archiveServer", &T::archiveServer},
      json::Field{"archiveFolder", &T::archiveFolder},
      json::Field{"archivePolicy", &T::archivePolicy},
      json::Field{"archiveDefaultFolder", &T::archiveDefaultFolder, json::OmitEmpty},
      json::Field{"archiveActiveFolder", &T::archiveActiveFolder, json::OmitEmpty},
      json::Field{"archiveKeyStored", &T::archiveKeyStored},
      json::Field{"archiveAccessCode", &T::archiveAccessCode, json::OmitEmpty},
      json::Field{"archiveAccessSecret", &T::archiveAccessSecret, json::OmitEmpty},
      json::Field{"archiveTspUrl", &T::archiveTspUrl},
      json::Field{"archiveSignatureMethod", &T::archiveSignatureMethod},
      json::Field{"archiveCryptoServer", &T::archiveCryptoServer},
      json::Field{"archiveCryptoServerAccessCode", &T::archiveCryptoServerAccessCode, json::OmitEmpty},
      json::Field{"archiveCryptoServerAccessSecret", &T::archiveCryptoServerAccessSecret, json::OmitEmpty},
      json::Field{"archiveCryptoServerKeyStored", &T::archiveCryptoServerKeyStored},
      json::Field{"backupServer", &T::backupServer},
      json::Field{"backupDestination", &T::backupDestination},
      json::Field{"backupKeyStored", &T::backupKeyStored},
      json::Field{"backupAccessCode", &T::backupAccessCode, json::OmitEmpty},
      json::Field{"backupProfiles", &T::backupProfiles},
  };
};
