// An archive that has held sets is never taken for a fresh, empty one: once
// a synchronisation or a restore stored a set, the profile keeps a record of
// it, and a server folder gone or emptied since is an error on the page, in
// the journal and for every synchronisation, across restarts and crashes,
// until the user chooses another folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_list.hpp"
#include "core/fault_loop.hpp"
#include "core/racers.hpp"
#include "core/random.hpp"
#include "core/root_place.hpp"
#include "core/test_mounts.hpp"
#include "core/sha256.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/storage_peers.hpp"
#include "storage/archive_history.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"
#include "private_users.hpp"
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
    // The server offers again every set it handed out: those the archive
    // lacks are pulled again first, as the real run does.
    bool offer = false;
    // Called once, after the first new set is stored.
    std::function<void()> during;
  };

  // An App (after a "restart" when called again) whose runs follow `runs_`.
  std::shared_ptr<App> Open() {
    auto dialogs = std::make_shared<fakes::ArchiveDialogs>();
    dialogs->transferOpen = [this]() -> Result<std::string> { return transferZip_; };
    dialogs->transferSave = [this](std::string_view) -> Result<std::string> { return transferSave_; };
    dialogs->issuedSet = [this](std::string_view) -> Result<std::string> { return std::string(tmp_ / "issued.zip"); };
    auto app = App::New(root(), dialogs);
    app->WithEdition("archive").WithFolders(Folders());
    app->WithPeers({.archiveRun = fakes::ArchivePullOf([this](const Context&, const archivepull::Connection& conn,
                                                              const archive::Store& store) -> archivepull::runOutcome {
                      ++runsStarted_;
                      Run r = next_;
                      archivepull::Result result{.Seen = r.seen, .Failed = r.failed};
                      auto land = [&](const std::string& number) -> Status {
                        const std::string pkg = tmp_ / "pkg.zip";
                        fakes::writePackage(pkg, {.number = number});
                        auto e = store.Import(pkg);
                        if (!e) return Fail(e.error());
                        ++result.Imported;
                        if (conn.Progress)
                          conn.Progress({.Phase = archivepull::ProgressPhase::processing, .Imported = result.Imported});
                        return {};
                      };
                      if (r.offer) {
                        archive::removeImportLeftovers(store);
                        // A set whose record is damaged stops only itself,
                        // as in the real run: the others go on.
                        auto known = store.KnownRevisionsBesideDamage();
                        if (!known) return {result, Fail(known.error())};
                        std::vector<std::string> held;
                        for (const archive::Revision& rev : known->revisions) held.push_back(rev.key());
                        for (const archive::DamagedSet& d : known->damaged) {
                          held.push_back(d.id);
                          ++result.Failed;
                          result.Problems.push_back({.Message = errors::UserText(d.error)});
                          result.Damaged.push_back({d.id, errors::UserText(d.error)});
                        }
                        for (const std::string& number : offered_) {
                          if (std::find(held.begin(), held.end(), archive::archiveID(number, 1, 0)) != held.end()) {
                            continue;
                          }
                          if (auto s = land(number); !s) return {result, s};
                        }
                      }
                      for (int i = 0; i < r.store; ++i) {
                        offered_.push_back("N-" + std::to_string(++numbered_));
                        if (auto s = land(offered_.back()); !s) return {result, s};
                        if (i == 0 && r.during) r.during();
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

  // A fresh profile against a server that has handed out nothing yet.
  void Fresh() {
    fs::remove_all(root());
    for (const char* f : {"pc-home", "pc-programdata"}) fs::remove_all(tmp_ / f);
    WriteSettings(kHistorySettings);
    offered_.clear();
    numbered_ = 0;
  }

  // The profile's log of the sets of its archive (empty when there is none).
  fs::path LogFile() const {
    if (!fs::exists(root() + "/archive-history")) return {};
    for (const auto& e : fs::directory_iterator(root() + "/archive-history")) {
      if (e.path().extension() == ".sets") return e.path();
    }
    return {};
  }

  // The table of outside changes (see the test).
  std::string OutsideChanges(std::string& table);

  // `run` again as a clerk (not root), in a folder handed to the clerk:
  // the same rules hold, and its table is printed, or said to be root's
  // `table` line for line.
  void ExpectTheSameAsAClerk(const std::string& table, const std::function<std::string(std::string&)>& run) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a clerk";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(tmp_ / "accounts");
    testing::PrivateUsers users(tmp_ / "accounts", {{"clerk", 51001, 51001}}, {{"clerk", 51001, {}}});
    const std::string report = users.Run(
        &users.user("clerk"), 022,
        [&]() -> std::string {
          for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
            if (e.path().filename() == "accounts") continue;
            if (e.path().filename().string().starts_with("report-")) continue;
            std::filesystem::remove_all(e.path());
          }
          return ::chown(tmp_.path().c_str(), 51001, 51001) == 0 ? "" : "skip: cannot hand the folder to the clerk";
        },
        [&]() -> std::string {
          std::string clerkTable;
          std::string failed = run(clerkTable);
          return clerkTable + "@@\n" + failed;
        });
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    const size_t split = report.find("@@\n");
    ASSERT_NE(split, std::string::npos) << report;
    const std::string clerkTable = report.substr(0, split);
    if (clerkTable == table) {
      std::cout << "\n### Как сотрудник (не root): та же таблица, строка в строку\n" << std::flush;
    } else {
      std::cout << "\n### Как сотрудник (не root)\n\n" << clerkTable << std::flush;
    }
    EXPECT_TRUE(report.substr(split + 3).empty()) << report.substr(split + 3);
  }

  std::string transferSave_;
  Run next_;
  int runsStarted_ = 0;
  int numbered_ = 0;
  std::vector<std::string> offered_;  // what the stand-in server hands out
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

// Every way the identity file can be damaged while the folder holds only
// the profile's sets: the folder is still this archive, its identity is
// written again, the damaged file is kept aside as it was, and the sets stay
// listed. An identity that names another archive is not damage: it is told
// and left as it is.
TEST_F(HistoryTest, ADamagedIdentityIsKeptAsideAndWrittenAgain) {
  struct damage {
    const char* name;
    std::function<void(const std::string&)> make;
    bool mine;  // the folder is still this archive
  };
  const std::string otherId = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
  const std::vector<damage> kinds = {
      {"removed", [](const std::string& p) { fs::remove(p); }, true},
      {"empty", [](const std::string& p) { std::ofstream(p, std::ios::trunc); }, true},
      {"not JSON", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "garbage"; }, true},
      {"no id in it",
       [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "\"ZZZZZZZZZZZZZZZZZZZZZZZZZZ\""; }, true},
      {"too large", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << std::string(1 << 20, 'A'); }, true},
      {"a folder", [](const std::string& p) { fs::remove(p), fs::create_directory(p); }, true},
      {"another archive's", [&](const std::string& p) { std::ofstream(p, std::ios::trunc) << "\"" + otherId + "\""; },
       false},
  };
  for (const damage& d : kinds) {
    SCOPED_TRACE(d.name);
    Fresh();
    ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
    const std::string path = serverFolder() + "/.veltrin-archive-id";
    auto before = readArchiveIdentity(serverFolder());
    ASSERT_TRUE(before && *before && !(*before)->empty());
    d.make(path);
    // What the damage left at the path, to be found again aside.
    std::optional<std::string> damagedBytes;
    if (fs::is_regular_file(fs::symlink_status(path))) {
      std::ifstream in(path, std::ios::binary);
      damagedBytes = std::string(std::istreambuf_iterator<char>(in), {});
    }
    const bool wasFolder = fs::is_directory(fs::symlink_status(path));

    auto app = Open();
    auto status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    auto list = app->archive().ListArchive();
    auto now = readArchiveIdentity(serverFolder());
    ASSERT_TRUE(now);
    if (!d.mine) {
      EXPECT_EQ(status->state, "error") << status->message;
      EXPECT_FALSE(list);
      EXPECT_EQ(now->value_or(""), otherId);  // left as it is
      continue;
    }
    EXPECT_NE(status->state, "error") << status->message;
    EXPECT_NE(status->message.find("записан заново"), std::string::npos) << status->message;
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(now->value_or(""), **before);
    // The damaged file is kept aside, as it was.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(serverFolder())) {
      if (e.path().filename().string().starts_with(".veltrin-archive-id.damaged-")) aside.push_back(e.path());
    }
    if (damagedBytes || wasFolder) {
      ASSERT_EQ(aside.size(), 1u);
      if (wasFolder) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(aside.front())));
      } else {
        std::ifstream in(aside.front(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *damagedBytes);
      }
    } else {
      EXPECT_TRUE(aside.empty());
    }
    // And the archive goes on: the next synchronisation runs clean.
    ASSERT_TRUE(Sync(*app, {.offer = true}));
    status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->state != "error" && status->state != "warning") << status->message;
  }
}

// A server folder replaced by an empty one is no fresh start either: the
// archive is named again and its sets are missing, so the synchronisation
// pulls them again; a restore may fill it too, and from then on holds it.
TEST_F(HistoryTest, AnEmptiedArchiveMissesItsSetsAndARestoreRefillsIt) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 2, .seen = 2}));
  fs::remove_all(serverFolder());
  fs::create_directory(serverFolder(), archiveFolder());
  fs::permissions(serverFolder(), fs::perms::owner_all, fs::perm_options::replace);
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "warning");
  EXPECT_NE(status->message.find("записан заново"), std::string::npos) << status->message;
  EXPECT_NE(status->message.find("не хватает комплектов"), std::string::npos) << status->message;
  EXPECT_NE(status->message.find("\"N-1\""), std::string::npos) << status->message;
  EXPECT_NE(status->message.find("\"N-2\""), std::string::npos) << status->message;
  auto empty = app->archive().ListArchive();
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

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

// A record that cannot be read (damaged, or a folder in its place) beside a
// set folder of another archive: the log of the folder's identity still
// says which sets the profile saw land, so the other set is said, not
// adopted; taken out as the text says, the archive works and the record
// is written again.
TEST_F(HistoryTest, ADamagedRecordBesideAnotherArchivesSetAdoptsNothing) {
  const std::string record = root() + "/archive-history/" + sha256::Hex(kHistoryServer) + ".json";
  const std::string other = tmp_ / "other";
  archive::Store source{other, other};
  fakes::writePackage(tmp_ / "o.zip", {.number = "O-1"});
  auto foreign = source.Import(tmp_ / "o.zip");
  ASSERT_TRUE(foreign);
  for (const char* damage : {"cut short", "a folder in its place", "a byte of the identity changed"}) {
    SCOPED_TRACE(damage);
    Fresh();
    ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
    const std::string whole = tmp_.Read(record);
    if (std::string_view(damage) == "cut short") {
      std::ofstream(record, std::ios::trunc) << whole.substr(0, whole.size() / 2);
    } else if (std::string_view(damage) == "a folder in its place") {
      fs::remove(record);
      fs::create_directory(record);
    } else {
      std::string bytes = whole;
      const size_t at = bytes.find('"', bytes.find(':', bytes.find("\"archiveId\""))) + 2;
      bytes[at] = '1';  // no identity the program makes
      std::ofstream(record, std::ios::trunc) << bytes;
    }
    fs::copy(other + "/packages/" + foreign->ID, serverFolder() + "/packages/" + foreign->ID,
             fs::copy_options::recursive);
    auto app = Open();
    auto status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "error") << status->message;
    EXPECT_NE(status->message.find("лежит другой архив"), std::string::npos) << status->message;
    EXPECT_FALSE(app->archive().ListArchive());
    // Taken out as the text says.
    fs::remove_all(serverFolder() + "/packages/" + foreign->ID);
    ExpectFine(*Open());
    EXPECT_EQ(Open()->archive().ListArchive()->size(), 2u);
    auto held = readHeldArchive(root(), kHistoryServer);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->serverFolder, serverFolder());
  }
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

