#include "storage/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/files.hpp"
#include "backup/harbrix_client.hpp"
#include "core/log.hpp"
#include "jobs/legacy_backup.hpp"
#include "jobs/system_profile.hpp"
#include "signature/enhance.hpp"
#include "storage/json_file.hpp"
#include "storage/job_state.hpp"

namespace veltrin::storage {

const Error errBackupProfileNotFound("профиль резервного копирования не найден");
const Error errBackupEdition("резервное копирование доступно в отдельной программе Veltrin");
const Error errArchiveEdition("электронный архив доступен в программе Veltrin Архив");

std::shared_ptr<App> App::NewWithArchiveTransfer(std::string root, SaveDialog saveBundle,
                                                 ArchiveTransferDialogs transfer) {
  std::shared_ptr<App> a(new App());
  a->root = std::move(root);
  a->saveBundle = std::move(saveBundle);
  a->transfer = std::move(transfer);
  a->archiveRun = [](const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
    return archivepull::Run(ctx, conn, store);
  };
  a->backupRun = [self = a.get()](const Context& ctx, std::string_view server, const std::string& accessCode,
                                  const std::string& destination, const backup::RunOptions& options) {
    backup::RunEnvironment env;
    env.folders = self->folders_;
    return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
  };
  a->prepareSystemDestination = [self = a.get()](const std::string& folder) {
    return jobs::BackupSystem(self->folders_ ? *self->folders_ : platform::KnownFolders::FromProcess())
        .PrepareDestination(folder);
  };
  a->backupJobs = jobs::systemBackupSchedules();
  a->archiveJobs = systemArchiveSchedules();
  a->legacyBackupLock = [self = a.get()](bool includeConfig) {
    return jobs::LockLegacyBackupRun(self->folders_ ? *self->folders_ : platform::KnownFolders::FromProcess(),
                                     includeConfig);
  };
  a->windowsLegacySchedule = jobs::processLegacySchedule();
  a->legacyHooks = defaultLegacyTransferHooks(
      [self = a.get()] { return self->folders_ ? *self->folders_ : platform::KnownFolders::FromProcess(); });
  a->backupCheck = [](const Context& ctx, std::string_view server, const std::string& accessCode) {
    return backup::CheckConnection(ctx, server, accessCode);
  };
  a->networkShares = platform::NewCifsSharesForProcess();
  a->signatures = signature::New();
  a->enhanceRemote = signature::EnhanceRemote;
  a->enhanceAtVeltrin = [](const Context& ctx, std::string_view endpoint, std::string_view code,
                           std::string_view token, std::string_view sig) {
    return signature::EnhanceAtVeltrin(ctx, endpoint, code, token, sig);
  };
  a->signingClock = [] { return std::chrono::steady_clock::now(); };
  return a;
}

std::shared_ptr<App> App::New(std::string root, SaveDialog saveBundle) {
  return NewWithArchiveTransfer(std::move(root), std::move(saveBundle), ArchiveTransferDialogs{});
}

App& App::WithEdition(std::string_view e) {
  if (e != "backup" && e != "archive" && e != "combined") {
    std::fputs("неизвестная редакция приложения Veltrin\n", stderr);
    std::abort();
  }
  edition = std::string(e);
  return *this;
}

App& App::WithSystemBackup(bool system) {
  backupSystem = system;
  return *this;
}

App& App::WithFolders(platform::KnownFolders folders) {
  folders_ = std::move(folders);
  signatures = signature::New(*folders_);
  return *this;
}

Result<platform::DataProtector> App::dataProtector() const {
  return platform::DataProtector::For(folders_ ? *folders_ : platform::KnownFolders::FromProcess());
}

Result<Settings> App::readProfile() const {
  const std::string path = root + "/settings.json";
  auto text = files::ReadFile(path, kMaxSettingsFileBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return defaultSettings();
    return Fail(errors::Wrap(text.error(), "чтение настроек"));
  }
  auto protector = dataProtector();
  if (!protector) LogLine("настройки: защищённые ключи не прочитаны: " + protector.error().Text());
  return decodeSettings(*text, protector ? &*protector : nullptr);
}

Result<Settings> App::readSettings() const {
  auto s = readProfile();
  if (!s) return s;
  forceEdition(*s, edition);
  s->edition = edition;
  return s;
}

Settings App::settingsForDisplay(const Settings& s) const {
  Settings view = publicSettings(s, edition);
  if (view.archiveEnabled) {
    auto store = archiveFor(s);
    view.archiveActiveFolder = store ? store->Root : std::string();
  }
  return view;
}

Result<filelock::Release> App::lockSettings(const Context& ctx) const {
  if (auto made = makeFolders(root); !made) return Fail(made.error());
  return filelock::Open(ctx, root + "/settings.lock");
}

Result<Settings> App::GetSettings() {
  MutexLock lock(mu);
  auto s = readProfile();
  if (!s) return s;
  if (edition != "backup") {
    auto folder = defaultArchiveFolder();
    if (!folder) return Fail(folder.error());
    s->archiveDefaultFolder = std::move(*folder);
  }
  return settingsForDisplay(*s);
}

Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id) {
  if (id.empty()) {
    if (const BackupProfile* p = primaryBackupProfile(s)) return *p;
    return Fail(errBackupProfileNotFound);
  }
  if (s.backupProfiles) {
    for (const BackupProfile& p : *s.backupProfiles) {
      if (p.id == id) return p;
    }
  }
  return Fail(errBackupProfileNotFound);
}

veltrin::Status RunWorker(const Context& ctx, App& app, std::string_view module) {
  veltrin::Status result;
  if (module == "archive") {
    Settings settings;
    {
      MutexLock lock(app.mu);
      auto read = app.readSettings();
      if (!read) return Fail(read.error());
      settings = std::move(*read);
    }
    if (!settings.archiveEnabled || settings.archiveServer.empty() || settings.archiveAccessCode.empty()) return {};
    result = app.SyncArchive(ctx).second;
  } else if (auto id = jobs::BackupProfileID(module)) {
    result = app.runBackupProfile(ctx, *id, BackupRequest{}, true).second;
  } else {
    return Fail("неизвестный модуль");
  }
  if (!result && (errors::Is(result.error(), errJobRunning) || errors::Is(result.error(), errBackupProfileNotFound))) {
    return {};
  }
  return result;
}

}  // namespace veltrin::storage
