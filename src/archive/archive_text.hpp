// Lower-casing of texts that the archive compares without regard to case
// (file names under the archiving policy, keys of form suggestions).
#pragma once

#include <string>
#include <string_view>

namespace veltrin::archive {

// Every code point mapped to its simple lower-case form (Unicode data);
// invalid UTF-8 bytes are kept as they are.
std::string lowerCase(std::string_view s);

}  // namespace veltrin::archive
