#pragma once
// The one way tests wait for something another thread or process does: poll
// a condition until it holds or a deadline passes. A test never sleeps for a
// fixed time instead.
//
//   EXPECT_TRUE(veltrin::testing::Eventually([&] { return done; }, "the job's done message"));
//   ASSERT_TRUE(veltrin::testing::Eventually(pred, "the file to appear", 5s));
//
// On a missed deadline the assertion says what was waited for and how long.
// What cannot be polled has its own bounded wait here: a call under way on
// another thread (EndsWithin) and a forked child (ChildEnds).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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

// The result of a call under way on another thread (a std::async) within
// `limit`. A test that fails here must still let the call end before the
// future goes away (its destructor waits for it).
//
//   ASSERT_TRUE(veltrin::testing::EndsWithin(signing, "the signing after the stop", 20s));
template <typename T>
::testing::AssertionResult EndsWithin(const std::future<T>& running, std::string_view what,
                                      std::chrono::milliseconds limit = kEventuallyLimit) {
  if (running.wait_for(limit) == std::future_status::ready) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what << ", in vain";
}

// Waits for the forked child `pid` to end and gives its wait status in
// `status`. A child still running after `limit` is killed and reaped, and
// the assertion says what it was doing: a child that hangs fails its test
// instead of holding the whole run until the runner's limit.
//
//   ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the import killed at " + where));
inline ::testing::AssertionResult ChildEnds(pid_t pid, int* status, std::string_view what,
                                            std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) return ::testing::AssertionSuccess();
    if (got < 0 && errno != EINTR) {
      return ::testing::AssertionFailure() << "waitpid for " << what << ": " << std::strerror(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {}
      return ::testing::AssertionFailure()
             << "the child process of " << what << " still ran after " << limit.count() << " ms; killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
}

}  // namespace veltrin::testing
