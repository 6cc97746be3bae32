// Decoding of the Harbrix Sync reply records from arbitrary bodies, and the
// digest form of what was decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/harbrix_client.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  backup::listReceipt list;
  (void)json::Unmarshal(body, list);
  backup::finishReceipt fin;
  (void)json::Unmarshal(body, fin);
  backup::packReceipt pack;
  if (json::Unmarshal(body, pack)) {
    const std::string text = backup::protocolJSON(pack.files);
    // The digest form is JSON again, with every "/" escaped.
    std::vector<backup::manifestFile> back;
    if (!json::Unmarshal(text, back) || back.size() != pack.files.size()) std::abort();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '/' && (i == 0 || text[i - 1] != '\\')) std::abort();
    }
    if (!hex::IsLower(backup::protocolDigest(pack.files), 64)) std::abort();
  }
  return 0;
}
