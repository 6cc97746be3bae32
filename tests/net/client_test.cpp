#include "net/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fakes/closed_port.hpp"
#include "fakes/eventually.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::net {
namespace {

using namespace std::chrono_literals;

Client NewClient(ClientOptions options = {}) {
  options.proxyFromEnvironment = false;
  auto client = Client::New(std::move(options));
  EXPECT_TRUE(client) << client.error().Text();
  return std::move(*client);
}

Failure FailureOf(const Result<Response>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return Failure::kOther;
  const auto* t = TransportFailure(r.error());
  EXPECT_NE(t, nullptr) << r.error().Text();
  return t ? t->failure : Failure::kOther;
}

TEST(ClientTest, RedirectIsReturnedNotFollowed) {
  fakes::HttpServer server;
  server.Route("GET", "/from", [](const fakes::RecordedRequest&) {
    return fakes::Reply{.status = 302, .headers = {{"Location", "/to"}}, .body = "moved"};
  });
  auto resp = NewClient().Do(Context::Background(), {.url = server.URL("/from")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(HeaderValue(resp->headers, "location"), "/to");
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(ClientTest, SendsHeadersAndBodyWithoutLibraryDefaults) {
  fakes::HttpServer server;
  server.Route("PUT", "/item", [](const fakes::RecordedRequest& r) { return fakes::Reply::Json(201, r.body); });
  auto resp = NewClient().Do(Context::Background(), {.method = "PUT",
                                                     .url = server.URL("/item?x=1"),
                                                     .headers = {{"Accept", "application/json, text/plain, */*"}},
                                                     .body = std::string(2 << 20, 'a')});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body.size(), size_t{2} << 20);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(2 << 20));
  EXPECT_FALSE(reqs[0].Header("Content-Type"));  // not libcurl's form type
  EXPECT_FALSE(reqs[0].Header("Expect"));
  EXPECT_FALSE(reqs[0].Header("Accept-Encoding"));  // no compression asked for
}

TEST(ClientTest, BodyLimitKeepsTheFirstBytesAndMarksTheRest) {
  fakes::HttpServer server;
  server.Route("GET", "/big", [](auto&) { return fakes::Reply::Text(200, std::string(100000, 'x')); });
  auto client = NewClient();
  auto over = client.Do(Context::Background(), {.url = server.URL("/big"), .bodyLimit = 1000});
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->body.size(), 1000u);
  auto exact = client.Do(Context::Background(), {.url = server.URL("/big"), .bodyLimit = 100000});
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->body.size(), 100000u);
}

TEST(ClientTest, StreamsTheBodyToTheSinkChosenByStatus) {
  fakes::HttpServer server;
  server.Route("GET", "/file", [](auto&) { return fakes::Reply::Text(200, std::string(300000, 'y')); });
  server.Route("GET", "/missing", [](auto&) { return fakes::Reply::Json(404, R"({"error":"x"})"); });
  std::string streamed;
  auto to_sink = [&](const Response& head) -> BodySink {
    if (head.status != 200) return nullptr;
    return [&](std::string_view chunk) -> Status {
      streamed.append(chunk);
      return {};
    };
  };
  auto client = NewClient();
  auto ok = client.Do(Context::Background(), {.url = server.URL("/file"), .bodyLimit = 10, .streamBody = to_sink});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(streamed.size(), 300000u);
  EXPECT_TRUE(ok->body.empty());
  auto missing = client.Do(Context::Background(), {.url = server.URL("/missing"), .streamBody = to_sink});
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"x"})");

  const Error sink_full("disk full");
  auto failed =
      client.Do(Context::Background(), {.url = server.URL("/file"), .streamBody = [&](const Response&) -> BodySink {
                                          return [&](std::string_view) -> Status { return Fail(sink_full); };
                                        }});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), sink_full));
}

