/*
 * Exercises the client that talks to the archive server: how an address, an access code and a
 * device token become a remote, and what that remote makes of each kind of reply. The first tests
 * call newRemote, statusError and statusOf directly. The later ones share the fixture's fake
 * server, where a test queues a fault for an action, makes the matching call, and then compares
 * the error text, the HTTP status and the logged request. Queued faults are used up in order, so
 * each must be queued before the call it is meant for. The download tests also look at the disk,
 * to see what a finished, refused or interrupted download leaves behind.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archivepull/archivepull_remote.hpp"
#include "archivepull/pull_fixture.hpp"
#include "core/build_settings.hpp"
#include "fakes/closed_port.hpp"

namespace veltrin::archivepull {
namespace {

using fakes::ArchiveServer;
using fakes::Reply;
using testing::PullTest;

// An owning string, so that cases can cut it with substr and compare it with a recorded header
// value.
const std::string kToken(ArchiveServer::kToken);

// The rows show what newRemote normalises and what it refuses. Outer blanks and one trailing slash
// go, the scheme may be in any case or left out, and the host keeps its case. A name without a dot
// gets the web domain suffix, so "lab" becomes a full host name, but localhost in any case and an
// IP literal do not.
TEST(NewRemoteTest, Addresses) {
  auto client = net::Client::New({.proxyFromEnvironment = false});
  ASSERT_TRUE(client);
  const std::string api(kEndpointPath);
  const std::string https = "укажите адрес сервера Veltrin по HTTPS";
  struct Case {
    std::string server;
    std::string want;  // the endpoint, or the error text
    bool ok;
  } cases[] = {
      {"lab", "https://lab" + std::string(settings::WebDomainSuffix()) + api, true},
      {"localhost", "https://localhost" + api, true},
      {"LocalHost", "https://LocalHost" + api, true},
      {"  lab.ru/ ", "https://lab.ru" + api, true},
      {"HTTPS://Lab.ru", "https://Lab.ru" + api, true},
      {"[::1]:9443", "https://[::1]:9443" + api, true},
      {"lab.ru:8443", "https://lab.ru:8443" + api, true},
      {"http://lab.ru", https, false},
      {"https://lab.ru/api", https, false},
      {"https://lab.ru?", https, false},
      {"https://lab.ru/#top", https, false},
      {"https://@lab.ru", https, false},
      {"https://user:pw@lab.ru", https, false},
      {"https://", https, false},
      {" \t ", "укажите адрес сервера архива", false},
  };
  // The access code and the token are valid in each row, so the server address alone decides the
  // outcome.
  for (const Case& c : cases) {
    auto r = newRemote(*client, c.server, "code", {.Token = kToken});
    if (c.ok) {
      ASSERT_TRUE(r) << c.server << ": " << r.error().Text();
      EXPECT_EQ(r->endpoint, c.want) << c.server;
    } else {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().Text(), c.want) << c.server;
    }
  }
}

// Blanks around the code are trimmed, but a control character inside it is refused. U+0085 is one
// of those and takes two bytes in UTF-8, so a check limited to ASCII control bytes would let it
// through. For the token, 64 capital letters, a token one character short and an empty one are all
// refused.
TEST(NewRemoteTest, AccessCodeAndToken) {
  auto client = net::Client::New({.proxyFromEnvironment = false});
  ASSERT_TRUE(client);
  const std::string code = "укажите действительный код доступа архива";
  const std::string device = "не удалось определить архивный компьютер";
  struct Case {
    std::string accessCode;
    std::string token;
    std::string error;  // empty: accepted
  } cases[] = {
      {"  secret code \n", kToken, ""},     {"sec\tret", kToken, code}, {"sec\nret", kToken, code},
      {"sec\u0085ret", kToken, code},       {" \t", kToken, code},      {"secret", std::string(64, 'A'), device},
      {"secret", kToken.substr(1), device}, {"secret", "", device},
  };
  for (const Case& c : cases) {
    auto r = newRemote(*client, "lab.ru", c.accessCode, {.Token = c.token});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      // A single row is accepted, so its trimmed code can be written out here instead of being a
      // field of the table.
      EXPECT_EQ(r->accessCode, "secret code");
    } else {
      ASSERT_FALSE(r) << c.accessCode;
      EXPECT_EQ(r.error().Text(), c.error) << c.accessCode;
    }
  }
  // The server is checked before the code, the code before the token.
  auto r = newRemote(*client, "", "", {.Token = ""});
  // With the address, the code and the token all empty, the error text tells which of them was
  // looked at first.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "укажите адрес сервера архива");
}

// statusError keeps the number inside the error, so statusOf still finds 409 below two layers of
// wrapping. An error that never came from an HTTP reply gives 0, which callers can therefore read
// as "no status".
TEST(StatusErrorTest, TextsAndPayload) {
  EXPECT_EQ(statusError(401).Text(), "сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 401)");
  EXPECT_EQ(statusError(403).Text(), "сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 403)");
  EXPECT_EQ(statusError(302).Text(), "сервер архива ответил HTTP 302");
  EXPECT_EQ(statusOf(errors::Wrap(errors::Wrap(statusError(409), "a"), "b")), 409);
  EXPECT_EQ(statusOf(errors::New("x")), 0);
}

// A device reply counts as a confirmation when it is at most 4096 bytes, is one complete JSON
// value and has ok as the boolean true. The string "true", an absent field, text after the object
// and an empty body all end in the same error.
TEST_F(PullTest, DeviceReplyLimit) {
  auto r = remote();
  ASSERT_TRUE(r);
  // {"ok":true,"pad":"xx..."} of exactly n bytes.
  auto reply = [](size_t n) { return R"({"ok":true,"pad":")" + std::string(n - 20, 'x') + R"("})"; };
  // The frame takes 18 bytes before the padding and 2 after it, hence n - 20: 4096 gives 4076 x's.
  // This check keeps the two boundary rows honest if the frame is edited. A value of n below 20
  // would wrap round, as size_t has no negative numbers.
  ASSERT_EQ(reply(4096).size(), 4096u);
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {reply(4096), true},
      {reply(4097), false},
      {R"({"ok":false})", false},
      {R"({"deviceV":1})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":true} x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    server.Queue("ack", ArchiveServer::Body(c.body));
    auto got = r->deviceRequest(Context::Background(), {.action = "ack", .id = 1, .version = 1});
    EXPECT_EQ(got.has_value(), c.ok) << c.body.substr(0, 40);
    // EXPECT_EQ does not stop the loop, so a reply accepted by mistake gets here with a value;
    // asking that result for its error would be invalid.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Text(), "сервер не подтвердил операцию архива");
    }
  }
}

// Each failure has two texts: Text() is the terse one, compared in the table, and
// errors::UserText() names the server and says what to check. The table comes first, then single
// heartbeats for the user texts, the time limits and the accepted form of the reply.
TEST_F(PullTest, HeartbeatFailures) {
  auto r = remote();
  ASSERT_TRUE(r);
  // 400, 404 and 405 are read as a server too old to know the heartbeat, so they share this advice
  // to update it. 409 has its own text, and the other statuses get the general prefix.
  const std::string update =
      "на сервере лаборатории требуется обновление Veltrin для подключения архивного компьютера: ";
  const std::string invalid = "сервер вернул недопустимое подтверждение архивного компьютера";
  // status is what statusOf must return: the HTTP code when the server answered with a refusal,
  // and 0 when the connection broke or when a 200 reply had an unacceptable body.
  struct Case {
    fakes::ArchiveFault fault;
    std::string error;
    int status;
  } cases[] = {
      {ArchiveServer::Status(409), "к этому архиву привязан другой компьютер: сервер архива ответил HTTP 409", 409},
      {ArchiveServer::Status(400), update + "сервер архива ответил HTTP 400", 400},
      {ArchiveServer::Status(404), update + "сервер архива ответил HTTP 404", 404},
      {ArchiveServer::Status(405), update + "сервер архива ответил HTTP 405", 405},
      {ArchiveServer::Status(401),
       "проверка связи с архивом: сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 401)", 401},
      {ArchiveServer::Status(500), "проверка связи с архивом: сервер архива ответил HTTP 500", 500},
      {ArchiveServer::Redirect(), "проверка связи с архивом: сервер архива ответил HTTP 302", 302},
      {ArchiveServer::Body(R"({"ok":false})"), "проверка связи с архивом: сервер не подтвердил операцию архива", 0},
      {ArchiveServer::Drop(), "проверка связи с архивом: не удалось соединиться с сервером архива", 0},
      {ArchiveServer::Body(R"({"ok":true,"deviceV":2,"receivedAt":"2026-01-01T10:00:00Z"})"), invalid, 0},
      {ArchiveServer::Body(R"({"ok":true,"deviceV":1,"receivedAt":"2026-01-01T10:00:00"})"), invalid, 0},
      {ArchiveServer::Body(R"({"ok":true,"deviceV":1})"), invalid, 0},
  };
  // Taken by non-const reference because the fault is moved into the server's queue; a row cannot
  // be replayed after that.
  for (Case& c : cases) {
    server.Queue("heartbeat", std::move(c.fault));
    auto s = r->heartbeat(Context::Background());
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(statusOf(s.error()), c.status) << c.error;
  }
  // What people read: a server that cannot be reached, and a refused code,
  // each naming the server as the settings show it, with what to check.
  server.Queue("heartbeat", ArchiveServer::Drop());
  auto dropped = r->heartbeat(Context::Background());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(errors::UserText(dropped.error()),
            "проверка связи с архивом: не удалось соединиться с сервером архива " + server.Address() +
                ". Проверьте адрес Veltrin в настройках архива, подключение к сети и что сервер Veltrin запущен.");
  // A server whose certificate is not trusted is not said to be unreachable.
  auto untrusting = net::Client::New({.proxyFromEnvironment = false});
  // This client is given no extra certificate authority, so the TLS handshake with the fake server
  // must fail although the server is running and reachable.
  ASSERT_TRUE(untrusting);
  auto strict =
      newRemote(*untrusting, server.Address(), ArchiveServer::kCode, {.Token = std::string(ArchiveServer::kToken)});
  ASSERT_TRUE(strict);
  auto untrusted = strict->heartbeat(Context::Background());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Text(), "проверка связи с архивом: не удалось соединиться с сервером архива");
  // The terse text is the same as for a dropped connection, so the user text is where the two
  // cases part: it must speak of trust and must not claim that the server could not be reached.
  EXPECT_NE(errors::UserText(untrusted.error()).find(" не является доверенным. "), std::string::npos)
      << errors::UserText(untrusted.error());
  EXPECT_EQ(errors::UserText(untrusted.error()).find("не удалось соединиться"), std::string::npos);
  server.Queue("heartbeat", ArchiveServer::Status(403));
  auto refused = r->heartbeat(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::UserText(refused.error()),
            "проверка связи с архивом: сервер Veltrin " + server.Address() +
                " не принял код доступа к архиву или этот компьютер (HTTP 403). Проверьте код доступа к архиву в "
                "настройках. Если код верный, попросите администратора сервера Veltrin разрешить доступ к архиву "
                "этому компьютеру.");
  // A server's own failure names it and says what to do about that status.
  for (auto [code, remedy] : {std::pair{500, "Сервер Veltrin сообщил о своей внутренней ошибке"},
                              std::pair{502, "Шлюз или прокси-сервер на пути к серверу Veltrin"},
                              std::pair{503, "Сервер Veltrin временно не принимает запросы"}}) {
    server.Queue("heartbeat", ArchiveServer::Status(code));
    auto failing = r->heartbeat(Context::Background());
    ASSERT_FALSE(failing);
    // rfind(prefix, 0) looks at position 0 alone, so a result of 0 means "starts with". What
    // follows the remedy's opening words is left open, and the whole text is printed on failure.
    EXPECT_EQ(errors::UserText(failing.error())
                  .rfind("проверка связи с архивом: сервер архива " + server.Address() + " ответил HTTP " +
                             std::to_string(code) + ". " + remedy,
                         0),
              0u)
        << errors::UserText(failing.error());
  }
  // A silent server: its own limit says which server, how long and what to
  // check; the caller's context ending is still the caller's.
  r->limits.device = std::chrono::milliseconds(300);
  // The answer would come after 2 s, well beyond the 300 ms just set, so the remote's own limit
  // ends the call. The same 300 must then appear in the user text.
  server.Queue("heartbeat", ArchiveServer::Delay(std::chrono::seconds(2)));
  auto silent = r->heartbeat(Context::Background());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(errors::Is(silent.error(), ErrDeadlineExceeded));
  EXPECT_EQ(errors::UserText(silent.error()),
            "проверка связи с архивом: сервер архива " + server.Address() +
                " не ответил за 300 мс. Проверьте адрес Veltrin в настройках архива, подключение к сети и что сервер "
                "Veltrin запущен.");
  // r is used again below; left at 300 ms, a slow machine could fail the later heartbeat for the
  // wrong reason.
  r->limits.device = std::chrono::seconds(30);
  // A server that takes the connection and never answers it (no TLS
  // handshake) runs out the transport's own limit first: told the same way.
  {
    // The listener lives in this block, so its port is held until the checks on the silent server
    // are done.
    fakes::SilentPort listener;
    ASSERT_NE(listener.port(), 0);
    const std::string mute = "127.0.0.1:" + std::to_string(listener.port());
    auto shortConnect =
        net::Client::New({.proxyFromEnvironment = false, .tlsHandshakeTimeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(shortConnect);
    auto quiet = newRemote(*shortConnect, "https://" + mute, ArchiveServer::kCode,
                           {.Token = std::string(ArchiveServer::kToken)});
    ASSERT_TRUE(quiet);
    // Far above the client's 300 ms handshake limit, so it is the handshake that runs out first.
    // The text must still say that the server did not answer in time, and not that no connection
    // was made.
    quiet->limits.device = std::chrono::seconds(20);
    auto never = quiet->heartbeat(Context::Background());
    ASSERT_FALSE(never);
    const std::string said = errors::UserText(never.error());
    EXPECT_EQ(said.rfind("проверка связи с архивом: сервер архива " + mute + " не ответил за ", 0), 0u) << said;
    EXPECT_NE(said.find("Проверьте адрес Veltrin в настройках архива"), std::string::npos) << said;
    EXPECT_EQ(said.find("не удалось соединиться"), std::string::npos) << said;
  }
  // Offsets and fractions are fine.
  server.Queue("heartbeat",
               ArchiveServer::Body(R"({"ok":true,"deviceV":1,"receivedAt":"2026-01-01T10:00:00.5+03:00"})"));
  EXPECT_TRUE(r->heartbeat(Context::Background()));
  // The count covers the whole test, including the 302 row in the table: that reply has to surface
  // as an error without a second request to the new location.
  EXPECT_EQ(server.RedirectHits(), 0u) << "a redirect was followed";

  // The body as the server reads it.
  const auto log = server.Log();
  EXPECT_EQ(log.back().body, R"({"action":"heartbeat","deviceV":1,"computerName":"A\u0026B"})");
  EXPECT_EQ(log.back().Header("Access-Code"), std::string(ArchiveServer::kCode));
  EXPECT_EQ(log.back().Header("X-Veltrin-Archive-Device-Token"), kToken);
  EXPECT_EQ(log.back().Header("X-Veltrin-Archive-Total"), std::nullopt);
}

// The table holds the rules for a page. next may not lie below after, and more with next equal to
// after is refused, as the same page would be asked for without end. Ids in items must rise
// strictly within (after, next]: with next 9, an id of 10 is refused. Unavailable entries may come
// in any order, but no id may occur twice across both lists.
TEST_F(PullTest, PageRules) {
  auto r = remote();
  ASSERT_TRUE(r);
  const std::string page = "сервер вернул недопустимую страницу реестра архива";
  const std::string item = "сервер вернул недопустимую запись реестра архива";
  const std::string off = "сервер вернул недопустимую недоступную запись архива";
  // Doubled braces are fmt's way to print one. number is spliced in as raw JSON with its own
  // quotes, so a row can carry an empty string, a leading blank or an escaped control character.
  auto row = [](int id, int version = 1, std::string number = "\"N\"") {
    return fmt::format(R"({{"id":{},"version":{},"number":{}}})", id, version, number);
  };
  // Versions differ by list: 0 is refused in items but accepted for an unavailable entry, where -1
  // is not. A reason may be absent, but not empty. The last row pads the body beyond kMaxListPage,
  // so it fails on size although its fields are in order.
  struct Case {
    int64_t after;
    std::string body;
    std::string error;  // empty: valid
  } cases[] = {
      {0, R"({"items":[],"next":0,"more":false})", ""},
      {5, R"({"items":[],"next":5,"more":false})", ""},
      {5, R"({"items":[],"next":5,"more":true})", page},
      {5, R"({"items":[],"next":4,"more":false})", page},
      {0, R"({"next":3,"more":false})", page},
      {0, R"({"items":null,"next":3,"more":false})", page},
      {0, R"({"items":[],"more":false})", page},
      {0, R"({"items":[],"next":null,"more":false})", page},
      {0, R"({"items":[],"next":3})", page},
      {0, R"({"items":[],"next":3,"more":false} [])", page},
      {0, R"({"items":{},"next":3,"more":false})", page},
      {0, "[" + row(1) + "]", page},
      {0, R"({"items":[)" + row(5) + "," + row(5) + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(7) + "," + row(6) + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(10) + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(0) + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(1, 0) + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(1, 1, R"("")") + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(1, 1, R"(" 12")") + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[)" + row(1, 1, R"("1\u00012")") + R"(],"next":9,"more":false})", item},
      {0, R"({"items":[],"unavailable":[{"id":3,"version":0,"reason":""}],"next":9,"more":false})", off},
      {0, R"({"items":[],"unavailable":[{"id":3,"version":0,"reason":"x"}],"next":9,"more":false})", ""},
      {0, R"({"items":[],"unavailable":[{"id":3,"version":-1,"reason":"x"}],"next":9,"more":false})", off},
      {0, R"({"items":[)" + row(3) + R"(],"unavailable":[{"id":3,"version":1}],"next":9,"more":false})", off},
      {0, R"({"items":[],"unavailable":[{"id":4,"version":1},{"id":2,"version":1}],"next":9,"more":false})", ""},
      {0, R"({"items":[],"unavailable":[{"id":4,"version":1},{"id":4,"version":1}],"next":9,"more":false})", off},
      {2, R"({"items":[],"unavailable":[{"id":2,"version":1}],"next":9,"more":false})", off},
      {0, R"({"items":[],"unavailable":[{"id":10,"version":1}],"next":9,"more":false})", off},
      {0, R"({"items":[],"next":0,"more":false,"pad":")" + std::string(kMaxListPage, ' ') + "\"}", page},
  };
  for (const Case& c : cases) {
    server.Queue("list", ArchiveServer::Body(c.body));
    auto got = r->list(Context::Background(), c.after);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().Text();
    } else {
      // The text is cut to 200 characters because the oversized row would otherwise flood the
      // output.
      ASSERT_FALSE(got) << c.body.substr(0, 200);
      EXPECT_EQ(got.error().Text(), c.error) << c.body.substr(0, 200);
    }
  }

  server.Queue("list", ArchiveServer::Status(500));
  auto failed = r->list(Context::Background(), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "запрос реестра архива: сервер архива ответил HTTP 500");
  EXPECT_EQ(statusOf(failed.error()), 500);

  // The first page asks for the total; later ones do not.
  const auto log = server.Log();
  // The log keeps the order of the requests, so entries 0 and 1 belong to the first two rows of
  // the table, with after 0 and after 5. Moving those rows breaks the checks below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front().body, R"({"action":"list","after":0})");
  EXPECT_EQ(log.front().Header("X-Veltrin-Archive-Total"), "1");
  EXPECT_EQ(log[1].body, R"({"action":"list","after":5})");
  EXPECT_EQ(log[1].Header("X-Veltrin-Archive-Total"), std::nullopt);
}

// A download is judged by status, content type and size, not by its content: the 12 bytes "PK zip
// bytes" are no ZIP and are still kept. The type is compared without regard to case and may carry
// a well-formed parameter, so "application/zip; x=y" passes and "application/zip; x" does not.
TEST_F(PullTest, DownloadReplyChecks) {
  // This is 3,145,728 bytes, small enough to really send a body of exactly the limit and one with
  // a byte more.
  limits.maxDownload = 3 << 20;
  auto r = remote();
  ASSERT_TRUE(r);
  const std::string type = "сервер вернул ответ другого типа вместо архивного ZIP";
  // The text is fixed and speaks of 1 GiB even under the lowered limit, so the rows with 3 MiB and
  // one byte expect it as well.
  const std::string size = "размер ZIP превышает 1 ГиБ";
  auto zipReply = [](std::optional<std::string> contentType) {
    Reply reply{.status = 200, .body = "PK zip bytes"};
    if (contentType) reply.headers.emplace_back("Content-Type", *contentType);
    return ArchiveServer::Raw(std::move(reply));
  };
  struct Case {
    fakes::ArchiveFault fault;
    std::string error;  // empty: the download is kept
    uint64_t size = 0;
  } cases[] = {
      {zipReply("application/zip; x=y"), "", 12},
      {zipReply("Application/ZIP"), "", 12},
      {zipReply("application/octet-stream"), type},
      {zipReply("application/zipx"), type},
      {zipReply(std::nullopt), type},
      {zipReply("application/zip; x"), type},
      {ArchiveServer::Generated(3 << 20, false), "", 3 << 20},
      {ArchiveServer::Generated((3 << 20) + 1, false), size},
      {ArchiveServer::Generated((3 << 20) + 1, true), size},
      {ArchiveServer::Status(404), "сервер архива ответил HTTP 404"},
      {ArchiveServer::Status(403), "сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 403)"},
      {ArchiveServer::Redirect(), "сервер архива ответил HTTP 302"},
  };
  for (Case& c : cases) {
    server.Queue("download", std::move(c.fault));
    auto got = r->download(Context::Background(), 7, 2, downloads);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // download hands back an open file, so its size is read from the descriptor; there is no
      // path to look at.
      auto st = got->Stat();
      ASSERT_TRUE(st);
      EXPECT_EQ(static_cast<uint64_t>(st->st_size), c.size);
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // On a successful row got still holds the open file here, and yet the folder is empty: the
    // kept file has no name, and a refused one leaves nothing either.
    EXPECT_TRUE(std::filesystem::is_empty(downloads));
  }
  EXPECT_EQ(server.RedirectHits(), 0u) << "a redirect was followed";
  EXPECT_EQ(server.Log().front().body, R"({"action":"download","id":7,"version":2})");

  // A body that breaks off after its head was read.
  server.Queue("download", fakes::ArchiveFault{.reply = Reply{.status = 200,
                                                              .headers = {{"Content-Type", "application/zip"}},
                                                              .body = std::string(1 << 20, 'z'),
                                                              .fault = fakes::Fault::kCloseMidBody}});
  auto broken = r->download(Context::Background(), 7, 2, downloads);
  ASSERT_FALSE(broken);
  // Only the prefix is compared, as the cause after it comes from the transport. It shows that the
  // failure arose while the body was being written and not while the head was read.
  EXPECT_TRUE(broken.error().Text().starts_with("запись временного ZIP: ")) << broken.error().Text();

  // The real limit refuses a declared length above 1 GiB before any body.
  r->limits = callLimits{};
  server.Queue("download", ArchiveServer::Generated(kMaxDownload + 1, true));
  auto huge = r->download(Context::Background(), 7, 2, downloads);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), size);
}

// The private folder carries the effective user id in its name and must be a real directory closed
// to others. namedDownloadFile creates it and removeStaleDownloads empties it, and both refuse to
// work when something else stands under that name. The steps build on each other, each changing
// the folder the previous one left.
TEST_F(PullTest, OnlyThePrivateDownloadFolderIsCleaned) {
  // The shared temporary folder holds the user's own files of any name.
  const std::string users = downloads + "/veltrin-archive-2026-12-15-manual-copy.zip";
  std::ofstream(users) << "keep";
  const std::string privateFolder = downloads + "/veltrin-archive-downloads-" + std::to_string(::geteuid());

  // Where unnamed files are refused: a file in the private folder, without
  // a name from the start.
  auto named = namedDownloadFile(downloads);
  ASSERT_TRUE(named) << named.error().Text();
  auto st = named->Stat();
  ASSERT_TRUE(st);
  // No links means that the name is already gone while the descriptor is open; the system then
  // frees the space when the file is closed, even after a kill.
  EXPECT_EQ(st->st_nlink, 0u);
  struct stat folder {};
  // lstat describes the entry itself, so a link to a directory would not pass for a directory
  // here.
  ASSERT_EQ(::lstat(privateFolder.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // What a killed run left in the private folder goes; nothing else does.
  const std::string stale = privateFolder + "/veltrin-archive-0123.zip";
  std::ofstream(stale) << "old";
  ASSERT_TRUE(removeStaleDownloads(downloads));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(users));

  // A folder of that name open to others is not taken for the private one.
  std::ofstream(stale) << "old";
  ASSERT_EQ(::chmod(privateFolder.c_str(), 0755), 0);
  EXPECT_FALSE(removeStaleDownloads(downloads));
  // A refusal must come before any deletion, so the leftover is still there.
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_FALSE(namedDownloadFile(downloads));

  // A link of that name is never followed.
  std::filesystem::remove_all(privateFolder);
  std::filesystem::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  // The target has the right mode and holds a file that would be cleaned, so the link itself is
  // the one reason left to refuse.
  std::ofstream(dir / "elsewhere/veltrin-archive-0123.zip") << "old";
  std::filesystem::create_directory_symlink(dir / "elsewhere", privateFolder);
  EXPECT_FALSE(removeStaleDownloads(downloads));
  EXPECT_FALSE(namedDownloadFile(downloads));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere/veltrin-archive-0123.zip"));

  // A pull leaves the user's file alone.
  std::filesystem::remove(privateFolder);
  // The link was taken away just before, so the pull starts without a private folder and finds
  // just the user's file in the shared one.
  server.AddSet(testing::set(1));
  auto [result, err] = runConnected(Context::Background(), http, connection(), store, std::chrono::minutes(5), seams());
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Imported, 1);
  EXPECT_EQ(veltrin::testing::TempDir::Read(users), "keep");
  std::filesystem::remove(users);
}

// Requests with the operation header go to the handler mounted under that name, or get 404 when
// there is none. post uses the plain client without an access code, which is why the request
// without the header ends in 401.
TEST_F(PullTest, OperationHeaderRoutesToAMountedHandler) {
  server.Mount("enhance",
               [](const fakes::RecordedRequest& r) { return Reply::Json(200, "{\"echo\":" + r.body + "}"); });
  auto post = [&](std::optional<std::string> operation) {
    net::Request req{
        .method = "POST", .url = server.http().URL(ArchiveServer::kPath), .body = R"({"action":"list","after":0})"};
    if (operation) req.headers.emplace_back("X-Veltrin-Archive-Operation", *operation);
    return http.Do(Context::Background(), std::move(req));
  };
  auto mounted = post("enhance");
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->body, R"({"echo":{"action":"list","after":0}})");
  auto unknown = post("other");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Without the header it is the pull, which wants the access code.
  auto pull = post(std::nullopt);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->status, 401);
  // The three requests have the same body, but the one without the header is the only one recorded
  // as an action, so mounted operations do not disturb the counts of pull tests.
  EXPECT_EQ(server.Actions(), std::vector<std::string>{"list"});
}

}  // namespace
}  // namespace veltrin::archivepull
