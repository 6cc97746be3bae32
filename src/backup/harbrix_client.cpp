/*
 * Talks to the server's backup endpoint: each action is a JSON POST with the access code in a
 * header and, once a session is open, its ID in the body. post sends the request and turns
 * transport failures and statuses other than 200 into readable errors; jsonBody adds a time limit,
 * a size cap and the refusal check; the typed calls then compare the reply with what they asked.
 * getList has to succeed in opening a session before getFileHashes or plan, which accept only
 * replies that repeat its ID.
 */
#include "backup/harbrix_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/mutex.hpp"
#include "core/random.hpp"
#include "core/sentence.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "net/server_origin.hpp"
#include "zip/zip_format.hpp"

namespace veltrin::backup {

namespace {

// Optional, so that a missing "ok" differs from false: jsonBody refuses only an explicit false,
// while matches demands true.
struct envelope {
  std::optional<bool> ok;
};

// An absent finish is a protocol error to waitList, not a "not yet".
struct checkListReply {
  std::optional<bool> finish;
  std::optional<DatabaseBackup> databaseBackup;
};

struct hashesReply {
  receipt base;
  std::vector<manifestFile> files;
};

// The counts are optional so that a reply leaving them out can't pass for a plan of zero packs and
// files.
struct planReply {
  receipt base;
  std::string digest;
  std::optional<int64_t> batches;
  std::optional<int64_t> files;
};

}  // namespace
}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::envelope> {
  static constexpr auto fields = std::tuple{json::Field{"ok", &veltrin::backup::envelope::ok}};
};
template <>
struct veltrin::json::Record<veltrin::backup::checkListReply> {
  using T = veltrin::backup::checkListReply;
  static constexpr auto fields =
      std::tuple{json::Field{"finish", &T::finish}, json::Field{"databaseBackup", &T::databaseBackup}};
};
template <>
struct veltrin::json::Record<veltrin::backup::hashesReply> {
  using T = veltrin::backup::hashesReply;
  static constexpr auto fields = std::tuple{json::Embed{&T::base}, json::Field{"files", &T::files}};
};
template <>
struct veltrin::json::Record<veltrin::backup::planReply> {
  using T = veltrin::backup::planReply;
  static constexpr auto fields = std::tuple{json::Embed{&T::base}, json::Field{"digest", &T::digest},
                                            json::Field{"batches", &T::batches}, json::Field{"files", &T::files}};
};

