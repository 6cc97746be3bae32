#include "jobs/system_profile.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "core/root_place.hpp"
#include "core/sentence.hpp"
#include "core/temp_dir.hpp"
#include "core/test_mounts.hpp"
#include "jobs/as_nobody.hpp"
#include "jobs/folder_judge.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kWritable = "путь доступен для записи или открыт посторонним пользователям";
const std::string kExplicit = "доступ к системному профилю должен быть задан явно";
const std::string kOwner = "владельцем должен быть root";
const std::string kKind = "ожидался обычный файл или папка без перенаправления";

// The refusal's text, or "" when `s` passed (a pass is a failed expectation,
// never a read of an error that is not there).
template <typename T>
std::string textOf(const Result<T>& s) {
  return s ? std::string() : s.error().Text();
}

// "" when `acl` could be set; else why not (the file system refusing ACLs).
std::string setAcl(const std::string& path, const char* text, acl_type_t type) {
  acl_t acl = acl_from_text(text);
  if (!acl) return "bad ACL text";
  int r = acl_set_file(path.c_str(), type, acl);
  int err = errno;
  acl_free(acl);
  return r == 0 ? "" : std::string("acl_set_file: ") + strerror(err);
}

TEST(Trust, Table) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  struct Case {
    const char* name;
    bool dir;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    const char* access;            // extra access entries, or nullptr
    const char* deflt;             // default entries, or nullptr
    std::string nonPrivate, priv;  // "" passes
  } cases[] = {
      {"plain", true, 0, 0, 0755, nullptr, nullptr, "", kWritable},
      {"closed", true, 0, 0, 0700, nullptr, nullptr, "", ""},
      {"root group", true, 0, 0, 0770, nullptr, nullptr, "", ""},
      {"sticky open", true, 0, 0, 01777, nullptr, nullptr, kWritable, kWritable},
      {"other group writes", true, 0, 1000, 0770, nullptr, nullptr, kWritable, kWritable},
      {"other group reads", true, 0, 1000, 0750, nullptr, nullptr, "", kWritable},
      {"user owned", true, 1000, 0, 0700, nullptr, nullptr, kOwner, kOwner},
      {"file", false, 0, 0, 0644, nullptr, nullptr, "", kWritable},
      {"open file", false, 0, 0, 0666, nullptr, nullptr, kWritable, kWritable},
      {"named reader", true, 0, 0, 0700, "u::rwx,g::---,o::---,u:1000:r-x,m::rwx", nullptr, "", kWritable},
      {"named writer", true, 0, 0, 0700, "u::rwx,g::---,o::---,u:1000:rwx,m::r--", nullptr, kWritable, kWritable},
      {"named root", true, 0, 0, 0700, "u::rwx,g::---,o::---,u:0:rwx,g:0:rwx,m::rwx", nullptr, "", ""},
      {"default owner", true, 0, 0, 0755, nullptr, "u::rwx,g::r-x,o::r-x", "", kExplicit},
      {"default user writes", true, 0, 0, 0755, nullptr, "u::rwx,g::r-x,o::r-x,u:1000:rwx,m::rwx", kWritable,
       kExplicit},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string p = tmp / std::to_string(i++);
    if (c.dir) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "x";
    }
    ASSERT_EQ(chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    if (c.access) {
      if (auto why = setAcl(p, c.access, ACL_TYPE_ACCESS); !why.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
        continue;
      }
    }
    if (c.deflt) {
      if (auto why = setAcl(p, c.deflt, ACL_TYPE_DEFAULT); !why.empty()) {
        std::cout << "[ SKIPPED  ] " << c.name << ": " << why << "\n";
        continue;
      }
    }
    auto np = trustedBackupObject(p, c.dir, false);
    EXPECT_EQ(np ? "" : np.error().Text(), c.nonPrivate) << c.name;
    if (c.dir) {
      auto pr = trustedBackupObject(p, true, true);
      EXPECT_EQ(pr ? "" : pr.error().Text(), c.priv) << c.name;
    }
  }

  fs::create_directory(tmp / "target");
  fs::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_EQ(textOf(trustedBackupObject(tmp / "link", true, false)), kKind);
  EXPECT_EQ(textOf(trustedBackupObject(tmp / "target", false, false)), kKind);
  std::ofstream(tmp / "f") << "x";
  EXPECT_EQ(textOf(trustedBackupObject(tmp / "f", true, false)), kKind);
  mkfifo((tmp / "fifo").c_str(), 0600);
  EXPECT_EQ(textOf(trustedBackupObject(tmp / "fifo", false, false)), kKind);
  auto missing = trustedBackupObject(tmp / "missing", true, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

struct Machine {
  TempDir tmp;
  std::string opt = tmp / "opt";
  std::string var = tmp / "var";
  std::string installed = opt + "/Veltrin/Harbrix/VeltrinBackup.exe";

  Machine() {
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(opt + "/Veltrin/Harbrix");
    fs::create_directories(var);
    std::ofstream(installed) << "#!/bin/sh\n";
    chmod(installed.c_str(), 0755);
  }
  BackupSystem system() const {
    platform::KnownFolders::MachineFolders m;
    m.programFiles = opt;
    m.programData = var;
    m.windows = "/usr";
    m.system = tmp / "system";
    return BackupSystem(platform::KnownFolders({}, m));
  }
};

TEST(Environment, InstallationAndAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Machine m;
  auto sys = m.system();

  auto elsewhere = sys.Environment(m.tmp / "VeltrinBackup.exe").value();
  EXPECT_TRUE(elsewhere.RequiresInstallation);
  EXPECT_FALSE(elsewhere.CanUseSystem);
  EXPECT_EQ(elsewhere.InstallationPath, m.installed);
  EXPECT_EQ(elsewhere.MachineProfile, m.var + "/VeltrinBackupDesktop");
  // A case variant is another file.
  fs::create_directories(m.opt + "/Veltrin/harbrix");
  std::ofstream(m.opt + "/Veltrin/harbrix/VeltrinBackup.exe") << "x";
  EXPECT_TRUE(sys.Environment(m.opt + "/Veltrin/harbrix/VeltrinBackup.exe")->RequiresInstallation);

  auto root = sys.Environment(m.opt + "/Veltrin/./Harbrix/VeltrinBackup.exe").value();
  EXPECT_TRUE(root.CanUseSystem);
  EXPECT_FALSE(root.RequiresAdministrator || root.RequiresInstallation);

  EXPECT_EQ(asNobody([&] {
              auto env = sys.Environment(m.installed);
              return env && env->RequiresAdministrator && !env->CanUseSystem && !env->RequiresInstallation ? 0 : 1;
            }),
            0);

  chown((m.opt + "/Veltrin/Harbrix").c_str(), 0, 1000);
  chmod((m.opt + "/Veltrin/Harbrix").c_str(), 0775);
  BackupEnvironment partial;
  auto bad = sys.Environment(m.installed, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "не подтверждена защита папки установки Harbrix: " + kWritable);
  EXPECT_TRUE(partial.RequiresInstallation);
  EXPECT_EQ(textOf(sys.PrepareProfile(m.installed)), bad.error().Text());
}

TEST(Profile, PrepareAndValidateWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Machine m;
  auto sys = m.system();
  std::string profile = m.var + "/VeltrinBackupDesktop";

  EXPECT_EQ(sys.PrepareProfile(m.tmp / "elsewhere").value(), "");
  EXPECT_EQ(textOf(sys.ValidateWorker(m.tmp / "elsewhere", profile + "/")),
            "для системного профиля Harbrix нужны установленное приложение и права администратора");

  EXPECT_EQ(sys.PrepareProfile(m.installed).value(), profile);
  struct stat st {};
  ASSERT_EQ(lstat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(sys.ValidateWorker(m.installed, profile).value());
  EXPECT_EQ(textOf(sys.ValidateWorker(m.installed, m.tmp / "user-profile")),
            "Администратор (root) может использовать только защищённый системный профиль Harbrix");
  EXPECT_EQ(asNobody([&] {
              auto v = sys.ValidateWorker(m.installed, m.tmp / "user-profile");
              return v && !*v ? 0 : 1;
            }),
            0);

  if (auto why = setAcl(profile, "u::rwx,g::---,o::---", ACL_TYPE_DEFAULT); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(textOf(sys.PrepareProfile(m.installed)),
            "не удалось подтвердить защиту системного профиля Harbrix: " + kExplicit);
}

TEST(Destination, Rules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Machine m;
  auto sys = m.system();
  const std::string local = "системному Harbrix нужна отдельная папка на локальном диске";
  const std::string system = "системные папки Windows нельзя использовать как папку резервной копии";
  const std::string walk = "системному Harbrix нужна папка с доступом на запись только для администраторов: ";
  EXPECT_EQ(textOf(sys.PrepareDestination("/")), local);
  EXPECT_EQ(textOf(sys.PrepareDestination("relative/x")), local);
  EXPECT_EQ(textOf(sys.PrepareDestination(m.opt + "/x")), system);
  EXPECT_EQ(textOf(sys.PrepareDestination("/usr/local/b")), system);
  EXPECT_EQ(textOf(sys.PrepareDestination("/etc")), system);

  // A base every folder above which is root's alone.
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  const std::string base = place.path();
  // A folder open to everyone, as /tmp is.
  fs::create_directory(base + "/open");
  chmod((base + "/open").c_str(), 01777);
  EXPECT_EQ(textOf(sys.PrepareDestination(base + "/open/b")), walk + kWritable);
  ASSERT_TRUE(sys.PrepareDestination(base + "/Backups/Daily"));
  for (auto p : {base + "/Backups", base + "/Backups/Daily"}) {
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_EQ(st.st_uid, 0u);
  }
  fs::create_directory(base + "/user");
  chown((base + "/user").c_str(), 1000, 1000);
  EXPECT_EQ(textOf(sys.PrepareDestination(base + "/user/b")), walk + kOwner);
  fs::create_directory_symlink(base + "/Backups", base + "/link");
  EXPECT_EQ(textOf(sys.PrepareDestination(base + "/link/x")), walk + kKind);
}

// A folder every folder above which is root's alone, in a private mount
// namespace of the test process (the temporary folder is open to everyone).
struct TrustedBase {
  testing::RootPlace place;
  std::string path = place.path();
  std::string skip = place.skip;
};

// A FUSE file system shows whatever owner and rights it likes: bindfs shows a
// user's folder as root's alone, and a copy written there would land in the
// user's folder. It counts as a remote file system. The mount lives in a
// child's mount namespace of its own.
TEST(Destination, AFuseFolderIsNotALocalDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "bindfs is not installed";
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  Machine m;
  auto sys = m.system();
  const std::string user = base.path + "/user";
  const std::string shown = base.path + "/shown";
  fs::create_directory(user);
  fs::create_directory(shown);
  ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(shown.c_str(), 0700), 0);
  // 0: refused as not local; 1: accepted; 2: no FUSE mount could be made here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    const std::string cmd = "/usr/bin/bindfs -u root -g root -p 0700 '" + user + "' '" + shown + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) _exit(2);
    struct stat st {};
    if (::stat(shown.c_str(), &st) != 0 || st.st_uid != 0) _exit(2);
    auto prepared = sys.PrepareDestination(shown + "/b");
    const bool refused =
        !prepared && prepared.error().Text() == "системному Harbrix нужна отдельная папка на локальном диске";
    // Any other folder root writes is refused there too.
    const std::string fuse =
        shown + ": папка лежит в файловой системе FUSE: владельца и права её файлов показывает программа, а не диск";
    const bool anyRefused =
        textOf(rootSafeFolder(shown + "/b")) == fuse && textOf(openRootSafeFolder(shown + "/b")) == fuse;
    ::umount2(shown.c_str(), MNT_DETACH);
    _exit(!refused ? 1 : !anyRefused ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no FUSE mount can be made here";
  EXPECT_NE(WEXITSTATUS(status), 1) << "a folder on FUSE was taken for a local disk";
  EXPECT_NE(WEXITSTATUS(status), 3) << "root would write into a folder on FUSE";
  EXPECT_TRUE(fs::is_empty(user)) << "root wrote into the user's folder";
}

// The system backup's destination on each kind of mount: a disk root mounted
// is a local disk whatever its driver (root's NTFS disk through ntfs-3g
// too); a FUSE view whose program decides what it shows is not; the folder
// rule then refuses every mount another user controls.
TEST(Destination, SystemBackupsTakeRootsOwnDisks) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  Machine m;
  auto sys = m.system();
  const std::string local = "системному Harbrix нужна отдельная папка на локальном диске";
  const std::string walk = "системному Harbrix нужна папка с доступом на запись только для администраторов: ";
  const std::string fuse =
      "папка лежит в файловой системе FUSE: владельца и права её файлов показывает программа, а не диск";
  const std::string userMount = "файловую систему папки подключил или может подключить другой пользователь";
  struct Row {
    testing::MountKind kind;
    std::string prepared;  // PrepareDestination's refusal, "" when prepared
    std::string judged;    // rootSafeFolder's, after "<mount point>: "
  } rows[] = {
      {testing::MountKind::rootsNtfs, "", ""},
      {testing::MountKind::plainNtfs, local, fuse},
      {testing::MountKind::usersNtfs, walk + kOwner, "папку может изменить другой пользователь"},
      {testing::MountKind::desktopMount, "", userMount},
      {testing::MountKind::fstabUser, "", userMount},
      {testing::MountKind::bindfs, local, fuse},
      {testing::MountKind::rootsExt4, "", ""},
      {testing::MountKind::rootsTmpfs, "", ""},
  };
  testing::TestMounts mounts(base.path);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::MountKindName(row.kind));
    const std::string point = mounts.MakeOrSkip(row.kind);
    if (point.empty()) continue;
    EXPECT_EQ(textOf(sys.PrepareDestination(point + "/b")), row.prepared);
    EXPECT_EQ(textOf(rootSafeFolder(point + "/b")), row.judged.empty() ? "" : point + ": " + row.judged);
    if (row.prepared.empty()) {
      EXPECT_EQ(textOf(openRootSafeFolder(point + "/b/c")), row.judged.empty() ? "" : point + ": " + row.judged);
    }
  }
}

