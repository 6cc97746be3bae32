// Strict Base64 and Base32 (RFC 4648).
//
// Decoding is strict: only the canonical text of some byte string is
// accepted, so the leftover bits of the last group must be zero, padding
// must be present exactly when the encoding has it, and any character
// outside the alphabet (white space included) is refused. Line breaks are
// skipped only when the caller asks for it, as Go's decoders do.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin {

namespace base64 {

enum class Encoding {
  Std,     // "+/" with "=" padding
  URL,     // "-_" with "=" padding
  RawStd,  // "+/" without padding
  RawURL,  // "-_" without padding
};

std::string Encode(std::string_view bytes, Encoding enc = Encoding::Std);

struct DecodeOptions {
  // Skip "\r" and "\n" anywhere in the text (other white space still fails).
  bool skipLineBreaks = false;
};
Result<std::string> Decode(std::string_view text, Encoding enc = Encoding::Std, DecodeOptions opts = {});

}  // namespace base64

namespace base32 {

// The standard alphabet "A"-"Z", "2"-"7"; with or without "=" padding.
std::string Encode(std::string_view bytes, bool padding = true);
Result<std::string> Decode(std::string_view text, bool padding = true);

}  // namespace base32

}  // namespace veltrin
