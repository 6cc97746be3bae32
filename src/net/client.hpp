// HTTP(S) client over libcurl.
//
// One `Client` is built from `ClientOptions` and shared by any number of
// threads; copies share the same state. Each call of `Do` runs one request on
// an easy handle used by no other thread meanwhile; reads (GET, HEAD,
// OPTIONS) borrow a pooled handle and may reuse the kept-alive connection it
// holds, while DNS answers and TLS sessions are shared by all:
//
//   auto client = net::Client::New({.extraCAFile = "/etc/lab/ca.pem"});
//   if (!client) return Fail(client.error());
//   net::Request req{.method = "POST", .url = "https://host/api/x",
//                    .headers = {{"Content-Type", "application/json"}},
//                    .body = R"({"a":1})",
//                    .timeout = std::chrono::seconds(60)};
//   auto resp = client->Do(ctx, std::move(req));
//   if (!resp) { if (auto* t = net::TransportFailure(resp.error())) ... }
//
// What every request gets, whatever the caller asks:
// - redirects are never followed: a 3xx reply is returned as it is;
// - nothing is retried, and a request that may change state (any method but
//   GET, HEAD and OPTIONS, unless `freshConnection` says otherwise) goes over
//   a connection of its own that is closed afterwards, so libcurl can never
//   resend it on a reused connection that turned out dead;
// - no compression is requested; HTTP/1.1 only; TLS 1.2 or higher, peer and
//   host name verified against the system roots plus the optional extra CA
//   file;
// - proxy credentials travel as libcurl options, never inside a URL or an
//   error text;
// - the `Context` ends the transfer promptly; the result is then the
//   context's own error, unchanged (ErrCanceled / ErrDeadlineExceeded), and
//   `Request::timeout` is applied as a child context of the caller's.
//
// Transport failures carry a `TransportError` payload (see TransportFailure)
// with a category that callers map to their own texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace veltrin::net {

// Header fields in the order sent or received; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (ASCII case-insensitive).
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

// ---------------------------------------------------------------------------
// Proxies

enum class ProxyScheme {
  kHttp,    // "http": CONNECT tunnel for https targets, Basic authentication
  kHttps,   // "https": the same over TLS to the proxy
  kSocks5,  // "socks5" and "socks5h": host names resolved by the proxy
};

struct Proxy {
  ProxyScheme scheme = ProxyScheme::kHttp;
  std::string host;  // host name or IP address, IPv6 without brackets
  uint16_t port = 0;
  // Empty username: no authentication. With a username, an HTTP(S) proxy gets
  // Basic authorisation and a SOCKS5 proxy the RFC 1929 exchange.
  std::string username;
  std::string password;

  // "scheme://host:port" without credentials (safe to show and log).
  std::string Address() const;
};

extern const Error ErrBadProxyAddress;  // "некорректный адрес прокси"
extern const Error ErrProxyScheme;      // "укажите HTTP, HTTPS или SOCKS5 прокси"

// Parses "scheme://[user[:password]@]host[:port][/]". The user information is
// percent-decoded into username/password. Refused with ErrBadProxyAddress when
// it does not parse, has no host, a path other than "" or "/", a query or a
// fragment; with ErrProxyScheme for a scheme other than http, https, socks5,
// socks5h. Default ports: 80, 443, 1080.
Result<Proxy> ParseProxyURL(std::string_view url);

// ---------------------------------------------------------------------------
// Client

extern const Error ErrCAFileRead;  // "не удалось прочитать файл доверенных сертификатов"
extern const Error ErrSystemRoots;  // "не удалось получить системные доверенные сертификаты"
extern const Error ErrCAFileNoPEM;  // "файл доверенных сертификатов не содержит сертификатов PEM"

struct ClientOptions {
  // A fixed proxy for every request. When absent, the environment's proxy
  // (https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY, all_proxy/ALL_PROXY and
  // no_proxy/NO_PROXY; never for localhost or loopback addresses) is used
  // unless `proxyFromEnvironment` is false, else requests go direct.
  std::optional<Proxy> proxy;
  bool proxyFromEnvironment = true;
  // PEM file whose certificates are trusted in addition to the system roots
  // (for servers and HTTPS proxies). Empty: the system roots alone.
  std::string extraCAFile;
  // Name lookup, TCP connect, proxy handshake and TLS handshake together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // Time allowed for the server's TLS handshake, from its start (after the
  // TCP connection, or the proxy tunnel, is up). Zero for none. Ends the
  // request with a kTimeout failure.
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // Time allowed between the end of sending the request and the reply's
  // head; zero for none. Ends the request with a kTimeout failure.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // "User-Agent" of every request that does not set one; empty sends none.
  std::string userAgent;
  // For tests only: "host:port:address" entries that answer the name lookup
  // of that host and port, so test names (such as "*.invalid" ones) lead to
  // loopback servers without asking the machine's resolver.
  std::vector<std::string> resolve;
};

// A request body streamed from the caller: fills `buf`, returns the number of
// bytes written, 0 at the end of the body, or an error that aborts the request
// (reported as a kRequestBody failure whose cause is that error).
using BodyReader = std::function<Result<std::size_t>(std::span<char> buf)>;

// Receives the reply body piece by piece; an error stops the transfer and is
// returned by Do unchanged.
using BodySink = std::function<Status(std::string_view chunk)>;