// A chosen archive folder copied back by a tool that skips hidden files, or
// whose owner marker was lost or damaged otherwise, is still this profile's
// archive where what it holds proves it: the marker is written again (a
// damaged one kept aside as it was), the status says so until the next
// synchronisation, and every operation goes on. A folder holding what the
// profile cannot prove its own stays refused, writes nothing into it, and
// each way out its text names works when followed.
class ChosenFolderTest : public HistoryTest {
 public:
  using StorageTest::tmp_;
  std::string chosen() const { return tmp_ / "chosen"; }
  std::string marker() const { return chosen() + "/.veltrin-archive-owner"; }
  std::string server() const { return chosen() + "/" + sha256::Hex(kHistoryServer); }

  // A profile whose chosen folder holds `sets` sets it pulled.
  std::shared_ptr<App> Prepare(int sets = 2) {
    Fresh();
    for (const char* f : {"chosen", "another", "taken-out", "foreign"}) fs::remove_all(tmp_ / f);
    auto app = Open();
    Settings s = *app->GetSettings();
    s.archiveFolder = chosen();
    auto saved = app->SaveSettings(s);
    EXPECT_TRUE(saved) << saved.error().Text();
    if (sets > 0) {
      EXPECT_TRUE(Sync(*app, {.store = sets, .seen = sets}));
    }
    return app;
  }
  std::vector<std::string> Sets() const {
    std::vector<std::string> out;
    if (!fs::exists(server() + "/packages")) return out;
    for (const auto& e : fs::directory_iterator(server() + "/packages")) {
      const std::string n = e.path().filename().string();
      if (n.size() == 64 && n[0] != '.') out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string OwnID(App& app) { return *AppTestPeer(app).profileArchiveID(false); }
  // What a copy that skips hidden files leaves: every name starting with a
  // dot, at any depth, is gone.
  void RemoveHidden() {
    std::vector<fs::path> hidden;
    for (auto it = fs::recursive_directory_iterator(chosen()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename().string().starts_with(".")) {
        hidden.push_back(it->path());
        if (it->is_directory()) it.disable_recursion_pending();
      }
    }
    for (const fs::path& p : hidden) fs::remove_all(p);
  }
  // A set folder of another archive put among this archive's sets.
  void ForeignSet() {
    const std::string other = tmp_ / "foreign";
    fs::remove_all(other);
    archive::Store store{other, other};
    fakes::writePackage(tmp_ / "f.zip", {.number = "F-1"});
    auto e = store.Import(tmp_ / "f.zip");
    ASSERT_TRUE(e);
    fs::rename(other + "/packages/" + e->ID, server() + "/packages/" + e->ID);
  }
  // Everything works: the status, the list, an issue, and a sync after
  // which every set the server offers is listed once.
  void ExpectWorks(App& app) {
    auto status = app.GetStatus("archive");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_NE(status->state, "error") << status->message;
    auto list = app.archive().ListArchive();
    ASSERT_TRUE(list) << list.error().Text();
    if (!list->empty()) {
      fs::remove_all(tmp_ / "out");
      fs::create_directories(tmp_ / "out");
      auto issued = app.archive().ExportArchiveToDirectory(list->front().ID, tmp_ / "out",
                                                           {.Recipient = "Иванов 12", .Basis = "письмо №5"});
      EXPECT_TRUE(issued) << issued.error().Text();
    }
    Status synced = Sync(app, {.offer = true});
    ASSERT_TRUE(synced) << synced.error().Text();
    list = app.archive().ListArchive();
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<std::string> numbers;
    for (const auto& rev : *list) numbers.push_back(rev.Number);
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> offered = offered_;
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(numbers, offered);
  }
};

TEST_F(ChosenFolderTest, AMarkerLostBesideThisArchiveIsWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void(ChosenFolderTest&)> damage;
  } cases[] = {
      {"the marker removed", [](ChosenFolderTest& t) { fs::remove(t.marker()); }},
      {"every hidden file removed (the claim lock and the identity too)",
       [](ChosenFolderTest& t) { t.RemoveHidden(); }},
      {"the marker emptied", [](ChosenFolderTest& t) { t.tmp_.Write("chosen/.veltrin-archive-owner", ""); }},
      {"the marker cut short", [](ChosenFolderTest& t) { t.tmp_.Write("chosen/.veltrin-archive-owner", "\"ABCDEF"); }},
      {"a byte of the marker changed so that it names no profile",
       [](ChosenFolderTest& t) {
         std::string bytes = t.tmp_.Read(t.marker());
         bytes[3] = '1';
         t.tmp_.Write("chosen/.veltrin-archive-owner", bytes);
       }},
      {"a folder in the marker's place",
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         fs::create_directory(t.marker());
       }},
      {"the marker and the identity removed, one set missing too",
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         fs::remove(t.server() + "/.veltrin-archive-id");
         fs::remove_all(t.server() + "/packages/" + archive::archiveID("N-1", 1, 0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = Prepare();
    c.damage(*this);
    const bool wasFile = fs::is_regular_file(fs::symlink_status(marker()));
    const std::string damaged = wasFile ? tmp_.Read(marker()) : "";
    const bool present = fs::exists(fs::symlink_status(marker()));
    const size_t left = Sets().size();

    auto restarted = Open();
    auto status = restarted->GetStatus("archive");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_NE(status->state, "error") << status->message;
    EXPECT_NE(status->message.find("\".veltrin-archive-owner\" пропал"), std::string::npos) << status->message;
    auto id = readOwnerID(marker());
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, OwnID(*restarted));
    // What was in the marker's place is kept aside as it was.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(chosen())) {
      if (e.path().filename().string().starts_with(".veltrin-archive-owner.damaged-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), present ? 1u : 0u);
    if (wasFile) {
      EXPECT_EQ(tmp_.Read(aside.front()), damaged);
    }
    EXPECT_EQ(restarted->archive().ListArchive()->size(), left);
    ExpectWorks(*restarted);
    // The sync pulled back the set missing; the notice went with it.
    status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message.find("\".veltrin-archive-owner\" пропал"), std::string::npos) << status->message;
  }
}

// A record whose identity was changed into another valid one, beside a
// folder whose own identity has its log: the record is mended, nothing is
// refused. A chosen folder gone altogether (a disk not connected) is said
// with what to do, and works once it is back.
TEST_F(ChosenFolderTest, AnIdentityChangedInTheRecordAndAFolderGoneAltogether) {
  auto app = Prepare(2);
  const std::string record = root() + "/archive-history/" + sha256::Hex(kHistoryServer) + ".json";
  std::string bytes = tmp_.Read(record);
  const size_t at = bytes.find('"', bytes.find(':', bytes.find("\"archiveId\""))) + 5;
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';  // still a valid id
  std::ofstream(record, std::ios::trunc) << bytes;
  auto restarted = Open();
  auto status = restarted->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_NE(status->state, "error") << status->message;
  ExpectWorks(*restarted);
  auto held = readHeldArchive(root(), kHistoryServer);
  auto id = readArchiveIdentity(server());
  ASSERT_TRUE(held && *held && id && *id);
  EXPECT_EQ((*held)->archiveId, **id);

  fs::rename(chosen(), tmp_ / "unplugged");
  status = Open()->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "error");
  EXPECT_NE(status->message.find("подключите диск"), std::string::npos) << status->message;
  EXPECT_FALSE(fs::exists(chosen()));
  fs::rename(tmp_ / "unplugged", chosen());
  ExpectWorks(*Open());
}

// What the profile cannot prove its own stays refused, and nothing is
// written into it; the way out the refusal names works.
TEST_F(ChosenFolderTest, AnUnprovenFolderIsRefusedAndItsRemediesWork) {
  struct Remedy {
    const char* name;
    std::function<void(ChosenFolderTest&, App&)> apply;
  };
  const Remedy chooseAnother{"another empty folder chosen", [](ChosenFolderTest& t, App& app) {
                               Settings s = *app.GetSettings();
                               s.archiveFolder = t.tmp_ / "another";
                               auto saved = app.SaveSettings(s);
                               ASSERT_TRUE(saved) << saved.error().Text();
                             }};
  const Remedy theDefault{"the default folder chosen", [](ChosenFolderTest&, App& app) {
                            Settings s = *app.GetSettings();
                            s.archiveFolder = "";
                            auto saved = app.SaveSettings(s);
                            ASSERT_TRUE(saved) << saved.error().Text();
                          }};
  const Remedy saveAgain{"the same folder saved again", [](ChosenFolderTest&, App& app) {
                           auto saved = app.SaveSettings(*app.GetSettings());
                           ASSERT_TRUE(saved) << saved.error().Text();
                         }};
  std::string kept;  // the marker as it was, for putting back
  // Another archive's set (or identity) taken out of the server folder, as
  // the refusal of another archive says.
  auto takeOutForeign = [](ChosenFolderTest& t) {
    const fs::path away = t.tmp_ / "taken-out";
    fs::create_directories(away);
    for (const auto& e : fs::directory_iterator(t.server() + "/packages")) {
      const std::string n = e.path().filename().string();
      if (n == archive::archiveID("F-1", 1, 0)) fs::rename(e.path(), away / n);
    }
    auto held = readHeldArchive(t.tmp_ / "profile", kHistoryServer);
    auto id = readArchiveIdentity(t.server());
    if (held && *held && id && *id && **id != (*held)->archiveId) {
      fs::rename(t.server() + "/.veltrin-archive-id", away / ".veltrin-archive-id");
    }
  };
  struct Case {
    const char* name;
    int sets;
    std::function<void(ChosenFolderTest&)> damage;
    std::vector<Remedy> remedies;
  } cases[] = {
      {"the marker removed beside a set this profile never saw",
       2,
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         fs::remove(t.server() + "/.veltrin-archive-id");
         t.ForeignSet();
       },
       {chooseAnother, theDefault}},
      {"the marker removed, the identity another archive's",
       2,
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         fs::remove(t.server() + "/.veltrin-archive-id");
         ASSERT_TRUE(writeJSONFile(t.server() + "/.veltrin-archive-id", random::Base32ID(), true));
       },
       {chooseAnother, theDefault}},
      {"another archive's folder that lost its identity, the marker gone",
       2,
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         fs::remove_all(t.server());
         fs::create_directories(t.server() + "/packages");
         t.ForeignSet();
       },
       {chooseAnother, theDefault}},
      {"another profile's marker",
       2,
       [](ChosenFolderTest& t) {
         fs::remove(t.marker());
         ASSERT_TRUE(writeJSONFile(t.marker(), std::string("AAAAAAAAAAAAAAAAAAAAAAAAAA"), true));
       },
       {chooseAnother, theDefault}},
      {"the marker removed from a folder that holds no set yet",
       0,
       [](ChosenFolderTest& t) { fs::remove(t.marker()); },
       {saveAgain, chooseAnother, theDefault}},
  };
  // The marker put back from a copy; what the folder then holds of another
  // archive is refused as such, and taken out as that refusal says.
  const Remedy putBack{
      "the marker put back from a copy, then another archive's files taken out", [&](ChosenFolderTest& t, App& app) {
        fs::remove_all(t.marker());
        t.tmp_.Write("chosen/.veltrin-archive-owner", kept);
        auto status = app.GetStatus("archive");
        ASSERT_TRUE(status);
        if (status->state == "error") {
          EXPECT_NE(status->message.find("перенесите из неё в другое место чужой архив"), std::string::npos)
              << status->message;
          takeOutForeign(t);
        }
      }};
  for (const Case& c : cases) {
    std::vector<Remedy> remedies = c.remedies;
    if (c.sets > 0) remedies.push_back(putBack);
    for (const Remedy& r : remedies) {
      SCOPED_TRACE(std::string(c.name) + ", then " + r.name);
      auto app = Prepare(c.sets);
      kept = tmp_.Read(marker());
      c.damage(*this);
      if (HasFatalFailure()) return;
      const auto before = Sets();
      const std::string identityBefore =
          fs::exists(server() + "/.veltrin-archive-id") ? tmp_.Read(server() + "/.veltrin-archive-id") : "";
      const bool markerBefore = fs::exists(marker());
      auto restarted = Open();
      auto status = restarted->GetStatus("archive");
      ASSERT_TRUE(status);
      EXPECT_EQ(status->state, "error") << status->message;
      EXPECT_FALSE(restarted->archive().ListArchive());
      EXPECT_FALSE(Sync(*restarted, {.store = 1, .seen = 1}));
      // Nothing was written into what is not proven this profile's.
      EXPECT_EQ(fs::exists(marker()), markerBefore);
      if (c.sets > 0) {
        EXPECT_EQ(Sets(), before);
        EXPECT_EQ(fs::exists(server() + "/.veltrin-archive-id") ? tmp_.Read(server() + "/.veltrin-archive-id") : "",
                  identityBefore);
      }
      r.apply(*this, *restarted);
      if (HasFatalFailure()) return;
      ExpectWorks(*Open());
    }
  }
}

