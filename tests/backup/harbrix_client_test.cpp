/*
 * Runs the sync client against a fake HTTPS server and checks addresses, request bodies, reply
 * checks, limits and error texts. A session starts with getList, whose sid the later requests
 * carry; then come waiting for the list, hashes, plan, packs and finish. Packs are saved as
 * temporary ZIP files in the destination, and a consumer function reads them before they vanish.
 * Tests queue special replies for one action at a time, and the fixture checks after each test
 * that no temporary ZIP stayed behind.
 */
#include "backup/harbrix_client.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_settings.hpp"
#include "backup/list_reader.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/eventually.hpp"
#include "fakes/harbrix_server.hpp"
#include "zip/zip_builder.hpp"

namespace veltrin::backup {
namespace {

using fakes::HarbrixServer;

// Sixteen letters, the length getList insists on.
constexpr std::string_view kSid = "ABCDEFGHIJKLMNOP";

TEST(ParseServer, Addresses) {
  const std::string suffix(settings::WebDomainSuffix());
  // Most refusals share one text, so it is the default; the empty addresses name their own.
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    std::string err = "укажите адрес сервера Veltrin по HTTPS";
  };
  // A bare word gets the domain suffix, while a dot, a port, brackets or "LocalHost" leave the
  // host as typed. The scheme is accepted in capitals and written in small letters. One closing
  // slash is dropped, but a path, an empty query, a fragment, a user name or an encoded slash is
  // refused.
  const Case cases[] = {
      {"lab", "https://lab" + suffix},
      {"  lab  ", "https://lab" + suffix},
      {"lab.example.org", "https://lab.example.org"},
      {"lab:8443", "https://lab:8443"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"LocalHost", "https://LocalHost"},
      {"lab/", "https://lab"},
      {"https://lab.example.org/", "https://lab.example.org"},
      {"HTTPS://lab.example.org", "https://lab.example.org"},
      {"http://lab.example.org", ""},
      {"https://lab.example.org/api", ""},
      {"https://lab.example.org?", ""},
      {"lab?", ""},
      {"https://lab.example.org/#x", ""},
      {"https://user@lab.example.org", ""},
      {"https://lab.example.org/%2F", ""},
      {"https://lab.example.org/%2f/", ""},
      {"https://:443", ""},
      {"", "", "укажите адрес сервера Veltrin"},
      {"   ", "", "укажите адрес сервера Veltrin"},
  };
  for (const auto& c : cases) {
    auto got = parseServer(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(ProtocolDigest, FixedForm) {
  // The digest of an empty list is the SHA-256 of the two characters "[]".
  EXPECT_EQ(protocolDigest(std::vector<manifestFile>{}),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  std::vector<manifestFile> one{{"a/b<&>\u2028", 1, 2, std::string(64, '0')}};
  // Client and server hash this text separately, so its form must agree to the byte: the slash and
  // U+2028 are escaped, "<", "&" and ">" are not, and there are no spaces.
  EXPECT_EQ(protocolJSON(one),
            "[{\"path\":\"a\\/b<&>\\u2028\",\"size\":1,\"mtime\":2,\"sha256\":\"" + std::string(64, '0') + "\"}]");
  EXPECT_EQ(protocolDigest(one), "5990e29340977f945624bb64331d7e8c3b94afa1237cac1dc91bbe03d32eb6c0");
}

TEST(NewClient, RefusesBlankCodeAndKeepsSpaces) {
  auto http = net::Client::New();
  ASSERT_TRUE(http);
  // Blank text is refused before any request is made, even though it is not empty.
  auto blank = newClient(*http, "lab", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "укажите код доступа Harbrix Sync");
  auto ok = newClient(*http, "lab.example.org", " code ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->endpoint(), "https://lab.example.org/api/system/sys/backup");
}

// Gives each test its own server, certificate authority and empty destination folder.
class HarbrixTest : public ::testing::Test {
 protected:
  HarbrixTest() {
    server.SetSid(std::string(kSid));
    auto opened = platform::RootedDir::Open(root.string());
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) rootDir = std::move(*opened);
  }
  // Runs while the members still exist, so the folder can be listed. A leftover ZIP fails the very
  // test that left it.
  ~HarbrixTest() override {
    // No temporary ZIP is ever left in the destination.
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".veltrin-backup-")) << e.path();
    }
  }

  // Proxy settings of the machine are ignored so requests reach the local server, and the test
  // authority is trusted through its file.
  net::ClientOptions options() const { return {.proxyFromEnvironment = false, .extraCAFile = caFile}; }

  // A client that has sent nothing yet and has no session.
  client make(std::string code = std::string(HarbrixServer::kCode)) {
    auto http = net::Client::New(options());
    EXPECT_TRUE(http);
    auto c = newClient(*http, server.Address(), std::move(code));
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  // A client with an open session. It adds one getList to the server's log, which tests that count
  // requests must allow for.
  client session() {
    client c = make();
    auto list = c.getList(Context::Background(), false);
    EXPECT_TRUE(list) << list.error().Text();
    return c;
  }

  // The order of these members matters: caFile needs ca and dir, root needs dir, and the server
  // takes its certificate from ca.
  fakes::TestCA ca;
  fakes::TempDir dir;
  std::string caFile = ca.WriteCAFile(dir.path());
  std::filesystem::path root = [this] {
    auto p = dir.path() / "dest";
    std::filesystem::create_directory(p);
    return p;
  }();
  platform::RootedDir rootDir;
  HarbrixServer server{ca};
};

// Goes through one complete run and compares each request with its exact text, including the order
// of the JSON fields.
TEST_F(HarbrixTest, RequestBodiesByteForByte) {
  server.SetFiles({{.path = "a/b.txt", .content = "hello", .mtime = 1700000000}});
  const Context ctx = Context::Background();
  // This check opens no session, so its body carries no sid.
  ASSERT_TRUE(CheckConnection(ctx, server.Address(), std::string(HarbrixServer::kCode), options(), {}));
  client c = make();
  ASSERT_TRUE(c.getList(ctx, true));
  ASSERT_TRUE(c.waitList(ctx));
  std::vector<fileItem> items{{"a/b.txt", 5, 1700000000}};
  auto hashes = c.getFileHashes(ctx, items);
  ASSERT_TRUE(hashes) << hashes.error().Text();
  // Announces zero batches and zero files with the digest of an empty list, which makes the
  // expected body a fixed text.
  ASSERT_TRUE(c.plan(ctx, 0, 0, protocolDigest(std::vector<manifestFile>{})));
  std::vector<manifestFile> installed;
  // One transfer sends three requests: preparePack for the manifest, getFiles for the ZIP, and ack
  // once the install function has succeeded.
  auto s = c.transfer(ctx, rootDir, Progress{.pack = 1}, items,
                      [&](const Context&, const zip::ZipReader&, const std::vector<manifestFile>& m, const Progress&) {
                        installed = m;
                        return Status{};
                      });
  ASSERT_TRUE(s) << s.error().Text();
  // The install function receives the manifest, and it must match the hashes fetched earlier.
  EXPECT_EQ(installed, *hashes);
  // Returns the server's figures and the status side by side; here "err" converts to true on
  // success.
  auto [fin, err] = c.finish(ctx, "ok");
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(fin.verifiedBatches, 1);
  EXPECT_EQ(fin.verifiedFiles, 1);

  const std::string sid(kSid);
  const std::string item = R"([{"path":"a/b.txt","size":5,"mtime":1700000000}])";
  // Taken from the server's record for pack 1, so getFiles and ack are checked against the
  // server's value and not the client's.
  const std::string hash = server.ManifestHashes().at(1);
  const std::vector<std::string> want = {
      R"({"action":"check"})",
      R"({"action":"getList","syncV":2,"forceFreshDump":true})",
      R"({"action":"checkList","sid":")" + sid + "\"}",
      R"({"action":"getFileHashes","sid":")" + sid + R"(","items":)" + item + "}",
      R"({"action":"plan","sid":")" + sid +
          R"(","batches":0,"files":0,"digest":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})",
      R"({"action":"preparePack","sid":")" + sid + R"(","pack":1,"items":)" + item + "}",
      R"({"action":"getFiles","sid":")" + sid + R"(","pack":1,"manifestHash":")" + hash + "\"}",
      R"({"action":"ack","sid":")" + sid + R"(","pack":1,"manifestHash":")" + hash + "\"}",
      R"({"action":"finish","sid":")" + sid + R"(","clientResult":"ok"})",
  };
  auto log = server.Log();
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log[i].body, want[i]);
    EXPECT_EQ(fakes::FindHeader(log[i].headers, "Content-Type"), "application/json");
    EXPECT_EQ(fakes::FindHeader(log[i].headers, "Access-Code"), HarbrixServer::kCode);
  }
  // The server's own digests of the manifest and of the plan are the client's.
  EXPECT_EQ(hash, protocolDigest(*hashes));
  // The plan digest covers path, size and time without the hashes, so it is compared with the
  // items and not with the manifest.
  EXPECT_EQ(server.ComputedPlanDigest(), protocolDigest(items));
}

