// Normalisation of laboratory-server addresses that users type.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::storage {

// The lenient reading of a server the user typed into the settings (compare
// net::StrictServerOrigin, which refuses anything but an HTTPS origin):
// "https://" + lower-case host (+ ":" + port): the origin of the address the
// user typed. Empty stays empty. A bare name without a dot, other than
// "localhost", gains "." + the maker's web domain (`domainSuffix`, "." and
// the domain). Path, query and fragment are dropped; "http" becomes
// "https". Any failure gives "укажите домен или HTTP-адрес Veltrin без
// логина и пароля".
Result<std::string> lenientServerOrigin(std::string_view value);
Result<std::string> lenientServerOrigin(std::string_view value, std::string_view domainSuffix);

}  // namespace veltrin::storage
