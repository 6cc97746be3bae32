// readDetached and SameDetachedSigner over arbitrary bytes: an accepted input
// has the same signer as itself, and its Base64 form reads back to the same
// DER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.hpp"
#include "signature/cms_detached.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t half = size / 2;
  (void)signature::SameDetachedSigner(in.substr(0, half), in.substr(half));
  auto read = signature::readDetached(in);
  if (!read) return 0;
  if (read->der.empty() || read->der.size() > signature::kMaxSignatureDER) std::abort();
  if (!signature::SameDetachedSigner(in, in)) std::abort();
  auto again = signature::DetachedDER(base64::Encode(read->der));
  if (!again || *again != read->der) std::abort();
  return 0;
}
