// The transfer of the previous backup product's profiles into the system
// profile: the platform facts, the preview with its revision, and the
// import.
#include <set>

#include "backup/config_key.hpp"
#include "core/scope_guard.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "filelock/filelock.hpp"
#include "jobs/legacy_backup.hpp"
#include "storage/backup_network.hpp"
#include "storage/backup_service.hpp"
#include "storage/job_state.hpp"
#include "storage/json_file.hpp"
#include "storage/legacy_transfer.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

namespace {

std::string migrationPath(const std::string& root) { return root + "/legacy-backup-migration.json"; }

Settings profileScope(const BackupProfile& p) {
  Settings s;
  s.backupServer = p.serverUrl;
  s.backupDestination = p.outputDir;
  return s;
}

// What the revision hashes: the source file, the stored profiles, the task
// and the record.
struct revisionSchedule {
  bool Exists = false;
  bool Enabled = false;
  std::string At;
  std::string Identity;
};
struct revisionDoc {
  std::vector<int64_t> Source;
  std::vector<BackupProfile> Current;
  revisionSchedule Schedule;
  legacyMigration Migration;
};

}  // namespace
}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::revisionSchedule> {
  using T = veltrin::storage::revisionSchedule;
  static constexpr auto fields = std::tuple{json::Field{"Exists", &T::Exists}, json::Field{"Enabled", &T::Enabled},
                                            json::Field{"At", &T::At}, json::Field{"Identity", &T::Identity}};
};
template <>
struct veltrin::json::Record<veltrin::storage::revisionDoc> {
  using T = veltrin::storage::revisionDoc;
  static constexpr auto fields =
      std::tuple{json::Field{"Source", &T::Source}, json::Field{"Current", &T::Current},
                 json::Field{"Schedule", &T::Schedule}, json::Field{"Migration", &T::Migration}};
};

