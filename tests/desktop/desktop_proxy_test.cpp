// The proxy credentials: what a save writes and stores, when a stored
// password serves again, the address handed to the bridge's client and what
// the proxies receive, failures that must change nothing, a real Secret
// Service, and a save failing or killed at every durable step.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/fault_loop.hpp"
#include "core/files_fault.hpp"
#include "desktop/desktop_fixture.hpp"
#include "fakes/http_server.hpp"
#include "fakes/proxies.hpp"
#include "net/client.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

// Drives a Desktop through saves and listener starts and compares the places that must agree
// afterwards: the bytes of "settings.json", the credential store and what GetState reports. A save
// takes a typed password, stores it, writes the file with a reference to it and then removes the
// credential it replaces, so the failure tests break these steps one at a time and check what is
// undone. Proxied supplies settings with proxy and authentication on, and ThroughBridge sends a
// request through the client the bridge holds at that moment. Most tests use the fixture's
// in-memory store; DesktopSecretService builds its Desktop with NewDesktop instead.
DesktopSettings Proxied(std::string protocol, std::string host, std::string port, std::string user,
                        std::string password) {
  DesktopSettings s;
  s.ProxyEnabled = true;
  s.ProxyAuth = true;
  s.ProxyProtocol = std::move(protocol);
  s.ProxyHost = std::move(host);
  s.ProxyPort = std::move(port);
  s.ProxyUsername = std::move(user);
  s.ProxyPassword = std::move(password);
  return s;
}

// Cuts the fixed prefix off a credential's target name, leaving the part that must equal
// secretKey(). A wrong prefix is recorded as a failure without stopping the test, so the returned
// text means something only when the expectation held.
std::string CredentialKey(const std::string& target) {
  const std::string prefix = "Veltrin.Quillon.ProxyPassword:";
  EXPECT_TRUE(target.starts_with(prefix)) << target;
  return target.substr(prefix.size());
}

class DesktopProxyTest : public DesktopTest {
 protected:
  // Asks for the proxy address with credentials in it without saving, so neither the file nor the
  // store changes between cases.
  Result<std::string> Authenticated(Desktop& d, const DesktopSettings& next) {
    return d.authenticatedProxyForTesting(next);
  }
  // One GET through the bridge's current client.
  Result<net::Response> ThroughBridge(Desktop& d, const std::string& url) {
    // The view is taken anew on each call, because a save may give the bridge another client; a
    // client kept from before the save would still go through the previous proxy.
    auto view = d.bridgeForTesting().viewForTesting();
    if (!view.running) return Fail("bridge not running");
    return view.client->Do(Context::Background(), {.url = url, .timeout = std::chrono::seconds(20)});
  }
  // The settings as the page is given them.
  static DesktopSettings Settings(Desktop& d) { return d.GetState().Settings; }
};