TEST(ClientTest, StreamBodyCanRefuseTheHead) {
  fakes::HttpServer server;
  // The head declares a body that never comes.
  server.Route("GET", "/huge", [](auto&) {
    return fakes::Reply{.headers = {{"Content-Length", "1000000000"}}, .fault = fakes::Fault::kStallMidBody};
  });
  const Error too_large("too large");
  auto client = NewClient();
  auto refused =
      client.Do(Context::Background(),
                {.url = server.URL("/huge"), .timeout = 60s, .streamBody = [&](const Response&) -> Result<BodySink> {
                   return Fail(too_large);
                 }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), too_large)) << refused.error().Text();
}

TEST(ClientTest, TimeoutAndCancellationReturnTheContextError) {
  fakes::HttpServer server;
  server.Route("GET", "/slow", [](auto&) { return fakes::Reply{.body = "late", .delay = 30s}; });
  server.Route("GET", "/stall", [](auto&) {
    return fakes::Reply{.body = std::string(1000, 'z'), .fault = fakes::Fault::kStallMidBody};
  });
  auto client = NewClient();

  auto timed_out = client.Do(Context::Background(), {.url = server.URL("/slow"), .timeout = 200ms});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), ErrDeadlineExceeded)) << timed_out.error().Text();

  auto stalled = client.Do(Context::Background(), {.url = server.URL("/stall"), .timeout = 200ms});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(errors::Is(stalled.error(), ErrDeadlineExceeded)) << stalled.error().Text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return server.RequestCount() >= 3; }, "the third request to arrive"));
    cancel();
  });
  auto canceled = client.Do(ctx, {.url = server.URL("/slow")});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled)) << canceled.error().Text();

  auto already = client.Do(ctx, {.url = server.URL("/slow")});
  ASSERT_FALSE(already);
  EXPECT_TRUE(errors::Is(already.error(), ErrCanceled));
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(ClientTest, ResponseHeaderTimeoutCountsFromTheEndOfTheRequest) {
  fakes::HttpServer server;
  server.Route("GET", "/slow", [](auto&) { return fakes::Reply{.delay = 30s}; });
  server.Route("POST", "/upload", [](auto&) { return fakes::Reply::Text(200, "stored"); });
  auto client = NewClient({.responseHeaderTimeout = 1s});
  EXPECT_EQ(FailureOf(client.Do(Context::Background(), {.url = server.URL("/slow")})), Failure::kTimeout);

  // A slow upload does not eat into the wait for the reply.
  int calls = 0;
  auto slow_reader = [&](std::span<char> buf) -> Result<size_t> {
    if (calls++ == 4) return size_t{0};
    std::this_thread::sleep_for(400ms);
    buf[0] = 'u';
    return size_t{1};
  };
  auto resp =
      client.Do(Context::Background(), {.method = "POST", .url = server.URL("/upload"), .bodyReader = slow_reader});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "stored");
}

TEST(ClientTest, SilentPeerEndsWithATLSHandshakeTimeout) {
  // A listening socket that is never accepted: TCP connects, nothing answers.
  fakes::SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto resp = NewClient({.tlsHandshakeTimeout = 200ms}).Do(Context::Background(), {.url = url});
  EXPECT_EQ(FailureOf(resp), Failure::kTimeout);
}

TEST(ClientTest, BodyBrokenOffIsReportedWithItsStatus) {
  fakes::HttpServer server;
  server.Route("GET", "/whole",
               [](auto&) { return fakes::Reply{.status = 203, .body = std::string(100001, 'w'), .chunked = true}; });
  server.Route("GET", "/reset", [](auto&) {
    return fakes::Reply{.status = 203, .body = std::string(100001, 'r'), .fault = fakes::Fault::kResetMidBody};
  });
  server.Route("GET", "/close", [](auto&) {
    return fakes::Reply{.status = 203, .body = std::string(100001, 'c'), .fault = fakes::Fault::kCloseMidBody};
  });
  server.Route("GET", "/chunk", [](auto&) {
    return fakes::Reply{
        .status = 203, .body = std::string(100001, 'k'), .fault = fakes::Fault::kCloseMidBody, .chunked = true};
  });
  auto client = NewClient();
  auto whole = client.Do(Context::Background(), {.url = server.URL("/whole")});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->body, std::string(100001, 'w'));
  // A reset breaks the body off; a clean close before the announced length
  // (or the last chunk) leaves it short.
  for (auto [path, want] : {std::pair{"/reset", Failure::kBodyIncomplete}, std::pair{"/close", Failure::kBodyShort},
                            std::pair{"/chunk", Failure::kBodyShort}}) {
    auto resp = client.Do(Context::Background(), {.url = server.URL(path)});
    EXPECT_EQ(FailureOf(resp), want) << path;
    if (!resp) {
      EXPECT_EQ(TransportFailure(resp.error())->status, 203) << path;
    }
  }
}

