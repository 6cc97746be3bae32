// A recording stand-in for the previous backup product of the storage
// service: its task (state, switch, running, the destination check) is
// faked; the rest goes to the real product given at construction unless a
// test sets its own function.
//
//   auto legacy = std::make_shared<fakes::LegacySchedule>(storage::ProcessPreviousBackupProduct(folders));
//   app->WithPeers({.previousProduct = legacy});
//   legacy->task = {.Exists = true, .Enabled = true, .At = "02:00", .Identity = "id"};
//   legacy->running = true;                 // an instance is running
//   legacy->FailSet(true, Error("refused")); // the next switch on fails
//   legacy->sets;                           // every switch, in order
//   legacy->onWriteRecord = ...;            // the record's write fails
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "jobs/legacy_schedule.hpp"
#include "storage/seams.hpp"

namespace veltrin::fakes {

class LegacySchedule : public storage::PreviousBackupProduct {
 public:
  explicit LegacySchedule(std::shared_ptr<storage::PreviousBackupProduct> real = nullptr) : real_(std::move(real)) {}

  jobs::LegacyBackupSchedule task;
  bool running = false;
  std::optional<Error> stateError;
  std::vector<bool> sets;             // every switch asked for
  std::vector<std::string> prepared;  // folders given to validateLocalDestination
  std::optional<Error> prepareError;

  // A test's own answers in place of the real product's.
  std::function<Result<std::function<void()>>(bool includeConfig)> onLockRun;
  std::function<Result<jobs::BackupEnvironment>(jobs::BackupEnvironment* partial)> onEnvironment;
  std::function<Result<std::string>()> onUserProfileRoot;
  std::function<Result<bool>(const Context&, std::string_view module, std::string_view profile)> onUserBackupEnabled;
  std::function<veltrin::Status(const std::string& path, const storage::legacyMigration& record)> onWriteRecord;
  // Called after every switch that took effect.
  std::function<void(bool enabled)> onSwitched;
  // Called as the task's state is asked for, before it is answered (a test
  // may hold the caller there).
  std::function<void()> onTaskState;

  void FailSet(bool enabled, Error err) {
    std::lock_guard lock(mu_);
    faults_.push_back({enabled, std::move(err)});
  }

  Result<jobs::LegacyBackupSchedule> taskState(const Context&) override {
    if (onTaskState) onTaskState();
    std::lock_guard lock(mu_);
    if (stateError) return Fail(*stateError);
    return task;
  }
  veltrin::Status setTask(const Context& ctx, bool enabled) override {
    if (auto err = ctx.Err()) return Fail(*err);
    std::lock_guard lock(mu_);
    sets.push_back(enabled);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->first == enabled) {
        Error err = it->second;
        faults_.erase(it);
        return Fail(err);
      }
    }
    task.Enabled = enabled;
    if (onSwitched) onSwitched(enabled);
    return {};
  }
  Result<bool> taskRunning(const Context&) override {
    std::lock_guard lock(mu_);
    return running;
  }
  veltrin::Status validateLocalDestination(const std::string& folder) override {
    std::lock_guard lock(mu_);
    prepared.push_back(folder);
    if (prepareError) return Fail(*prepareError);
    return {};
  }

  Result<std::function<void()>> lockRun(bool includeConfig) override {
    if (onLockRun) return onLockRun(includeConfig);
    if (!real_) return Fail(errors::ErrNotExist);
    return real_->lockRun(includeConfig);
  }
  Result<jobs::BackupEnvironment> environment(jobs::BackupEnvironment* partial) override {
    if (onEnvironment) return onEnvironment(partial);
    if (!real_) return Fail("нет платформы");
    return real_->environment(partial);
  }
  Result<std::string> userProfileRoot() override {
    if (onUserProfileRoot) return onUserProfileRoot();
    if (!real_) return Fail("нет пользователя");
    return real_->userProfileRoot();
  }
  Result<bool> userBackupEnabled(const Context& ctx, std::string_view module, std::string_view profile) override {
    if (onUserBackupEnabled) return onUserBackupEnabled(ctx, module, profile);
    if (!real_) return false;
    return real_->userBackupEnabled(ctx, module, profile);
  }
  veltrin::Status writeRecord(const std::string& path, const storage::legacyMigration& record) override {
    if (onWriteRecord) return onWriteRecord(path, record);
    if (!real_) return Fail("нет записи");
    return real_->writeRecord(path, record);
  }

 private:
  std::shared_ptr<storage::PreviousBackupProduct> real_;
  std::mutex mu_;
  std::deque<std::pair<bool, Error>> faults_;
};

}  // namespace veltrin::fakes
