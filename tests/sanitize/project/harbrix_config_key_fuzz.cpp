// DecodeConfigKey over arbitrary text: it never fails other than with its one
// refusal, and what it accepts is an https origin and a non-blank code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/config_key.hpp"
#include "core/text.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  auto got = backup::DecodeConfigKey(key, "0123456789abcdefghijABCDEFGHIJ01");
  if (!got) {
    if (got.error().Text() != backup::errConfigKey.Text()) std::abort();
    return 0;
  }
  if (!got->server.starts_with("https://") || text::TrimSpace(got->accessCode).empty()) std::abort();
  return 0;
}
