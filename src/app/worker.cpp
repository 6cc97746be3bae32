#include "app/worker.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <tuple>

#include "app/startup.hpp"
#include "jobs/system_profile.hpp"
#include "platform/executable.hpp"
#include "storage/app.hpp"

namespace veltrin::app {

Result<WorkerArgs> ParseWorkerArgs(std::span<const std::string> args) {
  if (args.size() != 3 || args[1] != "--profile" || args[2].empty() || args[2].front() != '/') {
    return Fail("укажите модуль и абсолютный каталог профиля");
  }
  WorkerArgs w;
  w.module = args[0];
  w.edition = w.module == "archive" ? "archive" : "backup";
  w.profile = CleanPath(args[2]);
  return w;
}

Status Worker(std::span<const std::string> args) {
  auto parsed = ParseWorkerArgs(args);
  if (!parsed) return Fail(parsed.error());
  SignalContext run;

  // Every module but the archive runs in the backup edition, on the
  // protected system profile when the rules for it allow that. Root's
  // archive worker runs only over a profile that no other user can change.
  bool system = false;
  if (parsed->edition == "archive") {
    if (auto trusted = jobs::trustedProfileForProcess(parsed->profile); !trusted) return Fail(trusted.error());
  } else if (parsed->edition == "backup") {
    auto executable = platform::RunningExecutable();
    if (!executable) return Fail(executable.error());
    auto validated = jobs::ValidateBackupWorker(*executable, parsed->profile);
    if (!validated) return Fail(validated.error());
    system = *validated;
  }
  auto app = storage::App::New(parsed->profile, nullptr);
  app->WithEdition(parsed->edition).WithSystemBackup(system);
  return storage::RunWorker(run.context(), *app, parsed->module);
}

SignalContext::SignalContext() {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal_ = files::File(signalfd(-1, &mask, SFD_CLOEXEC));
  stop_ = files::File(eventfd(0, EFD_CLOEXEC));
  if (!signal_.IsOpen() || !stop_.IsOpen()) return;  // the context then only ends with the run
  watcher_ = std::jthread([this, cancel = cancel_] {
    pollfd fds[2] = {{signal_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    for (;;) {
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info{};
        if (read(signal_.fd(), &info, sizeof info) > 0) cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  if (stop_.IsOpen()) {
    uint64_t one = 1;
    if (write(stop_.fd(), &one, sizeof one) < 0) {
      // The watcher also ends with the process.
    }
  }
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

}  // namespace veltrin::app