TEST_F(HarbrixTest, RedirectIsAStatusError) {
  // The target is on the same server, so following the redirect would add a second request to the
  // log; the count below rules that out.
  server.Queue("check",
               HarbrixServer::Raw(fakes::Reply{.status = 302, .headers = {{"Location", server.http().URL("/x")}}}));
  auto s = CheckConnection(Context::Background(), server.Address(), std::string(HarbrixServer::kCode), options(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "check: сервер вернул HTTP 302");
  // The status must still be found after the error is wrapped once more, as callers do when they
  // add context.
  const auto* h = errors::As<httpStatusError>(errors::Wrap(s.error(), "outer"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->code, 302);
  EXPECT_EQ(server.Log().size(), 1u);
}

TEST_F(HarbrixTest, FinishRepeatsOnceOnGatewayStatuses) {
  const Context ctx = Context::Background();
  {
    client c = session();
    // A single 503 is queued. The repeat gets the server's normal answer, so finish succeeds.
    server.Queue("finish", HarbrixServer::Status(503));
    auto [r, err] = c.finish(ctx, "ok");
    EXPECT_TRUE(err);
    EXPECT_EQ(r.status, "ok");
  }
  struct Case {
    std::vector<int> statuses;
    size_t sent;
    std::string err;
  };
  // 501 is not among the statuses that are repeated. With 503 and then 502 the one repeat is used
  // up, and the error names the last status.
  const Case cases[] = {
      {{501}, 1, "finish: сервер вернул HTTP 501"},
      {{503, 502}, 2, "finish: сервер вернул HTTP 502"},
  };
  for (const auto& c : cases) {
    server.http().ClearRequests();
    client cl = session();
    for (int st : c.statuses) server.Queue("finish", HarbrixServer::Status(st));
    // Counted after session(), so the getList it sent is left out.
    size_t before = server.Log().size();
    auto [r, err] = cl.finish(ctx, "failed");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), c.err);
    EXPECT_EQ(server.Log().size() - before, c.sent);
  }
}

