// The update methods of Desktop from several threads at once while checks
// and an installation run on the component's tasks, then Close while they
// may still be running. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop_race_fixture.hpp"
#include "desktop/updates.hpp"

namespace veltrin::quillon {
namespace {

using DesktopUpdatesRace = RaceDesktop;

TEST_F(DesktopUpdatesRace, MethodsFromManyThreadsWhileTasksRunThenClose) {
  std::atomic<int> checks = 0;
  UpdateHooks hooks;
  hooks.key = "k";
  hooks.tempFolder = folder;
  hooks.dailyPeriod = std::chrono::milliseconds(5);
  hooks.check = [&](const Context& ctx, const net::Client&) -> Result<std::optional<selfupdate::Release>> {
    ++checks;
    if (auto s = ctx.Sleep(std::chrono::milliseconds(2)); !s) return Fail(s.error());
    selfupdate::Release r;
    r.Version = "3.0.6";
    r.digest.fill(1);
    return std::optional(r);
  };
  hooks.download = [](const selfupdate::Release&, const Context& ctx, const net::Client&,
                      const std::string& into) -> Result<std::string> {
    if (auto s = ctx.Sleep(std::chrono::milliseconds(3)); !s) return Fail(s.error());
    return into + "/package";
  };
  hooks.launch = [](const std::string&, std::string_view, const sha256::Digest&) -> Status {
    return Fail("launch refused");
  };
  hooks.confirm = [](std::string_view) -> Status { return {}; };
  startUpdatesWith(
      *d, "3.0.5", [] {}, std::move(hooks));

  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) (void)json::Marshal(d->GetUpdates());
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (void)d->CheckUpdates();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) (void)d->SetUpdates(i % 2 == 0);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)d->InstallUpdate("3.0.6");
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)d->GetState();
    });
  }
  EXPECT_GT(checks.load(), 0);
  // Close while the daily timer and perhaps a check or installation run.
  d->Close();
  EXPECT_EQ(d->GetUpdates().Phase.empty(), false);
}

}  // namespace
}  // namespace veltrin::quillon
