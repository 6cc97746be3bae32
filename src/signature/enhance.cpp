/*
 * Prepares one POST with the signature in JSON, streams the answer into memory under a size limit
 * and accepts it only when the returned signature still matches the one sent. Both public ways in
 * end in enhanceWithClient, where an empty device token means the laboratory's own crypto server
 * and a non-empty one the relay. Settings and signature are checked before anything is sent, and
 * failures are sorted by how far the exchange got: cancelled, no head, refused status, broken
 * body, unusable reply.
 */
#include "signature/enhance.hpp"

#include <optional>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/device_token.hpp"
#include "core/json_codec.hpp"
#include "core/text.hpp"
#include "signature/cms_detached.hpp"

namespace veltrin::signature {

const Error ErrEnhancementRateLimited("служба усиления получила слишком много запросов. Повторите позже");
const Error ErrEnhancementUnreachable("служба усиления недоступна");

// The address rule shared with the time-stamp address (provider.cpp).
std::optional<std::string> normalizeHTTPSURL(std::string_view trimmed, std::size_t maxLength);

namespace {

constexpr std::string_view kTextBadURL = "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров";
constexpr std::string_view kTextBadCode = "проверьте код доступа к службе усиления";
constexpr std::string_view kTextMissing = "укажите адрес и код доступа к службе усиления";
constexpr std::string_view kTextNoDevice = "подключите архив на этом компьютере к серверу Veltrin";
constexpr std::string_view kTextNotBuilt = "не удалось подготовить запрос на усиление";
constexpr std::string_view kTextNoConnection = "не удалось связаться с КриптоСервером";
constexpr std::string_view kTextUnreadable = "не удалось прочитать ответ КриптоСервера";
constexpr std::string_view kTextBadFormat = "КриптоСервер вернул ответ в неподдерживаемом формате";
constexpr std::string_view kTextBadSignature = "КриптоСервер вернул некорректный файл подписи";

// Marks a reply refused at its head; its body is never read.
const Error errNotRead("reply not read");

// The same status is worded by who answered: 409 is a refused computer binding from the relay but
// a plain failure from a crypto server. 429 returns the shared constant itself, so a caller can
// recognise it with errors::Is.
Error StatusError(int status, bool relay) {
  auto generic = [&] { return Error(fmt::format("КриптоСервер не смог усилить подпись (HTTP {})", status)); };
  switch (status) {
    case 400: return relay ? Error("сервер Veltrin не принял запрос на усиление. Проверьте версию сервера") : generic();
    case 401:
    case 403:
      if (relay) {
        return errors::WithUserText(Error("сервер Veltrin не принял код доступа к архиву или этот компьютер"), "",
                                    std::string(kArchiveAccessRefusedRemedy));
      }
      return Error("КриптоСервер отклонил код доступа к усилению");
    case 404:
    case 405:
      return Error(relay ? "на сервере лаборатории требуется обновление Veltrin для усиления подписи"
                         : "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи");
    case 409: return relay ? Error("сервер Veltrin не подтвердил привязку архивного компьютера") : generic();
    case 429: return ErrEnhancementRateLimited;
    default: return generic();
  }
}

// The integer 1 written as an integer (not 1.0, not 1e0).
bool IsVersionOne(const json::Value& v) {
  const json::Number* n = v.AsNumber();
  return n != nullptr && n->Text() == "1";
}

// The "newSign" of a reply decoded strictly, or nullopt.
std::optional<std::string> DecodeReply(std::string_view body) {
  auto parsed = json::Parse(body, {.validateUTF8 = true});
  if (!parsed) return std::nullopt;
  const json::Object* obj = parsed->AsObject();
  if (obj == nullptr) return std::nullopt;
  std::optional<std::string> newSign;
  bool version = false;
  // Names are matched without letter case and an unknown name refuses the whole reply. A null
  // newSign is passed over without clearing a string read earlier, and a later string replaces an
  // earlier one. {"version":1,"newSign":null} therefore fails only at the final check.
  for (const auto& m : obj->Members()) {
    if (text::EqualFoldASCII(m.name, "version")) {
      if (!IsVersionOne(m.value)) return std::nullopt;
      version = true;
    } else if (text::EqualFoldASCII(m.name, "newSign")) {
      const std::string* s = m.value.AsString();
      if (s == nullptr) {
        if (!m.value.IsNull()) return std::nullopt;
        continue;
      }
      newSign = *s;
    } else {
      return std::nullopt;
    }
  }
  if (!version || !newSign || newSign->empty()) return std::nullopt;
  return newSign;
}

// The client of every custom-mode call: the system's roots, the
// environment's proxy. Made once; a failure to make it is kept and reported
// by every call.
const Result<enhancementClient>& SharedClient() {
  static const Result<enhancementClient> shared = []() -> Result<enhancementClient> {
    auto c = net::Client::New({});
    if (!c) return Fail(c.error());
    return enhancementClient{.http = *c};
  }();
  return shared;
}

}  // namespace

// The time limit of the base is not carried over: whatever it was, the copy gets 165 s.
enhancementClient relayClient(const enhancementClient& base) {
  return {.http = base.http, .timeout = std::chrono::seconds(165)};
}

// An empty address is accepted here so that the setting can be left blank; enhanceWithClient is
// what refuses it. Anything else must be HTTPS without a query and at most 2048 bytes after
// trimming.
Result<std::string> NormalizeEnhanceURL(std::string_view value) {
  std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.empty()) return std::string();
  auto url = normalizeHTTPSURL(trimmed, 2048);
  if (!url) return Fail(std::string(kTextBadURL));
  return *url;
}

