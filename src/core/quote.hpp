// Quoting of texts inside messages (a name, a path, a value shown in double
// quotes with its unprintable characters escaped): the one helper for it.
#pragma once

#include <string>
#include <string_view>

namespace veltrin::text {

// `s` in double quotes. The quotation mark and the backslash are escaped
// with a backslash; printable characters (IsPrint) stay as they are; \a \b \f
// \n \r \t \v have their short escapes; other characters below U+0020 and
// U+007F are written \xHH, other unprintable characters \uHHHH or \UHHHHHHHH;
// an invalid UTF-8 byte is written \xHH. Hex digits are lower-case.
std::string Quote(std::string_view s);

// A file or folder name in double quotes as people read it: the same as
// Quote, except that a backslash is shown once, as the name holds it.
std::string QuoteName(std::string_view s);

// One character in single quotes under the same rules (the apostrophe is
// escaped instead of the quotation mark).
std::string QuoteRune(char32_t r);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols (Unicode
// categories L, M, N, P, S) and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace veltrin::text
