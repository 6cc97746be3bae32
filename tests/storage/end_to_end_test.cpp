// The storage service over the real archive pull and backup engine, against
// the laboratory fakes on loopback TLS.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "archive/archive_folder.hpp"
#include "core/json.hpp"
#include "core/root_place.hpp"
#include "core/temp_dir.hpp"
#include "core/test_mounts.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/storage_peers.hpp"
#include "fakes/test_ca.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/task_xml.hpp"
#include "jobs/tasks.hpp"
#include "net/client.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real archive pull over `http`. The fake knows one device token; the
// profile's own is checked by the device tests.
auto laboratoryPull(const net::Client& http) {
  return fakes::ArchivePullOf(
      [http](const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
        archivepull::Connection c = conn;
        c.Device.Token = std::string(fakes::ArchiveServer::kToken);
        return archivepull::runConnected(ctx, http, c, store, 5min);
      });
}

// The settings of an archive edition that pulls from `server` (host:port)
// with `code`.
std::string archiveSettings(const std::string& server, std::string_view code = fakes::ArchiveServer::kCode) {
  return R"({"archiveEnabled":true,"archiveServer":"https://)" + server + R"(","archiveAccessCode":")" +
         std::string(code) + R"("})";
}

// The scheduled worker's archive module imports a set from the laboratory
// server into the archive folder.
TEST_F(StorageTest, WorkerArchiveImportsFromTheLaboratory) {
  fakes::TestCA ca;
  fakes::ArchiveServer server(ca);
  server.AddSet(fakes::ArchiveServer::Set(7, 1, fakes::PackageSpec{.number = "7", .version = 1, .sourceId = 7}));
  WriteSettings(archiveSettings(server.Address()));
  auto app = MakeApp("archive");
  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())});
  ASSERT_TRUE(http) << http.error().Text();
  app->WithPeers({.archiveRun = laboratoryPull(*http)});

  auto ran = RunWorker(Context::Background(), *app, "archive");
  ASSERT_TRUE(ran) << ran.error().Text();
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "success") << status->message;
  EXPECT_EQ(status->message, "Проверено: 1. Принято новых комплектов: 1.");
  Settings s = *AppTestPeer(*app).readSettings();
  auto store = AppTestPeer(*app).archiveFor(s);
  ASSERT_TRUE(store);
  auto list = store->List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Number, "7");
  EXPECT_EQ(server.AcknowledgedVersion(7), 1);
}

// A backup run of a profile copies the server's tree into its folder.
TEST_F(StorageTest, RunBackupProfileCopiesTheServersTree) {
  fakes::TestCA ca;
  const std::string code(64, 'c');
  fakes::HarbrixServer server(ca, code);
  server.SetFiles({{.path = "docs/a.txt", .content = "alpha"},
                   {.path = "docs/sub/b.txt", .content = "beta"},
                   {.path = "BD/db.dump", .content = "dump"}});
  server.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  const std::string dest = tmp_ / "out";
  WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + server.Address() +
                R"(","outputDir":")" + dest + R"(","accessCode":")" + code + R"("}]})");
  auto app = MakeApp("backup");
  backup::RunEnvironment env;
  env.http = {.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())};
  env.limits.waitTick = 10ms;
  fs::create_directories(tmp_ / "scratch");
  env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp_ / "scratch"});
  app->WithPeers({.backupRun = fakes::BackupEngineOf(
                      [env](const Context& ctx, std::string_view server, const std::string& accessCode,
                            const std::string& destination, const backup::RunOptions& options) {
                        return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
                      })});

  auto [result, err] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.files, 3);
  EXPECT_EQ(testing::TempDir::Read(dest + "/docs/a.txt"), "alpha");
  EXPECT_EQ(testing::TempDir::Read(dest + "/docs/sub/b.txt"), "beta");
  auto status = app->backup().GetBackupProfileStatus("lab");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "success") << status->message;
  EXPECT_EQ(status->message, "Проверено файлов: 3. Загружено: 3.");
  ASSERT_TRUE(status->databaseBackup);
  EXPECT_EQ(status->databaseBackup->status, "fresh");
}

