#include "storage/backup_network.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base64.hpp"
#include "core/scope_guard.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/eventually.hpp"
#include "fakes/network_shares.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

const std::string kShare = "\\\\srv\\share";

class NetworkTest : public StorageTest {
 protected:
  void SetUp() override {
    app = MakeApp("backup");
    app->WithPeers({.networkShares = shares});
    shares->AddShare(kShare, tmp_ / "mnt-share");
    shares->AddShare("\\\\srv\\other", tmp_ / "mnt-other");
    shares->AddShare("\\\\far\\share", tmp_ / "mnt-far");
  }
  std::string secretOf(const std::string& password) {
    return *AppTestPeer(*app).protectBackupNetworkPassword(password, false);
  }
  BackupProfile profile(const std::string& folder, const std::string& login = "bob") {
    BackupProfile p;
    p.id = "p";
    p.outputDir = folder;
    p.networkLogin = login;
    p.networkSecret = secretOf("pw");
    return p;
  }
  std::string errorOf(const Result<backupNetwork>& r) { return r ? "" : r.error().Text(); }

  std::shared_ptr<fakes::FakeNetworkShares> shares = std::make_shared<fakes::FakeNetworkShares>();
  std::shared_ptr<App> app;
};

TEST_F(NetworkTest, ConnectsForTheRunAndDisconnectsAfter) {
  auto open = AppTestPeer(*app).openBackupNetwork(Context::Background(), profile(kShare + "\\backups"));
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->localPath(), tmp_ / "mnt-share");
  EXPECT_EQ(shares->ConnectedAs(kShare), "bob");
  EXPECT_EQ(shares->LastPassword(), "pw");
  (*open)();
  EXPECT_EQ(shares->ConnectedAs(kShare), std::nullopt);
  EXPECT_EQ(shares->Cancels(), 1);
}

TEST_F(NetworkTest, ExistingConnections) {
  shares->AddShare(kShare, tmp_ / "mnt-share", "CORP\\Bob");
  {
    auto same = AppTestPeer(*app).connectBackupNetwork(kShare, "corp\\bob", "");
    ASSERT_TRUE(same) << same.error().Text();
  }
  // Used and left in place.
  EXPECT_EQ(shares->Adds(), 0);
  EXPECT_EQ(shares->Cancels(), 0);
  EXPECT_EQ(shares->ConnectedAs(kShare), "CORP\\Bob");
  EXPECT_EQ(errorOf(AppTestPeer(*app).connectBackupNetwork(kShare, "alice", "")),
            "сетевая папка уже подключена под другой учётной записью");
}

TEST_F(NetworkTest, Codes) {
  struct Case {
    const char* name;
    std::optional<platform::ShareUser> user;  // the first query's answer
    std::optional<int> add;
    std::string error;
  } cases[] = {
      {"1203: not connected, connects", platform::ShareUser{{}, 1203, "bad path"}, std::nullopt, ""},
      {"2250: not connected, connects", platform::ShareUser{{}, 2250, "not connected"}, std::nullopt, ""},
      {"another query code", platform::ShareUser{{}, 1222, "нет сети"}, std::nullopt,
       "не удалось проверить подключение сетевой папки: нет сети"},
      {"1219 on connecting", std::nullopt, 1219,
       "Windows уже подключён к этому сетевому серверу под другой учётной записью"},
      // The share is named as the clerk typed it.
      {"another code on connecting", std::nullopt, 1326,
       "не удалось подключить сетевую папку " + kShare + ": код 1326"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user) shares->QueueUserAnswer(*c.user);
    if (c.add) shares->QueueAddCode(*c.add);
    {
      auto r = AppTestPeer(*app).connectBackupNetwork(kShare, "bob", secretOf("pw"));
      EXPECT_EQ(errorOf(r), c.error);
    }
    EXPECT_EQ(shares->ConnectedAs(kShare), std::nullopt);
  }
}

