/*
 * Drives the update check and the package download through a real client against a local HTTPS
 * server, and compares what comes back, error texts included, word for word. A test serves a
 * signed envelope, runs the check to get a release, and in the download tests serves package bytes
 * for that release to fetch. The fixture holds the certificate authority, the server, the signing
 * key and the client, which each test shares between its steps by changing the server's routes.
 * Signing has to cover the channel's context as well as the manifest, so tests build envelopes
 * through the fixture unless a wrong signature is the point. Download tests that must fail also
 * look at the folder afterwards, which has to be empty.
 */
#include "selfupdate/feed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/sha256.hpp"
#include "fakes/eventually.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/update_feed.hpp"
#include "version_cases.hpp"

namespace veltrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kFeedPath = fakes::UpdateFeed::kFeedPath;
constexpr std::string_view kPackagePath = fakes::UpdateFeed::kPackagePath;
using KeyPair = fakes::UpdateKey;

// `package` is the package's content, not its name: the release checked from this manifest has the
// SHA-256 of these bytes. `extra` is raw JSON that brings its own leading comma, as in
// `,"channel":"beta"`.
std::string Manifest(std::string_view version, std::string_view package, std::string_view extra = "") {
  return fakes::UpdateFeed::Manifest(version, package, extra);
}

// Takes any signature, matching or not, which lets a test pair a manifest with a signature made
// for something else.
std::string Envelope(std::string_view manifest, std::string_view signature) {
  return fakes::UpdateFeed::Envelope(manifest, signature);
}

// Members are built in the order they are declared, and the constructor depends on it: the feed
// needs the authority, and `server_` and `key_` are references to what the feed hands out. Moving
// either reference above `feed_` would bind it to an object not yet built.
class FeedTest : public ::testing::Test {
 protected:
  // Environment proxies are turned off so that a developer's proxy settings cannot catch the
  // loopback requests. The extra CA file is what makes the server's certificate acceptable; a
  // client made without it fails the check, as the "certificate" row further down expects.
  FeedTest() : feed_(ca_), server_(feed_.http()), key_(feed_.key()) {
    auto c = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca_.WriteCAFile(dir_.path())});
    EXPECT_TRUE(c) << c.error().Text();
    client_ = std::make_unique<net::Client>(std::move(*c));
  }

  // The key signs the channel's context followed by the manifest, but the envelope carries the
  // manifest alone. The checker has to add the context itself, so a signature made for another
  // channel does not fit here.
  std::string Signed(std::string_view manifest) const {
    return Envelope(manifest, key_.Sign(std::string(kLegacyChannel.context) + std::string(manifest)));
  }

  // The handler keeps its own copy of the body, because it answers requests after this call has
  // returned. Tests call this repeatedly and count on the newest body being the one served.
  void ServeFeed(std::string body) {
    server_.Route("GET", std::string(kFeedPath),
                  [body](const fakes::RecordedRequest&) { return fakes::Reply::Json(200, body); });
  }

  // The feed's server as people are shown it.
  std::string Server() const { return server_.URL().substr(std::string_view("https://").size()); }
  // What a reply that is not the feed's adds to its text.
  std::string NotTheFeed() const {
    // A suffix for messages about replies that cannot be read as a feed; the caller puts the
    // failure's own sentence in front.
    return ": сервер «" + Server() +
           "» вернул не описание обновления. Возможно, ответ подменяет прокси, фильтр или страница входа в сеть: "
           "проверьте доступ в интернет и настройки прокси";
  }
  // The whole message, not a suffix like NotTheFeed(): a signature that does not fit has one fixed
  // text whatever spoiled it.
  std::string Unproven() const {
    return "Подпись описания обновления Quillon не подтверждена: описание с сервера «" + Server() +
           "» подписано не ключом этой программы. Возможно, ответ подменяет прокси или фильтр сети: проверьте их "
           "или обратитесь к поставщику программы";
  }

  // The result has two levels: an error when the check failed, and an empty optional when it
  // succeeded but found nothing newer. The default running version is one step below the 3.0.6
  // that most manifests here name.
  Result<std::optional<Release>> RunCheck(std::string_view running = "3.0.5") {
    return Check(Context::Background(), *client_, server_.URL(kFeedPath), key_.PublicText(), running);
  }

  // On an unexpected success it returns a placeholder instead of asking for an error that is not
  // there, so the caller's comparison fails with a readable text.
  std::string CheckError(std::string_view running = "3.0.5") {
    auto r = RunCheck(running);
    EXPECT_FALSE(r.has_value());
    return r ? std::string("(no error)") : r.error().Text();
  }

  // Gives download tests a release that went through the signed check, with the size and digest of
  // `package`. What the package path serves is set separately, so a test can serve other bytes
  // than the ones promised. After a failed check it records the failure and returns an empty
  // release.
  Release CheckRelease(std::string_view package) {
    ServeFeed(Signed(Manifest("3.0.6", package)));
    auto r = RunCheck();
    EXPECT_TRUE(r && *r) << (r ? "no release" : r.error().Text());
    return r && *r ? **r : Release{};
  }

  // Walks subfolders and lists folders as well as files, so an empty download folder left behind
  // counts as a leftover too.
  static std::vector<fs::path> Entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  // Declared first and so destroyed last: the CA file written into it stays on disk for as long as
  // the client and the server exist. The client is declared last and goes first, before the server
  // it talks to.
  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::UpdateFeed feed_;
  fakes::HttpServer& server_;
  const fakes::UpdateKey& key_;
  std::unique_ptr<net::Client> client_;
};