Result<std::string> normalizeAccessCode(std::string_view value, std::size_t limit) {
  std::string_view trimmed = text::TrimSpace(value);
  if (trimmed.size() > limit) return Fail(std::string(kTextBadCode));
  for (char c : trimmed) {
    // The range leaves out blanks, control characters and DEL, so the code cannot break the header
    // line it is sent in. Bytes from 0x80 up fail as well, being negative where char is signed and
    // above 0x7E where it is not.
    if (c < 0x21 || c > 0x7E) return Fail(std::string(kTextBadCode));
  }
  return std::string(trimmed);
}

Result<std::string> NormalizeEnhanceAccessCode(std::string_view value) {
  return normalizeAccessCode(value, kMaxEnhanceAccessCode);
}

Result<std::string> enhanceWithClient(const Context& ctx, const enhancementClient& client, std::string_view endpoint,
                                      std::string_view code, std::string_view signature, std::string_view deviceToken) {
  // This one flag selects the length limit of the access code (4096 or 256 bytes), the two archive
  // headers and the wording of refused statuses.
  const bool relay = !deviceToken.empty();
  auto url = NormalizeEnhanceURL(endpoint);
  if (!url) return Fail(url.error());
  auto accessCode = normalizeAccessCode(code, relay ? kMaxRelayAccessCode : kMaxEnhanceAccessCode);
  if (!accessCode) return Fail(accessCode.error());
  // Both normalisers let an empty value through, so the missing setting has to be caught here.
  if (url->empty() || accessCode->empty()) return Fail(std::string(kTextMissing));
  // The decoded form is kept until the end, because the reply is compared with exactly what was
  // sent.
  auto sent = DetachedDER(signature);
  if (!sent) return Fail(sent.error());

  // Base64 has no quotes or backslashes, so the text needs no JSON escaping.
  std::string body = R"({"version":1,"signature":")" + base64::Encode(*sent) + "\"}";
  net::Request req{
      .method = "POST",
      .url = *url,
      .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Access-Code", *accessCode}},
      .body = std::move(body),
      .timeout = client.timeout};
  if (relay) {
    req.headers.emplace_back("X-Veltrin-Archive-Operation", "enhance");
    req.headers.emplace_back("X-Veltrin-Archive-Device-Token", std::string(deviceToken));
  }
  // Stays 0 until a head arrives, which the failure handling below relies on. The callback holds
  // it by reference, so it must not be called after this function returns.
  int status = 0;
  auto reply = std::make_shared<std::string>();
  req.streamBody = [&status, reply](const net::Response& head) -> Result<net::BodySink> {
    status = head.status;
    if (head.status != 200) return Fail(errNotRead);
    return net::BodySink([reply](std::string_view chunk) -> veltrin::Status {
      // Tested before appending, so the buffer never grows past the limit even when the last chunk
      // is large.
      if (reply->size() + chunk.size() > kMaxEnhanceReply) {
        return Fail(std::string(kTextUnreadable));
      }
      reply->append(chunk);
      return {};
    });
  };
  auto resp = client.http.Do(ctx, std::move(req));
  if (!resp) {
    // The caller's own cancellation or deadline comes first; otherwise it would be reported as a
    // failure of the service.
    if (auto err = ctx.Err()) return Fail(*err);
    // The marker is returned only after the head was seen, so the status is already set here.
    if (errors::Is(resp.error(), errNotRead)) return Fail(StatusError(status, relay));
    // The exchange's own time limit ran out (the caller's context is still
    // live): a service that accepts the connection and then holds back its
    // head, or drips its reply, would hold the next request just as long.
    const bool timedOut = errors::Is(resp.error(), ErrDeadlineExceeded);
    // With a 200 the head was accepted and the body failed: it was cut off, too long or too slow.
    // Only the slow case also counts as unreachable.
    if (status == 200) {
      if (!timedOut) return Fail(std::string(kTextUnreadable));
      return Fail(errors::Tagged(std::string(kTextUnreadable), {ErrEnhancementUnreachable}, {resp.error()}));
    }
    // No head came: the service was not reached. An untrusted certificate
    // or a proxy in the way is said as well.
    const auto* t = net::TransportFailure(resp.error());
    // A failure that is neither a transport failure with status 0 nor a timeout keeps the same
    // text but is not counted as unreachable, so callers do not take it for a dead service.
    const bool noHead = status == 0 && ((t && t->status == 0) || timedOut);
    std::string shown(kTextNoConnection);
    if (t && net::SaysItsOwnCause(*t)) shown = fmt::format("{}: {}", kTextNoConnection, errors::UserText(resp.error()));
    std::vector<Error> also;
    if (noHead) also.push_back(ErrEnhancementUnreachable);
    return Fail(errors::WithUserText(errors::Tagged(std::string(kTextNoConnection), std::move(also), {resp.error()}),
                                     std::move(shown)));
  }
  if (resp->status != 200) return Fail(StatusError(resp->status, relay));

  auto newSign = DecodeReply(*reply);
  if (!newSign) return Fail(std::string(kTextBadFormat));
  auto der = base64::Decode(*newSign);
  // Encoding again and comparing lets only the one standard spelling through. "QQ==" and "QR=="
  // can both decode to the byte 0x41, but only the first is what the encoder writes.
  if (!der || der->size() > kMaxSignatureDER || base64::Encode(*der) != *newSign) {
    return Fail(std::string(kTextBadSignature));
  }
  // The last gate: a well-formed signature that does not match the one sent is dropped, and the
  // caller gets the reason instead of the bytes.
  if (auto same = SameDetachedSigner(*sent, *der); !same) {
    return Fail(
        errors::WithCause(fmt::format("КриптоСервер изменил исходную подпись: {}", same.error().Text()), same.error()));
  }
  return std::move(*der);
}

