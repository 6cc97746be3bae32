#include "core/context.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/eventually.hpp"

namespace veltrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());

  cancel_child();
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_TRUE(errors::Is(*child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  static const char key = 0;
  auto [parent, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
  Context valued = WithValue(parent, &key, std::make_shared<int>(7));
  Context detached = WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_TRUE(detached.ValueAs<int>(&key));
  EXPECT_EQ(*detached.ValueAs<int>(&key), 7);
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline()) << "a child never outlives its parent's deadline";
  child.Wait();
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded)) << "the first reason stays";
  cancel_child();
}

// A context that ends early, in any way, or is dropped, leaves the deadline
// timer at once instead of at its deadline.
TEST(Context, EndedOrDroppedContextsLeaveTheDeadlineTimer) {
  const size_t before = detail::PendingDeadlines();
  {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::vector<Context> held;
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 300; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
      cancel();  // cancelled, handles still held
      held.push_back(ctx);
      cancels.push_back(cancel);
      auto [dropped, drop] = WithTimeout(Context::Background(), 1h);  // never cancelled, dropped here
      auto [child, cancel_child] = WithTimeout(parent, 1h);           // ended by its parent below
      held.push_back(child);
      cancels.push_back(cancel_child);
    }
    EXPECT_EQ(detail::PendingDeadlines(), before + 300);
    cancel_parent();
    EXPECT_EQ(detail::PendingDeadlines(), before);
  }
  EXPECT_EQ(detail::PendingDeadlines(), before);

  auto [live, cancel] = WithTimeout(Context::Background(), 1h);
  EXPECT_EQ(detail::PendingDeadlines(), before + 1);
  cancel();
}

TEST(Context, PastDeadlineIsAlreadyDone) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(errors::Is(*ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(Context, WaitAndCallbacksWakeOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto s = ctx.Sleep(1h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  canceller.join();  // callbacks run on the cancelling thread
  EXPECT_EQ(calls, 1);
  auto late = ctx.OnDone([&] { calls += 10; });
  EXPECT_EQ(calls, 11) << "a callback on an ended context runs at once";
  EXPECT_TRUE(ctx.WaitFor(0s));
}

// A child forked while the deadline timer runs (a crash test's child runs on
// after the fork) has deadlines that end its contexts, its own and those it
// took over from the parent: the timer's thread stays behind in the parent,
// and its lock may be held at the fork while another thread keeps adding and
// dropping deadlines.
TEST(Context, DeadlinesEndContextsInAForkedChild) {
  auto [held, cancel_held] = WithTimeout(Context::Background(), 200ms);  // copied into each child
  // Stopped and joined by its destructor, also when an assertion below
  // returns early.
  std::jthread churn([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
      if (ctx.WaitFor(2ms)) cancel();
    }
  });
  for (int i = 0; i < 40; ++i) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
      const bool ended = ctx.WaitFor(5s) && held.WaitFor(5s);
      ::_exit(ended ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(testing::ChildEnds(pid, &status, "child " + std::to_string(i) + " waiting for its deadlines", 20s));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << i << ": a deadline did not end its context within 5 s";
  }
  cancel_held();
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_TRUE(bg.Sleep(1ms));
}

}  // namespace
}  // namespace veltrin

namespace veltrin {
namespace {

TEST(Context, ValuesReachChildrenAndTheNearestWins) {
  static const int key_a = 0;
  static const int key_b = 0;
  Context base = WithValue(Context::Background(), &key_a, std::make_shared<int>(1));
  auto [child, cancel] = WithCancel(base);
  Context inner = WithValue(child, &key_a, std::make_shared<int>(2));
  ASSERT_TRUE(child.ValueAs<int>(&key_a));
  EXPECT_EQ(*child.ValueAs<int>(&key_a), 1);
  EXPECT_EQ(*inner.ValueAs<int>(&key_a), 2);
  EXPECT_EQ(inner.Value(&key_b), nullptr);
  EXPECT_EQ(Context::Background().Value(&key_a), nullptr);
  cancel();
  EXPECT_TRUE(inner.Done()) << "a value context ends with its parent";
}

}  // namespace
}  // namespace veltrin
