// One executable per edition: this file is built once for each, with
// VELTRIN_EDITION set to the edition string.
#include <string>
#include <string_view>
#include <vector>

#include "app/editions.hpp"
#include "app/entry.hpp"
#include "core/log.hpp"
#include "platform/child_process.hpp"
#include "platform/descriptors.hpp"
#include "platform/known_folders.hpp"
#include "platform/root_environment.hpp"
#include "selfupdate/installer.hpp"
#include "shell/gtk/gtk_shell.hpp"

#ifndef VELTRIN_EDITION
#error "VELTRIN_EDITION must name the edition"
#endif

int main(int argc, char** argv) {
  // Root's storage editions and every worker run on root's own environment,
  // whoever's session started them: the program starts over on it before
  // anything reads the caller's. The quillon edition's window is left as it is.
  const bool worker = argc > 1 && std::string_view(argv[1]) == "--worker";
  if (std::string_view(VELTRIN_EDITION) != "quillon" || worker) {
    veltrin::platform::RootEnvironmentOptions root;
    root.window = !worker;
    if (const auto* edition = veltrin::app::FindEdition(VELTRIN_EDITION); edition && !worker) {
      root.keep.emplace_back(edition->profileVariable);
    }
    veltrin::platform::RestartOnRootEnvironment(argv, root);
  }
  // Started by whatever parent, even one that ignores SIGCHLD: the exit
  // status of every program this one runs must be readable.
  veltrin::platform::ResetInheritedSignals();
  // The installation result handed over by the update helper is taken out of
  // the environment before any thread exists.
  if (std::string_view(VELTRIN_EDITION) == "quillon") {
    veltrin::selfupdate::CaptureInstallResult();
    // The bridge takes connections from any local process: the journal and
    // the FGIS connections must still find descriptors.
    if (auto raised = veltrin::platform::RaiseOpenFileLimit(); !raised) veltrin::LogLine(raised.error().Text());
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = veltrin::platform::KnownFolders::FromProcess();
  const auto getenv = veltrin::app::ProcessEnvironment();
  auto ran = veltrin::app::Run(VELTRIN_EDITION, args, folders, getenv);
  if (!ran) {
    veltrin::LogLine(ran.error().Text());
    // Started from a desktop menu nobody reads the standard error stream: a
    // window start that fails says so where it was started.
    if (veltrin::app::StartSeenOnDesktop(args, getenv)) {
      const auto* edition = veltrin::app::FindEdition(VELTRIN_EDITION);
      const std::string title = edition ? std::string(edition->title) : std::string(VELTRIN_EDITION);
      if (auto shown = veltrin::shell::ShowErrorMessage(title + ": программа не запущена", ran.error().Text());
          !shown) {
        veltrin::LogLine(shown.error().Text());
      }
    }
    return 1;
  }
  return 0;
}
