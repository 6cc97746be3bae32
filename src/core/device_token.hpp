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

// What a person can do when a laboratory server refuses an archive request
// (401, 403): it refuses a wrong access code and a computer it does not
// allow alike, so both are named.
inline constexpr std::string_view kArchiveAccessRefusedRemedy =
    "Проверьте код доступа к архиву в настройках. Если код верный, попросите администратора сервера Veltrin "
    "разрешить доступ к архиву этому компьютеру.";

}  // namespace veltrin
