// Unicode simple lower-case mapping of a text (UnicodeData's one-to-one
// mapping, not case folding); invalid bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::quillon {

std::string simpleLowerCase(std::string_view s);

}  // namespace veltrin::quillon
