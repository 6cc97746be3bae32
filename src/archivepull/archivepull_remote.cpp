/*
 * Speaks to the archive endpoint of a Veltrin server over HTTP POST: reports this computer, reads
 * the register page by page and downloads package ZIPs into temporary files without a name.
 * newRemote checks the settings and builds a remoteArchive; heartbeat, list and download then send
 * JSON requests through post, each under its own time limit, and check what comes back. post
 * judges the reply by its head, so a body is read only for status 200, into memory or into a sink
 * of the caller. Errors carry the HTTP status for code and a separate text and remedy for people.
 * removeStaleDownloads clears what interrupted runs left in the private download folder.
 */
#include "archivepull/archivepull_remote.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/device_token.hpp"
#include "core/sentence.hpp"
#include "core/text.hpp"
#include "net/server_origin.hpp"
#include "core/time.hpp"
#include "web/media_type.hpp"

// Only `action` is not OmitEmpty, since each request names one. The rest belong to particular
// actions: `after` to list, `id` and `version` to download, `deviceV` and `computerName` to
// heartbeat.
template <>
struct veltrin::json::Record<veltrin::archivepull::request> {
  using T = veltrin::archivepull::request;
  static constexpr auto fields = std::tuple{
      json::Field{"action", &T::action},
      json::Field{"after", &T::after, json::OmitEmpty},
      json::Field{"id", &T::id, json::OmitEmpty},
      json::Field{"version", &T::version, json::OmitEmpty},
      json::Field{"deviceV", &T::deviceV, json::OmitEmpty},
      json::Field{"computerName", &T::computerName, json::OmitEmpty},
  };
};

// deviceRequest accepts a reply only when `ok` is true; `deviceV` and `receivedAt` are left for
// heartbeat to check.
template <>
struct veltrin::json::Record<veltrin::archivepull::deviceReply> {
  using T = veltrin::archivepull::deviceReply;
  static constexpr auto fields = std::tuple{
      json::Field{"ok", &T::ok},
      json::Field{"deviceV", &T::deviceV},
      json::Field{"receivedAt", &T::receivedAt},
  };
};

// One row type serves both lists of a page. checkPage demands `number` of an available row, and
// `reason` of an unavailable one whose version is 0.
template <>
struct veltrin::json::Record<veltrin::archivepull::archiveItem> {
  using T = veltrin::archivepull::archiveItem;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},         json::Field{"version", &T::version},
      json::Field{"number", &T::number}, json::Field{"acknowledgedVersion", &T::acknowledgedVersion},
      json::Field{"reason", &T::reason},
  };
};

template <>
struct veltrin::json::Record<veltrin::archivepull::listPage> {
  using T = veltrin::archivepull::listPage;
  // checkPage tests `items`, `more` and `next` for presence, so a page lacking one of them is
  // refused instead of being taken for an empty or last page.
  static constexpr auto fields = std::tuple{
      json::Field{"items", &T::items}, json::Field{"unavailable", &T::unavailable},
      json::Field{"next", &T::next},   json::Field{"more", &T::more},
      json::Field{"total", &T::total},
  };
};

