// The settings record: proxy host, port and address rules, origins, the CA
// path, and the reader of "settings.json" with its former "proxy" address.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/desktop_settings.hpp"

namespace veltrin::quillon::testing {
namespace {

// Checks the settings record piece by piece, from single text fields up to the whole file, without
// starting a listener. Host and protocol are first brought to one spelling; proxyURL joins them
// with the port, and the identity and the key of the stored password build on that address, so a
// change in spelling rules can cut users off from saved passwords. normalize edits a record in
// place and refuses what cannot be used, while readDesktopSettings turns "settings.json",
// including its older single address, into such a record. The last test goes through Desktop
// construction to show that an unreadable file stops it.
TEST(ProxyHostname, AcceptsNamesAndIPLiteralsInCanonicalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"[FE80::1%eth0]", "fe80::1%eth0"},
      {"fe80::1%Unknown-If.7", "fe80::1%Unknown-If.7"},
      {"10.0.0.1", "10.0.0.1"},
      {"Proxy.Example.COM.", "proxy.example.com."},
      {"12345", "12345"},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
      // Refused: bracketed IPv4, malformed IPv4, empty labels, bad zones,
      // ports, labels with hyphens at an end or too long.
      {"[127.0.0.1]", ""},
      {"[host]", ""},
      {"1.2.3", ""},
      {"1.2.3.4.", ""},
      {"01.2.3.4", ""},
      {"a..b", ""},
      {".", ""},
      {"", ""},
      {"fe80::1%", ""},
      {"fe80::1%a/b", ""},
      {"fe80::1%a b", ""},
      {"1.2.3.4%eth0", ""},
      {"host:3128", ""},
      {"-a.b", ""},
      {"a-.b", ""},
      {"a_b", ""},
      {std::string(64, 'a'), ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(proxyHostname(in), want) << in;
  // "socks5h" is folded into "socks5". An unknown protocol is merely trimmed and lower-cased here;
  // refusing it is left to proxyURL.
  EXPECT_EQ(normalizeProxyProtocol(" SOCKS5H "), "socks5");
  EXPECT_EQ(normalizeProxyProtocol(" Ftp"), "ftp");
}

TEST(ProxyURL, BuildsTheAddressOrNamesTheBadPart) {
  struct Case {
    std::string protocol, host, port, want, error;
  };
  // Each refused case has one bad part, so the message must name that part. Among the good ones, "
  // 080 " becomes 80, a bare "::1" gains brackets, and the "%" before an IPv6 zone is written as
  // "%25" because a plain one would start an escape in a URL. "+80" and "80a" are refused although
  // a lenient number parser would read 80 from both.
  const std::vector<Case> cases = {
      {" SOCKS5H ", "[::1]", "3128", "socks5://[::1]:3128", ""},
      {"http", "::1", "3128", "http://[::1]:3128", ""},
      {"https", "fe80::1%eth0", "1", "https://[fe80::1%25eth0]:1", ""},
      {"http", " Proxy.Example. ", " 080 ", "http://proxy.example.:80", ""},
      {"http", "h", "65535", "http://h:65535", ""},
      {"ftp", "h", "1", "", "Выберите протокол прокси HTTP, HTTPS или SOCKS5"},
      {"http", "h:1", "1", "", "Укажите доменное имя, IPv4 или IPv6 прокси без порта"},
      {"http", "h", "0", "", "Укажите порт прокси от 1 до 65535"},
      {"http", "h", "65536", "", "Укажите порт прокси от 1 до 65535"},
      {"http", "h", "+80", "", "Укажите порт прокси от 1 до 65535"},
      {"http", "h", "80a", "", "Укажите порт прокси от 1 до 65535"},
      {"http", "h", "", "", "Укажите порт прокси от 1 до 65535"},
  };
  for (const auto& c : cases) {
    DesktopSettings s;
    // proxyURL returns an empty address without checking anything while the proxy is off, so the
    // switch is needed for the cases to be judged.
    s.ProxyEnabled = true;
    s.ProxyProtocol = c.protocol;
    s.ProxyHost = c.host;
    s.ProxyPort = c.port;
    auto got = s.proxyURL();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.host << " " << c.port;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Off: any text passes and the address is empty.
  DesktopSettings off;
  // A half-filled form must remain savable while the proxy is off. normalize still trims the
  // fields, so " junk host " is kept as "junk host", but does not judge them.
  off.ProxyProtocol = "gopher";
  off.ProxyHost = " junk host ";
  off.ProxyPort = " x ";
  ASSERT_TRUE(off.normalize());
  EXPECT_EQ(*off.proxyURL(), "");
  EXPECT_EQ(off.ProxyHost, "junk host");
  EXPECT_EQ(off.ProxyPort, "x");
}

TEST(ProxyIdentity, KeyFollowsProxyAndUserButNotTheirSpelling) {
  DesktopSettings a;
  a.ProxyEnabled = true;
  a.ProxyProtocol = "http";
  a.ProxyHost = "Proxy.Example";
  a.ProxyPort = "3128";
  a.ProxyUsername = " user ";
  a.secretRef = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The same proxy and user in other spellings: host in lower case, port with a leading zero, user
  // without spaces. Both records must lead to one stored password.
  DesktopSettings b = a;
  b.ProxyHost = "proxy.example";
  b.ProxyPort = "03128";
  b.ProxyUsername = "user";
  b.ProxyEnabled = false;  // switching the proxy off keeps the identity
  // A zero byte separates address and user. The length is given because the literal would
  // otherwise end at that byte: 25 characters of address, 1 separator and 4 of "user" make 30.
  EXPECT_EQ(a.proxyIdentity(), std::string("http://proxy.example:3128\0user", 30));
  EXPECT_EQ(a.proxyIdentity(), b.proxyIdentity());
  EXPECT_EQ(a.secretKey(), b.secretKey());
  EXPECT_EQ(a.secretKey().size(), 52u);
  // Capital letters and the digits 2 to 7 are the base32 alphabet; the check also rules out "="
  // padding.
  EXPECT_EQ(a.secretKey().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

  DesktopSettings port = a, user = a;
  port.ProxyPort = "3129";
  // Unlike a host name, a user name is case-sensitive: "User" and "user" are two accounts and must
  // not share a password.
  user.ProxyUsername = "User";
  EXPECT_NE(port.secretKey(), a.secretKey());
  EXPECT_NE(user.proxyIdentity(), a.proxyIdentity());
  DesktopSettings bad = a;
  bad.ProxyPort = "0";
  // Port 0 gives no valid address, and the identity is then empty rather than an error. Code that
  // compares identities has to treat empty as "none", or two broken records would look like the
  // same proxy.
  EXPECT_EQ(bad.proxyIdentity(), "");

  auto ref = newSecretRef();
  EXPECT_EQ(ref.size(), 26u);
  EXPECT_EQ(ref.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // Two calls must differ, so a new save cannot reuse the reference of an older credential.
  EXPECT_NE(newSecretRef(), ref);
}

class NormalizeTest : public DesktopTest {};

TEST_F(NormalizeTest, OriginsAreCanonicalAndDeduplicated) {
  DesktopSettings s;
  // Five entries become two: the blank ones are dropped, and the first and third are the same
  // origin once spaces, capitals and the closing slash are gone. The first occurrence keeps its
  // place.
  s.AllowedOrigins = std::vector<std::string>{" https://Example.COM:8443/ ", "", "https://example.com:8443",
                                              "HTTPS://lab.example", "  "};
  ASSERT_TRUE(s.normalize());
  EXPECT_EQ(*s.AllowedOrigins, (std::vector<std::string>{"https://example.com:8443", "https://lab.example"}));

  DesktopSettings none;
  ASSERT_TRUE(none.normalize());
  ASSERT_TRUE(none.AllowedOrigins.has_value());  // [] from now on, not null
  EXPECT_TRUE(none.AllowedOrigins->empty());

  // A single closing slash was accepted above, but a real path, user, query or fragment is not
  // part of an origin. The good entry in front shows that one bad entry refuses the whole list
  // instead of being dropped silently.
  for (std::string bad : {"http://example.com", "https://example.com/path", "https://u@example.com",
                          "https://example.com?q", "https://example.com/#f", "https://", "example.com"}) {
    DesktopSettings s2;
    s2.AllowedOrigins = std::vector<std::string>{"https://ok.example", bad};
    auto n = s2.normalize();
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().Text(), "В списке источников укажите HTTPS-адреса без пути и параметров");
  }
}

TEST_F(NormalizeTest, CAFileMustBeAnAbsoluteRegularFile) {
  std::filesystem::create_directories(tmp / "dir");
  // The text is no certificate, and the path still passes: normalize checks that the file is
  // there, not what it holds.
  std::ofstream(tmp / "ca.pem") << "not read";
  struct Case {
    std::string path, error;
  };
  // Spaces around a path are trimmed before it is judged. The Windows path counts as not absolute
  // here, where a full path starts with "/". A directory gets the same message as a missing file.
  const std::vector<Case> cases = {
      {"", ""},
      {" " + (tmp / "ca.pem") + " ", ""},
      {"ca.pem", "Укажите полный путь к файлу сертификатов PEM"},
      {"C:\\ca.pem", "Укажите полный путь к файлу сертификатов PEM"},
      {tmp / "missing.pem", "Файл сертификатов PEM недоступен"},
      {tmp / "dir", "Файл сертификатов PEM недоступен"},
  };
  for (const auto& c : cases) {
    DesktopSettings s;
    s.CAFile = c.path;
    auto n = s.normalize();
    if (c.error.empty()) {
      EXPECT_TRUE(n) << c.path << ": " << n.error().Text();
    } else {
      ASSERT_FALSE(n) << c.path;
      EXPECT_EQ(n.error().Text(), c.error);
    }
  }
}

class SettingsReaderTest : public DesktopTest {};

TEST_F(SettingsReaderTest, FormerProxyAddressIsMigrated) {
  struct Case {
    std::string file;
    bool enabled;
    std::string protocol, host, port;
  };
  // Ports left out come from the scheme: 443 for https, 1080 for socks5, 80 for http. "ftp" is
  // carried over with an empty port instead of failing the read, so the user can correct it on the
  // page. The last two cases show that "proxyEnabled", even when false, marks a file in the newer
  // form, whose former address is then ignored.
  const std::vector<Case> cases = {
      {R"({"proxy":"https://p.example"})", true, "https", "p.example", "443"},
      {R"({"proxy":" socks5://h "})", true, "socks5", "h", "1080"},
      {R"({"proxy":"SOCKS5H://h:9/"})", true, "socks5", "h", "9"},
      {R"({"proxy":"http://[::1]:3128"})", true, "http", "::1", "3128"},
      {R"({"proxy":"http://h"})", true, "http", "h", "80"},
      {R"({"proxy":"ftp://h"})", true, "ftp", "h", ""},
      {R"({"proxy":"   "})", false, "http", "", ""},
      {R"({"proxyEnabled":false,"proxy":"https://p.example"})", false, "http", "", ""},
      {R"({"proxyEnabled":true,"proxyProtocol":"SOCKS5H","proxyHost":"h","proxyPort":"1","proxy":"http://x"})", true,
       "socks5", "h", "1"},
  };
  for (const auto& c : cases) {
    // Overwrites the file of the case before, so the reader sees just this case's content.
    Put("settings.json", c.file);
    auto s = readDesktopSettings(settingsFile());
    ASSERT_TRUE(s) << c.file << ": " << s.error().Text();
    EXPECT_EQ(s->ProxyEnabled, c.enabled) << c.file;
    EXPECT_EQ(s->ProxyProtocol, c.protocol) << c.file;
    EXPECT_EQ(s->ProxyHost, c.host) << c.file;
    EXPECT_EQ(s->ProxyPort, c.port) << c.file;
  }

  // The reference is kept, a password in the file is dropped.
  Put("settings.json",
      R"({"proxyAuth":true,"proxyPassword":"secret","proxySecretRef":"REF","proxyPasswordSaved":false})");
  auto s = readDesktopSettings(settingsFile());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProxyPassword, "");
  EXPECT_EQ(s->secretRef, "REF");
  // The file says false, yet the flag is true: it follows from the reference being present, and
  // the stored value is not believed.
  EXPECT_TRUE(s->ProxyPasswordSaved);

  std::filesystem::remove(settingsFile());
  // A missing file is a first start and not an error. The origins stay unset, which differs from
  // the empty list that normalize would make of them.
  auto defaults = readDesktopSettings(settingsFile());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->ProxyEnabled);
  EXPECT_EQ(defaults->ProxyProtocol, "http");
  EXPECT_FALSE(defaults->AllowedOrigins.has_value());
}

TEST_F(SettingsReaderTest, UnusableFormerProxyStopsTheService) {
  // Even a bare "?" with nothing after it is refused. Dropping the extra parts could send traffic
  // somewhere other than the user had set, so the reader gives up instead.
  for (std::string bad : {"http://h/?", "http://h?a=1", "http://u@h", "http://h/p", "http://h#f", "h:80", "://"}) {
    Put("settings.json", R"({"proxy":")" + bad + R"("})");
    auto s = readDesktopSettings(settingsFile());
    ASSERT_FALSE(s) << bad;
    // Matched by error identity, so a change of the message text does not break callers that look
    // for this case.
    EXPECT_TRUE(errors::Is(s.error(), errLegacyProxyAddress)) << bad;
  }
  Put("settings.json", R"({"proxy":"http://h/?"})");
  auto d = Make();
  // No Desktop is returned at all, unlike with a missing password, where one is built with its
  // listener blocked. The prefix says what was being read, and the wrapped error can still be
  // recognised.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "чтение настроек Quillon: Некорректный адрес прокси в прежних настройках");
  EXPECT_TRUE(errors::Is(d.error(), errLegacyProxyAddress));

  // Valid JSON with the wrong type, text where a boolean belongs, must fail in the same way and
  // not fall back to a default.
  Put("settings.json", R"({"proxyAuth":"yes"})");
  d = Make();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("чтение настроек Quillon: ")) << d.error().Text();

  // Past the folder's read limit: a read error, not a truncated decode.
  Put("settings.json", "{}");
  // Grown to one byte past the limit. The error must be ErrTooLarge: a reader that stopped at the
  // limit would hand the decoder a cut file and report damage instead of size.
  std::filesystem::resize_file(settingsFile(), kMaxDesktopFile + 1);
  auto large = readDesktopSettings(settingsFile());
  ASSERT_FALSE(large);
  EXPECT_TRUE(errors::Is(large.error(), files::ErrTooLarge)) << large.error().Text();
}

}  // namespace
}  // namespace veltrin::quillon::testing
