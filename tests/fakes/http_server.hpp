// A loopback HTTP/1.1 server for tests, plain or TLS, with route handlers, a
// request log and scripted faults.
//
//   fakes::TestCA ca;
//   fakes::HttpServer server({.ca = &ca});          // TLS, certificate for 127.0.0.1 / localhost
//   server.Route("POST", "/api/items", [](const fakes::RecordedRequest& r) {
//     return fakes::Reply::Json(200, R"({"id":1})");
//   });
//   server.Route("GET", "/slow", [](auto&) { return fakes::Reply{.delay = std::chrono::seconds(30)}; });
//   server.Route("POST", "/write", [&](auto&) {          // applied, then the reply is lost
//     applied = true;
//     return fakes::Reply{.fault = fakes::Fault::kCloseBeforeReply};
//   });
//   ... client talks to server.URL("/api/items") ...
//   EXPECT_EQ(server.Requests().size(), 1);
//
// Handlers run on the server's I/O threads: keep them quick and use
// Reply::delay to hold a reply back. Paths ending in "*" match by prefix;
// method "*" matches any method; a later route for the same request wins
// over an earlier one. Unrouted requests get 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (ASCII case-insensitive), or nullopt.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct RecordedRequest {
  uint64_t connection = 0;  // 1 for the server's first accepted connection, 2 for the next...
  uint64_t index = 0;       // position in the server's log, from 0
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without "?"
  Headers headers;
  std::string body;        // in the log: empty when larger than ServerOptions::log_body_limit
  uint64_t body_size = 0;  // bytes of the body as received

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

enum class Fault {
  kNone,
  // Close the connection after the request was read (and the handler ran),
  // without any reply: a write applied and its reply dropped, or a kept-alive
  // connection closed right after a request.
  kCloseBeforeReply,
  // The same with a TCP reset.
  kResetBeforeReply,
  // Send the head and the first half of the body, then reset the connection.
  kResetMidBody,
  // Send the head and the first half of the body, then close the connection
  // in good order (the body ends before its Content-Length).
  kCloseMidBody,
  // Send the head and the first half of the body, then send nothing more
  // until the server stops.
  kStallMidBody,
  // Send the status line, then the rest of the reply one byte each
  // Reply::drip_every: a head that never quite arrives.
  kDripHead,
  // Send the head whole, then the body one byte each Reply::drip_every.
  kDripBody,
};

struct Reply {
  int status = 200;
  Headers headers;  // Content-Length is added unless given
  std::string body;
  // Served in place of `body` and never copied: a large body a test serves
  // more than once.
  std::shared_ptr<const std::string> shared_body;
  std::chrono::milliseconds delay{0};  // before anything is sent
  Fault fault = Fault::kNone;
  std::chrono::milliseconds drip_every{100};  // the pace of kDripHead and kDripBody
  bool close = false;                         // "Connection: close" and close after the reply
  // Send the body with "Transfer-Encoding: chunked" as one chunk (the
  // mid-body faults then cut inside that chunk).
  bool chunked = false;
  // A mid-body fault that has sent its part waits until this returns true
  // (asked every millisecond, for at most 10 s) before it resets or closes:
  // the test lets it go once the client has read that part.
  std::function<bool()> release_fault;
  // A body produced piece by piece in place of `body`, so that a reply of
  // gigabytes never sits in memory: `body_source(offset, max)` returns the
  // next up to `max` bytes at `offset` of a body of `body_length` bytes.
  // Content-Length is body_length unless the headers give one. The mid-body
  // faults cut after half of body_length.
  std::function<std::string(uint64_t offset, size_t max)> body_source;
  uint64_t body_length = 0;
  // With body_source: no Content-Length and no chunking, the body ends when
  // the connection closes (a reply whose length is not declared).
  bool undeclared_length = false;
  // Holds the reply (nothing is sent) until this returns true, asked every
  // millisecond for as long as the server runs; then, when `then` is set,
  // the reply it returns is sent in place of this one. Handlers thus park a
  // request without taking an I/O thread.
  std::function<bool()> hold;
  std::function<Reply()> then;

  static Reply Json(int status, std::string body) {
    return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }
  static Reply Text(int status, std::string body) {
    return Reply{.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(body)};
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A request body taken piece by piece as it arrives, for bodies too large
// to hold: `write` gets each piece in order, then `finish` answers the
// request (whose `body` is empty and `body_size` the bytes received).
struct BodyStream {
  std::function<void(std::string_view piece)> write;
  Handler finish;
};
// Called with the request's head (no body yet) for each request of a
// streamed route.
using BodyStreamFactory = std::function<BodyStream(const RecordedRequest& head)>;

struct ServerOptions {
  // TLS with a certificate for "localhost" and "127.0.0.1" issued by this CA
  // (made at construction; the CA need not outlive the server).
  const TestCA* ca = nullptr;
  // TLS with exactly this certificate (for example an expired one); wins over `ca`.
  std::optional<KeyPair> certificate;
  // Largest request body accepted (413 beyond).
  std::size_t max_body = std::size_t{512} << 20;
  // Request bodies larger than this are kept out of the request log (their
  // size stays in body_size); handlers always see the whole body.
  std::size_t log_body_limit = std::size_t{512} << 20;
  // The port on 127.0.0.1; 0: a free one.
  uint16_t port = 0;
};

class HttpServer {
 public:
  // Listens on 127.0.0.1 (a free port unless options.port) and serves at once.
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  bool tls() const;
  // "https://127.0.0.1:<port>" or "http://127.0.0.1:<port>", plus `path`.
  std::string URL(std::string_view path = "") const;

  void Route(std::string method, std::string path, Handler handler);
  // A route whose request bodies are streamed to the factory's BodyStream,
  // without any size limit; a Route registered later for the same request
  // wins over it (and reads the whole body as usual).
  void StreamRoute(std::string method, std::string path, BodyStreamFactory factory);
  // Handler for requests no route matches (default: 404).
  void SetDefault(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far (TLS ones count once the handshake is done).
  uint64_t Connections() const;
  // TLS handshakes that failed (for example the client refused the certificate).
  uint64_t FailedHandshakes() const;

  // Stops listening and drops every open connection. Idempotent.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::fakes