// A fresh NTFS volume's root shows 0777: the refusal says that chmod 755 on
// the volume's root makes it usable, and after it the disk takes the system
// backup's folder.
TEST(Destination, AFreshVolumeRootSaysChmod) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  Machine m;
  auto sys = m.system();
  testing::TestMounts mounts(base.path);
  for (auto kind : {testing::MountKind::rootsNtfs, testing::MountKind::rootsTmpfs}) {
    SCOPED_TRACE(testing::MountKindName(kind));
    const std::string point = mounts.MakeOrSkip(kind);
    if (point.empty()) continue;
    ASSERT_EQ(::chmod(point.c_str(), 0777), 0);
    const std::string remedy = kWritable + ": это корень тома, выполните chmod 755 \"" + point +
                               "\", чтобы писать в него мог только администратор";
    EXPECT_EQ(textOf(sys.PrepareDestination(point + "/b")),
              "системному Harbrix нужна папка с доступом на запись только для администраторов: " + remedy);
    EXPECT_EQ(textOf(rootSafeFolder(point + "/b")), point + ": " + remedy);
    // A folder below the root is not a volume's root: no chmod is offered.
    ASSERT_EQ(::mkdir((point + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((point + "/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(point.c_str(), 0755), 0);
    EXPECT_EQ(textOf(rootSafeFolder(point + "/open/b")), point + "/open: " + kWritable);
    // What the remedy says works.
    EXPECT_EQ(textOf(sys.PrepareDestination(point + "/b")), "");
    EXPECT_EQ(textOf(rootSafeFolder(point + "/b")), "");
  }
}

// How to close a folder to others depends on the file system: chmod where
// the disk keeps owners and rights, the mount options (or "permissions" for
// NTFS through ntfs-3g) where it keeps none, the folder a FUSE view shows.
// Each real mount's remedy, for root and for a clerk, is held against what
// works there; the refusals root's rule gives on such disks carry it, and
// none offers chmod where chmod does nothing. The table of texts is printed.
TEST(Destination, RemediesFitTheFileSystem) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  enum class Works { chmod, ntfsOptions, exfatOptions, fatOptions, sourceFolder };
  struct Row {
    testing::MountKind kind;
    Works works;
    bool refusedForRoot;  // root's rule refuses a folder on it as it is mounted
    // The mount options the remedy offers root, mounted again with them in
    // the test ("": none is applied).
    std::string remedied = "";
  } rows[] = {
      {testing::MountKind::rootsNtfs, Works::chmod, false},
      {testing::MountKind::plainNtfs, Works::ntfsOptions, true, "-o permissions"},
      {testing::MountKind::imageNtfs, Works::ntfsOptions, true, "-o permissions"},
      {testing::MountKind::bindfs, Works::sourceFolder, true},
      {testing::MountKind::rootsExt4, Works::chmod, false},
      {testing::MountKind::rootsOverlay, Works::chmod, false},
      {testing::MountKind::rootsExfat, Works::exfatOptions, false},
      {testing::MountKind::plainExfat, Works::exfatOptions, true, "-o uid=0,gid=0,umask=022"},
      {testing::MountKind::clerksExfat, Works::exfatOptions, true, "-o uid=0,gid=0,umask=022"},
      {testing::MountKind::rootsVfat, Works::fatOptions, false},
  };
  const uid_t clerk = 51201;
  auto has = [](const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; };
  // "" when `remedy` (for root when `forClerk` is false) is the way that
  // works for `works` on the mount at `point`; else what is wrong.
  auto fits = [&](Works works, const std::string& remedy, const std::string& point, bool forClerk) -> std::string {
    const std::string owner = forClerk ? "uid=51201,gid=51201" : "uid=0,gid=0";
    switch (works) {
      case Works::chmod:
        if (forClerk) return remedy.empty() ? "" : "a clerk's own rule should apply";
        return remedy == "выполните chmod 755 \"" + point + "\", чтобы писать в неё мог только администратор"
                   ? ""
                   : "not chmod 755 of the folder";
      case Works::ntfsOptions:
        return has(remedy, "диск NTFS") && has(remedy, "параметром permissions") && has(remedy, owner + ",umask=022")
                   ? ""
                   : "not NTFS options";
      case Works::exfatOptions:
        return has(remedy, "на диске exFAT") && has(remedy, owner + ",umask=022") ? "" : "not exFAT options";
      case Works::fatOptions:
        return has(remedy, "на диске FAT") && has(remedy, owner + ",umask=022") ? "" : "not FAT options";
      case Works::sourceFolder: return has(remedy, "\"" + point + "-source\"") ? "" : "not the folder shown";
    }
    return "unknown";
  };
  testing::TestMounts mounts(base.path);
  std::string table;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::MountKindName(row.kind));
    const std::string point = mounts.MakeOrSkip(row.kind);
    if (point.empty()) continue;
    auto facts = MountFactsAt(point);
    ASSERT_TRUE(facts);
    const std::string forRoot = FileSystemRemedy(*facts, point, std::nullopt);
    const std::string forClerk = FileSystemRemedy(*facts, point, clerk);
    EXPECT_EQ(fits(row.works, forRoot, point, false), "") << forRoot;
    EXPECT_EQ(fits(row.works, forClerk, point, true), "") << forClerk;
    if (row.works != Works::chmod) {
      EXPECT_FALSE(has(forRoot, "выполните chmod")) << forRoot;
      EXPECT_TRUE(has(forClerk, "попросите администратора") || row.works == Works::sourceFolder) << forClerk;
    }
    // What root's rule says on the disk as mounted.
    auto judged = rootSafeFolder(point + "/b");
    EXPECT_EQ(!judged, row.refusedForRoot);
    std::string shown;
    if (!judged) {
      shown = errors::UserText(judged.error());
      EXPECT_TRUE(has(shown, text::Sentence(forRoot)) || has(shown, forRoot)) << shown;
      EXPECT_FALSE(has(shown, "выполните chmod")) << shown;
    }
    table += fmt::format("| {} | {} | {} | {} |\n", testing::MountKindName(row.kind), forRoot,
                         forClerk.empty() ? "(the clerk's own rule)" : forClerk, shown.empty() ? "(accepted)" : shown);
    // The options offered work: mounted with them, the folder is root's
    // (once the fresh volume's root is closed, as the rule then says: with
    // rights kept on the disk, chmod works there).
    if (!row.remedied.empty() && has(forRoot, row.remedied.substr(3))) {
      ASSERT_TRUE(mounts.Remount(point, row.remedied));
      auto after = rootSafeFolder(point + "/b");
      if (!after && has(errors::UserText(after.error()), "это корень тома, выполните chmod 755 \"" + point + "\"")) {
        ASSERT_EQ(::chmod(point.c_str(), 0755), 0);
        after = rootSafeFolder(point + "/b");
      }
      EXPECT_TRUE(after) << errors::UserText(after.error());
    }
  }
  std::cout << "| file system | remedy for root | remedy for a clerk | root's rule says |\n|---|---|---|---|\n"
            << table;
}

// Root's profile is judged inside as well: every file and folder root reads
// or writes there, down to the window's jobs, must be root's alone and no
// link; the archive store is left to its own checks.
TEST(Profile, RootJudgesWhatItReadsInsideTheProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  const std::string refusal = "Администратор (root) может использовать только защищённый профиль архива: ";
  struct Case {
    const char* name;
    std::function<void(const std::string& profile)> change;
    std::string refused;  // the refusal's end after the path, or "" when accepted
  } cases[] = {
      {"as made", [](const std::string&) {}, ""},
      {"settings.json of another user",
       [](const std::string& p) { chown((p + "/settings.json").c_str(), 65534, 65534); }, kOwner},
      {"settings.json everyone writes", [](const std::string& p) { chmod((p + "/settings.json").c_str(), 0666); },
       kWritable},
      {"jobs of another user", [](const std::string& p) { chown((p + "/jobs").c_str(), 65534, 65534); }, kOwner},
      {"a job file of another user",
       [](const std::string& p) { chown((p + "/jobs/archive.json").c_str(), 65534, 65534); }, kOwner},
      {"the window's job file of another user",
       [](const std::string& p) { chown((p + "/VeltrinStorage/jobs/archive.json").c_str(), 65534, 65534); }, kOwner},
      {"settings.json a link root made",
       [](const std::string& p) {
         fs::rename(p + "/settings.json", p + "/real.json");
         fs::create_symlink(p + "/real.json", p + "/settings.json");
       },
       kKind},
      {"a package of another user in the store",
       [](const std::string& p) { chown((p + "/archive/s/packages/x").c_str(), 65534, 65534); }, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string profile = base.path + "/p" + std::to_string(i++);
    for (const auto& d : {profile + "/jobs", profile + "/VeltrinStorage/jobs", profile + "/archive/s/packages"}) {
      fs::create_directories(d);
    }
    for (const auto& f : {profile + "/settings.json", profile + "/jobs/archive.json",
                          profile + "/VeltrinStorage/jobs/archive.json", profile + "/archive/s/packages/x"}) {
      std::ofstream(f) << "{}";
      chmod(f.c_str(), 0600);
    }
    c.change(profile);
    auto got = trustedArchiveProfile(profile);
    if (c.refused.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(refusal + profile + "/")) << got.error().Text();
      EXPECT_TRUE(got.error().Text().ends_with(c.refused)) << got.error().Text();
    }
  }
}

// A profile root is told to use that does not exist yet is made where the
// rule allows; a refusal names the profile asked for, the folder that
// failed and what to do.
TEST(Profile, RootsProfileIsMadeWhereTheRuleAllowsOrTheRefusalSaysWhy) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  const std::string& b = base.path;
  const std::string refusal = "Администратор (root) может использовать только защищённый профиль архива: ";
  const std::string remedy =
      ". Укажите папку профиля, которую могут изменять только администраторы (например, в /var/lib), или запустите "
      "программу от имени обычного пользователя";
  fs::create_directories(b + "/open");
  chmod((b + "/open").c_str(), 01777);
  fs::create_directories(b + "/user");
  chown((b + "/user").c_str(), 65534, 65534);
  struct Case {
    std::string profile, refused;  // "" when the profile is made and taken
  } cases[] = {
      {b + "/new/profile", ""},
      {b + "/open/profile", refusal + b + "/open/profile: " + b + "/open: " + kWritable + remedy},
      {b + "/user", refusal + b + "/user: " + kOwner + remedy},
      {b + "/user/profile", refusal + b + "/user/profile: " + b + "/user: " + kOwner + remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(textOf(trustedProfileForProcess(c.profile)), c.refused);
    if (!c.refused.empty()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(c.profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_FALSE(fs::exists(b + "/open/profile"));
  EXPECT_FALSE(fs::exists(b + "/user/profile"));
  // A check alone makes nothing and says the folder is missing.
  EXPECT_EQ(textOf(trustedArchiveProfile(b + "/missing")), refusal + b + "/missing: папка профиля не найдена" + remedy);
  EXPECT_FALSE(fs::exists(b + "/missing"));
  // Another user's process judges nothing and makes nothing.
  EXPECT_EQ(asNobody([&] { return trustedProfileForProcess(b + "/nobodys") ? 0 : 1; }), 0);
  EXPECT_FALSE(fs::exists(b + "/nobodys"));
}

// Where root may write: every component root's alone, a sticky folder only
// above a root's entry, links only of root's making and judged at their
// target; the missing rest is root's to make.
TEST(Profile, RootSafeFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  const std::string& b = base.path;
  const std::string other = "папку может изменить другой пользователь";
  const std::string othersLink = "ссылку на папку создал другой пользователь";
  fs::create_directories(b + "/root/sub");
  fs::create_directories(b + "/user");
  chown((b + "/user").c_str(), 65534, 65534);
  fs::create_directories(b + "/open");
  chmod((b + "/open").c_str(), 0777);
  fs::create_directories(b + "/group");  // another group's members write here
  chown((b + "/group").c_str(), 0, 1000);
  chmod((b + "/group").c_str(), 0770);
  fs::create_directories(b + "/rootgroup");
  chmod((b + "/rootgroup").c_str(), 0770);
  fs::create_directories(b + "/sticky/rootdir");
  fs::create_directories(b + "/sticky/userdir");
  chmod((b + "/sticky").c_str(), 01777);
  chown((b + "/sticky/userdir").c_str(), 65534, 65534);
  fs::create_directory_symlink(b + "/root", b + "/rootlink");
  fs::create_directory_symlink(b + "/user", b + "/linktouser");
  fs::create_directory_symlink(b + "/root", b + "/userlink");
  lchown((b + "/userlink").c_str(), 65534, 65534);
  fs::create_directory_symlink("root/sub", b + "/relative");
  struct Case {
    std::string path;
    std::string refused;  // the error's end, or "" when allowed
  } cases[] = {
      {b + "/root/sub", ""},          {b + "/root/sub/new/deeper", ""}, {b + "/user", other},
      {b + "/user/x", other},         {b + "/open/x", kWritable},       {b + "/sticky/rootdir/x", ""},
      {b + "/sticky/userdir", other}, {b + "/sticky", kWritable},       {b + "/rootlink/sub", ""},
      {b + "/relative", ""},          {b + "/linktouser/x", other},     {b + "/userlink/sub", othersLink},
      {b + "/group/x", kWritable},    {b + "/group", kWritable},        {b + "/rootgroup/x", ""},
  };
  for (const auto& c : cases) {
    // The check, and the same walk making what is missing.
    auto got = rootSafeFolder(c.path);
    auto opened = openRootSafeFolder(c.path);
    if (c.refused.empty()) {
      EXPECT_EQ(textOf(got), "") << c.path;
      EXPECT_EQ(textOf(opened), "") << c.path;
      EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    } else {
      EXPECT_TRUE(textOf(got).ends_with(c.refused)) << c.path << ": " << textOf(got);
      EXPECT_EQ(textOf(opened), textOf(got)) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(b + "/user/x"));
  EXPECT_FALSE(fs::exists(b + "/open/x"));
  EXPECT_FALSE(fs::exists(b + "/group/x"));
  // Another user's process has nothing to judge.
  EXPECT_EQ(asNobody([&] { return rootSafeFolder(b + "/user/x") ? 0 : 1; }), 0);
}

// Root makes a missing folder in the folder it has just judged, not by path:
// a link another user puts in the name's place after the check is refused,
// and nothing is made where it leads. Without a race the folders are made
// root's and closed to others.
TEST(Profile, RootMakesMissingFoldersFromTheFolderItJudged) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  const std::string& b = base.path;
  fs::create_directories(b + "/shared");
  chmod((b + "/shared").c_str(), 01777);
  fs::create_directories(b + "/elsewhere");
  struct Reset {
    ~Reset() { RootSafeFolderSeam = nullptr; }
  } reset;
  std::vector<std::string> seen;
  bool steer = true;
  RootSafeFolderSeam = [&](const std::string& folder) {
    seen.push_back(folder);
    if (!steer || folder != b + "/shared/lab") return;
    EXPECT_EQ(asNobody([&] { return ::symlink((b + "/elsewhere").c_str(), folder.c_str()) == 0 ? 0 : 1; }), 0);
  };
  EXPECT_EQ(textOf(rootSafeFolder(b + "/shared/lab/daily")), "");
  EXPECT_EQ(textOf(openRootSafeFolder(b + "/shared/lab/daily")),
            b + "/shared/lab: ссылку на папку создал другой пользователь");
  EXPECT_TRUE(fs::is_empty(b + "/elsewhere"));
  EXPECT_EQ(seen, std::vector<std::string>{b + "/shared/lab"});

  // The same name left alone: made root's, 0700, and opened.
  fs::remove(b + "/shared/lab");
  seen.clear();
  steer = false;
  auto made = openRootSafeFolder(b + "/shared/lab/daily");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((std::vector<std::string>{b + "/shared/lab", b + "/shared/lab/daily"}), seen);
  for (const auto& p : {b + "/shared/lab", b + "/shared/lab/daily"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat held {
  }, named{};
  ASSERT_EQ(::fstat(made->fd(), &held), 0);
  ASSERT_EQ(::stat((b + "/shared/lab/daily").c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
}

// A file system another user mounted looks like a local disk with root's
// folders on it, yet what root writes there lands in the user's image. The
// user mounts it through the file system table's "user" entry, as mount
// allows any user to, in this test's private mount namespace (a table of its
// own over /etc/fstab, a fresh /run for the mount helper's notes).
TEST(Destination, AFileSystemAUserMountedIsNotRoots) {
  TrustedBase base;
  if (!base.skip.empty()) GTEST_SKIP() << base.skip;
  const std::string& b = base.path;
  const std::string image = b + "/user.img", point = b + "/mounted", table = b + "/fstab";
  fs::create_directories(point);
  const std::string mkfs = "truncate -s 4M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) GTEST_SKIP() << "mkfs.ext4 is not available";
  std::ofstream(table) << image << " " << point << " ext4 loop,user,noauto 0 0\n";
  chmod(table.c_str(), 0644);
  ASSERT_EQ(::mount(table.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount("veltrin-run", "/run", "tmpfs", 0, "mode=0755"), 0);
  struct Unmount {
    std::string point;
    ~Unmount() {
      ::umount2(point.c_str(), MNT_DETACH);
      ::umount2("/run", MNT_DETACH);
      ::umount2("/etc/fstab", MNT_DETACH);
    }
  } unmount{point};
  // The image is the user's own; root's mount helper lets the user mount it.
  ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0);
  const std::string userMount = "mount '" + point + "' 2>/dev/null";
  if (asNobody([&] { return std::system(userMount.c_str()) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "no loop mount can be made here";
  }
  struct stat st {};
  ASSERT_EQ(::stat(point.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u) << "the fresh file system's root folder is root's";
  const std::string refusal = point + ": файловую систему папки подключил или может подключить другой пользователь";
  EXPECT_EQ(textOf(rootSafeFolder(point + "/backup")), refusal);
  EXPECT_EQ(textOf(openRootSafeFolder(point + "/backup")), refusal);
  EXPECT_FALSE(fs::exists(point + "/backup"));

  // Each sign alone: the helper's note, the table's entry, the user's image.
  struct Sign {
    const char* name;
    std::function<void()> keepOnly;
  } signs[] = {
      {"the mount helper's note of the user",
       [&] {
         std::ofstream(table) << "# none\n";
         chown(image.c_str(), 0, 0);
       }},
      {"a table entry users may mount",
       [&] {
         std::ofstream(table) << image << " " << point << " ext4 loop,users,noauto 0 0\n";
         fs::remove("/run/mount/utab");
         chown(image.c_str(), 0, 0);
       }},
      {"an image the user can write",
       [&] {
         std::ofstream(table) << "# none\n";
         fs::remove("/run/mount/utab");
         chown(image.c_str(), 65534, 65534);
       }},
  };
  for (const auto& sign : signs) {
    SCOPED_TRACE(sign.name);
    // Each starts from the user's mount as made.
    ASSERT_EQ(chown(image.c_str(), 65534, 65534), 0);
    std::ofstream(table) << image << " " << point << " ext4 loop,user,noauto 0 0\n";
    fs::create_directories("/run/mount");
    std::ofstream("/run/mount/utab") << "SRC=/dev/loop0 TARGET=" << point << " ROOT=/ OPTS=user=nobody\n";
    sign.keepOnly();
    EXPECT_EQ(textOf(rootSafeFolder(point + "/backup")), refusal);
  }
  // None of them: root's own mount of root's image passes.
  std::ofstream(table) << "# none\n";
  fs::remove("/run/mount/utab");
  ASSERT_EQ(chown(image.c_str(), 0, 0), 0);
  EXPECT_EQ(textOf(rootSafeFolder(point + "/backup")), "");
}

}  // namespace
}  // namespace veltrin::jobs
