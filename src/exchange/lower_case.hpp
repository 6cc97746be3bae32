// Unicode simple lower-case mapping of a text (UnicodeData's one-to-one
// mapping, not case folding); invalid bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace veltrin::quillon {

inline std::string simpleLowerCase(std::string_view s) { return text::ToLower(s); }

}  // namespace veltrin::quillon
