/*
 * Follows the settings from the file into memory, out to the page and back to the file.
 * readProfile parses settings.json, completes missing values and opens protected codes;
 * readSettings shows the switches as the edition forces them; GetSettings gives the page's view,
 * in which flags stand where the codes were. On the way back storedSettings seals the codes and
 * writeJSONFile puts the file in place. The tests check that damage is reported, that a code which
 * does not open reads as none, and that no plain code gets into the stored file or the page's
 * reply.
 */
#include "storage/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "shell/bindings.hpp"
#include "storage/bindings.hpp"
#include "storage/json_file.hpp"
#include "shell/call_from_page.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// Compares policies by their JSON text, which takes in all encoded fields at once and shows both
// sides in full when a check fails.
std::string policyText(const std::optional<archive::Policy>& p) { return *json::Marshal(p); }

// Each case writes one file and looks at what readProfile makes of it. Values that are missing or
// out of range are replaced in memory without an error; the test after this one has the files that
// are refused.
TEST_F(StorageTest, ReadingRepairsAndCompletes) {
  const std::string defaultPolicy = policyText(archive::DefaultPolicy());
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"missing file", nullptr,
       [&](const Settings& s) {
         EXPECT_EQ(s.fontSize, 14);
         EXPECT_EQ(s.archiveSignatureMethod, "veltrin");
         EXPECT_EQ(policyText(s.archivePolicy), defaultPolicy);
         EXPECT_FALSE(s.backupProfiles);
       }},
      {"font size out of range, empty method, page-only keys",
       R"({"fontSize": 30, "archiveSignatureMethod": "", "edition": "archive", "archiveActiveFolder": "/x",
           "archiveDefaultFolder": "/y", "unknown": [1]})",
       [&](const Settings& s) {
         // 30 is outside 10 to 18, so reading falls back to the default 14. A save treats the same
         // number differently and refuses it.
         EXPECT_EQ(s.fontSize, 14);
         EXPECT_EQ(s.archiveSignatureMethod, "veltrin");
         // The edition and the two folder fields are made for the page, so values for them in the
         // file are ignored, as the unknown key is.
         EXPECT_EQ(s.edition, "");
         EXPECT_EQ(s.archiveActiveFolder, "");
         EXPECT_EQ(s.archiveDefaultFolder, "");
       }},
      {"null policy", R"({"archivePolicy": null, "fontSize": 18})",
       [&](const Settings& s) {
         EXPECT_EQ(policyText(s.archivePolicy), defaultPolicy);
         // 18 is the upper limit and is kept, which also shows that a null policy does not reset
         // the fields around it.
         EXPECT_EQ(s.fontSize, 18);
       }},
      {"partial policy over the default", R"({"archivePolicy": {"retentionAmount": 7}})",
       [&](const Settings& s) {
         ASSERT_TRUE(s.archivePolicy);
         EXPECT_EQ(s.archivePolicy->RetentionAmount, 7);
         // The file gives only the amount, so the unit and the scan switch must come from the
         // default policy: the object is laid over the default and does not replace it.
         EXPECT_EQ(s.archivePolicy->RetentionUnit, "years");
         EXPECT_TRUE(s.archivePolicy->ArchiveActScans);
       }},
      {"flat keys alone",
       R"({"backupServer": "https://lab.example", "backupDestination": "/b", "backupAccessCode": "c0de"})",
       [&](const Settings& s) {
         // Without a backupProfiles key the flat keys are turned into a single profile with the id
         // "default", and the missing time becomes 03:00.
         ASSERT_TRUE(s.backupProfiles);
         ASSERT_EQ(s.backupProfiles->size(), 1u);
         const BackupProfile& p = s.backupProfiles->front();
         EXPECT_EQ(p.id, "default");
         EXPECT_EQ(p.serverUrl, "https://lab.example");
         EXPECT_EQ(p.outputDir, "/b");
         EXPECT_EQ(p.accessCode, "c0de");
         EXPECT_EQ(p.scheduleTime, "03:00");
         EXPECT_TRUE(s.backupKeyStored);
       }},
      {"empty list with flat keys",
       R"({"backupServer": "https://lab.example", "backupAccessCode": "c", "backupProfiles": []})",
       [&](const Settings& s) {
         // A list that is present but empty means that there are no profiles. The flat keys must
         // not bring one back, so they are cleared too.
         ASSERT_TRUE(s.backupProfiles);
         EXPECT_TRUE(s.backupProfiles->empty());
         EXPECT_EQ(s.backupServer, "");
         EXPECT_EQ(s.backupAccessCode, "");
         EXPECT_FALSE(s.backupKeyStored);
       }},
      {"flat keys mirror the first profile when there is no default",
       R"({"backupProfiles": [{"id": "b", "serverUrl": "https://b.example", "outputDir": "/b"},
                              {"id": "c", "serverUrl": "https://c.example", "scheduleTime": "04:30"}]})",
       [&](const Settings& s) {
         // The flat fields follow the first entry, "b", because no profile has the id "default".
         EXPECT_EQ(s.backupServer, "https://b.example");
         EXPECT_EQ(s.backupDestination, "/b");
         EXPECT_EQ((*s.backupProfiles)[0].scheduleTime, "03:00");
         EXPECT_EQ((*s.backupProfiles)[1].scheduleTime, "04:30");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the case before, so that the folder holds just what this case writes, or
    // nothing.
    fs::remove_all(root());
    if (c.file) WriteSettings(c.file);
    auto s = AppTestPeer(*MakeApp()).readProfile();
    ASSERT_TRUE(s) << s.error().Text();
    c.check(*s);
  }
}

