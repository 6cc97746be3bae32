// One executable per edition: this file is built once for each, with
// VELTRIN_EDITION set to the edition string.
#include <string>
#include <string_view>
#include <vector>

#include "app/entry.hpp"
#include "core/log.hpp"
#include "selfupdate/installer.hpp"

#ifndef VELTRIN_EDITION
#error "VELTRIN_EDITION must name the edition"
#endif

int main(int argc, char** argv) {
  // The installation result handed over by the update helper is taken out of
  // the environment before any thread exists.
  if (std::string_view(VELTRIN_EDITION) == "quillon") veltrin::selfupdate::CaptureInstallResult();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = veltrin::platform::KnownFolders::FromProcess();
  auto ran = veltrin::app::Run(VELTRIN_EDITION, args, folders, veltrin::app::ProcessEnvironment());
  if (!ran) {
    veltrin::LogLine(ran.error().Text());
    return 1;
  }
  return 0;
}
