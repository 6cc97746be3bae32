// The restart reservation: refused while a job runs, delivers, has just
// delivered, while a status check is in flight or a "sendProt" is awaited;
// granted at once without a listener; once granted, no job is admitted.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

using namespace std::chrono_literals;

// The bridge's clock stands still unless the test moves it on.
class Restart : public JobsTest {
 protected:
  Restart() {
    clock = [this] { return now_.load(); };
  }
  void Advance(bridgeClock::duration d) { now_ = now_.load() + d; }

 private:
  std::atomic<bridgeClock::time_point> now_{bridgeClock::now()};
};

TEST_F(Restart, WaitsForTheJobItsDeliveryAndTwoQuietSecondsThenRefusesJobs) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  SetScript([gate](Session&, const Context& ctx, const Message&, const Emit&, const recordImportFunc&) {
    gate.wait();
    return ctx.Check();
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff"})"));
  WaitStarted();
  EXPECT_FALSE(bridge->reserveRestart());
  go.set_value();
  WaitDelivered();
  EXPECT_FALSE(bridge->reserveRestart());
  Advance(1999ms);
  EXPECT_FALSE(bridge->reserveRestart());
  Advance(1ms);
  EXPECT_TRUE(bridge->reserveRestart());

  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","attemptId":"a1"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "mess"), errUpdatingText);

  // A failed launch hands the bridge back.
  bridge->cancelRestart();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff"})"));
  WaitDelivered();
  EXPECT_EQ(bridge->Status().activeJobs, 0);
}

TEST_F(Restart, AnAwaitedSendOrAStatusCheckHoldsItBack) {
  SetScript([](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"editMessage","mess":"адреса сверены","nextFunc":"sendProt"})"));
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"updateAddress","next":"sendProt"})"));
  // The job is over only once it handed its last message and left the send
  // awaited; before the bridge has even read the command, nothing holds it back.
  WaitFor(
      [&] {
        auto view = bridge->viewForTesting();
        return view.running && view.jobs == 0 && view.delivering == 0 &&
               view.awaitSendUntil != bridgeClock::time_point{};
      },
      "the job to end awaiting a send");
  // Past the quiet seconds, the awaited send still refuses.
  Advance(2s);
  EXPECT_FALSE(bridge->reserveRestart());
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"sendProt"})"));
  WaitFor([&] { return bridge->viewForTesting().awaitSendUntil == bridgeClock::time_point{}; },
          "the stop to drop the awaited send");

  bridge->setStatusCheckingForTesting(true);
  EXPECT_FALSE(bridge->reserveRestart());
  bridge->setStatusCheckingForTesting(false);
  EXPECT_TRUE(bridge->reserveRestart());
}

TEST_F(Restart, GrantedAtOnceWithoutAListener) {
  ASSERT_TRUE(bridge->Close());
  EXPECT_TRUE(bridge->reserveRestart());
  EXPECT_TRUE(bridge->viewForTesting().updating);
}

}  // namespace
}  // namespace veltrin::quillon::testing
