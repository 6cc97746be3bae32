// Stand-ins for the storage service's small peers (storage/seams.hpp), each
// over a test's function:
//
//   app->WithPeers({.fileManager = fakes::FileManagerOf([&](const std::string& path) -> Status { ... }),
//                   .program = fakes::ProgramAt("/opt/veltrin/veltrin-backup")});
//
//   auto enhancement = std::make_shared<fakes::SignatureEnhancement>();
//   enhancement->remote = [&](const Context&, std::string_view endpoint, ...) { ... };
//   app->WithPeers({.enhancement = enhancement});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "storage/dialogs.hpp"
#include "storage/seams.hpp"

namespace veltrin::fakes {

// Archive dialogs over a test's functions; one left empty fails as a
// dialog that did not open.
struct ArchiveDialogs final : storage::ArchiveDialogs {
  std::function<Result<std::string>(std::string_view suggestedName)> issuedSet;
  std::function<Result<std::string>(std::string_view suggestedName)> transferSave;
  std::function<Result<std::string>()> transferOpen;

  Result<std::string> saveIssuedSet(std::string_view suggestedName) override {
    if (!issuedSet) return Fail("no issued-set dialog in this test");
    return issuedSet(suggestedName);
  }
  Result<std::string> saveTransfer(std::string_view suggestedName) override {
    if (!transferSave) return Fail("no transfer save dialog in this test");
    return transferSave(suggestedName);
  }
  Result<std::string> openTransfer() override {
    if (!transferOpen) return Fail("no transfer open dialog in this test");
    return transferOpen();
  }
};

// Archive dialogs that each answer `path`.
inline std::shared_ptr<ArchiveDialogs> DialogsAnswering(std::string path) {
  auto d = std::make_shared<ArchiveDialogs>();
  d->issuedSet = [path](std::string_view) -> Result<std::string> { return path; };
  d->transferSave = d->issuedSet;
  d->transferOpen = [path]() -> Result<std::string> { return path; };
  return d;
}

// The running program at `path`.
inline std::shared_ptr<storage::RunningProgram> ProgramAt(std::string path) {
  class program final : public storage::RunningProgram {
   public:
    explicit program(std::string path) : path_(std::move(path)) {}
    Result<std::string> executablePath() override { return path_; }

   private:
    const std::string path_;
  };
  return std::make_shared<program>(std::move(path));
}

// A file manager whose openFolder is `open(path)`.
template <typename F>
std::shared_ptr<storage::FileManager> FileManagerOf(F open) {
  class manager final : public storage::FileManager {
   public:
    explicit manager(F f) : f_(std::move(f)) {}
    Status openFolder(const std::string& path) override { return f_(path); }

   private:
    F f_;
  };
  return std::make_shared<manager>(std::move(open));
}

// A backup server whose code check is `check(ctx, server, accessCode)`.
template <typename F>
std::shared_ptr<storage::BackupConnection> BackupConnectionOf(F check) {
  class connection final : public storage::BackupConnection {
   public:
    explicit connection(F f) : f_(std::move(f)) {}
    Status check(const Context& ctx, std::string_view server, const std::string& accessCode) override {
      return f_(ctx, server, accessCode);
    }

   private:
    F f_;
  };
  return std::make_shared<connection>(std::move(check));
}

// System backup folders prepared by `prepare(folder)`.
template <typename F>
std::shared_ptr<storage::SystemDestinations> SystemDestinationsOf(F prepare) {
  class destinations final : public storage::SystemDestinations {
   public:
    explicit destinations(F f) : f_(std::move(f)) {}
    Status prepare(const std::string& folder) override { return f_(folder); }

   private:
    F f_;
  };
  return std::make_shared<destinations>(std::move(prepare));
}

// A signing clock that reads `now()`.
template <typename F>
std::shared_ptr<storage::SigningClock> SigningClockOf(F now) {
  class clock final : public storage::SigningClock {
   public:
    explicit clock(F f) : f_(std::move(f)) {}
    std::chrono::steady_clock::time_point now() override { return f_(); }

   private:
    F f_;
  };
  return std::make_shared<clock>(std::move(now));
}

// The enhancement over the test's functions, which it may set at any time;
// one not set fails.
class SignatureEnhancement final : public storage::SignatureEnhancement {
 public:
  std::function<Result<std::string>(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                    std::string_view signature)>
      remote;
  std::function<Result<std::string>(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                    std::string_view deviceToken, std::string_view signature)>
      relayed;

  Result<std::string> enhance(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                              std::string_view signature) override {
    if (!remote) return Fail("fakes::SignatureEnhancement: no remote enhancement set");
    return remote(ctx, endpoint, accessCode, signature);
  }
  Result<std::string> enhanceAtVeltrin(const Context& ctx, std::string_view endpoint, std::string_view accessCode,
                                       std::string_view deviceToken, std::string_view signature) override {
    if (!relayed) return Fail("fakes::SignatureEnhancement: no relayed enhancement set");
    return relayed(ctx, endpoint, accessCode, deviceToken, signature);
  }
};

}  // namespace veltrin::fakes
