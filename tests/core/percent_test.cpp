/*
 * Runs one sample string through PercentEncode under five option sets and compares the whole
 * output, so a byte that changes sides under any of them is noticed.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

namespace veltrin::text {
namespace {

using namespace std::string_literals;

// Each rule in use, over the bytes where the rules part ways.
TEST(PercentEncode, KeepsUnreservedAndOnlyWhatTheCallerAdds) {
  // The s suffix keeps the final NUL byte in the string; converted from a plain literal, it would
  // end before it.
  const std::string sample = "aZ09-._~ !$&'()*+,;=:@/?#[]%^`{|}\"<>\\\x7f\x80\xff\0"s;
  struct Case {
    const char* rule;
    PercentOptions options;
    std::string want;
  } cases[] = {
      {"unreserved only",
       {},
       "aZ09-._~%20%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%25%5E%60%7B%7C%7D%22%3C%3E%5C%7F%80%FF%00"},
      {"sub-delimiters",
       {.alsoPlain = kSubDelims},
       "aZ09-._~%20!$&'()*+,;=%3A%40%2F%3F%23%5B%5D%25%5E%60%7B%7C%7D%22%3C%3E%5C%7F%80%FF%00"},
      {"query",
       {.spaceAsPlus = true},
       "aZ09-._~+%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%2F%3F%23%5B%5D%25%5E%60%7B%7C%7D%22%3C%3E%5C%7F%80%FF%00"},
      {"path segment",
       {.alsoPlain = "$&+:=@"},
       "aZ09-._~%20%21$&%27%28%29%2A+%2C%3B=:@%2F%3F%23%5B%5D%25%5E%60%7B%7C%7D%22%3C%3E%5C%7F%80%FF%00"},
      {"header parameter",
       {.alsoPlain = "!#$&+^`{|}"},
       "aZ09-._~%20!$&%27%28%29%2A+%2C%3B%3D%3A%40%2F%3F#%5B%5D%25^`{|}%22%3C%3E%5C%7F%80%FF%00"},
  };
  // With spaceAsPlus a blank becomes "+" and a real plus becomes %2B, so the two stay apart. "%"
  // turns into %25 under every rule here.
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(sample, c.options), c.want) << c.rule;
  // Encoding goes byte by byte over the UTF-8, so each Cyrillic letter gives two escapes.
  EXPECT_EQ(PercentEncode("пароль"), "%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C");
  EXPECT_EQ(PercentEncode(""), "");
}

}  // namespace
}  // namespace veltrin::text
