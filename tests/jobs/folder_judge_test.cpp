// The folder judge's mount rules for a user's folders (the clerk's archive
// rule): a file system another user mounted or runs is that user's, one the
// trusted user mounted or runs is not. Each row is judged by
// judgeFoldersAbove, which the archive folder's check and the scheduler's
// temporary folder go through.
#include "jobs/folder_judge.hpp"

#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/root_place.hpp"
#include "core/test_mounts.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // "nobody": a name the user database knows
constexpr uid_t kClerk = 51201;

std::string verdict(const std::string& path, std::vector<uid_t> trusted) {
  auto v = judgeFoldersAbove(path, ChangeTrust{.users = std::move(trusted), .strict = false});
  if (!v) return "error: " + v.error().Text();
  return v->who.empty() ? "" : v->folder + ": " + v->who;
}

// The mount helper's note names who mounted a file system (utab "user="),
// with no file system table entry behind it: the user named is trusted or
// not by the rule's own users.
TEST(FolderJudge, TheMountHelpersNoteNamesTheUser) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  const std::string point = place.path() + "/disk";
  fs::create_directories(point);
  if (::mount("veltrin-run", "/run", "tmpfs", 0, "mode=0755") != 0) GTEST_SKIP() << "cannot mount a fresh /run";
  if (::mount("veltrin-disk", point.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    ::umount2("/run", MNT_DETACH);
    GTEST_SKIP() << "cannot mount tmpfs";
  }
  struct Unmount {
    std::string point;
    ~Unmount() {
      ::umount2(point.c_str(), MNT_DETACH);
      ::umount2("/run", MNT_DETACH);
    }
  } unmount{point};
  fs::create_directories(point + "/archive");
  fs::create_directories("/run/mount");
  struct Row {
    const char* name;
    const char* note;  // the utab line's options, or nullptr for no note
    std::vector<uid_t> trusted;
    bool refused;
  } rows[] = {
      {"no note", nullptr, {kClerk}, false},
      {"another user's mount", "user=nobody", {kClerk}, true},
      {"the trusted user's own mount", "user=nobody", {kOther}, false},
      {"a user mount that names nobody", "user", {kOther}, true},
      {"a desktop service's mount outside a user's folder", "uhelper=udisks2", {kClerk}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::ofstream utab("/run/mount/utab", std::ios::trunc);
      if (row.note) utab << "SRC=/dev/sdz1 TARGET=" << point << " ROOT=/ OPTS=" << row.note << "\n";
    }
    EXPECT_EQ(verdict(point + "/archive", row.trusted), row.refused ? point + ": " + kUserMount : "");
  }
}

// A FUSE file system belongs to the user its program runs for (the kernel's
// "user_id"): another user's program shows whatever it likes, even with the
// kernel's checks and other users let in; the trusted user's own is judged
// like any disk. bindfs runs for the user whose real uid starts it.
TEST(FolderJudge, AFuseProgramOfAnotherUserIsThatUsers) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "bindfs or setpriv is not installed";
  }
  struct Row {
    const char* name;
    uid_t runsFor;
    bool refused;
  } rows[] = {
      {"another user's program", kOther, true},
      {"the clerk's own program", kClerk, false},
  };
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = place.path() + "/source" + std::to_string(made),
                      point = place.path() + "/fuse" + std::to_string(made);
    ++made;
    fs::create_directories(source + "/archive");
    fs::create_directories(point);
    const std::string cmd = "/usr/bin/setpriv --ruid=" + std::to_string(row.runsFor) +
                            " /usr/bin/bindfs -o allow_other,default_permissions '" + source + "' '" + point +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no FUSE mount can be made here";
    struct Unmount {
      std::string point;
      // The program ends once its file system is taken away.
      ~Unmount() {
        if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
      }
    } unmount{point};
    EXPECT_EQ(verdict(point + "/archive", {kClerk}), row.refused ? point + ": " + kUserMount : "");
  }
}

