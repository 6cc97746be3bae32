/*
 * Tests three primitives that threads wait on: a reader-writer lock, a slot with one holder and a
 * wake signal. The side that may block runs in its own thread, and the main thread joins it before
 * reading a plain result. Waits are driven by events or polling, not by fixed sleeps.
 */
#include "storage/sync_primitives.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "fakes/eventually.hpp"

namespace veltrin::storage {
namespace {

using namespace std::chrono_literals;

TEST(ArchiveDataLock, WaitingWriterHoldsBackNewReaders) {
  archiveDataLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote = false;
  std::thread writer([&] {
    std::unique_lock w(lock);
    wrote = true;
  });
  // Once the writer queues, a new reader is turned away although only
  // readers hold the lock.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        if (!lock.try_lock_shared()) return true;
        // A successful probe gives its share back at once, so the polling itself does not keep the
        // writer out.
        lock.unlock_shared();
        return false;
      },
      "the writer to queue"));
  // The first shared lock is still held here, so the writer can only be queued.
  EXPECT_FALSE(wrote);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  std::shared_lock again(lock);  // free for readers afterwards
}

TEST(SigningSlot, OneHolderAndTheWaitEndsWithItsContext) {
  signingSlot slot;
  ASSERT_TRUE(slot.Acquire(Context::Background()));
  EXPECT_FALSE(slot.TryAcquire());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started = false;
  veltrin::Status waited;
  std::thread waiter([&, ctx = ctx] {
    started = true;
    waited = slot.Acquire(ctx);
  });
  // This shows only that the thread runs; the cancel may land before or during Acquire, and both
  // must end with the same error.
  ASSERT_TRUE(testing::Eventually([&] { return started.load(); }, "the waiter to start"));
  cancel();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Text(), "context canceled");

  // A waiter gets the slot when it is released.
  std::thread next([&] { EXPECT_TRUE(slot.Acquire(Context::Background())); });
  // The slot has been held since the first Acquire, so "next" can get it only through this call.
  slot.Release();
  next.join();
  EXPECT_FALSE(slot.TryAcquire());
  slot.Release();
  EXPECT_TRUE(slot.TryAcquire());
}

TEST(WakeSignal, KeepsOneWakeUntilTaken) {
  wakeSignal wake;
  EXPECT_FALSE(wake.WaitFor(Context::Background(), 0s));
  wake.Notify();
  // Two notifications with nobody waiting merge into one wake: the first wait below succeeds and
  // the second finds nothing.
  wake.Notify();
  EXPECT_TRUE(wake.WaitFor(Context::Background(), 0s));
  EXPECT_FALSE(wake.WaitFor(Context::Background(), 0s));
  std::thread later([&] { wake.Notify(); });
  // The 60 seconds are only an upper bound; the wait ends with the notification, whether it comes
  // before or during the wait.
  EXPECT_TRUE(wake.WaitFor(Context::Background(), 60s));
  later.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(wake.WaitFor(ctx, 60s));
}

}  // namespace
}  // namespace veltrin::storage
