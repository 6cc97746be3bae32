// Every failure the laboratory fakes and the scheduled-task tool can make,
// through each operation of the storage service that meets them, read the
// way people read it (the call's shown text and the status the page polls):
// no text carries a library's English, an exit code, a system's name or the
// program's internals (tests/fakes/shown_text_marks.hpp); each names the
// server it concerns and says what to do. The texts are printed as a table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "archivepull/archivepull_run.hpp"
#include "backup/backup_run.hpp"
#include "backup/harbrix_client.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/shown_text_marks.hpp"
#include "fakes/storage_peers.hpp"
#include "fakes/test_ca.hpp"
#include "jobs/tasks.hpp"
#include "net/client.hpp"
#include "storage/seams.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a peer can do wrong, as the fakes make it.
enum class Fault {
  closedPort,
  silent,
  status401,
  status403,
  proxy407,
  status500,
  status502,
  status503,
  badCertificate,
  cutConnection,
  badBody
};

// One row of the laboratory sweep. Only `status` shapes a queued reply; `name` goes into the test
// trace and the printed table. The scheduler test builds its own row just for the name, since
// Sweep::check reads nothing else from it.
struct FaultRow {
  Fault fault;
  const char* name;
  int status;  // the reply's status for the status rows
};

// A zero status means the fault is not a plain status reply. Three of these rows queue nothing on
// the fakes at all: the closed port comes from the address, the 407 from the client's proxy, the
// untrusted certificate from leaving out the extra CA.
constexpr FaultRow kFaults[] = {
    {Fault::closedPort, "closed port", 0},
    {Fault::silent, "silent server", 0},
    {Fault::status401, "HTTP 401", 401},
    {Fault::status403, "HTTP 403", 403},
    {Fault::proxy407, "proxy wants credentials (407)", 0},
    {Fault::status500, "HTTP 500", 500},
    {Fault::status502, "HTTP 502", 502},
    {Fault::status503, "HTTP 503", 503},
    {Fault::badCertificate, "untrusted certificate", 0},
    {Fault::cutConnection, "connection cut", 0},
    {Fault::badBody, "bad body", 0},
};

// The words that tell people what to do.
bool saysWhatToDo(const std::string& text) {
  // The search is byte for byte with no case folding, so a verb counts only in a form listed here;
  // a remedy worded with a new verb needs its form added. One match is enough.
  for (const char* verb : {"Проверьте", "проверьте", "Повторите", "повторите", "Попросите", "попросите", "Выберите",
                           "выберите", "сообщите", "Сообщите", "Включите", "Обновите", "закройте", "Закройте"}) {
    if (text.find(verb) != std::string::npos) return true;
  }
  return false;
}

// One shown text held against the marks, the server it must name and a
// remedy; a table row for the report.
struct Sweep {
  std::string table;
  // Uses EXPECT only, so a bad text is reported and its row still reaches the table. An empty
  // `server` skips the naming check, for operations that concern no server. `waited` asks for a
  // stated time and belongs to the faults that end by timeout.
  void check(const std::string& operation, const FaultRow& f, const std::string& where, const std::string& text,
             const std::string& server, bool waited) {
    SCOPED_TRACE(operation + ", " + f.name + ", " + where);
    EXPECT_EQ(testing::MarksIn(text), "") << text;
    if (!server.empty()) {
      EXPECT_NE(text.find(server), std::string::npos) << "names no server: " << text;
    }
    if (waited) {
      // The spaces on both sides keep the preposition from matching inside a longer word.
      EXPECT_TRUE(text.find(" за ") != std::string::npos) << "says no time waited: " << text;
    }
    EXPECT_TRUE(saysWhatToDo(text)) << "says nothing to do: " << text;
    table += "| " + operation + " | " + f.name + " | " + where + " | " + text + " |\n";
  }
};

class FailureTextsTest : public StorageTest {};

