#include "platform/network_shares.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/sha256.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::platform {
namespace {

namespace fs = std::filesystem;
using veltrin::testing::TempDir;

// Two cifs mounts (one with escapes in its source, mount point and user), an
// smb3 mount without a user name and a local one.
const std::string kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:50 / /mnt/my\\040share rw,nosuid,nodev,noexec,relatime shared:20 - cifs //Srv/My\\040Share "
    "rw,vers=3.1.1,cache=strict,username=bob\\134x,domain=CORP,uid=0\n"
    "41 22 0:51 / /srv/admin rw,relatime shared:21 - smb3 //far/data rw,vers=3.0,sec=krb5\n"
    "42 22 0:52 /sub /srv/part rw - cifs //far/other/ rw,username=alice\n"
    "43 22 0:53 /profiles/lab\\0401 /srv/lab rw - cifs //far/home rw,username=carol\n"
    "44 22 0:53 / /srv/home rw - cifs //far/home rw,username=carol\n";

class CifsTest : public ::testing::Test {
 protected:
  CifsOptions options() {
    CifsOptions o;
    o.mountinfo = dir.Write("mountinfo", kMountinfo);
    o.mountBase = dir / "smb";
    o.mountProgram = script();
    o.canMount = true;
    o.unmount = [this](const std::string& mp) {
      unmounted.push_back(mp);
      return 0;
    };
    return o;
  }
  // A stand-in mount.cifs that records its arguments, its environment and
  // what it reads from descriptor 3.
  std::string script() {
    const std::string path = dir / "mount.cifs";
    {
      std::ofstream out(path);
      out << "#!/bin/sh\n"
          << "printf '%s\\n' \"$@\" > " << dir / "argv"
          << "\n"
          << "env > " << dir / "env"
          << "\n"
          << "cat /dev/fd/3 > " << dir / "creds"
          << "\n"
          << "[ \"$1\" = //srv/fail ] && { echo 'mount error(13): Permission denied'; exit 32; }\n"
          << "[ \"$1\" = //srv/gone ] && { echo 'mount error(2): No such file or directory'; exit 32; }\n"
          << "exit 0\n";
    }
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir dir;
  std::vector<std::string> unmounted;
};

TEST_F(CifsTest, ReadsConnectionsFromMountinfo) {
  auto mounts = parseCifsMounts(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0].root, "/");
  EXPECT_EQ(mounts[3].root, "/profiles/lab 1");
  EXPECT_EQ(mounts[0].source, "//Srv/My Share");
  EXPECT_EQ(mounts[0].mountPoint, "/mnt/my share");
  EXPECT_EQ(mounts[0].user, "CORP\\bob\\x");
  EXPECT_EQ(mounts[1].user, "");