// When the connection breaks without a reply, the client can't know whether the server has handled
// finish, so it reports the failure and sends nothing more. That differs from a 503, which is an
// answer.
TEST_F(HarbrixTest, DroppedReplyIsNotResent) {
  client c = session();
  server.Queue("finish", HarbrixServer::Drop());
  size_t before = server.Log().size();
  auto [r, err] = c.finish(Context::Background(), "ok");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "finish: не удалось соединиться с сервером Veltrin");
  EXPECT_EQ(server.Log().size() - before, 1u);
}

TEST_F(HarbrixTest, EnvelopeAndReplyForm) {
  struct Case {
    fakes::Reply reply;
    std::string err;  // empty: accepted
  };
  auto padded = [](size_t total) {
    std::string body = R"({"ok":true,"syncV":2,"sid":"","pad":")";
    // Two bytes are kept for the closing quote and brace, so the reply has exactly the requested
    // length.
    body += std::string(total - body.size() - 2, 'x');
    return body + "\"}";
  };
  // Tells apart a reply that is not a confirmed JSON object, one without the version, one with a
  // version of the wrong type, and one with more data after the object. The size limit is 8 MiB:
  // 8,388,608 bytes pass and one more fails, as does a body that breaks off.
  const Case cases[] = {
      {fakes::Reply::Json(200, R"({"ok":false,"syncV":2})"), "check: сервер отклонил запрос или вернул неверный ответ"},
      {fakes::Reply::Json(200, R"([1])"), "check: сервер отклонил запрос или вернул неверный ответ"},
      {fakes::Reply::Json(200, R"({"ok":"yes"})"), "check: сервер отклонил запрос или вернул неверный ответ"},
      {fakes::Reply::Json(200, R"({"syncV":2})"), "сервер не подтвердил доступ к Harbrix Sync версии 2"},
      {fakes::Reply::Json(200, R"({"ok":true,"syncV":"2"})"), "check: сервер вернул неверный формат ответа"},
      {fakes::Reply::Json(200, R"({"ok":true,"syncV":2} {})"),
       "check: сервер отклонил запрос или вернул неверный ответ"},
      {fakes::Reply::Json(200, padded(8388608)), ""},
      {fakes::Reply::Json(200, padded(8388609)), "check: не удалось прочитать ответ сервера"},
      {fakes::Reply{.body = padded(1000), .fault = fakes::Fault::kCloseMidBody},
       "check: не удалось прочитать ответ сервера"},
  };
  for (const auto& c : cases) {
    server.Queue("check", HarbrixServer::Raw(c.reply));
    auto s = CheckConnection(Context::Background(), server.Address(), std::string(HarbrixServer::kCode), options(), {});
    if (c.err.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.reply.body.substr(0, 40);
      EXPECT_EQ(s.error().Text(), c.err) << c.reply.body.substr(0, 40);
    }
  }
}

// Covers the two things getList checks in the reply: the form of the sid, and the confirmation
// that a fresh dump was really forced.
TEST_F(HarbrixTest, GetListAcceptance) {
  struct Case {
    std::string sid;
    bool fresh;
    std::optional<std::string> echo;
    std::string err;
  };
  const std::string old = "сервер не подтвердил Harbrix Sync версии 2";
  const std::string noFresh = "сервер не поддерживает принудительное создание свежей копии БД. Обновите сервер Veltrin";
  // The sid must have 16 characters, so 15 and 17 fail, and so does a dash at the right length.
  // When a fresh dump is asked for, the echo must be the JSON value true; the string "true", the
  // number 1 and false are refused.
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOP", false, std::nullopt, ""},   {"ABCDEFGHIJKLMNO", false, std::nullopt, old},
      {"ABCDEFGHIJKLMNOPQ", false, std::nullopt, old}, {"ABCDEFGH-JKLMNOP", false, std::nullopt, old},
      {"ABCDEFGHIJKLMNOP", true, std::nullopt, ""},    {"ABCDEFGHIJKLMNOP", true, "\"true\"", noFresh},
      {"ABCDEFGHIJKLMNOP", true, "1", noFresh},        {"ABCDEFGHIJKLMNOP", true, "false", noFresh},
  };
  for (const auto& c : cases) {
    server.SetSid(c.sid);
    server.SetForceFreshDumpEcho(c.echo);
    client cl = make();
    auto got = cl.getList(Context::Background(), c.fresh);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(cl.session(), c.sid);
    } else {
      ASSERT_FALSE(got) << c.sid;
      EXPECT_EQ(got.error().Text(), c.err) << c.sid;
      // A refused echo leaves the session open: the run closes it with
      // finish "failed".
      EXPECT_EQ(cl.session(), c.err == noFresh ? c.sid : "");
    }
  }
}

