// The runtime folder's last resort, ~/.cache, judged as the window's start
// judges it (the folder judge): under a desktop session's umask 002 it is
// 0775 with the user's own private group, and still the user's. One the
// laboratory group may write into is not.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/temp_dir.hpp"
#include "jobs/folder_judge.hpp"
#include "platform/known_folders.hpp"
#include "storage/private_users.hpp"

namespace {

namespace fs = std::filesystem;
using veltrin::testing::PrivateGroup;
using veltrin::testing::PrivateUser;
using veltrin::testing::PrivateUsers;

constexpr uid_t kClerk = 51301, kColleague = 51302;
constexpr gid_t kLab = 51310;

TEST(RuntimeFolder, TheCacheUnderUmask002IsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the test's users";
  veltrin::testing::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  fs::create_directories(tmp / "accounts");
  const PrivateUsers users(
      tmp / "accounts", {{"clerk", kClerk, kClerk}, {"colleague", kColleague, kColleague}},
      {{"clerk", kClerk, {}}, {"colleague", kColleague, {}}, {"lab", kLab, {"clerk", "colleague"}}});
  const std::string home = tmp / "home", shared = tmp / "shared";
  struct Row {
    const char* name;
    gid_t group;  // of ~/.cache, 0775
    bool judged;  // through the folder judge, or by the mode bits alone
    bool taken;
  } rows[] = {
      {"the private group, judged", kClerk, true, true},
      {"the private group, by the mode bits", kClerk, false, false},
      {"the laboratory group, judged", kLab, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home);
    const std::string report = users.Run(
        &users.user("clerk"), 002,
        [&]() -> std::string {
          fs::create_directories(home + "/.cache");
          fs::create_directories(shared);
          ::chmod(shared.c_str(), 01777);
          if (::chown(home.c_str(), kClerk, kClerk) != 0 || ::chown((home + "/.cache").c_str(), kClerk, row.group) != 0)
            return "cannot chown\n";
          ::chmod((home + "/.cache").c_str(), 0775);
          return "";
        },
        [&]() -> std::string {
          // No runtime folder of the session, a temporary folder all share.
          veltrin::platform::KnownFolders::Environment env;
          env.home = home;
          env.tmpdir = shared;
          env.uid = kClerk;
          veltrin::platform::KnownFolders::MachineFolders machine;
          machine.runUser = tmp / "no-run-user";
          const veltrin::platform::KnownFolders folders(env, machine);
          auto runtime = row.judged ? folders.UserRuntime(veltrin::jobs::othersMayWrite) : folders.UserRuntime();
          const std::string want = home + "/.cache/veltrin-runtime";
          if (row.taken)
            return runtime && *runtime == want ? "" : "not taken: " + (runtime ? *runtime : runtime.error().Text());
          if (runtime) return "taken: " + *runtime;
          return runtime.error().Text().find(home + "/.cache доступен на запись другим пользователям") ==
                         std::string::npos
                     ? "refused with: " + runtime.error().Text()
                     : "";
        });
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }
}

}  // namespace