  auto shares = NewCifsShares(options());
  ShareUser u = shares->connectionUser("\\\\srv\\my share");
  EXPECT_EQ(u.code, 0);
  EXPECT_EQ(u.user, "CORP\\bob\\x");
  EXPECT_EQ(*shares->localPath("\\\\SRV\\MY SHARE"), "/mnt/my share");
  EXPECT_EQ(*shares->localPath("\\\\far\\data"), "/srv/admin");
  // A bind mount of a subfolder is not the share: nothing else shows the
  // root of "other"; "home" has its own mount of the root after the bind.
  auto part = shares->localPath("\\\\far\\other");
  ASSERT_FALSE(part) << *part;
  EXPECT_TRUE(errors::Is(part.error(), errors::ErrNotExist));
  EXPECT_EQ(shares->connectionUser("\\\\far\\other").code, kNotConnected);
  EXPECT_EQ(*shares->localPath("\\\\far\\home"), "/srv/home");
  // Folders of a share composed from a mount's root field.
  EXPECT_EQ(cifsFolderOf(mounts[3], "/profiles/lab 1/x"), "/srv/lab/x");
  EXPECT_EQ(cifsFolderOf(mounts[3], "/profiles/lab 1"), "/srv/lab");
  EXPECT_EQ(cifsFolderOf(mounts[3], "/profiles/lab 10"), std::nullopt);
  EXPECT_EQ(cifsFolderOf(mounts[3], "/"), std::nullopt);
  EXPECT_EQ(cifsFolderOf(mounts[4], "/profiles/lab 1"), "/srv/home/profiles/lab 1");
  EXPECT_EQ(shares->connectionUser("\\\\srv\\none").code, kNotConnected);
  auto missing = shares->localPath("\\\\srv\\none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));

  EXPECT_TRUE(shares->cancel("\\\\srv\\my share").ok());
  EXPECT_EQ(unmounted, std::vector<std::string>{"/mnt/my share"});
  EXPECT_EQ(shares->cancel("\\\\srv\\none").code, kNotConnected);

  // The process's own mount table reads the same way.
  EXPECT_EQ(NewCifsSharesForProcess()->connectionUser("\\\\veltrin-no-such-server\\x").code, kNotConnected);

  EXPECT_TRUE(sameNetworkUser("CORP\\Bob", "bob@corp"));
  EXPECT_TRUE(sameNetworkUser("bob", "CORP\\BOB"));
  EXPECT_FALSE(sameNetworkUser("CORP\\bob", "OTHER\\bob"));
}

TEST_F(CifsTest, MountsWithCredentialsOnlyInTheMemoryFile) {
  const std::string password = "p,w=x secret";
  auto shares = NewCifsShares(options());
  ShareOutcome r = shares->add("\\\\Srv\\Data", "bob@corp.local", password);
  ASSERT_TRUE(r.ok()) << r.code << " " << r.text;

  const std::string mountPoint = dir / ("smb/" + sha256::Hex("\\\\srv\\data").substr(0, 24));
  EXPECT_EQ(TempDir::Read(dir / "argv"),
            "//Srv/Data\n" + mountPoint + "\n-o\ncredentials=/dev/fd/3,nosuid,nodev,noexec\n");
  EXPECT_EQ(TempDir::Read(dir / "creds"), "username=bob\npassword=" + password + "\ndomain=corp.local\n");
  const std::string env = TempDir::Read(dir / "env");
  EXPECT_EQ(env.find("secret"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(mountPoint.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A failing mount says why and leaves no mount point.
  ShareOutcome failed = shares->add("\\\\srv\\fail", "bob", "pw");
  EXPECT_EQ(failed.code, kLogonFailure);
  EXPECT_EQ(failed.text,
            "неверное имя пользователя или пароль, либо у этого пользователя нет доступа к папке (mount.cifs: mount "
            "error(13): Permission denied)");
  // Any other refusal is told as mount.cifs said it.
  ShareOutcome other = shares->add("\\\\srv\\gone", "bob", "pw");
  EXPECT_EQ(other.code, kExtendedError);
  EXPECT_EQ(other.text, "mount.cifs: mount error(2): No such file or directory");
}

TEST_F(CifsTest, RefusesUnsafeValuesBeforeStartingAnything) {
  auto shares = NewCifsShares(options());
  struct Case {
    std::string root, login, password, text;
  } cases[] = {
      {"\\\\srv\\data", "bob,uid=0", "pw", "некорректное имя пользователя сетевой папки"},
      {"\\\\srv\\data", "CORP\\bob=1", "pw", "некорректное имя пользователя сетевой папки"},
      {"\\\\srv,x\\data", "bob", "pw", "некорректный адрес сетевой папки"},
      {"\\\\srv\\da\tta", "bob", "pw", "некорректный адрес сетевой папки"},
      {"\\\\srv\\data", "bob", "pw\r\ndomain=x", "некорректный пароль сетевой папки"},
  };
  for (const Case& c : cases) {
    ShareOutcome r = shares->add(c.root, c.login, c.password);
    EXPECT_EQ(r.code, kInvalidParameter);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_FALSE(fs::exists(dir / "argv"));
  EXPECT_FALSE(fs::exists(dir / "smb"));

  // Without root nothing is mounted either.
  CifsOptions user = options();
  user.canMount = false;
  ShareOutcome refused = NewCifsShares(user)->add("\\\\srv\\data", "bob", "pw");
  EXPECT_EQ(refused.code, kAccessDenied);
  EXPECT_FALSE(fs::exists(dir / "argv"));
}

}  // namespace
}  // namespace veltrin::platform
