// A backup run and an archive synchronisation stopped while they wait on the
// laboratory server: through the bound method the page calls, or by the
// program's close. The real engines run against the loopback fakes, which
// hold their answers back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <vector>

#include "fakes/app_test_peer.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/eventually.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/test_ca.hpp"
#include "net/client.hpp"
#include "shell/bindings.hpp"
#include "storage/bindings.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kApp = "veltrin/storage/internal/storage.App.";
constexpr std::chrono::milliseconds kStopBound = 2s;

// A reply the fake never sends: the request is read and left unanswered.
fakes::Reply neverAnswered() {
  return fakes::Reply{.hold = [] { return false; }};
}

// Every path below `dir` (recursively), relative to it.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

bool holdsFilePrefixed(const std::string& dir, std::string_view prefix) {
  for (const auto& name : tree(dir)) {
    if (fs::path(name).filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// The files (not folders) below `dir`.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : tree(dir)) {
    if (!fs::is_directory(fs::path(dir) / name)) out.push_back(name);
  }
  return out;
}

// Descriptors of this process open on files below `dir`, named or not.
int filesOpenUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// How the wait is ended.
enum class ending { stop, close };

class LongWaitStopTest : public StorageTest {
 protected:
  // Calls the bound method `name` as the page does.
  Result<std::string> callBound(const std::string& name, const std::string& args,
                                const Context& ctx = Context::Background()) {
    return bindings_->Call(ctx, std::string(kApp) + name, args);
  }

  // The App's bound methods, as the window dispatches them.
  void Bind(std::shared_ptr<App> app) {
    bindings_ = std::make_unique<shell::Bindings>();
    BindApp(*bindings_, std::move(app));
  }

  std::unique_ptr<shell::Bindings> bindings_;
  fakes::TestCA ca_;
};

// A backup run waiting on the server ends within the bound once stopped (or
// the program closes), says why in its status, leaves no transient file in
// its folder or the scratch folder, and the next run of the profile copies
// the whole tree.
TEST_F(LongWaitStopTest, BackupRunWaitingOnTheServerStops) {
  struct row {
    std::string name;
    std::function<void(fakes::HarbrixServer&)> hold;  // holds the run back
    std::string waitsAt;                              // the action whose arrival means the run waits
    ending how;
  };
  const std::vector<row> rows = {
      {"the list request is never answered",
       [](fakes::HarbrixServer& h) { h.Queue("getList", fakes::HarbrixServer::Raw(neverAnswered())); }, "getList",
       ending::stop},
      {"the server keeps preparing", [](fakes::HarbrixServer& h) { h.SetListPolls(1 << 30); }, "checkList",
       ending::stop},
      // Silent once the session is open: the closing finish that a stopped
      // run still sends is not answered either.
      {"the server falls silent after the list request",
       [](fakes::HarbrixServer& h) {
         h.Queue("checkList", fakes::HarbrixServer::Raw(neverAnswered()));
         h.Queue("finish", fakes::HarbrixServer::Raw(neverAnswered()));
       },
       "checkList", ending::stop},
      // A pack half sent, then nothing: its partial file is in the folder.
      {"a pack download stalls mid-body",
       [](fakes::HarbrixServer& h) {
         h.Queue("getFiles",
                 fakes::HarbrixFault{.edit = [](fakes::Reply& r) { r.fault = fakes::Fault::kStallMidBody; }});
       },
       "getFiles", ending::stop},
      {"the program closes while the server prepares", [](fakes::HarbrixServer& h) { h.SetListPolls(1 << 30); },
       "checkList", ending::close},
      {"the program closes while the list request is unanswered",
       [](fakes::HarbrixServer& h) { h.Queue("getList", fakes::HarbrixServer::Raw(neverAnswered())); }, "getList",
       ending::close},
  };
  const std::string code(64, 'c');
  const std::vector<fakes::HarbrixFile> files = {{.path = "docs/a.txt", .content = std::string(4096, 'a')},
                                                 {.path = "docs/b.txt", .content = "beta"},
                                                 {.path = "BD/db.dump", .content = "dump"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    fakes::HarbrixServer server(ca_, code);
    server.SetFiles(files);
    server.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
    const std::string dest = tmp_ / ("out-" + std::to_string(i));
    const std::string scratch = tmp_ / ("scratch-" + std::to_string(i));
    fs::create_directories(scratch);
    fs::remove_all(root());
    WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + server.Address() +
                  R"(","outputDir":")" + dest + R"(","accessCode":")" + code + R"("}]})");
    auto app = MakeApp("backup");
    backup::RunEnvironment env;
    env.http = {.proxyFromEnvironment = false, .extraCAFile = ca_.WriteCAFile(tmp_.path())};
    env.limits.waitTick = 10ms;
    env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = scratch});
    app->WithPeers({.backupRun = fakes::BackupEngineOf(
                        [env](const Context& ctx, std::string_view srv, const std::string& accessCode,
                              const std::string& destination, const backup::RunOptions& options) {
                          return backup::RunWithOptions(ctx, srv, accessCode, destination, options, env);
                        })});
    Bind(app);
    // A stop with nothing under way does nothing, and is not kept for the
    // run that follows.
    ASSERT_TRUE(callBound("StopBackupProfile", R"(["lab"])"));

    r.hold(server);
    auto [window, closeWindow] = WithCancel(Context::Background());
    auto run =
        std::async(std::launch::async, [&, c = window] { return callBound("RunBackupProfile", R"(["lab",{}])", c); });
    ASSERT_TRUE(testing::Eventually(
        [&] {
          auto actions = server.Actions();
          return std::count(actions.begin(), actions.end(), r.waitsAt) > 0;
        },
        "the run to wait on " + r.waitsAt));
    if (r.waitsAt == "getFiles") {
      ASSERT_TRUE(testing::Eventually([&] { return holdsFilePrefixed(dest, ".veltrin-backup-"); },
                                      "the pack's partial file in the folder"));
    }
    if (r.how == ending::stop) {
      ASSERT_TRUE(callBound("StopBackupProfile", R"(["lab"])"));
    } else {
      closeWindow();
    }
    const auto ended = testing::EndsWithin(
        run, r.how == ending::stop ? "the run after the stop" : "the run after the close", kStopBound);
    if (!ended) {
      ADD_FAILURE() << ended.message();
      server.http().Stop();  // lets the run end before its future goes
      run.wait();
      continue;
    }
    const std::string shown =
        r.how == ending::stop ? "Копирование остановлено вручную"
                              : "Копирование прервано, потому что программа была закрыта. Запустите копирование снова";
    auto reply = run.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(errors::UserText(reply.error()), shown);
    if (auto after = callBound("GetStatus", R"(["archive"])"); after) {
      EXPECT_EQ(after->find("stoppable"), std::string::npos) << *after;
    }
    auto status = app->backup().GetBackupProfileStatus("lab");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->state, "error");
    EXPECT_EQ(status->message, shown);
    EXPECT_FALSE(holdsFilePrefixed(dest, ".veltrin-backup-")) << "a transient file stayed in the folder";
    EXPECT_EQ(tree(scratch), std::vector<std::string>{}) << "the run's scratch files stayed";

    // The next run, the server answering again, copies the whole tree.
    server.SetListPolls(0);
    auto next = callBound("RunBackupProfile", R"(["lab",{}])");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(testing::TempDir::Read(dest + "/docs/a.txt"), files[0].content);
    EXPECT_EQ(testing::TempDir::Read(dest + "/docs/b.txt"), "beta");
    status = app->backup().GetBackupProfileStatus("lab");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "success") << status->message;
  }
}

