// The settings form's proxy check against real proxies and an FGIS on
// loopback: every verdict of the reply and failure tables, the TLS trust of
// an HTTPS proxy, the silent proxy's time-out and a cancelled call, and that
// the Desktop stays responsive and the password never shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "desktop/proxy_check.hpp"
#include "desktop/proxy_form_fixture.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/eventually.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/proxies.hpp"
#include "net/client.hpp"

namespace veltrin::quillon::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "p-SECRET-1";

class ProxyCheckTest : public ProxyFormTest {
 protected:
  std::string Verdict(const DesktopSettings& form, const Context& ctx = Context::Background()) {
    auto s = desktop->CheckProxy(ctx, form);
    return s ? "" : s.error().Text();
  }
};

TEST_F(ProxyCheckTest, VerdictsOfRepliesAndFailures) {
  fakes::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string unanswered = "Прокси-сервер 127.0.0.1:" + std::to_string(closed.port()) +
                                 " не отвечает. Проверьте адрес и порт прокси и что прокси-сервер запущен";
  fakes::ConnectProxy plain;
  fakes::ConnectProxy withAuth({.username = "u", .password = "right"});
  fakes::ConnectProxy refuse403({.refuse_status = 403});
  fakes::ConnectProxy refuse502({.refuse_status = 502});
  fakes::Socks5Proxy socks({.username = "u", .password = "right"});

  struct Case {
    std::string name;
    DesktopSettings form;
    int fgisStatus;
    std::string want;
  };
  auto off = Form("http", plain.port());
  off.ProxyEnabled = false;
  const std::string authOn = "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль";
  const std::string authOff =
      "Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль";
  // A gateway's failure names the proxy and FGIS and says what to check.
  auto gateway = [&](int port) {
    return "ФГИС недоступна через прокси (HTTP 502): прокси-сервер 127.0.0.1:" + std::to_string(port) +
           " не получил ответа от ФГИС " + net::ServerForText(fgis.Base()) +
           ". Проверьте, что прокси-сервер имеет выход в интернет и пропускает HTTPS-подключения к ФГИС, и повторите "
           "проверку позже";
  };
  const std::vector<Case> cases = {
      {"proxy off", off, 200, "Включите прокси для проверки"},
      {"FGIS 200", Form("http", plain.port()), 200, ""},
      {"FGIS 403 passes", Form("http", plain.port()), 403, ""},
      {"FGIS 302 passes", Form("http", plain.port()), 302, ""},
      {"FGIS 404", Form("http", plain.port()), 404,
       "ФГИС вернула HTTP 404 при проверке через прокси: прокси-сервер 127.0.0.1:" + std::to_string(plain.port()) +
           " пропускает подключения к ФГИС " + net::ServerForText(fgis.Base()) +
           ", но ФГИС ответила ошибкой. Повторите проверку позже"},
      {"FGIS 502", Form("http", plain.port()), 502, gateway(plain.port())},
      {"CONNECT 403", Form("http", refuse403.port()), 200,
       "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 403). Проверьте, что прокси-сервер 127.0.0.1:" +
           std::to_string(refuse403.port()) + " разрешает HTTPS-подключения к ФГИС " + net::ServerForText(fgis.Base()) +
           "; если их запрещают правила сети, попросите администратора сети разрешить их"},
      {"CONNECT 502", Form("http", refuse502.port()), 200, gateway(refuse502.port())},
      {"407, authentication off", Form("http", withAuth.port()), 200, authOff},
      {"407, authentication on", Form("http", withAuth.port(), "u", kSecret), 200, authOn},
      {"407 passed with the right password", Form("http", withAuth.port(), "u", "right"), 200, ""},
      {"SOCKS5 wants authentication, off", Form("socks5", socks.port()), 200,
       "Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин и пароль"},
      {"SOCKS5 wrong password", Form("socks5", socks.port(), "u", kSecret), 200,
       "Прокси SOCKS5 отклонил логин или пароль"},
      {"SOCKS5 right password", Form("socks5", socks.port(), "u", "right"), 200, ""},
      {"HTTP proxy takes no connection", Form("http", closed.port()), 200, unanswered},
      {"SOCKS5 proxy takes no connection", Form("socks5", closed.port()), 200, unanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fgis.SetAccountHead(c.fgisStatus);
    std::string got = Verdict(c.form);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find(kSecret), std::string::npos);
  }
  // Nothing reached any proxy while the form had it off; the form's
  // authentication off offers SOCKS5 "no authentication" alone.
  EXPECT_EQ(plain.Log().size(), 5u);
  auto log = socks.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].methods, (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(log[1].methods, (std::vector<uint8_t>{0x00, 0x02}));
  // The check saves nothing.
  EXPECT_FALSE(std::filesystem::exists(settingsFile()));
  EXPECT_TRUE(store.Secrets().empty());
}