TEST(ClientTest, HeadReadsNoBody) {
  fakes::HttpServer server;
  server.Route("HEAD", "/account", [](auto&) { return fakes::Reply::Json(401, R"({"never":"sent"})"); });
  auto resp = NewClient().Do(Context::Background(), {.method = "HEAD", .url = server.URL("/account")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 401);
  EXPECT_TRUE(resp->body.empty());
}

TEST(ClientTest, OneClientServesManyThreads) {
  fakes::HttpServer server;
  server.Route("*", "/echo",
               [](const fakes::RecordedRequest& r) { return fakes::Reply::Text(200, r.method + r.body); });
  auto client = NewClient();
  std::atomic<int> good = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 25; ++j) {
          const bool post = (i + j) % 3 == 0;
          std::string body = std::to_string(i * 100 + j);
          Request req{.method = post ? "POST" : "GET", .url = server.URL("/echo")};
          if (post) req.body = body;
          auto resp = client.Do(Context::Background(), std::move(req));
          if (resp && resp->body == (post ? "POST" + body : "GET")) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 100);
  EXPECT_EQ(server.RequestCount(), 100u);
  EXPECT_LT(server.Connections(), 100u);  // the GETs reuse kept-alive connections

  // After CloseIdleConnections the next request opens a new connection.
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.URL("/echo")}));
  auto before = server.Connections();
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.URL("/echo")}));
  EXPECT_EQ(server.Connections(), before);
  client.CloseIdleConnections();
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.URL("/echo")}));
  EXPECT_EQ(server.Connections(), before + 1);
}

TEST(ClientTest, KeptAliveConnectionClosedAfterAPostIsNotResent) {
  fakes::HttpServer server;
  server.Route("GET", "/ping", [](auto&) { return fakes::Reply::Text(200, "pong"); });
  std::atomic<int> writes = 0;
  server.Route("POST", "/write", [&](auto&) {
    ++writes;  // applied, then the connection goes away without a reply
    return fakes::Reply{.fault = fakes::Fault::kCloseBeforeReply};
  });
  auto client = NewClient();
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.URL("/ping")}));
  ASSERT_TRUE(client.Do(Context::Background(), {.url = server.URL("/ping")}));
  auto resp = client.Do(Context::Background(), {.method = "POST", .url = server.URL("/write"), .body = "{}"});
  EXPECT_FALSE(resp);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);  // GETs share a kept-alive connection
  EXPECT_NE(reqs[2].connection, reqs[1].connection);  // the write gets one of its own
}

TEST(ClientTest, StreamedBodyWithDeclaredLength) {
  fakes::HttpServer server;
  server.Route("POST", "/upload",
               [](const fakes::RecordedRequest& r) { return fakes::Reply::Text(200, std::to_string(r.body.size())); });
  auto client = NewClient();
  auto reader_of = [](std::string data) {
    auto pos = std::make_shared<size_t>(0);
    return [data = std::move(data), pos](std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), data.size() - *pos);
      std::copy_n(data.data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
  };
  auto ok = client.Do(Context::Background(), {.method = "POST",
                                              .url = server.URL("/upload"),
                                              .bodyReader = reader_of(std::string(70000, 'q')),
                                              .contentLength = 70000});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "70000");
  EXPECT_EQ(server.Requests().back().Header("Content-Length"), "70000");

  auto chunked =
      client.Do(Context::Background(),
                {.method = "POST", .url = server.URL("/upload"), .bodyReader = reader_of(std::string(5000, 'q'))});
  ASSERT_TRUE(chunked) << chunked.error().Text();
  EXPECT_EQ(chunked->body, "5000");
  EXPECT_EQ(server.Requests().back().Header("Transfer-Encoding"), "chunked");

  auto short_body = client.Do(Context::Background(), {.method = "POST",
                                                      .url = server.URL("/upload"),
                                                      .bodyReader = reader_of(std::string(10, 'q')),
                                                      .contentLength = 11});
  EXPECT_EQ(FailureOf(short_body), Failure::kRequestBody);

  const Error broken("reader broke");
  auto failed =
      client.Do(Context::Background(), {.method = "POST",
                                        .url = server.URL("/upload"),
                                        .bodyReader = [&](std::span<char>) -> Result<size_t> { return Fail(broken); }});
  EXPECT_EQ(FailureOf(failed), Failure::kRequestBody);
  EXPECT_TRUE(errors::Is(failed.error(), broken));
  EXPECT_EQ(server.RequestCount(), 2u);
}

