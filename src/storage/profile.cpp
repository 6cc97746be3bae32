/*
 * Loads and stores the settings.json of a profile folder and works out the folders around it.
 * Reading turns the file text into Settings and then applies the edition; writing clears the
 * page-only fields, protects the secrets and replaces the file. Reading goes on without a data
 * protector, writing does not. The read and write methods do not take settings.lock themselves, so
 * a caller that reads, changes and writes has to hold it across all three steps.
 */
#include "storage/profile.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"

namespace veltrin::storage {

platform::KnownFolders Profile::knownFolders() const {
  return folders_ ? *folders_ : platform::KnownFolders::FromProcess();
}

Result<platform::DataProtector> Profile::dataProtector() const { return platform::DataProtector::For(knownFolders()); }

Result<Settings> Profile::readProfile() const {
  const std::string path = root_ + "/settings.json";
  auto text = files::ReadFile(path, kMaxSettingsFileBytes);
  if (!text) {
    // Defaults stand in for a missing file alone. Other read failures are returned, because
    // defaults saved afterwards would replace settings that are still on disk.
    if (errors::Is(text.error(), errors::ErrNotExist)) return defaultSettings();
    // Something that is no file in its place (a folder, a link) is said as
    // such, with what to do.
    if (errors::Is(text.error(), files::ErrNotRegular) || errors::Is(text.error(), files::ErrTooLarge)) {
      return Fail(
          errors::WithUserText(errors::Wrap(text.error(), "чтение настроек"),
                               fmt::format("на месте файла настроек {} лежит не файл настроек", text::Quote(path)),
                               "Переименуйте или удалите его и задайте настройки заново."));
    }
    return Fail(errors::Wrap(text.error(), "чтение настроек"));
  }
  auto protector = dataProtector();
  // Without a protector the settings are still decoded, with a null protector, so the failure is
  // logged and not returned.
  if (!protector) LogLine("настройки: защищённые ключи не прочитаны: " + protector.error().Text());
  return decodeSettings(*text, protector ? &*protector : nullptr);
}

Result<Settings> Profile::readSettings() const {
  auto s = readProfile();
  if (!s) return s;
  // The forcing changes the copy in memory; the file keeps what was stored.
  forceEdition(*s, edition_);
  s->edition = std::string(EditionName(edition_));
  return s;
}

Result<filelock::Release> Profile::lockSettings(const Context& ctx) const {
  // The lock file lives in the profile folder, so the folder has to exist before the lock can be
  // opened.
  if (auto made = makeFolders(root_); !made) return Fail(made.error());
  return filelock::Open(ctx, root_ + "/settings.lock");
}

Result<filelock::Release> Profile::openSettingsLock(bool wait) const {
  if (auto made = makeFolders(root_); !made) return Fail(made.error());
  const std::string path = root_ + "/settings.lock";
  // This wait has no deadline and cannot be cancelled; lockSettings is the variant that ends with
  // the caller's context.
  if (wait) return filelock::Open(Context::Background(), path);
  return filelock::Open(path);
}

Result<std::string> Profile::defaultArchiveFolder() const {
  std::error_code ec;
  // A relative root_ is taken from the current directory: "p" under /srv gives /srv/p/archive. The
  // folder need not exist for this.
  auto folder = std::filesystem::absolute(std::filesystem::path(root_) / "archive", ec);
  if (ec) return Fail(errors::FromErrno(ec.value(), "abs", root_ + "/archive"));
  return cleanFolderText(folder.string());
}

Result<std::string> Profile::archiveFolder(const Settings& s) const {
  if (!s.archiveFolder.empty()) return normalizeFolder(s.archiveFolder, "архива");
  auto folder = defaultArchiveFolder();
  if (!folder) return folder;
  return resolveFolder(*folder);
}

Result<std::string> Profile::resolvedProfileRoot() const {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root_, ec);
  if (ec) return Fail(errors::FromErrno(ec.value(), "abs", root_));
  return resolveFolder(cleanFolderText(abs.string()));
}

Status Profile::writeSettingsFile(Settings& next) const {
  // `next` itself is changed, so the caller's copy loses these two fields even when the write then
  // fails.
  next.edition.clear();
  next.backupAccessCode.clear();
  auto protector = dataProtector();
  if (!protector) return Fail(protector.error());
  auto stored = storedSettings(next, *protector, backupSystem_);
  if (!stored) return Fail(stored.error());
  return writeJSONFile(root_ + "/settings.json", *stored, true);
}

}  // namespace veltrin::storage
