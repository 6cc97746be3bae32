// Updates by several local users (needs root: each user runs in a child with
// the test's own account lists, storage/private_users.hpp). In a shared
// install folder (2775 root:lab) one member's update leaves the lock and the
// program usable by the group, so that the next member updates as well; in a
// sticky folder open to all, a lock file another user made beforehand does
// not block the program's owner; a user who may not change the folder is
// told so before anything is fetched.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/sha256.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "storage/private_users.hpp"

extern char** environ;

namespace veltrin::selfupdate::sharedtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrin::testing::PrivateGroup;
using veltrin::testing::PrivateUser;
using veltrin::testing::PrivateUsers;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SharedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::permissions(base_.path(), static_cast<fs::perms>(0755));
    for (const char* d : {"users", "pkg", "logs"}) fs::create_directory(base_.path() / d);
    fs::permissions(base_.path() / "logs", static_cast<fs::perms>(0777));
    fs::copy_file(FAKE_NEW_APP, base_.path() / "pkg" / "new.bin");
    fs::copy_file(FAKE_OLD_APP, base_.path() / "pkg" / "old.bin");
    for (const char* f : {"new.bin", "old.bin"}) {
      fs::permissions(base_.path() / "pkg" / f, static_cast<fs::perms>(0644));
    }
    users_ = std::make_unique<PrivateUsers>(
        (base_.path() / "users").string(),
        std::vector<PrivateUser>{{"alice", 41001, 41001}, {"bob", 41002, 41002}, {"carol", 41003, 41003}},
        std::vector<PrivateGroup>{
            {"alice", 41001, {}}, {"bob", 41002, {}}, {"carol", 41003, {}}, {"lab", 41100, {"alice", "bob"}}});
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  // Makes `dir` (mode, owner, group) holding the installed old version.
  fs::path Installed(const std::string& dir, mode_t dirMode, uid_t uid, gid_t gid, mode_t fileMode) {
    const fs::path folder = base_.path() / dir;
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), 0, gid), 0);
    EXPECT_EQ(::chmod(folder.c_str(), dirMode), 0);
    const fs::path exe = folder / "veltrin-quillon";
    fs::copy_file(FAKE_OLD_APP, exe);
    EXPECT_EQ(::chown(exe.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(exe.c_str(), fileMode), 0);
    return exe;
  }

  // As `user`, with a umask of 022, starts the installed program with the
  // package `pkg` of `version` and waits until the new version has cleared
  // the stage. "" when it did, else the event log.
  std::string UpdateAs(const std::string& user, const fs::path& exe, const std::string& pkg,
                       const std::string& version) {
    const fs::path log = base_.path() / "logs" / (user + "-" + version + ".log");
    const fs::path package = base_.path() / "pkg" / pkg;
    const std::string digest = sha256::ToHex(*sha256::File(package.string()));
    return users_->Run(&users_->user(user), 022, nullptr, [&]() -> std::string {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      for (const std::string& v :
           {"FAKE_LOG=" + log.string(), "FAKE_PACKAGE=" + package.string(), "FAKE_SHA256=" + digest,
            "FAKE_TARGET_VERSION=" + version, std::string("FAKE_NEW_MODE=confirm")}) {
        env.push_back(v);
      }
      auto started = platform::Start({.path = exe.string(), .argv = {exe.string()}, .env = env});
      if (!started) return "start: " + started.error().Text();
      started->WaitFor(60s);
      auto done = veltrin::testing::Eventually(
          [&] {
            const std::string text = Bytes(log);
            // Done, or the installation was refused at once.
            return text.find(version + " stage gone\n") != std::string::npos ||
                   (text.find("launch: ") != std::string::npos && text.find("launch: ok\n") == std::string::npos);
          },
          "the new version to clear the stage", 60s, 20ms);
      const std::string text = Bytes(log);
      if (!done || text.find(version + " stage gone\n") == std::string::npos) return "events:\n" + text;
      return "";
    });
  }

  // As `user`: whether this user could install an update there.
  std::string FolderCheckAs(const std::string& user, const fs::path& exe) {
    const fs::path log = base_.path() / "logs" / (user + "-folder.log");
    users_->Run(&users_->user(user), 022, nullptr, [&]() -> std::string {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      env.push_back("FAKE_LOG=" + log.string());
      env.push_back("FAKE_CHECK_FOLDER=1000");
      auto ran = platform::Start({.path = exe.string(), .argv = {exe.string()}, .env = env});
      if (ran) ran->WaitFor(60s);
      return "";
    });
    std::string text = Bytes(log);
    const auto at = text.find("folder: ");
    return at == std::string::npos ? text : text.substr(at + 8, text.size() - at - 9);
  }

  static struct stat Stat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  fakes::TempDir base_;
  std::unique_ptr<PrivateUsers> users_;
};

// The refusal of a user who may not change the program's folder.
std::string noRights(const fs::path& exe) {
  return "Нет прав на изменение папки программы «" + exe.parent_path().string() +
         "». Обновление может установить пользователь, которому разрешено менять файлы в этой папке";
}

TEST_F(SharedInstallTest, EachMemberOfTheGroupUpdatesAndTheProgramKeepsTheGroup) {
  const gid_t lab = 41100;
  const fs::path exe = Installed("lab", 02775, 0, lab, 0775);
  const fs::path lock = exe.parent_path() / ".veltrin-quillon-update.lock";

  // Asked before anything is offered: a member may, another user may not.
  EXPECT_EQ(FolderCheckAs("alice", exe), "ok");
  EXPECT_EQ(FolderCheckAs("carol", exe), noRights(exe));

  std::string out = UpdateAs("alice", exe, "new.bin", "3.0.6");
  ASSERT_EQ(out, "") << "alice's update";
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));
  struct stat st = Stat(exe);
  EXPECT_EQ(st.st_gid, lab);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  st = Stat(lock);
  EXPECT_EQ(st.st_gid, lab);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // The next member is not locked out by the first one's lock file.
  out = UpdateAs("bob", exe, "old.bin", "3.0.5");
  ASSERT_EQ(out, "") << "bob's update";
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_OLD_APP));
  st = Stat(exe);
  EXPECT_EQ(st.st_gid, lab);
  EXPECT_EQ(st.st_mode & 07777, 0775u);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

TEST_F(SharedInstallTest, AnotherUsersLockFileInAStickyFolderOpenToAllDoesNotBlockTheOwner) {
  const fs::path exe = Installed("common", 01777, 41001, 41001, 0755);
  const fs::path lock = exe.parent_path() / ".veltrin-quillon-update.lock";
  // carol makes the lock's name first, readable by nobody else.
  std::string made = users_->Run(&users_->user("carol"), 077, nullptr, [&]() -> std::string {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "carol could not make the file";
    ::close(fd);
    return "";
  });
  ASSERT_EQ(made, "");
  // carol may not replace alice's program in a sticky folder.
  EXPECT_EQ(FolderCheckAs("carol", exe), noRights(exe));

  std::string out = UpdateAs("alice", exe, "new.bin", "3.0.6");
  ASSERT_EQ(out, "") << "alice's update";
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));
  EXPECT_EQ(Stat(exe).st_mode & 07777, 0755u);
  EXPECT_EQ(Stat(lock).st_uid, 41003u) << "carol's file is left as it was";
}

}  // namespace
}  // namespace veltrin::selfupdate::sharedtest