TEST_F(NetworkTest, DisconnectsWhatItAddedWhenTheSecondQueryFails) {
  // A cancel that fails is only logged.
  auto other = AppTestPeer(*app).connectBackupNetwork("\\\\srv\\other", "bob", secretOf("pw"));
  ASSERT_TRUE(other);
  shares->QueueCancelCode(2401);
  (*other)();
  EXPECT_EQ(shares->Cancels(), 1);

  // Not connected before; any later question about the user fails. The
  // connection this call added still goes with the release.
  shares->QueueUserAnswer({{}, 2250, "not connected"});
  shares->QueueUserAnswer({{}, 1222, "нет сети"});
  auto r = AppTestPeer(*app).connectBackupNetwork(kShare, "bob", secretOf("pw"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(shares->ConnectedAs(kShare), "bob");
  (*r)();
  EXPECT_EQ(shares->Cancels(), 2);
  EXPECT_EQ(shares->ConnectedAs(kShare), std::nullopt);
}

TEST_F(NetworkTest, RefusedBeforeConnecting) {
  const std::string unprotectable = "Windows не смог прочитать защищённый пароль сетевой папки";
  struct Case {
    const char* name;
    std::string root, login, secret;
    std::string error;
  } cases[] = {
      {"a 32,769-character secret", kShare, "bob", std::string(32769, 'A'), unprotectable},
      {"a secret that is not Base64", kShare, "bob", "***", unprotectable},
      {"a login with a comma", kShare, "bob,uid=0", "", "некорректное имя пользователя сетевой папки"},
      {"a login with '='", kShare, "bob=x", "", "некорректное имя пользователя сетевой папки"},
      {"a share with '='", "\\\\srv\\sh=are", "bob", "", "некорректный адрес сетевой папки"},
      {"a password with a line break", kShare, "bob", "", "некорректный пароль сетевой папки"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == "некорректный пароль сетевой папки") c.secret = secretOf("pw\nusername=root");
    auto r = AppTestPeer(*app).connectBackupNetwork(c.root, c.login, c.secret);
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(shares->Adds(), 0);
  // The overlong secret never reaches the protector: no cause behind the
  // text (its shown form wraps the text alone).
  auto overlong = AppTestPeer(*app).unprotectBackupNetworkPassword(std::string(32769, 'A'));
  ASSERT_FALSE(overlong);
  ASSERT_EQ(overlong.error().Causes().size(), 1u);
  EXPECT_TRUE(overlong.error().Causes()[0].Causes().empty());
  EXPECT_EQ(errors::UserText(overlong.error()), "система не смогла прочитать защищённый пароль сетевой папки");
  auto otherKey = AppTestPeer(*MakeApp("backup", "other-pc")).unprotectBackupNetworkPassword(secretOf("pw"));
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().Text(), unprotectable);

  // Without a login nothing is connected; an unmounted share is an error.
  auto bare = AppTestPeer(*app).connectBackupNetwork(kShare, "", "");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Text().starts_with("не удалось подключить сетевую папку: "));
  EXPECT_TRUE(errors::Is(bare.error(), errors::ErrNotExist));
}

TEST_F(NetworkTest, OneConnectionPerServerAtATime) {
  auto first = AppTestPeer(*app).openBackupNetwork(Context::Background(), profile(kShare + "\\a"));
  ASSERT_TRUE(first);
  // A share of another server connects at once beside it.
  auto far = AppTestPeer(*app).openBackupNetwork(Context::Background(), profile("\\\\FAR\\share\\b"));
  ASSERT_TRUE(far);
  EXPECT_EQ(shares->MaxConnectionsAll(), 2);

  // Another share of the same server waits for the server's lock.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(700));
  auto waited = AppTestPeer(*app).openBackupNetwork(ctx, profile("\\\\SRV\\other\\c"));
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrDeadlineExceeded));

  std::optional<Result<backupNetwork>> second;
  std::thread t(
      [&] { second = AppTestPeer(*app).openBackupNetwork(Context::Background(), profile("\\\\srv\\other\\c")); });
  (*first)();
  t.join();
  ASSERT_TRUE(*second);
  EXPECT_EQ(shares->MaxConnections("srv"), 1);
  EXPECT_EQ(shares->ConnectedAs("\\\\srv\\other"), "bob");
}

