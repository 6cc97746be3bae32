// Four browsers start, stop and disconnect jobs on a bridge over a real
// session while the bridge closes: run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

TEST_F(JobsTest, JobsChurnWhileTheBridgeCloses) {
  // Stands in for the real work of a job: one progress message, then one result for each listed
  // protocol until the context is done.
  SetScript([](Session&, const Context& ctx, const Message& m, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"editMessage","mess":"step","proc":10})"));
    for (int64_t id : protocolIDs(memberOf(m, "list"))) {
      if (ctx.Done()) break;
      Message r;
      r.Set("cmd", "protocolResult");
      r.Set("id", intValue(id));
      r.Set("ok", true);
      emit(r);
    }
    // Keeps the job alive for up to 20 ms, so that stop, disconnect and Close can arrive while it
    // runs.
    if (ctx.WaitFor(std::chrono::milliseconds(20))) return ctx.Check();
    return veltrin::Status{};
  });
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < 4; ++i) browsers.push_back(Connected());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i](std::stop_token stop) {
      const std::string job[] = {R"({"cmd":"sendProt","list":[1,2,3]})", R"({"cmd":"getStaff"})",
                                 R"({"cmd":"getDrafts"})", R"({"cmd":"importSI","list":[4]})"};
      // One round of seven commands: the job is stopped and started again, then the browser
      // disconnects and reconnects, ready for the next round.
      const std::string cmds[] = {
          job[i],           R"({"cmd":"getStatus"})", R"({"cmd":"stop"})", job[i], R"({"cmd":"disconnect"})",
          ConnectMessage(), R"({"cmd":"getStatus"})"};
      for (int n = 0; !stop.stop_requested(); ++n) {
        // Close runs while the threads are still sending, so a failed send ends the thread and not
        // the test.
        if (!browsers[i]->Send(cmds[n % 7])) break;
        browsers[i]->Next(std::chrono::milliseconds(2));
      }
    });
  }
  WaitStarted(3);
  ASSERT_TRUE(bridge->Close());
  // All threads are asked to stop before clear() joins them one by one.
  for (auto& t : threads) t.request_stop();
  threads.clear();

  auto st = bridge->Status();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.activeJobs, 0);
  // Every job that began had ended with its final event when Close returned.
  std::map<std::string, int> open;
  // Counts +1 for an "info" event and -1 for a final one; results tied to a protocol or external
  // ID are left out. Info, progress, success gives 0, while a job without its final event leaves 1
  // and fails.
  for (const auto& e : Events()) {
    if (e.Level == "info") ++open[e.OperationID];
    if (e.ProtocolID == 0 && e.ExternalID == 0 && e.Level != "info" && e.Level != "progress") --open[e.OperationID];
  }
  for (const auto& [id, n] : open) EXPECT_LE(n, 0) << id;
}

}  // namespace
}  // namespace veltrin::quillon::testing
