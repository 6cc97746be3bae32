// Crash tests over the fault seam of core/files (core/files_fault.hpp): an
// operation is run once to number its durable steps, then for every step
// once with that step failing and once in a child process that ends there.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/files_fault.hpp"

namespace veltrin::testing {

struct FaultRun {
  int step = 0;            // 1-based
  bool killed = false;     // the process ended at the step; else the step failed
  bool succeeded = false;  // what the operation returned (false when killed)
  std::string where;       // "step 3 of 9 (rename ...)", for messages
};

// `fresh` lays out the same starting state before every run; `op` runs the
// operation and tells whether it succeeded; `check` looks at what a run left
// behind: the state must be the old or the new one, never half of either,
// and the store's own recovery must complete. Failing steps fail with `err`.
// Returns the number of steps.
inline int StepThroughFaults(const std::function<void()>& fresh, const std::function<bool()>& op,
                             const std::function<void(const FaultRun&)>& check, int err = EIO) {
  namespace fault = files::fault;
  fresh();
  fault::Reset();
  const bool clean = op();
  const int count = fault::Count();
  const auto steps = fault::Steps();
  fault::Disarm();
  EXPECT_TRUE(clean) << "the operation fails without any fault";
  EXPECT_GT(count, 0) << "the operation passes no durable step";

  for (int i = 1; i <= count; ++i) {
    const std::string where =
        "step " + std::to_string(i) + " of " + std::to_string(count) + " (" + steps[static_cast<size_t>(i - 1)] + ")";

    fresh();
    fault::Arm(i, err);
    const bool ok = op();
    const int reached = fault::Count();
    fault::Disarm();
    EXPECT_GE(reached, i) << "the failing run did not reach " << where;
    {
      SCOPED_TRACE("failing " + where);
      check(FaultRun{i, false, ok, where});
    }

    fresh();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::ArmKill(i);
      (void)op();
      ::_exit(0);
    }
    EXPECT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == fault::kKilledStatus)
        << "the child did not end at " << where;
    {
      SCOPED_TRACE("killed at " + where);
      check(FaultRun{i, true, false, where});
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  return count;
}

}  // namespace veltrin::testing
