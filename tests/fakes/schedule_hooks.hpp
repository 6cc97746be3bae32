// A recording stand-in for the scheduled-task hooks of the storage service:
// both the backup profiles' operations and the archive task's own, over one
// in-memory table of tasks, with errors a test can queue.
//
//   auto hooks = std::make_shared<fakes::ScheduleHooks>();
//   app->WithPeers({.backupJobs = hooks->Backup(), .archiveJobs = hooks->Archive()});
//   hooks->Put("backup", root, "04:00");           // an enabled task
//   hooks->FailSet("backup-b", Error("refused"));  // the next set of that module fails
//   hooks->Calls();                                // every set, in order
//   hooks->onSet = [](const auto& call) { ... };   // every set that took effect
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/seams.hpp"

namespace veltrin::fakes {

// One mutex-guarded table of tasks behind two adapters, so a task set through one is seen by the
// other. It has to be owned by a shared_ptr: Backup and Archive call shared_from_this, which
// throws without an owner.
class ScheduleHooks : public std::enable_shared_from_this<ScheduleHooks> {
 public:
  // A rebind is logged with `enabled` true and `calendarOnly` false, whatever the task's state.
  struct Call {
    std::string op;  // "set", "rebind"
    std::string module;
    std::string profile;
    std::string executable;
    std::string time;
    bool enabled = false;
    bool calendarOnly = false;
  };
  // Stored tasks are enabled ones: switching a task off erases it, so an empty Get means off or
  // never set.
  struct Task {
    std::string executable;
    std::string time;
    bool enabled = false;
  };

  // Seeds the table directly: no call is logged, no queued error is used up and onSet stays quiet.
  // An existing task is replaced whole, executable included.
  void Put(std::string_view module, std::string_view profile, std::string_view time, std::string executable = "") {
    std::lock_guard lock(mu_);
    tasks_[key(module, profile)] = Task{std::move(executable), std::string(time), true};
  }
  std::optional<Task> Get(std::string_view module, std::string_view profile) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key(module, profile));
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }
  // Errors queue per module, not per profile, and each fails one set, whether it switches on or
  // off. Rebinds leave the queue alone.
  void FailSet(std::string_view module, Error err) {
    std::lock_guard lock(mu_);
    setFaults_[std::string(module)].push_back(std::move(err));
  }
  // Changes just what the backup side's supported() reports; set and rebind work regardless.
  void SetSupported(bool supported) {
    std::lock_guard lock(mu_);
    supported_ = supported;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Called with every set that took effect (under the table's lock): a
  // forked child tells its parent what it changed before it is killed.
  std::function<void(const Call&)> onSet;

  // The adapter shares ownership of the hooks, so they live on while the service holds it, even
  // after the test drops its own pointer.
  std::shared_ptr<storage::BackupSchedules> Backup() { return std::make_shared<backupSide>(shared_from_this()); }
  std::shared_ptr<storage::ArchiveSchedule> Archive() { return std::make_shared<archiveSide>(shared_from_this()); }

 private:
  // The newline keeps pairs apart that plain joining would merge: "a" with "bc" and "ab" with "c"
  // would both give "abc".
  static std::string key(std::string_view module, std::string_view profile) {
    return std::string(module) + '\n' + std::string(profile);
  }
  Result<bool> enabled(std::string_view module, std::string_view profile) const {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(key(module, profile));
    return it != tasks_.end() && it->second.enabled;
  }
  // An ended context returns before anything is logged. A queued error comes after logging, so
  // Calls() shows the refused set while the table stays as it was.
  veltrin::Status set(const Context& ctx, std::string_view module, std::string_view profile, std::string_view exe,
                      std::string_view at, bool on, bool calendarOnly) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::lock_guard lock(mu_);
    calls_.push_back(
        {"set", std::string(module), std::string(profile), std::string(exe), std::string(at), on, calendarOnly});
    if (auto f = setFaults_.find(std::string(module)); f != setFaults_.end() && !f->second.empty()) {
      Error err = f->second.front();
      f->second.pop_front();
      return Fail(err);
    }
    if (on) {
      tasks_[key(module, profile)] = Task{std::string(exe), std::string(at), true};
    } else {
      // Erasing a missing key does nothing, so switching off twice succeeds.
      tasks_.erase(key(module, profile));
    }
    // The lock has been held since the push, so back() is this very call. The mutex isn't
    // recursive: a callback that calls Get, Put or Calls on these hooks would deadlock.
    if (onSet) onSet(calls_.back());
    return {};
  }
  // Logged before the lookup, so a rebind that finds no task shows in Calls() too, and returns
  // false rather than an error.
  Result<bool> rebind(std::string_view module, std::string_view profile, std::string_view exe, std::string_view at) {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {"rebind", std::string(module), std::string(profile), std::string(exe), std::string(at), true, false});
    auto it = tasks_.find(key(module, profile));
    if (it == tasks_.end() || !it->second.enabled) return false;
    it->second.executable = std::string(exe);
    // An empty time keeps the old one: a task at "04:00" rebound with "" gets the new executable
    // and still runs at "04:00".
    if (!at.empty()) it->second.time = std::string(at);
    return true;
  }

  class backupSide final : public storage::BackupSchedules {
   public:
    explicit backupSide(std::shared_ptr<ScheduleHooks> hooks) : hooks_(std::move(hooks)) {}
    bool supported() override {
      std::lock_guard lock(hooks_->mu_);
      return hooks_->supported_;
    }
    Result<bool> enabled(const Context&, std::string_view module, std::string_view profile) override {
      return hooks_->enabled(module, profile);
    }
    veltrin::Status set(const Context& ctx, const storage::BackupTaskSetting& t) override {
      return hooks_->set(ctx, t.module, t.profile, t.executable, t.time, t.enabled, t.calendarOnly);
    }
    Result<bool> rebind(const Context&, std::string_view module, std::string_view profile, std::string_view exe,
                        std::string_view at) override {
      return hooks_->rebind(module, profile, exe, at);
    }

   private:
    std::shared_ptr<ScheduleHooks> hooks_;
  };

  class archiveSide final : public storage::ArchiveSchedule {
   public:
    explicit archiveSide(std::shared_ptr<ScheduleHooks> hooks) : hooks_(std::move(hooks)) {}
    Result<bool> enabled(const Context&, std::string_view module, std::string_view profile) override {
      return hooks_->enabled(module, profile);
    }
    veltrin::Status setEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                               std::string_view exe, bool on) override {
      // The archive interface passes no time, so switching on stores an empty one, even over a
      // task that Put gave "04:00".
      return hooks_->set(ctx, module, profile, exe, "", on, false);
    }
    Result<bool> rebind(const Context&, std::string_view profile, std::string_view exe) override {
      // The module is fixed here, so a task put under another module name isn't found by this
      // rebind.
      return hooks_->rebind("archive", profile, exe, "");
    }

   private:
    std::shared_ptr<ScheduleHooks> hooks_;
  };

  mutable std::mutex mu_;
  bool supported_ = true;
  std::map<std::string, Task> tasks_;
  // A drained queue stays in the map, which is why set checks for empty as well as for a missing
  // key.
  std::map<std::string, std::deque<Error>> setFaults_;
  std::vector<Call> calls_;
};

}  // namespace veltrin::fakes
