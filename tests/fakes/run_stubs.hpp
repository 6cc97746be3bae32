// Stand-ins for the two runs the storage service starts: the backup engine
// and the archive pull. Each records its calls, publishes progress through
// the run's callback, can hold a run until its context ends (or until the
// test lets it go), and returns what the test set.
//
//   auto engine = std::make_shared<fakes::BackupEngine>();
//   engine->result = {.files = 5, .downloaded = 2};
//   engine->Hold();                       // runs wait until cancelled or Let()
//   app->WithPeers({.backupRun = engine->Run()});
//   engine->WaitStarted(1);               // the first run has begun
//
//   auto pull = std::make_shared<fakes::ArchivePull>();
//   app->WithPeers({.archiveRun = pull->Run()});
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/seams.hpp"

namespace veltrin::fakes {

// The run gate both stand-ins share.
class runGate {
 public:
  // Runs from now on wait until their context ends or Let().
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Let() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` runs have begun; false after `timeout`.
  bool WaitStarted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return started_ >= n; });
  }
  size_t Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  // How each finished run ended: "" or its error's text, in order.
  std::vector<std::string> Endings() {
    std::lock_guard lock(mu_);
    return endings_;
  }

 protected:
  // Counts the run and, while held, waits: the context's error when it
  // ended first.
  veltrin::Status enter(const Context& ctx) {
    // Registered before the gate's mutex is taken: an ended context runs
    // the callback at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    if (!held_) return {};
    cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Records how a run ended and passes the outcome on.
  veltrin::Status leave(veltrin::Status outcome) {
    std::lock_guard lock(mu_);
    endings_.push_back(outcome ? std::string() : outcome.error().Text());
    return outcome;
  }

  bool held_ = false;
  size_t started_ = 0;
  std::vector<std::string> endings_;
};

class BackupEngine : public runGate, public std::enable_shared_from_this<BackupEngine> {
 public:
  struct Call {
    std::string server;
    std::string accessCode;
    std::string destination;
    backup::RunOptions options;
  };

  backup::RunResult result;
  std::optional<Error> error;  // returned with the result when set
  backup::Progress progress{.stage = "copying", .files = 3, .done = 1, .total = 3};

  std::shared_ptr<storage::BackupEngine> Run() { return std::make_shared<engineSide>(shared_from_this()); }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  class engineSide final : public storage::BackupEngine {
   public:
    explicit engineSide(std::shared_ptr<fakes::BackupEngine> engine) : engine_(std::move(engine)) {}
    std::pair<backup::RunResult, veltrin::Status> run(const Context& ctx, std::string_view server,
                                                      const std::string& accessCode, const std::string& destination,
                                                      const backup::RunOptions& options) override {
      return engine_->run(ctx, server, accessCode, destination, options);
    }

   private:
    std::shared_ptr<fakes::BackupEngine> engine_;
  };

  std::pair<backup::RunResult, veltrin::Status> run(const Context& ctx, std::string_view server,
                                                    const std::string& accessCode, const std::string& destination,
                                                    const backup::RunOptions& options) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(server), accessCode, destination, options});
    }
    backup::ReportProgress(ctx, progress);
    if (auto entered = enter(ctx); !entered) return {result, leave(entered)};
    if (error) return {result, leave(Fail(*error))};
    return {result, leave({})};
  }

  std::vector<Call> calls_;
};

class ArchivePull : public runGate, public std::enable_shared_from_this<ArchivePull> {
 public:
  archivepull::Result result;
  std::optional<Error> error;

  std::shared_ptr<storage::ArchivePull> Run() { return std::make_shared<pullSide>(shared_from_this()); }
  // The server and access code of every run, in order.
  std::vector<archivepull::Connection> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  class pullSide final : public storage::ArchivePull {
   public:
    explicit pullSide(std::shared_ptr<fakes::ArchivePull> pull) : pull_(std::move(pull)) {}
    archivepull::runOutcome run(const Context& ctx, const archivepull::Connection& conn,
                                const archive::Store& store) override {
      return pull_->run(ctx, conn, store);
    }

   private:
    std::shared_ptr<fakes::ArchivePull> pull_;
  };

  archivepull::runOutcome run(const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
    {
      std::lock_guard lock(mu_);
      archivepull::Connection copy = conn;
      copy.Progress = nullptr;
      calls_.push_back(std::move(copy));
    }
    if (conn.Progress) conn.Progress(archivepull::Progress{.Phase = archivepull::ProgressPhase::listing});
    if (auto entered = enter(ctx); !entered) return {result, leave(entered)};
    // Sets taken in, or seen and all kept, lie in the server's folder, as a
    // real run leaves them.
    if (result.Imported > 0 || (result.Seen > 0 && result.Failed == 0)) {
      std::error_code ec;
      std::filesystem::create_directories(store.Root, ec);
    }
    if (error) return {result, leave(Fail(*error))};
    return {result, leave({})};
  }

  std::vector<archivepull::Connection> calls_;
};

// A run given as a function, for tests that start the real engine or pull
// their own way (another client, another device token).
template <typename F>
std::shared_ptr<storage::BackupEngine> BackupEngineOf(F run) {
  class engine final : public storage::BackupEngine {
   public:
    explicit engine(F f) : f_(std::move(f)) {}
    std::pair<backup::RunResult, veltrin::Status> run(const Context& ctx, std::string_view server,
                                                      const std::string& accessCode, const std::string& destination,
                                                      const backup::RunOptions& options) override {
      return f_(ctx, server, accessCode, destination, options);
    }

   private:
    F f_;
  };
  return std::make_shared<engine>(std::move(run));
}

template <typename F>
std::shared_ptr<storage::ArchivePull> ArchivePullOf(F run) {
  class pull final : public storage::ArchivePull {
   public:
    explicit pull(F f) : f_(std::move(f)) {}
    archivepull::runOutcome run(const Context& ctx, const archivepull::Connection& conn,
                                const archive::Store& store) override {
      return f_(ctx, conn, store);
    }

   private:
    F f_;
  };
  return std::make_shared<pull>(std::move(run));
}

}  // namespace veltrin::fakes
