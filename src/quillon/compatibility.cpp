/*
 * Decides whether this tool and the connected Veltrin server may work together, and stores the
 * server's version in the session when they may. The check sends "system/sync", decodes the reply
 * strictly, then tests the server against the tool's built-in minimums and the tool against the
 * server's own requirement. The steps run from the most basic fact to the most specific, so the
 * user sees the first cause that applies. Session state changes only after every test has passed.
 */
#include <fmt/format.h>

#include <charconv>

#include "core/sentence.hpp"
#include "core/text.hpp"
#include "core/scope_guard.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

namespace {

// Divides the two server lines: versions below it are held to minimumVeltrin9, the rest to
// minimumVeltrin10.
constexpr std::string_view veltrin10 = "10.0.0";
constexpr std::string_view minimumVeltrin9 = "9.0.1033";
constexpr std::string_view minimumVeltrin10 = "10.0.0033";

constexpr auto handshakeTimeout = std::chrono::seconds(20);

// The reply of "system/sync". Member names match regardless of letter case
// (an exact match first); a member of the wrong kind makes it undecodable.
struct serverReply {
  bool ok = false;
  int64_t deltaV = 0;
  std::string version;
  // Null is kept apart from absence because they lead to different outcomes: a null requirement is
  // refused as incomplete, while a missing one falls back to the deltaV test.
  std::optional<json::Value> quillon;  // present, null included
};

// The member named `name`: exact first, then ignoring letter case.
const json::Value* recordMember(const Message& object, std::string_view name) {
  if (const json::Value* v = memberOf(object, name)) return v;
  const json::Value* found = nullptr;
  forEachMember(object, [&](std::string_view key, const json::Value& value) {
    // There is no early exit, so among several members that differ from the name only by case, the
    // last one visited wins.
    if (text::EqualFold(key, name)) found = &value;
  });
  return found;
}

Result<serverReply> readServerReply(const json::Value& value) {
  serverReply reply;
  // A null reply is not a decoding error. It yields the defaults, and with ok false the caller
  // reports that the server did not confirm its version.
  if (value.IsNull()) return reply;
  const Message* object = asObject(&value);
  if (!object) return Fail("ответ system/sync не является объектом");
  const auto wrongKind = [] { return Fail("ответ system/sync не совпадает с ожидаемым"); };
  if (const json::Value* v = recordMember(*object, "ok"); v && !isNull(v)) {
    auto b = asBool(v);
    if (!b) return wrongKind();
    reply.ok = *b;
  }
  if (const json::Value* v = recordMember(*object, "deltaV"); v && !isNull(v)) {
    const std::string* text = asNumberText(v);
    if (!text) return wrongKind();
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), reply.deltaV);
    // The whole number text must be consumed and fit in 64 bits: "3" is accepted, while "3.0" and
    // "3e0" stop early and make the reply undecodable.
    if (ec != std::errc() || ptr != text->data() + text->size()) return wrongKind();
  }
  if (const json::Value* v = recordMember(*object, "version"); v && !isNull(v)) {
    const std::string* s = asString(v);
    if (!s) return wrongKind();
    reply.version = *s;
  }
  if (const json::Value* v = recordMember(*object, "quillon")) reply.quillon = *v;
  return reply;
}

struct serverRequirement {
  std::string minimumVersion;
  // Unset means that the server did not say, which the caller refuses as incomplete; false is an
  // explicit rejection with a message of its own.
  std::optional<bool> compatible;
};

// The requirement, or nullopt when it cannot be read.
std::optional<serverRequirement> readRequirement(const json::Value& value) {
  serverRequirement req;
  // Null gives an empty requirement instead of nullopt. The caller refuses both, since compatible
  // is unset.
  if (isNull(&value)) return req;
  const Message* object = asObject(&value);
  if (!object) return std::nullopt;
  if (const json::Value* v = recordMember(*object, "minimumVersion"); v && !isNull(v)) {
    const std::string* s = asString(v);
    if (!s) return std::nullopt;
    req.minimumVersion = *s;
  }
  if (const json::Value* v = recordMember(*object, "compatible"); v && !isNull(v)) {
    auto b = asBool(v);
    if (!b) return std::nullopt;
    req.compatible = *b;
  }
  return req;
}

}  // namespace

