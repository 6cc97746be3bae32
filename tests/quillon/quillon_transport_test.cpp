// The exchange routine against loopback TLS peers: headers, redirects,
// trusted certificates, expiry, exactly-once writes, reply limits and the
// streamed multipart form.
#include <gtest/gtest.h>

#include <thread>

#include "core/sentence.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/http_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/peers_fixture.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

using fakes::Reply;

class Transport : public PeersFixture {
 protected:
  Transport()
      : PeersFixture({{"Auth", "lab-secret"}, {"X-Veltrin-Quillon-Version", "3.0.5"}},
                     {{"Authorization", "Bearer tok"}, {"Lkid", "7"}, {"Orgid", "5"}}) {}

  size_t count(fakes::HttpServer& server, std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method == method && r.path == path;
    return n;
  }

  Context ctx_ = Context::Background();
};

TEST_F(Transport, SendsFixedHeadersAndTheSideHeaderSet) {
  lab_.Route("POST", "echo", [](const fakes::RecordedRequest&) { return Reply::Json(200, R"({"a":0.10,"b":1e3})"); });
  auto input = objectValue({{"z", intValue(1)}, {"a", textValue("x")}});
  Message out;
  ASSERT_TRUE(session_.Veltrin(ctx_, "/echo", &input, intoMessage(out)));
  EXPECT_EQ(encodeJSON(json::Value(out)), R"({"a":0.10,"b":1e3})");

  auto reqs = lab_.http().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/lims/api/echo");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Auth"), "lab-secret");
  EXPECT_EQ(reqs[0].Header("X-Veltrin-Quillon-Version"), "3.0.5");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(decodeJSON(reqs[0].body).has_value(), true);

  Message account;
  ASSERT_TRUE(session_.FGIS(ctx_, "GET", "lk/api/account", nullptr, intoMessage(account)));
  auto f = fgis_.http().Requests();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(f[0].Header("Lkid"), "7");
  EXPECT_FALSE(f[0].Header("Auth"));
  EXPECT_FALSE(f[0].Header("Content-Type"));
}

TEST_F(Transport, RedirectIsAnHTTPErrorAndNotFollowed) {
  lab_.Route("POST", "moved", [&](const fakes::RecordedRequest&) {
    return Reply{.status = 302, .headers = {{"Location", lab_.API() + "target"}}};
  });
  auto s = session_.Veltrin(ctx_, "moved", nullptr, nullptr);
  ASSERT_FALSE(s);
  const HTTPError* http = asHTTPError(s.error());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Status, 302);
  EXPECT_EQ(s.error().Text(), "Сервер вернул HTTP 302");
  EXPECT_EQ(lab_.http().RequestCount(), 1u);
}

