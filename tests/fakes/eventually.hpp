#pragma once
// The one way tests wait for something another thread or process does: poll
// a condition until it holds or a deadline passes. A test never sleeps for a
// fixed time instead.
//
//   EXPECT_TRUE(veltrin::testing::Eventually([&] { return done; }, "the job's done message"));
//   ASSERT_TRUE(veltrin::testing::Eventually(pred, "the file to appear", 5s));
//
// On a missed deadline the assertion says what was waited for and how long.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace veltrin::testing {

// Generous by default: a loaded two-core CI machine can be slow, and a wait
// that succeeds returns as soon as the condition holds.
inline constexpr std::chrono::milliseconds kEventuallyLimit{30000};

template <typename Pred>
::testing::AssertionResult Eventually(Pred&& pred, std::string_view what,
                                      std::chrono::milliseconds limit = kEventuallyLimit,
                                      std::chrono::milliseconds every = std::chrono::milliseconds{5}) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << ", in vain";
    }
    std::this_thread::sleep_for(every);
  }
}

}  // namespace veltrin::testing
