#include "storage/legacy_transfer.hpp"

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <future>
#include <atomic>
#include <pwd.h>
#include <fstream>

#include "core/base64.hpp"
#include "core/fault_loop.hpp"
#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "core/temp_dir.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/eventually.hpp"
#include "fakes/legacy_schedule.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/schedule_hooks.hpp"
#include "fakes/storage_peers.hpp"
#include "jobs/legacy_backup.hpp"
#include "shell/bindings.hpp"
#include "storage/bindings.hpp"
#include "storage/app.hpp"
#include "storage/job_state.hpp"
#include "shell/call_from_page.hpp"
#include "setup_key.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

const std::string kServer = "https://lab.example";
// An access code a run accepts, for tests whose profiles are backed up.
const std::string kRunCode(64, 'c');

// A system profile over temporary folders, with the previous product
// installed as root would install it, and fakes for every task.
class LegacyTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "system mode and the trust rule want root";
    chmod(tmp_.path().c_str(), 0755);
    const std::string keyFile = tmp_.Write("config.key", kCipherKey);
    chmod(keyFile.c_str(), 0600);
    platform::KnownFolders::Environment env;
    env.home = tmp_ / "home";
    env.uid = getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programData = tmp_ / "programdata";
    machine.configKeyFile = keyFile;
    fs::create_directories(env.home);
    fs::create_directories(machine.programData);
    folders_ = platform::KnownFolders(env, machine);
    legacy_ = std::make_shared<fakes::LegacySchedule>(ProcessPreviousBackupProduct([f = *folders_] { return f; }));
    app_ = MakeApp();
  }

  std::shared_ptr<App> MakeApp(bool system = true) {
    auto app = App::New(root(), nullptr);
    app->WithEdition("backup").WithSystemBackup(system).WithFolders(*folders_);
    app->WithPeers({.backupRun = engine_->Run(),
                    .backupJobs = jobs_->Backup(),
                    .program = fakes::ProgramAt("/usr/bin/veltrin-backup"),
                    .systemDestinations = fakes::SystemDestinationsOf([](const std::string& folder) -> veltrin::Status {
                      std::error_code ec;
                      fs::create_directories(folder, ec);
                      if (ec) return Fail(ec.message());
                      return {};
                    }),
                    .previousProduct = legacy_});
    legacy_->onEnvironment = [](jobs::BackupEnvironment* partial) -> Result<jobs::BackupEnvironment> {
      jobs::BackupEnvironment env;
      env.CanUseSystem = true;
      env.InstallationPath = "/opt/harbrix/VeltrinBackup.exe";
      if (partial) *partial = env;
      return env;
    };
    legacy_->onUserProfileRoot = [this] { return Result<std::string>(userRoot()); };
    UserTasks(userJobs_);
    return app;
  }

  std::string root() const { return tmp_ / "profile"; }
  std::string userRoot() const { return tmp_ / "user/.config/VeltrinStorage"; }
  std::string folder(const std::string& name) const { return tmp_ / ("backups/" + name); }
  std::string config() const { return tmp_ / "programdata/Veltrin/Backup/config.vl"; }

  void Install(const std::string& body) {
    const std::string backup = tmp_ / "programdata/Veltrin/Backup";
    fs::create_directories(backup);
    chmod((tmp_ / "programdata/Veltrin").c_str(), 0755);
    chmod(backup.c_str(), 0700);
    std::ofstream(config(), std::ios::trunc) << body;
    chmod(config().c_str(), 0600);
  }
  static std::string Row(const std::string& path, int64_t lastSync = 0, const std::string& extra = "",
                         const std::string& server = kServer, const std::string& code = "c0de") {
    return R"({"conf":")" + setupKey(server, code) + R"(","path":")" + path + R"(","lastSync":)" +
           std::to_string(lastSync) + extra + "}";
  }
  void EnableTask(std::string identity = std::string(64, 'a')) {
    legacy_->task = {.Exists = true, .Enabled = true, .At = "02:30", .Identity = std::move(identity)};
  }

  // The start's upkeep of the tasks. It returns once no task is left to
  // bind; one that keeps retrying (a job's lock still held, say) ends at the
  // bound and fails.
  void StartUpkeep() {
    auto [bounded, cancel] = WithTimeout(Context::Background(), veltrin::testing::kEventuallyLimit);
    RunBackupScheduleMaintenance(bounded, *app_);
    EXPECT_FALSE(bounded.Done()) << "the start's upkeep of the tasks still ran after "
                                 << veltrin::testing::kEventuallyLimit.count() << " ms";
    cancel();
  }

  Result<LegacyBackupPreview> Preview() { return app_->backup().PreviewLegacyBackup(Context::Background()); }
  std::pair<LegacyBackupPreview, veltrin::Status> Import() {
    auto p = Preview();
    if (!p) return {LegacyBackupPreview{}, Fail(p.error())};
    return app_->backup().ImportLegacyBackup(Context::Background(), p->revision);
  }
  std::vector<BackupProfile> Profiles() {
    auto s = AppTestPeer(*app_).readProfile();
    EXPECT_TRUE(s) << s.error().Text();
    return s && s->backupProfiles ? *s->backupProfiles : std::vector<BackupProfile>{};
  }
  Result<legacyMigration> Record() { return AppTestPeer(*app_).legacyMigrationState(); }
  // The interactive user's own tasks are those of `tasks`.
  void UserTasks(const std::shared_ptr<fakes::ScheduleHooks>& tasks) {
    legacy_->onUserBackupEnabled = [user = tasks->Backup()](const Context& ctx, std::string_view module,
                                                            std::string_view profile) {
      return user->enabled(ctx, module, profile);
    };
  }
  bool RecordExists() const { return fs::exists(root() + "/legacy-backup-migration.json"); }

  // A backup engine whose runs end in success.
  static std::shared_ptr<fakes::BackupEngine> Engine() {
    auto engine = std::make_shared<fakes::BackupEngine>();
    engine->result.databaseBackup = backup::DatabaseBackup{.status = "fresh"};
    return engine;
  }

  // A fresh profile and fakes with the previous task enabled.
  void Reset() {
    fs::remove_all(root());
    engine_ = Engine();
    jobs_ = std::make_shared<fakes::ScheduleHooks>();
    legacy_ = std::make_shared<fakes::LegacySchedule>(ProcessPreviousBackupProduct([f = *folders_] { return f; }));
    EnableTask();
    app_ = MakeApp();
  }

  // The installed rows imported by a process killed just before the daily
  // task of `second`: the previous task is off and the task of `first`
  // made (the fakes are changed here as the child changed its own), and the
  // takeover's mark is left.
  void CutShortBefore(const std::string& first, const std::string& second) {
    // Once first, so that every later run passes the same steps.
    Reset();
    ASSERT_TRUE(Import().second);
    Reset();
    const pid_t pid = ::fork();
    if (pid == 0) {
      int step = 0;
      files::fault::Reset();
      (void)Import();
      const auto steps = files::fault::Steps();
      for (size_t i = 0; i < steps.size() && step == 0; ++i) {
        if (steps[i].find("legacy takeover: task " + second) != std::string::npos) step = static_cast<int>(i) + 1;
      }
      ::_exit(step);
    }
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the transfer that numbers its steps"));
    ASSERT_TRUE(WIFEXITED(status));
    const int killAt = WEXITSTATUS(status);
    ASSERT_GT(killAt, 1);
    Reset();
    files::fault::ArmKill(killAt);
    const pid_t killed = ::fork();
    if (killed == 0) {
      (void)Import();
      ::_exit(0);
    }
    ASSERT_TRUE(veltrin::testing::ChildEnds(killed, &status, "the transfer killed at step " + std::to_string(killAt)));
    files::fault::Disarm();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == files::fault::kKilledStatus);
    ASSERT_TRUE(legacy_->setTask(Context::Background(), false));
    const std::string profile = root();
    storage::BackupTaskSetting t{.module = first,
                                 .profile = profile,
                                 .executable = "/usr/bin/veltrin-backup",
                                 .time = "02:30",
                                 .enabled = true,
                                 .calendarOnly = true};
    ASSERT_TRUE(jobs_->Backup()->set(Context::Background(), t));
    ASSERT_TRUE(fs::exists(root() + "/legacy-backup-takeover.json"));
    legacy_->sets.clear();
  }

  testing::TempDir tmp_;
  std::optional<platform::KnownFolders> folders_;
  std::shared_ptr<fakes::ScheduleHooks> jobs_ = std::make_shared<fakes::ScheduleHooks>();
  std::shared_ptr<fakes::ScheduleHooks> userJobs_ = std::make_shared<fakes::ScheduleHooks>();
  std::shared_ptr<fakes::LegacySchedule> legacy_;
  std::shared_ptr<fakes::BackupEngine> engine_ = Engine();
  std::shared_ptr<App> app_;
};

