#include "web/html_entities.hpp"

#include <gtest/gtest.h>

namespace veltrin::web {
namespace {

TEST(UnescapeHTML, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"&amp;lt;", "&lt;"},         // decoded once, never twice
      {"&notit;", "\xC2\xACit;"},   // legacy name without semicolon, longest match
      {"&notin;", "\xE2\x88\x89"},  // the full name wins over its legacy prefix
      {"&#x80;", "\xE2\x82\xAC"},   // C1 range maps to Windows-1252
      {"&#128;", "\xE2\x82\xAC"},
      {"&#x81;", "\xC2\x81"},  // undefined in Windows-1252: stays a C1 control
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#65", "A"},     // semicolon optional for numbers
      {"&#x;", "&#x;"},  // no digits: not a reference
      {"&#;", "&#;"},
      {"&", "&"},
      {"a & b", "a & b"},
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&hellip", "&hellip"},  // not a legacy name: needs its semicolon
      {"&hellip;", "\xE2\x80\xA6"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},  // two code points
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
      {"&unknown;", "&unknown;"},
      {"&lt;b&gt;&quot;x&quot;", "<b>\"x\""},
      {"&AMP;&COPY", "&\xC2\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapeHTML(c.in), c.want) << c.in;
  }
}

TEST(NamedCharacterReference, FullTableIsPresent) {
  // A few names from the far ends of the sorted table and the middle.
  EXPECT_EQ(NamedCharacterReference("AElig"), "\xC3\x86");
  EXPECT_EQ(NamedCharacterReference("zwnj;"), "\xE2\x80\x8C");
  EXPECT_EQ(NamedCharacterReference("nbsp;"), "\xC2\xA0");
  EXPECT_EQ(NamedCharacterReference("nbsp"), "\xC2\xA0");
  EXPECT_EQ(NamedCharacterReference("hellip"), "");
}

}  // namespace
}  // namespace veltrin::web
