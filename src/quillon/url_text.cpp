/*
 * Trims text through the core helper and takes host names from parsed Boost.URL views.
 */
#include "quillon/url_text.hpp"

#include "core/text.hpp"

namespace veltrin::quillon {

std::string_view trimSpace(std::string_view s) { return text::TrimSpace(s); }

std::string urlHostname(const boost::urls::url_view& u) {
  std::string host = u.host_address();
  return host;
}

}  // namespace veltrin::quillon
