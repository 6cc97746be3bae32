#include "platform/network_shares.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/sha256.hpp"
#include "core/fault_loop.hpp"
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
  CifsOptions options(const std::string& mountinfo = kMountinfo) {
    CifsOptions o;
    o.mountinfo = dir.Write("mountinfo", mountinfo);
    o.mountBase = dir / "smb";
    o.mountProgram = script();
    o.bootId = dir.Write("boot_id", "boot-1\n");
    o.canMount = true;
    o.unmount = [this, table = o.mountinfo](const std::string& mp) {
      unmounted.push_back(mp);
      // The mount on top at `mp` (the last line there) leaves the table.
      std::vector<std::string> lines;
      std::istringstream in(TempDir::Read(table));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      for (size_t i = lines.size(); i-- > 0;) {
        std::istringstream fields(lines[i]);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point != mp) continue;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      std::string kept;
      for (const auto& line : lines) kept += line + "\n";
      std::ofstream(table, std::ios::trunc) << kept;
      return 0;
    };
    return o;
  }
  // A stand-in mount.cifs that records its arguments, its environment and
  // what it reads from descriptor 3, and adds its mount to the table with a
  // mount id no line has yet.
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
          << "user=$(sed -n 's/^username=//p' " << dir / "creds"
          << ")\n"
          << "id=$(( $(cat " << dir / "next-id"
          << " 2>/dev/null || echo 100) + 1 ))\n"
          << "echo $id > " << dir / "next-id"
          << "\n"
          << "printf '%s 22 0:%s / %s rw - cifs %s rw,username=%s\\n' $id $id \"$2\" \"$1\" \"$user\" >> "
          << dir / "mountinfo"
          << "\n"
          << "exit 0\n";
    }
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The mount ids at `mountPoint` in the table, in order.
  std::vector<std::string> IdsAt(const std::string& mountPoint) {
    std::vector<std::string> out;
    std::istringstream in(TempDir::Read(dir / "mountinfo"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point == mountPoint) out.push_back(id);
    }
    return out;
  }
  std::string MountPointOf(const std::string& root) {
    std::string lower = root;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dir / ("smb/" + sha256::Hex(lower).substr(0, 24));
  }

  TempDir dir;
  std::vector<std::string> unmounted;
};

TEST_F(CifsTest, ReadsConnectionsFromMountinfo) {
  auto mounts = parseCifsMounts(kMountinfo);
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0].id, 40u);
  EXPECT_EQ(mounts[0].parent, 22u);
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

  // Nothing this layer did not make is taken down.
  ShareOutcome admins = shares->cancel("\\\\srv\\my share");
  EXPECT_FALSE(admins.ok());
  EXPECT_NE(admins.text.find("оставлено на месте"), std::string::npos) << admins.text;
  EXPECT_TRUE(unmounted.empty());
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
  // The mount is recorded beside its mount point, and its cancel takes it
  // down with its record and folder.
  ASSERT_EQ(IdsAt(mountPoint).size(), 1u);
  const std::string record = TempDir::Read(mountPoint + ".mount");
  EXPECT_NE(record.find("\"id\":" + IdsAt(mountPoint)[0]), std::string::npos) << record;
  EXPECT_TRUE(shares->cancel("\\\\Srv\\Data").ok());
  EXPECT_EQ(unmounted, std::vector<std::string>{mountPoint});
  EXPECT_TRUE(IdsAt(mountPoint).empty());
  EXPECT_FALSE(fs::exists(mountPoint + ".mount"));
  EXPECT_FALSE(fs::exists(mountPoint));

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

