// An archive that has held sets is never taken for a fresh, empty one: once
// a synchronisation or a restore stored a set, the profile keeps a record of
// it, and a server folder gone or emptied since is an error on the page, in
// the journal and for every synchronisation, across restarts and crashes,
// until the user chooses another folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <vector>

#include "archive/archive_folder.hpp"
#include "core/fault_loop.hpp"
#include "core/racers.hpp"
#include "core/root_place.hpp"
#include "core/test_mounts.hpp"
#include "core/sha256.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/storage_peers.hpp"
#include "storage/archive_history.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

const std::string kHistoryServer = "https://lab.example";
const std::string kHistorySettings =
    R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})";

class HistoryTest : public StorageTest {
 public:
  void SetUp() override { WriteSettings(kHistorySettings); }

  std::string archiveFolder() const { return root() + "/archive"; }
  std::string serverFolder() const { return archiveFolder() + "/" + sha256::Hex(kHistoryServer); }

  // What the next synchronisation's run does: stores `store` new sets (each
  // reported as the real run reports it), counts `failed` refused rows and
  // `seen` rows in all, and ends with `error` when set.
  struct Run {
    int store = 0;
    int failed = 0;
    int seen = 0;
    std::optional<Error> error;
  };

  // An App (after a "restart" when called again) whose runs follow `runs_`.
  std::shared_ptr<App> Open() {
    auto dialogs = std::make_shared<fakes::ArchiveDialogs>();
    dialogs->transferOpen = [this]() -> Result<std::string> { return transferZip_; };
    auto app = App::New(root(), dialogs);
    app->WithEdition("archive").WithFolders(Folders());
    app->WithPeers({.archiveRun = fakes::ArchivePullOf([this](const Context&, const archivepull::Connection& conn,
                                                              const archive::Store& store) -> archivepull::runOutcome {
                      ++runsStarted_;
                      Run r = next_;
                      archivepull::Result result{.Seen = r.seen, .Failed = r.failed};
                      for (int i = 0; i < r.store; ++i) {
                        const std::string pkg = tmp_ / "pkg.zip";
                        fakes::writePackage(pkg, {.number = "N-" + std::to_string(++numbered_)});
                        auto e = store.Import(pkg);
                        if (!e) return {result, Fail(e.error())};
                        ++result.Imported;
                        if (conn.Progress)
                          conn.Progress({.Phase = archivepull::ProgressPhase::processing, .Imported = result.Imported});
                      }
                      if (r.error) return {result, Fail(*r.error)};
                      return {result, Status{}};
                    })});
    return app;
  }

  Status Sync(App& app, Run r) {
    next_ = std::move(r);
    return app.archive().SyncArchive(Context::Background()).second;
  }

  // A transfer ZIP of another archive of the same server holding one set.
  void MakeTransfer() {
    const std::string other = tmp_ / "other";
    archive::Store source{other + "/" + sha256::Hex(kHistoryServer), other};
    fakes::writePackage(tmp_ / "t.zip", {.number = "T-1"});
    ASSERT_TRUE(source.Import(tmp_ / "t.zip"));
    transferZip_ = tmp_ / "transfer.zip";
    fs::remove(transferZip_);
    auto exported = source.ExportTransfer(transferZip_, kHistoryServer);
    ASSERT_TRUE(exported) << exported.error().Text();
  }

  std::string lostText() const {
    return "папка архива сервера lab.example в \"" + archiveFolder() +
           "\" не найдена: архив перемещён или удалён. Верните папку на место, восстановите архив из ZIP переноса "
           "(«Импортировать архив» в настройках) или, чтобы начать архив заново, выберите другую пустую папку в "
           "«Настройки "
           "→ Папка электронного архива».";
  }

