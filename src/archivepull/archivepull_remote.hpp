// The laboratory server's archive endpoint, as the pull client sees it.
//
// Every call is one HTTPS POST of a small compact JSON object whose "action"
// names it, to "/api/laboratory/protocols/archivesync", authorised by the
// "Access-Code" and "X-Veltrin-Archive-Device-Token" headers:
//
//   auto remote = newRemote(std::nullopt, "lab", code, device);   // https://lab.<domain>/...
//   if (auto s = remote->heartbeat(ctx); !s) ...                   // the computer announces itself
//   auto page = remote->list(ctx, 0);                              // first page of the register
//   auto zip = remote->download(ctx, id, version, tempDir);        // one set version, unnamed file
//   auto ok = remote->deviceRequest(ctx, {.action = "ack", .id = id, .version = version});
//
// A `remoteArchive` is only read after newRemote, so the run and its
// keep-contact heartbeat share one at the same time; the HTTP client takes
// concurrent requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_policy.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "net/client.hpp"

namespace veltrin::archivepull {

inline constexpr std::string_view kEndpointPath = "/api/laboratory/protocols/archivesync";

inline constexpr std::string_view kHeaderAccessCode = "Access-Code";
inline constexpr std::string_view kHeaderDeviceToken = "X-Veltrin-Archive-Device-Token";
inline constexpr std::string_view kHeaderTotal = "X-Veltrin-Archive-Total";

// Replies to "heartbeat", "ack" and "complete": at most this many bytes.
inline constexpr size_t kMaxDeviceReply = 4096;
// One register page: at most 4 MiB.
inline constexpr size_t kMaxListPage = size_t{4} << 20;
// One downloaded set: at most 1 GiB.
inline constexpr uint64_t kMaxDownload = uint64_t{1} << 30;

// Where the file system refuses unnamed files, a download is made in a
// private folder (0700) of this user inside the temporary folder, named this
// prefix and the user id, under a name after kDownloadPattern (the "*"
// stands for a random part), and unlinked at once.
inline constexpr std::string_view kDownloadFolderPrefix = "veltrin-archive-downloads-";
inline constexpr std::string_view kDownloadPattern = "veltrin-archive-*.zip";

// The archive computer as the server knows it.
struct Device {
  std::string Token;  // 64 lower-case hex characters
  std::string ComputerName;
};

// The body of every call, written compactly in this key order: "action"
// always, "after" whenever it is set (0 included), the others left out when
// zero or empty.
struct request {
  std::string action;
  std::optional<int64_t> after;
  int64_t id = 0;
  int64_t version = 0;
  int64_t deviceV = 0;
  std::string computerName;
};

// The reply to "heartbeat", "ack" and "complete".
struct deviceReply {
  bool ok = false;
  int64_t deviceV = 0;
  std::string receivedAt;
};

// One register row.
struct archiveItem {
  int64_t id = 0;
  int64_t version = 0;
  std::string number;
  int64_t acknowledgedVersion = 0;
  std::string reason;
};

// One page of the register. Absent required keys stay nullopt.
struct listPage {
  std::optional<std::vector<archiveItem>> items;
  std::vector<archiveItem> unavailable;
  std::optional<int64_t> next;
  std::optional<bool> more;
  json::Value total;  // as received; null when absent
};

// A reply with a status other than 200, found through any wrapping with
// errors::As<responseStatus>.
struct responseStatus {
  int code = 0;
};

// The responseStatus error of `code`: "сервер Veltrin не принял код
// доступа к архиву или этот компьютер (HTTP %d)" for 401 and 403 (the
// server refuses a wrong code and a computer it does not allow alike),
// "сервер архива ответил HTTP %d" otherwise; shown to people with `server`
// (as the settings show it) after "сервер Veltrin" or "сервер архива",
// when given, and what they can do about that status.
Error statusError(int code, std::string_view server = {});

// The status code carried anywhere in `err`, or 0.
int statusOf(const Error& err);

// The time limit of each call, counted from its start and covering its reply
// body; the download's size limit. Tests shorten them.
struct callLimits {
  std::chrono::milliseconds device{std::chrono::seconds(30)};
  std::chrono::milliseconds list{std::chrono::seconds(120)};
  std::chrono::milliseconds download{std::chrono::seconds(1800)};
  uint64_t maxDownload = kMaxDownload;
};

class remoteArchive {
 public:
  net::Client http;
  std::string endpoint;    // the full URL of the endpoint
  std::string accessCode;  // trimmed
  Device device;
  std::optional<archive::Policy> policy;  // set by the run; never sent
  callLimits limits;

