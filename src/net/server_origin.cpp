/*
 * Completes a typed server address, parses it, and rebuilds it from the host and port alone, so a
 * result never carries a path. Each refusal returns the same error.
 */
#include "net/server_origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/build_settings.hpp"
#include "core/text.hpp"

namespace veltrin::net {
namespace {

Error httpsRefusal() { return errors::New("укажите адрес сервера Veltrin по HTTPS"); }

}  // namespace

Result<std::string> StrictServerOrigin(std::string s) {
  if (s.find("://") == std::string::npos) {
    // "acme" gets the suffix; "acme:8443" and "acme.example" don't.
    if (s.find_first_of(".:/[]") == std::string::npos && !text::EqualFoldASCII(s, "localhost")) {
      s += settings::WebDomainSuffix();
    }
    s = "https://" + s;
  }
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return Fail(httpsRefusal());
  const auto& u = *parsed;
  if (!text::EqualFoldASCII(u.scheme(), "https") || !u.has_authority() || u.has_userinfo() || u.has_query() ||
      u.has_fragment()) {
    return Fail(httpsRefusal());
  }
  std::string_view host = u.encoded_host();
  std::string_view path = u.encoded_path();
  if (host.empty() || host.find('%') != std::string_view::npos || (!path.empty() && path != "/")) {
    return Fail(httpsRefusal());
  }
  return "https://" + std::string(u.encoded_host_and_port());
}

}  // namespace veltrin::net
