// One executable per edition: this file is built once for each, with
// VELTRIN_EDITION set to the edition string.
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "core/log.hpp"

#ifndef VELTRIN_EDITION
#error "VELTRIN_EDITION must name the edition"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = veltrin::platform::KnownFolders::FromProcess();
  auto ran = veltrin::app::Run(VELTRIN_EDITION, args, folders, veltrin::app::ProcessEnvironment());
  if (!ran) {
    veltrin::LogLine(ran.error().Text());
    return 1;
  }
  return 0;
}
