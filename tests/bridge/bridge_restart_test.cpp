// The restart reservation: refused while a job runs, delivers, has just
// delivered, while a status check is in flight or a "sendProt" is awaited;
// granted at once without a listener; once granted, no job is admitted.
#include <gtest/gtest.h>

#include <future>

#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

using namespace std::chrono_literals;

class Restart : public JobsTest {
 protected:
  // Asks every 20 ms until granted; how long after `since` it was.
  bridgeClock::duration GrantedAfter(bridgeClock::time_point since) {
    WaitFor([&] { return bridge->reserveRestart() || (std::this_thread::sleep_for(20ms), false); });
    return bridgeClock::now() - since;
  }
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
  const auto delivered = bridgeClock::now();
  EXPECT_FALSE(bridge->reserveRestart());
  EXPECT_GE(GrantedAfter(delivered), 1900ms);

  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","attemptId":"a1"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "mess"), errUpdatingText);

  // A failed launch hands the bridge back.
  {
    MutexLock lock(bridge->mu);
    bridge->updating = false;
  }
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
  WaitDelivered();
  const auto delivered = bridgeClock::now();
  // Past the quiet seconds, the awaited send still refuses.
  std::this_thread::sleep_for(2100ms);
  EXPECT_FALSE(bridge->reserveRestart());
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"sendProt"})"));
  WaitFor([&] {
    MutexLock lock(bridge->mu);
    return bridge->run->peers.begin()->second->awaitSendUntil == bridgeClock::time_point{};
  });

  std::shared_ptr<bridgePeer> peer;
  {
    MutexLock lock(bridge->mu);
    peer = bridge->run->peers.begin()->second;
    peer->checking = true;
  }
  EXPECT_FALSE(bridge->reserveRestart());
  {
    MutexLock lock(bridge->mu);
    peer->checking = false;
  }
  EXPECT_GE(GrantedAfter(delivered), 2000ms);
}

TEST_F(Restart, GrantedAtOnceWithoutAListener) {
  ASSERT_TRUE(bridge->Close());
  EXPECT_TRUE(bridge->reserveRestart());
  MutexLock lock(bridge->mu);
  EXPECT_TRUE(bridge->updating);
}

}  // namespace
}  // namespace veltrin::quillon::testing