TEST_F(DesktopProxyTest, SaveStoresAFreshPasswordUnderANewReference) {
  auto d = MustMake();
  ASSERT_TRUE(d);
  // Protocol and user are typed untidily on purpose. The file below must hold "socks5" and "u",
  // while the host keeps its brackets and the port its leading zero: canonical forms of those two
  // serve the address and the identity, not the stored record.
  auto first = Proxied(" SOCKS5H ", "[::1]", "080", " u ", "p");
  ASSERT_TRUE(d->SaveSettings(first));

  auto secrets = store.Secrets();
  // Exactly one entry has to exist before begin() is read, hence ASSERT and not EXPECT.
  ASSERT_EQ(secrets.size(), 1u);
  const std::string key = CredentialKey(secrets.begin()->first);
  EXPECT_EQ(key.size(), 52u);
  EXPECT_EQ(secrets.begin()->second, "p");
  // The reference is what the file carries; the key in the store is a different, longer text of 52
  // characters that secretKey() derives from the settings. The file alone therefore shows neither
  // the password nor the name it is stored under.
  const std::string ref = Settings(*d).secretRef;
  ASSERT_EQ(ref.size(), 26u);
  EXPECT_EQ(key, Settings(*d).secretKey());
  const std::string file = Read(settingsFile());
  // Compared byte for byte, which fixes the field order and the final newline and proves that
  // neither the password nor the "password saved" flag is written.
  EXPECT_EQ(file, R"({"proxyAuth":true,"proxyUsername":"u","proxyEnabled":true,"proxyProtocol":"socks5",)"
                  R"("proxyHost":"[::1]","proxyPort":"080","caFile":"","allowedOrigins":[],"proxySecretRef":")" +
                      ref + "\"}\n");
  // The page learns that a password exists but never gets it back: the flag is true and the
  // password field is empty.
  auto state = d->GetState();
  EXPECT_TRUE(state.Settings.ProxyPasswordSaved);
  EXPECT_EQ(state.Settings.ProxyPassword, "");
  EXPECT_FALSE(state.RestartRequired);  // [] against never set is no change
  EXPECT_TRUE(state.Bridge.running);

  // Again without a password: the reference stays, nothing is stored.
  auto again = first;
  // An empty password with authentication on means "use the stored one". It is accepted because
  // protocol, host, port and user still make the same identity, although they are again typed as "
  // SOCKS5H " and " u ".
  again.ProxyPassword.clear();
  ASSERT_TRUE(d->SaveSettings(again));
  EXPECT_EQ(Settings(*d).secretRef, ref);
  // The write count, unlike the content of the store, would also reveal the same password being
  // stored a second time.
  EXPECT_EQ(store.Writes(), 1);
  EXPECT_EQ(Read(settingsFile()), file);

  // Proxy off, same identity: still kept; back on needs no password.
  auto off = again;
  // Switching the proxy off is not part of the identity, so the credential must outlive it;
  // otherwise the next save, which brings no password, would be refused.
  off.ProxyEnabled = false;
  ASSERT_TRUE(d->SaveSettings(off));
  EXPECT_EQ(Settings(*d).secretRef, ref);
  ASSERT_TRUE(d->SaveSettings(again));
  EXPECT_EQ(Settings(*d).secretRef, ref);

  // Another port is another identity: the password must be typed again.
  auto moved = again;
  // 1080 becomes 1081. A password typed for one proxy must not be sent to another one just because
  // the user name is the same.
  moved.ProxyPort = "1081";
  auto refused = d->SaveSettings(moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Введите пароль прокси");
  // The comparison with the very first file also shows that the off-and-on round trip above
  // restored it exactly.
  EXPECT_EQ(Read(settingsFile()), file);

  // Typed with the new port: a new reference, and the old credential goes.
  moved.ProxyPassword = "p2";
  // The same settings as in the refused save, now with a password. One remaining entry that
  // matches the new key shows both halves: the new credential was added and the old one removed.
  ASSERT_TRUE(d->SaveSettings(moved));
  EXPECT_NE(Settings(*d).secretRef, ref);
  secrets = store.Secrets();
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(CredentialKey(secrets.begin()->first), Settings(*d).secretKey());

  // Authentication off drops the reference and the credential.
  auto plain = moved;
  plain.ProxyAuth = false;
  // The password is cleared along with the flag, so this save has no credential to store and none
  // to keep.
  plain.ProxyPassword.clear();
  ASSERT_TRUE(d->SaveSettings(plain));
  EXPECT_EQ(Settings(*d).secretRef, "");
  EXPECT_TRUE(store.Secrets().empty());
  // The field is left out altogether instead of being written as an empty string.
  EXPECT_EQ(Read(settingsFile()).find("proxySecretRef"), std::string::npos);
}