TEST_F(Transport, ErrorReplyKeepsItsJSONBody) {
  lab_.Route("POST", "bad", [](const fakes::RecordedRequest&) { return Reply::Json(422, R"({"error":"нет"})"); });
  lab_.Route("POST", "html", [](const fakes::RecordedRequest&) { return Reply::Text(500, "<html>oops</html>"); });
  auto s = session_.Veltrin(ctx_, "bad", nullptr, nullptr);
  ASSERT_FALSE(s);
  ASSERT_TRUE(asHTTPError(s.error())->Body);
  EXPECT_EQ(sessionText(memberOf(*asHTTPError(s.error())->Body, "error")), "нет");
  // Read through 64 KiB: a longer body counts only up to there.
  lab_.Route("POST", "padded", [](const fakes::RecordedRequest&) {
    return Reply::Json(400, R"({"error":"x"})" + std::string(70000, ' '));
  });
  s = session_.Veltrin(ctx_, "padded", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(asHTTPError(s.error())->Body);
  lab_.Route("POST", "long", [](const fakes::RecordedRequest&) {
    return Reply::Json(400, R"({"error":")" + std::string(70000, 'x') + R"("})");
  });
  s = session_.Veltrin(ctx_, "long", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(asHTTPError(s.error())->Status, 400);
  EXPECT_FALSE(asHTTPError(s.error())->Body);
  s = session_.Veltrin(ctx_, "html", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(asHTTPError(s.error())->Status, 500);
  EXPECT_FALSE(asHTTPError(s.error())->Body);
}

TEST_F(Transport, ReplyBodies) {
  struct Case {
    std::string body;
    const char* error;  // nullptr: success
  } cases[] = {
      {"", nullptr},
      {"  \n", nullptr},
      {"{} \n\t", nullptr},
      {"{}{}", "сервер вернул некорректный JSON"},
      {"{}x", "сервер вернул некорректный JSON"},
      {"<html>", "сервер вернул некорректный JSON"},
      {"[1]", "сервер вернул некорректный JSON"},  // an object is wanted
      {std::string(20000, '[') + std::string(20000, ']'), "сервер вернул некорректный JSON"},
  };
  for (const auto& c : cases) {
    lab_.Route("POST", "reply", [body = c.body](const fakes::RecordedRequest&) { return Reply::Json(200, body); });
    Message out;
    out.Set("kept", true);
    auto s = session_.Veltrin(ctx_, "reply", nullptr, intoMessage(out));
    if (!c.error) {
      EXPECT_TRUE(s) << c.body << ": " << s.error().Text();
      if (c.body.find('{') == std::string::npos) {
        EXPECT_EQ(asBool(memberOf(out, "kept")), true);
      }
    } else {
      ASSERT_FALSE(s) << c.body.substr(0, 40);
      EXPECT_EQ(s.error().Text(), c.error) << c.body.substr(0, 40);
    }
  }
}

TEST_F(Transport, ValidReplyOverTheLimitReportsItsSize) {
  // Bodies of 64 MiB are built once and served without copies.
  auto jsonBody = [](std::string_view open, size_t fill, char c, std::string_view close) {
    auto body = std::make_shared<std::string>();
    body->reserve(open.size() + fill + close.size());
    body->append(open).append(fill, c).append(close);
    return std::shared_ptr<const std::string>(std::move(body));
  };
  auto serve = [&](std::string_view route, std::shared_ptr<const std::string> body) {
    lab_.Route("POST", std::string(route), [body](const fakes::RecordedRequest&) {
      return Reply{.headers = {{"Content-Type", "application/json"}}, .shared_body = body};
    });
  };
  serve("big", jsonBody("{}", 64 << 20, ' ', ""));
  Message out;
  auto s = session_.Veltrin(ctx_, "big", nullptr, intoMessage(out));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ответ сервера превышает допустимый размер");

  // Right at the limit: 64 MiB still decodes; one byte more, the body ending
  // exactly where the read stops, is too large all the same.
  serve("edge", jsonBody("{}", (64 << 20) - 2, ' ', ""));
  s = session_.Veltrin(ctx_, "edge", nullptr, intoMessage(out));
  EXPECT_TRUE(s) << s.error().Text();
  serve("edge", jsonBody("{}", (64 << 20) - 1, ' ', ""));
  s = session_.Veltrin(ctx_, "edge", nullptr, intoMessage(out));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ответ сервера превышает допустимый размер");

  serve("huge", jsonBody("{\"a\":\"", (64 << 20) + 10, 'x', "\"}"));
  s = session_.Veltrin(ctx_, "huge", nullptr, intoMessage(out));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ответ сервера превышает допустимый размер");
}

TEST_F(Transport, DownloadStreamsTheBodyToTheWriter) {
  std::string zip(300000, 'z');
  lab_.Route("POST", "scan", [&](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .headers = {{"Content-Type", "application/zip"}}, .body = zip};
  });
  std::string got;
  auto s = session_.VeltrinDownload(ctx_, "scan", nullptr, [&](std::string_view chunk) -> Status {
    got.append(chunk);
    return {};
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(got, zip);
}

TEST_F(Transport, BrokenBodies) {
  lab_.Route("POST", "cut", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .body = std::string(200000, 'z'), .fault = fakes::Fault::kResetMidBody};
  });
  auto discard = [](std::string_view) -> Status { return {}; };
  auto s = session_.VeltrinDownload(ctx_, "cut", nullptr, discard);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "не удалось выполнить защищённый запрос");

  // The writer's own failure comes back as it is.
  lab_.Route("POST", "full", [](const fakes::RecordedRequest&) { return Reply{.body = std::string(100000, 'z')}; });
  s = session_.VeltrinDownload(ctx_, "full", nullptr, [](std::string_view) -> Status { return Fail("диск заполнен"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "диск заполнен");

  lab_.Route("POST", "cutjson", [](const fakes::RecordedRequest&) {
    return Reply::Json(200, "{\"a\":\"" + std::string(200000, 'z') + "\"}");
  });
  Message out;
  s = session_.Veltrin(ctx_, "cutjson", nullptr, intoMessage(out));
  ASSERT_TRUE(s) << s.error().Text();
  lab_.Route("POST", "cutjson", [](const fakes::RecordedRequest&) {
    auto r = Reply::Json(200, "{\"a\":\"" + std::string(200000, 'z') + "\"}");
    r.fault = fakes::Fault::kResetMidBody;
    return r;
  });
  s = session_.Veltrin(ctx_, "cutjson", nullptr, intoMessage(out));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "сервер вернул некорректный JSON");
}

TEST(TransportTrust, CAFileTextsAndUnknownAuthority) {
  fakes::TempDir dir;
  fakes::TestCA ca;
  fakes::LabServer lab(ca);
  BridgeConfig config;
  config.DisableProxyFromEnvironment = true;

  config.CAFile = dir.WriteFile("empty.pem", "no certificates here\n");
  auto client = newBridgeClient(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "файл доверенных сертификатов не содержит сертификатов PEM");

  config.CAFile = (dir.path() / "missing.pem").string();
  client = newBridgeClient(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "не удалось прочитать файл доверенных сертификатов");

  // The CA-file text comes before a bad proxy's.
  config.Proxy = "socks4://127.0.0.1:1080";
  client = newBridgeClient(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "не удалось прочитать файл доверенных сертификатов");
  config.Proxy.clear();

  config.CAFile.clear();
  Session untrusting({.API = lab.API(), .Client = *newBridgeClient(config), .veltrinHeaders = {{"Auth", "a"}}});
  auto s = untrusting.Veltrin(Context::Background(), "system/sync", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "не удалось проверить сертификат сервера");

  config.CAFile = ca.WriteCAFile(dir.path());
  Session trusting({.API = lab.API(), .Client = *newBridgeClient(config), .veltrinHeaders = {{"Auth", "a"}}});
  s = trusting.Veltrin(Context::Background(), "system/sync", nullptr, nullptr);
  EXPECT_TRUE(s) << s.error().Text();
}

TEST(TransportProxy, ProxyAddresses) {
  struct Case {
    const char* proxy;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"http://127.0.0.1:3128", nullptr},
      {"https://proxy.example:443/", nullptr},
      {"socks5://user:pw@127.0.0.1:1080", nullptr},
      {"socks5h://127.0.0.1:1080", nullptr},
      {"socks4://127.0.0.1:1080", "укажите HTTP, HTTPS или SOCKS5 прокси"},
      {"ftp://127.0.0.1:21", "укажите HTTP, HTTPS или SOCKS5 прокси"},
      {"http://127.0.0.1:3128/path", "некорректный адрес прокси"},
      {"http://127.0.0.1:3128/?q=1", "некорректный адрес прокси"},
      {"http://", "некорректный адрес прокси"},
  };
  for (const auto& c : cases) {
    BridgeConfig config;
    config.Proxy = c.proxy;
    auto client = newBridgeClient(config);
    if (!c.error) {
      EXPECT_TRUE(client) << c.proxy << ": " << client.error().Text();
    } else {
      ASSERT_FALSE(client) << c.proxy;
      EXPECT_EQ(client.error().Text(), c.error) << c.proxy;
    }
  }
}

TEST(TransportProxy, RequestsGoThroughTheConfiguredProxy) {
  fakes::TempDir dir;
  fakes::TestCA ca;
  fakes::LabServer lab(ca);
  fakes::ConnectProxy connect({.username = "user", .password = "pa:ss"});
  fakes::Socks5Proxy socksOpen;
  fakes::Socks5Proxy socksAuth({.username = "user", .password = "pa:ss"});
  std::string port = std::to_string(connect.port());
  struct Case {
    std::string proxy;
  } cases[] = {
      {"http://user:pa%3Ass@127.0.0.1:" + port},
      {socksOpen.URL()},
      {"socks5h://user:pa%3Ass@127.0.0.1:" + std::to_string(socksAuth.port())},
  };
  for (const auto& c : cases) {
    BridgeConfig config;
    config.CAFile = ca.WriteCAFile(dir.path());
    config.Proxy = c.proxy;
    auto client = newBridgeClient(config);
    ASSERT_TRUE(client) << c.proxy << ": " << client.error().Text();
    Session session({.API = lab.API(), .Client = *client, .veltrinHeaders = {{"Auth", "a"}}});
    auto s = session.Veltrin(Context::Background(), "system/sync", nullptr, nullptr);
    EXPECT_TRUE(s) << c.proxy << ": " << s.error().Text();
  }
  EXPECT_EQ(lab.http().RequestCount(), 3u);
  ASSERT_EQ(connect.Log().size(), 1u);
  EXPECT_EQ(connect.Log()[0].proxy_authorization, "Basic dXNlcjpwYTpzcw==");
  ASSERT_EQ(socksOpen.Log().size(), 1u);
  EXPECT_EQ(socksOpen.Log()[0].methods, (std::vector<uint8_t>{0x00}));
  ASSERT_EQ(socksAuth.Log().size(), 1u);
  EXPECT_EQ(socksAuth.Log()[0].methods, (std::vector<uint8_t>{0x00, 0x02}));
  EXPECT_TRUE(socksAuth.Log()[0].auth_ok);
}

TEST_F(Transport, LaboratoryUnauthorizedExpiresTheSession) {
  lab_.Route("POST", "x", [](const fakes::RecordedRequest&) { return Reply::Json(401, "{}"); });
  auto s = session_.Veltrin(ctx_, "x", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(asHTTPError(s.error())->Status, 401);
  EXPECT_EQ(session_.expired.load(), sessionVeltrinExpired);

  s = session_.FGIS(ctx_, "GET", "lk/api/account", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(asHTTPError(s.error())->Status, 401);
  EXPECT_FALSE(asHTTPError(s.error())->Body);
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);
  EXPECT_EQ(lab_.http().RequestCount(), 1u);
  EXPECT_EQ(session_.expired.load(), sessionVeltrinExpired);
}

TEST_F(Transport, FGISUnauthorizedExpiresTheSessionOnce) {
  fgis_.SetAccount(Reply::Json(401, "{}"));
  ASSERT_FALSE(session_.FGIS(ctx_, "GET", "lk/api/account", nullptr, nullptr));
  EXPECT_EQ(session_.expired.load(), sessionFGISExpired);
  auto s = session_.Veltrin(ctx_, "system/sync", nullptr, nullptr);
  EXPECT_EQ(asHTTPError(s.error())->Status, 401);
  EXPECT_EQ(lab_.http().RequestCount(), 0u);
}

TEST_F(Transport, WriteWhoseReplyIsLostIsSentExactlyOnce) {
  // A GET leaves a kept-alive connection behind; the POST that follows is
  // read by the server, which then closes the connection without a reply.
  ASSERT_TRUE(session_.FGIS(ctx_, "GET", "lk/api/account", nullptr, nullptr));
  fgis_.Route("POST", "api/v1/rpi/common/protocols",
              [](const fakes::RecordedRequest&) { return Reply{.fault = fakes::Fault::kCloseBeforeReply}; });
  auto input = objectValue({{"number", textValue("1")}});
  auto s = session_.FGIS(ctx_, "POST", "api/v1/rpi/common/protocols", &input, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "не удалось выполнить защищённый запрос");
  EXPECT_EQ(count(fgis_.http(), "POST", "/api/v1/rpi/common/protocols"), 1u);
}

// A cancelled request says in words that it was interrupted (every row and
// journal entry made of it does), and is still the cancellation; a deadline
// of the caller's ends it with the context's own error.
TEST_F(Transport, ContextEndsTheRequest) {
  lab_.Route("POST", "slow", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread stopper = cancelWhenSeen(lab_.http(), 1, cancel);
  auto s = session_.Veltrin(ctx, "slow", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), errRequestInterrupted);

  auto [short_ctx, cancel2] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  s = session_.Veltrin(short_ctx, "slow", nullptr, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrDeadlineExceeded)) << s.error().Text();
  cancel2();
}

TEST_F(Transport, OwnTimeLimitIsToldInWordsWithTheTimeWaited) {
  // No head in time, and a head whose body stalls: both are the request's
  // own limit, told in Russian with the time waited; the context's error
  // stays the cause (the journal and callers still see a time-out).
  fgis_.Route("GET", "api/v1/silent", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(30)};
  });
  fgis_.Route("GET", "api/v1/stalled", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .body = R"({"items":[1,2,3,4,5,6]})", .fault = fakes::Fault::kStallMidBody};
  });
  lab_.Route("POST", "silent", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(30)};
  });
  struct Case {
    std::string name;
    std::string base;
    bool fgis;
    std::string method;
    std::string route;
    std::chrono::milliseconds limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"FGIS, no head", session_.FGISBase, true, "GET", "api/v1/silent", std::chrono::milliseconds(300),
       "ФГИС не ответила за 300 мс"},
      {"FGIS, stalled body", session_.FGISBase, true, "GET", "api/v1/stalled", std::chrono::seconds(1),
       "ФГИС не ответила за 1 с"},
      {"laboratory server", session_.API, false, "POST", "silent", std::chrono::seconds(2),
       "сервер Veltrin не ответил за 2 с"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message out;
    auto s =
        session_.request(ctx_, c.base, c.fgis, c.method, c.route, std::nullopt, intoMessage(out), nullptr, c.limit, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_TRUE(errors::Is(s.error(), ErrDeadlineExceeded));
  }
  EXPECT_EQ(text::WaitedFor(std::chrono::seconds(60)), "1 мин");
  EXPECT_EQ(text::WaitedFor(std::chrono::seconds(300)), "5 мин");
  EXPECT_EQ(text::WaitedFor(std::chrono::seconds(90)), "90 с");
}

