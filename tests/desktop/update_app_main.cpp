// A stand-in quillon executable for the update test, playing both the
// installed and the new version: a real Desktop with its update component
// against the feed named in the environment. It writes what happens, one
// line per event, to UPDATE_APP_LOG:
//
//   "<version> started pending=<0|1>"
//   "<version> listening before poll=<0|1>" / "... after poll=<0|1>"
//   "<version> phase <phase>: <message>"  (the last phase it waited for)
//   "<version> quit"
//   "<version> helper: ok" / "<version> helper: <error>"
//
// Environment: UPDATE_APP_VERSION (the installed version; a copy started by
// the helper runs the version the helper names), UPDATE_APP_FEED,
// UPDATE_APP_DATA, UPDATE_APP_TEMP; the feed's CA through
// VELTRIN_SYNC_CA_FILE, as the bridge reads it. The feed is proven with the
// key this build was configured with, as in the product: only the feed's
// address (a loopback port) is the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/updates.hpp"
#include "fakes/memory_credentials.hpp"
#include "selfupdate/installer.hpp"

namespace {

namespace q = veltrin::quillon;
namespace su = veltrin::selfupdate;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string version;

void Log(const std::string& line) {
  std::string path = Env("UPDATE_APP_LOG");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = version + " " + line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Polls until the phase is one of `phases` (30 s at most).
q::UpdateState WaitFor(q::Desktop& d, const std::vector<std::string>& phases) {
  q::UpdateState st;
  for (int i = 0; i < 3000; ++i) {
    st = d.GetUpdates();
    for (const auto& p : phases) {
      if (st.Phase == p) return st;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::string wanted;
  for (const auto& p : phases) wanted += (wanted.empty() ? "" : "|") + p;
  Log("waited 30 s for phase " + wanted + " in vain");
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string result = Env("VELTRIN_QUILLON_INSTALL_RESULT");
  su::CaptureInstallResult();
  su::InstallerTimings t;
  t.reply = 30s;
  t.parentExit = 30s;
  t.confirm = 15s;
  su::SetInstallerTimingsForTesting(t);

  version = Env("UPDATE_APP_VERSION");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto h = su::HandleInstaller(args); h.handled) {
    Log("helper: " + (h.result ? std::string("ok") : h.result.error().Text()));
    return h.result ? 0 : 1;
  }
  // "confirm:<token>:<version>:<pid>": this copy is the version installed.
  if (result.starts_with("confirm:")) {
    auto from = result.find(':', 8) + 1;
    version = result.substr(from, result.find(':', from) - from);
  }
  if (auto r = su::RecoverInterruptedInstall(); r.handled) {
    Log("recovery: restarted the previous version");
    return 0;
  }
  const bool pending = su::PendingLaunch();
  Log(std::string("started pending=") + (pending ? "1" : "0"));

  veltrin::fakes::MemoryCredentialStore store;
  q::BridgeConfig config;
  config.AppVersion = version;
  config.Address = "127.0.0.1:0";
  auto made = q::newDesktopWithSecrets(Env("UPDATE_APP_DATA") + "/" + version, config, q::newProxySecretStore(store));
  if (!made) {
    Log("desktop: " + made.error().Text());
    return 2;
  }
  std::unique_ptr<q::Desktop> d = std::move(*made);

  q::UpdateHooks hooks = q::productUpdateHooks(version);
  hooks.check = [feed = Env("UPDATE_APP_FEED"), key = hooks.key](const veltrin::Context& ctx,
                                                                 const veltrin::net::Client& client) {
    return su::Check(ctx, client, feed, key, version);
  };
  hooks.tempFolder = Env("UPDATE_APP_TEMP");
  hooks.entries = nullptr;
  std::promise<void> quit;
  auto quitted = quit.get_future();
  q::startUpdatesWith(
      *d, version, [&quit] { quit.set_value(); }, std::move(hooks));

  auto listening = [&] { return d->GetState().Bridge.running ? "1" : "0"; };
  Log(std::string("listening before poll=") + listening());
  d->GetUpdates();
  Log(std::string("listening after poll=") + listening());

  auto st = WaitFor(*d, {"available", "current", "error", "failed"});
  if (st.Phase == "available") {
    (void)d->InstallUpdate(st.Version);
    st = WaitFor(*d, {"restarting", "failed"});
  }
  Log("phase " + st.Phase + ": " + st.Message);
  if (st.Phase == "restarting" && quitted.wait_for(30s) == std::future_status::ready) Log("quit");
  d->Close();
  return 0;
}
