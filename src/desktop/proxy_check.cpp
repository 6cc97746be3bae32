// Desktop::CheckProxy: the settings form's proxy as typed, tried with a client
// of its own. The Desktop lock is held only while the proxy's address with
// its credentials is made (which may read the credential store); the network
// part runs without it, so page polls and saves go on meanwhile.
#include "desktop/proxy_check.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "desktop/desktop.hpp"
#include "core/scope_guard.hpp"
#include "net/client.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kProxyOff[] = "Включите прокси для проверки";
constexpr char kNoTarget[] = "Не указан HTTPS-адрес ФГИС для проверки прокси";
constexpr char kNoRequest[] = "Не удалось подготовить проверку прокси";
constexpr char kTimedOut[] = "Истекло время проверки ФГИС через прокси";
constexpr char kCancelled[] = "Проверка прокси отменена";
constexpr char kCertificateRemedy[] =
    "Если сертификат выдан центром сертификации организации, укажите файл сертификата этого центра в настройках: "
    "«Доверенные сертификаты → Файл PEM»";
constexpr char kNoConnection[] = "Не удалось установить HTTPS-соединение с ФГИС через прокси";

constexpr char kAccountRoute[] = "lk/api/account";

// Closes the client's kept-alive connections on every way out.
struct idleCloser {
  const net::Client& client;
  ~idleCloser() { client.CloseIdleConnections(); }
};

}  // namespace

