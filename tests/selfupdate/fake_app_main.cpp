// A stand-in for the quillon executable in the update tests, built twice:
// as the installed (old) version and as the package (new) version. It runs
// the real update code and writes what happens, one line per event, to the
// file named by FAKE_LOG:
//
//   "<version> started result=<install-result variable> pending=<0|1>"
//   "<version> launch: ok" / "<version> launch: <error>"
//   "<version> confirm: ok" / "<version> confirm: <error>"
//   "<version> stage gone"
//   "<version> recovery: restarted the previous version" / "... recovery: <error>"
//   "<version> helper: ok" / "<version> helper: <error>"
//
// Environment: FAKE_PACKAGE, FAKE_SHA256 (hex) and FAKE_TARGET_VERSION make a
// first start hand the package to the update helper; FAKE_NEW_MODE tells the
// new version what to do when started by the helper: "confirm", "late"
// (confirm after a second), "orphan" (kill the helper, then confirm), "exit"
// (end at once) or "silent" (never confirm;
// try a second installation, then wait to be stopped). FAKE_TICK_MS sets the
// helper's interval between reads of the confirmation marker. FAKE_CHECK_FOLDER
// (a package size) only logs "<version> folder: ok" / "... folder: <error>",
// whether this user could install an update here.
//
// FAKE_HELPER_FAULT arms the fault seam of core/files in the update helper
// alone: "count" logs "<version> helper steps: <n>" and then each step, one
// a line, as "<version> step <i> <kind> <path>"; "fail:<i>" fails step i
// with EIO (or "fail:<i>:<errno>"); "kill:<i>" ends the helper there.
// "fill" (fill the install folder's disk, then confirm). FAKE_RECOVERY_FAULT
// arms the seam for the settling of a left stage at a plain start, as
// FAKE_HELPER_FAULT does for the helper ("count" logs "recovery steps: <n>").
// A plain start logs "<version> note: <text>" when its first poll has
// something to tell. FAKE_NEW_AS makes the new build run as that version (a feed's version that
// is not "3.0.6"). FAKE_LAUNCH_AFTER (a path) holds the hand-over back until that file exists.
// "--print-version" prints the version and ends, nothing else.
#include <fcntl.h>
#include <cerrno>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files_fault.hpp"
#include "core/hex.hpp"
#include "selfupdate/installer.hpp"

#ifndef FAKE_VERSION
#error "FAKE_VERSION must be set"
#endif

namespace {

namespace su = veltrin::selfupdate;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void Log(const std::string& line) {
  std::string path = Env("FAKE_LOG");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::string(FAKE_VERSION) + " " + line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string Outcome(const veltrin::Status& s) { return s ? "ok" : s.error().Text(); }

bool StagesLeft() {
  auto dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".veltrin-quillon-update-")) return true;
  }
  return false;
}

veltrin::Status Launch() {
  auto bytes = veltrin::hex::Decode(Env("FAKE_SHA256"));
  veltrin::sha256::Digest digest{};
  if (bytes && bytes->size() == digest.size()) std::copy(bytes->begin(), bytes->end(), digest.begin());
  return su::LaunchInstaller(Env("FAKE_PACKAGE"), Env("FAKE_TARGET_VERSION"), digest);
}

}  // namespace

