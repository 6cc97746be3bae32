// The storage service from several threads at once, as the window shell's
// calls reach it: status polls, settings saves, archive synchronisations,
// switches of the archive task and backup runs over the stand-in pull,
// engine and scheduled-task hooks. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/run_stubs.hpp"
#include "fakes/schedule_hooks.hpp"
#include "fakes/storage_peers.hpp"
#include "storage/storage_fixture.hpp"

namespace veltrin::storage {
namespace {

// The eight threads are the scheduler loop and seven workers: two polling status, one saving
// settings, two synchronising the archive, one switching its task and one running backups.
TEST_F(StorageTest, CallsFromEightThreads) {
  std::filesystem::create_directories(tmp_ / "b1");
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
                R"("backupEnabled":true,"backupProfiles":[{"id":"default","serverUrl":"https://lab.example",)"
                R"("outputDir":")" +
                (tmp_ / "b1") + R"(","accessCode":")" + std::string(64, 'a') + R"(","scheduleTime":"03:00"}]})");
  auto app = MakeApp("combined");
  auto pull = std::make_shared<fakes::ArchivePull>();
  auto engine = std::make_shared<fakes::BackupEngine>();
  auto hooks = std::make_shared<fakes::ScheduleHooks>();
  pull->result = {.Seen = 3, .Imported = 1};
  engine->result = {.files = 2, .downloaded = 1, .databaseBackup = backup::DatabaseBackup{.status = "fresh"}};
  app->WithPeers({.archiveRun = pull->Run(),
                  .backupRun = engine->Run(),
                  .backupJobs = hooks->Backup(),
                  .archiveJobs = hooks->Archive(),
                  .program = fakes::ProgramAt("/opt/veltrin/veltrin-combined")});

  // Atomic because check is called from all seven workers.
  std::atomic<int> unexpected = 0;
  // Errors a racing call may meet: a run or synchronisation of the same
  // module already going.
  auto check = [&](const auto& r) {
    // Overlapping runs are expected here, so errJobRunning passes; any other error is counted and
    // its text reported.
    if (!r && !errors::Is(r.error(), errJobRunning)) {
      ++unexpected;
      ADD_FAILURE() << r.error().Text();
    }
  };
  auto [loopCtx, stopLoop] = WithCancel(Context::Background());
  // Declared outside the workers' scope so that it keeps ticking, every 5 ms, until they have all
  // been joined.
  std::jthread loop([&, c = loopCtx] { RunScheduler(c, *app, std::chrono::milliseconds(5)); });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
          check(app->GetStatus("archive"));
          check(app->GetStatus("backup"));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto s = app->GetSettings();
        if (!s) continue;
        s->fontSize = 10 + i % 5;
        // Each save changes the server: even rounds write other.example and odd ones lab.example,
        // so synchronisations overlap with a changing address. The font size cycles from 10 to 14.
        s->archiveServer = i % 2 ? "https://lab.example" : "https://other.example";
        s->archiveAccessCode = "a-code";
        check(app->SaveSettings(*s));
      }
    });
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) check(app->archive().SyncArchive(Context::Background()).second);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Even rounds switch the task on and odd ones off, so the tenth and last call leaves it
        // off.
        check(app->SetBackground(Context::Background(), "archive", i % 2 == 0));
      }
    });
    threads.emplace_back([&] {
      // "default" has to match the profile id written to the settings above.
      for (int i = 0; i < 15; ++i) check(app->backup().RunBackupProfile(Context::Background(), "default", {}).second);
    });
  }
  // The loop takes its end from this context, not from the jthread's stop token, so cancelling
  // must come before the join, which would otherwise wait on a loop nobody stopped.
  stopLoop();
  loop.join();
  EXPECT_EQ(unexpected, 0);
  // How many runs are refused as already going depends on timing, so only a start of each kind is
  // required, not an exact count.
  EXPECT_GT(pull->Started(), 0u);
  EXPECT_GT(engine->Started(), 0u);
}

}  // namespace
}  // namespace veltrin::storage
