// Small text and URL helpers of the quillon package.
#pragma once

#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

namespace veltrin::quillon {

// Leading and trailing white space removed (ASCII and the Unicode spaces).
std::string_view trimSpace(std::string_view s);
// The host name without port and without IPv6 brackets, percent-decoded.
std::string urlHostname(const boost::urls::url_view& u);

}  // namespace veltrin::quillon