// Runs in a fixed order: own version, request, server version, server minimum, server's
// requirement. Each later comparison relies on validVersion having accepted its operands earlier.
// A failure at any step returns a message for the user and leaves the stored versions as they
// were.
Status Session::checkCompatibility(const Context& ctx, std::string_view toolVersion) {
  // Our own version.
  if (!validVersion(toolVersion)) {
    return Fail("Не удалось определить версию Veltrin Quillon. Установите сборку с указанным номером версии");
  }

  // Ask the server.
  auto [syncCtx, cancel] = WithTimeout(ctx, handshakeTimeout);
  // Cancels the derived context on every return path, the early failures included.
  ScopeGuard cancelGuard{[&] { cancel(); }};
  auto body = objectValue({{"quillon", objectValue({{"version", textValue(toolVersion)}})}});
  std::optional<serverReply> reply;
  // The decoded reply leaves the callback through the captured optional, which stays empty if no
  // value was delivered.
  auto sent = Veltrin(syncCtx, "system/sync", &body, [&](json::Value value) -> Status {
    auto r = readServerReply(value);
    if (!r) return Fail(r.error());
    reply = std::move(*r);
    return {};
  });
  if (!sent) {
    const Error& err = sent.error();
    // Statuses with their own advice.
    if (const HTTPError* http = asHTTPError(err)) {
      switch (http->Status) {
        case 401: return Fail("Сеанс Veltrin истёк. Войдите в Veltrin и подключитесь снова");
        case 403: return Fail("Сервер Veltrin запретил проверку версии. Обратитесь к администратору");
        case 404:
          return Fail(fmt::format(
              "Проверка версии сервера Veltrin недоступна (HTTP 404). Проверьте адрес сервера. Нужна версия от {} "
              "для Veltrin 9 или от {} для Veltrin 10",
              minimumVeltrin9, minimumVeltrin10));
        case 503:
          // Only this one reason has advice of its own. A 503 without a body, or with another
          // reason, leaves the switch and gets the general text below.
          if (http->Body) {
            const std::string* reason = asString(memberOf(*http->Body, "reason"));
            if (reason && *reason == "QUILLON_POLICY_INVALID") {
              return Fail(
                  "Сервер Veltrin не смог прочитать настройку минимальной версии Quillon. Попросите администратора "
                  "проверить файл config/quillon-minimum.txt");
            }
          }
          break;
        default: break;
      }
    }
    // No answer in time.
    if (errors::Is(err, ErrDeadlineExceeded)) {
      return Fail("Сервер Veltrin не ответил вовремя. Проверьте подключение и повторите попытку");
    }
    // Anything else, with its cause. An untrusted certificate also names the
    // server as the page shows it and the remedy the settings offer.
    std::string text = text::JoinSentences("Не удалось проверить версию сервера Veltrin", err.Text());
    if (errors::Is(err, errServerCertificate)) {
      text += fmt::format(
          " {}. Если сертификат выдан центром сертификации организации, укажите файл сертификата этого центра в "
          "настройках: «Доверенные сертификаты → Файл PEM»",
          net::ServerForText(API));
    }
    return Fail(errors::WithCause(std::move(text), err));
  }

  // The server's own version. An empty reply leaves every member unset.
  serverReply r = reply.value_or(serverReply{});
  // An empty version is what a reply without that member leaves here, so it must be refused before
  // sessionVersion compares it.
  if (!r.ok || !validVersion(r.version)) {
    return Fail(fmt::format(
        "Сервер Veltrin не подтвердил свою версию. Попросите администратора проверить сервер. Нужна версия от {} "
        "для Veltrin 9 или от {} для Veltrin 10",
        minimumVeltrin9, minimumVeltrin10));
  }

  // The oldest server this tool works with.
  std::string_view required =
      sessionVersion(r.version) < sessionVersion(veltrin10) ? minimumVeltrin9 : minimumVeltrin10;
  // The minimum depends on the server's line, so a Veltrin 10 server cannot pass merely by being
  // newer than 9.0.1033.
  if (sessionVersion(r.version) < sessionVersion(required)) {
    return Fail(
        fmt::format("Сервер Veltrin {} устарел для Quillon {}. Попросите администратора обновить сервер до {} "
                    "или новее",
                    r.version, toolVersion, required));
  }

  // The server's requirement of this tool.
  std::string minimum;
  // When the member is present, deltaV is not consulted. When it is absent, deltaV must be at
  // least 3; a reply without deltaV has 0 and is refused, and an accepted one leaves the minimum
  // empty.
  if (r.quillon) {
    auto req = readRequirement(*r.quillon);
    if (!req || !req->compatible || !validVersion(req->minimumVersion)) {
      return Fail("Сервер Veltrin вернул неполные требования к Quillon. Обратитесь к администратору");
    }
    // Tested before the compatible flag, so a tool that is too old is told which version it needs
    // even when the server also sent false.
    if (sessionVersion(toolVersion) < sessionVersion(req->minimumVersion)) {
      return Fail(
          fmt::format("Установлена Quillon {}. Сервер Veltrin {} требует Quillon {} или новее. Откройте «О "
                      "программе» и проверьте обновления",
                      toolVersion, r.version, req->minimumVersion));
    }
    if (!*req->compatible) {
      return Fail(
          fmt::format("Сервер Veltrin {} отклонил подключение Quillon {}. Проверьте обновления в разделе «О "
                      "программе» или обратитесь к администратору",
                      r.version, toolVersion));
    }
    minimum = req->minimumVersion;
  } else if (r.deltaV < 3) {
    // Without a requirement the reply must be of the current format.
    return Fail("Сервер Veltrin не подтвердил формат ответа system/sync. Обратитесь к администратору");
  }

  // Accepted.
  MutexLock lock(stateMu_);
  // The lock is taken only now, so it is not held during the network request. Both values change
  // under it together, so a reader holding the lock sees a matching pair.
  serverVersion_ = r.version;
  minimumSyncVersion_ = std::move(minimum);
  return {};
}

}  // namespace veltrin::quillon
