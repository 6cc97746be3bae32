// Version texts and whether they name a version, for every part of the
// update that reads one (the feed, the helper's job, the install result).
#pragma once

#include <string_view>

namespace veltrin::selfupdate::versioncases {

struct VersionCase {
  std::string_view text;
  bool valid;
};

inline constexpr VersionCase kVersionCases[] = {
    {"3.0.6", true},       {"3.0.20261218", true},  // a date as the build number
    {"1234567.0.0", true}, {"18446744073709551615.0.0", true},
    {"0.0.0", true},       {"18446744073709551616.0.0", false},
    {"3.0.05", false},     {"03.0.6", false},
    {"3.0", false},        {"3.0.6.1", false},
    {"3..6", false},       {"+3.0.6", false},
    {"3.0.6 ", false},     {"3.0.x", false},
};

}  // namespace veltrin::selfupdate::versioncases