TEST_F(LegacyTransferTest, SystemModeOnlyAndAbsentProduct) {
  auto user = MakeApp(false);
  auto refused = user->backup().PreviewLegacyBackup(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "перенос доступен в установленном системном Harbrix при запуске от администратора");
  Install("[" + Row(folder("a")) + "]");
  EXPECT_FALSE(user->backup().GetBackupPlatformStatus().legacyImportAvailable);
  auto status = app_->backup().GetBackupPlatformStatus();
  EXPECT_TRUE(status.legacyImportAvailable);
  EXPECT_TRUE(status.systemMode);
  EXPECT_TRUE(status.canUseSystem);
  EXPECT_EQ(status.installationPath, "/opt/harbrix/VeltrinBackup.exe");

  fs::remove_all(tmp_ / "programdata/Veltrin");
  auto none = Preview();
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->available);
  EXPECT_FALSE(app_->backup().GetBackupPlatformStatus().legacyImportAvailable);
}

TEST_F(LegacyTransferTest, BrokenConfigurations) {
  std::string many = "[";
  for (int i = 0; i < 251; ++i) many += (i ? "," : "") + Row(folder("r" + std::to_string(i)));
  many += "]";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"251 rows", many, "прежняя конфигурация Harbrix пуста или повреждена"},
      {"no rows", "[]", "прежняя конфигурация Harbrix пуста или повреждена"},
      {"an object", "{" + std::string(R"("path":"/x")") + "}", "прежняя конфигурация Harbrix пуста или повреждена"},
      {"4 MiB and a byte", "[" + Row(folder("a")) + "]" + std::string(kMaxLegacyConfigBytes, ' '),
       "прежняя конфигурация Harbrix пуста или повреждена"},
      {"a row repeated in another letter case",
       "[" + Row(folder("Same")) + "," + Row(folder("same"), 0, "", "https://LAB.example") + "]",
       "прежний профиль 2 повторяет сервер и папку"},
      {"a row without a folder", "[" + Row("") + "]",
       "прежний профиль 1: профиль не содержит папку, сервер и код доступа"},
  };
  for (const auto& c : cases) {
    Install(c.body);
    auto p = Preview();
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().Text(), c.error) << c.what;
  }
  Install("[" + Row(folder("a")) + "]");
  fs::rename(config(), config() + ".real");
  fs::create_symlink(config() + ".real", config());
  auto link = Preview();
  ASSERT_FALSE(link);
}

