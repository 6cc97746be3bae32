// One executable per edition: this file is built once for each, with
// VELTRIN_EDITION set to the edition string.
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "core/log.hpp"
#include "platform/child_process.hpp"
#include "platform/descriptors.hpp"
#include "platform/known_folders.hpp"
#include "selfupdate/installer.hpp"

#ifndef VELTRIN_EDITION
#error "VELTRIN_EDITION must name the edition"
#endif

int main(int argc, char** argv) {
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
  // Root's storage editions keep their files (the window's web data among
  // them) in root's own folders, whatever session started them.
  if (std::string_view(VELTRIN_EDITION) != "quillon") veltrin::platform::UseAccountFoldersForRoot();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = veltrin::platform::KnownFolders::FromProcess();
  auto ran = veltrin::app::Run(VELTRIN_EDITION, args, folders, veltrin::app::ProcessEnvironment());
  if (!ran) {
    veltrin::LogLine(ran.error().Text());
    return 1;
  }
  return 0;
}
