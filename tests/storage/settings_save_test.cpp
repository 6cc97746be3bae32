/*
 * Saves settings through an App whose schedule hooks are recording fakes, then checks what a save
 * may touch: settings.json, the scheduled tasks and the archive loop. A typical test writes a
 * settings file, takes the page's view with GetSettings, changes a field and hands it to
 * SaveSettings; readProfile then shows what is really stored, codes included. A refused or failed
 * save has to leave both the file and the tasks as they were. The later tests cover the background
 * switches, the schedule maintenance and a pending transfer, which work on the same file and
 * tasks.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/files.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/schedule_hooks.hpp"
#include "fakes/storage_peers.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path the fake program gives as its own. Tasks must be registered with it, so tests compare
// it with the executable in the recorded calls.
const std::string kBackupExe = "/opt/veltrin/veltrin-backup";

// gtest builds a new fixture object for each test, so hooks_ starts with no tasks and no calls,
// while the apps made inside one test share it together with the profile folder.
class SaveTest : public StorageTest {
 protected:
  // Builds a new App on each call. What one app saved reaches the next through settings.json, and
  // the calls of both end up in the same hooks_ list.
  std::shared_ptr<App> HookedApp(const std::string& edition = "combined") {
    auto app = MakeApp(edition);
    app->WithPeers(
        {.backupJobs = hooks_->Backup(), .archiveJobs = hooks_->Archive(), .program = fakes::ProgramAt(kBackupExe)});
    return app;
  }

  // The file must exist and fit in 1 MiB (1 << 20), because the result is dereferenced at once;
  // call it after WriteSettings.
  std::string FileText() { return *files::ReadFile(root() + "/settings.json", 1 << 20); }

  // Two configured profiles "default" (03:00) and "b" (05:00) with stored
  // codes, backup on; both tasks enabled.
  void TwoProfiles() {
    fs::create_directories(tmp_ / "b1");
    fs::create_directories(tmp_ / "b2");
    // The folder paths go into the JSON unescaped, so the temporary folder's path must hold no
    // quote or backslash. The task of the profile "default" is named plain "backup", that of "b"
    // is "backup-b".
    WriteSettings(R"({"backupEnabled":true,"backupProfiles":[)"
                  R"({"id":"default","serverUrl":"https://lab.example","outputDir":")" +
                  (tmp_ / "b1") +
                  R"(","accessCode":"code1","scheduleTime":"03:00"},)"
                  R"({"id":"b","serverUrl":"https://lab.example","outputDir":")" +
                  (tmp_ / "b2") + R"(","accessCode":"code2","scheduleTime":"05:00"}]})");
    // Put sets up tasks that already exist without adding to Calls(), so a test can expect an
    // empty list after a save that moves nothing. The times must equal those in the file above.
    hooks_->Put("backup", root(), "03:00", kBackupExe);
    hooks_->Put("backup-b", root(), "05:00", kBackupExe);
  }

  // The stored settings with the profile times changed as given.
  Settings Moved(App& app, const std::string& t1, const std::string& t2) {
    // Index 0 is "default" and index 1 is "b", in the order TwoProfiles wrote them, so both must
    // exist. Passing a profile's stored time leaves it unchanged: Moved(app, "03:00", "07:00")
    // moves only "b".
    Settings s = *app.GetSettings();
    (*s.backupProfiles)[0].scheduleTime = t1;
    (*s.backupProfiles)[1].scheduleTime = t2;
    return s;
  }

  std::shared_ptr<fakes::ScheduleHooks> hooks_ = std::make_shared<fakes::ScheduleHooks>();
};

TEST_F(SaveTest, FormChecks) {
  // Gives the accepted case a size to keep: it sends 0 and expects 16 back.
  WriteSettings(R"({"fontSize":16})");
  struct Case {
    const char* name;
    std::function<void(Settings&)> edit;
    std::string error;  // "" when accepted
  } cases[] = {
      {"font size 30", [](Settings& s) { s.fontSize = 30; }, "укажите размер текста от 10 до 18"},
      {"font size 9", [](Settings& s) { s.fontSize = 9; }, "укажите размер текста от 10 до 18"},
      {"a code with a space", [](Settings& s) { s.archiveAccessCode = "ab cd"; }, "проверьте код доступа к архиву"},
      {"a code above ~", [](Settings& s) { s.archiveAccessCode = "ab\x7f"; }, "проверьте код доступа к архиву"},
      {"a non-ASCII code", [](Settings& s) { s.archiveAccessCode = "код"; }, "проверьте код доступа к архиву"},
      {"4,097 characters", [](Settings& s) { s.archiveAccessCode = std::string(4097, '~'); },
       "проверьте код доступа к архиву"},
      {"4,096 characters", [](Settings& s) { s.archiveAccessCode = std::string(4096, '!'); }, ""},
      {"a server with a login", [](Settings& s) { s.archiveServer = "https://u@lab.example"; },
       "архив: укажите домен или HTTP-адрес Veltrin без логина и пароля"},
      {"a relative folder", [](Settings& s) { s.archiveFolder = "arch"; }, "укажите полный путь к папке архива"},
      {"an unknown method", [](Settings& s) { s.archiveSignatureMethod = "other"; },
       "выберите способ усиления подписи"},
  };
  auto app = HookedApp();
  // The code cases sit at the edges: 0x20 and 0x7f lie just outside the span from '!' (0x21) to
  // '~' (0x7e), and 4,096 characters pass where 4,097 do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, since the accepted one rewrites the file and a refusal is compared
    // with the text just before it.
    const std::string before = FileText();
    // Starts from a default Settings, not from the page's view. The size 0 and a valid server pass
    // the checks, so the only bad field is the one the case's edit puts in.
    Settings s;
    s.fontSize = 0;
    s.archiveServer = "https://lab.example";
    c.edit(s);
    auto saved = app->SaveSettings(s);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error().Text();
      EXPECT_EQ(saved->fontSize, 16) << "0 keeps the stored size";
      EXPECT_TRUE(saved->archiveKeyStored);
      EXPECT_EQ(saved->archiveAccessCode, "");
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Text(), c.error);
      EXPECT_EQ(FileText(), before);
    }
  }
}

// A blank code sent with the same server keeps the stored code; with another server the code is
// dropped, so it cannot go along to a host it was not entered for.
TEST_F(SaveTest, ArchiveCodeFollowsTheServerAndIsStoredProtected) {
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"plain-code",)"
                R"("archiveCryptoServer":"https://crypto.example","archiveCryptoServerAccessCode":"c-code"})");
  auto app = HookedApp();
  Settings s = *app->GetSettings();
  // Differs from the stored address only in letter case and normalizes to the same origin, so it
  // must not count as a change of server.
  s.archiveServer = "https://LAB.Example";
  s.archiveCryptoServer = "https://crypto.example";
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->archiveKeyStored);
  EXPECT_TRUE(saved->archiveCryptoServerKeyStored);

  const std::string text = FileText();
  // The file began with plain codes. One save must replace them with the protected keys even
  // though no code was typed.
  EXPECT_EQ(text.find("plain-code"), std::string::npos);
  EXPECT_EQ(text.find("\"archiveAccessCode\""), std::string::npos);
  EXPECT_EQ(text.find("c-code"), std::string::npos);
  EXPECT_NE(text.find("\"archiveAccessSecret\""), std::string::npos);
  EXPECT_NE(text.find("\"archiveCryptoServerAccessSecret\""), std::string::npos);
  // readProfile opens the protected values, which proves that the file holds the original codes
  // and not just some text under the right keys.
  auto stored = AppTestPeer(*app).readProfile();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->archiveAccessCode, "plain-code");
  EXPECT_EQ(stored->archiveCryptoServerAccessCode, "c-code");

  s.archiveServer = "https://other.example";
  // The archive code in s is still blank here, so nothing takes the place of the dropped one.
  saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->archiveKeyStored);
  EXPECT_EQ(AppTestPeer(*app).readProfile()->archiveAccessCode, "");
}

TEST_F(SaveTest, EachEditionLeavesTheOtherOnesFields) {
  fs::create_directories(tmp_ / "b1");
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
                R"("archiveTspUrl":"http://tsp.example/tsp","archiveSignatureMethod":"local",)"
                R"("backupEnabled":true,"backupProfiles":[{"id":"default","serverUrl":"https://bk.example",)"
                R"("outputDir":")" +
                (tmp_ / "b1") + R"(","accessCode":"b-code","scheduleTime":"04:00"}]})");
  // Taken with readProfile, not GetSettings, so it holds the fields of both modules and the codes,
  // which the page's view would leave out.
  const Settings original = *AppTestPeer(*MakeApp()).readProfile();

  // The backup edition's page sends no archive fields at all.
  Settings fromBackupPage = *HookedApp("backup")->GetSettings();
  fromBackupPage.fontSize = 12;
  ASSERT_TRUE(HookedApp("backup")->SaveSettings(fromBackupPage));
  Settings after = *AppTestPeer(*MakeApp()).readProfile();
  EXPECT_EQ(after.fontSize, 12);
  EXPECT_EQ(after.archiveServer, original.archiveServer);
  EXPECT_EQ(after.archiveAccessCode, "a-code");
  EXPECT_EQ(after.archiveTspUrl, original.archiveTspUrl);
  EXPECT_EQ(after.archiveSignatureMethod, "local");
  // The backup edition reports archiveEnabled as false whatever the file says. That forced value
  // must not be written over the stored true.
  EXPECT_TRUE(after.archiveEnabled);

  // The archive edition's page sends no backup fields.
  Settings fromArchivePage = *HookedApp("archive")->GetSettings();
  fromArchivePage.fontSize = 13;
  ASSERT_TRUE(HookedApp("archive")->SaveSettings(fromArchivePage));
  after = *AppTestPeer(*MakeApp()).readProfile();
  EXPECT_EQ(after.fontSize, 13);
  // The same in the other direction: the archive edition's forced false must not reach the file.
  EXPECT_TRUE(after.backupEnabled);
  ASSERT_TRUE(after.backupProfiles && after.backupProfiles->size() == 1);
  EXPECT_EQ((*after.backupProfiles)[0].accessCode, "b-code");
  EXPECT_EQ((*after.backupProfiles)[0].scheduleTime, "04:00");
  // The file written above has no flat backupServer key; reading fills the field from the default
  // profile.
  EXPECT_EQ(after.backupServer, "https://bk.example");
}

TEST_F(SaveTest, SchedulesFollowTheProfiles) {
  TwoProfiles();
  auto app = HookedApp("backup");

  // A folder change alone keeps the task.
  fs::create_directories(tmp_ / "b3");
  Settings s = *app->GetSettings();
  (*s.backupProfiles)[1].outputDir = tmp_ / "b3";
  auto first = app->SaveSettings(s);
  ASSERT_TRUE(first) << first.error().Text();
  // The list is still empty here, so the two calls counted below come from the second save alone.
  EXPECT_TRUE(hooks_->Calls().empty());

  // A time move re-registers without a start at registration; a removed
  // profile loses its task.
  s = *app->GetSettings();
  (*s.backupProfiles)[0].scheduleTime = "06:15";
  s.backupProfiles->pop_back();
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  auto calls = hooks_->Calls();
  // One call registers the remaining profile at its new time, the other takes away the task of
  // "b", which pop_back removed from the list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].module, "backup");
  EXPECT_EQ(calls[0].time, "06:15");
  EXPECT_TRUE(calls[0].enabled);
  EXPECT_TRUE(calls[0].calendarOnly);
  EXPECT_EQ(calls[0].executable, kBackupExe);
  EXPECT_EQ(calls[0].profile, root());
  EXPECT_EQ(calls[1].module, "backup-b");
  EXPECT_FALSE(calls[1].enabled);
  EXPECT_FALSE(hooks_->Get("backup-b", root()));

  // Switching on from the page registers with a start at registration.
  auto on = app->backup().SetBackupProfileBackground(Context::Background(), "", true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->supported && on->enabled);
  EXPECT_FALSE(hooks_->Calls().back().calendarOnly);
  // The empty id reached the default profile, the only one left, and its task carries the time
  // stored by the save above.
  EXPECT_EQ(hooks_->Calls().back().time, "06:15");
}

TEST_F(SaveTest, RunningProfileBlocksItsChange) {
  TwoProfiles();
  auto app = HookedApp("backup");
  const std::string before = FileText();
  // Holds the lock that marks a backup as running. It goes by the task's name, "backup-b", not by
  // the profile id "b".
  auto run = lockBackupProfileJob(root(), "backup-b");
  ASSERT_TRUE(run);

  auto saved = app->SaveSettings(Moved(*app, "03:00", "07:00"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "дождитесь завершения резервного копирования: задание уже выполняется");
  // The error carries the text for the page and still matches errJobRunning, so a caller need not
  // compare strings.
  EXPECT_TRUE(errors::Is(saved.error(), errJobRunning));
  EXPECT_EQ(FileText(), before);
  // An empty list shows that the refusal came before any task was touched, and not after a move
  // that was then undone.
  EXPECT_TRUE(hooks_->Calls().empty());

  // The unchanged profile's settings can still be saved.
  EXPECT_TRUE(app->SaveSettings(Moved(*app, "03:30", "05:00")));
}

TEST_F(SaveTest, FailedTaskMovePutsTheEarlierOnesBack) {
  TwoProfiles();
  auto app = HookedApp("backup");
  // Only the second registration fails. By then "default" has been moved to 04:00, and that is the
  // state the save must undo.
  hooks_->FailSet("backup-b", Error("планировщик недоступен"));
  auto saved = app->SaveSettings(Moved(*app, "04:00", "07:00"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "планировщик недоступен");
  EXPECT_EQ(hooks_->Get("backup", root())->time, "03:00");
  EXPECT_EQ(AppTestPeer(*app).readProfile()->backupProfiles->at(0).scheduleTime, "03:00");
}

// The save runs in a child whose file-size limit makes the write of
// settings.json fail after both tasks were moved.
TEST_F(SaveTest, FailedWritePutsBothTasksBackLaterFirst) {
  TwoProfiles();
  // Pad the stored file so the limit (below its size) lets the key files
  // and the job locks be made but not the new settings file.
  auto app = HookedApp("backup");
  ASSERT_TRUE(AppTestPeer(*app).dataProtector());  // key files exist before the limit
  const std::string before = FileText();

  // The child reports through a pipe because hooks_ is a copy of its own after fork, so the parent
  // cannot see its calls, and because RLIMIT_FSIZE does not apply to pipes.
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFd[0]);
    // By default SIGXFSZ would kill the child. Ignored, it lets a write past the limit fail with
    // EFBIG, so the save gets an error and can undo its moves.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is in bytes and holds for the child alone; the parent can go on writing files of
    // any size.
    rlimit lim{.rlim_cur = 64, .rlim_max = 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto saved = app->SaveSettings(Moved(*app, "04:00", "07:00"));
    std::string report = saved ? "saved" : saved.error().Text();
    for (const auto& c : hooks_->Calls()) report += "\n" + c.module + " " + c.time;
    (void)!write(pipeFd[1], report.data(), report.size());
    // Leaves at once, so the child does not go on to run the copied fixture's teardown or the
    // remaining tests.
    _exit(0);
  }
  // As long as the parent kept its own write end open, read would not return 0 after the child's
  // exit and the loop below would hang.
  close(pipeFd[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(pipeFd[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  // Two moves forward, then the undoing in reverse order with the old times: "backup-b" goes back
  // to 05:00 first, "backup" to 03:00 after it. The first line break matches because the error
  // text comes before the calls.
  EXPECT_NE(report.find("\nbackup 04:00\nbackup-b 07:00\nbackup-b 05:00\nbackup 03:00"), std::string::npos) << report;
  EXPECT_EQ(report.rfind("saved", 0), std::string::npos) << report;
  EXPECT_EQ(FileText(), before);
  for (const auto& e : fs::directory_iterator(root())) {
    // rfind with position 0 gives 0 exactly when the name starts with ".write-", so a temporary
    // file left by the failed write is caught here.
    EXPECT_NE(e.path().filename().string().rfind(".write-", 0), 0u) << e.path();
  }
}

TEST_F(SaveTest, ConnectionChangeCancelsTheSyncAndWakesTheLoop) {
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})");
  auto app = HookedApp("archive");
  int cancelled = 0;
  // Counts how often a save tells a sync in progress to stop.
  AppTestPeer(*app).setArchiveCancel([&] { ++cancelled; });
  Settings s = *app->GetSettings();
  s.fontSize = 12;
  ASSERT_TRUE(app->SaveSettings(s));
  EXPECT_EQ(cancelled, 0);
  // A wait of zero seconds only polls: false means that a change of font size left no wake-up for
  // the loop.
  EXPECT_FALSE(AppTestPeer(*app).archiveWake().WaitFor(Context::Background(), 0s));

  s.archiveServer = "https://other.example";
  // Sent along because the stored code belongs to the old server and would not be kept for the new
  // one.
  s.archiveAccessCode = "b-code";
  ASSERT_TRUE(app->SaveSettings(s));
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(AppTestPeer(*app).archiveWake().WaitFor(Context::Background(), 0s));
}

TEST_F(SaveTest, ArchiveBackgroundSwitch) {
  auto app = HookedApp("archive");
  auto refused = app->SetBackground(Context::Background(), "archive", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "сначала включите модуль и сохраните настройки подключения");
  EXPECT_EQ(app->GetBackground(Context::Background(), "other").error().Text(), "неизвестный модуль");

  // Written while the app is alive; the call below succeeds only if SetBackground reads the file
  // anew. The file needs no archiveEnabled key, since the archive edition forces that switch on.
  WriteSettings(R"({"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})");
  auto on = app->SetBackground(Context::Background(), "archive", true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->enabled);
  // Switching on leaves no wake-up. Polling here also makes sure that the one seen further down
  // comes from switching off.
  EXPECT_FALSE(AppTestPeer(*app).archiveWake().WaitFor(Context::Background(), 0s));
  auto off = app->SetBackground(Context::Background(), "archive", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_TRUE(AppTestPeer(*app).archiveWake().WaitFor(Context::Background(), 0s)) << "switching off wakes the loop";
  EXPECT_EQ(HookedApp("backup")->GetBackground(Context::Background(), "archive").error().Text(),
            "электронный архив доступен в программе Veltrin Архив");
}

TEST_F(SaveTest, MaintenanceRetriesOnlyWhileARunHoldsAProfile) {
  TwoProfiles();
  auto app = HookedApp("backup");
  auto run = lockBackupProfileJob(root(), "backup-b");
  ASSERT_TRUE(run);
  // True asks the caller to try again: the task of "backup-b" could not be rebound while its lock
  // is held, but the free profile is done without waiting for it.
  EXPECT_TRUE(AppTestPeer(*app).rebindBackupSchedules(Context::Background()));
  auto calls = hooks_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "rebind");
  EXPECT_EQ(calls[0].module, "backup");
  EXPECT_EQ(calls[0].time, "03:00");
  EXPECT_EQ(calls[0].executable, kBackupExe);

  (*run)();
  EXPECT_FALSE(AppTestPeer(*app).rebindBackupSchedules(Context::Background()));
  EXPECT_EQ(hooks_->Calls().back().module, "backup-b");

  // Outside the backup edition the loop returns at once.
  auto archive = HookedApp("archive");
  RunBackupScheduleMaintenance(Context::Background(), *archive);
  // One rebind from the first pass and two from the second, which goes over both profiles again;
  // the archive edition added none.
  EXPECT_EQ(hooks_->Calls().size(), 3u);
}

// A transfer of the previous product whose schedule takeover is owed keeps
// its target profiles as they are; only on the system profile.
TEST_F(SaveTest, PendingTransferTargetsAreKept) {
  TwoProfiles();
  // Server and folder repeat those of profile "b" in TwoProfiles, so that jobScope gives the scope
  // of that very profile for the record.
  Settings scope;
  scope.backupServer = "https://lab.example";
  scope.backupDestination = tmp_ / "b2";
  const std::string record =
      R"({"targets":[{"id":"b","time":"05:00","scope":")" + jobScope("backup-b", scope) + R"("}],"done":false})";
  tmp_.Write("profile/legacy-backup-migration.json", record);

  auto system = HookedApp("backup");
  system->WithSystemBackup(true);
  auto pending = AppTestPeer(*system).pendingLegacyMigration();
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->targets.size(), 1u);
  // Only "b" moves here, from 05:00 to 07:00, while "default" keeps its 03:00, so the refusal
  // comes from the transfer target.
  EXPECT_TRUE(errors::Is(system->SaveSettings(Moved(*system, "03:00", "07:00")).error(), errLegacySchedulePending));
  EXPECT_TRUE(errors::Is(system->backup().SetBackupProfileBackground(Context::Background(), "b", false).error(),
                         errLegacySchedulePending));
  // Other profiles change freely; the maintenance leaves the target alone.
  ASSERT_TRUE(system->SaveSettings(Moved(*system, "03:30", "05:00")));
  AppTestPeer(*system).rebindBackupSchedules(Context::Background());
  // The list holds the calls of the whole test so far, so this also shows that the refused save
  // and the refused switch-off never reached the target's task.
  for (const auto& c : hooks_->Calls()) EXPECT_NE(c.module, "backup-b") << c.op;

  // Outside the system profile, or once done, nothing is pending.
  EXPECT_TRUE(AppTestPeer(*HookedApp("backup")).pendingLegacyMigration()->targets.empty());
  tmp_.Write("profile/legacy-backup-migration.json", R"({"targets":[{"id":"b"}],"done":true})");
  // The target is still listed, yet done:true is enough to release it: the move of "b" to 07:00
  // that was refused above now passes.
  EXPECT_TRUE(AppTestPeer(*system).pendingLegacyMigration()->targets.empty());
  EXPECT_TRUE(system->SaveSettings(Moved(*system, "03:30", "07:00")));

  tmp_.Write("profile/legacy-backup-migration.json", "{");
  // A record that cannot be parsed is an error and does not count as "nothing pending", which
  // would open its targets to change.
  EXPECT_EQ(AppTestPeer(*system).pendingLegacyMigration().error().Text(),
            "не удалось прочитать состояние переноса прежнего Harbrix");
}

}  // namespace
}  // namespace veltrin::storage
