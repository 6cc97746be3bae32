#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/closed_port.hpp"
#include "fakes/http_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"
#include "net/client.hpp"

namespace veltrin::net {
namespace {

TEST(ParseProxyURLTest, Table) {
  struct Case {
    std::string url;
    const Error* err;  // nullptr: accepted
    ProxyScheme scheme = ProxyScheme::kHttp;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
  } cases[] = {
      {"http://proxy.local:3128", nullptr, ProxyScheme::kHttp, "proxy.local", 3128},
      {"HTTPS://proxy.local/", nullptr, ProxyScheme::kHttps, "proxy.local", 443},
      {"http://proxy.local", nullptr, ProxyScheme::kHttp, "proxy.local", 80},
      {"socks5://10.0.0.1", nullptr, ProxyScheme::kSocks5, "10.0.0.1", 1080},
      {"socks5h://[::1]:9050", nullptr, ProxyScheme::kSocks5, "::1", 9050},
      {"http://us%3Aer:p%40ss:w@proxy.local:8080", nullptr, ProxyScheme::kHttp, "proxy.local", 8080, "us:er", "p@ss:w"},
      {"socks4://proxy.local:1080", &ErrProxyScheme},
      {"ftp://proxy.local", &ErrProxyScheme},
      {"http://proxy.local/path", &ErrBadProxyAddress},
      {"http://proxy.local/?q=1", &ErrBadProxyAddress},
      {"http://proxy.local/#f", &ErrBadProxyAddress},
      {"http://:8080", &ErrBadProxyAddress},
      {"http://proxy.local:99999", &ErrBadProxyAddress},
      {"proxy.local:8080", &ErrBadProxyAddress},
      {"not a url", &ErrBadProxyAddress},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyURL(c.url);
    if (c.err) {
      ASSERT_FALSE(p) << c.url;
      EXPECT_TRUE(errors::Is(p.error(), *c.err)) << c.url << ": " << p.error().Text();
      continue;
    }
    ASSERT_TRUE(p) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->scheme, c.scheme) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->username, c.user) << c.url;
    EXPECT_EQ(p->password, c.password) << c.url;
    EXPECT_EQ(p->Address().find('@'), std::string::npos) << c.url;
  }
  EXPECT_EQ(ErrProxyScheme.Text(), "укажите HTTP, HTTPS или SOCKS5 прокси");
}