TEST_F(ProxyCheckTest, HTTPSProxyIsTrustedThroughTheFormsCAFile) {
  fakes::ConnectProxy tls({.ca = &ca});
  auto form = Form("https", tls.port());
  EXPECT_EQ(Verdict(form), "");
  form.CAFile.clear();
  const std::string remedy =
      "Если сертификат выдан центром сертификации организации, укажите файл сертификата этого центра в настройках: "
      "«Доверенные сертификаты → Файл PEM»";
  // The HTTPS proxy's own certificate fails first: the proxy is named.
  EXPECT_EQ(Verdict(form), "Не удалось проверить TLS-сертификат прокси-сервера 127.0.0.1:" +
                               std::to_string(tls.port()) + ". " + remedy);
  // Through a plain proxy the tunnel opens and FGIS's certificate fails:
  // FGIS is named as the settings show a server.
  fakes::ConnectProxy plain;
  auto throughPlain = Form("http", plain.port());
  throughPlain.CAFile.clear();
  EXPECT_EQ(Verdict(throughPlain),
            "Не удалось проверить TLS-сертификат ФГИС " + net::ServerForText(fgis.Base()) + ". " + remedy);
  // The environment's CA file stands in for an empty one in the form.
  ::setenv("VELTRIN_SYNC_CA_FILE", caFile.c_str(), 1);
  EXPECT_EQ(Verdict(form), "");
  ::unsetenv("VELTRIN_SYNC_CA_FILE");
}

TEST_F(ProxyCheckTest, StoredPasswordServesWhenTheFormLeavesItEmpty) {
  fakes::ConnectProxy withAuth({.username = "u", .password = kSecret});
  auto form = Form("http", withAuth.port(), "u", kSecret);
  ASSERT_TRUE(desktop->SaveSettings(form));
  form.ProxyPassword.clear();
  EXPECT_EQ(Verdict(form), "");
  // Another user is another identity: nothing stored serves it.
  form.ProxyUsername = "v";
  EXPECT_EQ(Verdict(form), "Введите пароль прокси");
}

TEST_F(ProxyCheckTest, SilentProxyTimesOutWhileTheDesktopAnswersAndCancellationSaysSo) {
  fakes::ConnectProxy silent({.silent = true});
  auto form = Form("http", silent.port());

  // A cancelled call gives up at once with its own text.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto pending = std::async(std::launch::async, [&, ctx = ctx] { return Verdict(form, ctx); });
    EXPECT_TRUE(veltrin::testing::Eventually([&] { return silent.Accepted() >= 1; }, "the check's connection"));
    cancel();
    EXPECT_EQ(pending.get(), "Проверка прокси отменена");
  }

  auto start = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return Verdict(form); });
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return silent.Accepted() >= 2; }, "the second check's connection"));
  // Polls and saves go on while the check waits on the network.
  auto state = desktop->GetState();
  EXPECT_FALSE(state.Settings.ProxyEnabled);
  EXPECT_TRUE(desktop->SaveSettings(DesktopSettings{}));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  // The proxy that kept silent, the time waited and what to check.
  EXPECT_EQ(pending.get(),
            "Истекло время проверки ФГИС через прокси: прокси-сервер 127.0.0.1:" + std::to_string(silent.port()) +
                " не ответил за 10 с. Проверьте адрес и порт прокси и что прокси-сервер запущен и "
                "пропускает HTTPS-подключения, затем повторите проверку");
  EXPECT_GE(std::chrono::steady_clock::now() - start, proxyCheckTimeout - 500ms);
}

TEST(ProxyCheckVerdicts, StatusTable) {
  struct Case {
    int status;
    bool tunnel;
    bool auth;
    std::string want;
  };
  const std::vector<Case> cases = {
      {407, false, true, "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль"},
      {503, true, false, "ФГИС недоступна через прокси (HTTP 503)"},
      {504, false, false, "ФГИС недоступна через прокси (HTTP 504)"},
      {200, true, false, "Прокси отклонил HTTPS-подключение к ФГИС (HTTP 200)"},
      {401, false, false, ""},
      {405, false, false, ""},
      {399, false, false, ""},
      {400, false, false, "ФГИС вернула HTTP 400 при проверке через прокси"},
      {199, false, false, "ФГИС вернула HTTP 199 при проверке через прокси"},
  };
  for (const auto& c : cases) {
    auto s = proxyCheckHTTPStatus(c.status, c.tunnel, c.auth);
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.status << " tunnel " << c.tunnel;
  }
  EXPECT_FALSE(proxyCheckSOCKSAuthError(Error("other"), true));
}

}  // namespace
}  // namespace veltrin::quillon::testing
