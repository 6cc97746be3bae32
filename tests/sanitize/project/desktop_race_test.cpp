// Desktop's methods from several threads at once, as the window shell and
// the bridge's job tasks call them: the page's polls, settings saves and
// listener retries, and job events taking the Desktop lock; then Close.
// Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop_race_fixture.hpp"

namespace veltrin::quillon {
namespace {

using DesktopRace = RaceDesktop;

TEST_F(DesktopRace, PollsSavesRetriesAndEventsThenClose) {
  std::atomic<int> polls = 0;
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto text = json::Marshal(d->GetState());
        if (text) ++polls;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        DesktopSettings s;
        s.ProxyEnabled = i % 2 == 0;
        s.ProxyAuth = true;
        s.ProxyHost = "127.0.0.1";
        s.ProxyPort = std::to_string(3000 + i);
        s.ProxyUsername = "u";
        s.ProxyPassword = "p" + std::to_string(i);
        (void)d->SaveSettings(s);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) (void)d->RetryListener();
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Event ev;
        ev.OperationID = "op" + std::to_string(i % 5);
        ev.Command = "sendProt";
        ev.Text = "Задание запущено";
        ev.Level = i % 7 == 6 ? "success" : "progress";
        ev.Progress = i;
        d->recordBridgeEvent(ev);  // as the bridge hands a job event over
      }
    });
  }
  EXPECT_EQ(polls.load(), 50);
  d->Close();
  EXPECT_FALSE(d->GetState().Bridge.running);
}

}  // namespace
}  // namespace veltrin::quillon