// Killed or failing at any durable step of a synchronisation or a restore
// that stores the first set, the profile knows after a restart which sets
// landed: the archive is usable, a set that landed and is then removed is
// named as missing (and pulled again while the server offers it), and what
// the program itself cleaned up after the cut-short run (the set it had
// staged) is never taken for a loss.
TEST_F(HistoryTest, TheRecordSurvivesEveryFailpoint) {
  MakeTransfer();
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "synchronisation");
    const std::string number = restore ? "T-1" : "N-1";
    ::veltrin::testing::StepThroughFaults(
        [&] {
          // The device identity lives in the user's and machine folders
          // (which Fresh empties too): each run starts without it, as the
          // first did.
          Fresh();
        },
        [&] {
          auto app = Open();
          if (restore) return static_cast<bool>(app->archive().ImportArchiveTransfer());
          return static_cast<bool>(Sync(*app, {.store = 1, .seen = 1}));
        },
        [&](const ::veltrin::testing::FaultRun& run) {
          const bool landed = fs::exists(serverFolder() + "/packages") && !setFolders().empty();
          if (run.succeeded) {
            EXPECT_TRUE(landed) << run.where;
          }
          auto status = Open()->GetStatus("archive");
          ASSERT_TRUE(status) << run.where;
          EXPECT_EQ(status->message.find("не хватает"), std::string::npos) << run.where << ": " << status->message;
          EXPECT_EQ(status->message.find("пуста, хотя"), std::string::npos) << run.where << ": " << status->message;
          auto list = Open()->archive().ListArchive();
          ASSERT_TRUE(list) << run.where << ": " << list.error().Text();
          EXPECT_EQ(list->size(), landed ? 1u : 0u) << run.where;
          // The next synchronisation cleans up after the run and pulls what
          // the server offers: nothing is missing then.
          auto app = Open();
          EXPECT_TRUE(Sync(*app, {.offer = true})) << run.where;
          status = app->GetStatus("archive");
          ASSERT_TRUE(status) << run.where;
          EXPECT_TRUE(status->state != "error" && status->state != "warning") << run.where << ": " << status->message;
          if (!fs::exists(serverFolder() + "/packages") || setFolders().empty()) return;
          // A set seen in place and then removed is named.
          for (const std::string& n : setFolders()) fs::remove_all(serverFolder() + "/packages/" + n);
          status = Open()->GetStatus("archive");
          ASSERT_TRUE(status) << run.where;
          EXPECT_EQ(status->state, "warning") << run.where;
          EXPECT_NE(status->message.find("не хватает комплектов"), std::string::npos) << run.where;
          EXPECT_NE(status->message.find("\"" + number + "\""), std::string::npos)
              << run.where << ": " << status->message;
        });
  }
}

// Killed or failing at any durable step of the synchronisation that pulls a
// missing set again, the set is after a restart either back or still named
// as missing, never lost otherwise or taken for another archive's; the next
// synchronisation brings it back.
TEST_F(HistoryTest, APullAgainSurvivesEveryFailpoint) {
  ::veltrin::testing::StepThroughFaults(
      [&] {
        Fresh();
        ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
        fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-1", 1, 0));
      },
      [&] { return static_cast<bool>(Sync(*Open(), {.offer = true})); },
      [&](const ::veltrin::testing::FaultRun& run) {
        const bool back = fs::exists(serverFolder() + "/packages/" + archive::archiveID("N-1", 1, 0) + "/entry.json");
        if (run.succeeded) {
          EXPECT_TRUE(back) << run.where;
        }
        auto status = Open()->GetStatus("archive");
        ASSERT_TRUE(status) << run.where;
        const bool named = status->message.find("не хватает комплектов") != std::string::npos &&
                           status->message.find("\"N-1\"") != std::string::npos;
        EXPECT_EQ(named, !back) << run.where << ": " << status->message;
        EXPECT_EQ(status->message.find("другой архив"), std::string::npos) << run.where << ": " << status->message;
        auto list = Open()->archive().ListArchive();
        ASSERT_TRUE(list) << run.where << ": " << list.error().Text();
        EXPECT_EQ(list->size(), back ? 2u : 1u) << run.where;
        auto app = Open();
        EXPECT_TRUE(Sync(*app, {.offer = true})) << run.where;
        status = app->GetStatus("archive");
        ASSERT_TRUE(status) << run.where;
        EXPECT_TRUE(status->state != "error" && status->state != "warning") << run.where << ": " << status->message;
        list = app->archive().ListArchive();
        ASSERT_TRUE(list) << run.where;
        EXPECT_EQ(list->size(), 2u) << run.where;
      });
}

// A record of an older version counts the sets (or not even that) and
// names none: it gains the ids of the sets in the folder once the folder
// holds at least as many as counted, and from then on a set removed is
// named. A folder holding fewer than counted cannot say which are missing:
// the log is made from the sets there, how many are missing is said, and
// the synchronisation pulls back what the server still offers.
TEST_F(HistoryTest, AnOlderRecordGainsTheIdsOfItsSets) {
  struct Case {
    const char* name;
    std::optional<int64_t> landed;  // what the older record counted
    bool identity;                  // whether the record names the folder's identity
    int removedBefore;              // set folders gone when the newer version first meets it
    bool unnamed;                   // sets are missing that no log can name
  } cases[] = {
      {"counted as many as the folder holds", 3, true, 0, false},
      {"counted fewer than the folder holds", 2, true, 0, false},
      {"no count", std::nullopt, true, 0, false},
      {"no count and no identity", std::nullopt, false, 0, false},
      {"counted more than the folder holds", 3, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    WriteSettings(kHistorySettings);
    offered_.clear();
    numbered_ = 0;
    ASSERT_TRUE(Sync(*Open(), {.store = 3, .seen = 3}));
    // The record as the older version left it: no log of ids.
    fs::remove(LogFile());
    auto id = readArchiveIdentity(serverFolder());
    ASSERT_TRUE(id && *id);
    if (!c.identity) fs::remove(serverFolder() + "/.veltrin-archive-id");
    ASSERT_TRUE(recordHeldArchive(root(), kHistoryServer, serverFolder(), c.identity ? **id : "", c.landed));
    Keep();
    for (int k = 1; k <= c.removedBefore; ++k) {
      fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-" + std::to_string(k), 1, 0));
    }

    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    if (c.unnamed) {
      // Said, and everything goes on with the sets there; the sync pulls
      // back what the server still offers.
      EXPECT_NE(status->state, "error") << status->message;
      EXPECT_NE(status->message.find("назвать не может: 1."), std::string::npos) << status->message;
      auto list = Open()->archive().ListArchive();
      ASSERT_TRUE(list) << list.error().Text();
      EXPECT_EQ(list->size(), 2u);
      auto app = Open();
      ASSERT_TRUE(Sync(*app, {.offer = true}));
      EXPECT_EQ(app->archive().ListArchive()->size(), 3u);
      status = Open()->GetStatus("archive");
      ASSERT_TRUE(status);
      EXPECT_EQ(status->message.find("назвать не может"), std::string::npos) << status->message;
    }
    EXPECT_NE(status->state, "error") << status->message;
    EXPECT_NE(status->state, "warning") << status->message;
    // The ids are kept now: a set removed is named, and pulled again.
    fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-2", 1, 0));
    status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "warning");
    EXPECT_NE(status->message.find("\"N-2\""), std::string::npos) << status->message;
    auto app = Open();
    next_ = {.offer = true};
    auto [reply, synced] = app->archive().SyncArchive(Context::Background());
    ASSERT_TRUE(synced) << synced.error().Text();
    // The reply counts as the status does.
    EXPECT_EQ(reply.Imported, 0);
    status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find("Заново принято пропавших комплектов: 1."), std::string::npos) << status->message;
    EXPECT_EQ(status->state, "success") << status->message;
    // Its counters say the same: the set pulled again is no new one.
    ASSERT_TRUE(status->summary);
    EXPECT_EQ(status->summary->imported, 0);
    EXPECT_EQ(status->summary->failed, 0);
  }
}

// A set the server no longer offers stays named after every
// synchronisation, in the status head and in the run's list, while the
// sets there go on being used; put back, it is no longer asked for.
TEST_F(HistoryTest, ASetTheServerNoLongerOffersStaysNamed) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 2, .seen = 2}));
  offered_.erase(offered_.begin());  // the server withdrew N-1
  Keep();
  fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-1", 1, 0));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Sync(*app, {.offer = true}));
    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "warning");
    EXPECT_TRUE(status->message.starts_with("В папке архива сервера lab.example")) << status->message;
    EXPECT_NE(status->message.find("не хватает комплектов, принятых в архив (1): \"N-1\" (версия 1)"),
              std::string::npos)
        << status->message;
    // The set still missing needs the user: its counter says so.
    ASSERT_TRUE(status->summary);
    EXPECT_EQ(status->summary->failed, 1);
    ASSERT_EQ(status->problems.size(), 1u);
    auto problem = json::Marshal(status->problems[0]);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("\"number\":\"N-1\""), std::string::npos) << *problem;
    auto list = app->archive().ListArchive();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
  }
  PutBack();
  ASSERT_TRUE(Sync(*app, {.offer = true}));
  auto status = Open()->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "success") << status->message;
  EXPECT_TRUE(status->problems.empty());
}

