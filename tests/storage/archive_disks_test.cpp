// The archive and the backup do their main jobs on every kind of disk the
// folder rules accept, as root and as a clerk: root's ext4 disk and tmpfs,
// root's NTFS disk through ntfs-3g with permissions and an exFAT disk
// through exfat-fuse (FUSE file systems: renameat2 without flags, no unnamed
// temporary files, and on exFAT no hard links). Each row pulls a set from
// the laboratory fake, issues it, signs its scan, moves the archive out to a
// transfer ZIP and back in, destroys the set, and runs a backup by hand and
// as the scheduled worker does, all in a folder on that disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/root_place.hpp"
#include "core/test_mounts.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/run_stubs.hpp"
#include "fakes/storage_peers.hpp"
#include "fakes/test_ca.hpp"
#include "private_users.hpp"
#include "signature/provider.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
// Named: the unity build joins this file with others of their own kClerk.
namespace disks {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kClerk = 51201;

// A signing tool that writes a signature file of its own.
class standInSigner final : public signature::Provider {
 public:
  Result<signature::CertificateList> Certificates(const Context&) override {
    return signature::CertificateList{.certificates = {{.thumbprint = std::string(40, 'A'), .subject = "Иванов"}}};
  }
  veltrin::Status SignDetached(const Context& ctx, const std::string& data, const std::string& sig,
                               const std::string& thumb) override {
    return SignLong(ctx, data, sig, thumb, "");
  }
  veltrin::Status SignLong(const Context&, const std::string& data, const std::string& sig, const std::string&,
                           const std::string&) override {
    if (!fs::exists(data)) return Fail("no copy of the scan");
    std::ofstream(sig) << "signature of " << fs::path(data).filename().string();
    return {};
  }
  signature::Status Status() override { return {.available = true, .name = "stand-in", .message = ""}; }
  Result<signature::Verification> Verify(const Context&, const std::string&, const std::string&) override {
    return signature::Verification{.state = "valid", .provider = "stand-in"};
  }
  Result<signature::Verification> VerifyLong(const Context& c, const std::string& d, const std::string& s) override {
    return Verify(c, d, s);
  }
  Result<signature::Verification> VerifyOnline(const Context& c, const std::string& d, const std::string& s) override {
    return Verify(c, d, s);
  }
};

std::string text(const Status& s) { return s ? "" : s.error().Text(); }
template <typename T>
std::string text(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// The laboratory's servers, made before any child of the test starts: their
// threads stay in the test process and answer a clerk's child as well.
struct Laboratory {
  Laboratory(const std::string& caFolder) : archive(ca), backup(ca, std::string(64, 'c')) {
    archive.AddSet(fakes::ArchiveServer::Set(
        7, 1,
        fakes::PackageSpec{.number = "7",
                           .version = 1,
                           .sourceId = 7,
                           .files = {{"protocol.pdf", "%PDF protocol", "", ""}, {"scan.pdf", "scan", "scan", ""}}}));
    backup.SetFiles({{.path = "docs/a.txt", .content = "alpha"}, {.path = "BD/db.dump", .content = "dump"}});
    backup.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
    caFile = ca.WriteCAFile(caFolder);
  }
  fakes::TestCA ca;
  fakes::ArchiveServer archive;
  fakes::HarbrixServer backup;
  std::string caFile;
};

// Every main job of the archive and the backup with the archive folder
// `folder/archive` and the backup folder `folder/backup`, for whoever runs
// it, with the profile and key folders under `home`. What failed, one line
// each; "" when all worked.
std::string mainJobs(const Laboratory& lab, const std::string& home, const std::string& folder) {
  std::string out;
  auto fail = [&](const std::string& what, const std::string& why) {
    if (!why.empty()) out += what + ": " + why + "\n";
  };
  const std::string profile = home + "/profile", scratch = home + "/scratch";
  fs::create_directories(profile);
  fs::create_directories(scratch);
  fs::create_directories(home + "/programdata");
  const std::string archiveFolder = folder + "/archive", backupFolder = folder + "/backup";
  auto settings = [&](const std::string& archiveAt) {
    return R"({"archiveEnabled":true,"archiveServer":"https://)" + lab.archive.Address() +
           R"(","archiveAccessCode":")" + std::string(fakes::ArchiveServer::kCode) +
           R"(","archiveSignatureMethod":"local","archiveTspUrl":"http://127.0.0.1:1/tsp","archiveFolder":")" +
           archiveAt + R"(","backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":")" + lab.backup.Address() +
           R"(","outputDir":")" + backupFolder + R"(","accessCode":")" + std::string(64, 'c') + R"("}]})";
  };
  std::ofstream(profile + "/settings.json") << settings(archiveFolder);

  platform::KnownFolders::Environment env;
  env.home = home;
  env.uid = ::getuid();
  env.tmpdir = scratch;
  platform::KnownFolders::MachineFolders machine;
  machine.programData = home + "/programdata";
  const platform::KnownFolders folders(env, machine);
  std::string answer;
  auto dialogs = std::make_shared<fakes::ArchiveDialogs>();
  dialogs->issuedSet = [&](std::string_view) -> Result<std::string> { return answer; };
  dialogs->transferSave = dialogs->issuedSet;
  dialogs->transferOpen = [&]() -> Result<std::string> { return answer; };
  auto app = App::New(profile, dialogs);
  app->WithEdition("combined").WithFolders(folders);

  // The folder is accepted where it is chosen.
  Settings next;
  next.archiveFolder = archiveFolder;
  next.archiveServer = "https://" + lab.archive.Address();
  if (auto judged = AppTestPeer(*app).prepareArchiveFolderChange(next, Settings{}); !judged) {
    return "the archive folder is refused: " + judged.error().Text() + "\n";
  }

  auto http = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = lab.caFile});
  if (!http) return "no client: " + http.error().Text() + "\n";
  backup::RunEnvironment run;
  run.http = {.proxyFromEnvironment = false, .extraCAFile = lab.caFile};
  run.limits.waitTick = 10ms;
  run.folders = folders;
  app->WithPeers(
      {.archiveRun = fakes::ArchivePullOf(
           [client = *http](const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
             archivepull::Connection c = conn;
             c.Device.Token = std::string(fakes::ArchiveServer::kToken);
             return archivepull::runConnected(ctx, client, c, store, 5min);
           }),
       .backupRun = fakes::BackupEngineOf([run](const Context& ctx, std::string_view url, const std::string& accessCode,
                                                const std::string& destination, const backup::RunOptions& options) {
         return backup::RunWithOptions(ctx, url, accessCode, destination, options, run);
       }),
       .signatures = std::make_shared<standInSigner>()});

  // Pull, as the scheduled worker does.
  fail("pull", text(RunWorker(Context::Background(), *app, "archive")));
  if (auto status = app->GetStatus("archive"); !status || status->state != "success") {
    fail("pull", status ? status->message : status.error().Text());
  }
  auto list = app->archive().ListArchive();
  if (!list || list->size() != 1) return out + "the pulled set is not listed: " + text(list) + "\n";
  const std::string id = (*list)[0].ID;

  // Issue into a folder on the same disk, and confirm it.
  fs::create_directories(folder + "/issued");
  answer = folder + "/issued/set.zip";
  auto issued = app->archive().ExportArchive(id, {.Recipient = "получатель", .Basis = "основание"});
  fail("issue", text(issued));
  if (issued) fail("confirm the issue", text(app->archive().ConfirmArchiveIssue(issued->IssueID)));
  if (!fs::exists(answer)) fail("issue", "no issued ZIP");

  // Sign the scan.
  auto signedScan =
      app->archive().SignArchiveScan(Context::Background(), id, "scan.pdf", {.thumbprint = std::string(40, 'A')});
  fail("sign", text(signedScan));

  // Out to a transfer ZIP, and in to the archive of a second profile on
  // the same disk, whose server folder is there already, empty: the
  // restored tree takes its place.
  answer = folder + "/move.zip";
  auto moved = app->archive().ExportArchiveTransfer();
  fail("transfer out", text(moved));
  fs::create_directories(home + "/profile-2");
  std::ofstream(home + "/profile-2/settings.json") << settings(folder + "/archive-2");
  auto second = App::New(home + "/profile-2", dialogs);
  second->WithEdition("archive").WithFolders(folders);
  next.archiveFolder = folder + "/archive-2";
  fail("the second archive", text(AppTestPeer(*second).prepareArchiveFolderChange(next, Settings{})));
  fail("the second archive", text(second->archive().ListArchive()));
  if (auto store = AppTestPeer(*second).archiveStore(); !store) {
    fail("the second archive", store.error().Text());
  } else if (std::error_code ec; !fs::create_directory(store->Root, ec) || ec) {
    fail("the second archive", "no empty server folder for the transfer to take the place of");
  } else {
    fs::permissions(store->Root, fs::perms::owner_all, ec);
  }
  auto back = second->archive().ImportArchiveTransfer();
  fail("transfer in", text(back));
  if (back && moved && back->records != moved->records) fail("transfer in", "records differ");
  if (auto there = second->archive().ListArchive(); !there || there->size() != 1) {
    fail("transfer in", "the set is not listed in the second archive");
  }

  // Destroy the set once its time is over.
  const auto f = Moment::Now().Local().Add(-24h).Civil();
  const std::string yesterday = fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
  const auto t = Moment::Now().Local().Civil();
  const std::string today = fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
  fail("retention", text(app->archive().SetArchiveRetention(id, {yesterday, "Истёк срок хранения"})));
  fail("destroy", text(app->archive().DestroyArchive(id, {"А-1", today, "Истёк срок хранения", "7"})));
  if (auto after = app->archive().ListArchive(); !after || !after->empty()) fail("destroy", "the set is listed");

  // A backup run by hand, and the scheduled worker's.
  auto [result, ran] = app->backup().RunBackupProfile(Context::Background(), "lab", {});
  fail("backup run", text(ran));
  if (ran && result.files != 2) fail("backup run", "files: " + std::to_string(result.files));
  std::ifstream copied(backupFolder + "/docs/a.txt");
  if (std::string got((std::istreambuf_iterator<char>(copied)), {}); got != "alpha") fail("backup run", got);
  fail("scheduled backup", text(RunWorker(Context::Background(), *app, "backup")));
  if (auto status = app->backup().GetBackupProfileStatus("lab"); !status || status->state != "success") {
    fail("scheduled backup", status ? status->message : status.error().Text());
  }
  return out;
}

