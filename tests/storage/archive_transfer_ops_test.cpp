#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "archive/archive_list.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/eventually.hpp"
#include "fakes/storage_peers.hpp"
#include "filelock/filelock.hpp"
#include "storage/job_state.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTransferArchiveOn =
    R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code"})";

// Whether a writer holds or waits for the archive data lock: with writer
// preference a new reader is then refused.
bool writerPresent(archiveDataLock& l) {
  if (!l.try_lock_shared()) return true;
  l.unlock_shared();
  return false;
}

class TransferOpsTest : public StorageTest {
 protected:
  void SetUp() override { WriteSettings(kTransferArchiveOn); }

  // An App whose transfer dialogs (dialogs_) answer `savePath` and
  // `openPath`; each checks that no archive lock is held while it is open.
  std::shared_ptr<App> TransferApp(const std::string& edition = "archive") {
    dialogs_ = std::make_shared<fakes::ArchiveDialogs>();
    auto app = App::New(root(), dialogs_);
    app->WithEdition(edition).WithFolders(Folders());
    App* raw = app.get();
    dialogs_->transferSave = [this, raw](std::string_view suggested) -> Result<std::string> {
      suggested_ = std::string(suggested);
      EXPECT_FALSE(writerPresent(AppTestPeer(*raw).archiveDataMutex()));
      return savePath;
    };
    dialogs_->transferOpen = [this, raw]() -> Result<std::string> {
      EXPECT_FALSE(writerPresent(AppTestPeer(*raw).archiveDataMutex()));
      return openPath;
    };
    return app;
  }

  std::string Import(App& app, const fakes::PackageSpec& spec) {
    auto store = AppTestPeer(app).archiveStore();
    EXPECT_TRUE(store) << store.error().Text();
    const std::string pkg = tmp_ / ("pkg-" + spec.number + ".zip");
    fakes::writePackage(pkg, spec);
    auto e = store->Import(pkg);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }

  std::string savePath, openPath, suggested_;
  std::shared_ptr<fakes::ArchiveDialogs> dialogs_;
};

std::string errorText(const Result<ArchiveTransferResult>& r) { return r ? "no error" : r.error().Text(); }

TEST_F(TransferOpsTest, DialogsAndTheirAbsence) {
  auto app = TransferApp();
  // Cancelled dialogs: an empty result and nothing written.
  for (auto r : {app->archive().ExportArchiveTransfer(), app->archive().ImportArchiveTransfer()}) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->path, "");
    EXPECT_EQ(r->records, 0);
  }
  EXPECT_TRUE(std::regex_match(suggested_, std::regex("Архив-Veltrin-\\d{8}-\\d{6}\\.zip"))) << suggested_;
  EXPECT_FALSE(fs::exists(jobsFolder(root())));

  // A dialog's own failure is returned unchanged.
  dialogs_->transferOpen = [] { return Result<std::string>(Fail("диалог не открылся")); };
  EXPECT_EQ(errorText(app->archive().ImportArchiveTransfer()), "диалог не открылся");

  auto bare = MakeApp("archive");
  EXPECT_EQ(errorText(bare->archive().ExportArchiveTransfer()), "сохранение ZIP доступно в основном окне приложения");
  EXPECT_EQ(errorText(bare->archive().ImportArchiveTransfer()), "открытие ZIP доступно в основном окне приложения");
}