// The profile's log of the sets damaged beside set folders it then no longer
// names: it cannot tell them from another archive's, so it is made again
// from what was read of it and the folder, kept aside byte for byte, and
// said until the next synchronisation; a set missing whose line was whole
// is still named. A whole log beside a set it never saw is another archive.
TEST_F(HistoryTest, ADamagedLogOfTheSetsIsMadeAgainFromTheFolder) {
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; };
  // Each damage is made to a log holding only whole lines of the sets it saw
  // land (as a log made again is).
  struct damage {
    const char* name;
    std::function<std::string(const std::string&)> make;
  };
  const std::vector<damage> kinds = {
      {"its last line cut", [](const std::string& t) { return t.substr(0, t.size() - 5); }},
      {"zeros over its first line", [](const std::string& t) { return std::string(40, '\0') + t.substr(40); }},
      {"a line's id mangled", [](const std::string& t) { return "+zz" + t.substr(3); }},
      {"a line without its version",
       [](const std::string& t) {
         const size_t tab = t.find('\t');
         return t.substr(0, tab + 1) + t.substr(t.find('\t', tab + 1));
       }},
      // Whole, but fewer sets than the profile counted.
      {"emptied", [](const std::string&) { return std::string(); }},
      {"an older copy put back", [](const std::string& t) { return t.substr(0, t.find('\n') + 1); }},
      // Beside N-3 removed, it names no set the folder holds but lacks one.
      {"an older copy of two lines put back",
       [](const std::string& t) { return t.substr(0, t.find('\n', t.find('\n') + 1) + 1); }},
  };
  for (const bool oneMissing : {false, true}) {
    for (const damage& d : kinds) {
      SCOPED_TRACE(std::string(d.name) + (oneMissing ? ", another set removed" : ""));
      Fresh();
      ASSERT_TRUE(Sync(*Open(), {.store = 3, .seen = 3}));
      const fs::path log = LogFile();
      ASSERT_FALSE(log.empty());
      // Whole lines of the three sets, each seen in place.
      std::string whole;
      for (const char* n : {"N-1", "N-2", "N-3"}) whole += "+" + archive::archiveID(n, 1, 0) + "\t1\t" + n + "\n";
      write(log, whole);
      const std::string damaged = d.make(whole);
      write(log, damaged);
      // N-3's line is the last one, never the one damaged first.
      if (oneMissing) fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-3", 1, 0));

      auto app = Open();
      auto status = app->GetStatus("archive");
      ASSERT_TRUE(status);
      EXPECT_NE(status->state, "error") << status->message;
      auto list = app->archive().ListArchive();
      ASSERT_TRUE(list) << list.error().Text();
      EXPECT_EQ(list->size(), oneMissing ? 2u : 3u);
      if (read(log) != damaged) {
        EXPECT_NE(status->message.find("составлена заново"), std::string::npos) << status->message;
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(log.parent_path())) {
          if (e.path().filename().string().starts_with(log.filename().string() + ".damaged-")) {
            aside.push_back(read(e.path()));
          }
        }
        EXPECT_EQ(aside, std::vector<std::string>{damaged});
      }
      // N-3's line is whole unless the damage took it: then it is no longer named.
      const std::string_view took = d.name;
      const bool named = status->message.find("\"N-3\"") != std::string::npos;
      EXPECT_EQ(named,
                oneMissing && took != "its last line cut" && took != "emptied" && !took.starts_with("an older copy"))
          << status->message;

      ASSERT_TRUE(Sync(*app, {.offer = true}));
      status = Open()->GetStatus("archive");
      ASSERT_TRUE(status);
      EXPECT_EQ(status->state, "success") << status->message;
      EXPECT_EQ(status->message.find("составлена заново"), std::string::npos) << status->message;
      list = app->archive().ListArchive();
      ASSERT_TRUE(list) << list.error().Text();
      EXPECT_EQ(list->size(), 3u);
    }
  }
  // The genuine guard beside it: a set folder no damage explains (the log
  // whole, or damaged with every set it named still named, and the folder
  // holding one more than counted) is another archive's.
  const std::string foreign = tmp_ / "foreign.zip";
  fakes::writePackage(foreign, {.number = "X-1"});
  archive::Store other{tmp_ / "other-server", tmp_ / "other"};
  ASSERT_TRUE(other.Import(foreign));
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "a line of garbage added" : "a whole log");
    Fresh();
    ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
    if (garbage) std::ofstream(LogFile(), std::ios::app) << "garbage\n";
    fs::copy(std::string(tmp_ / "other-server/packages/") + archive::archiveID("X-1", 1, 0),
             serverFolder() + "/packages/" + archive::archiveID("X-1", 1, 0), fs::copy_options::recursive);
    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "error");
    EXPECT_NE(status->message.find("лежит другой архив"), std::string::npos) << status->message;
    EXPECT_EQ(status->message.find("составлена заново"), std::string::npos) << status->message;
  }
}

// What a synchronisation's own start mends (an identity file written again,
// a log of the sets made again) is told after it, until the next one.
TEST_F(HistoryTest, WhatASynchronisationMendsIsToldAfterIt) {
  const std::vector<std::pair<std::string, std::string>> mends = {{"identity", "записан заново"},
                                                                  {"log", "составлена заново"}};
  for (const auto& [what, said] : mends) {
    SCOPED_TRACE(what);
    Fresh();
    ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
    if (what == "identity") {
      fs::remove(serverFolder() + "/.veltrin-archive-id");
    } else {
      std::ofstream(LogFile(), std::ios::trunc);
    }
    auto app = Open();
    ASSERT_TRUE(Sync(*app, {.offer = true}));
    auto status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find(said), std::string::npos) << status->message;
    ASSERT_TRUE(Sync(*app, {.offer = true}));
    status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message.find(said), std::string::npos) << status->message;
    EXPECT_EQ(status->state, "success") << status->message;
  }
}

// Something else in the log's place (a folder, a link that leads nowhere) is
// moved aside as it is, and the log made again from the folder.
TEST_F(HistoryTest, WhatIsNoLogInItsPlaceIsMovedAside) {
  struct kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<kind> kinds = {
      {"a folder", [](const fs::path& p) { fs::remove(p), fs::create_directory(p); }},
      {"a link to itself", [](const fs::path& p) { fs::remove(p), fs::create_symlink(p.filename(), p); }},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    Fresh();
    ASSERT_TRUE(Sync(*Open(), {.store = 2, .seen = 2}));
    const fs::path log = LogFile();
    ASSERT_FALSE(log.empty());
    k.make(log);
    auto app = Open();
    auto status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->state, "error") << status->message;
    EXPECT_NE(status->message.find("составлена заново"), std::string::npos) << status->message;
    auto list = app->archive().ListArchive();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    int aside = 0;
    for (const auto& e : fs::directory_iterator(log.parent_path())) {
      aside += e.path().filename().string().starts_with(log.filename().string() + ".damaged-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1);
    // A set removed now is named again.
    fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-1", 1, 0));
    status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find("\"N-1\""), std::string::npos) << status->message;
  }
}

// A damaged log made again, failed or killed at any durable step: a restart
// never finds another archive, says the log was made again until the next
// synchronisation, and still names the set missing whose line was whole.
TEST_F(HistoryTest, ALogMadeAgainSurvivesEveryFailpoint) {
  ::veltrin::testing::StepThroughFaults(
      [&] {
        Fresh();
        ASSERT_TRUE(Sync(*Open(), {.store = 3, .seen = 3}));
        // N-1's line lost to zeros; N-3 removed from the folder.
        std::string whole;
        for (const char* n : {"N-1", "N-2", "N-3"}) whole += "+" + archive::archiveID(n, 1, 0) + "\t1\t" + n + "\n";
        std::ofstream(LogFile(), std::ios::trunc) << std::string(40, '\0') + whole.substr(40);
        fs::remove_all(serverFolder() + "/packages/" + archive::archiveID("N-3", 1, 0));
      },
      [&] {
        auto status = Open()->GetStatus("archive");
        return status && status->state != "error";
      },
      [&](const ::veltrin::testing::FaultRun& run) {
        auto app = Open();
        auto status = app->GetStatus("archive");
        ASSERT_TRUE(status) << run.where;
        EXPECT_NE(status->state, "error") << run.where << ": " << status->message;
        EXPECT_NE(status->message.find("составлена заново"), std::string::npos) << run.where << ": " << status->message;
        EXPECT_NE(status->message.find("\"N-3\""), std::string::npos) << run.where << ": " << status->message;
        auto list = app->archive().ListArchive();
        ASSERT_TRUE(list) << run.where << ": " << list.error().Text();
        EXPECT_EQ(list->size(), 2u) << run.where;
        EXPECT_TRUE(Sync(*app, {.offer = true})) << run.where;
        status = app->GetStatus("archive");
        ASSERT_TRUE(status) << run.where;
        EXPECT_EQ(status->state, "success") << run.where << ": " << status->message;
      });
}

// Writing off sets lost from the folder by a destruction act.
class WriteOffTest : public HistoryTest {
 public:
  static std::string today() { return Moment::Now().Local().Day().Format(); }
  static std::string id(const std::string& number) { return archive::archiveID(number, 1, 0); }

  // The write-off of the set `number` by the act "У-1", reason the loss.
  Result<archive::Event> WriteOff(App& app, const std::string& number, const std::string& act = "У-1",
                                  std::string confirm = "") {
    if (confirm.empty()) confirm = number;
    return app.archive().DestroyArchive(id(number), {.ActNumber = act,
                                                     .ActDate = today(),
                                                     .Basis = "Утрата: папка комплекта пропала из архива",
                                                     .ConfirmNumber = confirm,
                                                     .Lost = true});
  }

  // Three sets stored; the server withdrew those in `gone`, whose folders
  // are then removed.
  void LoseSets(App& app, const std::vector<std::string>& gone) {
    ASSERT_TRUE(Sync(app, {.store = 3, .seen = 3}));
    for (const std::string& number : gone) {
      std::erase(offered_, number);
      fs::remove_all(serverFolder() + "/packages/" + id(number));
    }
  }

  // The numbers the status names as lost (its list for the page), checked
  // against its text.
  std::vector<std::string> Named(App& app) {
    auto status = app.GetStatus("archive");
    EXPECT_TRUE(status) << status.error().Text();
    if (!status) return {};
    std::vector<std::string> out;
    for (const LostSetNote& set : status->lostSets) {
      out.push_back(set.number);
      EXPECT_EQ(set.id, id(set.number));
      EXPECT_NE(status->message.find("\"" + set.number + "\""), std::string::npos) << status->message;
    }
    EXPECT_EQ(out.empty(), status->message.find("не хватает комплектов") == std::string::npos) << status->message;
    return out;
  }