// The CIFS layer over a mount table of the test's own: the stand-in
// mount.cifs adds the mount it was asked for (with the user its credentials
// name) and the unmount takes it away, as the kernel would.
class LeftoverMountTest : public StorageTest {
 protected:
  void SetUp() override {
    mountinfo = tmp_ / "mountinfo";
    writeText(mountinfo, "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n");
    const std::string script = tmp_ / "mount.cifs";
    writeText(script,
              "#!/bin/sh\n"
              "cat /dev/fd/3 > '" +
                  std::string(tmp_ / "creds") +
                  "'\n"
                  "user=$(sed -n 's/^username=//p' '" +
                  std::string(tmp_ / "creds") +
                  "')\n"
                  "id=$(( $(cat '" +
                  std::string(tmp_ / "next-id") +
                  "' 2>/dev/null || echo 60) + 1 ))\n"
                  "echo $id > '" +
                  std::string(tmp_ / "next-id") +
                  "'\n"
                  "printf '%s 22 0:%s / %s rw - cifs %s rw,username=%s\\n' $id $id \"$2\" \"$1\" \"$user\" >> '" +
                  mountinfo + "'\n");
    ::chmod(script.c_str(), 0755);
    options.mountinfo = mountinfo;
    options.mountBase = tmp_ / "smb";
    options.mountProgram = script;
    options.bootId = tmp_ / "boot_id";
    writeText(options.bootId, "boot-1\n");
    options.canMount = true;
    options.unmount = [this](const std::string& mp) {
      unmounted.push_back(mp);
      std::string kept;
      std::istringstream in(veltrin::testing::TempDir::Read(mountinfo));
      for (std::string line; std::getline(in, line);) {
        if (line.find(" " + mp + " ") == std::string::npos) kept += line + "\n";
      }
      writeText(mountinfo, kept);
      return 0;
    };
    app = MakeApp("backup");
    app->WithPeers({.networkShares = platform::NewCifsShares(options)});
  }
  static void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  Result<backupNetwork> open(const std::string& login, const std::string& password) {
    BackupProfile p;
    p.id = "p";
    p.outputDir = kShare + "\\backups";
    p.networkLogin = login;
    p.networkSecret = *AppTestPeer(*app).protectBackupNetworkPassword(password, false);
    return AppTestPeer(*app).openBackupNetwork(Context::Background(), p);
  }
  // The users the mount table shows the share connected as.
  std::vector<std::string> users() {
    std::vector<std::string> out;
    for (const auto& m : platform::parseCifsMounts(veltrin::testing::TempDir::Read(mountinfo))) out.push_back(m.user);
    return out;
  }

  std::string mountinfo;
  platform::CifsOptions options;
  std::vector<std::string> unmounted;
  std::shared_ptr<App> app;
  const std::string ownMount = tmp_ / ("smb/" + sha256::Hex("\\\\srv\\share").substr(0, 24));
};

