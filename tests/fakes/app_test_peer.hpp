// The tests' way into storage::App: the steps a test checks on their own,
// below the bound methods, and the locks and signals the operations share,
// whichever part holds them (the shared Profile, the ArchiveService or the
// BackupService). App and its two services befriend this class; nothing
// outside the tests includes it.
//
//   auto settings = storage::AppTestPeer(*app).readProfile();
//   EXPECT_FALSE(writerPresent(storage::AppTestPeer(*app).archiveDataMutex()));
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "storage/app.hpp"

namespace veltrin::storage {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}

  // ---- Settings
  Result<Settings> readProfile() const { return app_.core_.readProfile(); }
  Result<Settings> readSettings() const { return app_.core_.readSettings(); }
  Result<platform::DataProtector> dataProtector() const { return app_.core_.dataProtector(); }
  Result<filelock::Release> openSettingsLock(bool wait) const { return app_.core_.openSettingsLock(wait); }

  // ---- Archive folder ownership and identity
  Result<archive::Store> archiveFor(const Settings& s) const { return app_.archive_.archiveFor(s); }
  Result<archive::Store> archiveStore() const { return app_.archive_.archiveStore(); }
  Result<std::string> profileArchiveID(bool create) const { return app_.archive_.profileArchiveID(create); }
  Status claimArchiveFolder(const std::string& folder) const { return app_.archive_.claimArchiveFolder(folder); }
  Result<filelock::Release> prepareArchiveFolderChange(Settings& next, const Settings& stored) const {
    return app_.archive_.prepareArchiveFolderChange(next, stored);
  }
  Status validateBackupSettingsDestinations(const Settings& s) const {
    return app_.core_.validateBackupSettingsDestinations(s);
  }
  Result<archivepull::Device> archiveDevice(std::string_view server) const {
    return app_.archive_.archiveDevice(server);
  }

  // ---- Backup profiles and their network folders
  Status normalizeBackupProfiles(Settings& next, const Settings& previous, bool system) const {
    return app_.backup_.normalizeBackupProfiles(next, previous, system);
  }
  Status normalizeProfile(BackupProfile& p, const BackupProfile& previous, bool system) const {
    return app_.backup_.normalizeProfile(p, previous, system);
  }
  Result<std::string> protectBackupNetworkPassword(std::string_view password, bool system) const {
    return app_.backup_.protectBackupNetworkPassword(password, system);
  }
  Result<platform::SecretBytes> unprotectBackupNetworkPassword(std::string_view text) const {
    return app_.backup_.unprotectBackupNetworkPassword(text);
  }
  Result<backupNetwork> openBackupNetwork(const Context& ctx, const BackupProfile& p) const {
    return app_.backup_.openBackupNetwork(ctx, p);
  }
  Result<backupNetwork> connectBackupNetwork(std::string_view root, std::string_view login,
                                             std::string_view secret) const {
    return app_.backup_.connectBackupNetwork(root, login, secret);
  }

  // ---- Runs and scheduled tasks
  bool rebindBackupSchedules(const Context& ctx) { return app_.backup_.rebindBackupSchedules(ctx); }
  bool archiveScheduleEnabled(const Context& ctx) { return app_.archive_.archiveScheduleEnabled(ctx); }

  // ---- The previous product's transfer
  Result<legacyMigration> legacyMigrationState() const { return app_.backup_.legacyMigrationState(); }
  Result<legacyMigration> pendingLegacyMigration() const { return app_.backup_.pendingLegacyMigration(); }
  // What the window's start does first: finish a takeover cut short.
  void resumeLegacyTakeover(const Context& ctx) { app_.backup_.resumeLegacyTakeover(ctx); }
  std::pair<bool, veltrin::Status> transferLegacySchedule(const Context& ctx, const Settings& s,
                                                          legacyMigration& record) {
    return app_.backup_.transferLegacySchedule(ctx, s, record);
  }

  // ---- The locks and signals the operations share
  archiveDataLock& archiveDataMutex() { return app_.archive_.archiveDataMu_; }
  Mutex& settingsMutex() { return app_.core_.mu_; }
  wakeSignal& archiveWake() { return app_.archive_.archiveWake_; }
  // Sets, and tells whether there is, the cancellation of a running
  // synchronisation.
  void setArchiveCancel(CancelFunc cancel) { app_.archive_.setArchiveCancel(std::move(cancel)); }
  bool archiveCancelSet() { return app_.archive_.archiveCancelSet(); }

 private:
  App& app_;
};

}  // namespace veltrin::storage
