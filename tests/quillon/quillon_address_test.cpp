// Address rules: loopback hosts, browser origins, API endpoints, the
// laboratory API address and version numbers.
#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"
#include "quillon/session_connect.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

// Checks the bridge's address, version and event helpers by passing literal input and comparing
// the result with a fixed value or error text. Several tests are tables whose rows pair an input
// with its expected outcome, and their loops print that input on failure, so a new rule mostly
// needs a new row. The tests share no state, contact no server and can run in any order. Addresses
// in the maker's domain are built from settings::kWebDomain, so those rows follow the configured
// domain.
TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},        {"LocalHost", true},   {"127.0.0.1", true},     {"127.200.3.4", true}, {"::1", true},
      {"::ffff:127.0.0.9", true}, {"0.0.0.0", false},    {"192.168.1.10", false}, {"[::1]", false},      {"", false},
      {"localhost.", false},      {"127.0.0.01", false}, {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.loopback) << c.host;
}

TEST(AllowedOrigin, MakerDomainAndExtraOrigins) {
  std::string domain(settings::kWebDomain);
  std::vector<std::string> none;
  EXPECT_TRUE(allowedOrigin("https://" + domain, none));
  EXPECT_TRUE(allowedOrigin("https://lab." + domain + ":8443", none));
  EXPECT_FALSE(allowedOrigin("http://" + domain, none));
  // The host ends in the domain's letters but has no dot before them, so a plain suffix comparison
  // would accept it.
  EXPECT_FALSE(allowedOrigin("https://evil" + domain, none));
  // A percent sign in the host is never a browser's origin: decoded, it
  // could end in the maker's domain while the host does not.
  EXPECT_FALSE(allowedOrigin("https://evil.com%2f." + domain, none));
  // Decoded, %6c is "l" and the host would become an ordinary "lab" subdomain; the escape alone is
  // enough for refusal.
  EXPECT_FALSE(allowedOrigin("https://%6cab." + domain, none));
  EXPECT_FALSE(originURL("http://127.0.0.1%2f:3000"));
  // An origin is scheme, host and port only. A path, user information or even an empty query
  // disqualifies it.
  EXPECT_FALSE(allowedOrigin("https://" + domain + "/path", none));
  EXPECT_FALSE(allowedOrigin("https://user@" + domain, none));
  EXPECT_FALSE(allowedOrigin("https://" + domain + "?", none));

  // Listing an origin is not enough for plain http: the second entry is refused below because its
  // host is not loopback. The third entry's closing slash does not stop it from matching an origin
  // written without one.
  std::vector<std::string> extra = {"http://localhost:3000", "http://192.168.1.5:3000", "https://lab.example:9443/"};
  EXPECT_TRUE(allowedOrigin("http://localhost:3000", extra));
  EXPECT_TRUE(allowedOrigin("http://LOCALHOST:3000", extra));
  EXPECT_FALSE(allowedOrigin("http://localhost:3001", extra));
  EXPECT_FALSE(allowedOrigin("http://192.168.1.5:3000", extra));
  EXPECT_TRUE(allowedOrigin("https://lab.example:9443", extra));
  // Without a port, https means 443, which differs from the listed 9443.
  EXPECT_FALSE(allowedOrigin("https://lab.example", extra));
}

// One slash joins base and route however many the two sides bring: "/lims/api//" with
// "a//b?x=1&y=2" gives "/lims/api/a//b?x=1&y=2", so inner slashes and the query survive. A route
// starting with "//" would name another host when resolved as a URL, hence its own error text.
// Plain http is accepted for loopback bases only.
TEST(Endpoint, Table) {
  struct Case {
    const char* base;
    const char* route;
    const char* want;  // or the error text
    bool ok;
  } cases[] = {
      {"https://lab.example/api/", "/system/sync", "https://lab.example/api/system/sync", true},
      {"https://lab.example/api", "system/sync", "https://lab.example/api/system/sync", true},
      {"https://lab.example/lims/api//", "a//b?x=1&y=2", "https://lab.example/lims/api/a//b?x=1&y=2", true},
      {"https://fgis.example/", "lk/api/account", "https://fgis.example/lk/api/account", true},
      {"http://localhost:8080/api/", "x", "http://localhost:8080/api/x", true},
      {"http://127.0.0.1:1/", "x", "http://127.0.0.1:1/x", true},
      {"http://[::1]:9/", "x", "http://[::1]:9/x", true},
      {"https://lab.example/api/", "//evil.example/x", "ожидается относительный путь к API", false},
      {"https://lab.example/api/", "a/../b", "некорректный путь к API", false},
      {"https://lab.example/api/", "a/%2e%2e/b", "некорректный путь к API", false},
      {"https://lab.example/api/", "./b", "некорректный путь к API", false},
      {"https://lab.example/api/", "a\\b", "некорректный путь к API", false},
      {"https://lab.example/api/", "", "некорректный путь к API", false},
      {"https://lab.example/api/", "/", "некорректный путь к API", false},
      {"https://lab.example/api/", "x#y", "некорректный путь к API", false},
      {"https://lab.example/api/", "https://other.example/x", "некорректный путь к API", false},
      {"http://lab.example/api/", "x", "некорректный адрес API", false},
      {"http://0.0.0.0/api/", "x", "некорректный адрес API", false},
      {"https://user:pw@lab.example/api/", "x", "некорректный адрес API", false},
      {"https://lab.example/api/?q=1", "x", "некорректный адрес API", false},
      {"ftp://lab.example/", "x", "некорректный адрес API", false},
      {"", "x", "некорректный адрес API", false},
  };
  for (const auto& c : cases) {
    auto got = endpoint(c.base, c.route);
    if (c.ok) {
      ASSERT_TRUE(got) << c.base << " + " << c.route << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.base << " + " << c.route << " gave " << *got;
      // The exact text shows which argument was refused, the base or the route.
      EXPECT_EQ(got.error().Text(), c.want) << c.base << " + " << c.route;
    }
  }
}