TEST_F(FailureTextsTest, LaboratoryFailuresSayWhatFailedWhereAndWhatToDo) {
  fakes::TestCA ca;
  // The same code goes to the fake server and into the profile, so the access code is right in
  // each row and the failure comes from the row's own fault.
  const std::string code(64, 'c');
  const std::string caFile = ca.WriteCAFile(tmp_.path());
  fakes::ClosedPort closed;
  // The proxy demands a user and password, while the client options below give it neither; that is
  // what makes the 407.
  fakes::ConnectProxy wantsAuth({.username = "u", .password = "p"});
  const std::string closedServer = "127.0.0.1:" + std::to_string(closed.port());
  const std::string dest = tmp_ / "out";
  Sweep sweep;

  for (const FaultRow& f : kFaults) {
    // Fresh fakes each time: a held-back reply never meets the next row.
    fakes::HarbrixServer harbrix(ca, code);
    harbrix.SetFiles({{.path = "a.txt", .content = "alpha"}});
    fakes::ArchiveServer lab(ca);
    // The proxy settings of the machine running the test are ignored, as they could reroute a row
    // and change its failure.
    net::ClientOptions options{.proxyFromEnvironment = false, .extraCAFile = caFile};
    // Without the test CA the client has no reason to trust the fakes' certificates. This and the
    // proxy below must be set before `options` is handed to the clients further down.
    if (f.fault == Fault::badCertificate) options.extraCAFile.clear();
    if (f.fault == Fault::proxy407) {
      options.proxy = net::Proxy{.scheme = net::ProxyScheme::kHttp, .host = "127.0.0.1", .port = wantsAuth.port()};
    }
    // Each fake has its own fault type, so the type is taken from what its Drop() returns and the
    // unnamed argument serves only to pick the server. An empty result means nothing is to be
    // queued: HTTP 503 gives Status(503), while the closed port, with status 0, gives nullopt.
    auto faultOf = [&]<typename Server>(Server&) {
      using F = decltype(Server::Drop());
      switch (f.fault) {
        // The reply is held for 3 s against call limits of 400 ms, so the client gives up first.
        // Raising those limits past 3 s would turn this row into a slow success.
        case Fault::silent: return std::optional<F>(Server::Delay(3s));
        case Fault::cutConnection: return std::optional<F>(Server::Drop());
        case Fault::badBody: return std::optional<F>(Server::Body("not json"));
        default: return f.status ? std::optional<F>(Server::Status(f.status)) : std::nullopt;
      }
    };
    if (auto fault = faultOf(lab)) lab.Queue("heartbeat", std::move(*fault));
    // Both actions get the fault, because the row drives two backup operations, the connection
    // check and the run, against this one server.
    for (const char* action : {"check", "getList"}) {
      if (auto fault = faultOf(harbrix)) harbrix.Queue(action, std::move(*fault));
    }
    const std::string labServer = f.fault == Fault::closedPort ? closedServer : lab.Address();
    const std::string harbrixServer = f.fault == Fault::closedPort ? closedServer : harbrix.Address();
    WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + harbrixServer +
                  R"(","outputDir":")" + dest + R"(","accessCode":")" + code +
                  R"("}],"archiveEnabled":true,"archiveServer":"https://)" + labServer + R"(","archiveAccessCode":")" +
                  std::string(fakes::ArchiveServer::kCode) + R"("})");
    auto app = MakeApp("combined");
    backup::RunEnvironment env;
    env.http = options;
    env.limits.waitTick = 10ms;
    env.limits.json = 400ms;
    fs::create_directories(tmp_ / "scratch");
    env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp_ / "scratch"});
    auto http = net::Client::New(options);
    // Must stop here on failure, since the client is dereferenced for the capture below.
    ASSERT_TRUE(http) << http.error().Text();
    archivepull::runSeams seams;
    seams.limits = archivepull::callLimits{.device = 400ms};
    // The peers run the real pull, backup and check code with this row's options and short limits.
    // The lambdas capture by value, so they don't depend on the loop's locals.
    app->WithPeers({.archiveRun = fakes::ArchivePullOf([http = *http, seams](const Context& ctx,
                                                                             const archivepull::Connection& conn,
                                                                             const archive::Store& store) {
                      // The connection arrives const, so the token is set on a copy.
                      archivepull::Connection c = conn;
                      c.Device.Token = std::string(fakes::ArchiveServer::kToken);
                      return archivepull::runConnected(ctx, http, c, store, 5min, seams);
                    }),
                    .backupRun = fakes::BackupEngineOf(
                        [env](const Context& ctx, std::string_view server, const std::string& accessCode,
                              const std::string& destination, const backup::RunOptions& options) {
                          return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
                        }),
                    .backupConnection = fakes::BackupConnectionOf(
                        [options](const Context& ctx, std::string_view server, const std::string& accessCode) {
                          return backup::CheckConnection(ctx, server, accessCode, options, {.check = 400ms});
                        })});
    const bool waited = f.fault == Fault::silent;
    const std::string& labNamed = labServer;
    const std::string& harbrixNamed = harbrixServer;

    auto [pulled, sync] = app->archive().SyncArchive(Context::Background());
    // An ASSERT, here and for the calls below, because error() is read next and exists only on
    // failure.
    ASSERT_FALSE(sync) << f.name;
    sweep.check("archive sync", f, "call", errors::UserText(sync.error()), labNamed, waited);
    // Read after the call, so the polled status is the one this failed sync left behind.
    sweep.check("archive sync", f, "status", app->GetStatus("archive")->message, labNamed, waited);

    auto check = app->backup().CheckBackupConnection(Context::Background(), "lab", "", "");
    ASSERT_FALSE(check) << f.name;
    sweep.check("backup connection check", f, "call", errors::UserText(check.error()), harbrixNamed, waited);
    auto [ran, run] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
    ASSERT_FALSE(run) << f.name;
    sweep.check("backup run", f, "call", errors::UserText(run.error()), harbrixNamed, waited);
    sweep.check("backup run", f, "status", app->backup().GetBackupProfileStatus("lab")->message, harbrixNamed, waited);
  }
  // Eleven faults with five checks each give 55 rows. A failed ASSERT above leaves the test before
  // this line, and then no table is printed.
  std::cout << "| operation | failure | where | text |\n|---|---|---|---|\n" << sweep.table;
}