  // Everything that reads or fills the archive says it is lost, and nothing
  // makes a new server folder in its place.
  void ExpectLost(App& app, const std::string& text) {
    auto status = app.GetStatus("archive");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->state, "error");
    EXPECT_EQ(status->message, text);
    auto list = app.archive().ListArchive();
    EXPECT_FALSE(list);
    if (!list) {
      EXPECT_EQ(list.error().Text(), text);
    }
    auto events = app.archive().ListArchiveEvents();
    EXPECT_FALSE(events);
    if (!events) {
      EXPECT_EQ(events.error().Text(), text);
    }
    const int before = runsStarted_;
    Status synced = Sync(app, {.store = 1, .seen = 1});
    EXPECT_FALSE(synced);
    if (!synced) {
      EXPECT_EQ(synced.error().Text(), text);
    }
    EXPECT_EQ(runsStarted_, before) << "a synchronisation ran over the lost archive";
    EXPECT_FALSE(app.archive().OpenArchiveFolder());
  }

  std::string moved() const { return tmp_ / "moved"; }

  std::string emptiedText() const {
    return "папка архива сервера lab.example в \"" + archiveFolder() +
           "\" пуста, хотя в ней хранились комплекты: архив перемещён, удалён или подменён. Верните папку на место, "
           "восстановите архив из ZIP переноса («Импортировать архив» в настройках) или, чтобы начать архив заново, "
           "выберите другую пустую папку в «Настройки → Папка электронного архива».";
  }
  std::string missingText(int seen, int left) const {
    return "в папке архива сервера lab.example в \"" + archiveFolder() + "\" не хватает комплектов: этот профиль " +
           "принял в архив " + std::to_string(seen) + ", а в папке их " + std::to_string(left) +
           " (считая уничтоженные по акту), часть комплектов удалена или перемещена. Верните пропавшие папки " +
           "комплектов на место, например из резервной копии папки архива.";
  }
  // What the profile must say of a server folder left with `left` of the
  // `seen` sets it held.
  std::string shortText(int seen, int left) const { return left == 0 ? emptiedText() : missingText(seen, left); }

  // The names of set folders in the server folder's packages.
  std::vector<std::string> setFolders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(serverFolder() + "/packages")) {
      const std::string n = e.path().filename().string();
      if (n.size() == 64 && n[0] != '.') out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A copy of the server folder to put back after an outside change.
  void Keep() {
    fs::remove_all(tmp_ / "kept");
    fs::copy(serverFolder(), tmp_ / "kept", fs::copy_options::recursive);
  }
  void PutBack() {
    if (fs::exists(serverFolder())) {
      fs::permissions(serverFolder(), fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(serverFolder());
    }
    fs::rename(tmp_ / "kept", serverFolder());
    fs::permissions(serverFolder(), fs::perms::owner_all, fs::perm_options::replace);
  }

  // The status of a fine archive: no error.
  void ExpectFine(App& app) {
    auto status = app.GetStatus("archive");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_NE(status->state, "error") << status->message;
    EXPECT_TRUE(app.archive().ListArchive());
  }

  Run next_;
  int runsStarted_ = 0;
  int numbered_ = 0;
  std::string transferZip_;
};

// The three ways the archive was reported to come back empty: each leaves a
// record, and moving the server folder away afterwards is an error, also
// after a restart. Putting it back makes the archive usable again.
TEST_F(HistoryTest, AMovedArchiveIsLostNotEmpty) {
  const Error unreachable("не удалось подключиться к серверу Veltrin");
  struct Case {
    const char* name;
    std::function<void(HistoryTest&, App&)> fill;
  } cases[] = {
      {"a restore alone",
       [](HistoryTest& t, App& app) {
         t.MakeTransfer();
         auto restored = app.archive().ImportArchiveTransfer();
         ASSERT_TRUE(restored) << restored.error().Text();
         EXPECT_EQ(restored->records, 1);
       }},
      {"a good synchronisation, then an unreachable server",
       [&](HistoryTest& t, App& app) {
         ASSERT_TRUE(t.Sync(app, {.store = 1, .seen = 1}));
         EXPECT_FALSE(t.Sync(app, {.error = unreachable}));
       }},
      {"a package refused on every run",
       [](HistoryTest& t, App& app) {
         ASSERT_TRUE(t.Sync(app, {.store = 40, .failed = 1, .seen = 41}));
         ASSERT_TRUE(t.Sync(app, {.failed = 1, .seen = 41}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    WriteSettings(kHistorySettings);
    auto app = Open();
    c.fill(*this, *app);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(serverFolder() + "/packages"));
    fs::rename(serverFolder(), tmp_ / "moved");
    ExpectLost(*app, lostText());
    EXPECT_FALSE(fs::exists(serverFolder()));
    ExpectLost(*Open(), lostText());  // after a restart

    fs::rename(tmp_ / "moved", serverFolder());
    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->message, lostText());
    EXPECT_TRUE(app->archive().ListArchive());
  }
}

// A server folder replaced by an empty one is no fresh start either; a
// restore may fill the lost archive's place, and from then on holds it.
TEST_F(HistoryTest, AnEmptiedArchiveIsLostAndARestoreRefillsIt) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 2, .seen = 2}));
  fs::remove_all(serverFolder());
  fs::create_directory(serverFolder(), archiveFolder());
  fs::permissions(serverFolder(), fs::perms::owner_all, fs::perm_options::replace);
  ExpectLost(*app,
             "папка архива сервера lab.example в \"" + archiveFolder() +
                 "\" пуста, хотя в ней хранились комплекты: архив перемещён, удалён или подменён. Верните папку "
                 "на место, восстановите архив из ZIP переноса («Импортировать архив» в настройках) или, чтобы начать "
                 "архив заново, выберите другую пустую папку в «Настройки → Папка электронного архива».");

  MakeTransfer();
  auto restored = app->archive().ImportArchiveTransfer();
  ASSERT_TRUE(restored) << restored.error().Text();
  auto list = app->archive().ListArchive();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  fs::rename(serverFolder(), tmp_ / "moved");
  ExpectLost(*app, lostText());
}