// A TLS server behind the proxies, trusted through the extra CA file.
class ProxyTest : public ::testing::Test {
 protected:
  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::HttpServer server_{{.ca = &ca_}};
  void SetUp() override {
    server_.Route("GET", "/ok", [](auto&) { return fakes::Reply::Text(200, "through"); });
  }
  Client NewClient(Proxy proxy) {
    auto c = Client::New({.proxy = std::move(proxy), .extraCAFile = ca_.WriteCAFile(dir_.path())});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  Result<Response> Get(const Client& client, ConnectReplyHook hook = nullptr) {
    return client.Do(Context::Background(), {.url = server_.URL("/ok"), .onConnectReply = std::move(hook)});
  }
};

Proxy At(ProxyScheme scheme, uint16_t port, std::string user = "", std::string password = "") {
  return Proxy{.scheme = scheme,
               .host = "127.0.0.1",
               .port = port,
               .username = std::move(user),
               .password = std::move(password)};
}

const TransportError& Failed(const Result<Response>& r) {
  static const TransportError none;
  EXPECT_FALSE(r.has_value());
  if (r) return none;
  const auto* t = TransportFailure(r.error());
  EXPECT_NE(t, nullptr) << r.error().Text();
  return t ? *t : none;
}

// What people are told of a connection that cannot be made: the proxy's,
// named with its address, when a proxy is in use; the server's otherwise; an
// untrusted certificate as such. The server is named as the settings show an
// address (host and port), never by the request's path, query or user.
TEST_F(ProxyTest, ConnectionFailuresNameWhatDidNotAnswer) {
  fakes::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string port = std::to_string(closed.port());
  const std::string serverPort = std::to_string(server_.port());
  auto direct = Client::New({.proxyFromEnvironment = false});
  ASSERT_TRUE(direct);
  fakes::ConnectProxy refusing({.refuse_status = 403});
  fakes::ConnectProxy through;
  struct Case {
    std::string name;
    std::optional<Client> client;
    std::string url;
    Failure failure;
    bool proxyUnanswered;
    std::string shown;  // "" when only the absence of the path is checked
  };
  const std::string path = "/api/system/sys/backup?sid=1";
  std::vector<Case> cases = {
      {"refused", *direct, "https://user:secret@127.0.0.1:" + port + path, Failure::kConnect, false,
       "не удалось подключиться к серверу 127.0.0.1:" + port + ". Проверьте адрес сервера и подключение к сети."},
      {"plain http keeps its scheme", *direct, "http://127.0.0.1:" + port + path, Failure::kConnect, false,
       "не удалось подключиться к серверу http://127.0.0.1:" + port +
           ". Проверьте адрес сервера и подключение к сети."},
      {"untrusted", *direct, server_.URL(path), Failure::kCertificate, false,
       "сертификат сервера 127.0.0.1:" + serverPort +
           " не является доверенным. Проверьте адрес сервера; если сертификат выдан своим центром сертификации, "
           "установите его сертификат в системе."},
      {"proxy refuses the tunnel", NewClient(At(ProxyScheme::kHttp, refusing.port())), server_.URL(path),
       Failure::kProxyTunnel, false,
       "прокси-сервер не пропустил подключение к 127.0.0.1:" + serverPort +
           ". Проверьте настройки прокси-сервера и подключение к сети."},
      {"proxy cannot reach the server", NewClient(At(ProxyScheme::kHttp, through.port())),
       "https://127.0.0.1:" + port + path, Failure::kProxyTunnel, false, ""},
  };
  for (ProxyScheme scheme : {ProxyScheme::kHttp, ProxyScheme::kHttps, ProxyScheme::kSocks5}) {
    cases.push_back({"silent proxy", NewClient(At(scheme, closed.port())), server_.URL(path), Failure::kConnect, true,
                     "прокси-сервер 127.0.0.1:" + port +
                         " не отвечает. Проверьте адрес и порт прокси-сервера в настройках и что он запущен."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.client->Do(Context::Background(), {.url = c.url});
    EXPECT_EQ(Failed(r).failure, c.failure);
    EXPECT_EQ(Failed(r).proxyUnanswered, c.proxyUnanswered);
    if (r) continue;
    const std::string shown = errors::UserText(r.error());
    if (!c.shown.empty()) {
      EXPECT_EQ(shown, c.shown);
    }
    EXPECT_EQ(shown.find("/api"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
    EXPECT_TRUE(SaysItsOwnCause(Failed(r)) == (c.failure != Failure::kConnect || c.proxyUnanswered)) << shown;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(ServerForTextTest, HostAndPortAsTheFormsShowThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://lab.example/api/system/sys/backup", "lab.example"},
      {"HTTPS://lab.example:8443/", "lab.example:8443"},
      {"https://user:pw@[::1]:8443/a?b#c", "[::1]:8443"},
      {"http://lab.example:80/x", "http://lab.example:80"},
      {"https://lab.example", "lab.example"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ServerForText(url), shown) << url;
}

TEST_F(ProxyTest, ConnectWithBasicAuthenticationAndTheHookSeesTheReply) {
  fakes::ConnectProxy proxy({.username = "lab user", .password = "pa:ss"});
  std::vector<int> seen;
  auto resp =
      Get(NewClient(At(ProxyScheme::kHttp, proxy.port(), "lab user", "pa:ss")), [&](const ConnectReply& r) -> Status {
        seen.push_back(r.status);
        return {};
      });
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "through");
  ASSERT_TRUE(resp->connectReply);
  EXPECT_EQ(resp->connectReply->status, 200);
  EXPECT_EQ(seen, std::vector<int>{200});
  auto log = proxy.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].target, "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(log[0].proxy_authorization, "Basic bGFiIHVzZXI6cGE6c3M=");
}

// A read reuses its tunnel: the first reply on it is the server's, not a
// second CONNECT reply.
TEST_F(ProxyTest, ReadsReuseTheirTunnel) {
  fakes::ConnectProxy proxy;
  auto client = NewClient(At(ProxyScheme::kHttp, proxy.port()));
  for (int i = 0; i < 3; ++i) {
    auto resp = Get(client);
    ASSERT_TRUE(resp) << i << ": " << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "through");
    EXPECT_EQ(resp->connectReply.has_value(), i == 0) << i;
  }
  EXPECT_EQ(proxy.Tunnels(), 1u);
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(ProxyTest, PlainHttpGoesThroughTheProxyInAbsoluteForm) {
  fakes::ConnectProxy proxy({.username = "u", .password = "p"});
  fakes::HttpServer plain;
  plain.Route("POST", "/sync",
              [](const fakes::RecordedRequest& r) { return fakes::Reply::Text(200, "got " + r.body); });
  auto client = NewClient(At(ProxyScheme::kHttp, proxy.port(), "u", "p"));
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), {.method = "POST", .url = plain.URL("/sync?a=1"), .body = "x"});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, "got x");
  }
  auto log = proxy.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, plain.URL("/sync?a=1"));
  EXPECT_EQ(log[0].proxy_authorization, "Basic dTpw");
  auto seen = plain.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/sync?a=1");
  EXPECT_FALSE(seen[0].Header("Proxy-Authorization"));
}

