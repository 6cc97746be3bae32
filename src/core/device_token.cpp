/*
 * Accepts a token by length and lower-case hex digits alone.
 */
#include "core/device_token.hpp"

#include "core/hex.hpp"

namespace veltrin {

bool ValidDeviceToken(std::string_view token) { return hex::IsLower(token, kDeviceTokenLength); }

}  // namespace veltrin