// The user's way on: choosing another folder in the settings. The new
// folder starts empty and fills; coming back to the old folder later is a
// choice too, and the archive there starts anew.
TEST_F(HistoryTest, ChoosingAnotherFolderStartsANewArchive) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  fs::rename(serverFolder(), tmp_ / "moved");

  const std::string other = tmp_ / "new-archive";
  auto settings = app->GetSettings();
  ASSERT_TRUE(settings);
  Settings s = *settings;
  s.archiveFolder = other;
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  auto list = app->archive().ListArchive();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);

  // Back to the default folder: the new folder holds sets, so it stays.
  s.archiveFolder = "";
  saved = app->SaveSettings(s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "папку архива можно менять только до первого приёма комплектов");
}

// A record that cannot be read still guards the archive of its server, and
// choosing another folder still lets the user on.
TEST_F(HistoryTest, ADamagedRecordStillGuards) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  const std::string record = root() + "/archive-history/" + sha256::Hex(kHistoryServer) + ".json";
  ASSERT_TRUE(fs::exists(record));
  tmp_.Write("profile/archive-history/" + sha256::Hex(kHistoryServer) + ".json", "{\"serverFolder\":");
  fs::rename(serverFolder(), tmp_ / "moved");
  ExpectLost(*app, lostText());
  Settings s = *app->GetSettings();
  s.archiveFolder = tmp_ / "elsewhere";
  ASSERT_TRUE(app->SaveSettings(s));
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  EXPECT_TRUE(app->archive().ListArchive());
}

// The default folder chosen again after its archive was lost starts anew.
TEST_F(HistoryTest, ChoosingTheOldFolderAgainIsAChoiceToo) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  fs::rename(serverFolder(), tmp_ / "moved");
  Settings s = *app->GetSettings();
  s.archiveFolder = tmp_ / "elsewhere";
  ASSERT_TRUE(app->SaveSettings(s));
  s.archiveFolder = "";
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(app->archive().ListArchive());
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));
  EXPECT_TRUE(fs::exists(serverFolder() + "/packages"));
}