// A run killed while it used the share leaves the program's own mount; the
// next run takes it down and connects with the profile's credentials, while
// a mount that a living run holds, or an administrator's, is never touched.
TEST_F(LeftoverMountTest, AMountNoRunHoldsIsTakenDownAndMadeAnew) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run of an earlier login that connects the share and is killed in
    // the middle of its work.
    auto layer = platform::NewCifsShares(options);
    const bool added = layer->add(kShare, "old", "old-pw").ok();
    (void)!::write(ready[1], added ? "1" : "0", 1);
    for (;;) ::pause();
  }
  // The earlier run ends with the test, whichever way the test ends.
  bool reaped = false;
  ScopeGuard endChild{[&] {
    if (reaped) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }};
  ::close(ready[1]);
  char said = 0;
  pollfd told{.fd = ready[0], .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&told, 1, static_cast<int>(veltrin::testing::kEventuallyLimit.count())), 1)
      << "the earlier run did not connect the share within " << veltrin::testing::kEventuallyLimit.count() << " ms";
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, '1');
  ASSERT_EQ(users(), std::vector<std::string>{"old"});

  // Still running: its mount is in use and stays.
  {
    auto beside = open("new", "new-pw");
    ASSERT_FALSE(beside) << "the mount of a run still running was taken for a leftover";
    EXPECT_EQ(beside.error().Text(), "сетевая папка уже подключена под другой учётной записью");
  }
  EXPECT_TRUE(unmounted.empty());

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  reaped = true;
  ASSERT_TRUE(veltrin::testing::ChildEnds(child, &status, "the earlier run after SIGKILL"));
  ASSERT_EQ(users(), std::vector<std::string>{"old"});

  // Killed: its mount is a leftover, taken down and made anew as the
  // profile now says; the run's end drops what it made.
  {
    auto run = open("new", "new-pw");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->localPath(), ownMount);
    EXPECT_EQ(unmounted, std::vector<std::string>{ownMount});
    EXPECT_EQ(users(), std::vector<std::string>{"new"});
    EXPECT_NE(veltrin::testing::TempDir::Read(tmp_ / "creds").find("password=new-pw\n"), std::string::npos);
    // Held by this run: another run beside it finds it in use.
    auto beside = platform::NewCifsShares(options)->connectionUser(kShare);
    EXPECT_EQ(beside.code, 0);
    EXPECT_FALSE(beside.leftover);
    (*run)();
  }
  EXPECT_EQ(unmounted, (std::vector<std::string>{ownMount, ownMount}));
  EXPECT_TRUE(users().empty());
  EXPECT_FALSE(std::filesystem::exists(ownMount));

  // A leftover of the same login is made anew too (its password may have
  // changed since): here one that a layer made and dropped without its
  // cancel.
  ASSERT_TRUE(platform::NewCifsShares(options)->add(kShare, "new", "new-pw").ok());
  ASSERT_EQ(users(), std::vector<std::string>{"new"});
  {
    auto run = open("new", "newer-pw");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_NE(veltrin::testing::TempDir::Read(tmp_ / "creds").find("password=newer-pw\n"), std::string::npos);
    (*run)();
  }
  EXPECT_EQ(unmounted.size(), 4u);

  // An administrator's mount of the share, outside the program's base, is
  // never taken for a leftover.
  unmounted.clear();
  writeText(mountinfo, "61 22 0:62 / /mnt/admin rw - cifs //srv/share rw,username=old\n");
  EXPECT_FALSE(platform::NewCifsShares(options)->connectionUser(kShare).leftover);
  auto admins = open("new", "new-pw");
  ASSERT_FALSE(admins) << "an administrator's mount was taken for a leftover";
  EXPECT_EQ(admins.error().Text(), "сетевая папка уже подключена под другой учётной записью");
  EXPECT_TRUE(unmounted.empty());
}