  // The write-offs the journal shows: "<number>: <act> <basis>" each.
  std::vector<std::string> WrittenOff(App& app) {
    auto events = app.archive().ListArchiveEvents();
    EXPECT_TRUE(events) << events.error().Text();
    std::vector<std::string> out;
    if (!events) return out;
    for (const archive::Event& e : *events) {
      if (e.Kind != archive::kEventDestroyed) continue;
      EXPECT_TRUE(e.RetainUntil.empty()) << "a retention period made up for " << e.Detail;
      out.push_back(e.Detail + ": " + e.ActNumber + " " + e.Basis);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the journal closes N-1's issue as cancelled by the write-off.
  bool IssueCancelled(App& app) {
    auto events = app.archive().ListArchiveEvents();
    EXPECT_TRUE(events) << events.error().Text();
    if (!events) return false;
    return std::any_of(events->begin(), events->end(), [](const archive::Event& e) {
      return e.Kind == archive::kEventIssueCancelled && e.EntryID == id("N-1") &&
             e.CloseBasis.starts_with("комплект уничтожен по акту № У-1");
    });
  }
};

// One and several lost sets written off by one act: the journal shows each
// as destroyed, reason the loss; the status and the synchronisation no
// longer ask for them, also after a restart; the set left works on. A set
// the server offers again afterwards is pulled again, and losing it once
// more is told again.
TEST_F(WriteOffTest, LostSetsWrittenOffAreNoLongerAskedFor) {
  auto app = Open();
  LoseSets(*app, {"N-1", "N-2"});
  EXPECT_EQ(Named(*app), (std::vector<std::string>{"N-1", "N-2"}));
  // A run meets them missing and warns of them.
  ASSERT_TRUE(Sync(*app, {.offer = true}));

  auto one = WriteOff(*app, "N-1");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->Kind, "destroyed");
  EXPECT_EQ(Named(*app), (std::vector<std::string>{"N-2"}));
  // What needs the user goes with the write-off, not at the next run.
  auto counted = app->GetStatus("archive");
  ASSERT_TRUE(counted && counted->summary);
  EXPECT_EQ(counted->summary->failed, 1);
  ASSERT_TRUE(WriteOff(*app, "N-2"));

  app = Open();
  EXPECT_EQ(Named(*app), std::vector<std::string>{});
  counted = app->GetStatus("archive");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->state, "success") << counted->message;
  const std::vector<std::string> journal = {"N-1, версия 1: У-1 Утрата: папка комплекта пропала из архива",
                                            "N-2, версия 1: У-1 Утрата: папка комплекта пропала из архива"};
  EXPECT_EQ(WrittenOff(*app), journal);
  ASSERT_TRUE(Sync(*app, {.offer = true}));
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "success") << status->message;
  EXPECT_TRUE(status->problems.empty());
  auto list = app->archive().ListArchive();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Number, "N-3");
  auto suggestions = app->archive().GetArchiveFormSuggestions(Context::Background());
  ASSERT_TRUE(suggestions);
  EXPECT_EQ(suggestions->DestructionBasis, std::vector<std::string>{"Утрата: папка комплекта пропала из архива"});

  // The server hands N-1 out again: pulled again, and lost again it is named.
  offered_.push_back("N-1");
  ASSERT_TRUE(Sync(*app, {.offer = true}));
  EXPECT_TRUE(fs::exists(serverFolder() + "/packages/" + id("N-1") + "/entry.json"));
  EXPECT_EQ(Named(*app), std::vector<std::string>{});
  std::erase(offered_, "N-1");
  fs::remove_all(serverFolder() + "/packages/" + id("N-1"));
  EXPECT_EQ(Named(*app), std::vector<std::string>{"N-1"});
  ASSERT_TRUE(WriteOff(*app, "N-1", "У-2"));
  EXPECT_EQ(Named(*app), std::vector<std::string>{});
  EXPECT_EQ(WrittenOff(*app).size(), 3u);
}

// Only a set the profile saw land and the folder lacks is written off;
// anything else is refused and changes nothing.
TEST_F(WriteOffTest, OnlyLostSetsAreWrittenOff) {
  auto app = Open();
  LoseSets(*app, {"N-1", "N-2"});
  ASSERT_TRUE(WriteOff(*app, "N-2", "У-1"));
  struct Case {
    const char* name;
    std::string number, act, confirm;
    const char* refusal;  // "" when it is the act already recorded
  } cases[] = {
      {"a set in the folder", "N-3", "У-1", "", "есть в папке архива"},
      {"a set never landed", "X-9", "У-1", "", "не значится среди принятых"},
      {"the number typed wrong", "N-1", "У-1", "N-3", "не совпадает"},
      {"written off by another act", "N-2", "У-9", "", "уже списан по акту № У-1"},
      {"the same act again", "N-2", "У-1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = WriteOff(*app, c.number, c.act, c.confirm);
    if (*c.refusal == 0) {
      ASSERT_TRUE(done) << done.error().Text();
      EXPECT_EQ(done->ActNumber, "У-1");
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().Text().find(c.refusal), std::string::npos) << done.error().Text();
    }
    EXPECT_EQ(Named(*app), std::vector<std::string>{"N-1"});
    EXPECT_EQ(WrittenOff(*app).size(), 1u);
    auto list = app->archive().ListArchive();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
  }
  // An act dated after today, and the ordinary destruction of a set that is
  // there, are not a write-off.
  auto future = app->archive().DestroyArchive(
      id("N-1"),
      {.ActNumber = "У-1", .ActDate = "2999-01-01", .Basis = "Утрата", .ConfirmNumber = "N-1", .Lost = true});
  ASSERT_FALSE(future);
  EXPECT_EQ(Named(*app), std::vector<std::string>{"N-1"});
  archive::Store plain{serverFolder(), archiveFolder()};
  EXPECT_FALSE(plain.Destroy(id("N-3"), {"У-1", today(), "Утрата", "N-3", true}, "Сотрудник", Moment::Now().Local()));
  EXPECT_TRUE(fs::exists(serverFolder() + "/packages/" + id("N-3") + "/entry.json"));
}

// A line of the log whose id was damaged into another valid id names a set
// the folder still holds (same number and version): it is not named as
// lost, and writing it off by an act is refused, nothing recorded.
TEST_F(WriteOffTest, ASetStillThereIsNeverWrittenOff) {
  auto app = Open();
  ASSERT_TRUE(Sync(*app, {.store = 2, .seen = 2}));
  const fs::path log = LogFile();
  ASSERT_FALSE(log.empty());
  std::string text = tmp_.Read(log);
  const std::string real = id("N-1");
  ASSERT_NE(text.find(real), std::string::npos);
  std::string forged = real;
  forged[10] = forged[10] == 'a' ? 'b' : 'a';  // still a valid id
  for (size_t at = text.find(real); at != std::string::npos; at = text.find(real, at)) {
    text.replace(at, real.size(), forged);
  }
  std::ofstream(log, std::ios::binary | std::ios::trunc) << text;

  app = Open();
  EXPECT_TRUE(Named(*app).empty());
  auto refused = app->archive().DestroyArchive(forged, {.ActNumber = "У-1",
                                                        .ActDate = today(),
                                                        .Basis = "Утрата: папка комплекта пропала из архива",
                                                        .ConfirmNumber = "N-1",
                                                        .Lost = true});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("есть в папке архива"), std::string::npos) << refused.error().Text();
  EXPECT_TRUE(WrittenOff(*app).empty());
  auto list = app->archive().ListArchive();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

// A write-off failing or killed at any durable step leaves the act recorded
// and the set written off, or neither; the set is never asked for while its
// act stands, nor hidden without one, and the write-off done again after a
// failure records the act once.
TEST_F(WriteOffTest, AWriteOffSurvivesEveryFailpoint) {
  ::veltrin::testing::StepThroughFaults(
      [&] {
        Fresh();
        auto app = Open();
        ASSERT_TRUE(Sync(*app, {.store = 3, .seen = 3}));
        // An issue of N-1 waits for its delivery when the set goes.
        fs::create_directories(tmp_ / "out");
        ASSERT_TRUE(app->archive().ExportArchiveToDirectory(id("N-1"), tmp_ / "out",
                                                            {.Recipient = "ООО Заказчик", .Basis = "письмо №5"}));
        fs::remove_all(tmp_ / "out");
        std::erase(offered_, "N-1");
        fs::remove_all(serverFolder() + "/packages/" + id("N-1"));
      },
      [&] { return static_cast<bool>(WriteOff(*Open(), "N-1")); },
      [&](const ::veltrin::testing::FaultRun& run) {
        auto app = Open();
        const auto journal = WrittenOff(*app);
        const bool recorded = journal.size() == 1;
        EXPECT_LE(journal.size(), 1u) << run.where;
        if (run.succeeded) {
          EXPECT_TRUE(recorded) << run.where;
        }
        EXPECT_EQ(Named(*app), recorded ? std::vector<std::string>{} : std::vector<std::string>{"N-1"}) << run.where;
        EXPECT_EQ(IssueCancelled(*app), recorded) << run.where;
        EXPECT_TRUE(Sync(*app, {.offer = true})) << run.where;
        EXPECT_EQ(Named(*app).size(), recorded ? 0u : 1u) << run.where;
        auto again = WriteOff(*app, "N-1");
        EXPECT_TRUE(again) << run.where << ": " << again.error().Text();
        EXPECT_EQ(Named(*app), std::vector<std::string>{}) << run.where;
        EXPECT_EQ(WrittenOff(*app).size(), 1u) << run.where;
        EXPECT_TRUE(IssueCancelled(*app)) << run.where;
        auto list = app->archive().ListArchive();
        ASSERT_TRUE(list) << run.where;
        EXPECT_EQ(list->size(), 2u) << run.where;
      });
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
      "папку архива этого профиля или перенесите из неё в другое место чужой архив (файл «.veltrin-archive-id» с "
      "чужим архивом, папки комплектов в packages и записи об уничтожении в lifecycle, которых этот профиль не "
      "принимал): синхронизация примет заново комплекты, которые сервер ещё выдаёт.";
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

  // The remedy the text gives works: the other archive taken out of the
  // folder leaves this archive missing its set, which the next sync pulls
  // again; the other archive's files are untouched where they were put.
  {
    const std::string copy = tmp_ / "other-copy";
    fs::copy(source.Root, copy, fs::copy_options::recursive);
    swapIn(copy);
    ExpectLost(*Open(), replaced);
    const fs::path takenOut = tmp_ / "taken-out";
    fs::create_directories(takenOut);
    for (const auto& e : fs::directory_iterator(serverFolder())) fs::rename(e.path(), takenOut / e.path().filename());
    auto status = Open()->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "warning") << status->message;
    EXPECT_NE(status->message.find("не хватает комплектов"), std::string::npos) << status->message;
    auto again = Open();
    ASSERT_TRUE(Sync(*again, {.store = 1, .seen = 1}));
    auto list = again->archive().ListArchive();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), 1u);
    EXPECT_TRUE(fs::exists(takenOut / "packages"));
    fs::remove_all(serverFolder());
    fs::rename(tmp_ / "mine", serverFolder());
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

// What each operation of the archive does after one outside change to the
// server folder, met at one moment; each word is what the user sees.
struct Outcome {
  std::string status, list, issue, retention, transferOut, sync, afterSync, folderChange;
  bool operator==(const Outcome&) const = default;
};

// Words for a text the archive showed.
std::string Said(const std::string& text, const std::vector<std::string>& numbers) {
  std::string out;
  if (text.find("лежит другой архив") != std::string::npos) return "другой архив";
  if (text.find("не найдена: архив перемещён") != std::string::npos) return "папка не найдена";
  if (text.find("пуста, хотя в ней хранились") != std::string::npos) return "папка пуста";
  if (text.find("можно менять только до первого приёма") != std::string::npos) return "отказ: уже есть комплекты";
  if (text.find("пока нет записей для переноса") != std::string::npos) return "нечего выгружать";
  // A set's record that cannot be read, said with its folder or its cause.
  if (text.find("чтение карточки архивного комплекта") != std::string::npos ||
      (text.find("комплект в папке") != std::string::npos && text.find("повреждён") != std::string::npos)) {
    return "повреждён комплект";
  }
  if (text.find("записан заново") != std::string::npos) out = "опознание записано заново";
  if (text.find("не хватает комплектов") != std::string::npos) {
    std::string named;
    for (const std::string& n : numbers) {
      if (text.find("\"" + n + "\"") == std::string::npos) continue;
      named += (named.empty() ? "" : ", ") + n;
    }
    out += (out.empty() ? "" : "; ") + std::string("не хватает: ") + named;
  }
  if (!out.empty()) return out;
  // Anything else, cut short for the table (whole characters only).
  size_t cut = std::min<size_t>(text.size(), 70);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return "ошибка: " + text.substr(0, cut) + (cut < text.size() ? "…" : "");
}