// Root's run writes only where no other user can steer it: a destination
// that is another user's link to a root-only folder, or a folder inside a
// user's own, fails before anything is written or asked of the server.
TEST_F(StorageTest, RootsBackupRunRefusesADestinationAnotherUserSteers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  fakes::TestCA ca;
  const std::string code(64, 'c');
  fakes::HarbrixServer server(ca, code);
  server.SetFiles({{.path = "cron", .content = "* * * * * root sh"}, {.path = "BD/db.dump", .content = "dump"}});
  server.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  const std::string rootOnly = tmp_ / "root-only";
  fs::create_directories(rootOnly);
  chmod(rootOnly.c_str(), 0700);
  const std::string users = tmp_ / "user";
  fs::create_directories(users);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  const std::string shared = tmp_ / "shared";  // every user writes here
  fs::create_directories(shared);
  chmod(shared.c_str(), 01777);
  const std::string link = shared + "/lab-backup";
  fs::create_directory_symlink(rootOnly, link);
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  backup::RunEnvironment env;
  env.http = {.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())};
  env.limits.waitTick = 10ms;
  fs::create_directories(tmp_ / "scratch");
  env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp_ / "scratch"});
  // A name still free when the run checks its destination, taken by the
  // user's link to a root-only folder before root makes it: the folder is
  // made as the settings name it, never where the link led when the path was
  // looked at.
  const std::string racedName = shared + "/lab-new", raced = racedName + "/daily";
  struct Reset {
    ~Reset() { jobs::RootSafeFolderSeam = nullptr; }
  } reset;
  jobs::RootSafeFolderSeam = [&](const std::string& folder) {
    if (folder != racedName) return;
    ASSERT_EQ(::symlink(rootOnly.c_str(), folder.c_str()), 0);
    ASSERT_EQ(lchown(folder.c_str(), 65534, 65534), 0);
  };
  // A user's folder that bindfs shows as root's alone (a FUSE mount of the
  // user's: root's files would land in the user's folder), in a private
  // mount namespace of this test process.
  std::vector<std::pair<std::string, std::string>> cases = {
      {link, "недопустимый каталог копии: " + link + ": ссылку на папку создал другой пользователь"},
      {users + "/inner/out", "недопустимый каталог копии: " + users + ": папку может изменить другой пользователь"},
      {raced, "создание папки резервной копии: " + racedName + ": ссылку на папку создал другой пользователь"},
  };
  const std::string shown = tmp_ / "shown";
  fs::create_directories(shown);
  chmod(shown.c_str(), 0700);
  const bool fuse =
      ::access("/usr/bin/bindfs", X_OK) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      std::system(("/usr/bin/bindfs -u root -g root -p 0700 '" + users + "' '" + shown + "'").c_str()) == 0;
  struct Unmount {
    std::string point;
    bool mounted;
    ~Unmount() {
      if (mounted) ::umount2(point.c_str(), MNT_DETACH);
    }
  } unmount{shown, fuse};
  if (fuse) {
    cases.emplace_back(shown + "/lab",
                       "недопустимый каталог копии: " + shown +
                           ": папка лежит в файловой системе FUSE: владельца и права её файлов показывает "
                           "программа, а не диск");
  } else {
    std::cout << "[ SKIPPED  ] the bindfs folder: no FUSE mount can be made here\n";
  }
  for (const auto& [dest, refusal] : cases) {
    SCOPED_TRACE(dest);
    WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + server.Address() +
                  R"(","outputDir":")" + dest + R"(","accessCode":")" + code + R"("}]})");
    auto app = MakeApp("backup");
    app->WithPeers({.backupRun = fakes::BackupEngineOf(
                        [env](const Context& ctx, std::string_view server, const std::string& accessCode,
                              const std::string& destination, const backup::RunOptions& options) {
                          return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
                        })});
    auto [result, err] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), refusal);
  }
  EXPECT_TRUE(fs::is_empty(rootOnly));
  EXPECT_FALSE(fs::exists(users + "/inner"));
  EXPECT_FALSE(fs::exists(users + "/lab"));
  EXPECT_TRUE(server.Log().empty());
}

