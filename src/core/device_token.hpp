// The form of an archive computer's device token: the token it sends to a
// laboratory server with every archive pull and relayed enhancement, and the
// form in which a device seed may be kept in the clear.
#pragma once

#include <cstddef>
#include <string_view>

namespace veltrin {

inline constexpr size_t kDeviceTokenLength = 64;

// True when `token` is exactly 64 characters, each one of "0" to "9" or "a"
// to "f" (upper-case letters are refused).
bool ValidDeviceToken(std::string_view token);

}  // namespace veltrin