// The schedule's check and change, the card's query among them, with the
// scheduler's tool failing every way it can: its configuration refused (its
// own English), missing, and silent.
TEST_F(FailureTextsTest, SchedulerFailuresSayWhatToDo) {
  const std::string base = tmp_ / "tasks";
  const std::string system = base + "/system", store = base + "/store", temp = base + "/temp";
  for (const std::string& d : {base, system, store, base + "/users", temp}) fs::create_directories(d);
  // Modes are set explicitly because create_directories and file streams obey the umask, which
  // would make them differ between machines.
  chmod(tmp_.path().c_str(), 0755);
  chmod(base.c_str(), 0755);
  chmod(store.c_str(), 0700);
  chmod(temp.c_str(), 01777);
  const std::string exe = base + "/veltrin-backup";
  std::ofstream(exe) << "#!/bin/sh\n";
  chmod(exe.c_str(), 0755);
  fs::create_directories(tmp_ / "out");
  WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":"https://lab.example",)"
                R"("outputDir":")" +
                (tmp_ / "out") + R"(","accessCode":")" + std::string(64, 'c') + R"(","scheduleTime":"02:30"}]})");

  // `missing` has no branch in the loop: removing the previous row's files is all it takes.
  enum class Tool { openConfiguration, missing, silent };
  const struct {
    Tool tool;
    const char* name;
  } rows[] = {
      {Tool::openConfiguration, "the tool refuses its configuration"},
      {Tool::missing, "the tool is missing"},
      {Tool::silent, "the tool never answers"},
  };
  Sweep sweep;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left; removing an absent file is no error, so the first row
    // passes too.
    fs::remove(system + "/schtasks.exe");
    fs::remove(system + "/schtasks.conf");
    if (row.tool == Tool::openConfiguration) {
      fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
      std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << base << "/users\n";
      // Writable by everyone, which is what the tool refuses. The chmod is needed because a usual
      // umask strips those write bits when the file is created.
      chmod((system + "/schtasks.conf").c_str(), 0666);
    } else if (row.tool == Tool::silent) {
      // `exec` replaces the shell with sleep, so ending the process ends the sleep as well and
      // leaves no child behind.
      std::ofstream(system + "/schtasks.exe") << "#!/bin/sh\nexec sleep 120\n";
      chmod((system + "/schtasks.exe").c_str(), 0755);
    }
    jobs::TaskEnvironment env;
    // The runner looks in the folder prepared above, so each row meets its own tool or none.
    env.run = jobs::schtasksRunner(system);
    env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
    env.currentUserSID = []() -> Result<std::string> { return jobs::userSID(geteuid()); };
    env.tempFolder = temp;
    env.checkRootExecutable = [](const std::string&) { return Status{}; };
    auto app = MakeApp("backup");
    app->WithPeers({.backupJobs = BackupSchedulesOver(jobs::TaskScheduler(env)), .program = fakes::ProgramAt(exe)});
    const FaultRow f{Fault::closedPort, row.name, 0};

    auto query = app->backup().GetBackupProfileBackground(Context::Background(), "lab");
    ASSERT_FALSE(query);
    // No server name is expected, as the failure lies in the local tool.
    sweep.check("schedule check", f, "card's query", errors::UserText(query.error()), "", row.tool == Tool::silent);
    if (row.tool == Tool::silent) continue;  // a change waits 25 s for the same silence
    auto change = app->backup().SetBackupProfileBackground(Context::Background(), "lab", true);
    ASSERT_FALSE(change);
    // `waited` is false because the silent row never gets here. The table thus has five rows: two
    // for each of the first two tools and one for the silent one.
    sweep.check("schedule change", f, "call", errors::UserText(change.error()), "", false);
  }
  std::cout << "| operation | failure | where | text |\n|---|---|---|---|\n" << sweep.table;
}

}  // namespace
}  // namespace veltrin::storage