// Root's destinations are judged by who controls the file system they lie
// on, not by its kind: root's own NTFS disk (ntfs-3g, a FUSE file system over
// a block device with the kernel's checks), ext4 disk and tmpfs take a real
// backup run and an archive folder; a disk mounted for a user, one a desktop
// user's disk service mounted, one users may mount by the file system table
// and a bindfs view are refused, and nothing is written there.
TEST_F(StorageTest, RootsDestinationsAreJudgedByWhoControlsTheirFileSystem) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  fakes::TestCA ca;
  const std::string code(64, 'c');
  fakes::HarbrixServer server(ca, code);
  server.SetFiles({{.path = "cron", .content = "* * * * * root sh"}, {.path = "BD/db.dump", .content = "dump"}});
  server.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  backup::RunEnvironment env;
  env.http = {.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())};
  env.limits.waitTick = 10ms;
  fs::create_directories(tmp_ / "scratch");
  env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp_ / "scratch"});
  const std::string fuse =
      "папка лежит в файловой системе FUSE: владельца и права её файлов показывает программа, а не диск";
  const std::string userMount = "файловую систему папки подключил или может подключить другой пользователь";
  const std::string other = "папку может изменить другой пользователь";
  struct Row {
    testing::MountKind kind;
    std::string refusal;  // after "<mount point>: ", or "" when root's
  } rows[] = {
      {testing::MountKind::rootsNtfs, ""},        {testing::MountKind::plainNtfs, fuse},
      {testing::MountKind::usersNtfs, other},     {testing::MountKind::desktopMount, userMount},
      {testing::MountKind::fstabUser, userMount}, {testing::MountKind::bindfs, fuse},
      {testing::MountKind::rootsExt4, ""},        {testing::MountKind::rootsTmpfs, ""},
  };
  testing::TestMounts mounts(place.path());
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::MountKindName(row.kind));
    const std::string point = mounts.MakeOrSkip(row.kind);
    if (point.empty()) continue;
    const std::string dest = point + "/lab/daily";
    WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + server.Address() +
                  R"(","outputDir":")" + dest + R"(","accessCode":")" + code + R"("}]})");
    auto app = MakeApp("combined");
    app->WithPeers({.backupRun = fakes::BackupEngineOf(
                        [env](const Context& ctx, std::string_view url, const std::string& accessCode,
                              const std::string& destination, const backup::RunOptions& options) {
                          return backup::RunWithOptions(ctx, url, accessCode, destination, options, env);
                        })});
    auto [result, err] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
    Settings next;
    next.archiveFolder = point + "/archive";
    next.archiveServer = "https://lab.example";
    auto archive = AppTestPeer(*app).prepareArchiveFolderChange(next, Settings{});
    if (row.refusal.empty()) {
      EXPECT_TRUE(err) << err.error().Text();
      EXPECT_TRUE(fs::exists(dest + "/cron"));
      EXPECT_TRUE(archive) << archive.error().Text();
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().Text(), "недопустимый каталог копии: " + point + ": " + row.refusal);
      ASSERT_FALSE(archive);
      EXPECT_NE(archive.error().Text().find(point + ": " + row.refusal), std::string::npos) << archive.error().Text();
      EXPECT_FALSE(fs::exists(point + "/lab"));
      EXPECT_FALSE(fs::exists(point + "/archive"));
    }
  }
}

