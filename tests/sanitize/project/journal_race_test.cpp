// The journal from several threads at once, as the bridge's job tasks and the
// window shell reach it: job events with exchanges from several jobs, the
// page's polls, exchange lookups, clears and exports, then Close. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop_race_fixture.hpp"
#include "desktop/journal.hpp"
#include "desktop/qlog.hpp"

namespace veltrin::quillon {
namespace {

using JournalRace = RaceDesktop;

// The test asserts nothing about the journal's contents: most results are dropped, and what it
// looks for is a data race or crash while the calls overlap.
TEST_F(JournalRace, EventsPollsClearsAndExportsAtOnce) {
  int exports = 0;
  // Both dialogs answer without a user. The first names a new file from the current value of
  // exports, while the second gives export-0.qlog, the name the first export receives, so later
  // rounds import that same name again.
  d->SetJournalDialogs(
      {[&](std::string_view) -> Result<std::string> { return folder + "/export-" + std::to_string(exports) + ".qlog"; },
       [&]() -> Result<std::string> { return folder + "/export-0.qlog"; }});
  {
    // Leaving this scope joins every jthread, so no call is still running when Close is reached.
    std::vector<std::jthread> threads;
    for (int job = 0; job < 3; ++job) {
      threads.emplace_back([this, job] {
        const std::string op = "job" + std::to_string(job);
        Event start;
        start.OperationID = op;
        start.Command = "sendProt";
        start.Level = "info";
        start.Text = "Задание запущено";
        d->recordBridgeEvent(start);
        // Each job records 32 events: a start, 30 items with one exchange each, and an end.
        for (int i = 1; i <= 30; ++i) {
          Event item = start;
          item.Level = "success";
          item.Text = "Протокол отправлен";
          item.ProtocolID = i;
          FGISExchange x;
          x.Technical.Method = "POST";
          x.Technical.Path = "/p";
          x.RequestBody = "{}";
          item.Exchanges = {x};
          d->recordBridgeEvent(item);
        }
        // Copied from start rather than from an item, so the closing event carries no protocol
        // number or exchanges.
        Event end = start;
        end.Level = "success";
        end.BatchFinished = true;
        d->recordBridgeEvent(end);
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto state = d->GetState();
        // The record may be cleared between the two calls, so the lookup's result is not checked.
        if (!state.Journal.empty()) (void)d->GetExchanges(state.Journal.front().ID);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto state = d->GetState();
        (void)d->ClearJournal(state.Journal.empty() ? "" : state.Journal.front().ID);
      }
    });
    threads.emplace_back([&] {
      // exports is a plain int, so only this thread may advance it.
      for (; exports < 3; ++exports) {
        (void)d->ExportJournal();
        (void)d->ImportJournal();
        (void)d->GetArchiveExchanges("job0:1");
        d->CloseArchive();
      }
    });
  }
  d->Close();
}

}  // namespace
}  // namespace veltrin::quillon