// The proxy's reply to CONNECT (http and https proxies, https targets).
struct ConnectReply {
  int status = 0;
  Headers headers;
};

// Sees every CONNECT reply before the tunnel is used. An error refuses the
// tunnel: Do fails with a kProxyTunnel failure whose cause is that error
// (reachable through errors::As / errors::Is).
using ConnectReplyHook = std::function<Status(const ConnectReply&)>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  Headers headers;  // replace libcurl's own of the same name
  // In-memory body (Content-Length from its size). POST, PUT and PATCH
  // without a body send an empty one.
  std::optional<std::string> body;
  // Streamed body, in place of `body`; sent with `contentLength` as its
  // Content-Length when >= 0, chunked otherwise.
  BodyReader bodyReader;
  int64_t contentLength = -1;
  // Limit of the whole request; zero: only the Context bounds it.
  std::chrono::milliseconds timeout{0};
  // Reply bodies read into memory keep at most this many bytes; a longer
  // body stops the transfer and sets Response::truncated.
  std::size_t bodyLimit = std::size_t{64} << 20;
  // Called once with the reply's head (status and headers, body empty). A
  // sink returned streams the body to it, without limit; an empty one reads
  // it into memory through `bodyLimit`. An error refuses the reply at once,
  // before any of its body is waited for, and Do returns it unchanged.
  std::function<Result<BodySink>(const Response& head)> streamBody;
  // New connection, closed after the request. Unset: true for every method
  // but GET, HEAD and OPTIONS.
  std::optional<bool> freshConnection;
  ConnectReplyHook onConnectReply;
};

struct Response {
  int status = 0;
  Headers headers;                           // of the final reply (no 1xx, no CONNECT reply)
  std::string body;                          // empty when streamed to a sink
  bool truncated = false;                    // more than Request::bodyLimit bytes were sent
  std::optional<ConnectReply> connectReply;  // when a CONNECT tunnel was used
};

// What went wrong with a request that got no reply.
enum class Failure {
  kTimeout,                  // connect time-out or responseHeaderTimeout
  kCertificate,              // a server's or HTTPS proxy's certificate failed verification
  kTls,                      // other TLS failures (handshake, protocol version)
  kConnect,                  // name lookup or connection to the server or proxy failed
  kProxy,                    // the proxy failed otherwise (bad reply, resolve, closed)
  kProxyTunnel,              // the proxy answered CONNECT with a non-2xx status, or the hook refused it
  kSocksNoAcceptableMethod,  // SOCKS5: the proxy accepted none of the offered methods (X'FF')
  kSocksAuthRejected,        // SOCKS5: the RFC 1929 user/password exchange failed
  kSocksRefused,             // SOCKS5: the proxy refused the connect request (reply code != 0)
  kRequestBody,              // the BodyReader failed or ended before contentLength
  kBodyIncomplete,           // the reply's head arrived but its body broke off (reset, bad framing)
  kBodyShort,                // the connection closed before the reply's announced length had arrived
  kBadRequest,               // the request could not be built (bad URL, method or header)
  kOther,                    // connection reset, empty reply, protocol errors...
};

std::string_view FailureName(Failure f);

struct TransportError {
  Failure failure = Failure::kOther;
  int curlCode = 0;                          // CURLcode
  int proxyCode = 0;                         // CURLproxycode (CURLINFO_PROXY_ERROR), 0 if none
  int socksReply = -1;                       // SOCKS5 reply code when kSocksRefused, else -1
  std::optional<ConnectReply> connectReply;  // the proxy's CONNECT reply, if any
  int status = 0;                            // the reply's status when its head had arrived, else 0
  bool proxyUnanswered = false;              // kConnect: the proxy itself took no connection
};

// The TransportError carried by `err` (anywhere in its tree), or nullptr for
// errors that are not transport failures (context errors, sink errors).
inline const TransportError* TransportFailure(const Error& err) { return errors::As<TransportError>(err); }

// A server as people are shown it, the way the settings forms show an
// address: host and port, with the scheme only when it is not https; never
// the request's path, query or user information. Every text of a transport
// failure names the server this way.
std::string ServerForText(std::string_view url);

// Whether the failure's own shown text says more than "cannot connect": an
// untrusted certificate, a proxy that refused the connection or never
// answered. Callers that put their own text on a connection failure keep
// these as they are.
bool SaysItsOwnCause(const TransportError& t);

class Client {
 public:
  // Reads the extra CA file (ErrCAFileRead / ErrSystemRoots / ErrCAFileNoPEM,
  // checked in that order) and prepares the shared DNS and TLS session caches.
  static Result<Client> New(ClientOptions options = {});

  // A client with `options` in place of this one's that keeps the trusted
  // certificates this client read (`extraCAFile` is not read again, so a
  // file changed or removed since does not matter). Its connection cache is
  // its own; this client is unchanged.
  Result<Client> Reconfigured(ClientOptions options) const;

  // Sends one request and reads its reply. A reply of any status is a
  // success; failures are the Context's error, a sink's error, or an error
  // with a TransportError payload.
  Result<Response> Do(const Context& ctx, Request req) const;

  // Closes the idle kept-alive connections (requests under way finish on
  // theirs; later requests open new ones).
  void CloseIdleConnections() const;

  const ClientOptions& Options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrin::net