TEST_F(LegacyTransferTest, PreviewShowsRowsAndSecrets) {
  auto protector = platform::DataProtector::For(*folders_);
  ASSERT_TRUE(protector);
  auto blob = protector->Protect("pa55", platform::ProtectionScope::Machine);
  ASSERT_TRUE(blob) << blob.error().Text();
  const std::string share = "\\\\\\\\nas\\\\backups\\\\.\\\\lab";
  Install("[" + Row(folder("a"), 1700000000) + "," +
          Row(share, 0, R"(,"pathLogin":"bob","pathSecret":")" + base64::Encode(*blob) + "\"") + "]");
  auto p = Preview();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->available);
  EXPECT_EQ(p->revision.size(), 64u);
  ASSERT_EQ(p->profiles.size(), 2u);
  EXPECT_EQ(p->profiles[0].lastSuccessAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(p->profiles[0].outputDir, folder("a"));
  EXPECT_FALSE(p->profiles[0].networkPasswordStored);
  EXPECT_EQ(p->profiles[1].lastSuccessAt, "");
  EXPECT_EQ(p->profiles[1].outputDir, "\\\\nas\\backups\\lab");
  EXPECT_EQ(p->profiles[1].networkLogin, "bob");
  EXPECT_TRUE(p->profiles[1].networkPasswordStored);
  // The same rows, the same revision.
  EXPECT_EQ(Preview()->revision, p->revision);

  // A blob of another system does not open.
  Install("[" + Row(share, 0, R"(,"pathLogin":"bob","pathSecret":"AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA")") + "]");
  auto windows = Preview();
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().Text(), "прежний профиль 1: Windows не смог прочитать защищённый пароль сетевой папки");
}

TEST_F(LegacyTransferTest, ImportWithoutSchedule) {
  // A stored profile the first row matches, letter case aside.
  Settings s = defaultSettings();
  BackupProfile existing;
  existing.id = "own";
  existing.serverUrl = "https://LAB.example";
  existing.outputDir = folder("A");
  existing.scheduleTime = "05:00";
  s.backupProfiles = std::vector<BackupProfile>{existing};
  fs::create_directories(root());
  ASSERT_TRUE(files::WriteFileAtomic(root() + "/settings.json", *json::Marshal(s), ".t-*"));
  Install("[" + Row(existing.outputDir, 1700000000) + "," + Row(folder("b"), 1700000000) + "]");

  auto stale = Preview();
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->profiles[0].alreadyExists);
  EXPECT_FALSE(stale->profiles[1].alreadyExists);
  // The stored profiles change after the preview.
  existing.scheduleTime = "06:00";
  s.backupProfiles = std::vector<BackupProfile>{existing};
  ASSERT_TRUE(files::WriteFileAtomic(root() + "/settings.json", *json::Marshal(s), ".t-*"));
  const std::string before = testing::TempDir::Read(root() + "/settings.json");
  auto [none, changed] = app_->backup().ImportLegacyBackup(Context::Background(), stale->revision);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "прежний Harbrix изменился после предпросмотра, повторно откройте перенос");
  EXPECT_EQ(testing::TempDir::Read(root() + "/settings.json"), before);
  EXPECT_FALSE(RecordExists());

  auto [done, err] = Import();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(done.imported, 1);
  EXPECT_FALSE(done.scheduleTransferred);
  auto profiles = Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].id, "own");
  EXPECT_EQ(profiles[0].scheduleTime, "06:00");
  EXPECT_EQ(profiles[0].serverUrl, "https://LAB.example");
  EXPECT_TRUE(profiles[0].legacySyncLock);
  EXPECT_EQ(profiles[1].id, legacyProfileID(kServer, folder("b")));
  EXPECT_TRUE(profiles[1].legacySyncLock);
  EXPECT_EQ(profiles[1].accessCode, "c0de");
  EXPECT_EQ(profiles[1].scheduleTime, "03:00");  // no previous task
  auto rec = Record();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->done);
  EXPECT_TRUE(rec->targets.empty());
  // The stored file keeps no plain code.
  EXPECT_EQ(testing::TempDir::Read(root() + "/settings.json").find("c0de"), std::string::npos);
  // The last success went to the new profile's job state; the matched one's
  // module had none either.
  auto module = jobs::BackupModule(profiles[1].id);
  auto st = readJobState(root(), *module, "", JobStatus{});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status.lastSuccessAt, "2023-11-14T22:13:20Z");

  // A second import changes nothing.
  const std::string after = testing::TempDir::Read(root() + "/settings.json");
  auto [again, err2] = Import();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(testing::TempDir::Read(root() + "/settings.json"), after);
}

TEST_F(LegacyTransferTest, PreviousProductBusy) {
  Install("[" + Row(folder("a")) + "]");
  for (bool includeConfig : {false, true}) {
    // The locks are file-description locks: a take of our own counts as another's.
    std::function<void()> release;
    if (includeConfig) {
      // Only the configuration lock held.
      auto f = filelock::Open(Context::Background(), tmp_ / "programdata/Veltrin/Backup/config.vl.lock");
      ASSERT_TRUE(f);
      auto held = std::make_shared<filelock::Release>(std::move(*f));
      release = [held] { (*held)(); };
    } else {
      auto lock = jobs::LockLegacyBackupRun(*folders_, false);
      ASSERT_TRUE(lock) << lock.error().Text();
      release = *lock;
    }
    auto [p, err] = Import();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(),
              "прежний Harbrix занят копированием или настройкой, дождитесь завершения и повторите перенос");
    release();
  }
  EXPECT_TRUE(Import().second);
}

