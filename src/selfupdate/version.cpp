/*
 * Parses version text strictly, cutting one part at a time off the front.
 */
#include "selfupdate/version.hpp"

#include <charconv>
#include <system_error>

namespace veltrin::selfupdate::detail {

std::optional<Version> ParseVersion(std::string_view text) {
  Version v;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // Digits alone can still overflow: 18446744073709551616 is refused here.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v.parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace veltrin::selfupdate::detail