// Switching a profile's schedule on leaves its task in the stand-in
// scheduled-task tool's store.
TEST_F(StorageTest, ScheduleSwitchReachesTheStandInScheduler) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in's task store is root's";
  const std::string base = tmp_ / "tasks";
  const std::string system = base + "/system", store = base + "/store", temp = base + "/temp";
  for (const std::string& d : {base, system, store, base + "/users", temp}) fs::create_directories(d);
  chmod(tmp_.path().c_str(), 0755);
  chmod(base.c_str(), 0755);
  chmod(store.c_str(), 0700);
  chmod(temp.c_str(), 01777);
  fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
  std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << base << "/users\n";
  chmod((system + "/schtasks.conf").c_str(), 0644);
  const std::string exe = base + "/veltrin-backup";
  std::ofstream(exe) << "#!/bin/sh\n";
  chmod(exe.c_str(), 0755);

  jobs::TaskEnvironment env;
  env.run = jobs::schtasksRunner(system);
  env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  env.currentUserSID = []() -> Result<std::string> { return jobs::userSID(geteuid()); };
  env.tempFolder = temp;
  env.checkRootExecutable = [](const std::string&) { return Status{}; };  // the program is in a temporary folder
  const jobs::TaskScheduler scheduler(env);
  auto m = BackupSchedulesOver(scheduler);

  fs::create_directories(tmp_ / "out");
  WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":"https://lab.example",)"
                R"("outputDir":")" +
                (tmp_ / "out") + R"(","accessCode":")" + std::string(64, 'c') + R"(","scheduleTime":"02:30"}]})");
  auto app = MakeApp("backup");
  app->WithPeers({.backupJobs = m, .program = fakes::ProgramAt(exe)});
  auto on = app->backup().SetBackupProfileBackground(Context::Background(), "lab", true);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_TRUE(on->supported && on->enabled);
  auto spec = jobs::jobSpec("backup-lab", root());
  ASSERT_TRUE(spec);
  const std::string task = store + "/" + spec->name + ".xml";
  ASSERT_TRUE(fs::exists(task));
  auto stored = scheduler.query(Context::Background(), *spec);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Command, exe);
  EXPECT_EQ((*stored)->Args, jobs::workerArguments("backup-lab", root()));
  EXPECT_NE((*stored)->Daily.find("02:30"), std::string::npos) << (*stored)->Daily;

  auto off = app->backup().SetBackupProfileBackground(Context::Background(), "lab", false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(fs::exists(task));
}

// Whatever stands between the program and the laboratory server, the texts
// of the connection check, the backup run and the archive synchronisation
// name the server as the settings show it ("127.0.0.1:<port>") and never the
// address of the request behind it.
TEST_F(StorageTest, ConnectionFailuresNameTheServerAsTheSettingsShowIt) {
  fakes::TestCA ca;
  const std::string code(64, 'c');
  fakes::HarbrixServer harbrix(ca, code);
  fakes::ArchiveServer lab(ca);
  const std::string caFile = ca.WriteCAFile(tmp_.path());
  fakes::ConnectProxy refusing({.refuse_status = 403});
  fakes::ClosedPort closed;
  const std::string silent = "127.0.0.1:" + std::to_string(closed.port());
  auto proxyAt = [](uint16_t port) {
    return net::Proxy{.scheme = net::ProxyScheme::kHttp, .host = "127.0.0.1", .port = port};
  };
  struct Kind {
    std::string name;
    net::ClientOptions options;
    std::string said;  // what the text must say besides the server
    bool namesServer = true;
  };
  const Kind kinds[] = {
      {"untrusted certificate", {.proxyFromEnvironment = false}, "не является доверенным"},
      {"proxy refuses", {.proxy = proxyAt(refusing.port()), .extraCAFile = caFile}, "прокси-сервер не пропустил"},
      {"proxy silent",
       {.proxy = proxyAt(closed.port()), .extraCAFile = caFile},
       "прокси-сервер " + silent + " не отвечает",
       false},
  };
  const std::string dest = tmp_ / "out";
  WriteSettings(R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + harbrix.Address() +
                R"(","outputDir":")" + dest + R"(","accessCode":")" + code +
                R"("}],"archiveEnabled":true,"archiveServer":"https://)" + lab.Address() +
                R"(","archiveAccessCode":")" + std::string(fakes::ArchiveServer::kCode) + R"("})");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto app = MakeApp("combined");
    backup::RunEnvironment env;
    env.http = kind.options;
    env.limits.waitTick = 10ms;
    fs::create_directories(tmp_ / "scratch");
    env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp_ / "scratch"});
    auto http = net::Client::New(kind.options);
    ASSERT_TRUE(http) << http.error().Text();
    app->WithPeers(
        {.archiveRun = laboratoryPull(*http),
         .backupRun =
             fakes::BackupEngineOf([env](const Context& ctx, std::string_view server, const std::string& accessCode,
                                         const std::string& destination, const backup::RunOptions& options) {
               return backup::RunWithOptions(ctx, server, accessCode, destination, options, env);
             }),
         .backupConnection = fakes::BackupConnectionOf(
             [options = kind.options](const Context& ctx, std::string_view server, const std::string& accessCode) {
               return backup::CheckConnection(ctx, server, accessCode, options, {});
             })});

    auto check = app->backup().CheckBackupConnection(Context::Background(), "lab", "", "");
    ASSERT_FALSE(check);
    auto [ran, run] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
    ASSERT_FALSE(run);
    auto [pulled, sync] = app->archive().SyncArchive(Context::Background());
    ASSERT_FALSE(sync);
    const std::pair<std::string, std::string> texts[] = {
        {harbrix.Address(), errors::UserText(check.error())},
        {harbrix.Address(), errors::UserText(run.error())},
        {harbrix.Address(), app->backup().GetBackupProfileStatus("lab")->message},
        {lab.Address(), errors::UserText(sync.error())},
        {lab.Address(), app->GetStatus("archive")->message},
    };
    for (const auto& [server, text] : texts) {
      EXPECT_NE(text.find(kind.said), std::string::npos) << text;
      if (kind.namesServer) {
        EXPECT_NE(text.find(" " + server), std::string::npos) << text;
      }
      EXPECT_EQ(text.find("https://"), std::string::npos) << text;
      EXPECT_EQ(text.find("/api/"), std::string::npos) << text;
    }
  }
}