TEST_F(HarbrixTest, AccessCodeWithControlBytesIsRefusedBeforeSending) {
  // CR and LF would end the header line and start another. The explicit length of 3 keeps the NUL
  // inside the second code, which would otherwise end at "a".
  for (const std::string& code : {std::string("abc\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\x7f")}) {
    auto s = CheckConnection(Context::Background(), server.Address(), code, options(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "не удалось сформировать запрос Harbrix Sync");
  }
  // The refusal comes before anything is sent, so the server has seen nothing.
  EXPECT_EQ(server.http().RequestCount(), 0u);
  // Tab, spaces and bytes from 0x80 inside the code go out as they are.
  const std::string code = "a\tb код";
  // A second server that expects exactly this code; the check passes only if the bytes arrive
  // unchanged.
  HarbrixServer other(ca, code);
  EXPECT_TRUE(CheckConnection(Context::Background(), other.Address(), code, options(), {}));
  EXPECT_EQ(other.http().Requests().at(0).Header("Access-Code"), code);
}

TEST_F(HarbrixTest, WaitListPollsUntilFinished) {
  // Two answers say the list is unfinished and the third says it is ready, which gives the three
  // checkList calls below.
  server.SetListPolls(2);
  server.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  client c = session();
  // Shortens the pause between polls so the test does not wait out the normal one.
  c.limits.waitTick = std::chrono::milliseconds(10);
  auto dump = c.waitList(Context::Background());
  ASSERT_TRUE(dump) << dump.error().Text();
  ASSERT_TRUE(*dump);
  EXPECT_EQ((*dump)->createdAt, 1700000000);
  EXPECT_EQ(server.Actions(), (std::vector<std::string>{"getList", "checkList", "checkList", "checkList"}));

  // Confirmed, but without the state of the list. This must fail at once, since waiting on could
  // last until the time limit.
  server.Queue("checkList", HarbrixServer::Body(R"({"ok":true})"));
  auto missing = c.waitList(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "сервер не сообщил состояние списка файлов");

  server.SetListPolls(1000);
  (void)c.getList(Context::Background(), false);
  // A thousand polls at 10 ms need about ten seconds, so the limit of 100 ms is reached first.
  c.limits.waitLimit = std::chrono::milliseconds(100);
  auto late = c.waitList(Context::Background());
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrDeadlineExceeded));
}

TEST_F(HarbrixTest, ConnectionCheckEndsAtItsLimit) {
  // Far longer than the limit of the check, so the client has to end the wait itself.
  server.Queue("check", HarbrixServer::Delay(std::chrono::seconds(60)));
  auto start = std::chrono::steady_clock::now();
  auto s = CheckConnection(Context::Background(), server.Address(), std::string(HarbrixServer::kCode), options(), {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrDeadlineExceeded)) << s.error().Text();
  // The check must not give up before 15 seconds, so this test really takes that long.
  EXPECT_GE(took, std::chrono::seconds(15));
}

// A pack ZIP fetched with a consumer that only counts.
Status fetch(const client& c, const platform::RootedDir& rootDir, uint64_t limit, int* entries = nullptr) {
  // Returns whatever withZIP returns, so a test sees download errors and directory errors in the
  // same way. The limit is the largest ZIP size accepted, in bytes.
  return c.withZIP(Context::Background(), rootDir, "getFiles", request{.pack = 1}, limit, Progress{},
                   [&](const Context&, const zip::ZipReader& z) -> Status {
                     // The directory is read inside the consumer, because the temporary ZIP exists
                     // only while it runs.
                     auto d = z.readDirectory();
                     if (!d) return Fail(d.error());
                     if (entries) *entries = static_cast<int>(d->size());
                     return {};
                   });
}

std::string zipOf(size_t n, std::optional<uint64_t> declared = std::nullopt) {
  zip::testing::ZipBuilder b;
  for (size_t i = 0; i < n; ++i) b.add("f" + std::to_string(i), "x");
  // Lets the end record claim a number of entries that differs from the real one.
  b.declaredCount = declared;
  return b.build();
}