// Killed or failing at any durable step of a synchronisation or a restore
// that stores the first set, the profile knows after a restart whether the
// set landed: where it did, emptying the server folder or moving it away is
// an error; where none landed, the archive is empty and fine, also with the
// set folders removed (what the import staged is kept).
TEST_F(HistoryTest, TheRecordSurvivesEveryFailpoint) {
  MakeTransfer();
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "synchronisation");
    ::veltrin::testing::StepThroughFaults(
        [&] {
          // The device identity lives in the user's and machine folders:
          // each run starts without it, as the first did.
          for (const char* f : {"profile", "pc-home", "pc-programdata"}) fs::remove_all(tmp_ / f);
          WriteSettings(kHistorySettings);
        },
        [&] {
          auto app = Open();
          if (restore) return static_cast<bool>(app->archive().ImportArchiveTransfer());
          return static_cast<bool>(Sync(*app, {.store = 1, .seen = 1}));
        },
        [&](const ::veltrin::testing::FaultRun& run) {
          if (!fs::exists(serverFolder())) {
            EXPECT_NE(Open()->GetStatus("archive")->message, lostText()) << run.where;
            return;
          }
          const bool landed = fs::exists(serverFolder() + "/packages") && !setFolders().empty();
          if (run.succeeded) {
            EXPECT_TRUE(landed);
          }
          // Whatever reads the archive after the restart finds the folder
          // already changed: only what the run made durable tells it apart.
          // A killed run's job status is an error of its own: what the
          // archive says is the listing's.
          Keep();
          if (fs::exists(serverFolder() + "/packages")) {
            for (const std::string& n : setFolders()) fs::remove_all(serverFolder() + "/packages/" + n);
          }
          auto list = Open()->archive().ListArchive();
          if (landed) {
            EXPECT_FALSE(list) << run.where;
            if (!list) {
              EXPECT_EQ(list.error().Text(), emptiedText()) << run.where;
            }
          } else {
            EXPECT_TRUE(list) << run.where << ": " << list.error().Text();
          }
          PutBack();
          if (!landed) {
            EXPECT_TRUE(Open()->archive().ListArchive()) << run.where;
            return;
          }
          fs::rename(serverFolder(), tmp_ / "moved");
          auto status = Open()->GetStatus("archive");
          ASSERT_TRUE(status);
          EXPECT_EQ(status->message, lostText()) << run.where;
          fs::rename(tmp_ / "moved", serverFolder());
          EXPECT_TRUE(Open()->archive().ListArchive()) << run.where;
        });
  }
}

// A first synchronisation cut short after it recorded the archive and
// before its first set landed leaves an archive that is empty, not lost: the
// status says so, and a restore may fill it.
TEST_F(HistoryTest, AFirstSetThatNeverLandedLeavesAnEmptyArchive) {
  fs::create_directories(serverFolder());
  fs::permissions(serverFolder(), fs::perms::owner_all, fs::perm_options::replace);
  auto id = ensureArchiveIdentity(serverFolder());
  ASSERT_TRUE(id);
  ASSERT_TRUE(recordHeldArchive(root(), kHistoryServer, serverFolder(), *id));
  tmp_.Write("profile/archive/" + sha256::Hex(kHistoryServer) + "/.veltrin-archive-id.write-1234.json", "\"x");
  auto app = Open();
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_NE(status->state, "error") << status->message;

  MakeTransfer();
  auto restored = app->archive().ImportArchiveTransfer();
  ASSERT_TRUE(restored) << restored.error().Text();
  auto list = app->archive().ListArchive();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  auto now = readArchiveIdentity(serverFolder());
  auto held = readHeldArchive(root(), kHistoryServer);
  ASSERT_TRUE(now && *now && held && *held);
  EXPECT_NE(**now, *id);
  EXPECT_EQ((*held)->archiveId, **now);
}