// An archive server that cannot be reached or refuses the access code is
// named as the settings show it, once, on the synchronisation's failure and
// on the status the page polls, with what to check.
TEST_F(StorageTest, ArchiveConnectionFailuresNameTheServerOnce) {
  fakes::TestCA ca;
  fakes::ArchiveServer lab(ca);
  fakes::ClosedPort closed;
  const std::string closedServer = "127.0.0.1:" + std::to_string(closed.port());
  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())});
  ASSERT_TRUE(http) << http.error().Text();
  const struct {
    std::string name, server, code, said, remedy;
  } cases[] = {
      {"closed port", closedServer, std::string(fakes::ArchiveServer::kCode),
       "не удалось соединиться с сервером архива " + closedServer, "Проверьте адрес Veltrin в настройках архива"},
      {"wrong code", lab.Address(), "another-code",
       "сервер Veltrin " + lab.Address() + " не принял код доступа к архиву или этот компьютер (HTTP 401)",
       "Проверьте код доступа к архиву в настройках. Если код верный, попросите администратора сервера Veltrin "
       "разрешить доступ к архиву этому компьютеру."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(archiveSettings(c.server, c.code));
    auto app = MakeApp("archive");
    app->WithPeers({.archiveRun = laboratoryPull(*http)});
    auto [pulled, sync] = app->archive().SyncArchive(Context::Background());
    ASSERT_FALSE(sync);
    for (const std::string& text : {errors::UserText(sync.error()), app->GetStatus("archive")->message}) {
      EXPECT_NE(text.find(c.said), std::string::npos) << text;
      EXPECT_NE(text.find(c.remedy), std::string::npos) << text;
      size_t named = 0;
      for (size_t at = text.find(c.server); at != std::string::npos; at = text.find(c.server, at + 1)) ++named;
      EXPECT_EQ(named, 1u) << text;
      EXPECT_EQ(text.find("https://"), std::string::npos) << text;
    }
  }
}