// One request in all: checking does not fetch the package. The `identity` header asks the server
// to send the feed without compression.
TEST_F(FeedTest, SignedNewerFeedGivesTheRelease) {
  const std::string package = "package bytes";
  Release release = CheckRelease(package);
  EXPECT_EQ(release.Version, "3.0.6");
  EXPECT_EQ(release.Notes, "Исправления");
  EXPECT_EQ(release.url, server_.URL(kPackagePath));
  EXPECT_EQ(release.SHA256(), sha256::Sum(package));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "identity");
}

TEST_F(FeedTest, VersionsCompareAsNumbers) {
  struct Case {
    std::string feed, running;
    bool newer;
  };
  // Compared as text, 3.0.10 would sort before 3.0.9 because '1' comes before '9'; as numbers 10
  // is greater than 9. The last row uses 2^64 - 1, the largest value of an unsigned 64-bit number;
  // one more is refused in the malformed manifests below.
  for (const Case& c : std::vector<Case>{{"3.0.5", "3.0.5", false},
                                         {"3.0.4", "3.0.5", false},
                                         {"3.0.10", "3.0.9", true},
                                         {"18446744073709551615.0.0", "3.0.5", true}}) {
    server_.Route("GET", std::string(kFeedPath),
                  [body = Signed(Manifest(c.feed, "x"))](auto&) { return fakes::Reply::Json(200, body); });
    auto r = RunCheck(c.running);
    ASSERT_TRUE(r) << c.feed << ": " << r.error().Text();
    EXPECT_EQ(r->has_value(), c.newer) << c.feed << " against " << c.running;
  }
}

// The versions a signed feed may name are the ones the installer takes
// (installer_test.cpp reads the same table).
TEST_F(FeedTest, TheFeedTakesTheVersionsTheInstallerTakes) {
  for (const auto& c : versioncases::kVersionCases) {
    ServeFeed(Signed(Manifest(c.text, "x")));
    // Running as 0.0.0, the lowest version, makes each valid version in the table newer except
    // 0.0.0 itself, which must be accepted but give no release.
    auto r = RunCheck("0.0.0");
    if (c.valid) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->has_value(), c.text != "0.0.0") << c.text;
      if (*r) {
        EXPECT_EQ((*r)->Version, c.text);
      }
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), "Подписанное описание обновления Quillon Legacy содержит неверные сведения")
          << c.text;
    }
  }
}

