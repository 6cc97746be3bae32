/*
 * Turns what a user typed as a server into one canonical HTTPS origin, or refuses it with a single
 * fixed message. The text is first completed into a full URI (scheme, brackets around a bare IPv6
 * address), then parsed, and the result is put together anew from the checked host and port.
 * Nothing else of the input reaches the output.
 */
#include "storage/server_origin.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/build_settings.hpp"
#include "core/text.hpp"

namespace veltrin::storage {
namespace {

Error originRefused() { return errors::New("укажите домен или HTTP-адрес Veltrin без логина и пароля"); }

// Accepts lower-case ASCII only, so the host must be lowered before its labels are checked. An
// empty label fails too, which is how "a..b" is refused.
bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

Result<std::string> lenientServerOrigin(std::string_view value) {
  return lenientServerOrigin(value, settings::WebDomainSuffix());
}

Result<std::string> lenientServerOrigin(std::string_view value, std::string_view domainSuffix) {
  std::string s(text::TrimSpace(value));
  if (s.empty()) return std::string();
  if (s.starts_with("//")) {
    // "//host" lacks only the scheme. Text without "://" gets the whole prefix; otherwise
    // "host:8443" would be parsed with "host" as its scheme.
    s = "https:" + s;
  } else if (s.find("://") == std::string::npos) {
    s = "https://" + s;
  }
  // An IPv6 address written without brackets (and so without a port) is
  // bracketed first, so that its colons are not read as a port.
  const size_t authority = s.find("://") + 3;
  const size_t authorityEnd = std::min(s.find_first_of("/?#", authority), s.size());
  const std::string_view bare(s.data() + authority, authorityEnd - authority);
  if (bare.find(':') != bare.rfind(':') && bare.find('[') == std::string_view::npos &&
      boost::urls::parse_ipv6_address(bare)) {
    s.replace(authority, bare.size(), "[" + std::string(bare) + "]");
  }

  // The parsed view points into s, so s must stay unchanged from here on.
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return Fail(originRefused());
  const boost::urls::url_view& u = *parsed;
  const std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (!text::EqualFoldASCII(scheme, "http") && !text::EqualFoldASCII(scheme, "https")) {
    return Fail(originRefused());
  }
  if (!u.has_authority() || u.has_userinfo()) return Fail(originRefused());

  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = "[" + u.host_ipv6_address().to_string() + "]"; break;
    case boost::urls::host_type::name: {
      const auto encodedHost = u.encoded_host();
      const std::string_view encoded(encodedHost.data(), encodedHost.size());
      if (encoded.find('%') != std::string_view::npos) return Fail(originRefused());
      host = text::ToLowerASCII(encoded);
      // One final dot is dropped before the labels are counted, so "lab." is treated like "lab".
      // With two, an empty last label remains and the host is refused.
      if (host.ends_with('.')) host.pop_back();
      bool dotted = false;
      size_t start = 0;
      for (;;) {
        const size_t dot = host.find('.', start);
        if (!validLabel(std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start))) {
          return Fail(originRefused());
        }
        if (dot == std::string::npos) break;
        dotted = true;
        start = dot + 1;
      }
      // With domainSuffix ".test", "lab" becomes "lab.test", while "lab.local" stays as it is. The
      // suffix is added after the label check and isn't checked itself.
      if (!dotted && host != "localhost") host += domainSuffix;
      break;
    }
    default: return Fail(originRefused());
  }

  std::string origin = "https://" + host;
  if (u.has_port()) {
    const auto portText = u.port();
    const std::string_view port(portText.data(), portText.size());
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // "host:" has a port that is empty, and is refused. The end check catches trailing characters
    // and ec an overflow; writing the number back also drops leading zeros, so "0443" becomes
    // "443".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      return Fail(originRefused());
    }
    origin += ":" + std::to_string(number);
  }
  return origin;
}

}  // namespace veltrin::storage
