// Media types: parsing of Content-Type values and the extension table.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace veltrin::web {

struct MediaType {
  std::string type;     // lower case, e.g. "text"
  std::string subtype;  // lower case, e.g. "html"
  // Parameters in the order given; names in lower case, values unquoted.
  std::vector<std::pair<std::string, std::string>> params;

  // "type/subtype" without parameters.
  std::string Essence() const { return type + "/" + subtype; }
  // The value of a parameter, or empty.
  std::string_view Param(std::string_view name) const;
};

// Parses "type/subtype *(; name=value)" in the manner of RFC 9110: tokens for
// type, subtype and names, a token or a quoted string as a value; white space
// around ";" and "=" and a trailing ";" are tolerated. Anything else, and a
// parameter given twice, is an error.
Result<MediaType> ParseMediaType(std::string_view value);

// The lower-case essence of a Content-Type value, or empty when it does not
// parse.
std::string MediaTypeEssence(std::string_view value);

// The media type for a file extension (".pdf", with its dot, any letter case)
// from a fixed table of the formats this program handles; empty when unknown.
std::string_view TypeByExtension(std::string_view extension);

}  // namespace veltrin::web