// The table's reference: what each operation must do after each change,
// written from the rules, not from the program. Filled in by the sets of
// the moment: "{first}" the first set there (by number), "{live}" every set
// there, "{left}" how many stay in the list, "{all}" how many were there,
// "{again}" how many the server offers again among those removed; "{issue}"
// and "{keep}" what an issue and a retention change of a set still there do
// ("нет комплекта" when none is; "{issueBeside}" and "{keepBeside}" the same
// of a set beside a damaged one: refused for the damaged one when no other
// is there), "{out}" what a transfer out does (nothing to
// take when no set, live or destroyed, is left), "{lost}" what the status
// says after the synchronisation (the removed sets the server no longer
// offers), "{change}" whether another folder may be chosen (only while the
// folder holds nothing after the synchronisation). "*" is not judged, "!"
// only as neither a missing set nor another archive.
struct Expected {
  const char* change;
  Outcome outcome;
};
const Expected kReference[] = {
    {"удалены все папки комплектов",
     {"не хватает: {live}", "0 компл.", "{issue}", "{keep}", "{out}", "принято заново: {again}", "{lost}", "{change}"}},
    {"удалена одна папка комплекта",
     {"не хватает: {first}", "{left} компл.", "{issue}", "{keep}", "{out}", "принято заново: {again}", "{lost}",
      "{change}"}},
    {"папка комплекта пуста (осталось только имя)",
     {"не хватает: {first}", "{left} компл.", "{issue}", "{keep}", "{out}", "принято заново: {again}", "{lost}",
      "{change}"}},
    {"удалён файл опознания архива",
     {"опознание записано заново", "{all} компл.", "выдан", "изменён", "выгружено", "принято заново: 0", "в порядке",
      "отказ: уже есть комплекты"}},
    {"файл опознания архива повреждён (пустой)",
     {"опознание записано заново", "{all} компл.", "выдан", "изменён", "выгружено", "принято заново: 0", "в порядке",
      "отказ: уже есть комплекты"}},
    {"удалены все папки комплектов и файл опознания архива",
     {"опознание записано заново; не хватает: {live}", "0 компл.", "{issue}", "{keep}", "{out}",
      "принято заново: {again}", "{lost}", "{change}"}},
    {"одна папка комплекта заменена папкой комплекта другого архива",
     {"другой архив", "другой архив", "другой архив", "другой архив", "другой архив", "другой архив", "другой архив",
      "отказ: уже есть комплекты"}},
    {"все комплекты удалены во время синхронизации, принявшей новый",
     {"не хватает: {live}", "1 компл.", "выдан", "изменён", "выгружено", "принято заново: {again}", "{lost}",
      "отказ: уже есть комплекты"}},
    // A damaged set stops only itself: the others are issued and kept and
    // the synchronisation archives the rest; listing, transfer out and a
    // change of folder stay refused while it is damaged, and the status
    // names it from the first synchronisation that met it until it is
    // repaired (before that the status reads no record).
    {"повреждён entry.json одного комплекта",
     {"в порядке", "повреждён комплект", "{issueBeside}", "{keepBeside}", "повреждён комплект", "принято заново: 0",
      "повреждён комплект", "повреждён комплект"}},
    {"папка архива сервера перемещена",
     {"папка не найдена", "папка не найдена", "папка не найдена", "папка не найдена", "папка не найдена",
      "папка не найдена", "папка не найдена", "сменена"}},
    {"на месте папки другой архив",
     {"другой архив", "другой архив", "другой архив", "другой архив", "другой архив", "другой архив", "другой архив",
      "отказ: уже есть комплекты"}},
};

// The moments a change may be met at, with the sets then live and
// destroyed, and whether the server offers them again.
struct AtMoment {
  const char* name;
  std::vector<std::string> live;
  std::vector<std::string> destroyed;
  bool offered;
};
const AtMoment kMoments[] = {
    {"после синхронизации", {"N-1", "N-2", "N-3"}, {}, true},
    {"после перезапуска", {"N-1", "N-2", "N-3"}, {}, true},
    {"после уничтожения по акту", {"N-2", "N-3"}, {"N-1"}, true},
    // N-1's folder went and the server withdrew it: written off by an act,
    // reason the loss, it is never named again.
    {"после списания утраченного по акту", {"N-2", "N-3"}, {"N-1"}, true},
    {"после восстановления из ZIP", {"T-1"}, {}, false},
};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string Day(int offset) {
  auto f = ::veltrin::Moment::Now().Local().Add(std::chrono::hours(24) * offset).Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
}

// Every change at every moment, as the user running it: the table's rows
// (markdown) go to `table`; what differs from the reference is returned.
std::string HistoryTest::OutsideChanges(std::string& table) {
  std::string failures;
  const std::string other = tmp_ / "another";
  fs::remove_all(other);
  archive::Store source{other + "/" + sha256::Hex(kHistoryServer), other};
  fakes::writePackage(tmp_ / "o.zip", {.number = "O-1"});
  if (!source.Import(tmp_ / "o.zip") || !ensureArchiveIdentity(source.Root)) return "no other archive\n";
  const std::vector<std::string> numbers{"N-1", "N-2", "N-3", "N-4", "T-1", "O-1"};
  auto setFolder = [&](const std::string& number) {
    return serverFolder() + "/packages/" + archive::archiveID(number, 1, 0);
  };

  table +=
      "| изменение папки | момент | статус | список | выдача | срок хранения | выгрузка архива | "
      "синхронизация | статус после неё | смена папки |\n|---|---|---|---|---|---|---|---|---|---|\n";
  int round = 0;
  for (const AtMoment& m : kMoments) {
    for (const Expected& ref : kReference) {
      const std::string where = std::string(ref.change) + ", " + m.name;
      ++round;
      fs::remove_all(root());
      fs::remove_all(tmp_ / "moved");
      for (const char* f : {"pc-home", "pc-programdata"}) fs::remove_all(tmp_ / f);
      WriteSettings(kHistorySettings);
      offered_.clear();
      numbered_ = 0;
      std::shared_ptr<App> app;
      // The moment.
      if (std::string(m.name) == "после восстановления из ZIP") {
        MakeTransfer();
        app = Open();
        if (!app->archive().ImportArchiveTransfer()) return failures + where + ": the restore failed\n";
      } else {
        app = Open();
        if (!Sync(*app, {.store = 3, .seen = 3})) return failures + where + ": the first sync failed\n";
        if (std::string(m.name) == "после списания утраченного по акту") {
          const std::string id = archive::archiveID("N-1", 1, 0);
          fs::remove_all(setFolder("N-1"));
          std::erase(offered_, "N-1");
          if (!app->archive().DestroyArchive(id, {"У-1", Day(0), "Утрата", "N-1", true})) {
            return failures + where + ": the write-off failed\n";
          }
        } else if (!m.destroyed.empty()) {
          const std::string id = archive::archiveID("N-1", 1, 0);
          if (!app->archive().SetArchiveRetention(id, {Day(-1), "Истёк срок хранения"}) ||
              !app->archive().DestroyArchive(id, {"А-1", Day(0), "Истёк срок хранения", "N-1"})) {
            return failures + where + ": the destruction failed\n";
          }
        }
        if (std::string(m.name) != "после синхронизации") app = Open();
      }
      {
        auto before = app->GetStatus("archive");
        if (!before || before->state == "error" || before->state == "warning") {
          failures += where + ": not fine before the change: " + (before ? before->message : "") + "\n";
          continue;
        }
      }
      // The change.
      std::vector<std::string> removed;
      const std::string change = ref.change;
      if (change == "удалены все папки комплектов") {
        removed = m.live;
        for (const std::string& n : m.live) fs::remove_all(setFolder(n));
      } else if (change == "удалена одна папка комплекта") {
        removed = {m.live.front()};
        fs::remove_all(setFolder(m.live.front()));
      } else if (change == "папка комплекта пуста (осталось только имя)") {
        removed = {m.live.front()};
        for (const auto& e : fs::directory_iterator(setFolder(m.live.front()))) fs::remove_all(e.path());
      } else if (change == "удалён файл опознания архива") {
        fs::remove(serverFolder() + "/.veltrin-archive-id");
      } else if (change == "файл опознания архива повреждён (пустой)") {
        std::ofstream(serverFolder() + "/.veltrin-archive-id", std::ios::trunc);
      } else if (change == "удалены все папки комплектов и файл опознания архива") {
        removed = m.live;
        for (const std::string& n : m.live) fs::remove_all(setFolder(n));
        fs::remove(serverFolder() + "/.veltrin-archive-id");
      } else if (change == "одна папка комплекта заменена папкой комплекта другого архива") {
        fs::remove_all(setFolder(m.live.front()));
        fs::copy(source.Root + "/packages/" + archive::archiveID("O-1", 1, 0), setFolder("O-1"),
                 fs::copy_options::recursive);
      } else if (change == "все комплекты удалены во время синхронизации, принявшей новый") {
        removed = m.live;
        next_ = {.store = 1, .seen = 1, .during = [&] {
                   for (const std::string& n : m.live) fs::remove_all(setFolder(n));
                 }};
        (void)app->archive().SyncArchive(Context::Background());
      } else if (change == "повреждён entry.json одного комплекта") {
        tmp_.Write(fs::relative(setFolder(m.live.front()) + "/entry.json", tmp_.path()).string(), "{\"id\":");
      } else if (change == "папка архива сервера перемещена") {
        fs::rename(serverFolder(), tmp_ / "moved");
      } else if (change == "на месте папки другой архив") {
        fs::rename(serverFolder(), tmp_ / "moved");
        fs::copy(source.Root, serverFolder(), fs::copy_options::recursive);
      }
      if (round % 2 == 0) app = Open();  // half the rounds meet the change after a restart

      // The operations, in the order a user may take them.
      Outcome seen;
      // A status that is no error or warning and says nothing of the
      // folder is a fine one.
      auto shown = [&](const Result<JobStatus>& st) -> std::string {
        if (!st) return "ошибка: " + st.error().Text();
        const std::string said = Said(st->message, numbers);
        if (st->state == "error" || st->state == "warning" || !said.starts_with("ошибка")) return said;
        return "в порядке";
      };
      seen.status = shown(app->GetStatus("archive"));
      auto list = app->archive().ListArchive();
      std::string anchor = archive::archiveID(m.live.back(), 1, 0);
      if (list) {
        seen.list = std::to_string(list->size()) + " компл.";
        anchor = list->empty() ? std::string() : list->front().ID;
      } else {
        seen.list = Said(list.error().Text(), numbers);
      }
      if (anchor.empty()) {
        seen.issue = seen.retention = "нет комплекта";
      } else {
        fs::create_directories(tmp_ / "out");
        auto issued = app->archive().ExportArchiveToDirectory(anchor, tmp_ / "out",
                                                              {.Recipient = "ООО Заказчик", .Basis = "письмо №5"});
        seen.issue = issued ? "выдан" : Said(issued.error().Text(), numbers);
        auto kept = app->archive().SetArchiveRetention(anchor, {Day(3650), "Приказ №1"});
        seen.retention = kept ? "изменён" : Said(kept.error().Text(), numbers);
      }
      fs::remove(tmp_ / "out.zip");
      transferSave_ = tmp_ / "out.zip";
      auto exported = app->archive().ExportArchiveTransfer();
      seen.transferOut = exported ? "выгружено" : Said(exported.error().Text(), numbers);
      Status synced = Sync(*app, {.offer = true});
      if (!synced) {
        seen.sync = Said(synced.error().Text(), numbers);
      } else {
        auto after = app->GetStatus("archive");
        const std::string key = "Заново принято пропавших комплектов: ";
        const size_t at = after ? after->message.find(key) : std::string::npos;
        seen.sync = "принято заново: " +
                    (at == std::string::npos ? std::string("0") : after->message.substr(at + key.size(), 1));
      }
      seen.afterSync = shown(Open()->GetStatus("archive"));
      Settings s = *app->GetSettings();
      s.archiveFolder = tmp_ / ("elsewhere-" + std::to_string(round));
      auto saved = app->SaveSettings(s);
      seen.folderChange = saved ? "сменена" : Said(saved.error().Text(), numbers);

      // The reference, its words filled in.
      std::vector<std::string> live = m.live;
      std::vector<std::string> left;
      for (const std::string& n : live) {
        if (std::find(removed.begin(), removed.end(), n) == removed.end()) left.push_back(n);
      }
      const bool midSync = change == "все комплекты удалены во время синхронизации, принявшей новый";
      const size_t there = left.size() + (midSync ? 1 : 0);
      const std::string lost = m.offered || removed.empty() ? "в порядке" : "не хватает: " + Join(removed);
      auto fill = [&](std::string w) {
        auto put = [&](const std::string& key, const std::string& value) {
          for (size_t at; (at = w.find(key)) != std::string::npos;) w.replace(at, key.size(), value);
        };
        put("{first}", live.front());
        put("{live}", Join(live));
        put("{left}", std::to_string(left.size()));
        put("{all}", std::to_string(live.size()));
        put("{lost}", lost);
        put("{again}", std::to_string(m.offered ? removed.size() : 0));
        put("{issue}", there > 0 ? "выдан" : "нет комплекта");
        put("{keep}", there > 0 ? "изменён" : "нет комплекта");
        put("{issueBeside}", live.size() > 1 ? "выдан" : "повреждён комплект");
        put("{keepBeside}", live.size() > 1 ? "изменён" : "повреждён комплект");
        put("{out}", there + m.destroyed.size() > 0 ? "выгружено" : "нечего выгружать");
        // Sets that landed here are never forgotten by choosing another
        // folder: only a server folder gone altogether may be left.
        put("{change}", "отказ: уже есть комплекты");
        return w;
      };
      const Outcome& want = ref.outcome;
      const std::pair<const std::string*, const std::string*> cells[] = {{&want.status, &seen.status},
                                                                         {&want.list, &seen.list},
                                                                         {&want.issue, &seen.issue},
                                                                         {&want.retention, &seen.retention},
                                                                         {&want.transferOut, &seen.transferOut},
                                                                         {&want.sync, &seen.sync},
                                                                         {&want.afterSync, &seen.afterSync},
                                                                         {&want.folderChange, &seen.folderChange}};
      const char* columns[] = {"status",      "list", "issue",     "retention",
                               "transferOut", "sync", "afterSync", "folderChange"};
      table += "| " + change + " | " + m.name;
      for (size_t c = 0; c < std::size(cells); ++c) {
        const std::string expected = fill(*cells[c].first);
        const std::string& got = *cells[c].second;
        table += " | " + got;
        bool ok = expected == got || expected == "*";
        if (expected == "!") ok = !got.starts_with("не хватает") && !got.starts_with("другой архив");
        if (!ok) failures += where + ", " + columns[c] + ": expected «" + expected + "», got «" + got + "»\n";
      }
      table += " |\n";
    }
  }
  return failures;
}