TEST_F(LegacyTransferTest, TakeoverCompletes) {
  EnableTask();
  Install("[" + Row(folder("a")) + "," + Row(folder("b")) + "]");
  auto [p, err] = Import();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(p.scheduleTransferred);
  EXPECT_EQ(legacy_->sets, std::vector<bool>{false});
  auto profiles = Profiles();
  ASSERT_EQ(profiles.size(), 2u);
  for (const auto& pr : profiles) {
    EXPECT_EQ(pr.scheduleTime, "02:30");
    auto task = jobs_->Get(*jobs::BackupModule(pr.id), root());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->time, "02:30");
  }
  for (const auto& c : jobs_->Calls()) EXPECT_TRUE(c.calendarOnly);
  auto rec = Record();
  EXPECT_TRUE(rec->done);
  EXPECT_EQ(rec->targets.size(), 2u);
  EXPECT_EQ(rec->identity, std::string(64, 'a'));
  EXPECT_EQ(legacy_->prepared, (std::vector<std::string>{folder("a"), folder("b")}));
}

TEST_F(LegacyTransferTest, TakeoverRollsBack) {
  EnableTask();
  Install("[" + Row(folder("a")) + "," + Row(folder("b")) + "]");
  const std::string second = *jobs::BackupModule(legacyProfileID(kServer, folder("b")));
  const std::string first = *jobs::BackupModule(legacyProfileID(kServer, folder("a")));

  // Still running: switched off, found running, switched back on.
  legacy_->running = true;
  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "прежний Harbrix ещё выполняется, дождитесь завершения и повторите перенос");
  EXPECT_FALSE(p.scheduleTransferred);
  EXPECT_EQ(legacy_->sets, (std::vector<bool>{false, true}));
  EXPECT_FALSE(RecordExists());
  EXPECT_EQ(Profiles().size(), 2u);  // the profiles stay

  // The second registration fails: the first task is deleted again.
  legacy_->running = false;
  legacy_->sets.clear();
  jobs_->FailSet(second, Error("refused"));
  auto [p2, err2] = Import();
  ASSERT_FALSE(err2);
  EXPECT_EQ(err2.error().Text(), "refused");
  EXPECT_FALSE(jobs_->Get(first, root()));
  EXPECT_EQ(legacy_->sets, (std::vector<bool>{false, true}));
  EXPECT_FALSE(RecordExists());
  EXPECT_EQ(p2.imported, 0);  // found as existing
}

TEST_F(LegacyTransferTest, StuckRollbackIsRetried) {
  EnableTask();
  Install("[" + Row(folder("a")) + "]");
  const std::string module = *jobs::BackupModule(legacyProfileID(kServer, folder("a")));
  legacy_->running = true;
  jobs_->FailSet(module, Error("delete refused"));
  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "прежний Harbrix ещё выполняется, дождитесь завершения и повторите перенос\ndelete refused\n"
            "прежнее задание оставлено выключенным до устранения ошибок отката");
  EXPECT_EQ(legacy_->sets, std::vector<bool>{false});
  auto rec = Record();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->done);
  EXPECT_EQ(rec->targets.size(), 1u);
  auto pending = AppTestPeer(*app_).pendingLegacyMigration();
  EXPECT_EQ(pending->targets.size(), 1u);

  // The configuration goes; the pending takeover is still offered and completes.
  fs::remove(config());
  legacy_->running = false;
  auto preview = Preview();
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_TRUE(preview->available);
  EXPECT_TRUE(preview->profiles.empty());
  EXPECT_TRUE(preview->scheduleEnabled);
  auto [done, err2] = app_->backup().ImportLegacyBackup(Context::Background(), preview->revision);
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_TRUE(done.scheduleTransferred);
  EXPECT_TRUE(Record()->done);
  EXPECT_TRUE(jobs_->Get(module, root()));
}

