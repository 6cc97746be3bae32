// Harbrix Sync, version 2: the laboratory server's backup protocol.
//
// Every exchange is one HTTPS POST of a small JSON request to
// "/api/system/sys/backup", authorised by the "Access-Code" header; replies
// are JSON receipts or ZIP files. A run opens a session with getList and
// drives every later action inside it; the connection check sends check
// alone.
//
//   auto http = net::Client::New();
//   auto c = newClient(*http, "lab", code);          // https://lab.<domain>/api/system/sys/backup
//   auto list = c->getList(ctx, false);              // the session is fixed from here on
//   auto dump = c->waitList(ctx);
//   auto stop = c->keepAlive(ctx, std::chrono::minutes(5));
//   ... getListFile through withZIP, getFileHashes, plan, transfer per pack ...
//   stop();
//   auto [receipt, err] = c->finish(ctx, "ok");
//
// Requests of one client are sequential; only the keep-alive task sends its
// own checkList requests beside them, over a copy of the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/file_item.hpp"
#include "backup/list_reader.hpp"
#include "backup/progress.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/client.hpp"
#include "platform/known_folders.hpp"
#include "platform/rooted_dir.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::backup {

// One file of a pack manifest: a fileItem and its SHA-256 (64 lower-case hex
// digits expected).
struct manifestFile {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;

  bool operator==(const manifestFile&) const = default;
};

// The body of every action. Members other than `action` are left out when
// empty; `batches` and `files` are written whenever they are set.
struct request {
  std::string action;
  std::string sid;
  int64_t syncV = 0;
  bool forceFreshDump = false;
  std::optional<int64_t> batches;
  std::optional<int64_t> files;
  std::string digest;
  int64_t pack = 0;
  std::vector<fileItem> items;
  std::string manifestHash;
  std::string clientResult;
};

struct receipt {
  std::optional<bool> ok;
  int64_t syncV = 0;
  std::string sid;
};

struct listReceipt {
  receipt base;
  bool fileHashes = false;
  json::Value forceFreshDump;  // as received; null when absent
};

struct packReceipt {
  receipt base;
  int64_t pack = 0;
  std::string manifestHash;
  std::vector<manifestFile> files;
};

struct finishReceipt {
  receipt base;
  std::string status;
  std::optional<int64_t> verifiedBatches;
  std::optional<int64_t> verifiedFiles;
  std::optional<DatabaseBackup> databaseBackup;
};

// A reply of a status other than 200: "%s: сервер вернул HTTP %d". Found
// through any wrapping with errors::As<httpStatusError>.
struct httpStatusError {
  std::string action;
  int code = 0;
};

// The time limits of the protocol; tests shorten them.
struct timeLimits {
  std::chrono::milliseconds json{std::chrono::seconds(120)};    // one JSON exchange
  std::chrono::milliseconds check{std::chrono::seconds(15)};    // the whole connection check
  std::chrono::milliseconds waitTick{std::chrono::seconds(2)};  // checkList polling
  std::chrono::milliseconds waitLimit{std::chrono::minutes(30)};
  std::chrono::milliseconds zip{std::chrono::minutes(30)};  // a ZIP download and its consumer
};

inline constexpr uint64_t kJSONReplyLimit = 8388608;  // 8 MiB
inline constexpr uint64_t kZIPMetadataLimit = 8388608;
inline constexpr uint64_t kMaxZIPEntries = 500;
inline constexpr uint64_t kListZIPLimit = 17213423616;  // 16 GiB + 32 MiB
inline constexpr uint64_t kListLimit = 17179869184;     // 16 GiB

// Uses the opened ZIP of a reply.
using zipConsumer = std::function<Status(const Context& ctx, const zip::ZipReader& zip)>;

// A 200 reply whose body broke off; callers give it the text of their action.
extern const Error errBodyBroken;

// Installs one pack from its opened ZIP and manifest (pack installation).
using packInstaller = std::function<Status(const Context& ctx, const zip::ZipReader& zip,
                                           const std::vector<manifestFile>& manifest, const Progress& progress)>;

