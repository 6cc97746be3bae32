// decodeJSON over arbitrary bytes: it must never crash, whatever the nesting,
// and what it accepts must encode and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = veltrin::quillon::decodeJSON(input);
  if (!value) return 0;
  const std::string encoded = veltrin::json::Encode(*value);
  auto again = veltrin::quillon::decodeJSON(encoded);
  if (!again || veltrin::json::Encode(*again) != encoded) std::abort();
  return 0;
}