  // Posts `req` under `ctx`. The reply when its status is 200; otherwise a
  // responseStatus error, the context's own error when it is done, or
  // "не удалось соединиться с сервером архива". Without `onHead` the body is
  // read into memory through `bodyLimit` bytes (Response::truncated when
  // more came); with it, the head is shown to `onHead` first (status 200
  // only), and the body streams into the sink it returns. A 200 reply whose
  // body broke off gives errBodyRead, wrapping the transport failure.
  veltrin::Result<net::Response> post(
      const Context& ctx, const request& req, size_t bodyLimit,
      std::function<veltrin::Result<net::BodySink>(const net::Response&)> onHead = {}) const;

  // `err` shown as this server that did not answer within `limit` when it
  // is that limit's deadline (not the caller's `ctx`): the server as the
  // settings show it, the time waited and what to check; otherwise `err`.
  Error ownLimit(const Error& err, const Context& ctx, std::chrono::milliseconds limit) const;

  // One call of "heartbeat", "ack" or "complete" under a 30-second limit:
  // the reply when it reads as a deviceReply of at most 4096 bytes with "ok"
  // true, else "сервер не подтвердил операцию архива" (post failures come
  // back unchanged).
  veltrin::Result<deviceReply> deviceRequest(const Context& ctx, const request& req) const;

  // Announces the computer; the failure texts tell a server that needs an
  // update (400, 404, 405) and a device bound elsewhere (409) apart.
  Status heartbeat(const Context& ctx) const;

  // One register page from `after`, checked row by row.
  veltrin::Result<listPage> list(const Context& ctx, int64_t after) const;

  // Sends "download" for one set version under its 30-minute limit. The head
  // is checked (status 200, application/zip, a declared length within the
  // limit) before anything is created; then the body is streamed into a new
  // unnamed file in `tempDir` (or, where unnamed files are refused, a named
  // one in the private folder, unlinked at once), which is returned open.
  veltrin::Result<files::File> download(const Context& ctx, int64_t id, int64_t version,
                                        const std::string& tempDir) const;
};

// A 200 reply whose body broke off.
extern const Error errBodyRead;

// Builds the connection: trims the server and the access code, checks them
// and the device token, turns the server into the endpoint URL, and takes
// `transport` or, when absent, a client with the system's roots and the
// environment's proxy.
veltrin::Result<remoteArchive> newRemote(std::optional<net::Client> transport, std::string_view server,
                                         std::string_view accessCode, Device device);

// A new download file in the private folder of this user inside `dir`
// (made when missing), unlinked at once: the way for a file system without
// unnamed files. A folder of that name that is not this user's own private
// folder (another owner, access for others, a link) is refused.
veltrin::Result<files::File> namedDownloadFile(const std::string& dir);

// Removes what a run killed between creating and unlinking a named download
// left behind: the files in the private folder of this user inside `dir`.
// Nothing else in `dir` is looked at; a missing private folder, or one that
// is not this user's own, is left alone.
Status removeStaleDownloads(const std::string& dir);

// The checks of a Content-Type of a download: application/zip, parameters
// allowed, any letter case.
bool zipMediaType(std::optional<std::string_view> contentType);

}  // namespace veltrin::archivepull