// Covers a changed manifest, a changed or shortened signature, another key, and the right key over
// the wrong bytes. All of them must give the same text, so a signature of the wrong length is not
// reported as a malformed envelope.
TEST_F(FeedTest, AnyChangeToTheSignedBytesIsRefused) {
  const std::string manifest = Manifest("3.0.6", "x");
  const std::string signature = key_.Sign(std::string(kLegacyChannel.context) + manifest);
  std::string flippedManifest = manifest;
  // Flips a single bit and keeps the length, so nothing but the signature check has to notice it.
  flippedManifest[10] ^= 0x01;
  std::string flippedSignature = signature;
  flippedSignature[5] ^= 0x01;
  KeyPair other(9);
  // The last two signatures come from the right key: one is made over another channel's context,
  // the other over the bare manifest. Both must fail, which shows that the context is part of what
  // is verified.
  const std::string bodies[] = {
      Envelope(flippedManifest, signature),
      Envelope(manifest, flippedSignature),
      Envelope(manifest, signature.substr(0, 63)),
      Envelope(manifest, other.Sign(std::string(kLegacyChannel.context) + manifest)),
      Envelope(manifest, key_.Sign("veltrin-quillon-stable-update-v1\n" + manifest)),
      Envelope(manifest, key_.Sign(manifest)),
  };
  for (const auto& body : bodies) {
    ServeFeed(body);
    EXPECT_EQ(CheckError(), Unproven()) << body;
  }
  // The unchanged pair passes, so the refusals above come from the changes and not from the way
  // the test builds its envelopes.
  ServeFeed(Envelope(manifest, signature));
  auto ok = RunCheck();
  ASSERT_TRUE(ok && *ok) << (ok ? "no release" : ok.error().Text());
}