namespace veltrin::backup {

// The reply's head arrived with status 200 and its body broke off: a read
// failure of the action, never a connection failure.
const Error errBodyBroken("тело ответа оборвалось");

namespace {

constexpr std::string_view kEndpointPath = "/api/system/sys/backup";

const Error errBuildRequest("не удалось сформировать запрос Harbrix Sync");

bool validSession(std::string_view sid) {
  return sid.size() == 16 && std::all_of(sid.begin(), sid.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

bool validDigest(std::string_view d) { return hex::IsLower(d, 64); }

// A header value must not carry bytes that end or fold the field.
bool validFieldValue(std::string_view v) {
  // Tab (0x09) and bytes from 0x80 up are let through. The cast matters: where char is signed,
  // those high bytes would be negative and fall under the first comparison.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

constexpr std::string_view kServerUnreachableRemedy =
    "Проверьте адрес сервера Veltrin в ключе установки, подключение к сети и что сервер Veltrin запущен.";

// What people can do about a reply of `code` that refused the request.
std::string statusRemedy(int code) {
  switch (code) {
    // The server refuses a wrong or revoked access code this way; the code
    // comes with the setup key, the only thing the form has of it.
    case 401:
    case 403:
      return "Проверьте ключ установки Harbrix: скопируйте его заново из Veltrin и сохраните в настройках сервера.";
    case 500:
      return "Сервер Veltrin сообщил о своей внутренней ошибке: повторите копирование позже, а если ошибка "
             "повторяется, сообщите администратору сервера Veltrin.";
    case 502:
    case 504:
      return "Шлюз или прокси-сервер на пути к серверу Veltrin не получил от него ответа: проверьте, что сервер "
             "Veltrin запущен, и повторите копирование позже.";
    case 503:
      return "Сервер Veltrin временно не принимает запросы (перегружен или обновляется): повторите копирование "
             "позже.";
    default:
      // Other 5xx codes, 507 for example, advise trying later; the rest, such as 404, point to the
      // address and the network.
      if (code >= 500)
        return "Повторите копирование позже; если ошибка повторяется, сообщите администратору сервера Veltrin.";
      return std::string(kServerUnreachableRemedy);
  }
}

Error httpStatus(std::string_view action, int code, std::string_view server) {
  // The payload lets later code find the status by type: finish reads it to decide on a second
  // attempt.
  Error err = errors::WithPayload(fmt::format("{}: сервер вернул HTTP {}", action, code),
                                  httpStatusError{std::string(action), code});
  // People read which server it was, as the setup key names it.
  return errors::WithUserText(err, fmt::format("{}: сервер Veltrin {} ответил HTTP {}", action, server, code),
                              statusRemedy(code));
}

// A reply that is not what the protocol says, shown with the server and
// what to check.
Error badReply(const Error& err, std::string_view action, std::string_view server) {
  return errors::WithUserText(
      err, fmt::format("{}: сервер Veltrin {} вернул ответ, который программа не может прочитать", action, server),
      "Проверьте, что адрес в ключе установки ведёт к серверу Veltrin и что он обновлён, и повторите копирование "
      "позже.");
}

Error readFailure(std::string_view action) {
  return errors::New(fmt::format("{}: не удалось прочитать ответ сервера", action));
}

Error refusedReply(std::string_view action) {
  return errors::New(fmt::format("{}: сервер отклонил запрос или вернул неверный ответ", action));
}

}  // namespace

Error client::replyFormatError(std::string_view action) const {
  return badReply(errors::New(fmt::format("{}: сервер вернул неверный формат ответа", action)), action,
                  net::ServerForText(endpoint_));
}

// Both DecodeConfigKey and newClient go through here, so an address accepted in a setup key is
// judged by the same rule when the client is built.
Result<std::string> parseServer(std::string_view address) {
  std::string s(text::TrimSpace(address));
  if (s.empty()) return Fail("укажите адрес сервера Veltrin");
  return net::StrictServerOrigin(std::move(s));
}

Result<client> newClient(net::Client http, std::string_view server, std::string accessCode) {
  // Trimming is only for the test; the code is sent as given.
  if (text::TrimSpace(accessCode).empty()) return Fail("укажите код доступа Harbrix Sync");
  auto origin = parseServer(server);
  if (!origin) return Fail(origin.error());
  return client(std::move(http), *origin + std::string(kEndpointPath), std::move(accessCode));
}

// Succeeds only with status 200. With onHead the body is streamed to the sink it returns; without
// it the body is collected in the response, up to bodyLimit.
Result<net::Response> client::post(const Context& ctx, std::string_view action, request req,
                                   std::function<Result<net::BodySink>(const net::Response&)> onHead,
                                   uint64_t bodyLimit) const {
  // Checked before anything is built or sent, as the code goes into a header as it stands.
  if (!validFieldValue(accessCode_)) return Fail(errBuildRequest);
  req.action = std::string(action);
  // Before getList has opened a session there is no ID, and the field stays unset.
  if (!session_.empty()) req.sid = session_;
  auto body = json::Marshal(req);
  if (!body) return Fail(errors::WithCause(errBuildRequest.Text(), body.error()));

  net::Request r{.method = "POST",
                 .url = endpoint_,
                 .headers = {{"Content-Type", "application/json"}, {"Access-Code", accessCode_}},
                 .body = std::move(*body)};
  // Where size_t is 32 bits wide, a larger limit is clamped instead of wrapping to a small one.
  r.bodyLimit = static_cast<size_t>(std::min<uint64_t>(bodyLimit, std::numeric_limits<size_t>::max()));
  const std::string server = net::ServerForText(endpoint_);
  if (onHead) {
    std::string name(action);
    r.streamBody = [name, server, onHead](const net::Response& head) -> Result<net::BodySink> {
      // The status has to be judged here, before the caller's sink exists, or the body of an error
      // reply would be streamed as data.
      if (head.status != 200) return Fail(httpStatus(name, head.status, server));
      return onHead(head);
    };
  }
  const auto started = std::chrono::steady_clock::now();
  auto resp = http_.Do(ctx, std::move(r));
  if (!resp) {
    // A caller that cancelled or ran out of time gets that reason, not the transport failure that
    // came with it.
    if (auto ended = ctx.Err()) return Fail(*ended);
    const Error& err = resp.error();
    const auto* t = net::TransportFailure(err);
    if (!t) return Fail(err);  // refused head, the caller's sink
    // A non-zero status means the head had arrived. A code other than 200 is then reported as
    // usual, although the body broke off; with 200 the error is tagged errBodyBroken, which
    // jsonBody looks for.
    if (t->status != 0) {
      if (t->status != 200) return Fail(httpStatus(action, t->status, server));
      return Fail(errors::Tagged(errBodyBroken.Text(), {errBodyBroken}, {err}));
    }
    if (t->failure == net::Failure::kBadRequest) return Fail(errors::WithCause(errBuildRequest.Text(), err));
    // The wait is rounded to the nearest second and shown as at least one: 2,600 ms gives (2600 +
    // 500) / 1000 = 3, and 300 ms gives 0, raised to 1.
    if (t->failure == net::Failure::kTimeout) {
      // The server as the setup key names it and how long it was waited for.
      const auto waited = std::max<int64_t>(
          1,
          (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() +
           500) /
              1000);
      return Fail(errors::WithUserText(
          errors::WithCause(fmt::format("{}: истекло время ожидания сервера", action), err),
          fmt::format("{}: сервер Veltrin {} не ответил за {} с", action, net::ServerForText(endpoint_), waited),
          std::string(kServerUnreachableRemedy)));
    }
    Error unreachable = errors::WithCause(fmt::format("{}: не удалось соединиться с сервером Veltrin", action), err);
    // An untrusted certificate or a proxy in the way is said as such (with
    // the server named as the form shows it), not as a server that cannot
    // be reached.
    if (net::SaysItsOwnCause(*t)) {
      return Fail(errors::WithUserText(unreachable, fmt::format("{}: {}", action, errors::UserText(err))));
    }
    return Fail(errors::WithUserText(unreachable,
                                     fmt::format("{}: не удалось соединиться с сервером Veltrin {}", action, server),
                                     std::string(kServerUnreachableRemedy)));
  }
  if (resp->status != 200) return Fail(httpStatus(action, resp->status, server));
  return resp;
}

Error client::ownLimit(const Error& err, const Context& ctx, std::string_view action,
                       std::chrono::milliseconds limit) const {
  // Rewords the error only if the deadline was the call's own: when ctx itself has ended, the time
  // ran out for the caller, and naming this limit would mislead.
  if (!errors::Is(err, ErrDeadlineExceeded) || ctx.Err()) return err;
  return errors::WithUserText(err,
                              fmt::format("{}: сервер Veltrin {} не ответил за {}", action,
                                          net::ServerForText(endpoint_), text::WaitedFor(limit)),
                              std::string(kServerUnreachableRemedy));
}

Result<std::string> client::jsonBody(const Context& ctx, std::string_view action, request req) const {
  auto [jctx, cancel] = WithTimeout(ctx, limits.json);
  // One byte above the limit lets a reply of exactly kJSONReplyLimit pass, while a longer one
  // shows up as too large or truncated.
  auto resp = post(jctx, action, std::move(req), {}, kJSONReplyLimit + 1);
  cancel();
  if (!resp) {
    if (errors::Is(resp.error(), errBodyBroken)) {
      return Fail(
          badReply(errors::WithCause(readFailure(action).Text(), resp.error()), action, net::ServerForText(endpoint_)));
    }
    // Takes the caller's ctx, not jctx, since ownLimit has to tell the two deadlines apart.
    return Fail(ownLimit(resp.error(), ctx, action, limits.json));
  }
  const std::string server = net::ServerForText(endpoint_);
  if (resp->truncated || resp->body.size() > kJSONReplyLimit)
    return Fail(badReply(readFailure(action), action, server));
  envelope env;
  // This first parse looks at "ok" alone. A reply without the field passes, and the calls that
  // depend on it test for it in their own record.
  if (!json::Unmarshal(resp->body, env) || (env.ok && !*env.ok)) {
    return Fail(badReply(refusedReply(action), action, server));
  }
  return std::move(resp->body);
}

namespace {

// An absent "ok" fails here, and so does a reply carrying another session's ID.
bool matches(const receipt& r, const std::string& session) { return r.ok && *r.ok && r.syncV == 2 && r.sid == session; }

}  // namespace

Result<listReceipt> client::getList(const Context& ctx, bool forceFreshDump) {
  request req;
  req.syncV = 2;
  req.forceFreshDump = forceFreshDump;
  listReceipt reply;
  if (auto s = json(ctx, "getList", reply, std::move(req)); !s) return Fail(s.error());
  // Tested before session_ is set, so a malformed ID is never stored or sent back.
  if (reply.base.syncV != 2 || !validSession(reply.base.sid)) return Fail("сервер не подтвердил Harbrix Sync версии 2");
  // The session is open from here on, also when the echo below is refused:
  // the run closes it with finish "failed".
  session_ = reply.base.sid;
  if (forceFreshDump) {
    // Anything but the boolean true means the server didn't take up the request, and going on
    // could copy an old dump as if it were fresh.
    const bool* b = reply.forceFreshDump.AsBool();
    if (!b || !*b) {
      return Fail("сервер не поддерживает принудительное создание свежей копии БД. Обновите сервер Veltrin");
    }
  }
  return reply;
}

Result<std::optional<DatabaseBackup>> client::waitList(const Context& ctx) const {
  // One limit spans all the polls; each request inside also has its own JSON limit.
  auto [wctx, cancel] = WithTimeout(ctx, limits.waitLimit);
  auto next = Context::Clock::now();
  for (;;) {
    checkListReply reply;
    if (auto s = json(wctx, "checkList", reply, {}); !s) {
      cancel();
      return Fail(s.error());
    }
    if (!reply.finish) {
      cancel();
      return Fail("сервер не сообщил состояние списка файлов");
    }
    if (*reply.finish) {
      cancel();
      return reply.databaseBackup;
    }
    // Polls follow a fixed schedule, not a pause after each reply. With a tick of 2 s, a reply
    // after 0.5 s is followed by a wait of 1.5 s; after one that took 5 s the next poll comes at
    // once, and moving next up to now keeps the missed ticks from causing a burst.
    next += limits.waitTick;
    if (auto now = Context::Clock::now(); next < now) next = now;
    // True means the context ended during the wait, which is why Err() can be dereferenced below.
    if (wctx.WaitUntil(next)) {
      auto err = *wctx.Err();
      cancel();
      // Separates the waiting limit from the caller's own cancellation or deadline, which is
      // returned unchanged.
      if (errors::Is(err, ErrDeadlineExceeded) && !ctx.Err()) {
        return Fail(errors::WithUserText(
            err,
            fmt::format("сервер Veltrin {} не подготовил список файлов за {}", net::ServerForText(endpoint_),
                        text::WaitedFor(limits.waitLimit)),
            "Повторите копирование позже; если список снова не будет готов, сообщите администратору сервера "
            "Veltrin."));
      }
      return Fail(err);
    }
  }
}

// Starts a thread and returns the function that stops it. The function and its copies share one
// task; if none is ever called, the task's destructor stops the thread when the last copy goes.
std::function<void()> client::keepAlive(const Context& ctx, std::chrono::milliseconds interval) const {
  struct task {
    CancelFunc cancel;
    Mutex mu;  // serialises stop
    std::thread thread VELTRIN_GUARDED_BY(mu);
    ~task() {
      // Cancelling has to come before the join, or the join would wait for a loop that has no
      // other way to end.
      cancel();
      if (thread.joinable()) thread.join();
    }
  };
  auto [kctx, cancel] = WithCancel(ctx);
  auto t = std::make_shared<task>();
  t->cancel = cancel;
  MutexLock lock(t->mu);
  // Works on copies of the client and context, so the thread doesn't depend on the caller's
  // objects. It doesn't capture the task either: a thread holding its own task would keep the
  // destructor from ever running on its behalf.
  t->thread = std::thread([shared = *this, kctx = kctx, interval] {
    auto next = Context::Clock::now();
    for (;;) {
      // Added before the first wait, so the first call comes after a full interval, not at once.
      next += interval;
      if (auto now = Context::Clock::now(); next < now) next = now;
      if (kctx.WaitUntil(next)) return;
      // Only keeps the session alive; a failure shows on the next real call.
      checkListReply ignored;
      (void)shared.json(kctx, "checkList", ignored, {});
    }
  });
  // Can be called again: the second time the thread is no longer joinable. A concurrent caller
  // waits on the mutex until the join is done.
  return [t] {
    MutexLock lock(t->mu);
    t->cancel();
    if (t->thread.joinable()) t->thread.join();
  };
}

Result<std::vector<manifestFile>> client::getFileHashes(const Context& ctx, const std::vector<fileItem>& items) const {
  request req;
  req.items = items;
  hashesReply reply;
  if (auto s = json(ctx, "getFileHashes", reply, std::move(req)); !s) return Fail(s.error());
  // The equal count is what makes indexing reply.files by the positions of items valid below.
  if (!matches(reply.base, session_) || reply.files.size() != items.size()) {
    return Fail("сервер не подтвердил список контрольных сумм файлов");
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& f = reply.files[i];
    // Entries must come back in the order asked for, with the same size and time. One difference
    // refuses the whole batch, and copyList relies on this when it queues files straight from the
    // manifest.
    if (f.path != items[i].path || f.size != items[i].size || f.mtime != items[i].mtime || !validDigest(f.sha256)) {
      return Fail("контрольные суммы не соответствуют запрошенному списку файлов");
    }
  }
  return std::move(reply.files);
}

Status client::plan(const Context& ctx, int64_t packs, int64_t files, const std::string& digest) const {
  request req;
  req.batches = packs;
  req.files = files;
  req.digest = digest;
  planReply reply;
  if (auto s = json(ctx, "plan", reply, std::move(req)); !s) return s;
  // An empty optional differs from every number, so a reply without counts is refused even for a
  // plan of zero files.
  if (!matches(reply.base, session_) || reply.digest != digest || reply.batches != packs || reply.files != files) {
    return Fail("сервер не подтвердил план копирования");
  }
  return {};
}

// The receipt is returned next to the status, also when the call failed; its contents count only
// on success.
std::pair<finishReceipt, Status> client::finish(const Context& ctx, std::string_view clientResult) const {
  request req;
  req.clientResult = std::string(clientResult);
  finishReceipt reply;
  Status s = json(ctx, "finish", reply, req);
  // Tries once more, and only after 500, 502, 503 or 504. A 401 or a failed connection isn't
  // repeated, nor is anything once the context has ended. req is passed by copy, so it is still
  // whole for the second call.
  if (!s && !ctx.Done()) {
    if (const auto* h = errors::As<httpStatusError>(s.error());
        h && (h->code == 500 || h->code == 502 || h->code == 503 || h->code == 504)) {
      // Clears whatever the first attempt may have filled in, so the two replies can't mix.
      reply = finishReceipt{};
      s = json(ctx, "finish", reply, req);
    }
  }
  return {std::move(reply), std::move(s)};
}

// Sends a single "check" without opening a session, so there is nothing to finish afterwards.
Status CheckConnection(const Context& ctx, std::string_view server, const std::string& accessCode,
                       const net::ClientOptions& options, const timeLimits& limits) {
  auto http = net::Client::New(options);
  if (!http) return Fail(http.error());
  auto c = newClient(std::move(*http), server, accessCode);
  if (!c) return Fail(c.error());
  // Needed before the call, as jsonBody takes its own limit from the client.
  c->limits = limits;
  auto [cctx, cancel] = WithTimeout(ctx, limits.check);
  receipt reply;
  Status s = c->json(cctx, "check", reply, {});
  cancel();
  if (!s) return Fail(c->ownLimit(s.error(), ctx, "check", limits.check));
  // The version is tested along with "ok": a server that grants access but speaks another version
  // can't serve a copy.
  if (!reply.ok || !*reply.ok || reply.syncV != 2) return Fail("сервер не подтвердил доступ к Harbrix Sync версии 2");
  return {};
}

Status CheckConnection(const Context& ctx, std::string_view server, const std::string& accessCode) {
  return CheckConnection(ctx, server, accessCode, net::ClientOptions{}, timeLimits{});
}

std::string protocolDigestOf(std::string_view text) { return sha256::Hex(text); }

}  // namespace veltrin::backup
