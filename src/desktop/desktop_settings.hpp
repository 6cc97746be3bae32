// The quillon edition's settings: an optional proxy for all traffic to FGIS,
// the laboratory server and the update feed, an extra trusted CA file, and
// extra browser origins allowed to open the bridge. The record is exchanged
// with the page as JSON; "settings.json" in the quillon data folder holds the
// same keys plus the reference of a stored proxy password, never a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::quillon {

// The former single proxy address of an older "settings.json" is unusable.
extern const Error errLegacyProxyAddress;

struct DesktopSettings {
  bool ProxyAuth = false;
  std::string ProxyUsername;
  // Only ever set in a record that came from the page.
  std::string ProxyPassword;
  // Computed: a password for the current proxy identity is stored.
  bool ProxyPasswordSaved = false;
  // Names the stored password; "proxySecretRef" in the file, never on the page.
  std::string secretRef;
  bool ProxyEnabled = false;
  std::string ProxyProtocol = "http";
  std::string ProxyHost;
  std::string ProxyPort;
  std::string CAFile;
  // Extra bridge origins, "https://" and the lower-case host; null when never set.
  std::optional<std::vector<std::string>> AllowedOrigins;

  // Trims and validates the record in place; on an error the caller drops it.
  Status normalize();
  // The proxy address without credentials; "" when the proxy is off.
  Result<std::string> proxyURL() const;
  // The proxy address as if the proxy were on, a NUL and the trimmed user
  // name; "" when the address is invalid.
  std::string proxyIdentity() const;
  // The credential key: unpadded base32 of SHA-256(secretRef, NUL, identity).
  std::string secretKey() const;
};

// The canonical host ("[::1]" -> "::1", "Example.COM." -> "example.com."), or
// "" when the text is no acceptable proxy host.
std::string proxyHostname(std::string_view host);

// Trimmed and lower-cased, "socks5h" read as "socks5".
std::string normalizeProxyProtocol(std::string_view protocol);

// "settings.json" at `path`, or the defaults when there is none; migrates the
// former "proxy" address. Not normalised.
Result<DesktopSettings> readDesktopSettings(const std::string& path);

// 26 characters of "A"-"Z", "2"-"7" from the secure random source.
std::string newSecretRef();

// The file's layout of `s`: no password, no saved flag.
json::Object settingsFileValue(const DesktopSettings& s);

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::DesktopSettings> {
  using T = veltrin::quillon::DesktopSettings;
  static constexpr auto fields = std::tuple{
      Field{"proxyAuth", &T::ProxyAuth},
      Field{"proxyUsername", &T::ProxyUsername, OmitEmpty},
      Field{"proxyPassword", &T::ProxyPassword, OmitEmpty},
      Field{"proxyPasswordSaved", &T::ProxyPasswordSaved, OmitEmpty},
      Field{"proxyEnabled", &T::ProxyEnabled},
      Field{"proxyProtocol", &T::ProxyProtocol},
      Field{"proxyHost", &T::ProxyHost},
      Field{"proxyPort", &T::ProxyPort},
      Field{"caFile", &T::CAFile},
      Field{"allowedOrigins", &T::AllowedOrigins},
  };
};