// A synchronisation that meets a full disk says on its status what failed
// and where to read more, with the cause readable and the archive folder
// named, not the server's folder inside it.
TEST_F(StorageTest, AFullDiskDuringSyncSaysWhatFailedAndWhereToLook) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  // The profile's own archive folder is a small disk.
  const std::string folder = root() + "/archive";
  fs::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};

  fakes::TestCA ca;
  fakes::ArchiveServer server(ca);
  std::string scan(2 << 20, '\0');
  std::mt19937_64 noise(7);  // does not compress
  for (char& c : scan) c = static_cast<char>(noise());
  server.AddSet(fakes::ArchiveServer::Set(
      7, 1,
      fakes::PackageSpec{.number = "7",
                         .version = 1,
                         .sourceId = 7,
                         .files = {{"protocol.pdf", "%PDF protocol", "", ""}, {"scan.pdf", scan, "", ""}}}));
  WriteSettings(archiveSettings(server.Address()));
  auto app = MakeApp("archive");
  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())});
  ASSERT_TRUE(http) << http.error().Text();
  app->WithPeers({.archiveRun = laboratoryPull(*http)});

  auto [result, err] = app->archive().SyncArchive(Context::Background());
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Failed, 1);
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "warning");
  // The import sees first that the set and the copy it writes cannot both
  // fit, and says how much room they need.
  const std::string where = "\"" + folder +
                            "\": чтобы принять комплект, нужно 5 МиБ свободного места, а свободно 1 МиБ. Освободите "
                            "место на диске или выберите другую папку.";
  EXPECT_EQ(status->message,
            "Проверено: 1. Принято новых комплектов: 0. Требуют внимания: 1. На диске не хватает места для " + where +
                " Список — в разделе «Журналы архива → Синхронизация».");
  ASSERT_EQ(status->problems.size(), 1u);
  auto problem = json::Marshal(status->problems[0]);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(R"("message":"на диске не хватает места для \")" + folder + R"(\": чтобы)"),
            std::string::npos)
      << *problem;
  // The server's folder inside the archive folder is never what people read.
  const std::string serverFolder =
      fs::path(AppTestPeer(*app).archiveFor(*AppTestPeer(*app).readSettings())->Root).filename();
  EXPECT_EQ(serverFolder.size(), 64u);
  EXPECT_EQ(status->message.find(serverFolder), std::string::npos);
  EXPECT_EQ(problem->find(serverFolder), std::string::npos);
}

// A set the archive refuses waits under «Требуют внимания» with the rule it
// broke and the entries named, on the status and in the list of problems.
TEST_F(StorageTest, ARefusedSetIsShownWithWhatToChange) {
  fakes::TestCA ca;
  fakes::ArchiveServer server(ca);
  server.AddSet(fakes::ArchiveServer::Set(
      7, 1,
      fakes::PackageSpec{.number = "П-7",
                         .version = 1,
                         .sourceId = 7,
                         .files = {{"Протокол.pdf", "%PDF a", "", ""}, {"ПРОТОКОЛ.pdf", "%PDF b", "", ""}}}));
  WriteSettings(archiveSettings(server.Address()));
  auto app = MakeApp("archive");
  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())});
  ASSERT_TRUE(http) << http.error().Text();
  app->WithPeers({.archiveRun = laboratoryPull(*http)});

  auto [result, err] = app->archive().SyncArchive(Context::Background());
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Failed, 1);
  // The rule, and the same as the status's sentence begins with it.
  const std::string rest =
      R"(мена "Протокол.pdf" и "ПРОТОКОЛ.pdf" различаются только регистром букв, а на диске получателя комплекта )"
      R"(это один и тот же файл; переименуйте один из них на сервере лаборатории)";
  const std::string rule = "и" + rest;
  auto status = app->GetStatus("archive");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->state, "warning");
  EXPECT_EQ(status->message, "Проверено: 1. Принято новых комплектов: 0. Требуют внимания: 1. И" + rest +
                                 ". Список — в разделе «Журналы архива → Синхронизация».");
  ASSERT_EQ(status->problems.size(), 1u);
  auto problem = json::Marshal(status->problems[0]);
  ASSERT_TRUE(problem);
  auto want = json::Marshal(archivepull::Problem{7, 1, "П-7", rule});
  ASSERT_TRUE(want);
  EXPECT_EQ(*problem, *want);
}