TEST_F(FeedTest, MalformedEnvelopeOrManifestIsRefusedWithItsText) {
  const std::string manifest = Manifest("3.0.6", "x");
  const std::string good = Signed(manifest);
  const std::string badEnvelope = "Описание обновления Quillon имеет неверный формат" + NotTheFeed();
  // Used once the signature has been accepted. It carries no hint about proxies or login pages,
  // unlike the envelope error, which can be caused by a reply that never came from the feed.
  const std::string badLegacy = "Подписанное описание обновления Quillon Legacy содержит неверные сведения";
  struct Case {
    std::string body;
    std::string error;
  };
  // The first four rows spoil the envelope around a good signature; the others are signed properly
  // and are wrong inside. The first row cuts the closing brace of `good` and adds a key before
  // closing it again.
  const std::vector<Case> cases = {
      {good.substr(0, good.size() - 1) + R"(,"extra":"1"})", badEnvelope},  // unknown key
      {good + R"({"manifest":""})", badEnvelope},                           // trailing data
      {good + "x", badEnvelope},
      {"[" + good + "]", badEnvelope},
      {Signed(Manifest("3.0.6", "x", R"(,"channel":"beta")")), badLegacy},
      {Signed(Manifest("3.0.06", "x")), badLegacy},
      {Signed(Manifest("3.0", "x")), badLegacy},
      {Signed(Manifest("3.0.6.1", "x")), badLegacy},
      {Signed(Manifest("+3.0.6", "x")), badLegacy},
      {Signed(Manifest("3.0.18446744073709551616", "x")), badLegacy},
      {Signed(Manifest("3.0.6", "")), badLegacy},  // size 0
      {Signed(R"({"version":"3.0.6","notes":"","packages":{}})"), badLegacy},
      {Signed(std::string(R"({"version":"3.0.6","notes":")") + std::string(65537, 'n') + R"(","packages":{}})"),
       badLegacy},
  };
  for (const auto& c : cases) {
    ServeFeed(c.body);
    EXPECT_EQ(CheckError(), c.error) << c.body.substr(0, 200);
  }
}

// The general channel lists several packages, and the platform and architecture pick one. Windows
// and macOS have entries of their own, while Linux packages sit in an optional `additional`
// object.
TEST_F(FeedTest, GeneralManifestChoosesThePlatformsPackage) {
  const Channel channel{"veltrin-quillon-general-update-v1\n", false};
  // Doubled braces are literal braces to fmt. The size 5 is the length of "12345", the content
  // whose digest is written beside it.
  auto pkg = [](std::string file) {
    return fmt::format(R"({{"file":"{}","size":5,"sha256":"{}"}})", file, sha256::Hex("12345"));
  };
  // `additional` is spliced in right after the macOS entry, inside `packages`, so it must start
  // with a comma or be empty.
  auto manifest = [&](std::string additional) {
    return fmt::format(R"({{"version":"3.1.0","notes":"","packages":{{"windows-amd64":{},"macos-universal":{}{}}}}})",
                       pkg("VeltrinQuillon.exe"), pkg("VeltrinQuillon-macOS-Universal.zip"), additional);
  };
  // Signs with the channel's own context instead of using Signed(), which would put the legacy one
  // in front and make the signature fail.
  auto check = [&](const std::string& m, std::string_view platform, std::string_view arch) {
    const std::string signedData = std::string(channel.context) + m;
    ServeFeed(Envelope(m, key_.Sign(signedData)));
    return CheckForPlatform(channel, Context::Background(), *client_, server_.URL(kFeedPath), key_.PublicText(),
                            "3.0.5", platform, arch);
  };
  const std::string withDeb = manifest(R"(,"additional":{"linux-deb-amd64":)" + pkg("VeltrinQuillon-x86_64.deb") + "}");
  struct Case {
    std::string platform, arch, file;
  };
  for (const Case& c : std::vector<Case>{{"windows", "amd64", "VeltrinQuillon.exe"},
                                         {"darwin", "arm64", "VeltrinQuillon-macOS-Universal.zip"},
                                         {"linux-deb", "amd64", "VeltrinQuillon-x86_64.deb"}}) {
    auto r = check(withDeb, c.platform, c.arch);
    ASSERT_TRUE(r && *r) << c.platform << ": " << (r ? "no release" : r.error().Text());
    EXPECT_EQ((*r)->package.file, c.file);
  }
  // The manifest is valid here and just has no such package, so the error speaks of the platform
  // and not of wrong data.
  auto missing = check(withDeb, "linux-rpm", "arm64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Обновление Quillon для этой платформы недоступно");
  // One has an unexpected file name for the deb package, the other an unknown platform. The check
  // asks for Windows, whose own entry is fine: a bad entry anywhere refuses the whole manifest,
  // not just the platform it belongs to.
  for (const std::string& bad : {manifest(R"(,"additional":{"linux-deb-amd64":)" + pkg("VeltrinQuillon.deb") + "}"),
                                 manifest(R"(,"additional":{"plan9-amd64":)" + pkg("VeltrinQuillon-plan9") + "}")}) {
    auto r = check(bad, "windows", "amd64");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Подписанное описание обновления Quillon содержит неверные сведения");
  }
}

// The redirect leads to a feed that would pass, so following it would give a release and a second
// request. The count of one shows that the target was not asked.
TEST_F(FeedTest, RedirectIsNotFollowed) {
  ServeFeed(Signed(Manifest("3.0.6", "x")));
  server_.Route("GET", "/distr/quillon/moved.json", [this](auto&) {
    return fakes::Reply{.status = 302, .headers = {{"Location", server_.URL(kFeedPath)}}};
  });
  auto r = Check(Context::Background(), *client_, server_.URL("/distr/quillon/moved.json"), key_.PublicText(), "3.0.5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "Сервер обновлений Quillon вернул перенаправление. Требуется прямой HTTPS-адрес: сервер «" + Server() +
                "» перенаправляет запрос; возможно, его перехватывает прокси или страница входа в сеть. Проверьте "
                "доступ в интернет");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(FeedTest, SizeLimitAndStatusTexts) {
  // Exactly the limit is read and parsed (and refused for its content); one
  // byte more is refused for its size.
  ServeFeed(std::string(262144, ' '));
  EXPECT_EQ(CheckError(), "Описание обновления Quillon имеет неверный формат" + NotTheFeed());
  // 262144 is 256 * 1024, so this body is one byte over the limit.
  ServeFeed(std::string(262145, ' '));
  EXPECT_EQ(CheckError(), "Описание обновления Quillon превышает допустимый размер" + NotTheFeed());

  server_.Route("GET", std::string(kFeedPath), [](auto&) { return fakes::Reply::Text(404, "no"); });
  EXPECT_EQ(CheckError(), "Описание обновления Quillon пока недоступно (HTTP 404): на сервере «" + Server() +
                              "» его нет. Повторите проверку позже");
  server_.Route("GET", std::string(kFeedPath), [](auto&) { return fakes::Reply::Text(503, "busy"); });
  EXPECT_EQ(CheckError(), "Не удалось получить описание обновления Quillon (HTTP 503): сервер обновлений «" + Server() +
                              "» временно не работает. Повторите проверку позже");
}

// A check that fails names the server and what to do, by what stopped it;
// the head is the failure's own sentence. Prints the table it checks.
TEST_F(FeedTest, AFailedCheckNamesTheServerAndWhatToDo) {
  const std::string path(kFeedPath);
  // A port nothing listens on.
  uint16_t closedPort = 0;
  {
    // Started just to be given a free port. It stops at the end of the block, and the number is
    // then used as an address with no server behind it.
    fakes::HttpServer gone;
    closedPort = gone.port();
  }
  fakes::HttpServer plain;  // no TLS on an https address
  // Lacks the test authority's certificate, so the same server that `client_` accepts fails
  // verification here.
  auto trustsNone = net::Client::New({.proxyFromEnvironment = false});
  ASSERT_TRUE(trustsNone);
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  const std::string plainServer = "127.0.0.1:" + std::to_string(plain.port());
  const std::string head = "Не удалось загрузить описание обновления Quillon по HTTPS: ";
  struct Case {
    std::string kind;
    std::function<Result<std::optional<Release>>()> check;
    std::string want;
  };
  // The address is captured by copy because callers pass a temporary that is gone before the row
  // runs. The client is captured by reference and has to outlive the table.
  auto checkAt = [&](const net::Client& client, const std::string& url) {
    return [&client, url, this] { return Check(Context::Background(), client, url, key_.PublicText(), "3.0.5"); };
  };
  // Sets the route when the row runs, not when the table is built; otherwise the rows would
  // overwrite each other's reply before the first check started.
  auto serving = [&](fakes::Reply reply) {
    return [this, reply] {
      server_.Route("GET", std::string(kFeedPath), [reply](auto&) { return reply; });
      return RunCheck();
    };
  };
  const std::vector<Case> cases{
      {"no connection", checkAt(*client_, "https://" + closed + path),
       head + "нет соединения с сервером обновлений «" + closed +
           "». Проверьте подключение к интернету, настройки прокси и брандмауэр"},
      {"certificate", checkAt(*trustsNone, server_.URL(kFeedPath)),
       head + "сертификат сервера обновлений «" + Server() +
           "» не прошёл проверку. Проверьте дату и время компьютера; если сеть проверяет HTTPS-соединения, укажите "
           "сертификат её прокси в настройках доверенных сертификатов"},
      {"no TLS", checkAt(*client_, "https://" + plainServer + path),
       head + "не удалось установить защищённое соединение с сервером обновлений «" + plainServer +
           "». Проверьте, не перехватывает ли соединения прокси или антивирус"},
      {"HTTP 403", serving(fakes::Reply::Text(403, "no")),
       "Не удалось получить описание обновления Quillon (HTTP 403): сервер обновлений «" + Server() +
           "» отказал в доступе. Возможно, доступ ограничивает прокси или брандмауэр сети: обратитесь к "
           "администратору"},
      {"HTTP 502", serving(fakes::Reply::Text(502, "down")),
       "Не удалось получить описание обновления Quillon (HTTP 502): сервер обновлений «" + Server() +
           "» временно не работает. Повторите проверку позже"},
      {"bad signature",
       serving(fakes::Reply::Json(
           200, Envelope(Manifest("3.0.6", "x"),
                         KeyPair(9).Sign(std::string(kLegacyChannel.context) + Manifest("3.0.6", "x"))))),
       Unproven()},
      {"too large", serving(fakes::Reply::Json(200, std::string(262145, ' '))),
       "Описание обновления Quillon превышает допустимый размер" + NotTheFeed()},
  };
  std::ostringstream table;
  table << "failed update checks:\n";
  for (const Case& c : cases) {
    auto r = c.check();
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Text(), c.want) << c.kind;
    table << fmt::format("  {:<14} {}\n", c.kind, r.error().Text());
  }
  std::cout << table.str() << std::flush;
}

TEST_F(FeedTest, AddressKeyAndRunningVersionAreCheckedBeforeAnyRequest) {
  const std::string badURL = "Укажите HTTPS-адрес файла обновления Quillon без учётных данных и параметров";
  // Dropping the first five characters removes "https", so "http" + the rest gives the same host
  // and port without TLS.
  const std::string base = server_.URL();  // https://127.0.0.1:port
  // Besides plain HTTP, the rows hold an empty query, a fragment, a path without a file name, a
  // user name, a missing "//", an encoded slash, a backslash and an empty host. The query row has
  // nothing after its "?", so the mark alone is enough to refuse.
  for (const std::string& url : std::vector<std::string>{
           "http" + base.substr(5) + std::string(kFeedPath), base + std::string(kFeedPath) + "?",
           base + std::string(kFeedPath) + "#top", base + "/distr/quillon/",
           std::string("https://user@127.0.0.1/distr/legacy.json"), std::string("https:legacy.json"),
           base + "/distr%2Fquillon/legacy.json", base + "/distr\\legacy.json", std::string("https:///legacy.json")}) {
    auto r = Check(Context::Background(), *client_, url, key_.PublicText(), "3.0.5");
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Text(), badURL) << url;
  }
  // Upper-case schemes and explicit ports are allowed, and the program's own address has to pass
  // the same rules.
  EXPECT_TRUE(detail::CheckFeedURL("HTTPS://example.org:8443/distr/quillon/legacy.json"));
  EXPECT_TRUE(detail::CheckFeedURL(FeedURL()));

  // The middle key is proper base64 but decodes to 31 bytes, so the length is checked as well as
  // the encoding.
  for (const std::string& key : {std::string(), base64::Encode(std::string(31, 'k')), std::string("not base64")}) {
    auto r = Check(Context::Background(), *client_, server_.URL(kFeedPath), key, "3.0.5");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Некорректный публичный ключ обновлений Quillon");
  }
  EXPECT_EQ(CheckError("3.0.5-beta"), "Некорректная текущая версия Quillon");
  // Holds for all the calls above: each was refused before anything was sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FeedTest, CancelledCheckSaysSoAndKeepsTheCause) {
  // The long delay keeps the reply back, so the cancellation arrives while the client is still
  // waiting.
  server_.Route("GET", std::string(kFeedPath), [](auto&) { return fakes::Reply{.delay = 10s}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels once the request has arrived, so the cancellation meets a
  // request in flight.
  std::jthread canceller([&](std::stop_token stop) {
    // The stop request ends the wait early if the check returns without sending anything: the
    // thread's destructor asks for a stop and joins, and the test does not sit out the whole
    // limit.
    EXPECT_TRUE(veltrin::testing::Eventually([&] { return server_.RequestCount() >= 1 || stop.stop_requested(); },
                                             "the request to arrive"));
    cancel();
  });
  auto r = Check(ctx, *client_, server_.URL(kFeedPath), key_.PublicText(), "3.0.5");
  EXPECT_EQ(server_.RequestCount(), 1u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Загрузка обновления Quillon отменена");
  // Both must be found in one error: callers can tell a cancellation from other failures and still
  // recognise it as a failed update request.
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_TRUE(errors::Is(r.error(), ErrUpdateRequest));
}

TEST_F(FeedTest, DownloadStoresTheVerifiedPackageOwnerOnly) {
  const std::string package(100000, 'p');
  Release release = CheckRelease(package);
  server_.Route("GET", std::string(kPackagePath), [package](auto&) { return fakes::Reply{.body = package}; });
  auto path = release.Download(Context::Background(), *client_, dir_.path().string());
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(fs::path(*path).filename(), "VeltrinQuillon-Legacy.exe");
  // The package lies in a folder of its own below the given one, as
  // <dir>/quillon-update-.../VeltrinQuillon-Legacy.exe.
  EXPECT_TRUE(fs::path(*path).parent_path().filename().string().starts_with("quillon-update-"));
  EXPECT_EQ(fs::path(*path).parent_path().parent_path(), dir_.path());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask keeps the set-user, set-group and sticky bits too, so 0600 means no other mode bit is
  // set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
}

TEST_F(FeedTest, StalledDownloadEndsAtItsLimitOrWhenCancelledAndLeavesNothing) {
  const std::string package(200000, 'p');
  Release release = CheckRelease(package);
  // Half of the body, then nothing until the server stops.
  server_.Route("GET", std::string(kPackagePath),
                [package](auto&) { return fakes::Reply{.body = package, .fault = fakes::Fault::kStallMidBody}; });
  // Each download has a bound of the test's own: one that neither the
  // stall watch nor the cancellation ends fails there.
  const auto limit = veltrin::testing::kEventuallyLimit;
  {
    fakes::TempDir folder;
    auto [bounded, cancel] = WithTimeout(Context::Background(), limit);
    auto path = release.Download(bounded, *client_, folder.path().string(), 300ms);
    // Has to be asked before cancel(), which would itself make the context done and hide which of
    // the two ended the download.
    ASSERT_FALSE(bounded.Done()) << "the stall watch of 300 ms did not end the download within " << limit.count()
                                 << " ms";
    cancel();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "Загрузка обновления Quillon остановилась: сервер не передаёт данные");
    EXPECT_TRUE(Entries(folder.path()).empty());
  }
  {
    // Cancelled by its caller once the first half has arrived.
    fakes::TempDir folder;
    auto [bounded, endBound] = WithTimeout(Context::Background(), limit);
    auto [ctx, cancel] = WithCancel(bounded);
    // Waits for bytes on disk, not just for the request, so the cancellation meets a partly
    // written file and the empty folder afterwards proves that it was removed.
    std::jthread canceller([&, cancel = cancel] {
      EXPECT_TRUE(veltrin::testing::Eventually(
          [&] {
            for (const auto& e : fs::recursive_directory_iterator(folder.path())) {
              if (e.is_regular_file() && e.file_size() > 0) return true;
            }
            return false;
          },
          "the first half of the package on disk"));
      cancel();
    });
    auto path = release.Download(ctx, *client_, folder.path().string());
    // Joined before the checks so that the thread is no longer walking the folder while the test
    // looks at the result.
    canceller.join();
    ASSERT_FALSE(bounded.Done()) << "the cancellation did not end the download within " << limit.count() << " ms";
    endBound();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "Загрузка обновления Quillon отменена");
    EXPECT_TRUE(Entries(folder.path()).empty());
  }
}

TEST_F(FeedTest, TheProgramsOwnStallLimitEndsADownloadWithinAMinute) {
  // The limit every caller of the program gets (Download's default, which
  // the quillon page's installation uses), not a shortened one: a limit
  // raised above a minute fails here. The watch looks once a second.
  ASSERT_LE(kPackageStallLimit, std::chrono::seconds(60));
  const std::string package(200000, 'p');
  Release release = CheckRelease(package);
  server_.Route("GET", std::string(kPackagePath),
                [package](auto&) { return fakes::Reply{.body = package, .fault = fakes::Fault::kStallMidBody}; });
  fakes::TempDir folder;
  const auto start = std::chrono::steady_clock::now();
  // A bound above the expected minute, so a watch that never fires ends the test instead of
  // hanging it. In that case the checks of text and time below fail.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(90));
  auto path = release.Download(ctx, *client_, folder.path().string());
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "Загрузка обновления Quillon остановилась: сервер не передаёт данные");
  // Five seconds of slack on top of the minute, for the watch's one-second steps and the
  // transfer's start.
  EXPECT_LT(took, std::chrono::seconds(60) + std::chrono::seconds(5));
  EXPECT_TRUE(Entries(folder.path()).empty());
}