// What people read of the failures of a run: the server that does not
// answer and the key whose code it refuses, each with its remedy; a pack
// that cannot be written and a folder gone mid-run name the backup folder.
TEST_F(HarbrixTest, FailureTextsNameWhatFailedAndTheRemedy) {
  // Gives a port on which nothing listens, so the connection is refused quickly.
  fakes::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  auto silent = CheckConnection(Context::Background(), "127.0.0.1:" + std::to_string(closed.port()),
                                std::string(HarbrixServer::kCode), options(), {});
  ASSERT_FALSE(silent);
  EXPECT_EQ(errors::UserText(silent.error()),
            "check: не удалось соединиться с сервером Veltrin 127.0.0.1:" + std::to_string(closed.port()) +
                ". Проверьте адрес сервера Veltrin в ключе установки, подключение к сети и что сервер Veltrin "
                "запущен.");

  // A server whose certificate is not trusted is not said to be unreachable.
  auto untrusted = CheckConnection(Context::Background(), server.Address(), std::string(HarbrixServer::kCode),
                                   net::ClientOptions{.proxyFromEnvironment = false}, {});
  ASSERT_FALSE(untrusted);
  // The short text is the same as for a server that can't be reached; only the text for people
  // tells the two apart.
  EXPECT_EQ(untrusted.error().Text(), "check: не удалось соединиться с сервером Veltrin");
  // A result of 0 from rfind means the text starts with this prefix. The port after it changes
  // from run to run.
  EXPECT_EQ(errors::UserText(untrusted.error()).rfind("check: сертификат сервера 127.0.0.1:", 0), 0u)
      << errors::UserText(untrusted.error());
  EXPECT_NE(errors::UserText(untrusted.error()).find(" не является доверенным. "), std::string::npos);

  // Here the server does answer, so the advice is about the setup key and not about the network.
  server.Queue("check", HarbrixServer::Status(403));
  auto refused =
      CheckConnection(Context::Background(), server.Address(), std::string(HarbrixServer::kCode), options(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::UserText(refused.error()),
            "check: сервер Veltrin " + server.Address() +
                " ответил HTTP 403. Проверьте ключ установки Harbrix: скопируйте его заново из Veltrin и сохраните в "
                "настройках сервера.");

  client c = session();
  const std::string body = zipOf(50);
  // A file size limit stands in for a full disk: the write fails mid-pack.
  struct sigaction ignore {};
  struct sigaction saved {};
  // Without this the write over the limit would end the whole test process by signal. The old
  // handling is saved, to be put back afterwards.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // A ZIP of 50 entries is far longer than 64 bytes, so the write is sure to fail partway.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body}));
  auto full = fetch(c, rootDir, body.size());
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  // Checked after the limit and the handler are restored, because a failed ASSERT leaves the test
  // at once and later tests would run under the limit.
  ASSERT_FALSE(full);
  const std::string shown = errors::UserText(full.error());
  EXPECT_NE(shown.find("\"" + root.string() + "\""), std::string::npos) << shown;
  // The name the client uses internally for the temporary file must not reach the person; they are
  // shown the backup folder.
  EXPECT_EQ(shown.find("\"ZIP\""), std::string::npos) << shown;

  // The folder is removed while the run holds it.
  std::filesystem::remove(root);
  // The open handle still refers to the removed folder, so no file can be created in it. Removing
  // it worked only because it was empty, which means the failed pack before left nothing there.
  auto gone = fetch(c, rootDir, body.size());
  // Put back before the next ASSERT, because the fixture lists this folder in its destructor.
  std::filesystem::create_directory(root);
  ASSERT_FALSE(gone);
  EXPECT_EQ(errors::UserText(gone.error()), "папка резервной копии \"" + root.string() +
                                                "\" удалена или переименована во время копирования. Проверьте папку в "
                                                "настройках и повторите копирование.");
}

TEST_F(HarbrixTest, ZipEntryCountAndDamage) {
  client c = session();
  std::string damaged = zipOf(1);
  // The end record of a ZIP without a comment takes the last 22 bytes, so this breaks the first
  // byte of its signature and the directory can't be found.
  damaged[damaged.size() - 22] = 'X';
  struct Case {
    std::string body;
    bool ok;
  };
  // The limit is 500 entries. Both the real number and the declared one count: a ZIP with one
  // entry that claims 501 is refused too.
  const Case cases[] = {
      {zipOf(500), true}, {zipOf(501), false}, {zipOf(1, 501), false}, {damaged, false}, {"not a zip", false},
  };
  for (const auto& cs : cases) {
    server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = cs.body}));
    int entries = 0;
    // 16 MiB is far above these ZIPs, so a refusal here can't come from the size limit.
    auto s = fetch(c, rootDir, 1 << 24, &entries);
    if (cs.ok) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(entries, 500);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "сервер вернул повреждённый или недопустимый ZIP");
    }
  }
}

TEST(OpenBackupZIP, DirectoryReadsAreCapped) {
  fakes::TempDir dir;
  auto open = [&](size_t nameLen) {
    zip::testing::ZipBuilder b;
    for (int i = 0; i < 500; ++i) {
      std::string name = std::to_string(i);
      // Brings each name to the wanted length; the leading number keeps the names different.
      b.add(name + std::string(nameLen - name.size(), 'n'), "");
    }
    std::string path = dir.WriteFile("big.zip", b.build());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto z = openBackupZIP(fd, std::filesystem::file_size(path));
    ::close(fd);
    EXPECT_TRUE(z) << z.error().Text();
    // The directory is read after the caller's descriptor was closed, so the opened ZIP must not
    // depend on it.
    return z->readDirectory();
  };
  // 500 records of 46 + 16,000 bytes fit in 8 MiB with the end record; of
  // 46 + 17,000 bytes they do not.
  EXPECT_TRUE(open(16000));
  // 500 records of 17,046 bytes make 8,523,000, above the 8,388,608 allowed; with the shorter
  // names it is 8,023,000.
  auto big = open(17000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "некорректный ZIP: каталог слишком велик");
}