TEST_F(StorageTest, DamagedSettingsFileIsReported) {
  // In order: cut-off JSON, a wrong type for a known key, an array at the top, a second value
  // after the first, and an empty file. An empty file is damage, unlike a missing one, which gives
  // the defaults.
  for (const char* bad : {"{", R"({"fontSize": "big"})", "[]", R"({"a": 1} {"b": 2})", ""}) {
    WriteSettings(bad);
    auto s = AppTestPeer(*MakeApp()).readProfile();
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), "файл настроек повреждён") << bad;
  }
  // Anything but a missing file is a read failure of its own.
  fs::remove(root() + "/settings.json");
  // A folder under the file's name exists but cannot be read as a file, so the error must be the
  // read failure and not the defaults of a missing file.
  fs::create_directories(root() + "/settings.json");
  auto s = AppTestPeer(*MakeApp()).readProfile();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("чтение настроек: ")) << s.error().Text();
}

TEST_F(StorageTest, EditionForcesTheSwitches) {
  WriteSettings(R"({"archiveEnabled": false, "backupEnabled": false})");
  // The file has both switches off. A single-module edition turns its own module on regardless,
  // while "combined" leaves the stored values alone.
  for (auto [edition, archive, backup] :
       {std::tuple{"archive", true, false}, std::tuple{"backup", false, true}, std::tuple{"combined", false, false}}) {
    auto s = AppTestPeer(*MakeApp(edition)).readSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->edition, edition);
    EXPECT_EQ(s->archiveEnabled, archive) << edition;
    EXPECT_EQ(s->backupEnabled, backup) << edition;
  }
}