// Every outside change to a server folder that held sets, at every moment
// the profile may meet it, as root and as a clerk: the archive names the sets
// missing and goes on with the rest, pulls again what the server still
// offers, writes back a lost identity file of a folder holding only its own
// sets, and takes only a folder holding sets it never saw for another
// archive. The test prints the table it checked.
// The table with the moments of one change that end alike in one row.
std::string momentsMerged(const std::string& table) {
  struct row {
    std::string change, moments, rest;
  };
  std::vector<row> rows;
  std::vector<std::string> head;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    // "| change | moment | rest... |"
    const size_t first = line.find(" | "), second = line.find(" | ", first + 3);
    if (!line.starts_with("| ") || second == std::string::npos || head.size() < 2) {
      head.push_back(line);
      continue;
    }
    row r{line.substr(2, first - 2), line.substr(first + 3, second - first - 3), line.substr(second)};
    auto same =
        std::find_if(rows.begin(), rows.end(), [&](const row& o) { return o.change == r.change && o.rest == r.rest; });
    if (same != rows.end()) {
      same->moments += ", " + r.moments;
    } else {
      rows.push_back(std::move(r));
    }
  }
  // Each change's rows together, in the order the changes came.
  std::vector<std::string> order;
  for (const row& r : rows) {
    if (std::find(order.begin(), order.end(), r.change) == order.end()) order.push_back(r.change);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const row& a, const row& b) {
    return std::find(order.begin(), order.end(), a.change) < std::find(order.begin(), order.end(), b.change);
  });
  std::string out;
  for (const std::string& h : head) out += h + "\n";
  for (const row& r : rows) out += "| " + r.change + " | " + r.moments + r.rest + "\n";
  return out;
}

TEST_F(HistoryTest, EveryOutsideChangeIsSeenAtEveryMoment) {
  std::string table;
  const std::string failures = OutsideChanges(table);
  std::cout << "\n### Как root (моменты с одинаковым исходом — в одной строке)\n\n"
            << momentsMerged(table) << std::flush;
  EXPECT_TRUE(failures.empty()) << failures;
  ExpectTheSameAsAClerk(table, [this](std::string& clerkTable) { return OutsideChanges(clerkTable); });
}

// Every file and folder the archive keeps, found by walking what the
// program wrote (the chosen archive folder and the profile folder) after a
// first synchronisation, an issue, a retention change, a destruction and a
// write-off, is damaged in each way real tools and disks damage it; then
// the user's operations run (the status, the list, an issue, a
// synchronisation, a folder change). The rules, checked apart from the
// program's words: no set of another archive is ever listed or noted as
// this profile's; no set still in the folder is named lost; no set the
// server offers is lost or listed twice after the synchronisation; and
// every refusal names a way out that, followed, brings the archive back.
class EveryFileTest : public ChosenFolderTest {
 public:
  // A copy of the chosen folder and the profile folder, to start from.
  struct Snapshot {
    std::string at;
    std::vector<std::string> offered;
  };
  Snapshot Take(const std::string& name) {
    const std::string at = tmp_ / name;
    fs::remove_all(at);
    fs::create_directories(at);
    fs::copy(chosen(), at + "/chosen", fs::copy_options::recursive);
    fs::copy(root(), at + "/profile", fs::copy_options::recursive);
    return {at, offered_};
  }
  void Restore(const Snapshot& s) {
    for (const char* f : {"chosen", "profile", "another", "taken-out", "out"}) fs::remove_all(tmp_ / f);
    fs::copy(s.at + "/chosen", chosen(), fs::copy_options::recursive);
    fs::copy(s.at + "/profile", root(), fs::copy_options::recursive);
    offered_ = s.offered;
  }
  // The archive of the state to damage, numbered from `first`.
  void Build(int first) {
    Prepare(0);
    numbered_ = first;
    auto app = Open();
    ASSERT_TRUE(Sync(*app, {.store = 4, .seen = 4}));
    older_ = Take(first == 0 ? "older" : "other-older");
    auto id = [&](int k) { return archive::archiveID("N-" + std::to_string(first + k), 1, 0); };
    fs::create_directories(tmp_ / "out");
    ASSERT_TRUE(app->archive().ExportArchiveToDirectory(id(1), tmp_ / "out", {.Recipient = "Иванов", .Basis = "п"}));
    ASSERT_TRUE(app->archive().SetArchiveRetention(id(2), {Day(3650), "Приказ №1"}));
    ASSERT_TRUE(app->archive().SetArchiveRetention(id(3), {Day(-1), "Истёк срок хранения"}));
    ASSERT_TRUE(
        app->archive().DestroyArchive(id(3), {"А-1", Day(0), "Истёк срок хранения", "N-" + std::to_string(first + 3)}));
    // A destroyed set stays destroyed: listed no more, whatever the server offers.
    std::erase(offered_, "N-" + std::to_string(first + 3));
    fs::remove_all(server() + "/packages/" + id(4));
    std::erase(offered_, "N-" + std::to_string(first + 4));
    ASSERT_TRUE(
        app->archive().DestroyArchive(id(4), {"У-1", Day(0), "Утрата", "N-" + std::to_string(first + 4), true}));
  }

  std::string EveryFile(std::string& table);
  Snapshot older_;
};

// A path as the table names it: set ids by the set's number.
std::string Shown(std::string path, int first) {
  for (int k = 1; k <= 5; ++k) {
    const std::string number = "N-" + std::to_string(first + k);
    const std::string id = archive::archiveID(number, 1, 0);
    for (size_t at = path.find(id); at != std::string::npos; at = path.find(id)) path.replace(at, id.size(), number);
  }
  const std::string server = sha256::Hex(kHistoryServer);
  for (size_t at = path.find(server); at != std::string::npos; at = path.find(server)) {
    path.replace(at, server.size(), "<сервер>");
  }
  return path;
}

