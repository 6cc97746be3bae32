/*
 * Checks, with GoogleTest, how a profile claims the folder its archive lives in, when that folder
 * may be changed, and when a store may be opened in it. Ownership rests on a marker file in the
 * folder, whose id has to equal the one kept in the profile's archive-profile-id.json. The tests
 * build real folders and files under a temporary directory, call the application's private steps
 * through AppTestPeer, and mostly compare the exact error text, with "" standing for success. What
 * one step leaves on disk is the starting point of the next, so the order of steps inside a test
 * matters. Some tests fork to get a second process, and those that play another user need root.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "archive/archive_destroy.hpp"
#include "archive/archive_retention.hpp"
#include "core/fault_loop.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "filelock/filelock.hpp"
#include "storage/folders.hpp"
#include "storage/job_state.hpp"
#include "storage/json_file.hpp"
#include "storage/ownership.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// A string_view, so joining it to a path needs std::string(kMarker) first. The leftover names
// spelled out in the tests are this name followed by ".write-...json", and they have to change
// along with it.
constexpr std::string_view kMarker = ".veltrin-archive-owner";

// Fixture for the ownership tests. root() is the "profile" folder inside tmp_, so
// "profile/archive" written through tmp_ and root() + "/archive" are the same place.
class OwnershipTest : public StorageTest {
 public:
  // The table's steps reach these through the fixture.
  using StorageTest::MakeApp;
  using StorageTest::tmp_;
  // Missing parents are made too, and a folder that exists is left with its contents:
  // folder("x/arch") also creates x.
  std::string folder(const std::string& name) {
    std::string p = tmp_ / name;
    fs::create_directories(p);
    return p;
  }
  // A set imported into the store rooted at `root`.
  std::string importSet(const std::string& root) {
    // Goes straight to the store and past the App, so the profile learns nothing of the set until
    // it next uses the folder. A failed import is recorded as a test failure and gives "", and the
    // test runs on.
    fakes::writePackage(tmp_ / "set.zip", {});
    auto e = archive::Store{root, root}.Import(tmp_ / "set.zip");
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }
  // The folder change from the stored settings to `to`; its error text or "".
  std::string change(App& app, const std::string& to, const Settings& stored = {}) {
    // With `stored` left out, the change starts from the default folder, whatever an earlier call
    // in the test has chosen. The call may rewrite next.archiveFolder, which is why `next` is kept
    // afterwards. The lock that comes back with success goes with `r` at return, so several
    // changes can follow one another.
    Settings next;
    next.archiveFolder = to;
    next.archiveServer = "https://lab.example";
    auto r = AppTestPeer(app).prepareArchiveFolderChange(next, stored);
    if (!r) return r.error().Text();
    lastNext_ = next;
    return "";
  }
  // The settings as the last accepted change left them. A refused change does not touch it, so
  // read it only after change() returned "".
  Settings lastNext_;
};

// Runs a table of candidate folders through one profile. The cases share the profile and tmp_, so
// each uses a folder name of its own, and a claim made by an earlier case has already fixed the
// profile's id for the later ones.
TEST_F(OwnershipTest, FolderChanges) {
  struct Case {
    // Shown through SCOPED_TRACE, so a failure inside a shared lambda tells which case it belongs
    // to.
    const char* name;
    // Prepares the new folder (and anything else) and gives its path.
    std::function<std::string(OwnershipTest&)> prepare;
    const char* error;  // "" when the change is accepted
    // Looks at the disk after the change; nullptr where the error text says enough.
    std::function<void(OwnershipTest&, const std::string& to)> check;
  } cases[] = {
      {"the default folder by its full path is stored empty",
       [](OwnershipTest& t) { return t.folder("profile/archive"); }, "",
       [](OwnershipTest& t, const std::string& to) {
         // The full path and "" mean the same folder, and the default one lies in the profile
         // itself, so it is taken without a marker.
         EXPECT_EQ(t.lastNext_.archiveFolder, "");
         EXPECT_FALSE(fs::exists(to + "/" + std::string(kMarker)));
       }},
      {"only .DS_Store and an old claim lock: claimed",
       [](OwnershipTest& t) {
         // Neither file counts as content: a folder opened in Finder or left by an earlier claim
         // is still empty for this purpose.
         std::string f = t.folder("ds");
         t.tmp_.Write("ds/.DS_Store", "x");
         t.tmp_.Write("ds/.veltrin-archive-lock", "");
         return f;
       },
       "",
       [](OwnershipTest& t, const std::string& to) {
         auto marker = readOwnerID(to + "/" + std::string(kMarker));
         ASSERT_TRUE(marker);
         // Asked of a new App, not the one that made the claim, so the id has to come from what
         // the profile has stored.
         auto own = AppTestPeer(*t.MakeApp()).profileArchiveID(false);
         ASSERT_TRUE(own);
         EXPECT_EQ(*marker, *own);
         EXPECT_EQ(marker->size(), 26u);
       }},
      {"a stray file",
       [](OwnershipTest& t) {
         std::string f = t.folder("stray");
         t.tmp_.Write("stray/notes.txt", "x");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива", nullptr},
      {"a subfolder",
       [](OwnershipTest& t) {
         std::string f = t.folder("sub");
         t.folder("sub/inner");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива", nullptr},
      {"a marker write left over by a crash: removed, and the folder claimed",
       [](OwnershipTest& t) {
         std::string f = t.folder("leftover");
         // The leftover holds a well-formed id of somebody else. The check below expects this
         // profile's id in the marker, so a leftover is dropped and not promoted to a marker.
         t.tmp_.Write("leftover/.veltrin-archive-owner.write-1234.json", "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\"");
         return f;
       },
       "",
       [](OwnershipTest& t, const std::string& to) {
         EXPECT_FALSE(fs::exists(to + "/.veltrin-archive-owner.write-1234.json"));
         auto marker = readOwnerID(to + "/" + std::string(kMarker));
         auto own = AppTestPeer(*t.MakeApp()).profileArchiveID(false);
         ASSERT_TRUE(marker && own);
         EXPECT_EQ(*marker, *own);
       }},
      {"a marker write left over beside a stray file: refused, nothing removed",
       [](OwnershipTest& t) {
         std::string f = t.folder("leftover-stray");
         // The folder is judged as a whole before anything is removed: one stray file refuses it,
         // and the leftover beside it has to survive.
         t.tmp_.Write("leftover-stray/.veltrin-archive-owner.write-1234.json", "x");
         t.tmp_.Write("leftover-stray/notes.txt", "x");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива",
       [](OwnershipTest&, const std::string& to) {
         EXPECT_TRUE(fs::exists(to + "/.veltrin-archive-owner.write-1234.json"));
       }},
      {"a user's file named like another JSON write: refused and kept",
       [](OwnershipTest& t) {
         std::string f = t.folder("notes");
         // These names have the ".write-" part but not the marker's name in front, so they cannot
         // be told from a user's own files and count as content.
         t.tmp_.Write("notes/.write-notes.json", "{}");
         t.tmp_.Write("notes/.write-1234.json", "{}");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива",
       [](OwnershipTest&, const std::string& to) {
         EXPECT_TRUE(fs::exists(to + "/.write-notes.json"));
         EXPECT_TRUE(fs::exists(to + "/.write-1234.json"));
         EXPECT_FALSE(fs::exists(to + "/" + std::string(kMarker)));
       }},
      {"a folder named like a marker write",
       [](OwnershipTest& t) {
         std::string f = t.folder("writedir");
         // The name alone is not enough: a leftover has to be a plain file, and a folder of that
         // name counts as content. The .DS_Store case below holds the same rule.
         t.folder("writedir/.veltrin-archive-owner.write-1234.json");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива", nullptr},
      {"a .DS_Store that is a folder",
       [](OwnershipTest& t) {
         std::string f = t.folder("dsdir");
         t.folder("dsdir/.DS_Store");
         return f;
       },
       "выберите пустую папку или папку, принадлежащую этому профилю архива", nullptr},
      {"another profile's marker",
       [](OwnershipTest& t) {
         std::string f = t.folder("taken");
         // A well-formed id that is not this profile's, so the refusal names another owner and not
         // an unreadable marker.
         EXPECT_TRUE(writeJSONFile(f + "/" + std::string(kMarker), std::string("AAAAAAAAAAAAAAAAAAAAAAAAAA"), true));
         return f;
       },
       "папка архива принадлежит другому профилю", nullptr},
      {"a marker that is a link",
       [](OwnershipTest& t) {
         std::string f = t.folder("linked");
         t.tmp_.Write("target.json", "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\"");
         // The target holds a readable id, so it is the link itself that is refused, and with a
         // different text from the one for a foreign marker.
         fs::create_symlink(t.tmp_ / "target.json", f + "/" + std::string(kMarker));
         return f;
       },
       "папка архива: не удалось прочитать владельца папки архива", nullptr},
      {"inside the profile folder", [](OwnershipTest& t) { return t.folder("profile/elsewhere"); },
       "выберите папку архива вне каталога профиля приложения", nullptr},
      {"not yet existing: created and claimed", [](OwnershipTest& t) { return t.tmp_ / "new/deeper"; }, "",
       [](OwnershipTest&, const std::string& to) {
         EXPECT_TRUE(fs::exists(to + "/" + std::string(kMarker)));
         struct stat st {};
         ASSERT_EQ(::stat(to.c_str(), &st), 0);
         // The mask keeps the permission bits and drops the file type. 0700 leaves the new folder
         // to its owner alone.
         EXPECT_EQ(st.st_mode & 0777, 0700u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App per case carries nothing in memory from the case before; what is on disk stays.
    auto app = MakeApp();
    std::string to = c.prepare(*this);
    EXPECT_EQ(change(*app, to), c.error);
    if (c.check) c.check(*this, to);
  }
}

// Taking a folder that already has this profile's marker must leave the marker as it is. The test
// then shows that the marker and the id file decide ownership together, at each use of the folder
// and not just when it is chosen.
TEST_F(OwnershipTest, MarkedFolderIsTakenWithoutWriting) {
  auto app = MakeApp();
  std::string f = folder("mine");
  ASSERT_EQ(change(*app, f), "");
  struct stat before {};
  ASSERT_EQ(::stat((f + "/" + std::string(kMarker)).c_str(), &before), 0);
  // Back to the default, then to the marked folder again.
  Settings stored;
  // Tells the change that it starts from the marked folder; the call after it starts from the
  // default again.
  stored.archiveFolder = f;
  ASSERT_EQ(change(*app, "", stored), "");
  ASSERT_EQ(change(*app, f), "");
  struct stat after {};
  ASSERT_EQ(::stat((f + "/" + std::string(kMarker)).c_str(), &after), 0);
  // A marker replaced through a temporary file would have another inode, and one rewritten in
  // place a new time, so the two checks cover both ways of writing.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A profile folder holding a copy of the id file counts as the same owner;
  // one without the file does not.
  fs::create_directories(tmp_ / "copy");
  auto copy = App::New(tmp_ / "copy", nullptr);
  copy->WithFolders(Folders());
  Settings chosen;
  chosen.archiveFolder = f;
  chosen.archiveEnabled = true;
  // Asserted before the text is read in a second call, since error() has a meaning only for a
  // failed result.
  ASSERT_FALSE(AppTestPeer(*copy).archiveFor(chosen));
  EXPECT_EQ(AppTestPeer(*copy).archiveFor(chosen).error().Text(), "папка архива принадлежит другому профилю");
  fs::copy_file(root() + "/archive-profile-id.json", tmp_ / "copy/archive-profile-id.json");
  // The same App object that was refused a moment ago is now accepted, so the id is read anew and
  // the earlier answer is not remembered.
  EXPECT_TRUE(AppTestPeer(*copy).archiveFor(chosen));

  // A deleted marker stops every use of the chosen folder.
  fs::remove(f + "/" + std::string(kMarker));
  // Opening a store does not put a lost marker back: the second call is refused like the first.
  // Only a new save of the folder claims it again, as the text for the user says.
  ASSERT_FALSE(AppTestPeer(*app).archiveFor(chosen));
  auto unmarked = AppTestPeer(*app).archiveFor(chosen);
  EXPECT_EQ(unmarked.error().Text(), "выбранная папка архива недоступна или её принадлежность профилю не подтверждена");
  // People read which folder, and what to do.
  EXPECT_EQ(errors::UserText(unmarked.error()),
            "выбранная папка архива недоступна или её принадлежность профилю не подтверждена: \"" + f +
                "\". Верните папку на место или подключите "
                "диск с ней; если архив перенесён, выберите его новую папку в «Настройки → Папка электронного "
                "архива», а если это и есть папка архива этого профиля, сохраните её там ещё раз.");
}

// With the archive folder where every user writes, the server folder and
// the store's folders in it must be this user's alone: what another user
// made, could change or put in the way as a link is refused.
TEST_F(OwnershipTest, ServerFolderNobodyElseCanSteer) {
  // Giving files to another uid takes root. GTEST_SKIP leaves the test at once, so nothing below
  // runs for an ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t kOther = 65534;
  // Other users reach the test's folder, as they reach a real shared one
  // (a folder of root's they cannot enter would keep them out of it all).
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  auto app = MakeApp();
  const std::string shared = folder("shared");
  ASSERT_EQ(change(*app, shared), "");
  // Opened to all only after the claim, so the claim itself meets a private folder. The leading 1
  // is the sticky bit: everyone may create entries, but removing or renaming one is left to its
  // owner, the folder's owner and root.
  chmod(shared.c_str(), 01777);
  Settings s;
  s.archiveEnabled = true;
  s.archiveFolder = shared;
  s.archiveServer = "https://lab.example";
  // The server's folder is named by the hex SHA-256 of its address. The expected texts below quote
  // this path, so they are built from it.
  const std::string server = shared + "/" + sha256::Hex("https://lab.example");
  const std::string theirs = folder("theirs");
  // Another user's folder, the target of the link cases. It lies outside `server` and so outlasts
  // the clean-up between cases.
  chown(theirs.c_str(), kOther, kOther);
  auto own = [](const std::string& p, mode_t mode) {
    fs::create_directories(p);
    // The umask trims the mode create_directories gives, so the wanted bits are set explicitly.
    // This reaches the last folder of the path only; parents made on the way keep the default
    // mode, and cases that create a subfolder first set the mode of `server` themselves.
    chmod(p.c_str(), mode);
  };
  const std::string q = "\"";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // "" when the store is taken
  } cases[] = {
      {"made by another user",
       [&] {
         own(server, 0700);
         // The mode is a private 0700, so the owner alone is the reason for the refusal.
         chown(server.c_str(), kOther, kOther);
       },
       "папку архива сервера " + q + server + q + " может изменить другой пользователь"},
      {"open to everyone", [&] { own(server, 0777); },
       "папку архива сервера " + q + server + q + " может изменить другой пользователь"},
      {"a link of the user's own", [&] { fs::create_symlink(theirs, server); },
       "папка архива сервера должна быть обычным каталогом"},
      {"packages leads to another user's folder",
       [&] {
         own(server, 0700);
         fs::create_symlink(theirs, server + "/packages");
         // lchown changes the owner of the link and not of the folder it leads to, which is
         // already the other user's.
         lchown((server + "/packages").c_str(), kOther, kOther);
       },
       "папка " + q + server + "/packages" + q + " архива должна быть обычным каталогом"},
      {"events made by another user",
       [&] {
         own(server + "/events", 0700);
         // Puts the server folder itself in order, so that the refusal falls on events, the folder
         // the case is about.
         chmod(server.c_str(), 0700);
         chown((server + "/events").c_str(), kOther, kOther);
       },
       "папку " + q + server + "/events" + q + " архива может изменить другой пользователь"},
      {"lifecycle writable by a group the system does not know",
       [&] {
         own(server + "/lifecycle", 0770);
         // Owner 0 is the user running the test, so what remains to object to is the group's write
         // bit: a group that cannot be looked up has to be taken as having other members.
         chown((server + "/lifecycle").c_str(), 0, 54321);
         chmod(server.c_str(), 0755);  // the group reaches it
       },
       "папку " + q + server + "/lifecycle" + q + " архива может изменить другой пользователь"},
      {"absent", [] {}, ""},
      {"the user's own folders",
       [&] {
         for (const char* sub : {"packages", "events", "lifecycle", "locks"}) own(server + "/" + sub, 0700);
         chmod(server.c_str(), 0700);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with no server folder. remove_all does not follow links, so after the link
    // case the link goes and `theirs` stays for the next one.
    fs::remove_all(server);
    c.prepare();
    auto store = AppTestPeer(*app).archiveFor(s);
    EXPECT_EQ(store ? std::string() : store.error().Text(), c.error);
  }
}

// Root's claim in a folder every user writes to removes only a claim file
// of its own that a cut-short claim left: another user's is theirs and
// refuses the folder.
TEST_F(OwnershipTest, ClaimRemovesOnlyItsOwnLeftovers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  auto app = MakeApp();
  const std::string shared = folder("claimshared");
  // Open to all before the claim this time, unlike the test above, because the claim itself is
  // what has to cope with a shared folder.
  chmod(shared.c_str(), 01777);
  const std::string theirs = shared + "/.veltrin-archive-owner.write-x.json";
  std::ofstream(theirs) << "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\"";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(change(*app, shared), "выберите пустую папку или папку, принадлежащую этому профилю архива");
  EXPECT_TRUE(fs::exists(theirs));
  // Now the file is root's own, as a claim cut short would have left it, and the same change
  // removes it and goes through.
  ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
  EXPECT_EQ(change(*app, shared), "");
  EXPECT_FALSE(fs::exists(theirs));
}

// Once the profile received sets from the server, a server folder that is
// gone is a lost archive the page hears of, never an empty one.
TEST_F(OwnershipTest, AVanishedServerFolderIsAnError) {
  auto app = MakeApp();
  const std::string chosen = folder("kept");
  ASSERT_EQ(change(*app, chosen), "");
  Settings s;
  s.archiveEnabled = true;
  s.archiveFolder = chosen;
  s.archiveServer = "https://lab.example";
  const std::string server = chosen + "/" + sha256::Hex("https://lab.example");
  // No history yet: an absent server folder is a fresh start.
  ASSERT_TRUE(AppTestPeer(*app).archiveFor(s));
  // Sets stored without a record (an older version, a run cut short) are
  // recorded at the next use.
  importSet(server);
  ASSERT_TRUE(AppTestPeer(*app).archiveFor(s));
  // Has to come after the use above. That call recorded the sets; without the record the absent
  // folder would pass for a fresh start, as it did in the first call. A rename keeps the archive
  // whole but out of reach.
  fs::rename(server, chosen + "/elsewhere");
  auto gone = AppTestPeer(*app).archiveFor(s);
  // rfind with position 0 looks at the start of the text only, so a result of 0 means the text
  // begins with this wording; the advice after it is left open.
  ASSERT_FALSE(gone);
  // Named by the server and the folder as chosen, never by the server
  // folder's internal name.
  EXPECT_EQ(gone.error().Text().rfind(
                "папка архива сервера lab.example в \"" + chosen + "\" не найдена: архив перемещён или удалён. ", 0),
            0u)
      << gone.error().Text();
  EXPECT_EQ(gone.error().Text().find(sha256::Hex("https://lab.example")), std::string::npos);
  // The status the page polls says so instead of "available".
  WriteSettings(R"({"archiveEnabled":true,"archiveFolder":")" + chosen + R"(","archiveServer":"https://lab.example"})");
  // GetStatus takes its settings from disk, hence the file written just before. Its message must
  // be the very text archiveFor gave, so the page and the refusal do not drift apart.
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->message, gone.error().Text());
}

// Three kinds of history that must block a change, one after another in the default folder.
// Removing the archive between them makes sure each refusal comes from its own stage.
TEST_F(OwnershipTest, HistoryFixesTheFolder) {
  const std::string refused = "папку архива можно менять только до первого приёма комплектов";
  auto app = MakeApp();
  // Sets at the top of the default folder (no server was set).
  importSet(root() + "/archive");
  EXPECT_EQ(change(*app, folder("a")), refused);

  // A set in a server folder, since destroyed.
  fs::remove_all(root() + "/archive");
  // This time the set lies one level down, in a server's folder, so the search for history has to
  // look there as well as at the top.
  const std::string serverRoot = root() + "/archive/" + sha256::Hex("https://lab.example");
  std::string id = importSet(serverRoot);
  archive::Store store{serverRoot, root() + "/archive"};
  Moment now = Moment::Now().Local();
  // The retention date is two days back and the act is dated yesterday. On 10 March that is 8 and
  // 9 March: the term has run out before the act, and the act is not in the future.
  ASSERT_TRUE(store.SetRetention(id, {now.Day().AddDays(-2).Format(), "Приказ"}, "a", now));
  auto destroyed = store.Destroy(id, {"А-1", now.Day().AddDays(-1).Format(), "Истёк срок", "12"}, "a", now);
  ASSERT_TRUE(destroyed) << destroyed.error().Text();
  // Destroying the only set does not bring back the right to move the archive: its history still
  // counts.
  EXPECT_EQ(change(*app, folder("b")), refused);

  // A file under a 64-hex name cannot be judged.
  fs::remove_all(root() + "/archive");
  fs::create_directories(root() + "/archive");
  // 64 hex characters are the form of a server folder's name, but here it is a plain file. Its
  // history cannot be read, so the change is refused with an error of its own and not taken as "no
  // history".
  tmp_.Write("profile/archive/" + std::string(64, 'a'), "x");
  EXPECT_EQ(change(*app, folder("c")), "чтение истории архива: не удалось подтвердить состояние папки архива сервера");
}

// A folder change and a synchronisation exclude each other through jobs/archive.lock. The change
// does not wait for the lock but refuses at once, before it writes a marker.
TEST_F(OwnershipTest, ChangeWaitsForNoSynchronisation) {
  auto app = MakeApp();
  fs::create_directories(root() + "/jobs");
  // Another process holds the archive module's job lock.
  int ready[2];
  int finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock lives as long as this block, and the read below keeps the child in it until the
    // parent writes.
    auto lock = filelock::Open(root() + "/jobs/archive.lock");
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(finish[0], &c, 1);
    // _exit skips destructors and the test framework's clean-up, which belong to the parent: the
    // child must not remove the shared temporary folder.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock; without it the change could run first and succeed.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::string to = folder("next");
  EXPECT_EQ(change(*app, to), "дождитесь завершения синхронизации, чтобы сменить папку архива");
  EXPECT_FALSE(fs::exists(to + "/" + std::string(kMarker)));
  (void)!write(finish[1], "x", 1);
  int status = 0;
  // Once the child is reaped the lock is surely gone, so the next attempt does not race with its
  // exit.
  waitpid(child, &status, 0);

  // Once free, the change goes through and hands back the lock still held.
  Settings next;
  next.archiveFolder = to;
  auto held = AppTestPeer(*app).prepareArchiveFolderChange(next, Settings{});
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE(held->Held());
  // The lock also keeps out a second open in the same process, so this shows that `held` really
  // has it. Calling `held` gives it up, and the last open succeeds.
  auto again = filelock::Open(root() + "/jobs/archive.lock");
  EXPECT_FALSE(again);
  (*held)();
  EXPECT_TRUE(filelock::Open(root() + "/jobs/archive.lock"));
}

// A claim failing or ended at any durable step leaves the folder unmarked
// or marked by this profile, and a claim made again then succeeds.
TEST_F(OwnershipTest, ClaimSurvivesEveryFailpoint) {
  auto app = MakeApp();
  ASSERT_TRUE(AppTestPeer(*app).profileArchiveID(true));  // the id exists before: only the claim is stepped
  auto own = AppTestPeer(*app).profileArchiveID(false);
  ASSERT_TRUE(own);
  const std::string target = tmp_ / "claimed";
  ::veltrin::testing::StepThroughFaults(
      [&] {
        // Starts a run from an empty folder, so a marker from an earlier run cannot hide a failed
        // claim.
        fs::remove_all(target);
        fs::create_directories(target);
      },
      [&] { return static_cast<bool>(AppTestPeer(*app).claimArchiveFolder(target)); },
      [&](const ::veltrin::testing::FaultRun& run) {
        const std::string marker = target + "/" + std::string(kMarker);
        // A marker may be there even though the run reported failure, if the fault came after it
        // was in place; then it has to be complete and this profile's.
        if (fs::exists(marker)) {
          auto id = readOwnerID(marker);
          ASSERT_TRUE(id) << "a half-written marker";
          EXPECT_EQ(*id, *own);
        } else {
          // The other way round is not allowed: a claim that reported success must have left a
          // marker.
          EXPECT_FALSE(run.succeeded);
        }
        // Made on whatever the run left, without a reset, so leftovers of a cut-short claim must
        // not stand in the way.
        Status again = AppTestPeer(*app).claimArchiveFolder(target);
        EXPECT_TRUE(again) << again.error().Text();
        auto id = readOwnerID(marker);
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, *own);
      });
}

// Two profiles, p0 and p1, race for one empty folder. One must win, the other must be told that
// the folder has an owner, and no half-done write may remain.
TEST_F(OwnershipTest, TwoProcessesClaimOneFolderOnce) {
  std::string target = folder("shared");
  // A starting gate: nothing is ever written to it. The children's reads end when the last write
  // end is closed, which lets both go at nearly the same moment.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      // A child that kept its own copy of the write end would never see the end of the pipe and
      // would wait on itself.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // both start when the gate closes
      auto app = App::New(tmp_ / ("p" + std::to_string(i)), nullptr);
      app->WithFolders(Folders());
      Status s = AppTestPeer(*app).claimArchiveFolder(target);
      if (s) _exit(0);
      // The exit code carries the outcome to the parent: 0 for the winner, 1 for the expected
      // refusal, 2 for any other error.
      _exit(s.error().Text() == "папка архива принадлежит другому профилю" ? 1 : 2);
    }
  }
  close(gate[0]);
  close(gate[1]);
  int codes[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    ASSERT_TRUE(WIFEXITED(status));
    codes[i] = WEXITSTATUS(status);
  }
  // With codes from 0 to 2, a sum of 1 can only be one 0 and one 1. Two winners give 0, two
  // refusals 2, and a winner beside an unexpected error also 2.
  ASSERT_EQ(codes[0] + codes[1], 1) << codes[0] << " " << codes[1];
  int winner = codes[0] == 0 ? 0 : 1;
  auto marker = readOwnerID(target + "/" + std::string(kMarker));
  // The marker has to hold the winner's id and not just some valid one, so a loser that overwrote
  // it would be noticed.
  auto id = readOwnerID(tmp_ / ("p" + std::to_string(winner) + "/archive-profile-id.json"));
  ASSERT_TRUE(marker);
  ASSERT_TRUE(id);
  EXPECT_EQ(*marker, *id);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // directory_iterator gives no fixed order, hence the sort. The lock file stays after a claim,
  // which is why an old one does not count as content in FolderChanges.
  EXPECT_EQ(names, (std::vector<std::string>{".veltrin-archive-lock", ".veltrin-archive-owner"}));
}

TEST_F(OwnershipTest, ServerScopeAndStore) {
  auto app = MakeApp();
  Settings s;
  // The letter case of the host must not split one server's archive in two: both spellings lead to
  // the folder named by the hash of the lower-case address.
  s.archiveServer = "https://Lab.Example";
  auto upper = AppTestPeer(*app).archiveFor(s);
  s.archiveServer = "https://lab.example";
  auto lower = AppTestPeer(*app).archiveFor(s);
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(upper->Root, lower->Root);
  EXPECT_EQ(lower->Root, root() + "/archive/" + sha256::Hex("https://lab.example"));
  EXPECT_EQ(lower->ExportBoundary, root() + "/archive");

  fs::create_directories(root() + "/archive");
  // create_symlink fails on a path that exists, so this also relies on archiveFor not having made
  // the folder. The link leads to a real folder and is refused all the same.
  fs::create_symlink(tmp_.path(), lower->Root);
  ASSERT_FALSE(AppTestPeer(*app).archiveFor(s));
  EXPECT_EQ(AppTestPeer(*app).archiveFor(s).error().Text(), "папка архива сервера должна быть обычным каталогом");

  // The page view carries the server's folder once the folder is fine.
  fs::remove(lower->Root);
  // remove takes away the link and not what it leads to. With the path clear, the view names the
  // server's folder although nothing has been stored there yet.
  tmp_.Write("profile/settings.json", R"({"archiveServer": "https://lab.example"})");
  auto view = MakeApp("archive")->GetSettings();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->archiveActiveFolder, lower->Root);
}

TEST_F(OwnershipTest, ResolvingFolders) {
  std::string real = folder("real");
  fs::create_symlink(real, tmp_ / "link");
  auto missingTail = resolveFolder(tmp_ / "link/a/b");
  ASSERT_TRUE(missingTail) << missingTail.error().Text();
  // The part that exists is resolved through the link, and the missing a/b is added as written.
  // `real` is made canonical for the comparison because the temporary directory may itself lie
  // behind a link.
  EXPECT_EQ(*missingTail, fs::canonical(real).string() + "/a/b");

  tmp_.Write("file", "x");
  EXPECT_EQ(resolveFolder(tmp_ / "file").error().Text(), "указанный путь должен вести к папке");
  // The second argument goes into the message, as in "папке архива". Blanks around the path are
  // cut off, so a path of blanks alone becomes "", the default folder.
  EXPECT_EQ(normalizeFolder(" relative/x ", "архива").error().Text(), "укажите полный путь к папке архива");
  EXPECT_EQ(*normalizeFolder("  ", "архива"), "");

  EXPECT_TRUE(sameFolder(real, tmp_ / "link"));
  // Compared by where the paths lead and not by their text, and x/y need not exist.
  EXPECT_TRUE(containsFolder(real, tmp_ / "link/x/y"));
  // The root is an edge case: "/" with a separator added is "//", which an ordinary path does not
  // start with, so a plain prefix test would say no.
  EXPECT_TRUE(containsFolder("/", real));
  EXPECT_FALSE(overlapFolders(real, tmp_ / "other"));
}

// Backup folders may not equal, hold or lie in the archive folder, the profile, or one another.
// Share paths are compared as text, with both kinds of slash and letter case levelled:
// \\srv\share\b holds //SRV/Share/B/c, while \\srv\one and \\srv\two stay apart.
TEST_F(OwnershipTest, BackupFoldersStayApart) {
  const std::string apart = "папки электронного архива и резервного копирования должны находиться отдельно";
  const std::string inProfile = "выберите папку резервного копирования вне хранилища приложения";
  const std::string profiles =
      "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой";
  // Nested one level down so that its parent, tmp_/x, can serve as the backup folder that contains
  // it.
  std::string archiveFolder = folder("x/arch");
  struct Case {
    const char* name;
    std::string archive;  // the setting
    std::vector<std::string> backups;
    std::string error;
  } cases[] = {
      {"equal to the chosen archive folder", archiveFolder, {archiveFolder}, apart},
      {"inside it", archiveFolder, {archiveFolder + "/b"}, apart},
      {"containing it", archiveFolder, {tmp_ / "x"}, apart},
      {"inside the profile and so the default archive", "", {root() + "/archive/b"}, inProfile},
      {"two profiles nested", "", {tmp_ / "b1", tmp_ / "b1/inner"}, profiles},
      {"two shares of one server nested, letter case aside", "", {"\\\\srv\\share\\b", "//SRV/Share/B/c"}, profiles},
      {"two shares side by side", "", {"\\\\srv\\one", "\\\\srv\\two"}, ""},
      {"apart", archiveFolder, {tmp_ / "b1", tmp_ / "b2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.archiveFolder = c.archive;
    // The profile list is optional, so it has to be created before anything is added.
    s.backupProfiles.emplace();
    int n = 0;
    for (const std::string& b : c.backups) {
      BackupProfile p;
      // Ids run p1, p2 within a case, so two profiles never clash by id and the folders alone
      // decide the result.
      p.id = "p" + std::to_string(++n);
      p.outputDir = b;
      s.backupProfiles->push_back(p);
    }
    auto st = AppTestPeer(*MakeApp()).validateBackupSettingsDestinations(s);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace veltrin::storage