// Arms the fault seam as `spec` says; true for "count".
bool ArmFault(const std::string& spec) {
  namespace fault = veltrin::files::fault;
  if (spec == "count") {
    fault::Reset();
    return true;
  }
  if (spec.starts_with("fail:")) {
    const std::string rest = spec.substr(5);
    const auto colon = rest.find(':');
    fault::Arm(std::stoi(rest.substr(0, colon)), colon == std::string::npos ? EIO : std::stoi(rest.substr(colon + 1)));
  } else if (spec.starts_with("kill:")) {
    fault::ArmKill(std::stoi(spec.substr(5)));
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--print-version") {
    std::string text = std::string(FAKE_VERSION) + "\n";
    return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
  }
  const std::string result = Env("VELTRIN_QUILLON_INSTALL_RESULT");
  su::CaptureInstallResult();

  su::InstallerTimings t;
  t.reply = 30s;
  t.parentExit = 30s;
  t.confirm = 8s;
  t.afterKill = 5s;
  if (!Env("FAKE_TICK_MS").empty()) t.confirmTick = std::chrono::milliseconds(std::stoi(Env("FAKE_TICK_MS")));
  su::SetInstallerTimingsForTesting(t);

  std::vector<std::string> args(argv + 1, argv + argc);
  const bool counting =
      !args.empty() && args.front() == "--veltrin-install-update" && ArmFault(Env("FAKE_HELPER_FAULT"));
  if (auto h = su::HandleInstaller(args); h.handled) {
    if (counting) {
      namespace fault = veltrin::files::fault;
      const auto steps = fault::Steps();
      Log("helper steps: " + std::to_string(steps.size()));
      for (std::size_t i = 0; i < steps.size(); ++i) Log("step " + std::to_string(i + 1) + " " + steps[i]);
    }
    Log("helper: " + Outcome(h.result));
    return h.result ? 0 : 1;
  }

  if (!Env("FAKE_CHECK_FOLDER").empty()) {
    Log("folder: " + Outcome(su::CheckInstallFolder(std::stoll(Env("FAKE_CHECK_FOLDER")))));
    return 0;
  }
  // FAKE_RECOVERY_FAULT: the seam armed for the settling of a left stage
  // alone, as FAKE_HELPER_FAULT for the helper.
  const bool countingRecovery = Env("FAKE_RECOVERY_FAULT") == "count";
  if (!Env("FAKE_RECOVERY_FAULT").empty()) ArmFault(Env("FAKE_RECOVERY_FAULT"));
  auto recovered = su::RecoverInterruptedInstall();
  if (!Env("FAKE_RECOVERY_FAULT").empty()) {
    namespace fault = veltrin::files::fault;
    if (countingRecovery) {
      const auto steps = fault::Steps();
      Log("recovery steps: " + std::to_string(steps.size()));
      for (std::size_t i = 0; i < steps.size(); ++i) Log("step " + std::to_string(i + 1) + " " + steps[i]);
    }
    fault::Disarm();
  }
  if (auto& r = recovered; r.handled) {
    Log("recovery: restarted the previous version");
    return 0;
  } else if (!r.result) {
    Log("recovery: " + r.result.error().Text());
  }
  // The version this build runs as.
  std::string version = FAKE_VERSION;
  if (version == "3.0.6" && !Env("FAKE_NEW_AS").empty()) version = Env("FAKE_NEW_AS");
  Log("started result=" + result + " pending=" + (su::PendingLaunch() ? "1" : "0"));
  if (result.empty()) {
    // A plain start's first poll: what settling a left stage has to tell.
    if (auto note = su::ConfirmLaunch(version); !note) Log("note: " + note.error().Text());
  }
  if (!result.empty()) {
    const std::string mode = Env("FAKE_NEW_MODE");
    if (mode == "fill" && version == Env("FAKE_TARGET_VERSION")) {
      // The disk of the install folder fills up as the new version starts.
      const auto filler = std::filesystem::canonical("/proc/self/exe").parent_path() / "filler";
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const std::string block(65536, 'f');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {}
      for (std::size_t n = 4096; fd >= 0 && n > 0; n /= 2) {
        while (::write(fd, block.data(), n) > 0) {}
      }
      if (fd >= 0) ::close(fd);
    }
    if (mode == "late" && version == Env("FAKE_TARGET_VERSION")) std::this_thread::sleep_for(1s);
    if (mode == "orphan" && version == Env("FAKE_TARGET_VERSION")) {
      // The helper that started this version dies before it confirms.
      const pid_t helper = ::getppid();
      ::kill(helper, SIGKILL);
      for (int i = 0; i < 600 && ::getppid() == helper; ++i) std::this_thread::sleep_for(50ms);
    }
    if (version != Env("FAKE_TARGET_VERSION") || mode == "confirm" || mode == "late" || mode == "orphan" ||
        mode == "fill") {
      Log("confirm: " + Outcome(su::ConfirmLaunch(version)));
      for (int i = 0; i < 300 && StagesLeft(); ++i) std::this_thread::sleep_for(100ms);
      if (!StagesLeft()) Log("stage gone");
      return 0;
    }
    if (mode == "exit") return 3;
    // silent: a second installation while the first helper still works.
    Log("launch: " + Outcome(Launch()));
    std::this_thread::sleep_for(120s);
    return 0;
  }
  if (!Env("FAKE_PACKAGE").empty()) {
    // FAKE_LAUNCH_AFTER: hands the package over only once that file exists
    // (at most a minute), for tests that change the install meanwhile.
    if (const std::string after = Env("FAKE_LAUNCH_AFTER"); !after.empty()) {
      for (int i = 0; i < 1200 && !std::filesystem::exists(after); ++i) std::this_thread::sleep_for(50ms);
    }
    Log("launch: " + Outcome(Launch()));
    return 0;
  }
  return 0;
}
