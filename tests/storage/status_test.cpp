/*
 * Checks the status an App reports for its backup and archive modules, and what happens when the
 * archive folder is opened. The fixture writes settings.json, and the tests compare the state and
 * message that come back. For backup, job state and progress files are planted under root(), or a
 * forked child runs a job, so the answer has to come from what is on disk. A stored job state
 * carries a scope made from server and folder, which ties it to one connection.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backup/progress.hpp"
#include "fakes/eventually.hpp"
#include "fakes/storage_peers.hpp"
#include "storage/job_state.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// "default" has server, folder and access code and so counts as ready; "night" has an empty folder
// and no code, which gives the unconfigured case.
const std::string kProfileSettings = R"({"backupProfiles": [
  {"id": "default", "serverUrl": "https://lab.example", "outputDir": "/backups", "accessCode": "c0de"},
  {"id": "night", "serverUrl": "https://lab.example", "outputDir": ""}]})";

class StatusTest : public StorageTest {
 protected:
  void SetUp() override { WriteSettings(kProfileSettings); }
  // Server and folder must equal those of the "default" profile for a planted state to count as
  // its own.
  static Settings scope(const std::string& server, const std::string& folder) {
    Settings s;
    s.backupServer = server;
    s.backupDestination = folder;
    return s;
  }
};

// One App serves all the steps while the state file changes under it, so each GetStatus has to
// reflect the file as it is at that moment.
TEST_F(StatusTest, BackupProfiles) {
  auto app = MakeApp("backup");
  auto ready = app->GetStatus("backup");
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->message, "Резервное копирование готово к запуску");

  auto night = app->backup().GetBackupProfileStatus("night");
  ASSERT_TRUE(night);
  EXPECT_EQ(night->state, "unconfigured");
  EXPECT_EQ(night->message, "Сохраните ключ установки Harbrix в настройках сервера");
  EXPECT_TRUE(errors::Is(app->backup().GetBackupProfileStatus("gone").error(), errBackupProfileNotFound));

  // A success written for another folder counts as absent.
  jobState other;
  other.status.state = "success";
  other.status.updatedAt = "2026-01-01T00:00:00+03:00";
  // Only the folder differs, "/elsewhere" against the configured "/backups", and that is enough
  // for the success to be ignored and the state to stay "ready".
  ASSERT_TRUE(finishJobWithState(root(), "backup", scope("https://lab.example", "/elsewhere"), other, std::nullopt));
  EXPECT_EQ(app->GetStatus("backup")->state, "ready");

  // One of this connection in the older form reports its time as the last success.
  ASSERT_TRUE(
      writeJSONFile(jobStatePath(root(), "backup"),
                    jobState{.status = {.state = "success", .message = "ok", .updatedAt = "2026-01-02T00:00:00Z"},
                             .scope = jobScope("backup", scope("https://lab.example", "/backups"))},
                    true));
  // The planted state leaves lastSuccessAt unset, so the value expected below can only come from
  // updatedAt.
  auto older = app->GetStatus("backup");
  EXPECT_EQ(older->state, "success");
  EXPECT_EQ(older->lastSuccessAt, "2026-01-02T00:00:00Z");

  // A run that ended without its result, its progress file left behind.
  jobState running;
  // This state goes straight into the file without beginJobWithState, so no running job stands
  // behind the word "running", and the status must turn it into an error.
  running.status.state = "running";
  running.scope = jobScope("backup", scope("https://lab.example", "/backups"));
  running.runId = "RUN1";
  ASSERT_TRUE(writeJSONFile(jobStatePath(root(), "backup"), running, true));
  // The progress path includes the run id, so it has to match the runId stored in the state; the
  // status call that finds the run interrupted also removes this file.
  const std::string progress = jobProgressPath(root(), "backup", "RUN1");
  ASSERT_TRUE(writeJSONFile(progress, backup::Progress{.stage = "packs"}, false));
  auto interrupted = app->GetStatus("backup");
  EXPECT_EQ(interrupted->state, "error");
  EXPECT_EQ(interrupted->message, kInterruptedRun);
  EXPECT_FALSE(fs::exists(progress));

  EXPECT_EQ(MakeApp("archive")->GetStatus("backup")->state, "disabled");
  EXPECT_EQ(app->GetStatus("x").error().Text(), "неизвестный модуль");
}

TEST_F(StatusTest, LiveProgressOfAnotherProcess) {
  auto app = MakeApp("backup");
  // The child sends one byte through "ready" once it holds the job and has published; "release"
  // never carries data, and closing it tells the child to finish.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The job has to belong to another process than the one asking for its status. The child leaves
  // only through _exit, so it never runs the fixture's cleanup or the remaining tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    // While the child kept its own copy of this write end, its read below would never see end of
    // file.
    close(release[1]);
    // The result stays in scope until _exit, so the job remains held for as long as the parent
    // polls.
    auto lock =
        beginJobWithState(root(), "backup", scope("https://lab.example", "/backups"), jobState{.runId = "LIVE"});
    if (!lock) _exit(1);
    auto writer = publishJobProgress<backup::Progress>(jobProgressPath(root(), "backup", "LIVE"));
    writer.publish(backup::Progress{.stage = "packs", .pack = 2, .packs = 5});
    if (write(ready[1], "x", 1) != 1) _exit(2);
    char c;
    // Blocks until the parent closes its write end, when read returns 0.
    while (read(release[0], &c, 1) > 0) {}
    writer.stop();
    _exit(0);
  }
  // With this copy closed, a child that exits early leaves no writer, so the read below returns 0
  // and the test fails instead of hanging.
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The writer writes within a second of the report; wait for it.
  std::optional<backup::Progress> seen;
  std::string other;  // a status that is not the running job's
  auto waited = testing::Eventually(
      [&] {
        auto s = app->GetStatus("backup");
        // An error or a state other than "running" will not turn into progress, so polling ends at
        // once and "other" keeps the reason for the assertion below.
        if (!s || s->state != "running") {
          other = s ? "state " + s->state : s.error().Text();
          return true;
        }
        seen = s->backupProgress;
        return seen.has_value();
      },
      "the running job's progress", testing::kEventuallyLimit, std::chrono::milliseconds(50));
  // The child is released and reaped before any assertion on the result, because a failed ASSERT
  // returns from the test and would leave the child blocked.
  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(waited);
  ASSERT_EQ(other, "");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->stage, "packs");
  EXPECT_EQ(seen->pack, 2);
}

TEST_F(StatusTest, Archive) {
  WriteSettings(R"({"archiveServer": "https://lab.example", "archiveAccessCode": "code"})");
  auto app = MakeApp("archive");
  auto ready = app->GetStatus("archive");
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->message, "Локальный архив доступен");
  EXPECT_EQ(MakeApp("backup")->GetStatus("archive")->state, "disabled");

  // Without the access code the same App asks for address and code, so the changed settings take
  // effect without building a new one.
  WriteSettings(R"({"archiveServer": "https://lab.example"})");
  EXPECT_EQ(app->GetStatus("archive")->message, "Укажите адрес и код доступа к архиву");

  // A chosen folder without its marker.
  WriteSettings(R"({"archiveFolder": ")" + tmp_.path() + R"("})");
  auto broken = app->GetStatus("archive");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->state, "error");
  // rfind with position 0 is a prefix test: it returns 0 on a match and npos otherwise, so the
  // rest of the message stays free.
  EXPECT_EQ(
      broken->message.rfind("выбранная папка архива недоступна или её принадлежность профилю не подтверждена: \"" +
                                tmp_.path() + "\". Верните папку",
                            0),
      0u)
      << broken->message;
}

TEST_F(StatusTest, OpenArchiveFolder) {
  // Declared before the App because the file manager's lambda keeps a reference to it.
  std::vector<std::string> opened;
  auto app = MakeApp("archive");
  app->WithPeers({.fileManager = fakes::FileManagerOf([&](const std::string& path) -> Status {
                    opened.push_back(path);
                    return {};
                  })});
  // No access code is given: the server address alone is enough to open the folder.
  WriteSettings(R"({"archiveServer": "https://lab.example"})");
  ASSERT_TRUE(app->archive().OpenArchiveFolder());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(root() + "/archive/"));
  EXPECT_TRUE(fs::is_directory(opened[0]));

  app->WithPeers(
      {.fileManager = fakes::FileManagerOf([](const std::string&) -> Status { return Fail("no handler"); })});
  EXPECT_EQ(app->archive().OpenArchiveFolder().error().Text(), "не удалось открыть папку архива: no handler");
  EXPECT_EQ(MakeApp("backup")->archive().OpenArchiveFolder().error().Text(),
            "электронный архив доступен в программе Veltrin Архив");
  // The settings that suffice in the archive edition do not in the combined one, where the archive
  // must also be switched on.
  EXPECT_EQ(MakeApp("combined")->archive().OpenArchiveFolder().error().Text(),
            "сначала включите электронный архив и сохраните настройки");

  // The server folder's name taken by a file.
  fs::remove_all(opened[0]);
  // Rebuilds the same path relative to the temporary folder, since root() is its "profile"
  // subfolder, and puts a plain file where the directory was.
  tmp_.Write("profile/archive/" + fs::path(opened[0]).filename().string(), "x");
  EXPECT_EQ(app->archive().OpenArchiveFolder().error().Text(), "папка архива сервера должна быть обычным каталогом");
}

}  // namespace
}  // namespace veltrin::storage
