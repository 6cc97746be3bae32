// The scheduler's output as it comes (any of its encodings, or garbage)
// through decoding and parsing: never a crash, and a definition written from
// whatever was read reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobs/task_xml.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text = jobs::windowsXMLText(in);
  auto st = jobs::parseWindowsTask(text);
  if (!st) return 0;
  jobs::job j{"n", "archive", "/p", "", false};
  auto again =
      jobs::parseWindowsTask(jobs::windowsXMLText(jobs::windowsDefinition(j, st->Command, st->UserID, false, 0)));
  if (!again) std::abort();  // the program's own definitions always read back
  return 0;
}
