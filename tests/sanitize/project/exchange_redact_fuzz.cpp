// The exchange redaction over arbitrary bytes: free text, paths, reply bodies
// of every kind and request bodies. Nothing may crash, every text stays
// within its bound, and a secret of the session never survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillon/exchange_capture_redact.hpp"
#include "quillon/fgis_error_text.hpp"

namespace {

using namespace veltrin::quillon;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the media type; the rest is the input.
  static const std::string_view kMedia[] = {"text/plain", "text/html", "application/json", "application/xml", ""};
  const std::string_view media = kMedia[data[0] % std::size(kMedia)];
  const bool cut = data[0] & 0x80;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string secret = "tok-SECRET-42";
  const exchangeRedactor r = newExchangeRedactor({secret}, {{"q", {"query-value-7"}}});

  const std::string t = r.text(input);
  Check(t.find(secret) == std::string::npos);
  Check(r.path(input).size() <= kExchangePathLimit);

  exchangeResponsePrefix prefix;
  prefix.Read(input);
  prefix.eof = !cut;
  prefix.failed = cut;
  const auto body = r.responseBody(prefix, media);
  Check(body.text.size() <= kExchangeTextLimit);
  Check(body.text.find(secret) == std::string::npos);

  exchangeRequestContent content;
  content.json = std::string(input);
  Check(r.requestBody(content).find(secret) == std::string::npos);

  (void)visibleExchangeMarkup(input);
  (void)fgisReadableError(input);
  if (auto v = decodeJSON(input); v && v->IsObject()) (void)fgisErrorText(*v->AsObject());
  return 0;
}
