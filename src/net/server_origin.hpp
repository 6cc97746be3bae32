// The HTTPS origin of a Veltrin server as a user types it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::net {

// The strict reading, for an address a connection is made to (compare
// storage::lenientServerOrigin, which mends what a user types into the
// settings). "https://host[:port]" of `server` (trimmed, not empty): a bare
// name with no dot, colon, slash or bracket gets the build's web-domain
// suffix (localhost excepted), a text without a scheme gets "https://".
// Anything but an HTTPS origin (user info, query, fragment, a path other
// than "/", an escaped host) is refused with "укажите адрес сервера Veltrin
// по HTTPS".
Result<std::string> StrictServerOrigin(std::string server);

}  // namespace veltrin::net
