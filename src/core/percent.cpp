/*
 * Encodes byte by byte in one pass, so a multi-byte UTF-8 character yields a separate escape for
 * each byte.
 */
#include "core/percent.hpp"

namespace veltrin::text {

std::string PercentEncode(std::string_view s, const PercentOptions& options) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    // A zero byte is escaped even if alsoPlain holds it. This test comes first, so a space listed
    // in alsoPlain stays a space despite spaceAsPlus.
    if (unreserved || (c != 0 && options.alsoPlain.find(char(c)) != std::string_view::npos)) {
      out.push_back(char(c));
    } else if (c == ' ' && options.spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace veltrin::text