TEST_F(Transport, StreamedFormDeclaresItsExactLength) {
  fgis_.Route("POST", "api/v1/storage/common/files",
              [](const fakes::RecordedRequest&) { return Reply::Json(200, R"({"id":"f1"})"); });
  std::string content(200000, 'p');
  std::map<std::string, Upload> files;
  files.emplace("file", Upload{"скан.pdf", bytesReader(content), "", static_cast<int64_t>(content.size())});
  Message out;
  auto s = session_.FGISForm(ctx_, "POST", "api/v1/storage/common/files", {{"kind", "scan"}}, files, intoMessage(out));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(sessionText(memberOf(out, "id")), "f1");
  auto reqs = fgis_.http().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  auto type = reqs[0].Header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_TRUE(reqs[0].body.starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(reqs[0].body.ends_with("\r\n--" + boundary + "--\r\n"));
  EXPECT_NE(reqs[0].body.find(content), std::string::npos);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
}

TEST_F(Transport, StreamedFormWithAWrongFileSizeIsAborted) {
  fgis_.Route("POST", "api/v1/storage/common/files",
              [](const fakes::RecordedRequest&) { return Reply::Json(200, R"({"id":"f1"})"); });
  for (size_t actual : {size_t{99999}, size_t{100001}}) {
    std::map<std::string, Upload> files;
    files.emplace("file", Upload{"a.pdf", bytesReader(std::string(actual, 'q')), "", 100000});
    auto s = session_.FGISForm(ctx_, "POST", "api/v1/storage/common/files", {}, files, nullptr);
    ASSERT_FALSE(s) << actual;
    EXPECT_EQ(s.error().Text(), "не удалось выполнить защищённый запрос");
  }
  // The server never saw a complete request.
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);

  std::map<std::string, Upload> files;
  files.emplace("file", Upload{"a.pdf", bytesReader("x"), "bad type", 1});
  auto s = session_.FGISForm(ctx_, "POST", "api/v1/storage/common/files", {}, files, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "некорректный формат файла для отправки");
}

}  // namespace
}  // namespace veltrin::quillon