// Beside a genuine leftover of the program's own, mounts in its folder that
// it did not record making (an administrator's at the very place the
// program would mount that share, one in a folder of the administrator's
// own choosing there, and one made again after a reboot so that its mount
// id differs from the record's) are never taken down: the leftover is made
// anew and dropped with the run, the others stay mounted with their folders,
// and a run that meets one says so.
TEST_F(LeftoverMountTest, AnAdministratorsMountsBesideALeftoverOfOursStay) {
  auto pointOf = [&](const std::string& root) {
    std::string lower = root;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(tmp_ / ("smb/" + sha256::Hex(lower).substr(0, 24)));
  };
  // Ours: made by a layer that is gone.
  ASSERT_TRUE(platform::NewCifsShares(options)->add(kShare, "old", "old-pw").ok());
  const std::string atOurPlace = pointOf("\\\\srv\\other");
  const std::string ownChoice = tmp_ / "smb/admin";
  const std::string remounted = pointOf("\\\\srv\\again");
  for (const auto& d : {atOurPlace, ownChoice, remounted}) std::filesystem::create_directories(d);
  // "again" was ours before a reboot: its record names mount id 70, the
  // mount there now has 71.
  writeText(remounted + ".mount",
            R"({"id":70,"mountPoint":")" + remounted + R"(","source":"//srv/again","boot":"boot-1"})");
  {
    std::ofstream(mountinfo, std::ios::app)
        << "80 22 0:80 / " << atOurPlace << " rw - cifs //srv/other rw,username=admin\n"
        << "81 22 0:81 / " << ownChoice << " rw - cifs //srv/third rw,username=admin\n"
        << "71 22 0:71 / " << remounted << " rw - cifs //srv/again rw,username=admin\n";
  }
  auto mountPoints = [&] {
    std::vector<std::string> out;
    for (const auto& m : platform::parseCifsMounts(veltrin::testing::TempDir::Read(mountinfo))) {
      out.push_back(m.mountPoint);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> admins = {atOurPlace, ownChoice, remounted};
  std::sort(admins.begin(), admins.end());

  // The leftover is made anew; nothing else is touched.
  {
    auto run = open("new", "new-pw");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->localPath(), ownMount);
    EXPECT_EQ(unmounted, std::vector<std::string>{ownMount});
    (*run)();
  }
  EXPECT_EQ(unmounted, (std::vector<std::string>{ownMount, ownMount}));
  EXPECT_EQ(mountPoints(), admins);

  // Runs on the administrator's shares find them in use and say why.
  for (const std::string& root : {std::string("\\\\srv\\other"), std::string("\\\\srv\\again")}) {
    SCOPED_TRACE(root);
    BackupProfile p;
    p.id = "p";
    p.outputDir = root + "\\backups";
    p.networkLogin = "new";
    p.networkSecret = *AppTestPeer(*app).protectBackupNetworkPassword("new-pw", false);
    auto refused = AppTestPeer(*app).openBackupNetwork(Context::Background(), p);
    ASSERT_FALSE(refused) << "an administrator's mount was taken for a leftover";
    const std::string mountPoint = root.ends_with("other") ? atOurPlace : remounted;
    EXPECT_EQ(refused.error().Text(), "сетевая папка уже подключена под другой учётной записью: подключение в \"" +
                                          mountPoint +
                                          "\" не записано этой программой как сделанное ею, оно оставлено на месте");
  }
  EXPECT_EQ(unmounted.size(), 2u);
  EXPECT_EQ(mountPoints(), admins);
  for (const auto& d : admins) EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
}

TEST(NetworkFolders, Rules) {
  struct Case {
    std::string folder;
    std::optional<std::string> root;
  } cases[] = {
      {"//server/share/backups", "\\\\server\\share"},
      {"\\\\Server\\Share", "\\\\Server\\Share"},
      {"\\\\server", std::nullopt},
      {"\\\\server\\", std::nullopt},
      {"\\\\server\\share:", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"/local/folder", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(backupNetworkShare(c.folder), c.root) << c.folder;

  EXPECT_EQ(cleanBackupFolderText("//srv/share/a/./b/../../../c/"), "\\\\srv\\share\\c");
  EXPECT_EQ(cleanBackupFolderText("\\\\srv\\share\\.."), "\\\\srv\\share");
  EXPECT_EQ(backupNetworkLockModule("\\\\SRV\\share"), backupNetworkLockModule("\\\\srv\\other"));
  EXPECT_EQ(backupNetworkLockModule("\\\\srv\\share").size(), 28u);
  EXPECT_TRUE(overlappingBackupFolders("\\\\srv\\share\\a", "\\\\SRV\\SHARE\\A\\b"));
  EXPECT_FALSE(overlappingBackupFolders("\\\\srv\\share\\a", "\\\\srv\\share\\ab"));
}

}  // namespace
}  // namespace veltrin::storage