// "https://host[:port]" of a server address (a bare name gains the maker's
// domain suffix), or the address refusal texts.
Result<std::string> parseServer(std::string_view address);

class client {
 public:
  const std::string& endpoint() const { return endpoint_; }
  const std::string& session() const { return session_; }

  // Sends `req` with the action and the session filled in; the reply when
  // its status is 200. `onHead`, when given, takes the body as it streams in
  // (it sees the head first and may refuse it); otherwise the body is read
  // into memory up to `bodyLimit` bytes (Response::truncated beyond).
  Result<net::Response> post(const Context& ctx, std::string_view action, request req,
                             std::function<Result<net::BodySink>(const net::Response&)> onHead = {},
                             uint64_t bodyLimit = kJSONReplyLimit + 1) const;

  // `err` shown as the server that did not answer `action` within `limit`
  // when it is that limit's deadline (not the caller's `ctx`): the server as
  // the setup key names it, the time waited and what to check; otherwise
  // `err` unchanged.
  Error ownLimit(const Error& err, const Context& ctx, std::string_view action, std::chrono::milliseconds limit) const;

  // One JSON exchange under the JSON reply rules, decoded into `out`.
  template <typename T>
  Status json(const Context& ctx, std::string_view action, T& out, request req) const {
    auto body = jsonBody(ctx, action, std::move(req));
    if (!body) return Fail(body.error());
    T tmp{};
    if (!json::Unmarshal(*body, tmp)) return Fail(replyFormatError(action));
    out = std::move(tmp);
    return {};
  }

  // getList: opens the session (its sid is kept from here on).
  Result<listReceipt> getList(const Context& ctx, bool forceFreshDump);

  // The list: getListFile into the scratch file "list" (in the temporary
  // folder of `folders`), which must hold exactly one regular entry named
  // "backup.json" of at most 16 GiB; its entries are read by readList and
  // handed to `fn`.
  Status getList(const Context& ctx, const platform::KnownFolders& folders, const entryCallback& fn) const;

  // Polls checkList until the list is ready; the dump it announced, if any.
  Result<std::optional<DatabaseBackup>> waitList(const Context& ctx) const;

  // Sends checkList every `interval` from a task of its own until the
  // returned operation is called (it cancels the task and joins it) or `ctx`
  // ends. Replies and failures are ignored.
  std::function<void()> keepAlive(const Context& ctx, std::chrono::milliseconds interval) const;

  Result<std::vector<manifestFile>> getFileHashes(const Context& ctx, const std::vector<fileItem>& items) const;
  Status plan(const Context& ctx, int64_t packs, int64_t files, const std::string& digest) const;

  // Fetches a ZIP reply into a new temporary file in the folder `root`
  // (removed on every path) and hands the opened ZIP to `consume`. Failures
  // to write it name the folder.
  Status withZIP(const Context& ctx, const platform::RootedDir& root, std::string_view action, request req,
                 uint64_t limit, const Progress& progress, const zipConsumer& consume) const;
  // The same into a scratch file the caller opened (read-write, empty);
  // `scratchPath` names it in failures.
  Status withZIPFile(const Context& ctx, int scratchFd, std::string_view scratchPath, std::string_view action,
                     request req, uint64_t limit, const Progress& progress, const zipConsumer& consume) const;

  // One pack: preparePack, getFiles into `root` installed by `install`,
  // ack. `progress.pack` is the pack number.
  Status transfer(const Context& ctx, const platform::RootedDir& root, Progress progress,
                  const std::vector<fileItem>& items, const packInstaller& install) const;

  // finish, repeated once after 500, 502, 503 or 504 while `ctx` lives; the
  // reply of the last attempt and its error.
  std::pair<finishReceipt, Status> finish(const Context& ctx, std::string_view clientResult) const;

  timeLimits limits;

 private:
  friend Result<client> newClient(net::Client http, std::string_view server, std::string accessCode);
  client(net::Client http, std::string endpoint, std::string accessCode)
      : http_(std::move(http)), endpoint_(std::move(endpoint)), accessCode_(std::move(accessCode)) {}