// A takeover cut short at any of its steps (a step failing, or the process
// killed there) never leaves the previous product's task off beside a
// target without its daily task unless the status says so: a takeover
// killed in the middle is finished by whatever comes next, the window's
// start or a scheduled worker of one profile (which then also backs its
// profile up), and one that failed was rolled back and said at once.
TEST_F(LegacyTransferTest, ATakeoverCutShortIsFinishedByTheNextStartOrWorker) {
  const std::vector<std::string> folders = {folder("a"), folder("b"), folder("c")};
  std::string rows;
  for (const auto& f : folders) rows += (rows.empty() ? "" : ",") + Row(f, 0, "", kServer, kRunCode);
  std::vector<std::string> modules;
  for (const auto& f : folders) modules.push_back(*jobs::BackupModule(legacyProfileID(kServer, f)));
  const std::string changes = tmp_ / "changes";
  const std::string mark = root() + "/legacy-backup-takeover.json";

  auto fresh = [&] {
    fs::remove_all(root());
    fs::remove(changes);
    engine_ = Engine();
    jobs_ = std::make_shared<fakes::ScheduleHooks>();
    legacy_ = std::make_shared<fakes::LegacySchedule>(ProcessPreviousBackupProduct([f = *folders_] { return f; }));
    EnableTask();
    app_ = MakeApp();
    Install("[" + rows + "]");
  };
  auto import = [&] { return static_cast<bool>(Import().second); };
  // What the previous product and our tasks are now: the previous task on
  // or off, and how many targets have their daily task.
  auto tasksMade = [&] {
    int made = 0;
    for (const auto& m : modules) made += jobs_->Get(m, root()).has_value() ? 1 : 0;
    return made;
  };
  // What comes next over the same folders and tasks: the window's start,
  // or (`worker`) a scheduled run of the first profile, which the window's
  // start never comes before.
  bool worker = false;
  auto restart = [&] {
    app_ = MakeApp();
    if (!worker) {
      StartUpkeep();
      return;
    }
    const bool hasProfile = !Profiles().empty();
    auto [bounded, cancel] = WithTimeout(Context::Background(), veltrin::testing::kEventuallyLimit);
    auto ran = RunWorker(bounded, *app_, modules[0]);
    cancel();
    EXPECT_TRUE(ran) << ran.error().Text();
    if (!hasProfile) return;  // nothing imported: nothing to back up
    // The worker's own profile was backed up as well.
    const auto calls = engine_->Calls();
    ASSERT_EQ(calls.size(), 1u) << "the worker's run of its profile";
    EXPECT_EQ(calls[0].destination, folders[0]);
    auto st = readJobState(root(), modules[0], "", JobStatus{});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->status.state, "success");
  };
  auto check = [&](const testing::FaultRun& run, bool markLeft) {
    restart();
    const bool off = !legacy_->task.Enabled;
    auto status = app_->GetStatus("backup");
    ASSERT_TRUE(status) << status.error().Text();
    if (run.killed && markLeft) {
      // Killed inside the takeover: finished by the start.
      EXPECT_TRUE(off);
      EXPECT_EQ(tasksMade(), 3);
      auto rec = Record();
      ASSERT_TRUE(rec) << rec.error().Text();
      EXPECT_TRUE(rec->done);
    }
    if (off) {
      EXPECT_EQ(tasksMade(), 3) << "the previous task is off beside targets without their task";
    } else {
      EXPECT_EQ(tasksMade(), 0) << "our tasks beside the previous one";
    }
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_NE(status->state, "error") << status->message;
    // Whatever was left, the transfer made again completes it.
    auto [again, err] = Import();
    ASSERT_TRUE(err) << err.error().Text();
    EXPECT_FALSE(legacy_->task.Enabled);
    EXPECT_EQ(tasksMade(), 3);
  };

  namespace fault = files::fault;
  // Once first: what the first transfer makes outside the profile folder
  // for good (the machine's key, say) is there for every run counted.
  fresh();
  ASSERT_TRUE(import());
  fresh();
  fault::Reset();
  ASSERT_TRUE(import());
  const int count = fault::Count();
  const auto steps = fault::Steps();
  fault::Disarm();
  bool marked = false;
  for (const auto& step : steps) marked = marked || step.find("legacy takeover: task") != std::string::npos;
  ASSERT_TRUE(marked) << "the takeover's steps are not numbered";

  for (int next = 0; next < 2 * count; ++next) {
    worker = next >= count;
    const int i = next % count + 1;
    const std::string where = "step " + std::to_string(i) + " of " + std::to_string(count) + " (" +
                              steps[static_cast<size_t>(i - 1)] + "), then " + (worker ? "a worker" : "a start");
    {
      SCOPED_TRACE("failing " + where);
      fresh();
      fault::Arm(i, EIO);
      (void)import();
      fault::Disarm();
      check(testing::FaultRun{i, false, false, where}, fs::exists(mark));
    }
    {
      SCOPED_TRACE("killed at " + where);
      fresh();
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // What the child changes outside the profile folder goes to the
        // parent through `changes`, one line a change.
        auto tell = [&](const std::string& line) {
          std::ofstream(changes, std::ios::app) << line << "\n" << std::flush;
        };
        jobs_->onSet = [&](const fakes::ScheduleHooks::Call& c) {
          tell("task " + c.module + " " + c.time + " " + (c.enabled ? "on" : "off"));
        };
        legacy_->onSwitched = [&](bool on) { tell(std::string("previous ") + (on ? "on" : "off")); };
        fault::ArmKill(i);
        (void)import();
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      int status = 0;
      ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the transfer killed at " + where));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kKilledStatus) << "not ended at " << where;
      std::ifstream in(changes);
      for (std::string what, name, time, on; in >> what >> name;) {
        if (what == "previous") {
          ASSERT_TRUE(legacy_->setTask(Context::Background(), name == "on"));
          continue;
        }
        in >> time >> on;
        const std::string profile = root();
        storage::BackupTaskSetting t;
        t.module = name;
        t.profile = profile;
        t.executable = "/usr/bin/veltrin-backup";
        t.time = time;
        t.enabled = on == "on";
        t.calendarOnly = true;
        ASSERT_TRUE(jobs_->Backup()->set(Context::Background(), t));
      }
      legacy_->sets.clear();
      check(testing::FaultRun{i, true, false, where}, fs::exists(mark));
    }
    if (HasFatalFailure()) break;
  }
}