// Every kind of secret the file can hold, protected and plain, and the page
// view of it: no secret value appears in the encoded reply.
TEST_F(StorageTest, PageViewCarriesNoSecret) {
  auto protector = Protector();
  // The last argument false seals for the current user; true would use the machine's key, as the
  // system mode test shows.
  auto seal = [&](const std::string& v) { return *protectSecret(protector, v, false); };
  // Each value is different, so a failed search below tells which field leaked.
  const std::string archiveCode = "ARCHIVE-CODE-1", cryptoCode = "CRYPTO-CODE-2", profileCode = "PROFILE-CODE-3",
                    plainProfileCode = "PLAIN-PROFILE-4", flatCode = "FLAT-CODE-5", netPassword = "NET-PASSWORD-6";
  // The sealed texts are looked for in the reply as well: the page must not get a code even in its
  // protected form.
  const std::string archiveSecret = seal(archiveCode), profileSecret = seal(profileCode),
                    networkSecret = seal("NET-SECRET-7");
  WriteSettings(R"({"archiveServer": "https://lab.example", "archiveAccessSecret": ")" + archiveSecret +
                R"(", "archiveCryptoServer": "https://crypto.example", "archiveCryptoServerAccessCode": ")" +
                cryptoCode + R"(", "backupAccessCode": ")" + flatCode + R"(", "backupProfiles": [
        {"id": "default", "serverUrl": "https://lab.example", "outputDir": "/b", "accessSecret": ")" +
                profileSecret + R"(", "networkLogin": "user", "networkSecret": ")" + networkSecret +
                R"(", "networkPassword": ")" + netPassword + R"(", "legacySyncLock": true},
        {"id": "two", "serverUrl": "https://two.example", "outputDir": "/c", "accessCode": ")" +
                plainProfileCode + R"("}]})");

  for (const char* edition : {"combined", "backup", "archive"}) {
    shell::Bindings bindings;
    BindApp(bindings, MakeApp(edition));
    // Goes through the binding that the page calls and searches the encoded text, so a field added
    // to the reply is covered without a check of its own.
    const std::string reply = testing::CallFromPage(bindings, "veltrin/storage/internal/storage.App.GetSettings");
    ASSERT_TRUE(reply.starts_with(R"({"ok":)")) << reply;
    for (const std::string& secret : {archiveCode, cryptoCode, profileCode, plainProfileCode, flatCode, netPassword,
                                      archiveSecret, profileSecret, networkSecret, std::string("NET-SECRET-7")}) {
      EXPECT_EQ(reply.find(secret), std::string::npos) << edition << ": " << secret;
    }
    // The quote after networkPassword lets the permitted key networkPasswordStored pass. The
    // search minds letter case, so "accessCode" does not match "archiveAccessCode", which is why
    // the longer names are listed too.
    for (const char* key : {"accessCode", "accessSecret", "networkSecret", "networkPassword\"", "legacySyncLock",
                            "archiveAccessCode", "archiveCryptoServerAccessCode", "backupAccessCode"}) {
      EXPECT_EQ(reply.find(key), std::string::npos) << edition << ": " << key;
    }
  }

  auto view = MakeApp("combined")->GetSettings();
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_TRUE(view->archiveKeyStored);
  EXPECT_TRUE(view->archiveCryptoServerKeyStored);
  // The flags tell the page that a code is there without showing it, and they are set for codes
  // stored in the clear as well as for sealed ones: the second profile below has only a plain
  // code.
  EXPECT_TRUE(view->backupKeyStored);
  EXPECT_EQ(view->archiveDefaultFolder, root() + "/archive");
  ASSERT_EQ(view->backupProfiles->size(), 2u);
  EXPECT_TRUE((*view->backupProfiles)[0].keyStored);
  EXPECT_TRUE((*view->backupProfiles)[0].networkPasswordStored);
  EXPECT_TRUE((*view->backupProfiles)[1].keyStored);

  auto archive = MakeApp("archive")->GetSettings();
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->backupProfiles && archive->backupProfiles->empty());  // a list even without profiles
  EXPECT_EQ(archive->backupServer, "");
  auto backup = MakeApp("backup")->GetSettings();
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->archiveServer, "");
  // A single-module edition blanks the fields of the other module in the view, although the file
  // still holds them.
  EXPECT_FALSE(backup->archivePolicy);
  EXPECT_EQ(backup->archiveDefaultFolder, "");
}

TEST_F(StorageTest, StoredFormKeepsOnlyProtectedCodes) {
  Settings s;
  s.edition = "combined";
  s.archiveServer = "https://lab.example";
  s.archiveAccessCode = "archive-code";
  s.archiveCryptoServer = "https://crypto.example";
  s.archiveCryptoServerAccessCode = "crypto-code";
  s.backupProfiles = std::vector<BackupProfile>{
      BackupProfile{.id = "default",
                    .serverUrl = "https://lab.example",
                    .outputDir = "/b",
                    .accessCode = "p1",
                    .scheduleTime = "03:00",
                    .networkPassword = "typed"},
      BackupProfile{.id = "x", .serverUrl = "https://x.example", .outputDir = "/x", .scheduleTime = "05:00"},
  };
  loadBackupProfiles(s);
  auto stored = storedSettings(s, Protector(), false);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_TRUE(writeJSONFile(root() + "/settings.json", *stored, true));

  auto file = json::Parse(testing::TempDir::Read(root() + "/settings.json"));
  ASSERT_TRUE(file);
  const json::Object& top = *file->AsObject();
  EXPECT_EQ(top.Find("edition"), nullptr);
  EXPECT_EQ(top.Find("archiveAccessCode"), nullptr);
  EXPECT_EQ(top.Find("archiveCryptoServerAccessCode"), nullptr);
  // In memory the default profile's code is mirrored in the flat field. Written out, the mirror
  // would put "p1" into the file unprotected.
  EXPECT_EQ(top.Find("backupAccessCode"), nullptr);
  EXPECT_NE(top.Find("archiveAccessSecret"), nullptr);
  EXPECT_NE(top.Find("archiveCryptoServerAccessSecret"), nullptr);
  const json::Array& profiles = *top.Find("backupProfiles")->AsArray();
  EXPECT_EQ(profiles[0].AsObject()->Find("accessCode"), nullptr);
  EXPECT_EQ(profiles[0].AsObject()->Find("networkPassword"), nullptr);
  EXPECT_NE(profiles[0].AsObject()->Find("accessSecret"), nullptr);
  EXPECT_EQ(profiles[1].AsObject()->Find("accessSecret"), nullptr);  // no code, no secret
  EXPECT_TRUE(base64::Decode(*top.Find("archiveAccessSecret")->AsString()));

  // Read by a new app, so the codes must come from the file and not from the Settings object
  // above.
  auto back = AppTestPeer(*MakeApp()).readProfile();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->archiveAccessCode, "archive-code");
  EXPECT_EQ(back->archiveCryptoServerAccessCode, "crypto-code");
  EXPECT_EQ((*back->backupProfiles)[0].accessCode, "p1");
  EXPECT_EQ(back->backupAccessCode, "p1");  // the mirror, in memory only
  // Once a secret is opened only the plain code stays in memory; the sealed text is cleared.
  EXPECT_EQ(back->archiveAccessSecret, "");

  // The same file on "another computer": no stored codes, the rest intact.
  auto elsewhere = AppTestPeer(*MakeApp("combined", "other-pc")).readProfile();
  // Codes sealed on one computer do not open on another. That must not fail the whole read, or the
  // server addresses and profiles would be lost with them.
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  EXPECT_EQ(elsewhere->archiveAccessCode, "");
  EXPECT_EQ(elsewhere->archiveCryptoServerAccessCode, "");
  EXPECT_EQ((*elsewhere->backupProfiles)[0].accessCode, "");
  EXPECT_EQ(elsewhere->archiveServer, "https://lab.example");
  auto shown = MakeApp("combined", "other-pc")->GetSettings();
  ASSERT_TRUE(shown);
  // The flag stands for a code that can be used, not for a key in the file: the secret is still
  // there, but here it does not open.
  EXPECT_FALSE(shown->archiveKeyStored);
  EXPECT_FALSE((*shown->backupProfiles)[0].keyStored);
}