namespace veltrin::storage {

namespace {

Result<std::string> legacyRevision(const sha256::Digest& source, const Settings& s,
                                   const jobs::LegacyBackupSchedule& task, const legacyMigration& record) {
  revisionDoc doc;
  for (auto b : source) doc.Source.push_back(static_cast<uint8_t>(b));
  if (s.backupProfiles) doc.Current = *s.backupProfiles;
  doc.Schedule = {task.Exists, task.Enabled, task.At, task.Identity};
  doc.Migration = record;
  auto encoded = json::Marshal(doc);
  for (auto& p : doc.Current) {
    wipe(p.accessCode);
    wipe(p.networkPassword);
  }
  if (!encoded) return Fail(encoded.error());
  auto sum = sha256::ToHex(sha256::Sum(*encoded));
  wipe(*encoded);
  return sum;
}

}  // namespace

Result<BackupProfile> BackupService::decodeLegacyBackupProfile(const legacyBackupRow& row) const {
  auto cipher = backup::installedConfigKey(core_.knownFolders());
  if (!cipher) return Fail(cipher.error());
  auto key = backup::DecodeConfigKey(row.conf, *cipher);
  wipe(*cipher);
  if (!key) return Fail(key.error());
  BackupProfile p;
  std::string folder(text::TrimSpace(row.path));
  if (!folder.empty()) folder = cleanBackupFolderText(folder);
  p.id = legacyProfileID(key->server, folder);
  wipe(key->accessCode);
  // Normalisation reads the key again and fills the server and the code.
  p.accessCode = row.conf;
  p.outputDir = folder;
  p.networkLogin = row.pathLogin;
  p.networkPassword = row.pathPwd;
  if (!row.pathSecret.empty()) {
    auto plain = unprotectBackupNetworkPassword(row.pathSecret);
    if (!plain) return Fail(plain.error());
    wipe(p.networkPassword);
    p.networkPassword = std::string(plain->view());
  }
  auto ok = normalizeProfile(p, BackupProfile{}, true);
  wipe(p.networkPassword);
  p.networkPassword.clear();
  if (!ok) return Fail(ok.error());
  if (!p.configured()) return Fail("профиль не содержит папку, сервер и код доступа");
  return p;
}

BackupPlatformStatus BackupService::GetBackupPlatformStatus() {
  BackupPlatformStatus out;
  jobs::BackupEnvironment env;
  (void)peers_.previousProduct->environment(&env);
  out.supportsSMB = env.SupportsSMB;
  out.canUseSystem = env.CanUseSystem;
  out.requiresAdministrator = env.RequiresAdministrator;
  out.requiresInstallation = env.RequiresInstallation;
  out.installationPath = env.InstallationPath;
  out.systemMode = core_.backupSystem_;
  if (core_.backupSystem_) {
    struct stat st {};
    const std::string config = jobs::LegacyBackupConfigPath(core_.knownFolders());
    out.legacyImportAvailable =
        ::lstat(config.c_str(), &st) == 0 || ::lstat(migrationPath(core_.root_).c_str(), &st) == 0;
  }
  return out;
}

Result<LegacyBackupPreview> BackupService::PreviewLegacyBackup(const Context& ctx) {
  auto [preview, err] = legacyBackup(ctx, "", false);
  if (!err) return Fail(err.error());
  return preview;
}

std::pair<LegacyBackupPreview, Status> BackupService::ImportLegacyBackup(const Context& ctx,
                                                                         std::string_view revision) {
  return legacyBackup(ctx, revision, true);
}

namespace {

// The folders of the stored profiles whose schedule the takeover still owes.
std::vector<std::string> legacyTargetFolders(const Settings& stored, const legacyMigration& record) {
  std::vector<std::string> folders;
  if (!stored.backupProfiles) return folders;
  for (const auto& t : record.targets) {
    for (const auto& p : *stored.backupProfiles) {
      if (p.id == t.id) folders.push_back(p.outputDir);
    }
  }
  return folders;
}

// What the page is shown of the previous product: its profiles, its task and
// the revision an import must repeat.
Result<LegacyBackupPreview> legacyPreviewOf(const std::vector<legacyBackupSettings>& rows, const Settings& stored,
                                            const jobs::LegacyBackupSchedule& task, const legacyMigration& record,
                                            const sha256::Digest& source) {
  LegacyBackupPreview preview;
  preview.available = true;
  preview.scheduleEnabled = task.Enabled || (!record.targets.empty() && !record.done);
  preview.scheduleTime = task.At;
  preview.scheduleTransferred = record.done && !record.targets.empty();
  auto rev = legacyRevision(source, stored, task, record);
  if (!rev) return Fail(rev.error());
  preview.revision = *rev;
  for (const auto& r : rows) {
    LegacyBackupProfile lp;
    lp.serverUrl = r.profile.serverUrl;
    lp.outputDir = r.profile.outputDir;
    lp.lastSuccessAt = r.lastSuccessAt;
    lp.networkLogin = r.profile.networkLogin;
    lp.networkPasswordStored = !r.profile.networkSecret.empty();
    lp.alreadyExists = legacyProfileMatch(stored, r.profile).has_value();
    preview.profiles.push_back(std::move(lp));
  }
  return preview;
}

}  // namespace

std::optional<Error> BackupService::readLegacyConfig(std::vector<legacyBackupSettings>& rows,
                                                     sha256::Digest& source) const {
  const std::string configPath = jobs::LegacyBackupConfigPath(core_.knownFolders());
  if (auto trusted = jobs::ValidateLegacyBackupConfig(configPath); !trusted) return trusted.error();
  auto read = readLegacyBackupSettings(configPath,
                                       [this](const legacyBackupRow& row) { return decodeLegacyBackupProfile(row); });
  if (!read) return read.error();
  rows = std::move(read->first);
  source = read->second;
  return std::nullopt;
}

std::pair<LegacyBackupPreview, Status> BackupService::legacyBackup(const Context& parent, std::string_view revision,
                                                                   bool apply) {
  using Out = std::pair<LegacyBackupPreview, Status>;
  auto fail = [](Error e) { return Out{LegacyBackupPreview{}, Fail(std::move(e))}; };
  // Only the installed system backup, run by an administrator, takes over
  // the previous product.
  if (core_.edition_ != Edition::backup || !core_.backupSystem_) return fail(errLegacySystemOnly);

  // The whole transfer has its own time limit and holds the background
  // switches, the settings and the profile's settings lock throughout.
  auto [ctx, cancel] = WithTimeout(parent, kLegacyTransferLimit);
  ScopeGuard cancelAtExit{[&] { cancel(); }};
  MutexLock background(core_.backgroundMu_);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(ctx);
  if (!settingsLock) return fail(settingsLock.error());
  return legacyBackupLocked(ctx, revision, apply);
}

std::pair<LegacyBackupPreview, Status> BackupService::legacyBackupLocked(const Context& ctx, std::string_view revision,
                                                                         bool apply) {
  using Out = std::pair<LegacyBackupPreview, Status>;
  auto fail = [](Error e) { return Out{LegacyBackupPreview{}, Fail(std::move(e))}; };
  auto stored = core_.readSettings();
  if (!stored) return fail(stored.error());
  ScopeGuard wipeStored{[&] {
    if (stored->backupProfiles) {
      for (auto& p : *stored->backupProfiles) wipe(p.accessCode);
    }
  }};
  auto record = legacyMigrationState();
  if (!record) return fail(record.error());

  // An import keeps the previous product from running or being reconfigured
  // meanwhile; an absent previous product has no lock to take.
  std::function<void()> legacyRelease = [] {};
  ScopeGuard releaseLegacy{[&] { legacyRelease(); }};
  if (apply && !record->done) {
    auto locked = peers_.previousProduct->lockRun(true);
    if (locked) {
      legacyRelease = std::move(*locked);
    } else if (errors::Is(locked.error(), filelock::ErrBusy)) {
      return fail(errLegacyBusy);
    } else if (!errors::Is(locked.error(), errors::ErrNotExist)) {
      return fail(locked.error());
    }
  }

  std::vector<legacyBackupSettings> rows;
  ScopeGuard wipeRows{[&] {
    for (auto& r : rows) wipe(r.profile.accessCode);
  }};
  sha256::Digest source{};
  // A missing configuration still has a schedule to take over when an
  // earlier import recorded targets; otherwise there is nothing to offer.
  if (auto failure = readLegacyConfig(rows, source)) {
    if (!errors::Is(*failure, errors::ErrNotExist)) return fail(*failure);
    if (record->targets.empty()) return Out{LegacyBackupPreview{}, Status{}};
  }

  auto task = peers_.previousProduct->taskState(ctx);
  if (!task) return fail(task.error());
  auto preview = legacyPreviewOf(rows, *stored, *task, *record, source);
  if (!preview) return fail(preview.error());

  if (!apply) return Out{std::move(*preview), Status{}};
  // The import applies exactly what the page previewed.
  if (revision.empty() || revision != preview->revision) return fail(errLegacyChanged);
  if (record->done) return Out{std::move(*preview), Status{}};
  if (record->targets.empty()) {
    if (auto ok = importLegacyProfiles(ctx, *stored, *record, rows, *preview, *task); !ok) return fail(ok.error());
    if (record->targets.empty()) return Out{std::move(*preview), Status{}};
  } else {
    // The profiles came over earlier; only the schedule takeover is owed.
    if (auto ok = checkUserBackupScheduleConflicts(ctx, legacyTargetFolders(*stored, *record)); !ok) {
      return fail(ok.error());
    }
  }
  auto [transferred, err] = transferLegacySchedule(ctx, *stored, *record);
  preview->scheduleTransferred = transferred;
  return Out{std::move(*preview), std::move(err)};
}

Status BackupService::importLegacyProfiles(const Context& ctx, Settings& s, legacyMigration& record,
                                           const std::vector<legacyBackupSettings>& rows, LegacyBackupPreview& preview,
                                           const jobs::LegacyBackupSchedule& task) {
  // An enabled task must not take over folders the interactive user already
  // backs up with a task of their own.
  if (task.Enabled) {
    std::vector<std::string> folders;
    for (const auto& r : rows) folders.push_back(r.profile.outputDir);
    if (auto ok = checkUserBackupScheduleConflicts(ctx, folders); !ok) return ok;
  }
  // The record names the task it found, so the takeover can tell it again.
  record.identity = task.Identity;
  // Each row joins the profile with the same server and folder, or becomes a
  // new one; every such profile's job is locked until the import returns,
  // and an enabled task records the profile as a takeover target.
  std::vector<filelock::Release> jobLocks;
  if (!s.backupProfiles) s.backupProfiles.emplace();
  std::vector<size_t> profileOf;
  for (const auto& r : rows) {
    size_t index = 0;
    if (auto match = legacyProfileMatch(s, r.profile)) {
      index = *match;
      (*s.backupProfiles)[index].legacySyncLock = true;
    } else {
      BackupProfile p = r.profile;
      p.legacySyncLock = true;
      if (task.Exists) p.scheduleTime = task.At;
      s.backupProfiles->push_back(std::move(p));
      index = s.backupProfiles->size() - 1;
      preview.imported++;
    }
    profileOf.push_back(index);
    const BackupProfile& p = (*s.backupProfiles)[index];
    auto module = jobs::BackupModule(p.id);
    if (!module) return Fail(module.error());
    auto locked = lockBackupProfileJob(core_.root_, *module);
    if (!locked) return Fail(locked.error());
    jobLocks.push_back(std::move(*locked));
    if (task.Enabled) {
      if (!p.configured()) return Fail("заполните существующий профиль Harbrix перед переносом его расписания");
      auto enabled = peers_.backupJobs->enabled(ctx, *module, core_.root_);
      if (!enabled) return Fail(enabled.error());
      if (*enabled) return Fail("у этого профиля уже есть другое активное задание Harbrix");
      record.targets.push_back({p.id, p.scheduleTime, jobScope(*module, profileScope(p))});
    }
  }
  // The destinations are checked as a save would check them.
  if (auto ok = core_.validateBackupSettingsDestinations(s); !ok) return ok;
  // The last success the previous product knew becomes the profile's.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto ok = recordLegacySuccess(rows[i], (*s.backupProfiles)[profileOf[i]]); !ok) return ok;
  }
  // The settings are stored with their secrets protected.
  s.backupEnabled = true;
  loadBackupProfiles(s);
  Settings next = s;
  next.edition.clear();
  next.backupAccessCode.clear();
  auto protector = core_.dataProtector();
  if (!protector) return Fail(protector.error());
  auto storedForm = storedSettings(next, *protector, core_.backupSystem_);
  if (next.backupProfiles) {
    for (auto& p : *next.backupProfiles) wipe(p.accessCode);
  }
  if (!storedForm) return Fail(storedForm.error());
  if (auto ok = writeJSONFile(core_.root_ + "/settings.json", *storedForm, true); !ok) return ok;
  // With no schedule to take over the transfer is done at once; the record
  // is written last.
  if (record.targets.empty()) record.done = true;
  return peers_.previousProduct->writeRecord(migrationPath(core_.root_), record);
}

Status BackupService::recordLegacySuccess(const legacyBackupSettings& row, const BackupProfile& p) const {
  if (row.lastSuccessAt.empty()) return {};
  auto module = jobs::BackupModule(p.id);
  if (!module) return Fail(module.error());
  const std::string scope = jobScope(*module, profileScope(p));
  JobStatus ready;
  ready.state = "ready";
  auto st = readJobState(core_.root_, *module, scope, ready);
  if (!st) return Fail(st.error());
  if (!st->status.lastSuccessAt.empty() || (st->status.state == "success" && !st->status.updatedAt.empty())) {
    return {};
  }
  st->scope = scope;
  st->status.lastSuccessAt = row.lastSuccessAt;
  if (auto made = makeProfileSubfolder(core_.root_, "jobs"); !made) return made;
  return writeJSONFile(jobStatePath(core_.root_, *module), *st, true);
}

}  // namespace veltrin::storage
