/*
 * Checks how backup profiles sent by a client are merged with the ones already stored, and how a
 * profile's server connection is tested. The fixture builds an App inside the test's temporary
 * folder, with a configuration key of its own, and the tests call the App's internals through
 * AppTestPeer. Normalising takes the sent settings and the previous ones and rewrites the sent
 * object in place, so the expectations read that same object after the call. One rule runs through
 * the tests: a stored access code or network password is reused only while the server or the share
 * and login it belongs to stay the same. The last test goes through the public backup interface,
 * against a local Harbrix server whose certificates come from a test CA.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/base64.hpp"
#include "core/build_settings.hpp"
#include "backup/harbrix_client.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/storage_peers.hpp"
#include "fakes/test_ca.hpp"
#include "jobs/tasks.hpp"
#include "setup_key.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// 64 hex digits of mixed case, so an implementation that lower-cased or upper-cased the code would
// fail the comparisons.
const std::string kHexCode = std::string(32, 'a') + std::string(32, 'B');

class ProfilesTest : public StorageTest {
 public:
  using StorageTest::tmp_;

  // An App whose installation has the configuration-key file.
  std::shared_ptr<App> ProfileApp(const std::string& edition = "combined") {
    // Calling this twice in one test is fine: the same key is written to the same path again, and
    // creating folders that exist already is not an error.
    const std::string keyFile = tmp_.Write("config.key", kCipherKey);
    ::chmod(keyFile.c_str(), 0600);
    // Home and machine folders both point below the temporary folder, so the App does not work on
    // those of the account running the tests; only the user id is the real one.
    platform::KnownFolders::Environment env;
    env.home = tmp_ / "pc-home";
    env.uid = getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programData = tmp_ / "pc-programdata";
    machine.configKeyFile = keyFile;
    fs::create_directories(env.home);
    fs::create_directories(machine.programData);
    auto app = App::New(root(), nullptr);
    app->WithEdition(edition).WithFolders(platform::KnownFolders(env, machine));
    return app;
  }

  // Fields without a parameter, such as the schedule time and the network login, keep their
  // defaults; tests set them on the returned profile.
  static BackupProfile profile(std::string id, std::string server, std::string folder, std::string code = "") {
    BackupProfile p;
    p.id = std::move(id);
    p.serverUrl = std::move(server);
    p.outputDir = std::move(folder);
    p.accessCode = std::move(code);
    return p;
  }
};

// Each row normalises a list against earlier settings and expects either an exact error or a
// changed list. An error about a profile's content names its position counted from 1, so a
// relative folder in the second entry gives "профиль 2", while id errors carry no position. In the
// last row, //srv/share/x/../../../y/./z loses x to the first "..", the two others stop at the
// share, and \\srv\share\y\z remains.
TEST_F(ProfilesTest, Normalisation) {
  const std::string suffix(settings::WebDomainSuffix());
  auto app = ProfileApp();
  auto stored = [](BackupProfile p) {
    Settings s;
    s.backupProfiles = std::vector<BackupProfile>{std::move(p)};
    return s;
  };
  // The time differs from the default 03:00, so finding 04:30 later proves it was carried over
  // from the stored profile and not filled in.
  BackupProfile previous = profile("default", "https://lab.example", "/b", kHexCode);
  previous.scheduleTime = "04:30";
  struct Case {
    const char* name;
    std::vector<BackupProfile> sent;
    Settings before;
    std::string error;  // "" when accepted
    std::function<void(const std::vector<BackupProfile>&)> check;
  } cases[] = {
      {"duplicate ids",
       {profile("a", "", "/b1"), profile("a", "", "/b2")},
       {},
       "повторяется идентификатор профиля резервного копирования",
       nullptr},
      {"a new profile gets an id",
       {profile("", "", "/b1")},
       {},
       "",
       [](const std::vector<BackupProfile>& l) {
         // The generated id must also be one that a job module can be derived from, as the next
         // check asks.
         EXPECT_EQ(l[0].id.size(), 26u);
         EXPECT_TRUE(jobs::BackupModule(l[0].id));
         EXPECT_EQ(l[0].scheduleTime, "03:00");
       }},
      {"a bad id",
       {profile("-a", "", "/b1")},
       {},
       "некорректный идентификатор профиля резервного копирования",
       nullptr},
      {"the second folder relative",
       {profile("a", "", "/b1"), profile("b", "", "rel/b")},
       {},
       "резервное копирование, профиль 2: укажите полный путь к папке резервного копирования",
       nullptr},
      {"an empty code keeps the stored one for the same server, letter case aside",
       {profile("default", "https://LAB.example", "/b/./x/..")},
       stored(previous),
       "",
       [](const std::vector<BackupProfile>& l) {
         // The profile was sent without a code or a time; both come from the stored profile,
         // because the id matches and LAB.example equals lab.example. The folder /b/./x/.. shrinks
         // to /b.
         EXPECT_EQ(l[0].accessCode, kHexCode);
         EXPECT_TRUE(l[0].keyStored);
         EXPECT_EQ(l[0].outputDir, "/b");
         EXPECT_EQ(l[0].scheduleTime, "04:30");
       }},
      {"another server drops it",
       {profile("default", "https://other.example", "/b")},
       stored(previous),
       "",
       [](const std::vector<BackupProfile>& l) {
         // The id still matches, but a code belongs to its server, so changing the address means
         // entering a code again.
         EXPECT_EQ(l[0].accessCode, "");
         EXPECT_FALSE(l[0].keyStored);
       }},
      {"an upper-case hex code is kept as given",
       {profile("a", "https://lab.example", "/b", kHexCode)},
       {},
       "",
       [](const std::vector<BackupProfile>& l) { EXPECT_EQ(l[0].accessCode, kHexCode); }},
      {"a setup key of another server",
       {profile("a", "https://lab.example", "/b", setupKey("https://other.example", "c0de"))},
       {},
       "резервное копирование, профиль 1: ключ конфигурации относится к другому адресу Veltrin",
       nullptr},
      {"a setup key fills the server",
       {profile("a", "", "/b", setupKey("lab", "c0de"))},
       {},
       "",
       [suffix](const std::vector<BackupProfile>& l) {
         // The key names its server by the bare word "lab", which becomes a full https address
         // with the web domain suffix. The code inside the key then replaces the whole key as the
         // access code.
         EXPECT_EQ(l[0].serverUrl, "https://lab" + suffix);
         EXPECT_EQ(l[0].accessCode, "c0de");
       }},
      {"a hex code without a server",
       {profile("a", "", "/b", kHexCode)},
       {},
       "резервное копирование, профиль 1: некорректный ключ конфигурации Harbrix Sync",
       nullptr},
      {"3:00",
       {[] {
         // The lambda is called on the spot, since the helper takes no time. One digit for the
         // hour is refused, not padded to 03:00.
         auto p = profile("a", "", "/b");
         p.scheduleTime = "3:00";
         return p;
       }()},
       {},
       "резервное копирование, профиль 1: укажите время резервного копирования в формате ЧЧ:ММ",
       nullptr},
      {"24:00",
       {[] {
         // This has the right shape, two digits on each side, but the hour is out of range;
         // midnight is not accepted as 24:00.
         auto p = profile("a", "", "/b");
         p.scheduleTime = "24:00";
         return p;
       }()},
       {},
       "резервное копирование, профиль 1: укажите время резервного копирования в формате ЧЧ:ММ",
       nullptr},
      {"a network folder is cleaned the Windows way",
       {profile("a", "", "//srv/share/x/../../../y/./z")},
       {},
       "",
       [](const std::vector<BackupProfile>& l) { EXPECT_EQ(l[0].outputDir, "\\\\srv\\share\\y\\z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings next;
    next.backupProfiles = c.sent;
    // The row is const, so its list was copied into next, which this call changes. The row's check
    // runs only after success, as a refused list has no result to look at.
    auto st = AppTestPeer(*app).normalizeBackupProfiles(next, c.before, false);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
    if (st && c.check) c.check(*next.backupProfiles);
  }
}

// Settings sent with only the flat server and destination keys, and no profile list, must not wipe
// the stored list. The flat values go into the first profile, which keeps its id and its 05:00,
// and the second profile survives.
TEST_F(ProfilesTest, FlatKeysFoldIntoThePrimaryProfile) {
  auto app = ProfileApp();
  Settings previous;
  BackupProfile first = profile("first", "https://a.example", "/a");
  first.scheduleTime = "05:00";
  previous.backupProfiles = std::vector<BackupProfile>{first, profile("second", "https://b.example", "/b")};
  Settings next;
  next.backupServer = "https://c.example";
  next.backupDestination = "/c";
  ASSERT_TRUE(AppTestPeer(*app).normalizeBackupProfiles(next, previous, false));
  ASSERT_EQ(next.backupProfiles->size(), 2u);
  EXPECT_EQ((*next.backupProfiles)[0].id, "first");
  EXPECT_EQ((*next.backupProfiles)[0].serverUrl, "https://c.example");
  EXPECT_EQ((*next.backupProfiles)[0].scheduleTime, "05:00");
  EXPECT_EQ(next.backupDestination, "/c");

  // An empty id selects the primary profile, the first in the list.
  auto found = backupProfileOrError(next, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "first");
}

TEST_F(ProfilesTest, NetworkCredentials) {
  auto app = ProfileApp();
  // The profile is taken by value, normalised in place and returned, so the caller's copy stays as
  // sent and the result can serve as the stored profile of a later save.
  auto save = [&](BackupProfile p, const BackupProfile& before) -> Result<BackupProfile> {
    if (auto st = AppTestPeer(*app).normalizeProfile(p, before, false); !st) return Fail(st.error());
    return p;
  };
  BackupProfile sent = profile("a", "", "\\\\srv\\share\\b");
  sent.networkLogin = "  CORP\\bob ";
  sent.networkPassword = "s3cret";
  auto first = save(sent, {});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->networkLogin, "CORP\\bob");
  EXPECT_TRUE(first->networkPasswordStored);
  // The plain password is wiped once it has been protected; only networkSecret carries it on, and
  // the next lines show that it can be read back.
  EXPECT_EQ(first->networkPassword, "");
  auto opened = AppTestPeer(*app).unprotectBackupNetworkPassword(first->networkSecret);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "s3cret");

  struct Case {
    const char* name;
    std::function<void(BackupProfile&)> edit;
    bool keeps;
  } cases[] = {
      {"saved again without a password", [](BackupProfile&) {}, true},
      {"the same login in other letter case, the share too",
       [](BackupProfile& p) {
         p.networkLogin = "corp\\BOB";
         // What is compared is the share, not the whole folder: \\srv\share\b and
         // //SRV/SHARE/other both lie on srv's share, so the password stays.
         p.outputDir = "//SRV/SHARE/other";
       },
       true},
      {"another login", [](BackupProfile& p) { p.networkLogin = "alice"; }, false},
      {"another share", [](BackupProfile& p) { p.outputDir = "\\\\srv\\other"; }, false},
      {"cleared", [](BackupProfile& p) { p.clearNetworkPassword = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh with no password or secret, so a secret in the result can only have come from
    // the stored profile.
    BackupProfile again = profile("a", "", "\\\\srv\\share\\b");
    again.networkLogin = "CORP\\bob";
    c.edit(again);
    auto r = save(again, *first);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->networkPasswordStored, c.keeps);
    EXPECT_EQ(r->networkSecret == first->networkSecret, c.keeps);
    // Clearing is a request for one save; were the flag kept, it would drop a password on later
    // saves too.
    EXPECT_FALSE(r->clearNetworkPassword);
  }

  // The password with a zero byte is built with an explicit length, because a plain literal would
  // end at the zero and pass as "a". In the last row the colon keeps the path from counting as a
  // network share, so it is judged as a local path and fails for not being absolute. The texts
  // have no "профиль N" prefix here, since a single profile is normalised directly.
  struct Refused {
    const char* name;
    std::string folder, login, password;
    std::string error;
  } refused[] = {
      {"a zero in the password", "\\\\srv\\share", "bob", std::string("a\0b", 3),
       "проверьте учётные данные сетевой папки"},
      {"a control character in the login", "\\\\srv\\share", "bo\x01", "", "проверьте учётные данные сетевой папки"},
      {"a password without a login", "\\\\srv\\share", "", "x", "укажите имя пользователя для сетевой папки"},
      {"credentials on a local folder", "/b", "bob", "", "учётные данные SMB доступны только для сетевой папки UNC"},
      {"\\\\server\\share: is local and relative", "\\\\server\\share:", "", "",
       "укажите полный путь к папке резервного копирования"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    BackupProfile p = profile("a", "", c.folder);
    p.networkLogin = c.login;
    p.networkPassword = c.password;
    auto r = save(p, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST_F(ProfilesTest, SetupKeyAndConnectionCheck) {
  auto app = ProfileApp();
  // Blanks around the key and the slash after the port are dropped, while the port itself is kept.
  auto read = app->backup().ReadBackupSetupKey(" " + setupKey("https://lab.example:8443/", "c") + " ");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "https://lab.example:8443");
  EXPECT_EQ(ProfileApp("archive")->backup().ReadBackupSetupKey("x").error().Text(),
            "резервное копирование доступно в отдельной программе Veltrin");

  fakes::TestCA ca;
  fakes::HarbrixServer harbrix(ca, kHexCode);
  const std::string caFile = ca.WriteCAFile(tmp_.path());
  // The real connection check runs here, with two changes: proxies from the environment are
  // ignored, and the test CA's file is added so that the local server's certificate can be
  // verified.
  app->WithPeers({.backupConnection = fakes::BackupConnectionOf(
                      [caFile](const Context& ctx, std::string_view server, const std::string& code) {
                        return backup::CheckConnection(ctx, server, code,
                                                       {.proxyFromEnvironment = false, .extraCAFile = caFile}, {});
                      })});
  const std::string server = "https://" + harbrix.Address();
  WriteSettings(R"({"backupProfiles": [{"id": "main", "serverUrl": ")" + server + R"(", "outputDir": "/b",
                   "accessCode": ")" +
                kHexCode + R"("}]})");
  const Context ctx = Context::Background();
  // An empty server and a code of blanks both fall back to what the profile "main" has stored.
  auto stored = app->backup().CheckBackupConnection(ctx, "main", "", "  ");
  EXPECT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(app->backup().CheckBackupConnection(ctx, "main", server, ""));
  // The stored code is not tried on an address other than the profile's own; the caller is asked
  // for a key instead.
  EXPECT_EQ(app->backup().CheckBackupConnection(ctx, "main", "https://other.example", "").error().Text(),
            "укажите ключ резервного копирования");
  // The same form as the right code, 64 hex digits, but another value; a code that is given takes
  // the place of the stored one.
  auto wrong = app->backup().CheckBackupConnection(ctx, "main", server, std::string(64, 'c'));
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace veltrin::storage