// The window's start and a scheduled worker come at once to a takeover cut
// short: the first holds the settings lock while it finishes the takeover,
// the other waits for it and then finds it finished, so the previous task
// is switched off once more and never back on, and nothing reports a
// failure. The worker backs its profile up either way. Both orders.
TEST_F(LegacyTransferTest, AStartAndAWorkerAtOnceFinishItOnce) {
  EnableTask();
  Install("[" + Row(folder("a"), 0, "", kServer, kRunCode) + "," + Row(folder("b"), 0, "", kServer, kRunCode) + "]");
  const std::string first = *jobs::BackupModule(legacyProfileID(kServer, folder("a")));
  const std::string second = *jobs::BackupModule(legacyProfileID(kServer, folder("b")));
  // How many descriptors of this process have the settings lock file open:
  // a second one is the later comer waiting for the lock.
  const std::string lockFile = root() + "/settings.lock";
  auto openers = [&] {
    int n = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == lockFile) ++n;
    }
    return n;
  };
  for (const bool workerFirst : {false, true}) {
    SCOPED_TRACE(workerFirst ? "the worker first" : "the start first");
    CutShortBefore(first, second);
    if (HasFatalFailure()) return;
    auto window = MakeApp();
    auto worker = MakeApp();
    // The first comer is held at its first question to the previous
    // product, with the settings lock taken, until the other waits for it.
    std::promise<void> letGo;
    std::shared_future<void> gate = letGo.get_future().share();
    std::atomic<int> asked{0};
    legacy_->onTaskState = [&asked, gate] {
      if (asked.fetch_add(1) == 0) gate.wait_for(veltrin::testing::kEventuallyLimit);
    };
    auto [bounded, cancel] = WithTimeout(Context::Background(), veltrin::testing::kEventuallyLimit);
    auto startOf = [&, c = bounded] {
      return std::async(std::launch::async, [&, c] {
        AppTestPeer(*window).resumeLegacyTakeover(c);
        return veltrin::Status{};
      });
    };
    auto workerOf = [&, c = bounded] {
      // The run of the task the cut-short takeover made.
      return std::async(std::launch::async, [&, c] { return RunWorker(c, *worker, first); });
    };
    std::future<veltrin::Status> started, ran;
    if (workerFirst) {
      ran = workerOf();
    } else {
      started = startOf();
    }
    const ::testing::AssertionResult held =
        veltrin::testing::Eventually([&] { return asked.load() > 0; }, "the first comer at its question");
    if (workerFirst) {
      started = startOf();
    } else {
      ran = workerOf();
    }
    const ::testing::AssertionResult waiting =
        held ? veltrin::testing::Eventually([&] { return openers() >= 2; },
                                            "the later comer waiting for the settings lock")
             : ::testing::AssertionFailure() << "no first comer to wait for";
    letGo.set_value();
    ASSERT_TRUE(held);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(veltrin::testing::EndsWithin(started, "the start's finishing of the takeover"));
    ASSERT_TRUE(veltrin::testing::EndsWithin(ran, "the worker's run"));
    cancel();
    auto workerRun = ran.get();
    EXPECT_TRUE(workerRun) << workerRun.error().Text();

    EXPECT_EQ(legacy_->sets, std::vector<bool>{false}) << "the takeover was not made exactly once";
    EXPECT_FALSE(legacy_->task.Enabled);
    EXPECT_TRUE(jobs_->Get(first, root()));
    EXPECT_TRUE(jobs_->Get(second, root()));
    auto rec = Record();
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_TRUE(rec->done);
    EXPECT_FALSE(fs::exists(root() + "/legacy-backup-takeover.json"));
    for (auto& app : {window, worker}) {
      auto s = app->GetStatus("backup");
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_NE(s->state, "error") << s->message;
    }
    ASSERT_EQ(engine_->Calls().size(), 1u);
    EXPECT_EQ(engine_->Calls()[0].destination, folder("a"));
    legacy_->onTaskState = nullptr;
    if (HasFailure()) break;
  }
}

// A takeover that the start cannot finish (here: the previous product runs
// then, so it is rolled back) is said by the status, before and after a
// further start, until the transfer is made again.
TEST_F(LegacyTransferTest, ATakeoverTheStartCannotFinishIsSaid) {
  EnableTask();
  Install("[" + Row(folder("a")) + "," + Row(folder("b")) + "]");
  const std::string first = *jobs::BackupModule(legacyProfileID(kServer, folder("a")));
  const std::string second = *jobs::BackupModule(legacyProfileID(kServer, folder("b")));
  const std::string mark = root() + "/legacy-backup-takeover.json";
  CutShortBefore(first, second);
  if (HasFatalFailure()) return;

  // Before any start: the card says the takeover is unfinished.
  app_ = MakeApp();
  auto said = app_->GetStatus("backup");
  ASSERT_TRUE(said) << said.error().Text();
  EXPECT_EQ(said->state, "error");
  EXPECT_TRUE(said->message.starts_with("Перенос расписания прежнего Harbrix прерван: ")) << said->message;

  // The start finds the previous product running: rolled back, and said.
  legacy_->running = true;
  StartUpkeep();
  EXPECT_TRUE(legacy_->task.Enabled);
  EXPECT_FALSE(jobs_->Get(first, root()));
  for (int start = 0; start < 2; ++start) {
    app_ = MakeApp();
    if (start == 1) StartUpkeep();
    auto s = app_->GetStatus("backup");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->state, "error");
    EXPECT_EQ(s->message,
              "Перенос расписания прежнего Harbrix прерван и не завершён при запуске: прежний Harbrix ещё выполняется, "
              "дождитесь завершения и повторите перенос. Откройте «Перенести настройки прежнего Harbrix» и повторите "
              "перенос, чтобы у каждого профиля было ежедневное задание.");
  }

  // Made again: done, and nothing more is said.
  legacy_->running = false;
  auto [p, err] = Import();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_TRUE(p.scheduleTransferred);
  EXPECT_FALSE(fs::exists(mark));
  auto after = app_->GetStatus("backup");
  ASSERT_TRUE(after);
  EXPECT_NE(after->state, "error") << after->message;
}

