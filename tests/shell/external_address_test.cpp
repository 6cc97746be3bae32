#include <gtest/gtest.h>

#include "shell/window_shell.hpp"

namespace veltrin::shell {
namespace {

TEST(ExternalAddressTest, OnlyWebMailAndPhoneAddressesLeaveTheApp) {
  struct Case {
    const char* url;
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
  for (const auto& c : cases) EXPECT_EQ(IsExternalAddress(c.url), c.external) << c.url;
}

TEST(ExternalAddressTest, LoggedAddressesKeepOnlySchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://user:pa%40ss@host.example:8443/path?token=abc#frag", "https://host.example:8443"},
      {"HTTP://a@b@host.example/x", "http://host.example"},
      {"https://host.example?access_token=abc", "https://host.example"},
      {"https://[::1]:8080/x", "https://[::1]:8080"},
      {"https://host.example\\@other.example/", "https://host.example"},
      {"mailto:someone@example.org?subject=secret", "mailto:"},
      {"tel:+78000000000", "tel:"},
      {"file:///etc/passwd", "file://"},
      {"javascript:alert(document.cookie)", "javascript:"},
      {"no scheme here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressForLog(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace veltrin::shell
