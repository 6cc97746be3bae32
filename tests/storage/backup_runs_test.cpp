/*
 * Drives backup runs of the storage service from start to recorded status, with the engine, the
 * network shares and the schedule hooks replaced by fakes. A test writes settings through Profile,
 * builds an app over the fixture's fakes with RunApp, starts a run, and compares the returned
 * error, the calls the engine received and the status read back. Tests of overlapping work hold
 * the engine first, start the run on another thread and wait until it is under way before they
 * act. A held run must then be released, stopped or cancelled, because reading its future blocks
 * until it ends.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "core/files.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/legacy_schedule.hpp"
#include "fakes/eventually.hpp"
#include "fakes/storage_peers.hpp"
#include "platform/rooted_dir.hpp"
#include "storage/backup_network.hpp"
#include "fakes/network_shares.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/schedule_hooks.hpp"
#include "filelock/filelock.hpp"
#include "storage_fixture.hpp"

// g++ 12 takes the destruction of the optional members in this file's case
// tables for a read of uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sixty-four characters, used by Profile unless a test passes another code. OutcomeBecomesTheState
// checks that it reaches the engine unchanged.
const std::string kCode(64, 'a');
// With the escapes resolved this is \\srv\share, the root of a share. Tests append folders to it
// with further backslashes.
const std::string kRunShare = "\\\\srv\\share";

// gtest builds a new fixture for each test, so results, holds and connections set on the fakes do
// not carry over. The app shares the fakes with the test, so changing engine->result or
// engine->error after RunApp affects the next run.
class RunTest : public StorageTest {
 protected:
  void SetUp() override {
    // b1 is the ordinary destination, and mnt is the local folder that stands behind the fake
    // share.
    fs::create_directories(tmp_ / "b1");
    fs::create_directories(tmp_ / "mnt");
    // Tests that set no result of their own rely on this one to end in the "success" state.
    engine->result.databaseBackup = backup::DatabaseBackup{.status = "fresh"};
  }

  std::shared_ptr<App> RunApp() {
    auto app = MakeApp("backup");
    app->WithPeers({.backupRun = engine->Run(),
                    .backupJobs = hooks->Backup(),
                    .program = fakes::ProgramAt("/opt/veltrin/veltrin-backup"),
                    .networkShares = shares});
    return app;
  }

  // One profile "default" with `folder`, `code` and extra profile keys.
  void Profile(const std::string& folder, const std::string& code = kCode, const std::string& extra = "",
               const std::string& more = "") {
    // The JSON is spliced as text. Marshal quotes and escapes the folder, which the backslashes of
    // a share path need, while the code and the archive path go in raw and must hold no quotes or
    // backslashes. `extra` lands inside the profile object and `more` after it in the array, so
    // each must begin with its own comma.
    WriteSettings(R"({"backupEnabled":true,"archiveFolder":")" + std::string(tmp_ / "archive") +
                  R"(","backupProfiles":[{"id":"default","serverUrl":"https://lab.example","outputDir":)" +
                  *json::Marshal(folder) + R"(,"accessCode":")" + code + R"(","scheduleTime":"03:00")" + extra + "}" +
                  more + "]}");
  }

  // A failed read is reported without ending the test and gives an empty JobStatus, so callers can
  // compare fields without checking for an error first.
  JobStatus StatusOf(App& app, const std::string& id = "default") {
    auto s = app.backup().GetBackupProfileStatus(id);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : JobStatus{};
  }

  // Polls the profile's status until `pred` holds.
  ::testing::AssertionResult WaitStatus(App& app, const std::function<bool(const JobStatus&)>& pred) {
    // Rereads the status every 20 ms up to the common limit. A read that fails counts as "not
    // yet". The caller chooses between EXPECT and ASSERT on the result.
    return testing::Eventually(
        [&] {
          auto s = app.backup().GetBackupProfileStatus("default");
          return s && pred(*s);
        },
        "the profile's status", testing::kEventuallyLimit, 20ms);
  }

  std::shared_ptr<fakes::BackupEngine> engine = std::make_shared<fakes::BackupEngine>();
  std::shared_ptr<fakes::FakeNetworkShares> shares = std::make_shared<fakes::FakeNetworkShares>();
  std::shared_ptr<fakes::ScheduleHooks> hooks = std::make_shared<fakes::ScheduleHooks>();
};

// The cases run in order through one app, so the success of the first is still on record when the
// third fails. In the second, 3 unverified files turn the state into a warning and add a third
// sentence to the message. In the third, the engine's text replaces the counters, yet the dump's
// "stale" still reaches the status.
TEST_F(RunTest, OutcomeBecomesTheState) {
  struct Case {
    const char* name;
    backup::RunResult result;
    std::optional<Error> error;
    std::string state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"success",
       {.files = 5, .downloaded = 2, .databaseBackup = backup::DatabaseBackup{.status = "fresh"}},
       {},
       "success",
       "Проверено файлов: 5. Загружено: 2."},
      {"warning appended",
       {.files = 7, .downloaded = 0, .unverifiedFiles = 3, .databaseBackup = backup::DatabaseBackup{.status = "fresh"}},
       {},
       "warning",
       "Проверено файлов: 7. Загружено: 0. Без проверки по контрольной сумме: 3."},
      {"engine error keeps the dump",
       {.files = 1, .databaseBackup = backup::DatabaseBackup{.status = "stale"}},
       Error("сервер недоступен"),
       "error",
       "сервер недоступен"},
  };
  Profile(tmp_ / "b1");
  auto app = RunApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->result = c.result;
    engine->error = c.error;
    auto [result, err] =
        app->backup().RunBackupProfile(Context::Background(), "default", BackupRequest{.fullVerification = true});
    EXPECT_EQ(result.files, c.result.files) << "the engine's counters come back on every path";
    // The returned status is true on success, so `!err` must agree with the case having an error.
    EXPECT_EQ(!err, c.error.has_value());
    JobStatus s = StatusOf(*app);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    ASSERT_TRUE(s.databaseBackup);
    EXPECT_EQ(*s.databaseBackup, *c.result.databaseBackup);
    // Progress belongs to a run under way and must be gone once the run has ended, also after an
    // error.
    EXPECT_FALSE(s.backupProgress);
  }
  auto calls = engine->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].server, "https://lab.example");
  EXPECT_EQ(calls[0].accessCode, kCode);
  EXPECT_EQ(calls[0].destination, tmp_ / "b1");
  EXPECT_TRUE(calls[0].options.FullVerification);
  // The request set full verification alone, so the other option must stay off.
  EXPECT_FALSE(calls[0].options.ForceFreshDump);
  EXPECT_FALSE(StatusOf(*app).lastSuccessAt.empty()) << "the first run's success stays recorded";
}

TEST_F(RunTest, RunEndedByTheProgramsCloseSaysSo) {
  // The window closes during a run: the run's context is cancelled, the
  // copy stops at once, and the next start shows why in words.
  Profile(tmp_ / "b1");
  auto app = RunApp();
  engine->Hold();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture gives the thread its own copy of the context under an ordinary name. Before
  // C++20 a structured binding such as ctx cannot be captured.
  auto run = std::async(std::launch::async, [&, c = ctx] { return app->backup().RunBackup(c, {}); });
  // Without this wait the cancel could arrive before the engine is entered, and the test would
  // exercise a cancelled start instead of an interrupted copy.
  ASSERT_TRUE(engine->WaitStarted(1));
  cancel();
  auto [result, err] = run.get();
  ASSERT_FALSE(err);
  // The caller gets the cancellation itself, while the recorded status below holds words for the
  // user.
  EXPECT_TRUE(errors::Is(err.error(), ErrCanceled));
  JobStatus s = StatusOf(*app);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Копирование прервано, потому что программа была закрыта. Запустите копирование снова");
  // The next run is whole and its result replaces the message.
  engine->Let();
  // This run is on the test's own thread, so the engine has to be released before it; a held
  // engine would leave nobody to let it go.
  EXPECT_TRUE(app->backup().RunBackup(Context::Background(), {}).second);
  EXPECT_EQ(StatusOf(*app).state, "success");
}

TEST_F(RunTest, StartFailures) {
  // Without a code the scheduled run records its failure, the interactive
  // one only returns it.
  Profile(tmp_ / "b1", "");
  auto app = RunApp();
  auto [r1, interactive] = app->backup().RunBackupProfile(Context::Background(), "default", {});
  ASSERT_FALSE(interactive);
  EXPECT_EQ(interactive.error().Text(), "сохраните ключ установки Harbrix в настройках сервера");
  EXPECT_EQ(StatusOf(*app).state, "unconfigured");
  // The refused interactive start must leave no job record behind; the scheduled start below is
  // the one that records a failure.
  EXPECT_FALSE(fs::exists(root() + "/jobs/backup.json"));

  Status scheduled = RunWorker(Context::Background(), *app, "backup");
  ASSERT_FALSE(scheduled);
  JobStatus s = StatusOf(*app);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "сохраните ключ установки Harbrix в настройках сервера");
  EXPECT_TRUE(engine->Calls().empty());

  // A group run whose folder changed after the page read it starts nothing.
  Profile(tmp_ / "b1");
  // The expected values are compared with the settings at the start. The server matches here and
  // the folder alone differs, which is enough to refuse.
  auto [r3, changed] = app->backup().RunBackupProfile(
      Context::Background(), "default",
      BackupRequest{.expectedServerUrl = "https://lab.example", .expectedOutputDir = tmp_ / "elsewhere"});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "Подключение изменилось после запуска группы.");
  // No profile has this id. With an expected server in the request, a missing profile is reported
  // as a changed connection too.
  auto [r4, gone] = app->backup().RunBackupProfile(Context::Background(), "other",
                                                   BackupRequest{.expectedServerUrl = "https://lab.example"});
  EXPECT_EQ(gone.error().Text(), "Подключение изменилось после запуска группы.");
  EXPECT_TRUE(engine->Calls().empty());
  // The same request with both values matching goes through, so the refusals above came from the
  // mismatch.
  auto [r5, same] = app->backup().RunBackupProfile(
      Context::Background(), "default",
      BackupRequest{.expectedServerUrl = "https://lab.example", .expectedOutputDir = tmp_ / "b1"});
  EXPECT_TRUE(same) << same.error().Text();

  // The archive edition has no backup.
  auto archive = MakeApp("archive");
  // The settings on disk still have backups enabled, so the edition alone causes this refusal.
  EXPECT_TRUE(errors::Is(archive->backup().RunBackup(Context::Background(), {}).second.error(), errBackupEdition));
}

TEST_F(RunTest, Destinations) {
  struct Case {
    const char* name;
    std::string folder;
    std::string error;  // "" when the run reaches the engine
  } cases[] = {
      {"a missing folder is created", tmp_ / "new/deep", ""},
      {"inside the archive folder", tmp_ / "archive/bk",
       "папки электронного архива и резервного копирования должны находиться отдельно"},
      {"inside the profile folder", root() + "/bk", "выберите папку резервного копирования вне хранилища приложения"},
  };
  auto app = RunApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile(c.folder);
    // Calls add up across the cases, so each is measured against the count before it: the first
    // goes from 0 to 1, and the two refusals leave it at 1.
    const size_t before = engine->Calls().size();
    auto [result, err] = app->backup().RunBackup(Context::Background(), {});
    if (c.error.empty()) {
      EXPECT_TRUE(err) << err.error().Text();
      // The run made both levels, new and new/deep.
      EXPECT_TRUE(fs::is_directory(c.folder));
      EXPECT_EQ(engine->Calls().size(), before + 1);
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().Text(), c.error);
      EXPECT_EQ(engine->Calls().size(), before);
      EXPECT_EQ(StatusOf(*app).state, "error") << "after the running state a failure is recorded";
    }
  }

  // Another profile's folder inside this one.
  Profile(tmp_ / "b1", kCode, "",
          R"(,{"id":"b","serverUrl":"https://lab.example","outputDir":")" + std::string(tmp_ / "b1/in") +
              R"(","accessCode":")" + kCode + R"("})");
  // Profile "b" is not being run, but its folder b1/in lies inside b1, and that is enough to
  // refuse this run.
  auto [r, overlap] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().Text(),
            "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой");
}

TEST_F(RunTest, SecondRunIsRefusedAndTheFirstIsLive) {
  Profile(tmp_ / "b1");
  auto app = RunApp();
  engine->Hold();
  auto first = std::async(std::launch::async, [&] { return app->backup().RunBackup(Context::Background(), {}); });
  ASSERT_TRUE(engine->WaitStarted(1));
  // This call must return at once. If it waited for the first run the test would hang, since the
  // release comes later on this same thread.
  auto [r, second] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "задание уже выполняется");
  // A scheduled worker counts that as success.
  EXPECT_TRUE(RunWorker(Context::Background(), *app, "backup"));
  // The engine's progress reaches the page.
  EXPECT_TRUE(WaitStatus(*app, [](const JobStatus& s) {
    // The progress is optional, so its presence is tested before its stage is read.
    return s.state == "running" && s.backupProgress && s.backupProgress->stage == "copying";
  }));
  // Has to come before first.get(), which waits for the held run to finish.
  engine->Let();
  EXPECT_TRUE(first.get().second);
  EXPECT_EQ(StatusOf(*app).state, "success");
}

// A second start of a running profile is refused and leaves the first
// run's stop in place; the stop reaches only that profile's run.
TEST_F(RunTest, StopReachesTheRunUnderWayAfterARefusedSecondStart) {
  Profile(tmp_ / "b1");
  auto app = RunApp();
  engine->Hold();
  auto first = std::async(std::launch::async,
                          [&] { return app->backup().RunBackupProfile(Context::Background(), "default", {}); });
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_FALSE(app->backup().RunBackupProfile(Context::Background(), "default", {}).second);
  // Stopping a profile that has no run is a success that does nothing.
  EXPECT_TRUE(app->backup().StopBackupProfile("other"));
  // A wait of zero is a poll: a timeout means the first run is still going after the other
  // profile's stop.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(app->backup().StopBackupProfile("default"));
  // The engine is never released here, so the stop itself must end the held run. The bounded wait
  // comes before get(), which has no limit of its own.
  ASSERT_TRUE(testing::EndsWithin(first, "the run after its stop"));
  auto [result, err] = first.get();
  ASSERT_FALSE(err);
  // A stop by hand has its own words, unlike a cancelled context, which is reported as the program
  // having been closed.
  EXPECT_EQ(errors::UserText(err.error()), "Копирование остановлено вручную");
  EXPECT_EQ(StatusOf(*app).message, "Копирование остановлено вручную");
}

TEST_F(RunTest, SystemProfileWaitsForThePreviousProduct) {
  Profile(tmp_ / "b1", kCode, R"(,"legacySyncLock":true)");
  auto app = RunApp();
  app->WithSystemBackup(true);
  std::vector<std::string> prepared;
  // Records each folder handed over for preparation. This second WithPeers call names one peer and
  // leaves those set by RunApp in use.
  app->WithPeers({.systemDestinations = fakes::SystemDestinationsOf([&](const std::string& folder) {
                    prepared.push_back(folder);
                    return Status{};
                  })});
  // The previous product's run lock: busy until `busy` is cleared.
  std::atomic<bool> busy = true;
  // Atomic, like `busy`, because the hook below runs on the run's thread while the test reads and
  // writes both.
  std::atomic<int> released = 0;
  auto legacy = std::make_shared<fakes::LegacySchedule>();
  app->WithPeers({.previousProduct = legacy});
  // ErrBusy makes the run wait and try again. A success hands back the function that releases the
  // lock, and calling it is what `released` counts.
  legacy->onLockRun = [&](bool includeConfig) -> Result<std::function<void()>> {
    EXPECT_FALSE(includeConfig);
    if (busy) return Fail(filelock::ErrBusy);
    return std::function<void()>([&] { ++released; });
  };

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, c = ctx] { return app->backup().RunBackup(c, {}); });
  EXPECT_TRUE(WaitStatus(*app, [](const JobStatus& s) {
    return s.state == "running" && s.backupProgress && s.backupProgress->stage == "waitingLock";
  }));
  // While the lock is awaited the engine must not have been touched.
  EXPECT_TRUE(engine->Calls().empty());
  busy = false;
  EXPECT_TRUE(run.get().second);
  // Refused attempts hand out no release function, so however often the run retried the count is
  // exactly 1.
  EXPECT_EQ(released, 1);
  // The folder is prepared once, not once for each attempt at the lock.
  EXPECT_EQ(prepared, std::vector<std::string>{tmp_ / "b1"});
  cancel();

  // The end of the run's context ends the wait.
  busy = true;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx2] { return app->backup().RunBackup(c, {}); });
  EXPECT_TRUE(WaitStatus(*app, [](const JobStatus& s) { return s.state == "running"; }));
  cancel2();
  auto [r, err] = waiting.get();
  ASSERT_FALSE(err);
  // The returned error says what was being waited for and why the wait ended; the status checked
  // next has the user's wording.
  EXPECT_EQ(err.error().Text(), "ожидание завершения прежнего Harbrix: context canceled");
  EXPECT_EQ(StatusOf(*app).message,
            "Копирование прервано, потому что программа была закрыта. Запустите копирование снова");

  // An absent previous product counts as free.
  legacy->onLockRun = [](bool) -> Result<std::function<void()>> {
    return Fail(errors::Tagged("нет папки", {errors::ErrNotExist}));
  };
  EXPECT_TRUE(app->backup().RunBackup(Context::Background(), {}).second);
}

TEST_F(RunTest, NetworkFolderRunsThroughTheShare) {
  shares->AddShare(kRunShare, tmp_ / "mnt");
  auto app = RunApp();
  // The password is protected by the app that will later run the backup, so the app has to exist
  // before the settings that hold the secret are written.
  auto secret = AppTestPeer(*app).protectBackupNetworkPassword("pw", false);
  ASSERT_TRUE(secret);
  Profile(kRunShare + "\\backups\\lab", kCode, R"(,"networkLogin":"bob","networkSecret":")" + *secret + "\"");
  engine->Hold();
  auto run = std::async(std::launch::async, [&] { return app->backup().RunBackup(Context::Background(), {}); });
  ASSERT_TRUE(engine->WaitStarted(1));
  EXPECT_EQ(shares->ConnectedAs(kRunShare), "bob");
  // The mount point takes the place of the share's root and the remaining backslashes become
  // slashes, so \\srv\share\backups\lab arrives as mnt/backups/lab.
  EXPECT_EQ(engine->Calls()[0].destination, tmp_ / "mnt/backups/lab");
  EXPECT_TRUE(fs::is_directory(tmp_ / "mnt/backups/lab")) << "created on the share";
  // The server's lock is held for the run.
  auto probe = lockJob(jobLockPath(root(), backupNetworkLockModule(kRunShare)));
  // Taking the same job lock must fail while the engine is held; after the run the same attempt
  // succeeds.
  EXPECT_FALSE(probe);
  engine->Let();
  auto [result, err] = run.get();
  EXPECT_TRUE(err) << err.error().Text();
  EXPECT_EQ(shares->ConnectedAs(kRunShare), std::nullopt) << "disconnected after the run";
  EXPECT_TRUE(lockJob(jobLockPath(root(), backupNetworkLockModule(kRunShare))));

  // The share goes away during the run: its paths are named from the share
  // as typed, never by this program's mount point.
  const std::string mnt = tmp_ / "mnt";
  // The mount point appears three times: in a quoted file path, in a folder path and alone. Each
  // must turn back into the share, with the slashes after it turned too, so
  // mnt/backups/lab/BD/dump.sql reads \\srv\share\backups\lab\BD\dump.sql.
  engine->error = Error("не удалось записать \"" + mnt + "/backups/lab/BD/dump.sql\": " + mnt +
                        "/backups/lab недоступна\nпапка " + mnt + ": нет связи");
  auto [r1, lost] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_FALSE(lost);
  EXPECT_EQ(StatusOf(*app).message,
            "не удалось записать \"\\\\srv\\share\\backups\\lab\\BD\\dump.sql\": "
            "\\\\srv\\share\\backups\\lab недоступна\nпапка \\\\srv\\share: нет связи");
  // Cleared so that the next failure can come from the connection alone.
  engine->error.reset();

  // A connection refused after the running state is recorded.
  shares->QueueAddCode(1219);
  // The queued code answers this run's attempt to connect, and the run turns it into words about
  // another account.
  auto [r2, refused] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Windows уже подключён к этому сетевому серверу под другой учётной записью");
  EXPECT_EQ(StatusOf(*app).state, "error");
}

// A link on the share is not followed to a local folder: the run stops
// before the engine and nothing is made through the link.
TEST_F(RunTest, NetworkFolderNeverFollowsALinkOnTheShare) {
  shares->AddShare(kRunShare, tmp_ / "mnt", "bob");
  fs::create_directories(tmp_ / "local");
  // The link sits inside the share's folder and leads out of it. If it were followed, "lab" would
  // appear in tmp_/local, which is checked to be empty below.
  fs::create_symlink(tmp_ / "local", tmp_ / "mnt/backups");
  auto app = RunApp();
  Profile(kRunShare + "\\backups\\lab");
  auto [result, err] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(errors::Is(err.error(), platform::ErrOccupied)) << err.error().Text();
  EXPECT_TRUE(engine->Calls().empty());
  EXPECT_TRUE(fs::is_empty(tmp_ / "local"));

  // Through a real folder the engine is told to stay below the mount point.
  fs::remove(tmp_ / "mnt/backups");
  // Removing the link left its target alone and freed the name, so this run makes backups and lab
  // as real folders.
  auto [r2, ok] = app->backup().RunBackup(Context::Background(), {});
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(engine->Calls().size(), 1u);
  // The bound is the mount point and not the destination, so the folders between them are covered
  // as well.
  EXPECT_EQ(engine->Calls()[0].options.Beneath, tmp_ / "mnt");
  EXPECT_TRUE(fs::is_directory(tmp_ / "mnt/backups/lab"));
}

// The network run checks its destination again under mu and the settings
// lock while it holds its job lock; a save holds those two and only tries
// job locks. Neither may wait on the other.
TEST_F(RunTest, SaveAgainstANetworkRunsCheckFinishes) {
  shares->AddShare(kRunShare, tmp_ / "mnt", "bob");
  auto app = RunApp();
  Profile(kRunShare + "\\backups");
  // The two threads meet at a different point each time; repeating gives an unlucky order more
  // chances to show.
  for (int i = 0; i < 20; ++i) {
    auto run = std::async(std::launch::async, [&] { return app->backup().RunBackup(Context::Background(), {}); });
    auto save = std::async(std::launch::async, [&, i] {
      // The time alternates between 05:00 and 04:00, starting from the 03:00 that Profile wrote,
      // so a save that follows a successful one has a change to write.
      Settings s = *app->GetSettings();
      (*s.backupProfiles)[0].scheduleTime = i % 2 ? "04:00" : "05:00";
      return app->SaveSettings(s);
    });
    // The limit is what detects a deadlock: two threads waiting on each other would never become
    // ready.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready) << "round " << i;
    ASSERT_EQ(save.wait_for(20s), std::future_status::ready) << "round " << i;
    auto saved = save.get();
    // A save that meets the run's job lock may be refused as "job running". Another error is a
    // failure, and the run below must succeed in either order.
    if (!saved) {
      EXPECT_TRUE(errors::Is(saved.error(), errJobRunning)) << saved.error().Text();
    }
    EXPECT_TRUE(run.get().second);
  }
}

// A worker killed mid-run leaves "running" behind; its lock died with it.
TEST_F(RunTest, KilledWorkerReadsAsInterrupted) {
  Profile(tmp_ / "b1");
  auto app = RunApp();
  engine->Hold();
  // The child gets its own copy of the app and of the held engine, so nothing in this process can
  // release it. The two share state through the files on disk.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)RunWorker(Context::Background(), *app, "backup");
    // Leaves without returning into gtest or running exit handlers, which belong to the parent.
    _exit(0);
  }
  // The outcome is kept and asserted after the child is killed and reaped, so a failed wait leaves
  // no process behind.
  auto running = WaitStatus(*app, [](const JobStatus& s) { return s.state == "running"; });
  kill(pid, SIGKILL);
  int status = 0;
  // Once this returns the child is certainly gone and its locks with it, so the status read next
  // cannot find the run still alive.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(running);
  JobStatus s = StatusOf(*app);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, kInterruptedRun);
}

}  // namespace
}  // namespace veltrin::storage
