// Hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::hex {

// Lower-case hexadecimal, two characters per byte.
std::string Encode(std::string_view bytes);

// Bytes of a hexadecimal text of even length; either letter case.
Result<std::string> Decode(std::string_view text);

// True when `text` is exactly `length` lower-case hexadecimal characters.
bool IsLower(std::string_view text, size_t length);

}  // namespace veltrin::hex
