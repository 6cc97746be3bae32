// A recording stand-in for the previous backup product's task control
// (state, set, running, validateLocalDestination) of the storage service.
//
//   auto legacy = std::make_shared<fakes::LegacySchedule>();
//   app->windowsLegacySchedule = legacy->Control();
//   legacy->task = {.Exists = true, .Enabled = true, .At = "02:00", .Identity = "id"};
//   legacy->running = true;                 // an instance is running
//   legacy->FailSet(true, Error("refused")); // the next switch on fails
//   legacy->sets;                           // every switch, in order
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "jobs/legacy_schedule.hpp"

namespace veltrin::fakes {

class LegacySchedule : public std::enable_shared_from_this<LegacySchedule> {
 public:
  jobs::LegacyBackupSchedule task;
  bool running = false;
  std::optional<Error> stateError;
  std::vector<bool> sets;             // every switch asked for
  std::vector<std::string> prepared;  // folders given to validateLocalDestination
  std::optional<Error> prepareError;

  void FailSet(bool enabled, Error err) {
    std::lock_guard lock(mu_);
    faults_.push_back({enabled, std::move(err)});
  }

  jobs::legacyScheduleControl Control() {
    auto self = shared_from_this();
    jobs::legacyScheduleControl c;
    c.state = [self](const Context&) -> Result<jobs::LegacyBackupSchedule> {
      std::lock_guard lock(self->mu_);
      if (self->stateError) return Fail(*self->stateError);
      return self->task;
    };
    c.set = [self](const Context& ctx, bool enabled) -> veltrin::Status {
      if (auto err = ctx.Err()) return Fail(*err);
      std::lock_guard lock(self->mu_);
      self->sets.push_back(enabled);
      for (auto it = self->faults_.begin(); it != self->faults_.end(); ++it) {
        if (it->first == enabled) {
          Error err = it->second;
          self->faults_.erase(it);
          return Fail(err);
        }
      }
      self->task.Enabled = enabled;
      return {};
    };
    c.running = [self](const Context&) -> Result<bool> {
      std::lock_guard lock(self->mu_);
      return self->running;
    };
    c.validateLocalDestination = [self](const std::string& folder) -> veltrin::Status {
      std::lock_guard lock(self->mu_);
      self->prepared.push_back(folder);
      if (self->prepareError) return Fail(*self->prepareError);
      return {};
    };
    return c;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<bool, Error>> faults_;
};

}  // namespace veltrin::fakes
