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
#include <vector>

#include <gtest/gtest.h>

#include "core/files_fault.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::testing {

struct FaultRun {
  int step = 0;            // 1-based
  bool killed = false;     // the process ended at the step; else the step failed
  bool succeeded = false;  // what the operation returned (false when killed)
  std::string where;       // "step 3 of 9 (rename ...)", for messages
};

// One loop over the steps of `op` (see StepThroughFaults); `disk` is told in
// the messages. With `kinds`, a loop whose kinds of steps, in order, are
// those `kinds` holds is left out (the same path: the names differ only by
// their random parts), and `kinds` takes this one's. Returns the number of
// steps.
inline int StepThroughFaultsOn(const std::string& disk, const std::function<void()>& fresh,
                               const std::function<bool()>& op, const std::function<void(const FaultRun&)>& check,
                               int err, std::vector<std::string>* kinds) {
  namespace fault = files::fault;
  fresh();
  fault::Reset();
  const bool clean = op();
  const int count = fault::Count();
  const auto steps = fault::Steps();
  fault::Disarm();
  if (kinds) {
    std::vector<std::string> these;
    for (const std::string& step : steps) these.push_back(step.substr(0, step.find(' ')));
    if (*kinds == these) return count;
    *kinds = std::move(these);
  }
  EXPECT_TRUE(clean) << "the operation fails without any fault";
  EXPECT_GT(count, 0) << "the operation passes no durable step";

  for (int i = 1; i <= count; ++i) {
    const std::string where = "step " + std::to_string(i) + " of " + std::to_string(count) + " (" +
                              steps[static_cast<size_t>(i - 1)] + ")" + disk;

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
    EXPECT_GT(pid, 0) << "fork";
    if (pid < 0) return count;
    int status = 0;
    const auto ended = ChildEnds(pid, &status, "the run killed at " + where);
    EXPECT_TRUE(ended);
    if (!ended) return count;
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

// `fresh` lays out the same starting state before every run; `op` runs the
// operation and tells whether it succeeded; `check` looks at what a run left
// behind: the state must be the old or the new one, never half of either,
// and the store's own recovery must complete. Failing steps fail with `err`.
// The loop runs on the disk as it is, then again as a FUSE file system
// (ntfs-3g: renameat2 without flags) and as exFAT through FUSE (no hard links
// either) would take the operation, wherever that numbers other steps.
// Returns the number of steps on the disk as it is.
inline int StepThroughFaults(const std::function<void()>& fresh, const std::function<bool()>& op,
                             const std::function<void(const FaultRun&)>& check, int err = EIO) {
  namespace fault = files::fault;
  struct Restore {
    ~Restore() { fault::PretendDisk(fault::Disk::kAsItIs); }
  } restore;
  std::vector<std::string> kinds;
  const int count = StepThroughFaultsOn("", fresh, op, check, err, &kinds);
  if (::testing::Test::HasFatalFailure()) return count;
  fault::PretendDisk(fault::Disk::kNoRenameFlags);
  (void)StepThroughFaultsOn(" on a disk without renameat2's flags", fresh, op, check, err, &kinds);
  if (::testing::Test::HasFatalFailure()) return count;
  fault::PretendDisk(fault::Disk::kNoRenameFlagsNorLinks);
  (void)StepThroughFaultsOn(" on a disk without renameat2's flags or hard links", fresh, op, check, err, &kinds);
  return count;
}

}  // namespace veltrin::testing