TEST_F(LegacyTransferTest, TakeoverChecksWhatChanged) {
  EnableTask();
  Install("[" + Row(folder("a")) + "]");
  legacy_->running = true;
  const std::string module = *jobs::BackupModule(legacyProfileID(kServer, folder("a")));
  jobs_->FailSet(module, Error("delete refused"));
  ASSERT_FALSE(Import().second);  // stuck: pending
  legacy_->running = false;
  auto rec = Record();
  ASSERT_TRUE(rec);
  auto settings = AppTestPeer(*app_).readProfile();
  ASSERT_TRUE(settings);

  auto moved = *rec;
  moved.identity = std::string(64, 'b');
  auto [t1, e1] = AppTestPeer(*app_).transferLegacySchedule(Context::Background(), *settings, moved);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Text(), "прежнее задание изменилось после начала переноса расписания");

  auto edited = *settings;
  (*edited.backupProfiles)[0].scheduleTime = "07:00";
  auto copy = *rec;
  auto [t2, e2] = AppTestPeer(*app_).transferLegacySchedule(Context::Background(), edited, copy);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Text(), "параметры профиля изменены после начала переноса расписания");

  auto scoped = *rec;
  scoped.targets[0].scope = std::string(64, '0');
  auto [t3, e3] = AppTestPeer(*app_).transferLegacySchedule(Context::Background(), *settings, scoped);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().Text(), "сервер или папка профиля изменились после начала переноса расписания");

  legacy_->prepareError = Error("not root's");
  auto [t4, e4] = AppTestPeer(*app_).transferLegacySchedule(Context::Background(), *settings, copy);
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().Text(), "папка \"" + folder("a") + "\" не готова для фоновой работы от имени root: not root's");
  // Nothing was switched by the checks.
  EXPECT_EQ(legacy_->sets, std::vector<bool>{false});
}

TEST_F(LegacyTransferTest, UserTaskInTheFolderRefusesTheImport) {
  EnableTask();
  Install("[" + Row(folder("a")) + "]");
  Settings user = defaultSettings();
  BackupProfile mine;
  mine.id = "mine";
  mine.serverUrl = kServer;
  mine.outputDir = folder("a") + "/inner";
  user.backupProfiles = std::vector<BackupProfile>{mine};
  fs::create_directories(userRoot());
  ASSERT_TRUE(files::WriteFileAtomic(userRoot() + "/settings.json", *json::Marshal(user), ".t-*"));
  userJobs_->Put("backup-mine", userRoot(), "01:00");

  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "папку прежнего Harbrix уже использует активное пользовательское задание");
  EXPECT_FALSE(fs::exists(root() + "/settings.json"));

  userJobs_ = std::make_shared<fakes::ScheduleHooks>();  // the user's task switched off
  UserTasks(userJobs_);
  auto [p2, err2] = Import();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_TRUE(p2.scheduleTransferred);
}

// The user's settings are read as that user's own file: a link in their
// place, or a file that is not the folder owner's (a hard link to someone
// else's), is not taken for them and the import stops.
TEST_F(LegacyTransferTest, UserSettingsAreReadAsTheUsersOwnFile) {
  EnableTask();
  Install("[" + Row(folder("a")) + "]");
  Settings user = defaultSettings();
  BackupProfile mine;
  mine.id = "mine";
  mine.serverUrl = kServer;
  mine.outputDir = folder("a") + "/inner";
  user.backupProfiles = std::vector<BackupProfile>{mine};
  fs::create_directories(userRoot());
  const std::string real = tmp_.Write("elsewhere.json", *json::Marshal(user));
  fs::create_symlink(real, userRoot() + "/settings.json");
  userJobs_->Put("backup-mine", userRoot(), "01:00");
  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Text().starts_with("не удалось проверить пользовательские задания Harbrix: open "))
      << err.error().Text();
  EXPECT_FALSE(fs::exists(root() + "/settings.json"));
  if (geteuid() != 0) return;
  fs::remove(userRoot() + "/settings.json");
  fs::copy_file(real, userRoot() + "/settings.json");
  ASSERT_EQ(chown(userRoot().c_str(), 65534, 65534), 0);  // the file stays root's: not the user's
  auto [p2, err2] = Import();
  ASSERT_FALSE(err2);
  EXPECT_EQ(err2.error().Text(), "не удалось проверить пользовательские задания Harbrix: файл \"" + userRoot() +
                                     "/settings.json\" принадлежит другому пользователю");
  ASSERT_EQ(chown((userRoot() + "/settings.json").c_str(), 65534, 65534), 0);
  auto [p3, err3] = Import();
  ASSERT_FALSE(err3);
  EXPECT_EQ(err3.error().Text(), "папку прежнего Harbrix уже использует активное пользовательское задание");
}