// Which mount at the program's own mount point of a share is a leftover of
// its own, over every combination of what the record beside it says, what
// is mounted over it and whether a run holds it: only a mount its record
// names (mount id, mount point, source, this boot; a file of this
// account's) with nothing over it and no holder is taken down and made
// anew; every other stays where it is, and the layer says it is not its.
TEST_F(CifsTest, OnlyAMountItsRecordNamesIsTakenDown) {
  const std::string root = "\\\\srv\\data";
  const std::string mp = MountPointOf(root);
  enum class Rec { kNone, kNames, kOtherId, kOtherPoint, kOtherSource, kOtherBoot, kNotMine, kLink, kGarbage };
  const std::pair<Rec, const char*> records[] = {
      {Rec::kNone, "no record"},
      {Rec::kNames, "a record naming it"},
      {Rec::kOtherId, "a record of another mount id (made again since)"},
      {Rec::kOtherPoint, "a record of another mount point"},
      {Rec::kOtherSource, "a record of another share"},
      {Rec::kOtherBoot, "a record of an earlier boot"},
      {Rec::kNotMine, "a record another user wrote"},
      {Rec::kLink, "a link in the record's place"},
      {Rec::kGarbage, "a torn record"},
  };
  auto recordText = [&](const std::string& id, const std::string& point, const std::string& source,
                        const std::string& boot) {
    return R"({"id":)" + id + R"(,"mountPoint":")" + point + R"(","source":")" + source + R"(","boot":")" + boot +
           R"("})";
  };
  for (const auto& [rec, recName] : records) {
    if (rec == Rec::kNotMine && ::geteuid() != 0) continue;  // giving a file away wants root
    for (const bool stacked : {false, true}) {
      for (const bool held : {false, true}) {
        const std::string what =
            std::string(recName) + (stacked ? ", something mounted over it" : "") + (held ? ", a run holding it" : "");
        SCOPED_TRACE(what);
        fs::remove_all(dir / "smb");
        fs::remove(dir / "next-id");
        unmounted.clear();
        std::string table =
            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
            "60 22 0:60 / " +
            mp + " rw - cifs //srv/data rw,username=old\n";
        if (stacked) table += "61 60 0:61 / " + mp + " rw - tmpfs tmpfs rw\n";
        CifsOptions o = options(table);
        fs::create_directories(mp);
        const std::string recordPath = mp + ".mount";
        switch (rec) {
          case Rec::kNone: break;
          case Rec::kNames: std::ofstream(recordPath) << recordText("60", mp, "//srv/data", "boot-1"); break;
          case Rec::kOtherId: std::ofstream(recordPath) << recordText("59", mp, "//srv/data", "boot-1"); break;
          case Rec::kOtherPoint: std::ofstream(recordPath) << recordText("60", mp + "x", "//srv/data", "boot-1"); break;
          case Rec::kOtherSource: std::ofstream(recordPath) << recordText("60", mp, "//srv/other", "boot-1"); break;
          case Rec::kOtherBoot: std::ofstream(recordPath) << recordText("60", mp, "//srv/data", "boot-0"); break;
          case Rec::kNotMine:
            std::ofstream(recordPath) << recordText("60", mp, "//srv/data", "boot-1");
            ASSERT_EQ(::chown(recordPath.c_str(), 65534, 65534), 0);
            break;
          case Rec::kLink:
            std::ofstream(dir / "elsewhere.mount") << recordText("60", mp, "//srv/data", "boot-1");
            fs::create_symlink(dir / "elsewhere.mount", recordPath);
            break;
          case Rec::kGarbage: std::ofstream(recordPath) << R"({"id":60,"mountPoint":")"; break;
        }
        // A run of another process holding the mount: an open-file-description
        // lock on its lock file, from a descriptor of its own.
        std::optional<int> holder;
        if (held) {
          int fd = ::open((mp + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          ASSERT_GE(fd, 0);
          struct flock fl {};
          fl.l_type = F_WRLCK;
          fl.l_whence = SEEK_SET;
          fl.l_len = 1;
          ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
          holder = fd;
        }
        // The reference, from the case alone.
        const bool named = rec == Rec::kNames && !stacked;
        const bool leftover = named && !held;

        auto shares = NewCifsShares(o);
        ShareUser u = shares->connectionUser(root);
        EXPECT_EQ(u.code, 0);
        EXPECT_EQ(u.leftover, leftover);
        EXPECT_EQ(u.notOurs.empty(), named) << u.notOurs;
        ShareOutcome r = shares->add(root, "new", "pw");
        if (leftover) {
          EXPECT_TRUE(r.ok()) << r.text;
          EXPECT_EQ(unmounted, std::vector<std::string>{mp});
          ASSERT_EQ(IdsAt(mp).size(), 1u);
          EXPECT_NE(IdsAt(mp)[0], "60");
        } else {
          EXPECT_FALSE(r.ok());
          EXPECT_TRUE(unmounted.empty());
          EXPECT_EQ(IdsAt(mp), stacked ? (std::vector<std::string>{"60", "61"}) : std::vector<std::string>{"60"});
          EXPECT_TRUE(fs::is_directory(mp));
          // Nor does a cancel take it down.
          EXPECT_FALSE(shares->cancel(root).ok());
          EXPECT_TRUE(unmounted.empty());
        }
        if (holder) ::close(*holder);
        if (HasFailure()) return;
      }
    }
  }
}