TEST_F(TransferOpsTest, RefusedAfterTheDialog) {
  auto app = TransferApp("combined");  // the archive edition forces the archive on
  savePath = tmp_ / "out.zip";
  openPath = tmp_ / "in.zip";

  for (const char* settings :
       {R"({"archiveEnabled":false,"archiveServer":"https://lab.example"})", R"({"archiveEnabled":true})"}) {
    WriteSettings(settings);
    for (auto r : {app->archive().ExportArchiveTransfer(), app->archive().ImportArchiveTransfer()}) {
      EXPECT_EQ(errorText(r), "сначала включите архив, укажите HTTPS-адрес Veltrin и сохраните настройки") << settings;
    }
  }

  // A synchronisation holds the archive job lock (a second open conflicts
  // within one process as between two).
  WriteSettings(kTransferArchiveOn);
  fs::create_directories(jobsFolder(root()));
  auto held = filelock::Open(jobLockPath(root(), "archive"));
  ASSERT_TRUE(held) << held.error().Text();
  suggested_.clear();
  for (auto r : {app->archive().ExportArchiveTransfer(), app->archive().ImportArchiveTransfer()}) {
    EXPECT_EQ(errorText(r), "идёт синхронизация архива. Повторите перенос после её завершения");
  }
  EXPECT_FALSE(suggested_.empty());  // the dialog came first
  EXPECT_FALSE(fs::exists(savePath));
  (*held)();

  // Every lock was let go on those paths.
  EXPECT_FALSE(writerPresent(AppTestPeer(*app).archiveDataMutex()));
  EXPECT_TRUE(AppTestPeer(*app).openSettingsLock(false));
  EXPECT_TRUE(lockJob(jobLockPath(root(), "archive")));
}

TEST_F(TransferOpsTest, ExportFromOneProfileImportIntoAnother) {
  auto source = TransferApp();
  Import(*source, {.number = "1"});
  Import(*source, {.number = "2", .version = 3});
  savePath = tmp_ / "move.zip";
  auto exported = source->archive().ExportArchiveTransfer();
  ASSERT_TRUE(exported) << exported.error().Text();
  EXPECT_EQ(exported->path, savePath);
  EXPECT_EQ(exported->records, 2);
  EXPECT_EQ(*json::Marshal(*exported), R"({"path":")" + savePath + R"(","records":2})");

  // Another profile on another computer.
  testing::TempDir other;
  fs::create_directories(other / "profile");
  std::ofstream(other / "profile/settings.json") << kTransferArchiveOn;
  auto targetDialogs = std::make_shared<fakes::ArchiveDialogs>();
  targetDialogs->transferOpen = [&]() -> Result<std::string> { return savePath; };
  auto target = App::New(other / "profile", targetDialogs);
  target->WithEdition("archive").WithFolders(Folders("other-pc"));
  auto imported = target->archive().ImportArchiveTransfer();
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->records, 2);

  auto before = source->archive().ListArchive();
  auto after = target->archive().ListArchive();
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->size(), before->size());
  EXPECT_EQ(*json::Marshal(*after), *json::Marshal(*before));
}

// Root saves an issued set, a set issued to a folder and the transfer file
// only into a folder no other user steers: a folder of another user's, one
// open to everyone (as /tmp is) or another user's link to root's folder is
// refused before anything is written; root's own folder takes them.
TEST_F(TransferOpsTest, RootSavesOnlyWhereNoOtherUserSteers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  auto app = TransferApp();
  const std::string id = Import(*app, {.number = "7"});
  const std::string users = tmp_ / "user", shared = tmp_ / "shared", own = tmp_ / "own";
  for (const auto& d : {users, shared, own}) fs::create_directories(d);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  chmod(shared.c_str(), 01777);
  chmod(own.c_str(), 0700);
  const std::string link = shared + "/to-own";
  fs::create_directory_symlink(own, link);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  const std::string refusal = "root сохраняет файлы только в папки, которые не могут изменить другие пользователи: ";
  const std::string kPlaceThatWorks = "Выберите папку, которую можете изменять только вы и администраторы, например ";
  struct Case {
    std::string folder, refused;  // "" when root may save there
  } cases[] = {
      {users, users + ": папку может изменить другой пользователь"},
      {shared, shared + ": путь доступен для записи или открыт посторонним пользователям"},
      {link, link + ": ссылку на папку создал другой пользователь"},
      {own, ""},
  };
  const archive::IssueRequest request{.Recipient = "получатель", .Basis = "основание"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    dialogs_->issuedSet = [&](std::string_view) -> Result<std::string> { return c.folder + "/set.zip"; };
    savePath = c.folder + "/move.zip";
    auto issued = app->archive().ExportArchive(id, request);
    auto toFolder = app->archive().ExportArchiveToDirectory(id, c.folder, request);
    auto transfer = app->archive().ExportArchiveTransfer();
    if (c.refused.empty()) {
      EXPECT_TRUE(issued) << issued.error().Text();
      EXPECT_TRUE(toFolder) << toFolder.error().Text();
      EXPECT_TRUE(transfer) << transfer.error().Text();
      // Written through the folder judged, and said where they lie.
      EXPECT_EQ(issued ? issued->Path : "", c.folder + "/set.zip");
      EXPECT_TRUE(toFolder && toFolder->Path.starts_with(c.folder + "/"));
      EXPECT_EQ(transfer ? transfer->path : "", savePath);
      continue;
    }
    for (const std::string& got : {issued ? "no error" : issued.error().Text(),
                                   toFolder ? "no error" : toFolder.error().Text(), errorText(transfer)}) {
      // The refusal names a place that works.
      EXPECT_TRUE(got.starts_with(refusal + c.refused + ". " + kPlaceThatWorks)) << got;
    }
  }
  EXPECT_TRUE(fs::is_empty(users));
  EXPECT_EQ(fs::directory_iterator(shared)->path(), link);
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(own), fs::directory_iterator()), 3);
}