TEST_F(ProxyTest, HttpsProxy) {
  fakes::ConnectProxy proxy({.ca = &ca_});
  auto resp = Get(NewClient(At(ProxyScheme::kHttps, proxy.port())));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "through");
  EXPECT_EQ(proxy.Tunnels(), 1u);

  // A proxy whose certificate is not trusted is a certificate failure too.
  fakes::TestCA stranger;
  fakes::ConnectProxy untrusted({.ca = &stranger});
  EXPECT_EQ(Failed(Get(NewClient(At(ProxyScheme::kHttps, untrusted.port())))).failure, Failure::kCertificate);
  EXPECT_EQ(untrusted.Log().size(), 0u);
}

TEST_F(ProxyTest, RefusedConnectIsATunnelFailureWithTheReply) {
  struct Case {
    fakes::ConnectProxyOptions options;
    std::string user, password;
    int status;
  } cases[] = {
      {{.refuse_status = 403}, "", "", 403},
      {{.refuse_status = 502}, "", "", 502},
      {{.username = "u", .password = "right"}, "", "", 407},
      {{.username = "u", .password = "right"}, "u", "wrong-secret", 407},
  };
  for (auto& c : cases) {
    fakes::ConnectProxy proxy(c.options);
    std::vector<int> seen;
    auto resp =
        Get(NewClient(At(ProxyScheme::kHttp, proxy.port(), c.user, c.password)), [&](const ConnectReply& r) -> Status {
          seen.push_back(r.status);
          return {};
        });
    const auto& t = Failed(resp);
    EXPECT_EQ(t.failure, Failure::kProxyTunnel) << c.status << ": " << resp.error().Text();
    ASSERT_TRUE(t.connectReply) << c.status;
    EXPECT_EQ(t.connectReply->status, c.status);
    if (c.status == 407) {
      EXPECT_EQ(HeaderValue(t.connectReply->headers, "proxy-authenticate"), "Basic realm=\"fake proxy\"");
    }
    EXPECT_EQ(seen, std::vector<int>{c.status});
    EXPECT_EQ(resp.error().Text().find("wrong-secret"), std::string::npos) << resp.error().Text();
    EXPECT_EQ(server_.RequestCount(), 0u);
  }
}

TEST_F(ProxyTest, HookErrorRefusesTheTunnel) {
  fakes::ConnectProxy proxy;
  const Error refused("tunnel not wanted");
  auto resp = Get(NewClient(At(ProxyScheme::kHttp, proxy.port())),
                  [&](const ConnectReply&) -> Status { return Fail(refused); });
  EXPECT_EQ(Failed(resp).failure, Failure::kProxyTunnel);
  EXPECT_TRUE(errors::Is(resp.error(), refused));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProxyTest, Socks5OffersOnlyTheAllowedMethods) {
  fakes::Socks5Proxy open;
  auto plain = Get(NewClient(At(ProxyScheme::kSocks5, open.port())));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->body, "through");
  fakes::Socks5Proxy guarded({.username = "user", .password = "secret"});
  auto authed = Get(NewClient(At(ProxyScheme::kSocks5, guarded.port(), "user", "secret")));
  ASSERT_TRUE(authed) << authed.error().Text();

  ASSERT_EQ(open.Log().size(), 1u);
  EXPECT_EQ(open.Log()[0].methods, (std::vector<uint8_t>{0x00}));
  ASSERT_EQ(guarded.Log().size(), 1u);
  auto g = guarded.Log()[0];
  EXPECT_EQ(g.methods, (std::vector<uint8_t>{0x00, 0x02}));
  EXPECT_EQ(g.username, "user");
  EXPECT_EQ(g.password, "secret");
  EXPECT_EQ(g.port, server_.port());
}

