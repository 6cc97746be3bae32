/*
 * Checks and canonicalises the settings record, reads it from disk and derives the proxy address
 * and the key of the stored password. A record from the page passes through normalize, one from
 * the file through readDesktopSettings, which does not validate it. proxyURL feeds proxyIdentity
 * and that feeds secretKey, so a change to how hosts, ports or protocols are spelled also changes
 * the key and puts passwords already stored out of reach.
 */
#include "desktop/desktop_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/percent.hpp"
#include "desktop/desktop_files.hpp"

namespace veltrin::quillon {

const Error errLegacyProxyAddress("Некорректный адрес прокси в прежних настройках");

namespace {

constexpr char kBadProtocol[] = "Выберите протокол прокси HTTP, HTTPS или SOCKS5";
constexpr char kBadHost[] = "Укажите доменное имя, IPv4 или IPv6 прокси без порта";
constexpr char kBadPort[] = "Укажите порт прокси от 1 до 65535";
constexpr char kCARelative[] = "Укажите полный путь к файлу сертификатов PEM";
constexpr char kCAMissing[] = "Файл сертификатов PEM недоступен";
constexpr char kBadOrigin[] = "В списке источников укажите HTTPS-адреса без пути и параметров";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A zone of an IPv6 literal that may stand in a URL host and a proxy address.
bool acceptableZone(std::string_view zone) {
  // The refused characters would end the bracketed host or read as a separator inside the address.
  if (zone.empty()) return false;
  return zone.find_first_of(" \t\r\n:/?#@[]%") == std::string_view::npos;
}

// The canonical text of an IP literal (IPv6 compressed and lower case, zone
// kept as written), or nullopt. A zone only follows an IPv6 address.
std::optional<std::string> canonicalIP(std::string_view text, bool bracketed) {
  std::string_view address = text;
  std::optional<std::string_view> zone;
  // "fe80::1%eth0" splits into the address "fe80::1" and the zone "eth0"; a second "%" stays in
  // the zone and is refused by acceptableZone.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    address = text.substr(0, pct);
    zone = text.substr(pct + 1);
  }
  std::string addr(address);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    if (zone && !acceptableZone(*zone)) return std::nullopt;
    // Parsing and printing again gives one spelling per address: "2001:DB8:0:0::1" becomes
    // "2001:db8::1".
    if (!::inet_ntop(AF_INET6, buf, out, sizeof out)) return std::nullopt;
    std::string canonical = out;
    if (zone) canonical += "%" + std::string(*zone);
    return canonical;
  }
  if (bracketed || zone) return std::nullopt;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    if (!::inet_ntop(AF_INET, buf, out, sizeof out)) return std::nullopt;
    return std::string(out);
  }
  return std::nullopt;
}

// 1 to 63 letters, digits or hyphens, no hyphen at either end.
bool hostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return label.front() != '-' && label.back() != '-';
}

// A decimal port of 1 to 65535, leading zeros allowed.
std::optional<unsigned> portValue(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Checked after each digit, so the value never passes 655359 and cannot overflow, however long
    // the text is.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// The zone of a URL host: "%" written as "%25", and every byte outside the
// unreserved and sub-delimiter characters percent-encoded.
std::string urlZone(std::string_view zone) {
  return "%25" + text::PercentEncode(zone, {.alsoPlain = text::kSubDelims});
}

std::optional<std::string> originEntry(std::string_view entry) {
  auto parsed = boost::urls::parse_uri(entry);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!text::EqualFoldASCII(u.scheme(), "https")) return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return std::nullopt;
  auto path = u.encoded_path();
  if (!(path.empty() || path == "/") || u.has_query() || u.has_fragment()) return std::nullopt;
  return "https://" + text::ToLowerASCII(u.encoded_host_and_port());
}

