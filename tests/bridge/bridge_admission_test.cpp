/*
 * Checks which WebSocket upgrade requests the bridge lets in, judged by origin, host, path and
 * peer address. Two tests start a real bridge and talk to it over a socket: one runs a table of
 * upgrades through a browser-like client, the other writes a bare HTTP request. The remaining two
 * call admitRequest and splitHostPort directly, which reaches peer addresses and host forms that a
 * local connection would not produce. The table test shares one bridge between its rows, so a row
 * has to leave no browser connected before the next begins.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "bridge/bridge_admission.hpp"
#include "bridge_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace http = boost::beast::http;

struct AdmissionCase {
  std::string name;
  std::vector<std::string> origins;
  std::optional<std::string> host;  // "@" + suffix: the bridge's host with that suffix
  // A separate flag is needed because an empty `host` is what the ordinary admitted rows use. This
  // one asks for a request with no host at all, which is refused.
  bool noHost = false;
  std::string path = "/";
  int status;
};

class BridgeAdmissionTest : public BridgeTest {
 protected:
  // The environment belongs to the whole process, so the variable is removed here even when a test
  // ended early on an ASSERT. Left set, it would widen the origins for tests that run later.
  void TearDown() override { unsetenv("VELTRIN_SYNC_ALLOWED_ORIGINS"); }
};

TEST_F(BridgeAdmissionTest, OriginHostAndPathDecideTheUpgrade) {
  // Set before StartBridge so that the extra origin is in place from the moment the bridge starts.
  setenv("VELTRIN_SYNC_ALLOWED_ORIGINS", "http://localhost:3000", 1);
  StartBridge();
  const std::string port = address.substr(address.rfind(':') + 1);
  const std::string domain(settings::kWebDomain);
  // The first row is the plain admitted request, and later rows vary the origin, the host or the
  // path against it. The extra origin matches without regard to case but with its exact port:
  // LOCALHOST:3000 passes, localhost:3001 does not.
  const std::vector<AdmissionCase> cases = {
      {"maker domain", {"https://" + domain}, {}, false, "/", 101},
      {"subdomain on a port", {"https://lab." + domain + ":8443"}, {}, false, "/", 101},
      {"upper-case domain", {"https://LAB." + domain}, {}, false, "/", 101},
      {"extra origin, other case", {"http://LOCALHOST:3000"}, {}, false, "/", 101},
      {"extra origin, other port", {"http://localhost:3001"}, {}, false, "/", 403},
      {"plain http on the domain", {"http://" + domain}, {}, false, "/", 403},
      {"look-alike without the dot", {"https://evil" + domain}, {}, false, "/", 403},
      {"encoded slash in the host", {"https://evil.com%2f." + domain}, {}, false, "/", 403},
      {"encoded dot in the host", {"https://lab%2e" + domain}, {}, false, "/", 403},
      {"null", {"null"}, {}, false, "/", 403},
      {"origin with a path", {"https://" + domain + "/x"}, {}, false, "/", 403},
      {"origin with a query", {"https://" + domain + "/?"}, {}, false, "/", 403},
      {"origin with a fragment", {"https://" + domain + "#f"}, {}, false, "/", 403},
      {"origin with a user", {"https://u@" + domain}, {}, false, "/", 403},
      {"no origin", {}, {}, false, "/", 403},
      {"two origins", {"https://" + domain, "https://" + domain}, {}, false, "/", 403},
      {"host localhost", {"https://" + domain}, "localhost:" + port, false, "/", 101},
      {"host [::1]", {"https://" + domain}, "[::1]:" + port, false, "/", 101},
      {"no host", {"https://" + domain}, {}, true, "/", 403},
      {"host without port", {"https://" + domain}, "127.0.0.1", false, "/", 403},
      {"port with a leading zero", {"https://" + domain}, "127.0.0.1:0" + port, false, "/", 403},
      {"foreign host", {"https://" + domain}, "example.com:" + port, false, "/", 403},
      {"other port", {"https://" + domain}, "127.0.0.1:1", false, "/", 403},
      {"path /ws", {"https://" + domain}, {}, false, "/ws", 403},
      {"query", {"https://" + domain}, {}, false, "/?x", 403},
      {"empty query", {"https://" + domain}, {}, false, "/?", 403},
  };
  const int changesBefore = Changes();
  for (const auto& c : cases) {
    auto options = Browser();
    options.origins = c.origins;
    options.host = c.host;
    options.noHost = c.noHost;
    options.path = c.path;
    fakes::BridgeClient browser(options);
    EXPECT_EQ(browser.HTTPStatus(), c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(browser.Body(), "локальное подключение запрещено\n") << c.name;
      EXPECT_EQ(browser.ContentType(), "text/plain; charset=utf-8") << c.name;
      // One request per refused connection: the bridge closed it.
      EXPECT_TRUE(browser.WaitClosed()) << c.name;
    } else {
      // The browser must be counted in before it closes and counted out before the next row
      // starts. Otherwise the two changes summed up at the end could fall into another row or be
      // missed.
      ASSERT_TRUE(WaitBrowsers(1)) << c.name;
      browser.Close();
      ASSERT_TRUE(WaitBrowsers(0)) << c.name;
    }
  }
  // Every change came from an accepted browser: two per upgrade (in, out).
  int accepted = 0;
  // A true comparison adds 1. Six rows expect 101, so the bridge must report 12 changes, and a
  // refused row that caused a change would break the sum.
  for (const auto& c : cases) accepted += c.status == 101;
  EXPECT_EQ(Changes() - changesBefore, 2 * accepted);
}

TEST_F(BridgeAdmissionTest, APlainRequestGetsTheWebSocketLayersAnswer) {
  StartBridge();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(
      {boost::asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(address.substr(address.rfind(':') + 1)))});
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  // Host, origin and path are all acceptable, so the request passes admission and fails only for
  // lacking the upgrade headers. That is why 400 is expected here and not the 403 of a refusal.
  req.set(http::field::host, address);
  req.set(http::field::origin, makerOrigin());
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(bridge->Status().browsers, 0);
}

TEST(BridgeAdmitRequest, ThePeerMustBeOnTheLoopback) {
  http::request_header<> req;
  req.target("/");
  req.set(http::field::host, "127.0.0.1:1980");
  req.set(http::field::origin, makerOrigin());
  const std::vector<std::pair<std::string, bool>> peers = {
      {"127.0.0.1", true},    {"127.8.9.10", true},          {"::1", true},      {"::ffff:127.0.0.1", true},
      {"192.168.1.5", false}, {"::ffff:192.168.1.5", false}, {"0.0.0.0", false}, {"fe80::1", false},
  };
  for (const auto& [peer, admitted] : peers) {
    EXPECT_EQ(admitRequest(req, boost::asio::ip::make_address(peer), "1980", {}), admitted) << peer;
  }
}

TEST(BridgeSplitHostPort, Forms) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A colon with nothing after it still splits, giving an empty port, while a missing colon gives
  // no result. Brackets are stripped from an IPv6 host and are required there, since in "::1:1980"
  // the port cannot be told from the address.
  const std::vector<Case> cases = {
      {"127.0.0.1:1980", {{"127.0.0.1", "1980"}}},
      {"[::1]:1980", {{"::1", "1980"}}},
      {"localhost:", {{"localhost", ""}}},
      {"127.0.0.1", std::nullopt},
      {"::1:1980", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]1980", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitHostPort(c.text);
    // Asserting that both sides agree on having a value is what makes it valid to dereference
    // `want` below once `got` is set.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