// A server folder that another archive took (another profile's, or the
// same laboratory's kept under another address) is not this archive, with
// or without an identity of its own; putting this one back makes it usable
// again. An archive of an older version, without an identity, is given one
// at its first use and guarded from then on.
TEST_F(HistoryTest, AnotherArchiveInTheServerFolderIsNotThisOne) {
  const std::string replaced =
      "в папке архива сервера lab.example в \"" + archiveFolder() +
      "\" лежит другой архив, а не тот, в который этот профиль принимал комплекты: папку заменили. Верните на место "
      "папку архива этого профиля или, чтобы начать архив заново, выберите другую пустую папку в «Настройки → Папка "
      "электронного архива».";
  const std::string record = root() + "/archive-history/" + sha256::Hex(kHistoryServer) + ".json";
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 1, .seen = 1}));

  // Another archive of the same server holding a set, as an older version
  // or this one left it.
  const std::string other = tmp_ / "other";
  archive::Store source{other + "/" + sha256::Hex(kHistoryServer), other};
  fakes::writePackage(tmp_ / "o.zip", {.number = "O-1"});
  ASSERT_TRUE(source.Import(tmp_ / "o.zip"));

  auto swapIn = [&](const std::string& from) {
    fs::rename(serverFolder(), tmp_ / "mine");
    fs::rename(from, serverFolder());
  };
  auto swapBack = [&](const std::string& to) {
    fs::rename(serverFolder(), to);
    fs::rename(tmp_ / "mine", serverFolder());
  };
  for (bool identity : {false, true}) {
    SCOPED_TRACE(identity ? "with an identity of its own" : "without an identity");
    if (identity) {
      ASSERT_TRUE(ensureArchiveIdentity(source.Root));
    }
    swapIn(source.Root);
    ExpectLost(*app, replaced);
    ExpectLost(*Open(), replaced);
    swapBack(source.Root);
    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->state, "error") << status->message;
  }

  // An older profile: no identity in its folder, none in its record. The
  // first use adopts the archive; from then on another one is told apart.
  fs::remove(serverFolder() + "/.veltrin-archive-id");
  ASSERT_TRUE(recordHeldArchive(root(), kHistoryServer, serverFolder(), ""));
  app = Open();
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_NE(status->state, "error") << status->message;
  auto held = readHeldArchive(root(), kHistoryServer);
  ASSERT_TRUE(held && *held);
  auto id = readArchiveIdentity(serverFolder());
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*held)->archiveId, **id);
  EXPECT_FALSE((*held)->archiveId.empty());
  swapIn(source.Root);
  ExpectLost(*Open(), replaced);
}

