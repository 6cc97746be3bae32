#include "quillon/url_text.hpp"

#include "core/text.hpp"

namespace veltrin::quillon {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

std::string_view trimSpace(std::string_view s) { return text::TrimSpace(s); }

std::string urlHostname(const boost::urls::url_view& u) {
  std::string host = u.host_address();
  return host;
}

}  // namespace veltrin::quillon