// A mount is recorded durably before the connection is reported: failing
// any step of the record takes the new mount down again, and a process
// killed at any step leaves a mount that the next connection takes down
// when its record is whole and otherwise leaves in place, said.
TEST_F(CifsTest, AMountIsRecordedOrNeverTakenForOurs) {
  const std::string root = "\\\\srv\\data";
  const std::string mp = MountPointOf(root);
  const std::string base = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  CifsOptions o;
  auto fresh = [&] {
    fs::remove_all(dir / "smb");
    fs::remove(dir / "next-id");
    unmounted.clear();
    o = options(base);
  };
  auto op = [&] { return NewCifsShares(o)->add(root, "bob", "pw").ok(); };
  // Whole: the record file names the one mount there, in this boot (read
  // here apart from the layer).
  auto recordWhole = [&] {
    const auto ids = IdsAt(mp);
    if (ids.size() != 1 || !fs::is_regular_file(mp + ".mount")) return false;
    const std::string text = TempDir::Read(mp + ".mount");
    return text.find("\"id\":" + ids[0] + ",") != std::string::npos &&
           text.find("\"mountPoint\":\"" + mp + "\"") != std::string::npos &&
           text.find("\"boot\":\"boot-1\"") != std::string::npos && text.find_last_not_of("\n") == text.rfind('}');
  };
  veltrin::testing::StepThroughFaults(fresh, op, [&](const veltrin::testing::FaultRun& run) {
    if (!run.killed) {
      if (run.succeeded) {
        EXPECT_TRUE(recordWhole());
      } else {
        EXPECT_TRUE(IdsAt(mp).empty()) << "a mount left without its record";
        EXPECT_FALSE(fs::exists(mp + ".mount"));
      }
      return;
    }
    const auto ids = IdsAt(mp);
    ASSERT_LE(ids.size(), 1u);
    if (ids.empty()) {
      // Ended before the mount: nothing recorded, and the next connects.
      EXPECT_FALSE(fs::exists(mp + ".mount"));
      EXPECT_TRUE(NewCifsShares(o)->add(root, "new", "pw2").ok());
      return;
    }
    const bool whole = recordWhole();
    unmounted.clear();
    ShareOutcome next = NewCifsShares(o)->add(root, "new", "pw2");
    if (whole) {
      EXPECT_TRUE(next.ok()) << next.text;
      EXPECT_EQ(unmounted, std::vector<std::string>{mp});
      ASSERT_EQ(IdsAt(mp).size(), 1u);
      EXPECT_NE(IdsAt(mp)[0], ids[0]);
    } else {
      EXPECT_FALSE(next.ok());
      EXPECT_NE(next.text.find("оставлено на месте"), std::string::npos) << next.text;
      EXPECT_TRUE(unmounted.empty());
      EXPECT_EQ(IdsAt(mp), ids);
    }
  });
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
