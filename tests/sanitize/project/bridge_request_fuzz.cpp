// Raw bytes as the one HTTP request of a bridge connection: the request head
// parser with the bridge's limit, then the admission checks. Nothing may
// crash, and whatever is admitted has the one form the bridge accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>

#include "bridge/bridge_admission.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(veltrin::quillon::bridgeHeadLimit);
  parser.eager(false);
  boost::beast::error_code ec;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  while (!parser.is_header_done() && used < input.size()) {
    auto n = parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  static const std::vector<std::string> extra = {"http://localhost:3000", "", " https://a.example "};
  for (const char* peer : {"127.0.0.1", "::ffff:127.0.0.1", "10.0.0.1"}) {
    if (!veltrin::quillon::admitRequest(req.base(), boost::asio::ip::make_address(peer), "1980", extra)) continue;
    if (std::string_view(peer) == "10.0.0.1" || req.target() != "/" || req.count(http::field::origin) != 1 ||
        req.count(http::field::host) != 1) {
      std::abort();
    }
  }
  return 0;
}
