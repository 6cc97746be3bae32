// The folder judge's mount rules for a user's folders (the clerk's archive
// rule): a file system another user mounted or runs is that user's, one the
// trusted user mounted or runs is not. Each row is judged by
// judgeFoldersAbove, which the archive folder's check and the scheduler's
// temporary folder go through.
#include "jobs/folder_judge.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/root_place.hpp"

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

}  // namespace
}  // namespace veltrin::jobs