TEST(BridgeConfig, BuiltInFGISAddressIsAnHTTPSBase) {
  BridgeConfig config;
  EXPECT_EQ(bridgeFGISBase(config), defaultFGISBase);
  // Joining a route proves that the built-in address is a base endpoint accepts, not just a
  // matching constant.
  auto account = endpoint(bridgeFGISBase(config), "lk/api/account");
  ASSERT_TRUE(account) << account.error().Text();
  // Needed besides the success above, because endpoint also accepts http for loopback hosts.
  EXPECT_TRUE(account->starts_with("https://"));
  config.FGISBase = "https://127.0.0.1:9/";
  EXPECT_EQ(bridgeFGISBase(config), "https://127.0.0.1:9/");
}

TEST(NormalizeVeltrinAPI, Table) {
  // Scheme and port must match an entry too: the rows with port 9443 and with http on 8443 differ
  // from the first one in just that.
  std::vector<std::string> extra = {"https://lab.example:8443", "http://127.0.0.1:8080"};
  std::string domain(settings::kWebDomain);
  // An accepted path ends in "/api", written literally: "%61pi" decodes to "api" and is still
  // refused. Outer spaces are dropped and a closing slash is added, which makes the result ready
  // to serve as a base.
  struct Case {
    std::string address;
    std::string want;  // empty: refused
  } cases[] = {
      {"https://lab.example:8443/api", "https://lab.example:8443/api/"},
      {" https://lab.example:8443/lims/api/ ", "https://lab.example:8443/lims/api/"},
      {"http://127.0.0.1:8080/my-lab/api", "http://127.0.0.1:8080/my-lab/api/"},
      {"https://lab." + domain + "/api", "https://lab." + domain + "/api/"},
      {"https://lab.example:8443/api/v1", ""},
      {"https://lab.example:8443/%61pi", ""},
      {"https://lab.example:8443/api?", ""},
      {"https://lab.example:8443/api?x=1", ""},
      {"https://lab.example:8443/api#top", ""},
      {"https://u:p@lab.example:8443/api", ""},
      {"https://lab.example:9443/api", ""},
      {"http://lab.example:8443/api", ""},
      {"https://other.example/api", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto got = normalizeVeltrinAPI(c.address, extra);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.address << " gave " << *got;
      EXPECT_EQ(got.error().Text(), "некорректный адрес сервера Veltrin");
    }
  }
}

TEST(SessionVersion, OrdersVersionsAndIgnoresLeadingZeros) {
  EXPECT_EQ(sessionVersion("9.0.0960"), sessionVersion("9.0.960"));
  // The major number counts 10^10 and the minor 10^6, leaving six digits for the last part. The
  // largest lower parts, 9999 and 999999, add up to 9999999999, one short of the next major, so
  // 9.9999.999999 stays below 10.0.0.
  EXPECT_EQ(sessionVersion("1.2.3"), 10000000000 + 2000000 + 3);
  EXPECT_LT(sessionVersion("9.0.0959"), sessionVersion("9.0.960"));
  EXPECT_LT(sessionVersion("9.9999.999999"), sessionVersion("10.0.0"));
  EXPECT_LT(sessionVersion("10.0.0032"), sessionVersion("10.0.0033"));

  // The longest accepted row fills two, four and six digits; 100.0.0 and 9.0.1234567 go one digit
  // over. Spaces are not trimmed here.
  for (const char* ok : {"9.0.0960", "3.0.5", "10.0.0033", "99.9999.999999"}) EXPECT_TRUE(validVersion(ok)) << ok;
  for (const char* bad : {"9.00960", "v9.1.0", "9.0", "100.0.0", "9.0.1234567", "9.0.1 ", "9.0.1.2", ""}) {
    EXPECT_FALSE(validVersion(bad)) << bad;
  }
}

TEST(Event, NewBridgeEventCarriesServerLabAndAFreshOperationID) {
  auto org = decodeJSON(R"({"name":"  Лаборатория  ","id":"1"})");
  ASSERT_TRUE(org);
  // asObject returns a pointer into org, so org has to be checked first and still exist when the
  // object is copied.
  Session s({.API = "https://Lab.Example:8443/lims/api/", .Organization = *asObject(&*org)});
  Event a = newBridgeEvent(s, "sendProt");
  Event b = newBridgeEvent(s, "sendProt");
  // The server is the API address cut down to its origin, with the letter case kept.
  EXPECT_EQ(a.Server, "https://Lab.Example:8443");
  EXPECT_EQ(a.Lab, "Лаборатория");
  EXPECT_EQ(a.Command, "sendProt");
  EXPECT_EQ(a.Text, "Задание запущено");
  EXPECT_EQ(a.Level, "info");
  // 26 characters is the length of 16 bytes in Base32 without padding, and the alphabet below is
  // Base32's.
  EXPECT_EQ(a.OperationID.size(), 26u);
  EXPECT_EQ(a.OperationID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_NE(a.OperationID, b.OperationID);
}

}  // namespace
}  // namespace veltrin::quillon