TEST_F(HarbrixTest, ZipSizeLimits) {
  client c = session();
  const std::string body = zipOf(3);
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body}));
  // A ZIP of exactly the limit is accepted.
  EXPECT_TRUE(fetch(c, rootDir, body.size()));
  // A chunked reply declares no length, so the excess byte can be noticed only while the body is
  // being received.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body, .chunked = true}));
  auto over = fetch(c, rootDir, body.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "ZIP превышает ожидаемый размер");
  // A declared length above the limit is refused on the head, although the
  // body never comes.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.headers = {{"Content-Length", "100000000"}},
                                                           .fault = fakes::Fault::kStallMidBody}));
  auto start = std::chrono::steady_clock::now();
  // The declared 100,000,000 bytes stand against a limit of 1,000. The time check below shows that
  // the client did not wait for the stalled body.
  auto declared = fetch(c, rootDir, 1000);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Text(), "ZIP превышает ожидаемый размер");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A body that breaks off is a failure of the copy.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body, .fault = fakes::Fault::kCloseMidBody}));
  // The limit is generous, so the failure comes from the missing bytes, and its text differs from
  // that of a ZIP that is too large.
  auto broken = fetch(c, rootDir, 1 << 20);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("не удалось получить ZIP и сохранить его временно: "))
      << broken.error().Text();
  // A body streamed from a source.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{
                               .body_source = [body](uint64_t off, size_t max) { return body.substr(off, max); },
                               .body_length = body.size()}));
  EXPECT_TRUE(fetch(c, rootDir, body.size()));
  // The consumer's failure is the result.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body}));
  // The error of the consumer comes back unchanged, without a prefix about the download.
  auto consumer = c.withZIP(Context::Background(), rootDir, "getFiles", request{}, 1 << 20, Progress{},
                            [](const Context&, const zip::ZipReader&) -> Status { return Fail("consumer failed"); });
  ASSERT_FALSE(consumer);
  EXPECT_EQ(consumer.error().Text(), "consumer failed");
}

TEST_F(HarbrixTest, PackLimitFromManifest) {
  server.SetFiles({{.path = "a", .content = "0123"}, {.path = "b", .content = "012"}, {.path = "c", .content = "012"}});
  client c = session();
  std::vector<fileItem> items{{"a", 4, 1700000000}, {"b", 3, 1700000000}, {"c", 3, 1700000000}};
  // 1 MiB for the ZIP as a whole, 16 KiB for each of the three files, and their sizes 4 + 3 + 3:
  // 1,048,576 + 49,152 + 10.
  const uint64_t limit = 1048576 + 3 * 16384 + 10;
  ASSERT_EQ(limit, 1097738u);
  auto padTo = [](uint64_t total) {
    zip::testing::ZipBuilder b;
    b.add("pad", "");
    // Size of a ZIP whose entry is empty. The content is stored uncompressed, so each byte added
    // makes the file one byte longer and the total can be met exactly.
    const size_t base = b.build().size();
    b.entries[0] = zip::testing::ZipBuilder().add("pad", std::string(total - base, 'p'));
    return b.build();
  };
  // Accepts the pack without looking at its files, so the size limit decides the result.
  auto noInstall = [](const Context&, const zip::ZipReader&, const std::vector<manifestFile>&, const Progress&) {
    return Status{};
  };
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = padTo(limit)}));
  auto s = c.transfer(Context::Background(), rootDir, Progress{.pack = 1}, items, noInstall);
  EXPECT_TRUE(s) << s.error().Text();
  // One byte above the limit worked out from the manifest.
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = padTo(limit + 1)}));
  auto over = c.transfer(Context::Background(), rootDir, Progress{.pack = 2}, items, noInstall);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "ZIP превышает ожидаемый размер");

  // Two files of 2^62 bytes add up to 2^63, one more than int64_t can hold, so the sum has to be
  // checked before it is made.
  const int64_t huge = int64_t{1} << 62;
  server.SetFiles({{.path = "x", .size = huge, .sha256 = std::string(64, 'a')},
                   {.path = "y", .size = huge, .sha256 = std::string(64, 'a')}});
  auto big = c.transfer(Context::Background(), rootDir, Progress{.pack = 3},
                        {{"x", huge, 1700000000}, {"y", huge, 1700000000}}, noInstall);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "размер пакета превышает поддерживаемый предел");
}

