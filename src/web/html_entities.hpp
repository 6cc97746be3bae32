// Decoding of HTML character references in text content, as the HTML
// standard's tokenizer does it: named references from the standard's full
// table (legacy names also without their semicolon, longest match first),
// decimal and hexadecimal numeric references with the standard's replacement
// of C1 controls, and U+FFFD for zero, surrogates and values past U+10FFFF.
// Text that is not a reference is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::web {

std::string UnescapeHTML(std::string_view text);

// The replacement text of one named reference ("amp;", "not", "notin;"), or
// empty when the name is not in the table.
std::string_view NamedCharacterReference(std::string_view name);

}  // namespace veltrin::web