TEST_F(DesktopProxyTest, RestartFlagFollowsCAFileAndOrigins) {
  auto d = MustMake();
  ASSERT_TRUE(d);
  // The file has to exist because a save refuses a missing CA path; its content is not parsed
  // there, so one letter is enough.
  std::ofstream(tmp / "ca.pem") << "x";
  DesktopSettings s;
  // An empty list against a list that was never set must not count as a change, or a first save
  // from an untouched page would ask for a restart.
  s.AllowedOrigins = std::vector<std::string>{};
  ASSERT_TRUE(d->SaveSettings(s));
  EXPECT_FALSE(d->GetState().RestartRequired);
  s.CAFile = tmp / "ca.pem";
  ASSERT_TRUE(d->SaveSettings(s));
  EXPECT_TRUE(d->GetState().RestartRequired);
  // If the flag compared a save with the one before it, this repeat would clear it while the
  // running bridge still lacked the new CA file.
  ASSERT_TRUE(d->SaveSettings(s));  // the same values again: still set
  EXPECT_TRUE(d->GetState().RestartRequired);
}

TEST_F(DesktopProxyTest, FailedPutOrWriteChangesNothing) {
  auto d = MustMake();
  ASSERT_TRUE(d);
  // The baseline for the whole test. The next settings differ in the port, 3129 for 3128, and
  // bring their own password, so saving them has to go through the store, the file and the removal
  // of the old credential.
  ASSERT_TRUE(d->SaveSettings(Proxied("http", "127.0.0.1", "3128", "u", "old")));
  const std::string file = Read(settingsFile());
  const auto secrets = store.Secrets();
  const std::string ref = Settings(*d).secretRef;
  auto next = Proxied("http", "127.0.0.1", "3129", "u", "new");

  // The store refuses: its own text, nothing written.
  store.FailWrite(Error("store down"));
  // The store comes first in a save, so its refusal must leave the file untouched. The error names
  // the action that failed instead of passing on "store down".
  auto put = d->SaveSettings(next);
  store.FailWrite(std::nullopt);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "Не удалось сохранить пароль прокси в Диспетчере учётных данных Windows");
  EXPECT_EQ(Read(settingsFile()), file);
  EXPECT_EQ(store.Secrets(), secrets);
  EXPECT_EQ(Settings(*d).secretRef, ref);

  // The file cannot be written: the fresh credential is removed again.
  files::fault::Arm(1, EIO);
  // The first durable step of the file write fails with EIO, after the new password has already
  // gone into the store. Disarm follows at once, before the assertions, since a failing ASSERT
  // leaves the test and would skip it.
  auto write = d->SaveSettings(next);
  files::fault::Disarm();
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().Text().find("input/output error"), std::string::npos) << write.error().Text();
  EXPECT_EQ(Read(settingsFile()), file);
  // Equality with the earlier snapshot covers two things: the fresh credential is gone, and the
  // old one, which the unchanged file still refers to, was not touched.
  EXPECT_EQ(store.Secrets(), secrets);
  EXPECT_EQ(Settings(*d).secretRef, ref);
  // The settings in memory must stay with the old proxy too, not just those on disk.
  EXPECT_EQ(Settings(*d).ProxyPort, "3128");

  // ... and when that removal fails too, the text says both.
  store.FailDelete(Error("store down"));
  files::fault::Arm(1, EIO);
  // The contents of the store are not compared here: the clean-up was made to fail, so the new
  // password may well be left behind. What counts is that the old file and reference stay in force
  // and the user is told of both failures.
  auto both = d->SaveSettings(next);
  files::fault::Disarm();
  store.FailDelete(std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "Не удалось записать настройки и удалить новый пароль из системного хранилища");
  EXPECT_EQ(Read(settingsFile()), file);
  EXPECT_EQ(Settings(*d).secretRef, ref);

  // The old credential cannot be removed: the new settings stay in force.
  store.FailDelete(Error("store down"));
  // Now the file write succeeds and just the last step fails. The save returns an error although
  // the new settings are in force, so a caller must not read an error as "nothing changed" and
  // should load the state again.
  auto old = d->SaveSettings(next);
  store.FailDelete(std::nullopt);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(),
            "Настройки сохранены. Не удалось удалить прежний пароль прокси из системного хранилища");
  EXPECT_EQ(Settings(*d).ProxyPort, "3129");
  EXPECT_NE(Read(settingsFile()), file);

  // Neither the failed writes nor the successful ones may leave a temporary file in the folder.
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quillon-")) << e.path();
  }
}