TEST_F(HarbrixTest, KeepAliveRunsBesideASlowDownloadAndStops) {
  client c = session();
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = zipOf(1)}));
  // Polls every 50 ms in the background until the returned function is called.
  auto stop = c.keepAlive(Context::Background(), std::chrono::milliseconds(50));
  // The consumer does not finish until the server has logged a checkList. If keepAlive waited for
  // the download, both would be stuck and the wait would fail.
  auto s = c.withZIP(Context::Background(), rootDir, "getFiles", request{.pack = 1}, 1 << 20, Progress{},
                     [&](const Context&, const zip::ZipReader&) -> Status {
                       // The download is slow: it ends only once a checkList has come.
                       auto came = veltrin::testing::Eventually(
                           [&] {
                             auto a = server.Actions();
                             return std::count(a.begin(), a.end(), "checkList") > 0;
                           },
                           "a checkList beside the download");
                       if (!came) return Fail(came.message());
                       return {};
                     });
  EXPECT_TRUE(s) << s.error().Text();
  // A checkList held back by the server is interrupted by stop.
  server.Queue("checkList", HarbrixServer::Delay(std::chrono::seconds(30)));
  EXPECT_TRUE(veltrin::testing::Eventually([&] { return server.Log().size() >= 4; }, "the held checkList to arrive"));
  auto start = std::chrono::steady_clock::now();
  stop();
  // The held reply would take 30 seconds, so returning within 10 shows that stop cancels the
  // request and does not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HarbrixTest, ListFromAFolderIntoAScratchFile) {
  fakes::TempDir tree;
  std::filesystem::create_directories(tree.path() / "BD");
  tree.WriteFile("BD/db.dump", "dump");
  tree.WriteFile("readme.txt", "hello, world");
  // The server builds its list from real files, so sizes and times come from the disk.
  server.LoadFolder(tree.path().string());
  client c = session();
  // A temporary file without a visible name that disappears when it is closed. It must stay open
  // until withZIPFile returns, because the client works on its descriptor.
  FILE* scratch = std::tmpfile();
  ASSERT_NE(scratch, nullptr);
  std::vector<fileItem> seen;
  auto s =
      c.withZIPFile(Context::Background(), ::fileno(scratch), "list", "getListFile", request{}, 1 << 20,
                    Progress{.stage = "downloadingList"}, [&](const Context& ctx, const zip::ZipReader& z) -> Status {
                      auto dir = z.readDirectory();
                      // The reply must hold exactly one entry, the JSON list.
                      if (!dir || dir->size() != 1 || (*dir)[0].name != "backup.json") return Fail("bad list ZIP");
                      auto in = z.open((*dir)[0]);
                      if (!in) return Fail(in.error());
                      // Joins the two readers: readList asks for bytes, and each request is passed
                      // on to the ZIP entry. The list is thus parsed piece by piece and need not
                      // be held in memory.
                      ByteSource src = [&](std::span<char> out) { return in->read(out.data(), out.size()); };
                      return readList(ctx, src, [&](const fileItem& item, bool isDir) -> Status {
                        // Folders are reported too, here "BD", and are skipped so that only files
                        // are compared.
                        if (!isDir) seen.push_back(item);
                        return {};
                      });
                    });
  std::fclose(scratch);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "BD/db.dump");
  EXPECT_EQ(seen[0].size, 4);
  EXPECT_EQ(seen[1].path, "readme.txt");
  EXPECT_EQ(seen[1].size, 12);
  // The time is that of a file made just now, so no exact value can be expected.
  EXPECT_GT(seen[1].mtime, 0);
}

TEST_F(HarbrixTest, ZipProgress) {
  client c = session();
  const std::string body = zipOf(2);
  server.Queue("getFiles", HarbrixServer::Raw(fakes::Reply{.body = body}));
  std::vector<Progress> seen;
  Context ctx = WithProgress(Context::Background(), [&](const Progress& p) { seen.push_back(p); });
  auto s = c.withZIP(ctx, rootDir, "getFiles", request{}, 1 << 20, Progress{.stage = "downloadingPack", .pack = 2},
                     [](const Context&, const zip::ZipReader&) { return Status{}; });
  ASSERT_TRUE(s);
  // The number of reports between start and end depends on how the data arrives, so only the first
  // two and the last are checked.
  ASSERT_GE(seen.size(), 3u);
  // The first report comes before the size is known; the second adds the total.
  EXPECT_EQ(seen[0], (Progress{.stage = "downloadingPack", .pack = 2}));
  EXPECT_EQ(seen[1].totalBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(seen.back().bytes, static_cast<int64_t>(body.size()));
}

}  // namespace
}  // namespace veltrin::backup