namespace veltrin::archivepull {

// Marks a reply that began with status 200 and broke off in its body. post attaches it as a tag,
// and callers find it with errors::Is to tell a damaged reply from a server that was not reached.
const Error errBodyRead("чтение ответа сервера архива прервано");

namespace {

const char* const kNotConfirmed = "сервер не подтвердил операцию архива";
const char* const kInvalidPage = "сервер вернул недопустимую страницу реестра архива";
const char* const kInvalidItem = "сервер вернул недопустимую запись реестра архива";
const char* const kInvalidUnavailable = "сервер вернул недопустимую недоступную запись архива";
// The text is fixed while the check uses limits.maxDownload, so a change to that limit needs a
// change here too.
const char* const kTooLarge = "размер ZIP превышает 1 ГиБ";

// The number is refused, not trimmed, when it has outer spaces: " 12" has 3 bytes, trimmed 2, so
// it fails. Empty text and control characters fail as well.
bool validRowText(std::string_view number) {
  if (number.empty() || text::TrimSpace(number).size() != number.size()) return false;
  return !text::HasControl(number);
}

// The page and row rules of one register page read after `after`.
Status checkPage(const listPage& page, int64_t after) {
  if (!page.items || !page.more || !page.next) return Fail(kInvalidPage);
  const int64_t next = *page.next;
  // `next` may equal `after` only on the last page. With after = 100, a reply of next = 100 and
  // more = true would make the reader ask for the same page again without end.
  if (next < after || (*page.more && next == after)) return Fail(kInvalidPage);

  // Holds the ids of both lists, so that a document cannot be available and unavailable on the
  // same page.
  std::set<int64_t> ids;
  int64_t previous = after;
  for (const archiveItem& row : *page.items) {
    // Ids rise strictly within the range after < id <= next. With after = 100 and next = 150, rows
    // 101 and 150 pass, while 100, 151 or a repeated id fails the page.
    if (row.id <= previous || row.id > next || row.version <= 0 || !validRowText(row.number)) {
      return Fail(kInvalidItem);
    }
    previous = row.id;
    ids.insert(row.id);
  }
  // Unavailable rows may come in any order, but share the same id range and may not repeat an id
  // from either list. Version 0 is accepted only with a reason.
  for (const archiveItem& row : page.unavailable) {
    if (row.id <= after || row.id > next || row.version < 0 || (row.version == 0 && row.reason.empty()) ||
        !ids.insert(row.id).second) {
      return Fail(kInvalidUnavailable);
    }
  }
  return {};
}

// The Content-Length as a number, or nothing when the header is absent or is not wholly decimal
// digits ("12abc"). Nothing means unknown, not zero.
std::optional<uint64_t> declaredLength(const net::Headers& headers) {
  auto v = net::HeaderValue(headers, "Content-Length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // A number too large for 64 bits becomes the largest value, so that the caller's limit check
  // refuses it instead of treating the length as unknown.
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// The effective user id in the name gives each user a separate folder when several share `dir`.
std::string downloadFolder(const std::string& dir) {
  return dir + "/" + std::string(kDownloadFolderPrefix) + std::to_string(::geteuid());
}

// The private download folder of this user in `dir`, opened: a folder that
// this user owns and nobody else may enter, never a link. Absent, it is made
// when `make` is set, else ENOENT.
veltrin::Result<files::File> openDownloadFolder(const std::string& dir, bool make) {
  const std::string path = downloadFolder(dir);
  // An existing folder is no error here: whoever made it, the checks after opening decide whether
  // it is used.
  if (make && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File folder(fd, path);
  struct stat st {};
  // The open descriptor is examined, not the path, so the owner and mode belong to the very folder
  // that later calls work in, even if the path is replaced meanwhile. Mode 0700 passes; 0750
  // leaves 050 under the mask 077 and is refused with EPERM.
  if (::fstat(fd, &st) != 0) return Fail(errors::FromErrno("stat", path));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Fail(errors::FromErrno(EPERM, "open", path));
  return folder;
}

// A new temporary file for a download, open for reading and writing, that
// no other process can reach by name: unnamed where the file system allows,
// else made in the private folder and unlinked at once.
veltrin::Result<files::File> newDownloadFile(const std::string& dir) {
  // Only a label for the File and its errors; no file of this name exists on disk.
  const std::string label = dir + "/" + std::string(kDownloadPattern);
  // O_EXCL keeps the file from ever being linked into the folder.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return files::File(fd, label);
  // EISDIR: a kernel without O_TMPFILE; EOPNOTSUPP: a file system without.
  if (errno != EOPNOTSUPP && errno != EISDIR) return Fail(errors::FromErrno("open", label));
  // Reached only when unnamed files are unsupported. Other failures, such as a full disk or a
  // missing folder, were returned above, since a named file would not cure them.
  return namedDownloadFile(dir);
}

}  // namespace

namespace {

constexpr std::string_view kUnreachableRemedy =
    "Проверьте адрес Veltrin в настройках архива, подключение к сети и что сервер Veltrin запущен.";

// What people can do about a reply of `code` that refused the request.
std::string statusRemedy(int code) {
  switch (code) {
    case 401:
    case 403: return std::string(kArchiveAccessRefusedRemedy);
    case 500:
      return "Сервер Veltrin сообщил о своей внутренней ошибке: повторите синхронизацию позже, а если ошибка "
             "повторяется, сообщите администратору сервера Veltrin.";
    case 502:
    case 504:
      return "Шлюз или прокси-сервер на пути к серверу Veltrin не получил от него ответа: проверьте, что сервер "
             "Veltrin запущен, и повторите синхронизацию позже.";
    case 503:
      return "Сервер Veltrin временно не принимает запросы (перегружен или обновляется): повторите синхронизацию "
             "позже.";
    default:
      // Covers the server errors without a case of their own, such as 505. Other codes, such as
      // 404, get the advice to check the address, because a wrong address can lead to a server
      // that answers so.
      if (code >= 500)
        return "Повторите синхронизацию позже; если ошибка повторяется, сообщите администратору сервера Veltrin.";
      return std::string(kUnreachableRemedy);
  }
}

}  // namespace

// Builds two texts: a short one without the server, which becomes the error itself, and one naming
// the server for people. An empty `server` leaves the second empty, but the remedy is still
// attached.
Error statusError(int code, std::string_view server) {
  const bool refused = code == 401 || code == 403;
  std::string text =
      refused ? fmt::format("сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP {})", code)
              : fmt::format("сервер архива ответил HTTP {}", code);
  // The payload is what statusOf reads back, so callers branch on the code and never on the
  // wording.
  Error err = errors::WithPayload(std::move(text), responseStatus{code});
  // People read which server it was, as the settings show it, and what to do.
  std::string shown;
  if (!server.empty()) {
    shown = refused ? fmt::format("сервер Veltrin {} не принял код доступа к архиву или этот компьютер (HTTP {})",
                                  server, code)
                    : fmt::format("сервер архива {} ответил HTTP {}", server, code);
  }
  return errors::WithUserText(err, std::move(shown), statusRemedy(code));
}

// `ctx` must be the caller's context, not the one made with the call's limit. If the caller's own
// has ended, the error passes unchanged; only a deadline reached while it is still live is told as
// a silent server.
Error remoteArchive::ownLimit(const Error& err, const Context& ctx, std::chrono::milliseconds limit) const {
  if (!errors::Is(err, ErrDeadlineExceeded) || ctx.Err()) return err;
  return errors::WithUserText(
      err, fmt::format("сервер архива {} не ответил за {}", net::ServerForText(endpoint), text::WaitedFor(limit)),
      std::string(kUnreachableRemedy));
}

// 0 means the error holds no HTTP status, for example when the connection failed, so it matches
// none of the codes callers test.
int statusOf(const Error& err) {
  const auto* s = errors::As<responseStatus>(err);
  return s ? s->code : 0;
}

// A missing or unreadable type counts as not a ZIP. Parameters after the type are not looked at.
bool zipMediaType(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  auto mt = web::ParseMediaType(*contentType);
  return mt && mt->type == "application" && mt->subtype == "zip";
}

veltrin::Result<remoteArchive> newRemote(std::optional<net::Client> transport, std::string_view server,
                                         std::string_view accessCode, Device device) {
  const std::string_view serverText = text::TrimSpace(server);
  const std::string_view code = text::TrimSpace(accessCode);
  if (serverText.empty()) return Fail("укажите адрес сервера архива");
  // The code is sent as an HTTP header value, where a line break or another control character has
  // no place; outer spaces were already trimmed.
  if (code.empty() || text::HasControl(code)) return Fail("укажите действительный код доступа архива");
  if (!ValidDeviceToken(device.Token)) return Fail("не удалось определить архивный компьютер");
  auto origin = net::StrictServerOrigin(std::string(serverText));
  if (!origin) return Fail(origin.error());

  // A transport given by the caller is used as it is; a client is made only when there is none,
  // and after the settings have passed.
  if (!transport) {
    auto made = net::Client::New();
    if (!made) return Fail(made.error());
    transport = std::move(*made);
  }
  remoteArchive r{.http = std::move(*transport),
                  .endpoint = *origin + std::string(kEndpointPath),
                  .accessCode = std::string(code),
                  .device = std::move(device)};
  return r;
}

// Sends one request and returns a reply of status 200 or an error. Without `onHead` the body is
// gathered in memory under `bodyLimit`; with it, the body goes to the sink `onHead` returns. The
// call's time limit must already be in `ctx`.
veltrin::Result<net::Response> remoteArchive::post(
    const Context& ctx, const request& req, size_t bodyLimit,
    std::function<veltrin::Result<net::BodySink>(const net::Response&)> onHead) const {
  auto body = json::Marshal(req);
  if (!body) return Fail("не удалось сформировать запрос архива");

  net::Request r{.method = "POST",
                 .url = endpoint,
                 .headers = {{"Content-Type", "application/json"},
                             {std::string(kHeaderAccessCode), accessCode},
                             {std::string(kHeaderDeviceToken), device.Token}},
                 .body = std::move(*body)};
  // The total is asked for with the first page only; requests for later pages go without this
  // header.
  if (req.action == "list" && req.after == 0) r.headers.emplace_back(std::string(kHeaderTotal), "1");
  r.bodyLimit = bodyLimit;
  // A reply other than 200 is refused on its head: its body is never read.
  const std::string server = net::ServerForText(endpoint);
  r.streamBody = [onHead, server](const net::Response& head) -> veltrin::Result<net::BodySink> {
    // The status comes before `onHead`, so a refused download never gets as far as creating a
    // temporary file.
    if (head.status != 200) return Fail(statusError(head.status, server));
    if (onHead) return onHead(head);
    return net::BodySink{};  // read into memory through bodyLimit
  };
  const auto started = std::chrono::steady_clock::now();
  auto resp = http.Do(ctx, std::move(r));
  if (!resp) {
    // An ended context outranks the transport's error it caused. Callers rely on this: ownLimit
    // recognises the deadline by ErrDeadlineExceeded.
    if (auto ended = ctx.Err()) return Fail(*ended);
    const Error& err = resp.error();
    const auto* t = net::TransportFailure(err);
    if (!t) return Fail(err);  // the refused head, or the caller's sink
    // A status here means the head had arrived before the failure. Any but 200 is told by its
    // code; with 200 it was the body that broke off, which the tag tells callers while the cause
    // is kept.
    if (t->status != 0) {
      if (t->status != 200) return Fail(statusError(t->status, server));
      return Fail(errors::Tagged(err.Text(), {errBodyRead}, {err}));
    }
    if (t->failure == net::Failure::kBadRequest) return Fail("не удалось сформировать запрос архива");
    Error unreachable = errors::WithCause("не удалось соединиться с сервером архива", err);
    // A server that took the connection and then kept silent (no TLS
    // handshake, no reply) ran out the transport's own limit, which may end
    // just before the call's: it is told as a silent server, with the time
    // waited.
    if (t->failure == net::Failure::kTimeout) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Whole seconds from one second up, tenths below it: 2600 ms becomes 3 s, and 340 ms is
      // divided to 3, then multiplied to 300 ms. The integer division cuts tenths downwards.
      waited = waited >= std::chrono::seconds(1) ? std::chrono::round<std::chrono::seconds>(waited)
                                                 : std::chrono::round<std::chrono::milliseconds>(waited / 100) * 100;
      return Fail(errors::WithUserText(
          unreachable, fmt::format("сервер архива {} не ответил за {}", server, text::WaitedFor(waited)),
          std::string(kUnreachableRemedy)));
    }
    // An untrusted certificate or a proxy in the way is said as such (with
    // the server named as the form shows it), not as a server that cannot
    // be reached.
    if (net::SaysItsOwnCause(*t)) {
      return Fail(errors::WithUserText(unreachable, errors::UserText(err)));
    }
    return Fail(errors::WithUserText(unreachable, "не удалось соединиться с сервером архива " + server,
                                     std::string(kUnreachableRemedy)));
  }
  // Checked on the finished reply too, so that success means 200 even if the head callback was not
  // run.
  if (resp->status != 200) return Fail(statusError(resp->status, server));
  return resp;
}

veltrin::Result<deviceReply> remoteArchive::deviceRequest(const Context& ctx, const request& req) const {
  auto [callCtx, cancel] = WithTimeout(ctx, limits.device);
  // One byte above the limit lets a reply that is too long be told from one that fits exactly.
  auto resp = post(callCtx, req, kMaxDeviceReply + 1);
  cancel();
  // The server named as the settings show it, and what to check.
  auto notConfirmed = [&] {
    return errors::WithUserText(
        Error(kNotConfirmed),
        fmt::format("сервер архива {} не подтвердил операцию архива", net::ServerForText(endpoint)),
        "Проверьте, что адрес Veltrin в настройках архива ведёт к серверу Veltrin и что он обновлён, и повторите "
        "синхронизацию позже.");
  };
  if (!resp) {
    // A body that broke off is treated like an unreadable one: the server was reached but
    // confirmed nothing. Other failures keep their cause.
    if (errors::Is(resp.error(), errBodyRead)) return Fail(notConfirmed());
    return Fail(ownLimit(resp.error(), ctx, limits.device));
  }
  if (resp->truncated || resp->body.size() > kMaxDeviceReply) return Fail(notConfirmed());
  deviceReply reply;
  if (!json::Unmarshal(resp->body, reply)) return Fail(notConfirmed());
  if (!reply.ok) return Fail(notConfirmed());
  return reply;
}

Status remoteArchive::heartbeat(const Context& ctx) const {
  auto reply = deviceRequest(ctx, {.action = "heartbeat", .deviceV = 1, .computerName = device.ComputerName});
  if (!reply) {
    const int code = statusOf(reply.error());
    // These codes are taken as a server that does not know the heartbeat action, hence the advice
    // to update it. Wrapping keeps the original error beneath the new text.
    if (code == 400 || code == 404 || code == 405) {
      return Fail(errors::Wrap(
          reply.error(), "на сервере лаборатории требуется обновление Veltrin для подключения архивного компьютера"));
    }
    if (code == 409) return Fail(errors::Wrap(reply.error(), "к этому архиву привязан другой компьютер"));
    return Fail(errors::Wrap(reply.error(), "проверка связи с архивом"));
  }
  // `ok` alone is not enough: the server must repeat the device version that was sent, 1, and give
  // a time of receipt that parses.
  if (reply->deviceV != 1 || !Moment::Parse(reply->receivedAt)) {
    return Fail("сервер вернул недопустимое подтверждение архивного компьютера");
  }
  return {};
}

veltrin::Result<listPage> remoteArchive::list(const Context& ctx, int64_t after) const {
  auto [callCtx, cancel] = WithTimeout(ctx, limits.list);
  auto resp = post(callCtx, {.action = "list", .after = after}, kMaxListPage + 1);
  // Read before cancel, which ends the context itself: asked afterwards, a good reply could look
  // like one that ran out of time.
  const std::optional<Error> ended = callCtx.Err();
  cancel();
  if (!resp) {
    if (errors::Is(resp.error(), errBodyRead)) {
      // A body cut short by the time limit is told as a silent server; cut short for another
      // reason, it is an invalid page.
      if (ended) return Fail(ownLimit(*ended, ctx, limits.list));
      return Fail(kInvalidPage);
    }
    return Fail(errors::Wrap(ownLimit(resp.error(), ctx, limits.list), "запрос реестра архива"));
  }
  // Even a complete reply is refused once the context has ended.
  if (ended) return Fail(ownLimit(*ended, ctx, limits.list));
  if (resp->truncated || resp->body.size() > kMaxListPage) return Fail(kInvalidPage);
  listPage page;
  if (!json::Unmarshal(resp->body, page)) return Fail(kInvalidPage);
  if (auto s = checkPage(page, after); !s) return Fail(s.error());
  return page;
}

// Only the media type and the size are judged here; the ZIP is not opened. On failure the partly
// written file needs no removal by name, since it has none by the time writing starts.
veltrin::Result<files::File> remoteArchive::download(const Context& ctx, int64_t id, int64_t version,
                                                     const std::string& tempDir) const {
  auto [callCtx, cancel] = WithTimeout(ctx, limits.download);
  const uint64_t limit = limits.maxDownload;
  // `file` and `written` are shared by the two callbacks below through references, which holds
  // because post calls them before it returns.
  std::optional<files::File> file;
  uint64_t written = 0;
  auto onHead = [&](const net::Response& head) -> veltrin::Result<net::BodySink> {
    if (!zipMediaType(net::HeaderValue(head.headers, "Content-Type"))) {
      return Fail("сервер вернул ответ другого типа вместо архивного ZIP");
    }
    // Refuses an oversized reply before a file is made. A missing length is allowed, as the sink
    // counts the bytes that really arrive.
    if (auto n = declaredLength(head.headers); n && *n > limit) return Fail(kTooLarge);
    auto made = newDownloadFile(tempDir);
    if (!made) return Fail(errors::Wrap(made.error(), "создание временного ZIP"));
    file = std::move(*made);
    return net::BodySink([&](std::string_view chunk) -> Status {
      // `written` never exceeds `limit`, so the subtraction cannot wrap, whereas a sum could
      // overflow. With limit 10 and 8 written, a chunk of 2 passes and one of 3 is refused before
      // any of it is written.
      if (chunk.size() > limit - written) return Fail(kTooLarge);
      written += chunk.size();
      if (auto s = file->Write(chunk); !s) return Fail(errors::Wrap(s.error(), "запись временного ZIP"));
      return {};
    });
  };
  auto resp = post(callCtx, {.action = "download", .id = id, .version = version}, 0, onHead);
  cancel();
  if (!resp) {
    if (errors::Is(resp.error(), errBodyRead)) return Fail(errors::Wrap(resp.error(), "запись временного ZIP"));
    return Fail(ownLimit(resp.error(), ctx, limits.download));
  }
  // No file means the head callback never ran, so there is nothing to hand out even though the
  // request succeeded.
  if (!file) return Fail("сервер вернул ответ другого типа вместо архивного ZIP");
  return std::move(*file);
}

// The file is made relative to the checked folder's descriptor and must be new (O_EXCL). Unlinking
// takes only the name: the data lives as long as the descriptor stays open.
veltrin::Result<files::File> namedDownloadFile(const std::string& dir) {
  auto folder = openDownloadFolder(dir, true);
  if (!folder) return Fail(folder.error());
  const std::string name = files::TempName(kDownloadPattern);
  const std::string path = folder->path() + "/" + name;
  const int fd = ::openat(folder->fd(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File file(fd, path);
  // A run that removed stale downloads meanwhile has done this already.
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0 && errno != ENOENT) return Fail(errors::FromErrno("remove", path));
  return file;
}

Status removeStaleDownloads(const std::string& dir) {
  auto folder = openDownloadFolder(dir, false);
  if (!folder) {
    // Without a folder there is nothing stale, so this is success; a folder with the wrong owner
    // or mode is still an error.
    if (errors::Is(folder.error(), errors::ErrNotExist)) return {};
    return Fail(folder.error());
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate: the folder's own is still needed for unlinkat.
  const int listFd = ::dup(folder->fd());
  if (listFd < 0) return Fail(errors::FromErrno("open", folder->path()));
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    // The error is built before close, which may change errno.
    Error err = errors::FromErrno("open", folder->path());
    ::close(listFd);
    return Fail(err);
  }
  // Names are gathered first and removed after the listing, because deleting during readdir leaves
  // it unspecified which entries are still returned.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") stale.emplace_back(name);
  }
  ::closedir(d);
  // Everything in the private folder is a download of this user's runs, and
  // a live one has no name for longer than its creation takes. A file that
  // another run removed meanwhile, or one that stays, is no failure of this
  // run.
  for (const auto& name : stale) (void)::unlinkat(folder->fd(), name.c_str(), 0);
  return {};
}

}  // namespace veltrin::archivepull