// Members of "settings.json" as they are read: the record's own, with
// "proxyEnabled" possibly absent, the former "proxy" address and the
// password's reference.
struct settingsFileRead {
  DesktopSettings settings;
  // Left empty when the file has no such member, which is how readDesktopSettings tells the former
  // layout from a proxy that is switched off.
  std::optional<bool> proxyEnabled;
  std::string proxy;
  std::string proxySecretRef;
};

}  // namespace

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::settingsFileRead> {
  using T = veltrin::quillon::settingsFileRead;
  static constexpr auto fields = std::tuple{
      // Before the record's own "proxyEnabled", so this one takes the member.
      Field{"proxyEnabled", &T::proxyEnabled},
      Field{"proxy", &T::proxy},
      Field{"proxySecretRef", &T::proxySecretRef},
      Embed{&T::settings},
  };
};

namespace veltrin::quillon {

std::string normalizeProxyProtocol(std::string_view protocol) {
  std::string p = text::ToLowerASCII(text::TrimSpace(protocol));
  if (p == "socks5h") return "socks5";
  return p;
}

std::string proxyHostname(std::string_view host) {
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  if (auto ip = canonicalIP(host, bracketed)) return *ip;
  // Bracketed text that is no IPv6 address must not fall through to the host name rules.
  if (bracketed) return "";

  std::string_view name = host;
  // The final dot is set aside for the length and label checks only; the result is made from
  // `host` and keeps it.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > 253) return "";
  if (name.find('.') != std::string_view::npos && name.find_first_not_of("0123456789.") == std::string_view::npos) {
    return "";
  }
  std::string_view rest = name;
  for (;;) {
    auto dot = rest.find('.');
    // At the last label `dot` is npos and substr takes the rest. An empty label, as in "a..b",
    // fails in hostLabel.
    if (!hostLabel(rest.substr(0, dot))) return "";
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return text::ToLowerASCII(host);
}

Result<std::string> DesktopSettings::proxyURL() const {
  // Returns before the other fields are looked at, so a switched-off proxy may be saved with an
  // empty or wrong host and port.
  if (!ProxyEnabled) return std::string();
  std::string protocol = normalizeProxyProtocol(ProxyProtocol);
  if (protocol != "http" && protocol != "https" && protocol != "socks5") return Fail(kBadProtocol);
  std::string host = proxyHostname(text::TrimSpace(ProxyHost));
  if (host.empty()) return Fail(kBadHost);
  auto port = portValue(text::TrimSpace(ProxyPort));
  if (!port) return Fail(kBadPort);
  std::string hostPart = host;
  if (host.find(':') != std::string::npos) {
    auto pct = host.find('%');
    std::string address = host.substr(0, pct);
    std::string zone = pct == std::string::npos ? "" : urlZone(std::string_view(host).substr(pct + 1));
    hostPart = "[" + address + zone + "]";
  }
  return protocol + "://" + hostPart + ":" + std::to_string(*port);
}

std::string DesktopSettings::proxyIdentity() const {
  // Works on a copy that is switched on, so turning the proxy off does not change the identity its
  // stored password is tied to.
  DesktopSettings on = *this;
  on.ProxyEnabled = true;
  auto address = on.proxyURL();
  if (!address) return "";
  std::string id = *address;
  // The NUL keeps the end of the address and the start of the user name from running together.
  id.push_back('\0');
  id += text::TrimSpace(ProxyUsername);
  return id;
}

// Depends on the reference and on the protocol, host, port and user name. A new reference
// therefore gives a new key even for the same proxy, and a password stored for one proxy is not
// found for another. The 32 digest bytes become 52 characters.
std::string DesktopSettings::secretKey() const {
  std::string material = secretRef;
  material.push_back('\0');
  material += proxyIdentity();
  auto digest = sha256::Sum(material);
  return base32::Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

Status DesktopSettings::normalize() {
  ProxyProtocol = normalizeProxyProtocol(ProxyProtocol);
  ProxyHost = trimmed(ProxyHost);
  ProxyPort = trimmed(ProxyPort);
  ProxyUsername = trimmed(ProxyUsername);
  // Runs after the trimming above and serves only as a check; the address itself is dropped.
  if (auto address = proxyURL(); !address) return Fail(address.error());

  CAFile = trimmed(CAFile);
  if (!CAFile.empty()) {
    if (!CAFile.starts_with('/')) return Fail(kCARelative);
    // Opened to judge it (a regular file this user may read); not read here.
    if (auto f = files::OpenRead(CAFile); !f) return Fail(kCAMissing);
  }

  std::vector<std::string> origins;
  if (AllowedOrigins) {
    for (const auto& raw : *AllowedOrigins) {
      std::string_view entry = text::TrimSpace(raw);
      if (entry.empty()) continue;
      auto origin = originEntry(entry);
      if (!origin) return Fail(kBadOrigin);
      if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(std::move(*origin));
    }
  }
  // Set even when the page sent no list, so a normalised record is written with an array and not
  // null.
  AllowedOrigins = std::move(origins);
  return {};
}

std::string newSecretRef() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes = random::Bytes(26);
  std::string ref;
  ref.reserve(bytes.size());
  // A byte has 256 values, 8 for each of the 32 letters, so the mask favours none. 26 letters of 5
  // bits carry 130 random bits.
  for (char b : bytes) ref.push_back(kAlphabet[static_cast<unsigned char>(b) & 31]);
  return ref;
}

json::Object settingsFileValue(const DesktopSettings& s) {
  json::Object o;
  o.FixOrder();
  o.Set("proxyAuth", s.ProxyAuth);
  if (!s.ProxyUsername.empty()) o.Set("proxyUsername", s.ProxyUsername);
  o.Set("proxyEnabled", s.ProxyEnabled);
  o.Set("proxyProtocol", s.ProxyProtocol);
  o.Set("proxyHost", s.ProxyHost);
  o.Set("proxyPort", s.ProxyPort);
  o.Set("caFile", s.CAFile);
  if (s.AllowedOrigins) {
    json::Array origins;
    for (const auto& o2 : *s.AllowedOrigins) origins.emplace_back(o2);
    o.Set("allowedOrigins", std::move(origins));
  } else {
    o.Set("allowedOrigins", json::Value());
  }
  // The record exchanged with the page has no field for the reference, so it is added to the
  // file's object by hand.
  if (!s.secretRef.empty()) o.Set("proxySecretRef", s.secretRef);
  return o;
}

Result<DesktopSettings> readDesktopSettings(const std::string& path) {
  // A missing file leaves this object as constructed, so the function goes on with the defaults
  // and ends with the proxy off.
  settingsFileRead file;
  if (auto read = syncDesktopRead(path, file); !read) return Fail(read.error());

  DesktopSettings s = std::move(file.settings);
  // A password found in the file is not taken over.
  s.ProxyPassword.clear();
  s.secretRef = file.proxySecretRef;
  s.ProxyPasswordSaved = s.ProxyAuth && !s.secretRef.empty();
  s.ProxyProtocol = normalizeProxyProtocol(s.ProxyProtocol);

  // With this member present the file has the current layout, and a former "proxy" address beside
  // it is ignored.
  if (file.proxyEnabled) {
    s.ProxyEnabled = *file.proxyEnabled;
    return s;
  }
  std::string_view former = text::TrimSpace(file.proxy);
  if (former.empty()) {
    s.ProxyEnabled = false;
    return s;
  }
  auto parsed = boost::urls::parse_uri(former);
  if (!parsed) return Fail(errLegacyProxyAddress);
  const auto& u = *parsed;
  auto urlPath = u.encoded_path();
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment() ||
      !(urlPath.empty() || urlPath == "/")) {
    return Fail(errLegacyProxyAddress);
  }
  s.ProxyEnabled = true;
  s.ProxyProtocol = normalizeProxyProtocol(u.scheme());
  // Kept without brackets, as proxyURL adds them itself.
  s.ProxyHost = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : u.host_address();
  s.ProxyPort = std::string(u.port());
  // proxyURL needs a port, so the scheme's usual one is filled in. Any other scheme leaves it
  // empty, and proxyURL then refuses the protocol.
  if (s.ProxyPort.empty()) {
    if (s.ProxyProtocol == "http") s.ProxyPort = "80";
    if (s.ProxyProtocol == "https") s.ProxyPort = "443";
    if (s.ProxyProtocol == "socks5") s.ProxyPort = "1080";
  }
  return s;
}

}  // namespace veltrin::quillon
