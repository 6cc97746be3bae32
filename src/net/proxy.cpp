/*
 * Turns proxy URLs into checked Proxy values, and a Proxy back into an address string.
 * ProxyFromEnvironment settles one request: it splits the request URL, lets loopback hosts go
 * direct, picks a variable by scheme, tests the host against the exclusion list, and only then
 * gives the value to ParseProxyURL, whose errors it passes on. Nothing is cached, so the
 * environment is read again whenever a lookup gets past the loopback test.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text.hpp"
#include "net/client.hpp"
#include "net/proxy_env.hpp"

namespace veltrin::net {

const Error ErrBadProxyAddress("некорректный адрес прокси");
const Error ErrProxyScheme("укажите HTTP, HTTPS или SOCKS5 прокси");

std::string Proxy::Address() const {
  std::string out;
  switch (scheme) {
    case ProxyScheme::kHttp: out = "http://"; break;
    case ProxyScheme::kHttps: out = "https://"; break;
    case ProxyScheme::kSocks5: out = "socks5h://"; break;
  }
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out += ":" + std::to_string(port);
  return out;
}

Result<Proxy> ParseProxyURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(ErrBadProxyAddress);
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return Fail(ErrBadProxyAddress);
  auto path = u.encoded_path();
  // A proxy is only a host and port, so anything beyond a lone "/" is refused rather than silently
  // dropped.
  if (!(path.empty() || path == "/") || u.has_query() || u.has_fragment()) return Fail(ErrBadProxyAddress);

  Proxy p;
  uint16_t default_port = 0;
  std::string scheme = text::ToLowerASCII(u.scheme());
  if (scheme == "http") {
    p.scheme = ProxyScheme::kHttp;
    default_port = 80;
  } else if (scheme == "https") {
    p.scheme = ProxyScheme::kHttps;
    default_port = 443;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.scheme = ProxyScheme::kSocks5;
    default_port = 1080;
  } else {
    return Fail(ErrProxyScheme);
  }

  switch (u.host_type()) {
    case boost::urls::host_type::ipv6: p.host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipvfuture: return Fail(ErrBadProxyAddress);
    default: p.host = u.host_address(); break;
  }
  if (p.host.empty()) return Fail(ErrBadProxyAddress);

  std::string_view port = u.port();
  // A missing port and an empty one ("host:") both take the scheme's default.
  if (port.empty()) {
    p.port = default_port;
  } else {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check catches trailing text and ec catches overflow of unsigned; 70000 fits there,
    // so the range test must come before the cast to 16 bits.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail(ErrBadProxyAddress);
    }
    p.port = static_cast<uint16_t>(value);
  }

  if (u.has_userinfo()) {
    // user() and password() return decoded text, so "p%40ss" is stored as "p@ss".
    p.username = u.user();
    if (u.has_password()) p.password = u.password();
  }
  return p;
}

namespace detail {

namespace {

std::string Env(const char* upper, const char* lower, bool upper_allowed) {
  if (upper_allowed) {
    // A variable set to an empty string counts as unset, so the lower-case name still gets its
    // turn.
    if (const char* v = std::getenv(upper); v && *v) return v;
  }
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

bool IsLoopback(std::string_view host) {
  if (text::EqualFoldASCII(host, "localhost")) return true;
  if (host == "::1") return true;
  // The digits-and-dots test keeps a name such as "127.example.com" from passing as loopback.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// no_proxy: comma- or space-separated hosts, ".suffix" or "suffix" (matching
// the host and its subdomains), optional ":port", or "*" for every host.
bool Excluded(std::string_view list, std::string_view host, uint16_t port) {
  std::string lhost = text::ToLowerASCII(host);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = text::ToLowerASCII(list.substr(pos, end - pos));
    // At the last entry end is list.size(), so pos moves past it and the loop stops. A pair such
    // as ", " yields an empty entry, skipped below.
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // Optional port, also after a bracketed IPv6 address.
    std::optional<unsigned> entry_port;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = std::atoi(entry.c_str() + close + 2);
      entry = entry.substr(1, close - 1);
    } else if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    if (entry_port && *entry_port != port) continue;
    if (entry.front() == '.') entry.erase(0, 1);
    if (lhost == entry) return true;
    // The dot must sit just before the suffix: for "example.com", "api.example.com" has it at
    // index 3, while "badexample.com" has "d" at index 2 and doesn't match.
    if (lhost.size() > entry.size() && lhost.ends_with(entry) && lhost[lhost.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // An unparsable request URL means no proxy here, not an error.
  if (!parsed) return std::optional<Proxy>{};
  const auto& u = *parsed;
  std::string scheme = text::ToLowerASCII(u.scheme());
  std::string host =
      u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host_address());
  uint16_t port = u.has_port() ? u.port_number() : (scheme == "https" ? 443 : 80);
  if (IsLoopback(host)) return std::optional<Proxy>{};

  // As elsewhere, the upper-case HTTP_PROXY is not trusted inside a CGI
  // request, where a client could set it through a "Proxy:" header.
  const bool cgi = std::getenv("REQUEST_METHOD") != nullptr;
  std::string proxy =
      scheme == "https" ? Env("HTTPS_PROXY", "https_proxy", true) : Env("HTTP_PROXY", "http_proxy", !cgi);
  if (proxy.empty()) proxy = Env("ALL_PROXY", "all_proxy", true);
  if (proxy.empty()) return std::optional<Proxy>{};
  // Tested before the proxy value is parsed, so an excluded host goes direct even when that value
  // is malformed.
  if (Excluded(Env("NO_PROXY", "no_proxy", true), host, port)) return std::optional<Proxy>{};

  // A bare "host:port" means an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto p = ParseProxyURL(proxy);
  if (!p) return Fail(p.error());
  return std::optional<Proxy>(std::move(*p));
}

}  // namespace detail
}  // namespace veltrin::net