// The outside changes to a server folder whose archive held sets, each at
// every moment the profile may meet it: right after a synchronisation, after
// a restart, after the program itself destroyed a set by act, and after a
// restore. A folder left with none of the sets is emptied, one left with
// fewer is missing sets (destroyed ones count as held), a folder moved away
// is lost and another archive in its place is not this one; each is said
// wherever the archive is used, also after a restart, and putting the
// folder back as it was makes the archive usable again.
TEST_F(HistoryTest, EveryOutsideChangeIsSeenAtEveryMoment) {
  const std::string replaced =
      "в папке архива сервера lab.example в \"" + archiveFolder() +
      "\" лежит другой архив, а не тот, в который этот профиль принимал комплекты: папку заменили. Верните на место "
      "папку архива этого профиля или, чтобы начать архив заново, выберите другую пустую папку в «Настройки → Папка "
      "электронного архива».";
  const std::string other = tmp_ / "another";
  archive::Store source{other + "/" + sha256::Hex(kHistoryServer), other};
  fakes::writePackage(tmp_ / "o.zip", {.number = "O-1"});
  ASSERT_TRUE(source.Import(tmp_ / "o.zip"));
  ASSERT_TRUE(ensureArchiveIdentity(source.Root));

  // Each change gives the text to expect from the live and destroyed sets
  // the folder held.
  struct Change {
    const char* name;
    std::function<void(HistoryTest&)> apply;
    std::function<std::string(HistoryTest&, int live, int destroyed)> expect;
  };
  const Change changes[] = {
      {"every set folder removed, the identity file and hidden entries kept",
       [](HistoryTest& t) {
         for (const std::string& n : t.setFolders()) fs::remove_all(t.serverFolder() + "/packages/" + n);
       },
       [](HistoryTest& t, int live, int destroyed) { return t.shortText(live + destroyed, destroyed); }},
      {"packages removed", [](HistoryTest& t) { fs::remove_all(t.serverFolder() + "/packages"); },
       [](HistoryTest& t, int live, int destroyed) { return t.shortText(live + destroyed, destroyed); }},
      {"everything but the identity file removed",
       [](HistoryTest& t) {
         for (const auto& e : fs::directory_iterator(t.serverFolder())) {
           if (e.path().filename() != ".veltrin-archive-id") fs::remove_all(e.path());
         }
       },
       [](HistoryTest& t, int live, int destroyed) { return t.shortText(live + destroyed, 0); }},
      {"one set folder removed",
       [](HistoryTest& t) { fs::remove_all(t.serverFolder() + "/packages/" + t.setFolders().front()); },
       [](HistoryTest& t, int live, int destroyed) { return t.shortText(live + destroyed, live - 1 + destroyed); }},
      {"the whole folder moved", [](HistoryTest& t) { fs::rename(t.serverFolder(), t.moved()); },
       [](HistoryTest& t, int, int) { return t.lostText(); }},
      {"another archive in its place",
       [&](HistoryTest& t) {
         fs::rename(t.serverFolder(), t.moved());
         fs::copy(source.Root, t.serverFolder(), fs::copy_options::recursive);
       },
       [&](HistoryTest&, int, int) { return replaced; }},
  };

  struct When {
    const char* name;
    std::function<std::shared_ptr<App>(HistoryTest&)> reach;  // the App to look with
    int live;
    int destroyed;
  };
  const When moments[] = {
      {"right after a synchronisation",
       [](HistoryTest& t) {
         auto app = t.Open();
         EXPECT_TRUE(t.Sync(*app, {.store = 3, .seen = 3}));
         return app;
       },
       3, 0},
      {"after a restart",
       [](HistoryTest& t) {
         EXPECT_TRUE(t.Sync(*t.Open(), {.store = 3, .seen = 3}));
         return t.Open();
       },
       3, 0},
      {"after a destruction by act",
       [](HistoryTest& t) {
         auto app = t.Open();
         EXPECT_TRUE(t.Sync(*app, {.store = 3, .seen = 3}));
         auto now = ::veltrin::Moment::Now().Local();
         auto day = [&](int offset) {
           auto f = now.Add(std::chrono::hours(24) * offset).Civil();
           return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
         };
         auto list = app->archive().ListArchive();
         if (!list || list->empty()) {
           ADD_FAILURE() << "no set to destroy";
           return app;
         }
         const archive::Entry& set = list->front();
         EXPECT_TRUE(app->archive().SetArchiveRetention(set.ID, {day(-1), "Истёк срок хранения"}));
         auto destroyed = app->archive().DestroyArchive(set.ID, {"А-1", day(0), "Истёк срок хранения", set.Number});
         EXPECT_TRUE(destroyed) << destroyed.error().Text();
         return t.Open();
       },
       2, 1},
      {"after a restore",
       [](HistoryTest& t) {
         t.MakeTransfer();
         auto app = t.Open();
         auto restored = app->archive().ImportArchiveTransfer();
         EXPECT_TRUE(restored) << restored.error().Text();
         return app;
       },
       1, 0},
  };

  for (const When& m : moments) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(m.name) + ", " + c.name);
      fs::remove_all(root());
      fs::remove_all(tmp_ / "moved");
      WriteSettings(kHistorySettings);
      auto app = m.reach(*this);
      if (HasFailure()) return;
      ExpectFine(*app);  // what the program did itself is no loss
      Keep();
      c.apply(*this);
      const std::string text = c.expect(*this, m.live, m.destroyed);
      ExpectLost(*app, text);
      ExpectLost(*Open(), text);  // after a restart
      PutBack();
      ExpectFine(*Open());
      if (HasFailure()) return;
    }
  }
}

// The record is changed by one process at a time: four processes raising
// "landed" a hundred times each keep every raise.
TEST_F(HistoryTest, FourProcessesKeepEveryChangeOfTheRecord) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(recordHeldArchive(root(), kHistoryServer, serverFolder(), "archive-id", 0));
  std::vector<std::vector<std::string>> commands(4, {VELTRIN_HISTORY_RACE, "landed", root(), kHistoryServer, "100"});
  testing::Racers racers;
  ASSERT_EQ(racers.Start(commands), "");
  ASSERT_EQ(racers.Await("ready", 60s), "");
  ASSERT_EQ(racers.Go(), "");
  EXPECT_EQ(racers.Await("done", 120s), "");
  EXPECT_EQ(racers.Finish(30s), "");
  auto held = readHeldArchive(root(), kHistoryServer);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->landed, 400);
  EXPECT_EQ((*held)->archiveId, "archive-id");
}