// The system-mode import asks the stand-in tool, run as the interactive
// user, about that user's task: the tool finds the user's store under the
// home of the user's account, never under root's. The account exists only
// in a private mount namespace of this test process.
TEST_F(LegacyTransferTest, UserTaskIsLookedUpInTheUsersOwnHome) {
  constexpr uid_t kUser = 64999;
  const std::string home = tmp_ / "userhome";
  fs::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  std::string passwd = *files::ReadFile("/etc/passwd", 1 << 20);
  passwd += "veltrintest:x:64999:64999::" + home + ":/bin/sh\n";
  const std::string fakePasswd = tmp_.Write("passwd", passwd);
  chmod(fakePasswd.c_str(), 0644);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(fakePasswd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string system = tmp_ / "system", store = tmp_ / "store";
  for (const auto& d : {system, store}) fs::create_directories(d);
  chmod(store.c_str(), 0700);
  fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
  std::ofstream(system + "/schtasks.conf") << "system=" << store << "\n";
  chmod((system + "/schtasks.conf").c_str(), 0644);
  legacy_->onUserBackupEnabled = [system](const Context& ctx, std::string_view module, std::string_view profile) {
    return userBackupTaskEnabled(ctx, system, kUser, module, profile);
  };

  EnableTask();
  Install("[" + Row(folder("a")) + "]");
  Settings user = defaultSettings();
  BackupProfile mine;
  mine.id = "mine";
  mine.serverUrl = kServer;
  mine.outputDir = folder("a") + "/inner";
  user.backupProfiles = std::vector<BackupProfile>{mine};
  fs::create_directories(userRoot());
  ASSERT_TRUE(files::WriteFileAtomic(userRoot() + "/settings.json", *json::Marshal(user), ".t-*"));

  // The user's task present and enabled, in the user's own store.
  const std::string tasks = home + "/.local/share/veltrin-tasks";
  fs::create_directories(tasks);
  for (const std::string& d : {home + "/.local", home + "/.local/share", tasks}) {
    ASSERT_EQ(chown(d.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
  }
  const std::string task = tasks + "/" + jobs::taskName("backup-mine", userRoot()) + ".xml";
  std::ofstream(task) << "<?xml version=\"1.0\"?><Task><Settings><Enabled>true</Enabled></Settings></Task>";
  ASSERT_EQ(chown(task.c_str(), kUser, kUser), 0);
  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "папку прежнего Harbrix уже использует активное пользовательское задание");
  EXPECT_FALSE(fs::exists(root() + "/settings.json"));

  // The task absent: the import goes through.
  fs::remove(task);
  auto [p2, err2] = Import();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_TRUE(p2.scheduleTransferred);
}

TEST_F(LegacyTransferTest, FailureAfterSettingsWereWritten) {
  Install("[" + Row(folder("a")) + "]");
  legacy_->onWriteRecord = [](const std::string&, const legacyMigration&) -> veltrin::Status {
    return Fail("disk full");
  };
  auto [p, err] = Import();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "disk full");
  EXPECT_EQ(Profiles().size(), 1u);

  // Killed at that point, in a child.
  fs::remove(root() + "/settings.json");
  pid_t pid = fork();
  if (pid == 0) {
    legacy_->onWriteRecord = [](const std::string&, const legacyMigration&) -> veltrin::Status {
      raise(SIGKILL);
      return {};
    };
    (void)Import();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(Profiles().size(), 1u);

  legacy_->onWriteRecord = nullptr;
  auto [again, err2] = Import();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(again.imported, 0);
  EXPECT_EQ(Profiles().size(), 1u);
  EXPECT_TRUE(Record()->done);
}

TEST_F(LegacyTransferTest, BoundForThePage) {
  Install("[" + Row(folder("a")) + "]");
  shell::Bindings bindings;
  BindApp(bindings, app_);
  auto call = [&](const std::string& method, const std::string& args) {
    return testing::CallFromPage(bindings, "veltrin/storage/internal/storage.App." + method, args);
  };
  EXPECT_EQ(call("GetBackupPlatformStatus", "[]"),
            R"({"ok":{"supportsSMB":false,"systemMode":true,"canUseSystem":true,)"
            R"("requiresAdministrator":false,"requiresInstallation":false,"legacyImportAvailable":true,)"
            R"("installationPath":"/opt/harbrix/VeltrinBackup.exe"}})");
  const std::string preview = call("PreviewLegacyBackup", "[]");
  EXPECT_NE(preview.find(R"("available":true,"revision":")"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("c0de"), std::string::npos);
  const std::string stale = call("ImportLegacyBackup", R"(["0"])");
  EXPECT_NE(stale.find("прежний Harbrix изменился после предпросмотра"), std::string::npos) << stale;
}

// The interactive user is the login uid, never the environment; unset means
// root itself.
TEST(LegacyUser, LoginUidAndItsHome) {
  auto text = files::ReadFile("/proc/self/loginuid", 64);
  if (!text) GTEST_SKIP() << "no login uid here";
  setenv("SUDO_UID", "12345", 1);
  auto uid = interactiveUser();
  unsetenv("SUDO_UID");
  ASSERT_TRUE(uid) << uid.error().Text();
  const unsigned long login = std::stoul(*text);
  if (geteuid() == 0) {
    EXPECT_EQ(*uid, login == 4294967295ul ? 0u : login);
  }
  auto root = defaultUserProfileRoot();
  ASSERT_TRUE(root) << root.error().Text();
  passwd* pw = getpwuid(*uid);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*root, std::string(pw->pw_dir) + "/.config/VeltrinStorage");
}

// A user's task is looked up in that user's own store, through the stand-in
// tool run as the user; root's store is not consulted.
TEST(LegacyUser, TasksOfTheUsersOwnStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  testing::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);
  const std::string system = tmp / "system", store = tmp / "store", users = tmp / "users";
  const std::string mine = users + "/65534";
  for (const auto& d : {system, store, users, mine}) fs::create_directories(d);
  chmod(store.c_str(), 0700);
  chmod(users.c_str(), 0755);
  chown(mine.c_str(), kNobody, kNobody);
  chmod(mine.c_str(), 0700);
  fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
  std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << users << "\n";
  chmod((system + "/schtasks.conf").c_str(), 0644);
  const std::string profile = "/home/nobody/.config/VeltrinStorage";
  const std::string name = jobs::taskName("backup-mine", profile) + ".xml";
  auto task = [](bool enabled) {
    return std::string("<?xml version=\"1.0\"?><Task><Settings><Enabled>") + (enabled ? "true" : "false") +
           "</Enabled></Settings></Task>";
  };
  auto ctx = Context::Background();
  auto absent = userBackupTaskEnabled(ctx, system, kNobody, "backup-mine", profile);
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(*absent);

  std::ofstream(store + "/" + name) << task(true);  // root's own: not the user's
  EXPECT_EQ(userBackupTaskEnabled(ctx, system, kNobody, "backup-mine", profile), false);
  std::ofstream(mine + "/" + name) << task(true);
  chown((mine + "/" + name).c_str(), kNobody, kNobody);
  EXPECT_EQ(userBackupTaskEnabled(ctx, system, kNobody, "backup-mine", profile), true);
  std::ofstream(mine + "/" + name, std::ios::trunc) << task(false);
  EXPECT_EQ(userBackupTaskEnabled(ctx, system, kNobody, "backup-mine", profile), false);
}

}  // namespace
}  // namespace veltrin::storage
