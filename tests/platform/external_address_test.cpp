/*
 * Runs a table of addresses through IsExternalAddress and compares each answer with the expected
 * one.
 */
#include <gtest/gtest.h>

#include "platform/window_shell.hpp"

namespace veltrin::platform {
namespace {

TEST(ExternalAddressTest, OnlyWebMailAndPhoneAddressesLeaveTheApp) {
  struct Case {
    const char* url;
    // The scheme alone does not decide: "HTTP" in capitals passes, but https with no host, or with
    // a space or newline, is refused.
    bool external;
  } cases[] = {
      {"https://veltrin.example/docs", true},
      {"HTTP://veltrin.example", true},
      {"mailto:support@veltrin.example", true},
      {"tel:+78000000000", true},
      {"veltrin://app/index.html", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"https:///no-host", false},
      {"https:", false},
      {"https://a b", false},
      {"https://a\nb", false},
      {"ftp://host/file", false},
      {"", false},
  };
  // A mismatch does not stop the loop; the printed url tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsExternalAddress(c.url), c.external) << c.url;
}

}  // namespace
}  // namespace veltrin::platform