class TlsTest : public ::testing::Test {
 protected:
  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::HttpServer server_{{.ca = &ca_}};
  void SetUp() override {
    server_.Route("GET", "/ok", [](auto&) { return fakes::Reply::Text(200, "fine"); });
  }
};

TEST_F(TlsTest, UnknownAuthorityIsACertificateFailure) {
  auto resp = NewClient().Do(Context::Background(), {.url = server_.URL("/ok")});
  EXPECT_EQ(FailureOf(resp), Failure::kCertificate);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TlsTest, ExtraCAFileIsTrustedBesideTheSystemRoots) {
  auto client = NewClient({.extraCAFile = ca_.WriteCAFile(dir_.path())});
  auto resp = client.Do(Context::Background(), {.url = server_.URL("/ok")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "fine");
}

TEST_F(TlsTest, CAFileEntriesThatAreNotCertificatesAreSkipped) {
  // A broken entry, a key and a certificate with junk inside come before the
  // CA: they are passed over, and the CA is still trusted.
  auto file = dir_.WriteFile("bundle.pem",
                             "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"
                             "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n" +
                                 ca_.Issue().key_pem + ca_.CertPEM());
  auto client = Client::New({.proxyFromEnvironment = false, .extraCAFile = file});
  ASSERT_TRUE(client) << client.error().Text();
  auto resp = client->Do(Context::Background(), {.url = server_.URL("/ok")});
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "fine");
}

TEST_F(TlsTest, WrongHostAndExpiredCertificatesFail) {
  auto ca_file = ca_.WriteCAFile(dir_.path());
  fakes::HttpServer other_host({.certificate = ca_.Issue({.hosts = {"example.org"}})});
  fakes::HttpServer expired({.certificate = ca_.Issue({.expired = true})});
  auto client = NewClient({.extraCAFile = ca_file});
  EXPECT_EQ(FailureOf(client.Do(Context::Background(), {.url = other_host.URL("/")})), Failure::kCertificate);
  EXPECT_EQ(FailureOf(client.Do(Context::Background(), {.url = expired.URL("/")})), Failure::kCertificate);
}

TEST_F(TlsTest, BadCAFiles) {
  // A FIFO is refused without blocking on it; a file above 16 MiB is not read.
  const std::string fifo = (dir_.path() / "fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir_.WriteFile("huge.pem", "");
  std::filesystem::resize_file(huge, (16u << 20) + 1);
  struct Case {
    std::string path;
    const Error* want;
  } cases[] = {
      {(dir_.path() / "missing.pem").string(), &ErrCAFileRead},
      {dir_.path().string(), &ErrCAFileRead},
      {fifo, &ErrCAFileRead},
      {huge, &ErrCAFileRead},
      {dir_.WriteFile("empty.pem", ""), &ErrCAFileNoPEM},
      {dir_.WriteFile("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
       &ErrCAFileNoPEM},
  };
  for (const auto& c : cases) {
    auto client = Client::New({.extraCAFile = c.path});
    ASSERT_FALSE(client) << c.path;
    EXPECT_TRUE(errors::Is(client.error(), *c.want)) << c.path << ": " << client.error().Text();
  }
  EXPECT_EQ(ErrCAFileNoPEM.Text(), "файл доверенных сертификатов не содержит сертификатов PEM");
}

}  // namespace
}  // namespace veltrin::net