// An archive an older version filled (sets, no identity file, no record)
// met by the window's status poll and a listing in another process at the
// same moment, round after round: both go on with it, and the record names
// the identity the folder holds and counts its sets. On the test's own disk,
// with the moves forced onto the checked rename of a disk without hard
// links, and on an exFAT disk, whose moves take that rename as it is.
class AdoptionRace : public HistoryTest {
 public:
  // Rounds of two processes adopting the older archive whose sets are in
  // `server`; "" or what went wrong. `disk` is what their moves meet.
  std::string adoptTogether(const std::string& server, const std::string& disk, int rounds) {
    using namespace std::chrono_literals;
    const std::string identity = server + "/" + std::string(archive::kIdentityFile);
    const std::string record = root() + "/archive-history/" + sha256::Hex(kHistoryServer) + ".json";
    const std::string home = tmp_ / "pc-home", programData = tmp_ / "pc-programdata";
    Folders();  // made
    testing::Racers racers;
    std::string failed = racers.Start({{VELTRIN_HISTORY_RACE, "use", root(), home, programData, disk, "status"},
                                       {VELTRIN_HISTORY_RACE, "use", root(), home, programData, disk, "list"}});
    if (failed.empty()) failed = racers.Await("ready", 60s);
    for (int round = 0; round < rounds && failed.empty(); ++round) {
      // An older version's archive again.
      fs::remove(identity);
      fs::remove(record);
      failed = racers.Go();
      if (failed.empty()) failed = racers.Await("done", 60s);
      auto held = readHeldArchive(root(), kHistoryServer);
      auto id = readArchiveIdentity(server);
      if (!held || !*held || !id || !*id) {
        failed += "round " + std::to_string(round) + ": no record or no identity\n";
      } else if ((*held)->archiveId != **id || (*held)->serverFolder != server || (*held)->landed != 3) {
        failed += fmt::format("round {}: the record names {} with {} sets in {}, the folder holds {}\n", round,
                              (*held)->archiveId, (*held)->landed.value_or(-1), (*held)->serverFolder, **id);
      }
    }
    failed += racers.Finish(30s);
    return failed;
  }

  // Three sets an older version stored in `archiveFolder`; the server folder.
  std::string olderArchive(const std::string& archiveFolder) {
    archive::Store store{archiveFolder + "/" + sha256::Hex(kHistoryServer), archiveFolder};
    for (int i = 1; i <= 3; ++i) {
      fakes::writePackage(tmp_ / "older.zip", {.number = "OLD-" + std::to_string(i)});
      EXPECT_TRUE(store.Import(tmp_ / "older.zip"));
    }
    return store.Root;
  }
};

TEST_F(AdoptionRace, TwoProcessesAdoptingAnOlderArchiveAtOnceAgree) {
  const std::string server = olderArchive(archiveFolder());
  for (const std::string disk : {"as-is", "no-links"}) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(adoptTogether(server, disk, 150), "");
  }
  ExpectFine(*Open());
}

TEST_F(AdoptionRace, TwoProcessesAdoptingAnOlderArchiveOnExfatAgree) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  testing::TestMounts mounts(place.path());
  const std::string point = mounts.MakeOrSkip(testing::MountKind::rootsExfat);
  if (point.empty()) GTEST_SKIP() << "no exFAT disk here";
  // The profile chooses the folder on that disk (and claims it) before the
  // older sets are put there.
  const std::string folder = point + "/archive";
  fs::create_directories(folder);
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
                R"("archiveFolder":")" +
                folder + R"("})");
  Settings next;
  next.archiveFolder = folder;
  next.archiveServer = kHistoryServer;
  auto app = Open();
  auto claimed = AppTestPeer(*app).prepareArchiveFolderChange(next, Settings{});
  ASSERT_TRUE(claimed) << claimed.error().Text();
  (*claimed)();
  const std::string server = olderArchive(folder);
  EXPECT_EQ(adoptTogether(server, "as-is", 150), "");
  ExpectFine(*Open());
}

}  // namespace
}  // namespace veltrin::storage
