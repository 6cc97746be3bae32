// The transfer from the previous backup product: its configuration
// "config.vl" read and previewed, its profiles imported into the system
// profile, and its schedule taken over by the profiles' own daily tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "jobs/legacy_schedule.hpp"
#include "jobs/system_profile.hpp"
#include "platform/known_folders.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

// A backup profile whose schedule the transfer from the previous backup
// product still has to take over: its id, time and job scope.
struct legacyScheduleTarget {
  std::string id;
  std::string time;
  std::string scope;
};

// The record of the transfer from the previous backup product
// ("legacy-backup-migration.json" in the profile folder).
struct legacyMigration {
  std::vector<legacyScheduleTarget> targets;
  bool done = false;
  std::string identity;  // the previous product's task at import
};

// The mark of a schedule takeover under way ("legacy-backup-takeover.json"
// in the profile folder): written before the previous product's task is
// switched off and removed once the takeover has ended either way, so a
// process killed in the middle leaves it, and the next start of the window
// or of a scheduled worker finishes the takeover (one of them, under the
// settings lock). One that cannot finish it records why, and the status
// says so until the transfer is made again.
struct legacyTakeover {
  std::string failure;  // why the start could not finish it; empty before
};
inline constexpr std::string_view kLegacyTakeoverFile = "legacy-backup-takeover.json";

// The limit of one transfer, or of finishing one that was cut short.
inline constexpr std::chrono::seconds kLegacyTransferLimit{90};

inline constexpr size_t kMaxLegacyConfigBytes = 4u << 20;
inline constexpr size_t kMaxLegacyRows = 250;

// One row of config.vl as stored.
struct legacyBackupRow {
  std::string conf;
  std::string path;
  std::string pathLogin;
  std::string pathSecret;
  std::string pathPwd;
  int64_t lastSync = 0;  // Unix seconds; outside 1..253402300799 none
};

// One decoded row.
struct legacyBackupSettings {
  BackupProfile profile;
  std::string lastSuccessAt;  // RFC 3339 UTC with "Z"; empty for none
};

struct LegacyBackupProfile {
  std::string serverUrl;
  std::string outputDir;
  std::string lastSuccessAt;
  std::string networkLogin;
  bool networkPasswordStored = false;
  bool alreadyExists = false;
};

struct LegacyBackupPreview {
  bool available = false;
  std::string revision;
  bool scheduleEnabled = false;
  std::string scheduleTime;
  std::vector<LegacyBackupProfile> profiles;
  int64_t imported = 0;
  bool scheduleTransferred = false;
};

struct BackupPlatformStatus {
  bool supportsSMB = false;
  bool systemMode = false;
  bool canUseSystem = false;
  bool requiresAdministrator = false;
  bool requiresInstallation = false;
  bool legacyImportAvailable = false;
  std::string installationPath;
};

// The messages callers and the page compare.
extern const Error errLegacySystemOnly;
extern const Error errLegacyConfigCorrupt;
extern const Error errLegacyBusy;
extern const Error errLegacyChanged;

// Zeroes a text that held a secret, in a way the compiler keeps.
void wipe(std::string& s);

// The profile id of a row: "php-" and 24 hex digits of the SHA-256 of the
// lower-cased server, NUL and the cleaned folder.
std::string legacyProfileID(std::string_view server, std::string_view cleanedFolder);

// "lastSync" as RFC 3339 UTC in whole seconds, or "" outside 1..253402300799.
std::string legacyLastSuccess(int64_t lastSync);

// Reads config.vl at `path` (never through a link, at most 4 MiB) and
// decodes its rows in order with `decode`; the read bytes are wiped on every
// path. The rows and the SHA-256 of the bytes.
using legacyRowDecoder = std::function<Result<BackupProfile>(const legacyBackupRow&)>;
Result<std::pair<std::vector<legacyBackupSettings>, sha256::Digest>> readLegacyBackupSettings(
    const std::string& path, const legacyRowDecoder& decode);

// The index of the first stored profile with the same server and folder
// (both ignoring letter case).
std::optional<size_t> legacyProfileMatch(const Settings& s, const BackupProfile& p);

// The interactive user's own profile folder.
Result<std::string> defaultUserProfileRoot();

// Whether `uid`'s own task of (module, profile) is enabled: the scheduler's
// tool of `systemFolder` run as that user, so it reads that user's store.
Result<bool> userBackupTaskEnabled(const Context& ctx, const std::string& systemFolder, uid_t uid,
                                   std::string_view module, std::string_view profile);

// The user the process works for (platform::InteractiveUser).
Result<uid_t> interactiveUser();

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::legacyScheduleTarget> {
  using T = veltrin::storage::legacyScheduleTarget;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"time", &T::time},
      json::Field{"scope", &T::scope},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::legacyMigration> {
  using T = veltrin::storage::legacyMigration;
  static constexpr auto fields = std::tuple{
      json::Field{"targets", &T::targets},
      json::Field{"done", &T::done},
      json::Field{"identity", &T::identity, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::legacyTakeover> {
  using T = veltrin::storage::legacyTakeover;
  static constexpr auto fields = std::tuple{
      json::Field{"failure", &T::failure, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::legacyBackupRow> {
  using T = veltrin::storage::legacyBackupRow;
  static constexpr auto fields = std::tuple{
      json::Field{"conf", &T::conf},           json::Field{"path", &T::path},
      json::Field{"pathLogin", &T::pathLogin}, json::Field{"pathSecret", &T::pathSecret},
      json::Field{"pathPwd", &T::pathPwd},     json::Field{"lastSync", &T::lastSync},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::LegacyBackupProfile> {
  using T = veltrin::storage::LegacyBackupProfile;
  static constexpr auto fields = std::tuple{
      json::Field{"serverUrl", &T::serverUrl},
      json::Field{"outputDir", &T::outputDir},
      json::Field{"lastSuccessAt", &T::lastSuccessAt, json::OmitEmpty},
      json::Field{"networkLogin", &T::networkLogin, json::OmitEmpty},
      json::Field{"networkPasswordStored", &T::networkPasswordStored},
      json::Field{"alreadyExists", &T::alreadyExists},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::LegacyBackupPreview> {
  using T = veltrin::storage::LegacyBackupPreview;
  static constexpr auto fields = std::tuple{
      json::Field{"available", &T::available},
      json::Field{"revision", &T::revision},
      json::Field{"scheduleEnabled", &T::scheduleEnabled},
      json::Field{"scheduleTime", &T::scheduleTime},
      json::Field{"profiles", &T::profiles},
      json::Field{"imported", &T::imported},
      json::Field{"scheduleTransferred", &T::scheduleTransferred},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::BackupPlatformStatus> {
  using T = veltrin::storage::BackupPlatformStatus;
  static constexpr auto fields = std::tuple{
      json::Field{"supportsSMB", &T::supportsSMB},
      json::Field{"systemMode", &T::systemMode},
      json::Field{"canUseSystem", &T::canUseSystem},
      json::Field{"requiresAdministrator", &T::requiresAdministrator},
      json::Field{"requiresInstallation", &T::requiresInstallation},
      json::Field{"legacyImportAvailable", &T::legacyImportAvailable},
      json::Field{"installationPath", &T::installationPath},
  };
};