TEST_F(FeedTest, DownloadRefusesWrongSizeOrDigestAndLeavesNothing) {
  const std::string package = "0123456789abcdef";
  Release release = CheckRelease(package);
  const std::string sizeText = "Размер пакета обновления Quillon не совпадает с подписанным описанием";
  // Writes the chunked framing by hand, so the reply states no total length and the download has
  // to count. For the 16-byte package plus "!" it is 17 bytes, sent as "11" in hex, the data, and
  // the closing zero chunk.
  auto chunked = [](std::string body) {
    return fakes::Reply{.headers = {{"Transfer-Encoding", "chunked"}},
                        .body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)};
  };
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::string error;
  };
  std::string tampered = package;
  // Keeps the length, so the size check passes and the digest has to catch it.
  tampered[3] = 'X';
  // A wrong size and a broken connection have different texts. A complete reply of 15 bytes is a
  // size mismatch, while 10 bytes of a promised 16 followed by a close is an interrupted download,
  // whether the promise was a Content-Length or a chunk size.
  const std::vector<Case> cases = {
      {"stated length differs", fakes::Reply{.body = package + "!"}, sizeText},
      {"unstated, one byte more", chunked(package + "!"), sizeText},
      {"unstated, one byte less", chunked(package.substr(1)), sizeText},
      {"other bytes", fakes::Reply{.body = tampered},
       "Контрольная сумма пакета обновления Quillon не совпадает с подписанным описанием"},
      {"connection ends early",
       fakes::Reply{.headers = {{"Content-Length", std::to_string(package.size())}},
                    .body = package.substr(0, 10),
                    .close = true},
       "Загрузка обновления Quillon прервалась до получения полного файла"},
      {"connection ends inside a chunk",
       fakes::Reply{.headers = {{"Transfer-Encoding", "chunked"}},
                    .body = fmt::format("{:x}\r\n{}", package.size(), package.substr(0, 10)),
                    .close = true},
       "Загрузка обновления Quillon прервалась до получения полного файла"},
      {"not found", fakes::Reply::Text(404, "gone"),
       "Не удалось получить пакет обновления Quillon (HTTP 404): сервер обновлений «" + Server() +
           "» не выдал пакет обновления. Повторите проверку позже"},
  };
  for (const auto& c : cases) {
    server_.Route("GET", std::string(kPackagePath), [reply = c.reply](auto&) { return reply; });
    // A new folder for each row, so a leftover is blamed on the reply that caused it.
    fakes::TempDir folder;
    auto path = release.Download(Context::Background(), *client_, folder.path().string());
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().Text(), c.error) << c.name;
    EXPECT_TRUE(Entries(folder.path()).empty()) << c.name;
  }

  // A release that did not come from a check is refused, as is a checked one without a folder to
  // store it in.
  EXPECT_EQ(Release{}.Download(Context::Background(), *client_, dir_.path().string()).error().Text(),
            "Пакет обновления Quillon не подтверждён");
  EXPECT_EQ(release.Download(Context::Background(), *client_, "").error().Text(),
            "Не указан каталог для пакета обновления Quillon");
}

}  // namespace
}  // namespace veltrin::selfupdate