std::string EveryFileTest::EveryFile(std::string& table) {
  std::string failures;
  // Another profile's archive of the same server, for its copies.
  Build(100);
  if (HasFatalFailure()) return "could not build the other archive\n";
  const Snapshot other = Take("other");
  const Snapshot otherOlder = older_;
  Build(0);
  if (HasFatalFailure()) return "could not build the archive\n";
  const Snapshot pristine = Take("pristine");

  // Everything the program wrote, walked.
  struct Entry {
    std::string rel;  // "chosen/..." or "profile/..."
    bool folder;
  };
  std::vector<Entry> entries;
  for (const char* top : {"chosen", "profile"}) {
    for (auto it = fs::recursive_directory_iterator(pristine.at + "/" + top); it != fs::recursive_directory_iterator();
         ++it) {
      entries.push_back({std::string(top) + "/" + fs::relative(it->path(), pristine.at + "/" + top).string(),
                         fs::is_directory(fs::symlink_status(it->path()))});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

  const std::vector<std::string> damages{
      "удалён",       "опустошён",      "изменён байт", "обрезан",
      "старая копия", "папка на месте", "копия чужого", "удалён со скрытыми соседями"};
  table +=
      "| файл: повреждение (с одинаковым исходом) | статус | список | выдача | синхронизация | смена папки |\n"
      "|---|---|---|---|---|---|\n";
  std::map<std::string, std::vector<std::string>> rows;  // outcome → where
  auto chooseAnother = [&]() -> Result<Settings> {
    auto now = Open()->GetSettings();
    if (!now) return Fail(now.error());
    Settings next = *now;
    next.archiveFolder = tmp_ / "another";
    return Open()->SaveSettings(next);
  };
  for (const Entry& e : entries) {
    const std::string path = tmp_ / e.rel;
    const std::string name = fs::path(e.rel).filename().string();
    for (const std::string& damage : damages) {
      if (e.folder && (damage == "изменён байт" || damage == "обрезан" || damage == "папка на месте")) continue;
      if (damage == "удалён со скрытыми соседями" && !name.starts_with(".")) continue;
      std::string source;  // for copies
      if (damage == "старая копия") source = older_.at + "/" + e.rel;
      if (damage == "копия чужого")
        source = Shown(other.at + "/" + e.rel, 0) == other.at + "/" + e.rel ? other.at + "/" + e.rel : std::string();
      if ((damage == "старая копия" || damage == "копия чужого") &&
          (source.empty() || !fs::exists(fs::symlink_status(source)))) {
        continue;
      }
      Restore(pristine);
      const std::string where = Shown(e.rel, 0) + ": " + damage;
      // The damage.
      std::error_code ec;
      if (damage == "удалён") {
        fs::remove_all(path, ec);
      } else if (damage == "опустошён") {
        if (e.folder) {
          for (const auto& c : fs::directory_iterator(path)) fs::remove_all(c.path(), ec);
        } else {
          std::ofstream(path, std::ios::trunc);
        }
      } else if (damage == "изменён байт") {
        std::string bytes = tmp_.Read(path);
        if (bytes.empty()) continue;
        bytes[bytes.size() / 2] ^= 0x01;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      } else if (damage == "обрезан") {
        std::string bytes = tmp_.Read(path);
        if (bytes.size() < 2) continue;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
      } else if (damage == "папка на месте") {
        fs::remove(path, ec);
        fs::create_directory(path, ec);
      } else if (damage == "старая копия" || damage == "копия чужого") {
        fs::remove_all(path, ec);
        fs::copy(source, path, fs::copy_options::recursive, ec);
      } else if (damage == "удалён со скрытыми соседями") {
        for (const auto& c : fs::directory_iterator(fs::path(path).parent_path())) {
          if (c.path().filename().string().starts_with(".")) fs::remove_all(c.path(), ec);
        }
      }
      const auto damagedAt = Take("damaged");

      // The user's operations.
      std::vector<std::string> refusals;
      auto app = Open();
      auto status = app->GetStatus("archive");
      std::string sStatus = !status ? "сбой" : status->state;
      if (status && status->state == "error") refusals.push_back(status->message);
      if (!status) refusals.push_back(errors::UserText(status.error()));
      auto list = app->archive().ListArchive();
      std::string sList = list ? std::to_string(list->size()) : "отказ";
      if (!list) refusals.push_back(errors::UserText(list.error()));
      std::string sIssue = "нет комплекта";
      if (list && !list->empty()) {
        fs::remove_all(tmp_ / "out", ec);
        fs::create_directories(tmp_ / "out");
        auto issued = app->archive().ExportArchiveToDirectory(list->front().ID, tmp_ / "out",
                                                              {.Recipient = "Иванов 12", .Basis = "письмо №5"});
        sIssue = issued ? "выдан" : "отказ";
        if (!issued) refusals.push_back(errors::UserText(issued.error()));
      }
      next_ = {.offer = true};
      auto [reply, synced] = app->archive().SyncArchive(Context::Background());
      std::string sSync = synced ? "да" : "отказ";
      if (!synced) refusals.push_back(errors::UserText(synced.error()));
      auto after = Open()->GetStatus("archive");
      auto listed = Open()->archive().ListArchive();

      // The rules.
      auto fail = [&](const std::string& what) { failures += where + ": " + what + "\n"; };
      std::vector<std::string> numbers;
      if (listed) {
        for (const auto& rev : *listed) numbers.push_back(rev.Number);
      }
      for (const std::string& n : numbers) {
        if (n.starts_with("N-10")) fail("another archive's set " + n + " is listed");
      }
      // The log of the archive in the folder, whose sets the profile holds.
      auto identity = readArchiveIdentity(server());
      for (const auto& entry : fs::directory_iterator(root() + "/archive-history", ec)) {
        if (!identity || !*identity ||
            entry.path().filename().string() !=
                sha256::Hex(kHistoryServer) + "." + sha256::Hex(**identity).substr(0, 32) + ".sets") {
          continue;
        }
        const std::string log = tmp_.Read(entry.path());
        for (int k = 1; k <= 5; ++k) {
          if (log.find("\tN-10" + std::to_string(k) + "\n") != std::string::npos)
            fail("another archive's set N-10" + std::to_string(k) + " noted in " + entry.path().filename().string());
        }
      }
      if (after) {
        for (const LostSetNote& lost : after->lostSets) {
          const std::string folder = server() + "/packages/" + lost.id;
          if (fs::is_directory(folder) && !fs::is_empty(folder))
            fail("a set still there is named lost: " + lost.number);
        }
      }
      if (synced && listed) {
        std::set<std::string> seen;
        for (const std::string& n : numbers) {
          if (!seen.insert(n).second) fail("listed twice: " + n);
        }
        for (const std::string& n : offered_) {
          const bool named = after && std::any_of(after->lostSets.begin(), after->lostSets.end(),
                                                  [&](const LostSetNote& l) { return l.number == n; });
          const bool damagedSet = after && !after->damagedSets.empty();
          if (!seen.contains(n) && !named && !damagedSet) fail("lost without a word: " + n);
        }
      }
      if (after && after->state == "error") refusals.push_back(after->message);
      if (!after) refusals.push_back(errors::UserText(after.error()));
      if (!listed) refusals.push_back(errors::UserText(listed.error()));

      // Every refusal names a way out, and each way out works.
      struct Way {
        const char* words;
        std::function<void()> follow;
      };
      // The settings as the user gives them again.
      auto settingsAgain = [&] {
        Settings again;
        again.archiveEnabled = true;
        again.archiveServer = kHistoryServer;
        again.archiveAccessCode = "a-code";
        again.archiveFolder = chosen();
        auto saved = Open()->SaveSettings(again);
        if (!saved) fail("the settings given again are refused: " + saved.error().Text());
      };
      const std::vector<Way> ways{
          {"Верните", [&] { Restore(pristine); }},
          {"верните", [&] { Restore(pristine); }},
          {"Восстановите", [&] { Restore(pristine); }},
          {"восстановите", [&] { Restore(pristine); }},
          {"Переименуйте или удалите эту папку", [&] { fs::remove_all(path); }},
          {"Переименуйте или удалите файл", [&] { fs::remove_all(path); }},
          {"удалите его и задайте настройки заново",
           [&] {
             fs::remove_all(path);
             settingsAgain();
           }},
          {"укажите адрес и код доступа к архиву", [&] { settingsAgain(); }},
          {"Выберите другую",
           [&] {
             auto saved = chooseAnother();
             if (!saved) fail("the way out «Выберите другую папку» is refused: " + saved.error().Text());
           }},
          {"выберите другую",
           [&] {
             auto saved = chooseAnother();
             if (!saved) fail("the way out «выберите другую папку» is refused: " + saved.error().Text());
           }},
          {"выберите его новую папку",
           [&] {
             auto saved = chooseAnother();
             if (!saved) fail("the way out «выберите его новую папку» is refused: " + saved.error().Text());
           }},
          {"сохраните её там ещё раз",
           [&] {
             if (auto now = Open()->GetSettings()) (void)Open()->SaveSettings(*now);
           }},
          {"перенесите из неё в другое место чужой архив",
           [&] {
             // As the text says: the identity of another archive than the
             // one the profile recorded, and the sets the profile did not
             // accept into that one.
             const std::string away = tmp_ / "taken-out";
             fs::create_directories(away);
             auto held = readHeldArchive(root(), kHistoryServer);
             const std::string recorded = held && *held ? (*held)->archiveId : std::string();
             auto log = readLandedLog(root(), kHistoryServer, recorded);
             const std::set<std::string> accepted = log && *log ? (*log)->ids() : std::set<std::string>();
             if (fs::exists(server() + "/packages")) {
               for (const auto& c : fs::directory_iterator(server() + "/packages")) {
                 const std::string n = c.path().filename().string();
                 if (n.size() == 64 && !accepted.contains(n)) fs::rename(c.path(), away + "/" + n);
               }
             }
             if (fs::exists(server() + "/lifecycle")) {
               for (const auto& c : fs::directory_iterator(server() + "/lifecycle")) {
                 const std::string n = c.path().filename().string();
                 if (n.size() == 69 && !accepted.contains(n.substr(0, 64))) fs::rename(c.path(), away + "/" + n);
               }
             }
             auto id = readArchiveIdentity(server());
             if (id && *id && **id != recorded) {
               fs::rename(server() + "/.veltrin-archive-id", away + "/.veltrin-archive-id");
             }
           }},
      };
      std::set<std::string> said;
      for (const std::string& r : refusals) said.insert(r);
      for (const std::string& r : said) {
        bool named = false;
        for (const Way& w : ways) {
          if (r.find(w.words) == std::string::npos) continue;
          named = true;
          Restore(damagedAt);
          w.follow();
          auto back = Open()->GetStatus("archive");
          auto backList = Open()->archive().ListArchive();
          if (!back || back->state == "error" || !backList) {
            fail(std::string("the way out «") + w.words +
                 "» does not bring the archive back: " + (back ? back->message : back.error().Text()));
          }
        }
        if (!named) fail("a refusal names no way out: " + r);
      }
      // Choosing another folder: only while the folder holds nothing to keep.
      Restore(damagedAt);
      auto changed = chooseAnother();
      const std::string sChange = changed ? "да" : "отказ";
      rows[fmt::format(
               "| {} | {} | {} | {} |",
               sStatus + (status && status->message.find("записан") != std::string::npos ? ", восстановлено" : ""),
               sList, sIssue, sSync + " | " + sChange)]
          .push_back(where);
    }
  }
  for (const auto& [outcome, wheres] : rows) {
    std::string names;
    for (const std::string& w : wheres) names += (names.empty() ? "" : "; ") + w;
    table += "| " + names + " " + outcome + "\n";
  }
  return failures;
}

TEST_F(EveryFileTest, EveryFileTheArchiveKeepsDamagedEveryWay) {
  std::string table;
  const std::string failures = EveryFile(table);
  std::cout << "\n### Как root (повреждения с одинаковым исходом — в одной строке)\n\n" << table << std::flush;
  EXPECT_TRUE(failures.empty()) << failures;
  ExpectTheSameAsAClerk(table, [this](std::string& clerkTable) { return EveryFile(clerkTable); });
}

// The record is changed by one process at a time: four processes raising
// "landed" a hundred times each keep every raise.
TEST_F(HistoryTest, FourProcessesKeepEveryChangeOfTheRecord) {
  using namespace std::chrono_literals;
  const std::string archiveId = random::Base32ID();
  ASSERT_TRUE(recordHeldArchive(root(), kHistoryServer, serverFolder(), archiveId, 0));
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
  EXPECT_EQ((*held)->archiveId, archiveId);
}

// A log of the sets made anew while other processes note sets in it loses
// none of their lines: two processes adding 200 sets each while a third
// damages and remakes the log 100 times.
TEST_F(HistoryTest, ALogMadeAnewLosesNoLineAddedMeanwhile) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(writeLandedLog(root(), kHistoryServer, "archive-id", {}));
  const fs::path log = LogFile();
  ASSERT_FALSE(log.empty());
  testing::Racers racers;
  ASSERT_EQ(racers.Start({{VELTRIN_HISTORY_RACE, "append", root(), kHistoryServer, "archive-id", "200", "1"},
                          {VELTRIN_HISTORY_RACE, "append", root(), kHistoryServer, "archive-id", "200", "1001"},
                          {VELTRIN_HISTORY_RACE, "rebuild", root(), kHistoryServer, "archive-id", "100", log}}),
            "");
  ASSERT_EQ(racers.Await("ready", 60s), "");
  ASSERT_EQ(racers.Go(), "");
  EXPECT_EQ(racers.Await("done", 120s), "");
  EXPECT_EQ(racers.Finish(30s), "");
  auto read = readLandedLog(root(), kHistoryServer, "archive-id");
  ASSERT_TRUE(read && *read);
  std::set<std::string> numbers;
  for (const auto& [id, set] : (*read)->landed) numbers.insert(set.number);
  size_t lost = 0;
  for (int first : {1, 1001}) {
    for (int n = first; n < first + 200; ++n) lost += numbers.contains(std::to_string(n)) ? 0 : 1;
  }
  EXPECT_EQ(lost, 0u) << "of 400 sets noted";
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
