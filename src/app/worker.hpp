// The headless worker: "--worker <module> --profile <absolute folder>", as
// the scheduled tasks start it, in every edition.
#pragma once

#include <span>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::app {

// The worker's parsed command line.
struct WorkerArgs {
  std::string module;
  std::string edition;  // "archive" for the module "archive", else "backup"
  std::string profile;  // the cleaned folder; it is the storage root itself
};

// Exactly three arguments: a module, "--profile" and an absolute folder;
// anything else is "укажите модуль и абсолютный каталог профиля".
Result<WorkerArgs> ParseWorkerArgs(std::span<const std::string> args);

// Runs the worker over the arguments that follow "--worker".
Status Worker(std::span<const std::string> args);

// A context that ends when the process receives SIGINT or SIGTERM, for as
// long as the returned guard lives. Create it before any other thread starts:
// it blocks both signals in the calling thread and its later threads.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  files::File signal_;
  files::File stop_;
  std::jthread watcher_;
};

}  // namespace veltrin::app
