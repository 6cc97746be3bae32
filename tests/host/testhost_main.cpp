// veltrin-testhost [--script FILE] [--port N] [--quillon FOLDER]
//                  [--storage archive|backup --profile FOLDER [--dialog-path PATH]
//                   [--folders JSON] [--system] [--ca-file PEM [--archive-token HEX]]
//                   [--seed-sets N [--seed-only]]]
//
// Serves the embedded pages and the bound-call dispatch on 127.0.0.1 (see
// host/testhost.hpp). Prints one line "listening on http://127.0.0.1:<port>/"
// on stdout once it accepts connections, and runs until SIGTERM or SIGINT.
// With --quillon the real Desktop over FOLDER is bound beside any scripted
// methods (host/quillon_host.hpp) and closed when the host stops. With
// --seed-only it seeds the profile and ends (for a program of its own to
// open it, as the window tests do).
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/desktop.hpp"
#include "host/quillon_host.hpp"
#include "host/testhost.hpp"

namespace {

int Usage(const char* problem) {
  std::fprintf(stderr,
               "veltrin-testhost: %s\nusage: veltrin-testhost [--script FILE] [--port N] [--quillon FOLDER] [--storage "
               "archive|backup --profile FOLDER [--dialog-path PATH] [--folders JSON] [--system] [--ca-file PEM "
               "[--archive-token HEX]]]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin;
  testhost::Options options;
  std::string quillon_folder;
  bool seed_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--system") {
      options.system = true;
    } else if (arg == "--seed-only") {
      seed_only = true;
    } else if ((arg == "--storage" || arg == "--profile" || arg == "--dialog-path" || arg == "--folders" ||
                arg == "--ca-file" || arg == "--archive-token") &&
               i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--ca-file") options.ca_file = value;
      if (arg == "--archive-token") options.archive_token = value;
      if (arg == "--storage") options.storage = value;
      if (arg == "--profile") options.profile = value;
      if (arg == "--dialog-path") options.dialog_path = value;
      if (arg == "--folders") options.folders_json = value;
    } else if (arg == "--seed-sets" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.seed_sets);
      if (ec != std::errc() || end != value.data() + value.size() || options.seed_sets < 0) {
        return Usage("--seed-sets needs a whole number");
      }
    } else if ((arg == "--script" || arg == "--port" || arg == "--quillon") && i + 1 < argc) {
      std::string_view value = argv[++i];
      if (arg == "--quillon") {
        quillon_folder = value;
      } else if (arg == "--script") {
        options.script = value;
      } else {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
        if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 || options.port > 65535) {
          return Usage("--port needs a number from 0 to 65535");
        }
      }
    } else {
      return Usage(("unexpected argument " + std::string(arg)).c_str());
    }
  }
  if (options.storage.empty() &&
      (!options.profile.empty() || !options.dialog_path.empty() || !options.folders_json.empty() || options.system ||
       !options.ca_file.empty() || !options.archive_token.empty() || options.seed_sets > 0)) {
    return Usage(
        "--profile, --dialog-path, --folders, --system, --ca-file, --archive-token and --seed-sets go with --storage");
  }

  // SIGTERM and SIGINT are taken by a thread of their own; every other thread
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto [ctx, cancel] = WithCancel(Context::Background());
  shell::Bindings bindings;
  if (auto bound = testhost::BindMethods(bindings, options); !bound) {
    std::fprintf(stderr, "veltrin-testhost: %s\n", bound.error().Text().c_str());
    return 1;
  }
  if (seed_only) return options.seed_sets > 0 ? 0 : Usage("--seed-only goes with --seed-sets");
  std::shared_ptr<quillon::Desktop> desktop;
  if (!quillon_folder.empty()) {
    auto bound = testhost::BindQuillon(bindings, quillon_folder);
    if (!bound) {
      std::fprintf(stderr, "veltrin-testhost: %s\n", bound.error().Text().c_str());
      return 1;
    }
    desktop = std::move(*bound);
  }

  testhost::Server server(bindings, ctx);
  auto port = server.Listen(options.port);
  if (!port) {
    std::fprintf(stderr, "veltrin-testhost: %s\n", port.error().Text().c_str());
    return 1;
  }

  std::jthread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    cancel();  // slow scripted calls give up at once
    server.Stop();
  });

  std::printf("listening on http://127.0.0.1:%d/\n", *port);
  std::fflush(stdout);
  server.Run();
  cancel();
  if (desktop) desktop->Close();
  // Wake the signal thread when the server stopped on its own.
  pthread_kill(stopper.native_handle(), SIGTERM);
  return 0;
}