class DisksTest : public StorageTest {};

TEST_F(DisksTest, ArchiveAndBackupWorkOnEveryDiskTheyAccept) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  Laboratory lab(place.path());
  ::chmod(lab.caFile.c_str(), 0644);
  fs::create_directories(place / "accounts");
  testing::PrivateUsers users(place / "accounts", {{"clerk", kClerk, kClerk}}, {{"clerk", kClerk, {}}});
  const testing::MountKind kinds[] = {testing::MountKind::rootsExt4, testing::MountKind::rootsTmpfs,
                                      testing::MountKind::rootsNtfs, testing::MountKind::rootsExfat,
                                      testing::MountKind::rootsVfat};
  testing::TestMounts mounts(place.path());
  int ran = 0;
  for (const testing::MountKind kind : kinds) {
    const std::string point = mounts.MakeOrSkip(kind);
    if (point.empty()) continue;
    ++ran;
    {
      SCOPED_TRACE(std::string("root, ") + testing::MountKindName(kind));
      EXPECT_EQ(mainJobs(lab, place / ("root-" + std::to_string(ran)), point + "/root"), "");
    }
    {
      // The clerk's own folder there: chown where the disk keeps owners,
      // else the disk shows the clerk as the owner of all (exFAT).
      SCOPED_TRACE(std::string("a clerk, ") + testing::MountKindName(kind));
      if (kind == testing::MountKind::rootsVfat) continue;  // root's row shows what FAT does
      const std::string clerkPoint =
          kind == testing::MountKind::rootsExfat ? mounts.MakeOrSkip(testing::MountKind::clerksExfat) : point;
      if (clerkPoint.empty()) continue;
      const std::string home = place / ("clerk-" + std::to_string(ran)), mine = clerkPoint + "/clerk";
      const std::string report = users.Run(
          &users.user("clerk"), 022,
          [&]() -> std::string {
            fs::create_directories(home);
            fs::create_directories(mine);
            if (::chown(home.c_str(), kClerk, kClerk) != 0 || ::chmod(home.c_str(), 0700) != 0) {
              return "cannot prepare the clerk's home\n";
            }
            if (::chown(mine.c_str(), kClerk, kClerk) != 0 && kind != testing::MountKind::rootsExfat) {
              return "cannot give the folder to the clerk\n";
            }
            ::chmod(mine.c_str(), 0700);
            return "";
          },
          [&] { return mainJobs(lab, home, mine); });
      if (report.starts_with("skip: ")) {
        std::cout << "[ SKIPPED  ] the clerk's row: " << report << "\n";
        continue;
      }
      EXPECT_EQ(report, "");
    }
  }
  // NFS answers renameat2's flags as FUSE does; it needs a server, which a
  // test machine has not.
  std::cout << "[ SKIPPED  ] NFS: no NFS server to mount from on this machine\n";
  if (ran == 0) GTEST_SKIP() << "no disk could be mounted here";
}

}  // namespace disks
}  // namespace veltrin::storage