TEST_F(ProxyTest, Socks5RefusalsAreToldApart) {
  fakes::Socks5Proxy needs_auth({.username = "user", .password = "secret"});
  fakes::Socks5Proxy refusing({.reply_code = 0x05});
  fakes::Socks5Proxy not_allowed({.reply_code = 0x02});

  EXPECT_EQ(Failed(Get(NewClient(At(ProxyScheme::kSocks5, needs_auth.port())))).failure,
            Failure::kSocksNoAcceptableMethod);
  EXPECT_EQ(Failed(Get(NewClient(At(ProxyScheme::kSocks5, needs_auth.port(), "user", "wrong")))).failure,
            Failure::kSocksAuthRejected);
  auto refused = Get(NewClient(At(ProxyScheme::kSocks5, refusing.port())));
  EXPECT_EQ(Failed(refused).failure, Failure::kSocksRefused);
  EXPECT_EQ(Failed(refused).socksReply, 5);
  EXPECT_EQ(Failed(Get(NewClient(At(ProxyScheme::kSocks5, not_allowed.port())))).socksReply, 2);

  // A proxy that is not there is a connection failure, not a refusal.
  uint16_t closed_port = 0;
  {
    fakes::Socks5Proxy gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(Failed(Get(NewClient(At(ProxyScheme::kSocks5, closed_port)))).failure, Failure::kConnect);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvironmentProxyTest, UsedUnlessSwitchedOffOrExcluded) {
  // The names lead to a loopback server with a certificate for them; the
  // proxy answers every tunnel 502 without looking the target up.
  fakes::TempDir dir;
  fakes::TestCA ca;
  fakes::HttpServer site({.certificate = ca.Issue({.hosts = {"veltrin-test.invalid", "skip.invalid"}})});
  site.Route("GET", "/x", [](auto&) { return fakes::Reply::Text(200, "direct"); });
  fakes::ConnectProxy proxy({.refuse_status = 502});
  const std::string port = std::to_string(site.port());
  const std::string named = "https://veltrin-test.invalid:" + port + "/x";
  const std::string skipped = "https://skip.invalid:" + port + "/x";
  ClientOptions options{
      .extraCAFile = ca.WriteCAFile(dir.path()),
      .resolve = {"veltrin-test.invalid:" + port + ":127.0.0.1", "skip.invalid:" + port + ":127.0.0.1"}};

  ScopedEnv env;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(name, "");
  }
  env.Set("https_proxy", proxy.URL());
  env.Set("no_proxy", "skip.invalid");

  auto with_env = Client::New(options);
  ASSERT_TRUE(with_env) << with_env.error().Text();
  auto r1 = with_env->Do(Context::Background(), {.url = named});
  EXPECT_EQ(Failed(r1).failure, Failure::kProxyTunnel);
  ASSERT_EQ(proxy.Log().size(), 1u);
  EXPECT_EQ(proxy.Log()[0].target, "veltrin-test.invalid:" + port);
  EXPECT_EQ(proxy.Log()[0].status, 502);

  // Excluded host, loopback target, and the environment switched off: direct.
  auto excluded = with_env->Do(Context::Background(), {.url = skipped});
  ASSERT_TRUE(excluded) << excluded.error().Text();
  EXPECT_EQ(excluded->body, "direct");
  fakes::HttpServer local;
  EXPECT_TRUE(with_env->Do(Context::Background(), {.url = local.URL("/")}));
  options.proxyFromEnvironment = false;
  auto without = Client::New(options);
  ASSERT_TRUE(without);
  auto switched_off = without->Do(Context::Background(), {.url = named});
  ASSERT_TRUE(switched_off) << switched_off.error().Text();
  EXPECT_EQ(switched_off->body, "direct");
  EXPECT_EQ(proxy.Log().size(), 1u);
  EXPECT_EQ(site.RequestCount(), 2u);
  EXPECT_EQ(local.RequestCount(), 1u);

  env.Set("https_proxy", "socks4://127.0.0.1:1");
  auto bad = with_env->Do(Context::Background(), {.url = named});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrProxyScheme));
}

}  // namespace
}  // namespace veltrin::net
