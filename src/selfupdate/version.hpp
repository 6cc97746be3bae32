// What a version of the program is, for the feed and the installer alike:
// three "."-separated parts, each "0" or a decimal number without a leading
// zero, at most the largest unsigned 64-bit value. Versions compare part by
// part as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrin::selfupdate::detail {

struct Version {
  uint64_t parts[3]{};
  auto operator<=>(const Version&) const = default;
};

// The version `text` names, or nothing when it is not one.
std::optional<Version> ParseVersion(std::string_view text);

}  // namespace veltrin::selfupdate::detail