// A set whose record is damaged stops only itself: the synchronisation
// archives the rest, and the status names the damaged set and what to do
// until it is put back, then says the run's own outcome without a new run.
TEST_F(StorageTest, ADamagedSetIsNamedOnTheStatusUntilItIsPutBack) {
  fakes::TestCA ca;
  fakes::ArchiveServer server(ca);
  auto add = [&](int64_t id) {
    server.AddSet(fakes::ArchiveServer::Set(
        id, 1, fakes::PackageSpec{.number = std::to_string(id), .version = 1, .sourceId = id}));
  };
  for (int64_t id : {1, 2, 3}) add(id);
  WriteSettings(archiveSettings(server.Address()));
  auto app = MakeApp("archive");
  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp_.path())});
  ASSERT_TRUE(http) << http.error().Text();
  app->WithPeers({.archiveRun = laboratoryPull(*http)});
  auto store = AppTestPeer(*app).archiveFor(*AppTestPeer(*app).readSettings());
  ASSERT_TRUE(store) << store.error().Text();
  auto sync = [&] {
    auto [result, err] = app->archive().SyncArchive(Context::Background());
    EXPECT_TRUE(err) << err.error().Text();
    return result;
  };
  auto status = [&] {
    auto s = app->GetStatus("archive");
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : JobStatus{};
  };
  auto folder = [&](int64_t id) { return store->Root + "/packages/" + archive::archiveID("", 1, id); };
  auto names = [](const JobStatus& s, const std::string& f) {
    return s.message.find("омплект в папке \"" + f + "\" повреждён") != std::string::npos;
  };
  ASSERT_EQ(sync().Imported, 3);

  // Two records damaged, one more set on the register.
  const std::string two = folder(2) + "/entry.json", three = folder(3) + "/entry.json";
  const std::string keptTwo = veltrin::testing::TempDir::Read(two), keptThree = veltrin::testing::TempDir::Read(three);
  std::ofstream(two, std::ios::trunc) << "{}";
  fs::remove(three);
  add(4);
  auto result = sync();
  EXPECT_EQ(result.Imported, 1);
  EXPECT_EQ(result.Failed, 2);
  EXPECT_TRUE(fs::is_regular_file(folder(4) + "/package.zip"));
  EXPECT_EQ(testing::TempDir::Read(two), "{}");
  EXPECT_FALSE(fs::exists(fs::symlink_status(three)));
  EXPECT_EQ(server.Count("download"), 4u);
  JobStatus s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(names(s, folder(2)) || names(s, folder(3))) << s.message;
  EXPECT_NE(s.message.find("Восстановите эту папку из резервной копии архива"), std::string::npos) << s.message;
  EXPECT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(json::Marshal(s)->find("damagedSets"), std::string::npos);

  // One put back: the other is named; both: the run's outcome, with no run.
  server.ClearLog();
  std::ofstream(two, std::ios::trunc) << keptTwo;
  s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(names(s, folder(3))) << s.message;
  EXPECT_FALSE(names(s, folder(2))) << s.message;
  EXPECT_EQ(s.problems.size(), 1u);
  std::ofstream(three) << keptThree;
  s = status();
  EXPECT_EQ(s.state, "success") << s.message;
  EXPECT_EQ(s.message, "Проверено: 4. Принято новых комплектов: 1.");
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->failed, 0);
  EXPECT_TRUE(s.problems.empty());
  EXPECT_TRUE(server.Log().empty());

  // Beside a row that needs attention of its own, which stays once the
  // damaged set is put back.
  server.AddUnavailable({.id = 5, .version = 1, .number = "5", .reason = "not_archived"});
  std::ofstream(two, std::ios::trunc) << "not JSON";
  result = sync();
  EXPECT_EQ(result.Failed, 2);
  s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_TRUE(names(s, folder(2))) << s.message;
  std::ofstream(two, std::ios::trunc) << keptTwo;
  s = status();
  EXPECT_EQ(s.state, "warning");
  EXPECT_EQ(s.message,
            "Проверено: 5. Принято новых комплектов: 0. Требуют внимания: 1. Протокол ожидает публикации в серверном "
            "архиве. Список — в разделе «Журналы архива → Синхронизация».");
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->failed, 1);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(*json::Marshal(s.problems[0]),
            *json::Marshal(archivepull::Problem{5, 1, "5", "протокол ожидает публикации в серверном архиве"}));
  // The next run settles it: acknowledged now, the status as the run left it.
  sync();
  EXPECT_EQ(server.AcknowledgedVersion(2), 1);
  EXPECT_EQ(status().state, "warning");
}

}  // namespace
}  // namespace veltrin::storage