// A synchronisation waiting on the laboratory server ends within the bound
// once stopped (or the program closes), says why in the archive's status,
// leaves neither a downloaded part nor a set in the archive, and the next
// synchronisation imports the set.
TEST_F(LongWaitStopTest, ArchiveSyncWaitingOnTheServerStops) {
  struct row {
    std::string name;
    std::function<void(fakes::ArchiveServer&)> hold;
    std::string waitsAt;
    ending how;
  };
  const std::vector<row> rows = {
      {"the first heartbeat is never answered",
       [](fakes::ArchiveServer& a) { a.Queue("heartbeat", fakes::ArchiveServer::Raw(neverAnswered())); }, "heartbeat",
       ending::stop},
      {"the register page is never answered",
       [](fakes::ArchiveServer& a) { a.Queue("list", fakes::ArchiveServer::Raw(neverAnswered())); }, "list",
       ending::stop},
      // Half of the set's ZIP arrives, then nothing: its part lies in the
      // temporary folder.
      {"a set's download stalls mid-body",
       [](fakes::ArchiveServer& a) {
         a.Queue("download",
                 fakes::ArchiveFault{.edit = [](fakes::Reply& r) { r.fault = fakes::Fault::kStallMidBody; }});
       },
       "download", ending::stop},
      {"the program closes while the first heartbeat is unanswered",
       [](fakes::ArchiveServer& a) { a.Queue("heartbeat", fakes::ArchiveServer::Raw(neverAnswered())); }, "heartbeat",
       ending::close},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    fakes::ArchiveServer server(ca_);
    server.AddSet(fakes::ArchiveServer::Set(7, 1, fakes::PackageSpec{.number = "7", .version = 1, .sourceId = 7}));
    const std::string scratch = tmp_ / ("scratch-" + std::to_string(i));
    fs::create_directories(scratch);
    fs::remove_all(root());  // a fresh profile and archive for each row
    WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://)" + server.Address() +
                  R"(","archiveAccessCode":")" + std::string(fakes::ArchiveServer::kCode) + R"("})");
    auto app = MakeApp("archive");
    auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca_.WriteCAFile(tmp_.path())});
    ASSERT_TRUE(http) << http.error().Text();
    app->WithPeers({.archiveRun = fakes::ArchivePullOf([http = *http, scratch](const Context& ctx,
                                                                               const archivepull::Connection& conn,
                                                                               const archive::Store& store) {
                      archivepull::Connection c = conn;
                      c.Device.Token = std::string(fakes::ArchiveServer::kToken);
                      return archivepull::runConnected(ctx, http, c, store, 5min, {.tempDir = scratch});
                    })});
    Bind(app);
    ASSERT_TRUE(callBound("StopArchiveSync", "[]"));

    r.hold(server);
    auto [window, closeWindow] = WithCancel(Context::Background());
    auto run = std::async(std::launch::async, [&, c = window] { return callBound("SyncArchive", "[]", c); });
    ASSERT_TRUE(testing::Eventually([&] { return server.Count(r.waitsAt) > 0; },
                                    "the synchronisation to wait on " + r.waitsAt));
    if (r.waitsAt == "download") {
      ASSERT_TRUE(testing::Eventually([&] { return filesOpenUnder(scratch) > 0; },
                                      "the set's partial download open in the temporary folder"));
    }
    if (r.how == ending::stop) {
      // The status tells the window the run is its own to stop, whoever
      // started it in this process.
      auto running = callBound("GetStatus", R"(["archive"])");
      ASSERT_TRUE(running) << running.error().Text();
      EXPECT_NE(running->find(R"("stoppable":true)"), std::string::npos) << *running;
      ASSERT_TRUE(callBound("StopArchiveSync", "[]"));
    } else {
      closeWindow();
    }
    const auto ended = testing::EndsWithin(
        run, r.how == ending::stop ? "the sync after the stop" : "the sync after the close", kStopBound);
    if (!ended) {
      ADD_FAILURE() << ended.message();
      server.http().Stop();
      run.wait();
      continue;
    }
    const std::string shown =
        r.how == ending::stop
            ? "Синхронизация остановлена вручную"
            : "Синхронизация прервана, потому что программа была закрыта. Запустите синхронизацию снова";
    auto reply = run.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(errors::UserText(reply.error()), shown);
    if (auto after = callBound("GetStatus", R"(["archive"])"); after) {
      EXPECT_EQ(after->find("stoppable"), std::string::npos) << *after;
    }
    auto status = app->GetStatus("archive");
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->state, "error");
    EXPECT_EQ(status->message, shown);
    // The download is an unnamed file (or one unlinked at once): what would
    // keep its part is an open descriptor, or a file left by name.
    EXPECT_EQ(filesOpenUnder(scratch), 0) << "the download's part is still open";
    EXPECT_EQ(filesUnder(scratch), std::vector<std::string>{}) << "the download's part stayed";
    Settings s = *AppTestPeer(*app).readSettings();
    auto store = AppTestPeer(*app).archiveFor(s);
    ASSERT_TRUE(store) << store.error().Text();
    auto held = store->List();
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_TRUE(held->empty()) << "a set landed in the archive";
    EXPECT_EQ(server.AcknowledgedVersion(7), 0);

    auto next = callBound("SyncArchive", "[]");
    ASSERT_TRUE(next) << next.error().Text();
    held = store->List();
    ASSERT_TRUE(held) << held.error().Text();
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].Number, "7");
    EXPECT_EQ(server.AcknowledgedVersion(7), 1);
    status = app->GetStatus("archive");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "success") << status->message;
  }
}

}  // namespace
}  // namespace veltrin::storage