Result<std::string> EnhanceRemote(const Context& ctx, std::string_view endpoint, std::string_view code,
                                  std::string_view signature) {
  const auto& client = SharedClient();
  if (!client) return Fail(errors::Wrap(client.error(), kTextNotBuilt));
  // The empty token selects the direct mode.
  return enhanceWithClient(ctx, *client, endpoint, code, signature, "");
}

Result<std::string> EnhanceAtVeltrin(const Context& ctx, const enhancementClient& base, std::string_view endpoint,
                                     std::string_view code, std::string_view deviceToken, std::string_view signature) {
  // Checked before the exchange, since enhanceWithClient looks only at whether the token is empty.
  if (!ValidDeviceToken(deviceToken)) return Fail(std::string(kTextNoDevice));
  // The token comes last here but before the signature in this function's own parameters. All of
  // them are string views, so a swap would still compile.
  return enhanceWithClient(ctx, relayClient(base), endpoint, code, signature, deviceToken);
}

Result<std::string> EnhanceAtVeltrin(const Context& ctx, std::string_view endpoint, std::string_view code,
                                     std::string_view deviceToken, std::string_view signature) {
  const auto& client = SharedClient();
  if (!client) return Fail(errors::Wrap(client.error(), kTextNotBuilt));
  return EnhanceAtVeltrin(ctx, *client, endpoint, code, deviceToken, signature);
}

}  // namespace veltrin::signature