namespace veltrin::backup {
namespace {

// Checks the getList that downloads the list, verifies its ZIP and passes the items on, against
// ZIPs that differ from the one allowed form.
TEST_F(HarbrixTest, TheListZIPHoldsOnlyBackupJSON) {
  const std::string list = R"([{"path":"a","size":1,"mtime":1,"is_dir":false,"children":[]}])";
  const std::string errList = "неверный формат списка файлов Harbrix Sync";
  struct Case {
    std::string name;
    std::function<void(zip::testing::ZipBuilder&)> build;
    std::string err;  // empty: accepted
  };
  // The entry must be the only one, a file, and named exactly so, with capitals counting as
  // different. Both stored and deflated content are used for it.
  const Case cases[] = {
      {"backup.json alone", [&](auto& b) { b.add("backup.json", list, zip::kZipDeflated); }, ""},
      {"a second entry",
       [&](auto& b) {
         b.add("backup.json", list);
         b.add("other.json", "[]");
       },
       errList},
      {"name in other case", [&](auto& b) { b.add("Backup.json", list); }, errList},
      {"a folder", [&](auto& b) { b.folder("backup.json/"); }, errList},
      {"over 16 GiB",
       [&](auto& b) {
         auto& e = b.add("backup.json", list);
         // One byte above 16 GiB, which is 17,179,869,184. The entry merely declares this size, so
         // it is refused from the directory without unpacking. The value does not fit the 32-bit
         // field, hence zip64.
         e.uncompressedSize = 17179869185ull;
         e.zip64 = true;
       },
       "список файлов Harbrix Sync превышает 16 ГиБ"},
  };
  // Points the temporary folder at the test's own, where the loop at the end can look for a
  // leftover list file.
  const platform::KnownFolders folders(platform::KnownFolders::Environment{.tmpdir = dir.path().string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client cl = session();
    zip::testing::ZipBuilder b;
    c.build(b);
    server.Queue("getListFile", HarbrixServer::Raw(fakes::Reply{.body = b.build()}));
    std::vector<std::string> stages;
    std::vector<fileItem> seen;
    Context ctx = WithProgress(Context::Background(), [&](const Progress& p) {
      // Progress repeats a stage many times; recording changes alone leaves the order of the
      // stages.
      if (stages.empty() || stages.back() != p.stage) stages.push_back(p.stage);
    });
    auto s = cl.getList(ctx, folders, [&](const fileItem& item, bool) -> Status {
      seen.push_back(item);
      return {};
    });
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(stages, (std::vector<std::string>{"downloadingList", "readingList"}));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      // A refused ZIP must not deliver a single item, because the caller would already have acted
      // on it.
      EXPECT_TRUE(seen.empty());
    }
  }
  // The scratch file never shows in the temporary folder.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("veltrin-backup-list")) << e.path();
  }
}

// Checks the announcement of the database dump, whose paths become the set of files that the copy
// has to contain.
TEST(RequiredPaths, TheAnnouncedDumpNamesItsFiles) {
  // Three texts for three situations: a fresh dump was asked for and none is announced, it is
  // announced without its date or files, or the announcement contradicts itself in a run that did
  // not ask for one.
  const std::string notFresh = "сервер не подтвердил создание свежей копии БД";
  const std::string freshRefused = "сервер не подтвердил дату и состав свежей копии БД";
  const std::string refused = "сервер не подтвердил состав копии БД";
  using Paths = std::vector<std::string>;
  struct Case {
    std::optional<DatabaseBackup> dump;
    bool fresh;
    std::string err;  // empty: accepted
    std::set<std::string> want = {};
  };
  // No announcement is fine unless a fresh dump was asked for. "missing" may carry neither date
  // nor paths; the other known states need a date above zero and at least one path. Paths must lie
  // under "BD/", occur once and be valid names, so "db/a", a repeated path and one with a colon
  // are refused, as is an unknown state.
  const Case cases[] = {
      {std::nullopt, false, ""},
      {std::nullopt, true, notFresh},
      {DatabaseBackup{"reused", 5, Paths{"BD/a"}}, true, notFresh},
      {DatabaseBackup{"fresh", 5, Paths{"BD/a", "BD/b"}}, true, "", {"BD/a", "BD/b"}},
      {DatabaseBackup{"stale", 5, Paths{"BD/sub/a"}}, false, "", {"BD/sub/a"}},
      {DatabaseBackup{"missing", std::nullopt, std::nullopt}, false, ""},
      {DatabaseBackup{"missing", 5, std::nullopt}, false, refused},
      {DatabaseBackup{"missing", std::nullopt, Paths{"BD/a"}}, false, refused},
      {DatabaseBackup{"fresh", std::nullopt, Paths{"BD/a"}}, true, freshRefused},
      {DatabaseBackup{"fresh", 0, Paths{"BD/a"}}, false, refused},
      {DatabaseBackup{"fresh", 5, Paths{}}, false, refused},
      {DatabaseBackup{"fresh", 5, Paths{"db/a"}}, false, refused},
      {DatabaseBackup{"fresh", 5, Paths{"BD/a", "BD/a"}}, false, refused},
      {DatabaseBackup{"fresh", 5, Paths{"BD/a:b"}}, false, refused},
      {DatabaseBackup{"unknown", 5, Paths{"BD/a"}}, false, refused},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto got = requiredPaths(c.dump, c.fresh);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << i << ": " << got.error().Text();
      // An accepted announcement yields exactly its paths; without a dump the set is empty and
      // nothing is required.
      EXPECT_EQ(*got, c.want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Text(), c.err) << i;
    }
  }
}

}  // namespace
}  // namespace veltrin::backup