// An issue holds its dialog open; a transfer then waits for it, and a later
// listing waits behind the transfer.
TEST_F(TransferOpsTest, WritersGoFirstOnceTheDialogCloses) {
  auto app = TransferApp();
  const std::string id = Import(*app, {.number = "7"});
  std::promise<void> dialogOpen, closeDialog;
  auto closed = closeDialog.get_future().share();
  dialogs_->issuedSet = [&](std::string_view) -> Result<std::string> {
    dialogOpen.set_value();
    closed.wait();
    return std::string();
  };
  auto issue = std::async(std::launch::async, [&] {
    return app->archive().ExportArchive(id, {.Recipient = "получатель", .Basis = "основание"});
  });
  dialogOpen.get_future().wait();

  savePath = tmp_ / "move.zip";
  auto transfer = std::async(std::launch::async, [&] { return app->archive().ExportArchiveTransfer(); });
  ASSERT_TRUE(testing::Eventually([&] { return writerPresent(AppTestPeer(*app).archiveDataMutex()); },
                                  "the transfer to queue for the archive data lock"));
  auto listing = std::async(std::launch::async, [&] {
    auto r = app->archive().ListArchive();
    return std::make_pair(r.has_value(), fs::exists(savePath));  // the transfer's ZIP is there already
  });
  EXPECT_EQ(transfer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);

  closeDialog.set_value();
  ASSERT_EQ(issue.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(20s), std::future_status::ready);
  auto issued = issue.get();
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->Path, "");
  auto moved = transfer.get();
  ASSERT_TRUE(moved) << moved.error().Text();
  auto [listed, zipThere] = listing.get();
  EXPECT_TRUE(listed);
  EXPECT_TRUE(zipThere);
}

// The transfer reads the settings under settings.lock without mu, so a save
// that holds mu while it waits for settings.lock cannot deadlock with it.
TEST_F(TransferOpsTest, TransferAndSaveTogetherBothFinish) {
  auto app = TransferApp();
  Import(*app, {.number = "1"});
  savePath = tmp_ / "move.zip";
  auto stored = app->GetSettings();
  ASSERT_TRUE(stored) << stored.error().Text();

  auto gate = AppTestPeer(*app).openSettingsLock(false);  // both wait for it
  ASSERT_TRUE(gate) << gate.error().Text();
  auto transfer = std::async(std::launch::async, [&] { return app->archive().ExportArchiveTransfer(); });
  ASSERT_TRUE(testing::Eventually([&] { return writerPresent(AppTestPeer(*app).archiveDataMutex()); },
                                  "the transfer to queue for the archive data lock"));
  auto save = std::async(std::launch::async, [&] { return app->SaveSettings(*stored); });
  ASSERT_TRUE(testing::Eventually(
      [&] {
        if (!AppTestPeer(*app).settingsMutex().TryLock()) return true;  // the save holds mu and waits for settings.lock
        AppTestPeer(*app).settingsMutex().Unlock();
        return false;
      },
      "the save to hold mu"));
  (*gate)();

  ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(save.wait_for(20s), std::future_status::ready);
  auto moved = transfer.get();
  EXPECT_TRUE(moved) << moved.error().Text();
  auto saved = save.get();
  EXPECT_TRUE(saved) << saved.error().Text();
}

}  // namespace
}  // namespace veltrin::storage
