// Percent-encoding of bytes for addresses and header parameters. The
// unreserved characters of an address (ASCII letters, digits, "-._~") always
// stay as they are; every other byte becomes "%XX" with upper-case hex
// digits, unless the caller keeps it.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::text {

struct PercentOptions {
  // Further characters that stay as they are, e.g. the sub-delimiters.
  std::string_view alsoPlain;
  // A space becomes "+" (query and form encoding) instead of "%20".
  bool spaceAsPlus = false;
};

// The sub-delimiters of an address: allowed as they are in a host's zone.
inline constexpr std::string_view kSubDelims = "!$&'()*+,;=";

std::string PercentEncode(std::string_view s, const PercentOptions& options = {});

}  // namespace veltrin::text
