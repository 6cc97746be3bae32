// decodeArchive over arbitrary bytes, and over bodies sealed with the build's
// key material so that the line reader and the record rules are reached. It
// must never crash; what it accepts keeps every rule of a readable file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/build_settings.hpp"
#include "desktop/qlog.hpp"

using namespace veltrin::quillon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view material = veltrin::settings::kQLogKeyMaterial;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file;
  if (data[0] & 1) {
    file = input;
  } else {
    std::string header("QLOG\0\x01", 6);
    header += std::string(32, char(data[0]));
    auto cipher = archiveCipher(header, material);
    if (!cipher) std::abort();
    file = header + cipher->Seal(input, header);
  }
  auto archive = decodeArchive(file, material);
  if (!archive) return 0;
  if (archive->view.Journal.empty() || archive->view.Journal.size() > kMaxArchiveRecords) std::abort();
  std::set<std::string> seen;
  for (const auto& entry : archive->view.Journal) {
    if (entry.ID.empty() || !seen.insert(entry.ID).second) std::abort();
    const auto& exchanges = archive->exchanges.at(entry.ID);
    if (exchanges.size() > kMaxArchiveExchanges) std::abort();
    for (const auto& x : exchanges) {
      if (!x.RequestBody.empty()) std::abort();
      if (x.Omitted == 0 && !x.SealedRequest.starts_with("VLCLIENT1.")) std::abort();
    }
  }
  return 0;
}
