// Archive device identity: the token a laboratory server knows this
// computer by, and the computer's name.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::storage {

// Names this derivation and its version; every token depends on it, so it
// never changes: 24 ASCII characters and one NUL byte.
inline constexpr std::string_view kDeviceTokenLabel{"veltrin-archive-device-1\0", 25};
static_assert(kDeviceTokenLabel.size() == 25 && kDeviceTokenLabel.back() == '\0');

// HMAC-SHA256 keyed by `seed` over the label and the lower-cased server,
// as 64 lower-case hex digits.
std::string deviceToken(std::string_view seed, std::string_view server);

// The computer's host name (gethostname) as the server is told it.
std::string archiveComputerName();
// `host` with control characters turned into spaces, trimmed, cut before
// the first character that begins at byte 97 or later; "Архивный
// компьютер" when nothing is left.
std::string archiveComputerNameFrom(std::string_view host);

}  // namespace veltrin::storage