TEST_F(StorageTest, ProtectedValuesThatDoNotOpenReadAsNoCode) {
  auto protector = Protector();
  // 24,576 bytes are 8,192 groups of three and encode to 32,768 characters; one byte more starts
  // another group of four, which gives 32,772.
  const std::string tooLong = base64::Encode(std::string(24577, 'a'));  // 32,772 characters
  ASSERT_GT(tooLong.size(), kMaxProtectedText);
  for (const std::string& secret : {std::string("not base64!"), std::string("AAAA=="), tooLong,
                                    base64::Encode("\x01\x00\x00\x00 a blob of another system")}) {
    // A protected key wins over a plain one, even when it does not open.
    WriteSettings(R"({"archiveAccessSecret": ")" + secret + R"(", "archiveAccessCode": "plain"})");
    auto s = AppTestPeer(*MakeApp()).readProfile();
    // An unusable secret is no read error: the settings load and just the code is blank.
    ASSERT_TRUE(s);
    // The message shows the first 20 characters, since one of the secrets is more than 32,000
    // long.
    EXPECT_EQ(s->archiveAccessCode, "") << secret.substr(0, 20);
  }
  WriteSettings(R"({"archiveAccessCode": "plain"})");
  // With no protected key in the file the plain one is used, so the blanks above come from the
  // secret taking precedence.
  EXPECT_EQ(AppTestPeer(*MakeApp()).readProfile()->archiveAccessCode, "plain");
}

TEST_F(StorageTest, SystemModeSealsInMachineScope) {
  if (geteuid() != 0) GTEST_SKIP() << "the machine key is root's";
  Settings s;
  s.archiveAccessCode = "machine-code";
  // The last argument true asks for machine scope, so the machine's key file is made and no user
  // key appears.
  auto stored = storedSettings(s, Protector(), true);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(tmp_ / "pc-programdata/VeltrinKeys/machine.key"));
  EXPECT_FALSE(fs::exists(tmp_ / "pc-home/.veltrin-keys/user.key"));
  // Opening takes no scope argument, so the reader need not know which of the two keys sealed the
  // value.
  EXPECT_EQ(*unprotectSecret(Protector(), stored->archiveAccessSecret), "machine-code");
}

TEST_F(StorageTest, FailedReplaceLeavesNoTemporaryFile) {
  // The target is a folder that is not empty: the final move fails.
  fs::create_directories(root() + "/settings.json");
  // A file inside keeps the folder from being empty, and a rename cannot replace a folder with
  // entries in it.
  tmp_.Write("profile/settings.json/keep", "old");
  auto written = writeJSONFile(root() + "/settings.json", defaultSettings(), true);
  ASSERT_FALSE(written);
  // The failed write must leave the target as it was, besides clearing away its own temporary
  // file.
  EXPECT_EQ(testing::TempDir::Read(root() + "/settings.json/keep"), "old");
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".write-")) << e.path();
  }
  // And a successful write: indented, no final line break, folders made.
  ASSERT_TRUE(writeJSONFile(root() + "/a/b/c.json", json::Value(json::Object{}), false));
  EXPECT_EQ(testing::TempDir::Read(root() + "/a/b/c.json"), "{}");
}

}  // namespace
}  // namespace veltrin::storage