// A clerk's NTFS disk as the desktop mounts it (ntfs-3g by root with uid=,
// gid= and windows_names, for the clerk under /media/<clerk>): every folder
// shows 0777 and chmod changes nothing, but /media/<clerk> (root's, 0750,
// an access entry for the clerk alone) lets no other user reach it, so the
// disk is the clerk's. Once that folder lets everyone in, the disk's own
// rights count. "nobody" plays the clerk: the mount's folder is named by an
// account the user database knows.
TEST(FolderJudge, AClerksDesktopNtfsDiskBehindTheirOwnFolder) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  if (::access("/usr/bin/ntfs-3g", X_OK) != 0) GTEST_SKIP() << "ntfs-3g is not installed";
  const std::string image = place.path() + "/clerk-ntfs.img";
  auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
  if (!run("truncate -s 8M '" + image + "'") || !run("mkntfs -q -F -f '" + image + "'")) {
    GTEST_SKIP() << "cannot make an NTFS image";
  }
  const std::string loop = testing::AttachLoop(image);
  if (loop.empty()) GTEST_SKIP() << "no loop device here";
  const std::string media = "/media/nobody", disk = media + "/DISK";
  // Taken away on every way out: the disk, its loop device, the fresh /media
  // and /run.
  struct Cleanup {
    std::string loop, disk;
    bool media = false, runFolder = false;
    ~Cleanup() {
      ::umount2(disk.c_str(), 0);
      if (media) ::umount2("/media", MNT_DETACH);
      if (runFolder) ::umount2("/run", MNT_DETACH);
      std::system(("losetup -d " + loop + " 2>/dev/null").c_str());
    }
  } cleanup{loop, disk};
  cleanup.runFolder = ::mount("veltrin-run", "/run", "tmpfs", 0, "mode=0755") == 0;
  cleanup.media = ::mount("veltrin-media", "/media", "tmpfs", 0, "mode=0755") == 0;
  if (!cleanup.runFolder || !cleanup.media) GTEST_SKIP() << "cannot mount a fresh /run and /media";
  fs::create_directories(disk);
  ASSERT_EQ(::chmod(media.c_str(), 0750), 0);
  acl_t acl = acl_from_text("u::rwx,g::r-x,o::---,u:nobody:r-x,m::r-x");
  const bool listed = acl && acl_set_file(media.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  if (acl) acl_free(acl);
  if (!listed) GTEST_SKIP() << "no access lists on tmpfs here";
  if (!run("ntfs-3g -o uid=" + std::to_string(kOther) + ",gid=" + std::to_string(kOther) + ",windows_names " + loop +
           " '" + disk + "'")) {
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  }
  fs::create_directories("/run/mount");
  std::ofstream("/run/mount/utab") << "SRC=" << loop << " TARGET=" << disk << " ROOT=/ OPTS=uhelper=udisks2\n";
  fs::create_directories(disk + "/archive");
  struct stat st {};
  ASSERT_EQ(::stat((disk + "/archive").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0777u) << "the disk shows its folders as everyone's";
  ::chmod((disk + "/archive").c_str(), 0755);
  ASSERT_EQ(::stat((disk + "/archive").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 0777u) << "chmod changes nothing there";

  auto closed = judgeFoldersAbove(disk + "/archive", ChangeTrust{.users = {kOther}, .strict = false});
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->who, "");
  EXPECT_EQ(closed->closedBy, media);
  // Another user's view: the colleague's disk under the clerk's folder is
  // still the colleague's.
  EXPECT_EQ(verdict(disk + "/archive", {kClerk}), disk + ": " + kUserMount);
  // Open to everyone, the folder above no longer keeps anyone out.
  ASSERT_EQ(::chmod(media.c_str(), 0755), 0);
  acl = acl_from_text("u::rwx,g::r-x,o::r-x");
  ASSERT_TRUE(acl && acl_set_file(media.c_str(), ACL_TYPE_ACCESS, acl) == 0);
  acl_free(acl);
  auto open = judgeFoldersAbove(disk + "/archive", ChangeTrust{.users = {kOther}, .strict = false});
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->folder + ": " + open->who, disk + ": запись разрешена всем пользователям компьютера");
  EXPECT_EQ(open->closedBy, "");
}

}  // namespace
}  // namespace veltrin::jobs