Status proxyCheckHTTPStatus(int status, bool tunnel, bool withAuth, std::string_view proxy, std::string_view fgis) {
  if (status == 407) {
    if (withAuth) return Fail("Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
    return Fail("Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль");
  }
  if (status == 502 || status == 503 || status == 504) {
    std::string head = fmt::format("ФГИС недоступна через прокси (HTTP {})", status);
    if (proxy.empty() || fgis.empty()) return Fail(std::move(head));
    // The gateway's answer: which side it could not reach, and what to check.
    const std::string why = status == 503
                                ? fmt::format("прокси-сервер {} сообщил, что ФГИС {} сейчас недоступна", proxy, fgis)
                            : status == 504 ? fmt::format("прокси-сервер {} не дождался ответа ФГИС {}", proxy, fgis)
                                            : fmt::format("прокси-сервер {} не получил ответа от ФГИС {}", proxy, fgis);
    return Fail(
        fmt::format("{}: {}. Проверьте, что прокси-сервер имеет выход в интернет и пропускает "
                    "HTTPS-подключения к ФГИС, и повторите проверку позже",
                    head, why));
  }
  if (tunnel) {
    std::string head = fmt::format("Прокси отклонил HTTPS-подключение к ФГИС (HTTP {})", status);
    if (proxy.empty() || fgis.empty()) return Fail(std::move(head));
    return Fail(
        fmt::format("{}. Проверьте, что прокси-сервер {} разрешает HTTPS-подключения к ФГИС {}; если их "
                    "запрещают правила сети, попросите администратора сети разрешить их",
                    head, proxy, fgis));
  }
  if ((status >= 200 && status <= 399) || status == 401 || status == 403 || status == 405) return {};
  std::string head = fmt::format("ФГИС вернула HTTP {} при проверке через прокси", status);
  if (proxy.empty() || fgis.empty()) return Fail(std::move(head));
  // The proxy let the check through: what is left is FGIS's own answer.
  return Fail(
      fmt::format("{}: прокси-сервер {} пропускает подключения к ФГИС {}, но ФГИС ответила ошибкой. "
                  "Повторите проверку позже",
                  head, proxy, fgis));
}

std::optional<Error> proxyCheckSOCKSAuthError(const Error& err, bool withAuth) {
  const net::TransportError* t = net::TransportFailure(err);
  if (!t) return std::nullopt;
  if (t->failure == net::Failure::kSocksNoAcceptableMethod) {
    if (withAuth) return Error("Прокси SOCKS5 отклонил предложенные способы авторизации");
    return Error("Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин и пароль");
  }
  if (t->failure == net::Failure::kSocksAuthRejected) return Error("Прокси SOCKS5 отклонил логин или пароль");
  return std::nullopt;
}

static std::string proxyCheckCertificateText(const DesktopSettings& form, std::string_view target,
                                             const net::TransportError& failure) {
  // An HTTPS proxy is met first: without its CONNECT reply the tunnel never
  // opened, so the certificate refused was the proxy's own.
  if (normalizeProxyProtocol(form.ProxyProtocol) == "https" && !failure.connectReply) {
    const bool v6 = form.ProxyHost.find(':') != std::string::npos;
    return fmt::format("Не удалось проверить TLS-сертификат прокси-сервера {}{}{}:{}. {}", v6 ? "[" : "",
                       form.ProxyHost, v6 ? "]" : "", form.ProxyPort, kCertificateRemedy);
  }
  return fmt::format("Не удалось проверить TLS-сертификат ФГИС {}. {}", net::ServerForText(target), kCertificateRemedy);
}

Status Desktop::CheckProxy(const Context& ctx, const DesktopSettings& page) {
  if (!page.ProxyEnabled) return Fail(kProxyOff);
  DesktopSettings form = page;
  form.AllowedOrigins.reset();
  form.secretRef.clear();
  if (auto s = form.normalize(); !s) return s;

  // The stored password is read before the lock (the store may wait for
  // the user); the lock is held only while the address is made.
  auto address = withProxySecret(&form, [&](const proxySecretRead& stored) VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
    return authenticatedProxy(form, stored);
  });
  if (!address) return Fail(address.error());
  std::string proxy = std::move(*address);

  const std::string base = bridgeFGISBase(bridge_->currentConfig());
  auto target = endpoint(base, kAccountRoute);
  if (!target || !target->starts_with("https://")) return Fail(kNoTarget);

  BridgeConfig config;
  config.Proxy = std::move(proxy);
  config.CAFile = form.CAFile;
  if (config.CAFile.empty()) {
    if (const char* env = std::getenv("VELTRIN_SYNC_CA_FILE")) config.CAFile = env;
  }
  config.DisableProxyFromEnvironment = true;
  auto client = newBridgeClient(config);
  if (!client) return Fail(client.error());
  idleCloser closer{*client};

  auto [checkCtx, release] = WithTimeout(ctx, proxyCheckTimeout);
  ScopeGuard releaseOnExit{[&] { release(); }};

  // The proxy and FGIS as the form and the settings show them.
  const bool v6 = form.ProxyHost.find(':') != std::string::npos;
  const std::string proxyShown = fmt::format("{}{}{}:{}", v6 ? "[" : "", form.ProxyHost, v6 ? "]" : "", form.ProxyPort);
  const std::string fgisShown = net::ServerForText(*target);

  net::Request req;
  req.method = "HEAD";
  req.url = *target;
  auto tunnelAnswered = std::make_shared<std::atomic<bool>>(false);
  req.onConnectReply = [tunnelAnswered](const net::ConnectReply& reply) -> Status {
    tunnelAnswered->store(true);
    if (reply.status != 200) return Fail(newHTTPError(reply.status));
    return {};
  };
  const auto started = std::chrono::steady_clock::now();
  auto reply = client->Do(checkCtx, std::move(req));
  if (reply) return proxyCheckHTTPStatus(reply->status, false, form.ProxyAuth, proxyShown, fgisShown);

  const Error& err = reply.error();
  const net::TransportError* t = net::TransportFailure(err);
  if (t && t->failure == net::Failure::kBadRequest) return Fail(kNoRequest);
  if (t && t->failure == net::Failure::kProxyTunnel) {
    if (const HTTPError* refused = asHTTPError(err)) {
      return proxyCheckHTTPStatus(refused->Status, true, form.ProxyAuth, proxyShown, fgisShown);
    }
  }
  const bool ownDeadline = !ctx.Done() && checkCtx.Done();
  if (ownDeadline || (t && t->failure == net::Failure::kTimeout)) {
    // How long it waited, in whole seconds, and who kept silent: a proxy
    // that never answered the tunnel request, or FGIS behind it.
    const auto waited = std::max<int64_t>(
        1, (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() +
            500) /
               1000);
    const std::string silent =
        normalizeProxyProtocol(form.ProxyProtocol) != "socks5" && !tunnelAnswered->load()
            ? fmt::format(
                  "прокси-сервер {} не ответил за {} с. Проверьте адрес и порт прокси и что прокси-сервер "
                  "запущен и пропускает HTTPS-подключения, затем повторите проверку",
                  proxyShown, waited)
            : fmt::format(
                  "ФГИС {} не ответила через прокси-сервер {} за {} с. Проверьте, что прокси-сервер имеет "
                  "выход в интернет и пропускает HTTPS-подключения к ФГИС, и повторите проверку позже",
                  fgisShown, proxyShown, waited);
    return Fail(fmt::format("{}: {}", kTimedOut, silent));
  }
  if (ctx.Done()) return Fail(kCancelled);
  if (t && t->failure == net::Failure::kCertificate) return Fail(proxyCheckCertificateText(form, *target, *t));
  if (t && t->proxyUnanswered) {
    return Fail(fmt::format("Прокси-сервер {} не отвечает. Проверьте адрес и порт прокси и что прокси-сервер запущен",
                            proxyShown));
  }
  if (normalizeProxyProtocol(form.ProxyProtocol) == "socks5") {
    if (auto verdict = proxyCheckSOCKSAuthError(err, form.ProxyAuth)) return Fail(*verdict);
  }
  // What broke, with the server it concerns and what to check.
  if (t) return Fail(fmt::format("{}: {}", kNoConnection, errors::UserText(err)));
  return Fail(kNoConnection);
}

}  // namespace veltrin::quillon
