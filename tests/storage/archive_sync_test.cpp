/*
 * Runs the archive synchronisation with a fake pull in place of the server and fake schedule hooks
 * in place of the system's tasks, then checks the returned error, the stored job status and the
 * calls the fakes recorded. The fixture writes settings that let a synchronisation start and
 * builds Apps around one shared pull and one shared hooks object, so start counts add up across
 * runs within a test. Tests that need a run in progress hold the pull, start the run on another
 * thread, wait for its numbered start, and only then save, cancel or start a rival.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/app_test_peer.hpp"
#include "fakes/eventually.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/schedule_hooks.hpp"
#include "fakes/storage_peers.hpp"
#include "filelock/filelock.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

using namespace std::chrono_literals;

const std::string kExe = "/opt/veltrin/veltrin-archive";

class SyncTest : public StorageTest {
 protected:
  void SetUp() override {
    // All three values are needed for a run to start; Refusals leaves some out to provoke errors,
    // then calls SetUp again to restore them.
    WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})");
  }

  std::shared_ptr<App> SyncApp(const std::string& edition = "archive") {
    auto app = MakeApp(edition);
    app->WithPeers({.archiveRun = pull->Run(),
                    .backupJobs = hooks->Backup(),
                    .archiveJobs = hooks->Archive(),
                    .program = fakes::ProgramAt(kExe)});
    return app;
  }

  // A failed read is recorded without ending the test, and an empty status is returned so that the
  // caller never dereferences an error.
  JobStatus Status(App& app) {
    auto s = app.GetStatus("archive");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : JobStatus{};
  }

  std::shared_ptr<fakes::ArchivePull> pull = std::make_shared<fakes::ArchivePull>();
  std::shared_ptr<fakes::ScheduleHooks> hooks = std::make_shared<fakes::ScheduleHooks>();
};

TEST_F(SyncTest, OutcomeBecomesTheState) {
  // The lower-case message shows both wordings: as the cause shared by all problems it becomes a
  // sentence, "Повреждён.", while after "Комплект П-7:" it stays as given.
  const archivepull::Problem problem{.ID = 7, .Version = 1, .Number = "П-7", .Message = "повреждён"};
  struct Case {
    const char* name;
    archivepull::Result result;
    std::optional<Error> error;
    std::string state;
    std::string message;
    // Whether the status carries counts. A pass that finished has them even with failed rows; one
    // that ended in an error has none, though its problems are still listed.
    bool summary;
  } cases[] = {
      {"failed rows warn with their shared cause and where the list is",
       {.Seen = 10, .Imported = 2, .Failed = 3, .Problems = {problem, problem}},
       {},
       "warning",
       "Проверено: 10. Принято новых комплектов: 2. Требуют внимания: 3. Повреждён. Список — в разделе «Журналы "
       "архива → Синхронизация».",
       true},
      {"rows failed for different causes name the first",
       {.Seen = 10, .Imported = 2, .Failed = 2, .Problems = {problem, {.ID = 8, .Number = "П-8", .Message = "нет"}}},
       {},
       "warning",
       "Проверено: 10. Принято новых комплектов: 2. Требуют внимания: 2. Комплект П-7: повреждён. Список — в "
       "разделе «Журналы архива → Синхронизация».",
       true},
      {"clean", {.Seen = 4, .Imported = 4}, {}, "success", "Проверено: 4. Принято новых комплектов: 4.", true},
      {"failed on a later page",
       {.Seen = 5, .Failed = 1, .Problems = {problem}},
       Error("страница 3: ошибка сервера"),
       "error",
       "страница 3: ошибка сервера",
       false},
  };
  auto app = SyncApp();
  // One App runs the cases in turn, so each run must replace the previous status: the summary left
  // by "clean" has to be gone after the error case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pull->result = c.result;
    pull->error = c.error;
    auto [result, err] = app->archive().SyncArchive(Context::Background());
    EXPECT_EQ(result.Seen, c.result.Seen);
    // The error half of the pair converts to true on success, hence the negation.
    EXPECT_EQ(!err, c.error.has_value());
    JobStatus s = Status(*app);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    // The list is compared with the problems supplied, not with the failure count: the first case
    // reports 3 failed rows but lists 2 problems.
    EXPECT_EQ(s.problems.size(), c.result.Problems.size());
    ASSERT_EQ(s.summary.has_value(), c.summary);
    if (c.summary) {
      EXPECT_EQ(s.summary->seen, c.result.Seen);
      EXPECT_EQ(s.summary->imported, c.result.Imported);
      EXPECT_EQ(s.summary->failed, c.result.Failed);
    }
  }
  auto calls = pull->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].Server, "https://lab.example");
  EXPECT_EQ(calls[0].AccessCode, "a-code");
  EXPECT_EQ(calls[0].Device.Token.size(), 64u);
}

TEST_F(SyncTest, Refusals) {
  auto backup = SyncApp("backup");
  EXPECT_EQ(backup->archive().SyncArchive(Context::Background()).second.error().Text(),
            "электронный архив доступен в программе Veltrin Архив");
  // Called on the test's own thread with a context that never ends, so a scheduler that looped for
  // this edition would hang the test.
  RunScheduler(Context::Background(), *backup);  // returns at once

  auto app = SyncApp();
  WriteSettings(R"({"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})");
  EXPECT_EQ(MakeApp("combined")->archive().SyncArchive(Context::Background()).second.error().Text(),
            "электронный архив выключен на этом компьютере");
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example"})");
  EXPECT_EQ(app->archive().SyncArchive(Context::Background()).second.error().Text(),
            "укажите адрес и код доступа к архиву");
  // Each refusal above came before the pull was reached.
  EXPECT_TRUE(pull->Calls().empty());

  // A second synchronisation while one runs is refused at once.
  SetUp();
  pull->Hold();
  auto first = std::async(std::launch::async, [&] { return app->archive().SyncArchive(Context::Background()); });
  // The held run must own the job before the next call; otherwise that call could win the race and
  // block this thread in the pull.
  ASSERT_TRUE(pull->WaitStarted(1));
  EXPECT_EQ(app->archive().SyncArchive(Context::Background()).second.error().Text(), "задание уже выполняется");
  // A scheduled worker counts that as success.
  EXPECT_TRUE(RunWorker(Context::Background(), *app, "archive"));
  pull->Let();
  EXPECT_TRUE(first.get().second);
  EXPECT_EQ(pull->Started(), 1u);
}

// While another process holds the settings lock the synchronisation waits
// for it without holding mu: the page's reads go on meanwhile.
TEST_F(SyncTest, WaitsForTheSettingsLockWithoutHoldingMu) {
  auto app = SyncApp();
  // A second open conflicts within one process too, so this thread can play the other process.
  // Calling the returned value releases the lock.
  auto other = filelock::Open(root() + "/settings.lock");
  ASSERT_TRUE(other);
  auto sync = std::async(std::launch::async, [&] { return app->archive().SyncArchive(Context::Background()); });
  // The timeout is the expected outcome here: the run is still waiting. The 5s below is only an
  // upper bound for a read that should finish at once.
  ASSERT_EQ(sync.wait_for(300ms), std::future_status::timeout);
  auto read = std::async(std::launch::async, [&] { return app->GetSettings(); });
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(read.get());
  EXPECT_EQ(pull->Started(), 0u);
  (*other)();
  EXPECT_TRUE(sync.get().second);
  EXPECT_EQ(pull->Started(), 1u);

  // The end of the caller's context ends the wait.
  other = filelock::Open(root() + "/settings.lock");
  // This thread holds the lock again, so only the deadline can end the call below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(app->archive().SyncArchive(ctx).second.error().Text(), "context deadline exceeded");
  cancel();
}

// A save of a new server cancels the running synchronisation and the loop
// starts a pass with the new settings at once.
TEST_F(SyncTest, ServerChangeCancelsTheRunAndTheLoopStartsAgain) {
  auto app = SyncApp();
  pull->Hold();
  auto [loopCtx, stop] = WithCancel(Context::Background());
  // With an interval of 1h the timer cannot cause a second pass during the test, so a second start
  // must come from the save.
  std::jthread loop([&, c = loopCtx] { RunScheduler(c, *app, 1h); });
  ASSERT_TRUE(pull->WaitStarted(1));
  EXPECT_EQ(Status(*app).state, "running");

  Settings s = *app->GetSettings();
  s.archiveServer = "https://other.example";
  s.archiveAccessCode = "b-code";
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(pull->WaitStarted(2)) << "the loop did not start a new pass";
  // Only the first run has ended by now; the second is still held in the pull.
  EXPECT_EQ(pull->Endings(), std::vector<std::string>{"context canceled"});
  auto calls = pull->Calls();
  EXPECT_EQ(calls[1].Server, "https://other.example");
  EXPECT_EQ(calls[1].AccessCode, "b-code");
  stop();
  // Joining first ensures that the status read next is the final one of the second pass, which the
  // stop interrupted, and not "running".
  loop.join();
  JobStatus last = Status(*app);
  EXPECT_EQ(last.state, "error");
  EXPECT_EQ(last.message, "Синхронизация прервана, потому что программа была закрыта. Запустите синхронизацию снова");
  EXPECT_FALSE(AppTestPeer(*app).archiveCancelSet()) << "cleared at the end of the run";
}

// A synchronisation stopped from outside says why in words: the program
// closing (the caller's context ends) and a change of the archive's
// settings (only the run's own context ends).
TEST_F(SyncTest, ARunStoppedFromOutsideSaysWhy) {
  auto app = SyncApp();
  pull->Hold();
  auto [ctx, close] = WithCancel(Context::Background());
  auto closing = std::async(std::launch::async, [&, c = ctx] { return app->archive().SyncArchive(c); });
  ASSERT_TRUE(pull->WaitStarted(1));
  close();
  EXPECT_TRUE(errors::Is(closing.get().second.error(), ErrCanceled));
  JobStatus s = Status(*app);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Синхронизация прервана, потому что программа была закрыта. Запустите синхронизацию снова");

  auto changed = std::async(std::launch::async, [&] { return app->archive().SyncArchive(Context::Background()); });
  ASSERT_TRUE(pull->WaitStarted(2));
  Settings next = *app->GetSettings();
  // The server stays the same: a new access code alone is enough to cancel the run.
  next.archiveAccessCode = "b-code";
  auto saved = app->SaveSettings(next);
  ASSERT_TRUE(saved) << saved.error().Text();
  // The caller gets the same cancellation error as when the program closes; only the stored
  // message tells the two causes apart.
  EXPECT_TRUE(errors::Is(changed.get().second.error(), ErrCanceled));
  s = Status(*app);
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, "Синхронизация прервана: настройки электронного архива изменены");
}

TEST_F(SyncTest, EnabledTaskKeepsTheLoopFromSyncing) {
  // The task starts out pointing at an old executable, so the loop has something to correct.
  hooks->Put("archive", root(), "", "/old/veltrin-archive");
  auto app = SyncApp();
  auto [loopCtx, stop] = WithCancel(Context::Background());
  std::jthread loop([&, c = loopCtx] { RunScheduler(c, *app, 1h); });
  auto rebinds = [&] {
    size_t n = 0;
    for (const auto& c : hooks->Calls()) n += c.op == "rebind";
    return n;
  };
  ASSERT_TRUE(testing::Eventually([&] { return rebinds() >= 1; }, "the loop's first re-pointing of the task"));
  EXPECT_EQ(hooks->Get("archive", root())->executable, kExe) << "re-pointed at the running executable";
  // Wakes the loop without waiting out its 1h interval, to show that it re-points the task on each
  // of these passes and still leaves the pull alone.
  AppTestPeer(*app).archiveWake().Notify();
  ASSERT_TRUE(testing::Eventually([&] { return rebinds() >= 2; }, "the woken loop's second re-pointing"));
  EXPECT_EQ(pull->Started(), 0u);

  // In the combined edition the task is only asked.
  auto combined = SyncApp("combined");
  EXPECT_TRUE(AppTestPeer(*combined).archiveScheduleEnabled(Context::Background()));
  // A synchronisation holding the job lock: no re-pointing, the task still
  // takes over.
  auto held = lockJob(jobLockPath(root(), "archive"));
  ASSERT_TRUE(held);
  // The loop is back in its long wait, so a change in this count would come from the direct call
  // below.
  const size_t before = rebinds();
  EXPECT_TRUE(AppTestPeer(*app).archiveScheduleEnabled(Context::Background()));
  EXPECT_EQ(rebinds(), before);
  (*held)();

  // Switching the task off wakes the loop, which then synchronises.
  ASSERT_TRUE(app->SetBackground(Context::Background(), "archive", false));
  EXPECT_TRUE(pull->WaitStarted(1));
  // The loop watches this context and not the thread's stop token, so without this call the
  // jthread destructor would wait for it forever.
  stop();
}

}  // namespace
}  // namespace veltrin::storage