  Result<std::string> jsonBody(const Context& ctx, std::string_view action, request req) const;
  Error replyFormatError(std::string_view action) const;
  Status zipInto(const Context& ctx, int fd, std::string_view shownPath, std::string_view action, request req,
                 uint64_t limit, const Progress& progress, const zipConsumer& consume) const;

  net::Client http_;
  std::string endpoint_;
  std::string session_;
  std::string accessCode_;
};

// Checks the address and the access code and builds a client over `http`.
Result<client> newClient(net::Client http, std::string_view server, std::string accessCode);

// The check action: whether the server answers the access code with
// Harbrix Sync version 2. Nothing is opened or written.
Status CheckConnection(const Context& ctx, std::string_view server, const std::string& accessCode);
// The same with the HTTP client's options and the time limits given (tests).
Status CheckConnection(const Context& ctx, std::string_view server, const std::string& accessCode,
                       const net::ClientOptions& options, const timeLimits& limits);

// The digest form of a record or list: compact JSON without HTML escaping,
// then every "/" written "\/".
template <typename T>
std::string protocolJSON(const T& v) {
  auto text = json::Marshal(v, {.escapeHTML = false});
  std::string out;
  if (!text) return out;
  out.reserve(text->size());
  for (char c : *text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string protocolDigestOf(std::string_view protocolJSONText);

// SHA-256 of protocolJSON(v), 64 lower-case hex digits.
template <typename T>
std::string protocolDigest(const T& v) {
  return protocolDigestOf(protocolJSON(v));
}

// Refuses a ZIP whose end records declare more than 500 entries, or whose
// end records cannot be read.
Status checkZIPCount(int fd, uint64_t size);
// checkZIPCount, then the ZIP opened on the same end record with at most
// 8 MiB read for the end records and the directory.
Result<zip::ZipReader> openBackupZIP(int fd, uint64_t size);

}  // namespace veltrin::backup

template <>
struct veltrin::json::Record<veltrin::backup::fileItem> {
  using T = veltrin::backup::fileItem;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::path},
      json::Field{"size", &T::size},
      json::Field{"mtime", &T::mtime},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::manifestFile> {
  using T = veltrin::backup::manifestFile;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::path},
      json::Field{"size", &T::size},
      json::Field{"mtime", &T::mtime},
      json::Field{"sha256", &T::sha256},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::request> {
  using T = veltrin::backup::request;
  static constexpr auto fields = std::tuple{
      json::Field{"action", &T::action},
      json::Field{"sid", &T::sid, json::OmitEmpty},
      json::Field{"syncV", &T::syncV, json::OmitEmpty},
      json::Field{"forceFreshDump", &T::forceFreshDump, json::OmitEmpty},
      json::Field{"batches", &T::batches, json::OmitEmpty},
      json::Field{"files", &T::files, json::OmitEmpty},
      json::Field{"digest", &T::digest, json::OmitEmpty},
      json::Field{"pack", &T::pack, json::OmitEmpty},
      json::Field{"items", &T::items, json::OmitEmpty},
      json::Field{"manifestHash", &T::manifestHash, json::OmitEmpty},
      json::Field{"clientResult", &T::clientResult, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::receipt> {
  using T = veltrin::backup::receipt;
  static constexpr auto fields = std::tuple{
      json::Field{"ok", &T::ok},
      json::Field{"syncV", &T::syncV},
      json::Field{"sid", &T::sid},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::listReceipt> {
  using T = veltrin::backup::listReceipt;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::base},
      json::Field{"fileHashes", &T::fileHashes},
      json::Field{"forceFreshDump", &T::forceFreshDump},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::packReceipt> {
  using T = veltrin::backup::packReceipt;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::base},
      json::Field{"pack", &T::pack},
      json::Field{"manifestHash", &T::manifestHash},
      json::Field{"files", &T::files},
  };
};

template <>
struct veltrin::json::Record<veltrin::backup::finishReceipt> {
  using T = veltrin::backup::finishReceipt;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::base},
      json::Field{"status", &T::status},
      json::Field{"verifiedBatches", &T::verifiedBatches},
      json::Field{"verifiedFiles", &T::verifiedFiles},
      json::Field{"databaseBackup", &T::databaseBackup},
  };
};