TEST_F(DesktopProxyTest, AddressWithCredentialsIsCheckedPerProtocol) {
  auto d = MustMake("0.0.0.0:1");  // no listener needed
  ASSERT_TRUE(d);
  struct Case {
    std::string protocol, user, password, error;
  };
  // SOCKS5 sends the length of the user name and of the password in one byte each, so 255 is the
  // longest that fits and 256 the first that does not.
  const std::string b255(255, 'x'), b256(256, 'x');
  // An empty error marks a case that must pass. The colon is refused in an HTTP or HTTPS user name
  // because Basic authentication joins user and password with one and the reader splits at the
  // first; in the password, or with SOCKS5, it does no harm. The name of three spaces counts as
  // empty after trimming. The user with a zero byte is built with its length, 3, because a plain
  // literal would end at "u".
  const std::vector<Case> cases = {
      {"socks5", b255, b255, ""},
      {"socks5", b256, "p", "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля"},
      {"socks5", "u", b256, "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля"},
      {"http", b256, b256, ""},
      {"http", "a:b", "p", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"https", "a:b", "p", "Логин HTTP-прокси не должен содержать двоеточие"},
      {"http", "u", "p:q", ""},
      {"socks5", "a:b", "p", ""},
      {"http", "   ", "p", "Введите логин прокси"},
      {"http", "u", "", "Введите пароль прокси"},
      {"http", "u", "a\nb", "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"http", "u\rv", "p", "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
      {"http", std::string("u\0v", 3), "p",
       "Логин и пароль прокси не должны содержать перевод строки или нулевой символ"},
  };
  for (const auto& c : cases) {
    auto got = Authenticated(*d, Proxied(c.protocol, "127.0.0.1", "1", c.user, c.password));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.protocol << " " << c.user.size() << ": " << got.error().Text();
      // The address is parsed back instead of compared as text, so the test holds for whatever
      // escaping is used, as long as the credentials survive the round trip.
      auto parsed = net::ParseProxyURL(*got);
      ASSERT_TRUE(parsed);
      // The user name is expected trimmed and the password exactly as typed, since spaces may
      // belong to a password.
      EXPECT_EQ(parsed->username, text::TrimSpace(c.user));
      EXPECT_EQ(parsed->password, c.password);
    } else {
      ASSERT_FALSE(got) << c.protocol << " " << c.user.size();
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Without authentication, or with the proxy off, no credentials.
  auto noAuth = Proxied("http", "127.0.0.1", "1", "u", "p");
  // User and password stay filled in, so it is the switch and not the empty fields that keeps them
  // out of the address.
  noAuth.ProxyAuth = false;
  EXPECT_EQ(*Authenticated(*d, noAuth), "http://127.0.0.1:1");
  noAuth.ProxyEnabled = false;
  EXPECT_EQ(*Authenticated(*d, noAuth), "");
}

// Credentials with URL delimiters and Cyrillic reach both kinds of proxy
// byte for byte through the bridge's own client.
TEST_F(DesktopProxyTest, CredentialsReachTheProxiesExactly) {
  // Each delimiter would cut the address if it went in unescaped: "@" ends the credentials, ":"
  // splits user from password, "/", "?" and "#" end the authority, and "%" starts an escape. The
  // space and the Cyrillic letters must be escaped as well.
  const std::string user = "u@:%/#? Юзер";
  const std::string password = "p@:%/#? Пароль:";
  fakes::HttpServer target;
  target.Route("GET", "/x", [](const fakes::RecordedRequest&) { return fakes::Reply::Text(200, "through"); });
  auto d = MustMake();
  ASSERT_TRUE(d);

  fakes::Socks5Proxy socks({.username = user, .password = password});
  // No restart follows: the save itself must hand the bridge a client that goes through this
  // proxy, which the next request proves.
  ASSERT_TRUE(d->SaveSettings(Proxied("socks5", "127.0.0.1", std::to_string(socks.port()), user, password)));
  auto resp = ThroughBridge(*d, target.URL("/x"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->body, "through");
  auto slog = socks.Log();
  ASSERT_FALSE(slog.empty());
  EXPECT_EQ(slog[0].username, user);
  EXPECT_EQ(slog[0].password, password);
  EXPECT_TRUE(slog[0].auth_ok);

  // HTTP Basic cannot carry a colon in the user name.
  const std::string httpUser = "u@%/#? Юзер";
  // A second proxy on a port of its own. If the save left the earlier client in place, the request
  // would still succeed through the SOCKS5 proxy, but this log would be empty.
  fakes::ConnectProxy http({.username = httpUser, .password = password});
  ASSERT_TRUE(d->SaveSettings(Proxied("http", "127.0.0.1", std::to_string(http.port()), httpUser, password)));
  resp = ThroughBridge(*d, target.URL("/x"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto hlog = http.Log();
  ASSERT_FALSE(hlog.empty());
  // Basic is computed over the raw UTF-8 bytes, so the client must undo the URL escapes first. The
  // colon at the end of the password is kept, because a split happens at the first one.
  EXPECT_EQ(hlog[0].proxy_authorization, "Basic " + base64::Encode(httpUser + ":" + password));
}

TEST_F(DesktopProxyTest, MissingStoredPasswordBlocksTheListenerUntilSaved) {
  // Written before the Desktop is built, since the file is read during construction. The reference
  // is well formed, but the in-memory store is empty, so the password cannot be found.
  Put("settings.json", R"({"proxyAuth":true,"proxyUsername":"u","proxyEnabled":true,"proxyProtocol":"http",)"
                       R"("proxyHost":"127.0.0.1","proxyPort":"3128","caFile":"","allowedOrigins":null,)"
                       R"("proxySecretRef":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})");
  // A missing password does not make construction fail: the user needs the running application to
  // type it again. The failure shows in the state instead, and the listener stays down so that no
  // request goes out past the proxy settings.
  auto d = MustMake();
  ASSERT_TRUE(d);
  auto state = d->GetState();
  EXPECT_TRUE(state.ProxyBlocked);
  EXPECT_FALSE(state.Bridge.running);
  // Having a reference is not enough for this flag here; the password behind it could not be read.
  EXPECT_FALSE(state.Settings.ProxyPasswordSaved);
  EXPECT_EQ(state.Error, "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните");
  auto v = json::Marshal(state);
  // Checks the name and type of the field in the JSON the page receives.
  EXPECT_NE(v->find(R"("proxyBlocked":true)"), std::string::npos);

  // An unavailable store keeps its own text.
  store.FailRead(platform::ErrCredentialStoreUnavailable);
  // A retry reads the store again, so it reports the present cause and not the "type it again"
  // text remembered from the start.
  auto retry = d->RetryListener();
  store.FailRead(std::nullopt);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().Text(), "Системное хранилище паролей на этой платформе недоступно");

  auto typed = Proxied("http", "127.0.0.1", "3128", "u", "p");
  // Saving a typed password both clears the block and starts the listener; no separate
  // RetryListener call is needed.
  ASSERT_TRUE(d->SaveSettings(typed));
  state = d->GetState();
  EXPECT_FALSE(state.ProxyBlocked);
  EXPECT_TRUE(state.Bridge.running);
  EXPECT_TRUE(state.Settings.ProxyPasswordSaved);
  EXPECT_EQ(state.Error, "");
}

// A save failing or killed at each durable step leaves the old or the new
// "settings.json", whole.
TEST_F(DesktopProxyTest, EveryWriteStepLeavesTheOldOrTheNewSettings) {
  // Shared by the three lambdas below through reference capture: fresh replaces the Desktop and
  // the old file text, op saves into that Desktop, and check compares against that text.
  std::unique_ptr<Desktop> d;
  std::string oldFile;
  // Restores the same starting point before a run. The Desktop goes before its folder is removed,
  // and the new one saves port 3128 so that an old file exists to fall back on.
  auto fresh = [&] {
    d.reset();
    fs::remove_all(root());
    d = MustMake("0.0.0.0:1");  // no listener: nothing runs on other threads
    ASSERT_TRUE(d->SaveSettings(Proxied("http", "127.0.0.1", "3128", "u", "old")));
    oldFile = Read(settingsFile());
  };
  auto op = [&] { return bool(d->SaveSettings(Proxied("http", "127.0.0.1", "3129", "u", "new"))); };
  // Old content is right after a failure or a kill, but not after a save that returned success.
  // New content is accepted even from a failed run, because a step after the file was replaced can
  // be the one that fails.
  auto check = [&](const veltrin::testing::FaultRun& run) {
    const std::string now = Read(settingsFile());
    if (now == oldFile) {
      EXPECT_FALSE(run.succeeded && !run.killed) << "a save that succeeded left the old file";
    } else {
      // Reading the file back as settings shows it is whole: a file cut short would not decode,
      // and a mix of old and new would fail on the port or the reference.
      auto s = readDesktopSettings(settingsFile());
      ASSERT_TRUE(s) << now;
      EXPECT_EQ(s->ProxyPort, "3129");
      EXPECT_EQ(s->secretRef.size(), 26u);
    }
    // A killed process has no chance to remove its temporary file, so leftovers are an error just
    // in runs that returned.
    if (!run.killed) {
      for (const auto& e : fs::directory_iterator(root())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".quillon-")) << e.path();
      }
    }
  };
  int steps = veltrin::testing::StepThroughFaults(fresh, op, check);
  // Guards against a loop that meets no fault points and so passes without testing anything.
  EXPECT_GE(steps, 5);
  d.reset();
}

// A real Secret Service (tests/quillon/with_keyring.sh): the password saved
// by one run serves the next one.
class DesktopSecretService : public DesktopProxyTest {
 protected:
  // Skipping in SetUp keeps the test body from running at all, so an ordinary run does not touch
  // the user's real password store.
  void SetUp() override {
    if (!std::getenv("VELTRIN_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs inside with_keyring.sh only";
  }
};

TEST_F(DesktopSecretService, StoredPasswordServesTheNextRun) {
  ::setenv("VELTRIN_QUILLON_LOCAL_ADDRESS", "127.0.0.1:0", 1);
  // The password holds both Cyrillic and a colon, so the trip through the real store has to keep
  // its bytes as well as its presence.
  fakes::ConnectProxy proxy({.username = "lab", .password = "Пароль:1"});
  fakes::HttpServer target;
  target.Route("GET", "/x", [](const fakes::RecordedRequest&) { return fakes::Reply::Text(200, "through"); });
  {
    // The first run ends with this block: Close and then destruction, so the second Desktop can
    // get the password from nowhere but the folder and the system store.
    auto d = NewDesktop(root(), "3.0.5");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE((*d)->SaveSettings(Proxied("http", "127.0.0.1", std::to_string(proxy.port()), "lab", "Пароль:1")));
    (*d)->Close();
  }
  auto d = NewDesktop(root(), "3.0.5");
  ::unsetenv("VELTRIN_QUILLON_LOCAL_ADDRESS");
  // The address variable is already unset here, before an assertion can leave the test early, so
  // later tests do not inherit it.
  ASSERT_TRUE(d) << d.error().Text();
  auto state = (*d)->GetState();
  EXPECT_TRUE(state.Bridge.running) << state.Error;
  // No password was typed in this run; the flag and the running listener both depend on the stored
  // one having been read.
  EXPECT_TRUE(state.Settings.ProxyPasswordSaved);
  auto resp = ThroughBridge(**d, target.URL("/x"));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // at(0) throws on an empty log, so a request that bypassed the proxy fails the test cleanly.
  EXPECT_EQ(proxy.Log().at(0).proxy_authorization, "Basic " + base64::Encode("lab:Пароль:1"));
}

}  // namespace
}  // namespace veltrin::quillon::testing
