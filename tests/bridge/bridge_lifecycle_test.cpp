/*
 * Drives a real bridge through starting, closing and restarting, and checks what its status
 * reports at each stage. Tests that need a running bridge go through StartBridge, which also
 * stores the actual address that Connect uses; those that expect Start to fail call MakeBridge and
 * then Start themselves. The status test puts hand-made peers into the bridge in place of
 * connected browsers and compares the JSON as text. The proxy tests change the proxy with a
 * persist callback and look at the configuration or send requests to see which client is in use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "bridge_fixture.hpp"
#include "fakes/eventually.hpp"
#include "fakes/http_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::quillon::testing {
namespace {

using ::testing::HasSubstr;

// Tries to bind port 0 on ::1 without listening. A failed open skips the bind, so ec keeps the
// first error. The acceptor closes on return and gives the port back.
bool ipv6LoopbackAvailable() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("::1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  return !ec;
}

TEST_F(BridgeTest, StartRefusesAddressesOffTheLoopback) {
  // The wildcard, a network address and a host name are refused, and so are two loopback addresses
  // that lack a port.
  for (std::string addr : {"0.0.0.0:1980", "192.168.1.10:1980", "127.0.0.1", "[::1]", "example.com:1980"}) {
    MakeBridge({.Address = addr});
    auto started = bridge->Start();
    ASSERT_FALSE(started) << addr;
    EXPECT_EQ(started.error().Text(), "локальный мост должен слушать только петлевой адрес") << addr;
    auto st = bridge->Status();
    EXPECT_FALSE(st.running);
    // With no listener there is no actual address to show, so the status repeats the configured
    // one.
    EXPECT_EQ(st.address, addr);
  }
}

TEST_F(BridgeTest, StartListensOnTheLoopbackAndShowsTheActualAddress) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  // "localhost" is expected to end up on the IPv4 loopback, hence the same prefix as the first
  // case.
  std::vector<Case> cases = {{"127.0.0.1:0", "127.0.0.1:"}, {"localhost:0", "127.0.0.1:"}};
  if (ipv6LoopbackAvailable()) cases.push_back({"[::1]:0", "[::1]:"});
  for (const auto& c : cases) {
    StartBridge({.Address = c.address});
    auto st = bridge->Status();
    EXPECT_TRUE(st.running) << c.address;
    ASSERT_THAT(st.address, ::testing::StartsWith(c.prefix));
    // Port 0 asks the kernel for a free port; the status must show the port it chose, not the 0.
    EXPECT_NE(st.address, c.prefix + "0");
    // The Host check compares against the actual port.
    auto browser = Connect();
    EXPECT_TRUE(browser->Open()) << c.address;
    // The browser is still connected here, so each pass also destroys a bridge that has a live
    // connection.
    bridge.reset();
  }
  // Skips only after the IPv4 cases have run, so they are checked on machines without IPv6 too.
  if (!ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback on this machine: [::1]:0 not tried";
}

TEST_F(BridgeTest, ATakenPortGivesTheSystemError) {
  boost::asio::io_context io;
  // This constructor opens, binds and listens, so the port stays taken until the test ends.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  MakeBridge({.Address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port())});
  auto started = bridge->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(errors::ErrnoOf(started.error()), EADDRINUSE) << started.error().Text();
  EXPECT_FALSE(bridge->Status().running);
}

TEST_F(BridgeTest, StartRefusesABadFGISAddress) {
  // MakeBridge fills in a valid loopback address, which leaves the FGIS address as the reason for
  // the refusal.
  MakeBridge({.FGISBase = "ftp://x"});
  auto started = bridge->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "некорректный адрес сервера ФГИС");
}

TEST_F(BridgeTest, StartTwiceChangesNothingAndARestartHasNoPeers) {
  StartBridge();
  auto browser = Connect();
  // A second Start succeeds, and the same address and the browser still counted show that the
  // first run goes on.
  ASSERT_TRUE(bridge->Start());
  EXPECT_EQ(bridge->Status().address, address);
  EXPECT_EQ(bridge->Status().browsers, 1);

  ASSERT_TRUE(bridge->Close());
  EXPECT_TRUE(browser->WaitClosed());
  auto stopped = bridge->Status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.browsers, 0);
  // The configured address is back, port 0 included. The restart below may therefore get another
  // port, and its address is not compared.
  EXPECT_EQ(stopped.address, "127.0.0.1:0");
  EXPECT_TRUE(stopped.connections.empty());
  EXPECT_TRUE(bridge->Close());  // nothing to close

  ASSERT_TRUE(bridge->Start());
  auto st = bridge->Status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.browsers, 0);
}

TEST_F(BridgeTest, StartWhileClosingAsksToWait) {
  // The stand-in dispatcher holds the reader, so the shutdown waits for it.
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied, which std::function requires of the lambda that captures it.
  auto released = release.get_future().share();
  onDispatch = [&, released] {
    // A promise can be set only once, so this test must not dispatch a second message.
    entered.set_value();
    released.wait();
  };
  StartBridge();
  auto browser = Connect();
  ASSERT_TRUE(browser->SendText("{}"));
  // Close must not begin before the reader is held in the dispatcher, or it could finish before
  // Start is tried.
  entered.get_future().wait();

  // Close blocks until the dispatcher returns, so it runs on another thread while this one calls
  // Start.
  auto closing = std::async(std::launch::async, [&] { return bridge->Close(); });
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return !bridge->Status().running; }, "the run to show it is closing"));
  auto started = bridge->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "дождитесь остановки локального моста");
  // A second Close waits for the first.
  auto second = std::async(std::launch::async, [&] { return bridge->Close(); });

  release.set_value();
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(bridge->Start());
}

TEST_F(BridgeTest, StatusListsSessionsSortedAndShowsAuthorizing) {
  StartBridge();
  // No handshake ran, so "serverVersion" stays empty.
  auto session = [](std::string id, std::string org) {
    // The values are untidy on purpose: the status is expected to show the scheme in lower case
    // without the path, the number 7 as the string "7", and the name without its outer spaces.
    auto s = std::make_shared<Session>(sessionBase{
        .API = "HTTPS://lab.example:8443/api/",
        .Organization =
            Message{{"id", json::Value(json::Number(7))}, {"name", " Лаборатория "}, {"documentNumber", org}}});
    s->setID(std::move(id));
    return s;
  };
  auto a = std::make_shared<bridgePeer>();
  a->id = "A";
  // Session ids run against the peer keys: A holds b-session and B holds a-session. The expected
  // list starts with a-session, so it is sorted by session id, not by key.
  a->session = session("b-session", "RA.1");
  auto b = std::make_shared<bridgePeer>();
  b->id = "B";
  b->session = session("a-session", "RA.2");
  auto c = std::make_shared<bridgePeer>();
  c->id = "C";
  // A running "connect" on a peer without a session is what makes "authorizing" true.
  c->active = std::make_shared<bridgeOperation>(bridgeOperation{.command = "connect"});
  c->authorizationTurn = 2;
  // A failure of another connection is not shown beside the laboratories.
  auto d = std::make_shared<bridgePeer>();
  d->id = "D";
  d->authorizationError = "нет доступа";
  d->authorizationTurn = 1;
  bridge->setPeersForTesting({{"A", a}, {"B", b}, {"C", c}, {"D", d}}, 1);
  auto text = json::Marshal(bridge->Status());
  ASSERT_TRUE(text);
  // Comparing the whole text also pins the order of the fields and the absence of
  // "authorizationError".
  EXPECT_EQ(*text, R"({"minimumServer9":"9.0.1033","minimumServer10":"10.0.0033","running":true,"address":")" +
                       address +
                       R"(","browsers":4,"activeJobs":1,"authorizing":true,)"
                       R"("connections":[)"
                       R"({"serverVersion":"","sessionId":"a-session","server":"https://lab.example:8443",)"
                       R"("id":"7","name":"Лаборатория","number":"RA.2"},)"
                       R"({"serverVersion":"","sessionId":"b-session","server":"https://lab.example:8443",)"
                       R"("id":"7","name":"Лаборатория","number":"RA.1"}]})");

  // Without a session the status speaks for the connection whose
  // authorization came last: a connect under way hides an older failure,
  // a later failure is shown.
  bridge->setPeersForTesting({{"C", c}, {"D", d}}, 1);
  // C has turn 2 and D has turn 1, so D's error is the older one and stays hidden.
  EXPECT_EQ(bridge->Status().authorizationError, "");
  // The bridge shares this peer object, so raising D's turn to 3, past C's 2, takes effect without
  // setting the peers again.
  d->authorizationTurn = 3;
  text = json::Marshal(bridge->Status());
  EXPECT_EQ(*text, R"({"minimumServer9":"9.0.1033","minimumServer10":"10.0.0033","running":true,"address":")" +
                       address +
                       R"(","browsers":2,"activeJobs":1,"authorizing":true,"authorizationError":"нет доступа",)"
                       R"("connections":[]})");
  // Takes the hand-made peers out before the fixture destroys the bridge.
  bridge->setPeersForTesting({}, 0);
  // Built without MakeBridge, which would replace the empty address with port 0; this shows the
  // default address. It is never started, so port 1980 is not taken.
  auto stopped = NewBridge({});
  EXPECT_EQ(*json::Marshal(stopped->Status()),
            R"({"minimumServer9":"9.0.1033","minimumServer10":"10.0.0033","running":false,)"
            R"("address":"127.0.0.1:1980","browsers":0,"activeJobs":0,"authorizing":false,"connections":[]})");
}

// ---------------------------------------------------------------------------
// Proxy

class BridgeProxyTest : public BridgeTest {
 protected:
  // A request through the run's current client.
  Result<net::Response> Fetch(const std::string& url) {
    // Read anew on each call, so a request after setProxy uses the new client. The optional is
    // dereferenced unchecked: call this only on a started bridge.
    std::optional<net::Client> client = bridge->viewForTesting().client;
    return client->Do(Context::Background(), {.url = url, .timeout = std::chrono::seconds(10)});
  }
};

TEST_F(BridgeProxyTest, TheSameProxyOnlyPersists) {
  MakeBridge({.Proxy = "http://127.0.0.1:1"});
  int persisted = 0;
  // The bridge is not started here. An unchanged proxy still calls persist, and its error comes
  // back as the result.
  EXPECT_TRUE(bridge->setProxy("http://127.0.0.1:1", [&] {
    ++persisted;
    return veltrin::Status{};
  }));
  auto failed = bridge->setProxy("http://127.0.0.1:1", [&] {
    ++persisted;
    return veltrin::Status(Fail("диск полон"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "диск полон");
  EXPECT_EQ(persisted, 2);
}

TEST_F(BridgeProxyTest, ABadProxyFailsBeforePersist) {
  StartBridge();
  bool persisted = false;
  auto s = bridge->setProxy("socks4://h:1", [&] {
    persisted = true;
    return veltrin::Status{};
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), net::ErrProxyScheme)) << s.error().Text();
  EXPECT_FALSE(persisted);
  // A refused proxy leaves the configuration as it was.
  EXPECT_EQ(bridge->currentConfig().Proxy, "");
}

TEST_F(BridgeProxyTest, AFailingPersistKeepsTheClientAndANewProxyCarriesTheNextRequest) {
  // An https server trusted only through the CA file, which is gone by the
  // time the proxy changes: the new client keeps the trust it started with.
  fakes::TestCA ca;
  fakes::TempDir dir;
  fakes::HttpServer server({.ca = &ca});
  server.Route("GET", "/ping",
               [](const fakes::RecordedRequest&) { return fakes::Reply{.status = 200, .body = "pong"}; });
  fakes::ConnectProxy proxy;
  const std::string caFile = ca.WriteCAFile(dir.path());
  StartBridge({.CAFile = caFile});
  std::filesystem::remove(caFile);

  auto failed = bridge->setProxy(proxy.URL(), [] { return veltrin::Status(Fail("не удалось сохранить настройки")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "не удалось сохранить настройки");
  // The server answers while the proxy's log stays empty, so the failed change left the direct
  // client in place.
  auto direct = Fetch(server.URL("/ping"));
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->body, "pong");
  EXPECT_TRUE(proxy.Log().empty());

  ASSERT_TRUE(bridge->setProxy(proxy.URL(), [] { return veltrin::Status{}; }));
  auto proxied = Fetch(server.URL("/ping"));
  ASSERT_TRUE(proxied) << proxied.error().Text();
  EXPECT_EQ(proxied->body, "pong");
  // Only the second request went through the proxy. For https it sees a CONNECT for the tunnel,
  // not the GET inside it.
  ASSERT_EQ(proxy.Log().size(), 1u);
  EXPECT_EQ(proxy.Log()[0].method, "CONNECT");
  EXPECT_EQ(bridge->currentConfig().Proxy, proxy.URL());
}

}  // namespace
}  // namespace veltrin::quillon::testing
