#include "platform/known_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "platform/said_as.hpp"

namespace veltrin::platform {
namespace {

namespace fs = std::filesystem;

using veltrin::testing::TempDir;

KnownFolders::Environment Env() {
  KnownFolders::Environment e;
  e.uid = getuid();
  return e;
}

TEST(KnownFoldersTest, UserConfig) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative/config", "/home/u", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto e = Env();
    e.xdgConfigHome = c.xdg;
    e.home = c.home;
    auto got = KnownFolders(e).UserConfig();
    if (c.want) {
      ASSERT_TRUE(got) << c.xdg << " " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.xdg << " gave " << *got;
    }
  }
}

TEST(KnownFoldersTest, RuntimeUsesAPrivateXdgRuntimeDir) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  auto e = Env();
  e.xdgRuntimeDir = dir.path();
  auto got = KnownFolders(e).UserRuntime();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, dir.path());
}

// Machine folders whose runtime places are inside `base` (absent there).
KnownFolders::MachineFolders MachineIn(const std::string& base) {
  auto m = KnownFolders::MachineFolders::BuiltIn();
  m.runUser = base + "/run-user";
  m.rootRuntime = base + "/run-veltrin";
  return m;
}

// Without $XDG_RUNTIME_DIR: the system's folder of the uid, else root's own
// place, else a folder under a temporary folder that only the user writes to.
TEST(KnownFoldersTest, RuntimeFallsBackToAPrivateFolderOfItsOwn) {
  TempDir tmp;
  TempDir base;
  TempDir open_runtime;
  ASSERT_EQ(chmod(open_runtime.path().c_str(), 0755), 0);
  auto e = Env();
  e.tmpdir = tmp.path();
  e.xdgRuntimeDir = open_runtime.path();  // readable by others: not used
  const auto machine = MachineIn(base.path());
  auto got = KnownFolders(e, machine).UserRuntime();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, getuid() == 0 ? machine.rootRuntime : tmp.path() + "/veltrin-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(lstat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking again reuses it.
  auto again = KnownFolders(e, machine).UserRuntime();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);

  // The system's own runtime folder of the uid comes first.
  const std::string own = machine.runUser + "/" + std::to_string(getuid());
  ASSERT_TRUE(fs::create_directories(own));
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  EXPECT_EQ(KnownFolders(e, machine).UserRuntime().value(), own);
}

TEST(KnownFoldersTest, RuntimeRefusesAFallbackThatOthersCanReachOrThatIsALink) {
  TempDir tmp;
  TempDir base;
  auto e = Env();
  e.tmpdir = tmp.path();
  const auto machine = MachineIn(base.path());
  const std::string fallback =
      getuid() == 0 ? machine.rootRuntime : tmp.path() + "/veltrin-" + std::to_string(getuid());

  ASSERT_EQ(mkdir(fallback.c_str(), 0777), 0);
  ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
  EXPECT_FALSE(KnownFolders(e, machine).UserRuntime());

  ASSERT_EQ(rmdir(fallback.c_str()), 0);
  TempDir elsewhere;
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), fallback.c_str()), 0);
  EXPECT_FALSE(KnownFolders(e, machine).UserRuntime());
}

// A temporary folder every user writes to (as /tmp) where someone else took
// "veltrin-<uid>" first: root and users alike get a folder nobody could take.
TEST(KnownFoldersTest, RuntimeIsNoNameAnotherUserCanTakeFirst) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play two users";
  TempDir shared;
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  constexpr uid_t kUser = 65534, kOther = 65533;
  for (uid_t uid : {uid_t{0}, kUser}) {
    const std::string squatted = shared.path() + "/veltrin-" + std::to_string(uid);
    ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(chown(squatted.c_str(), kOther, kOther), 0);
  }
  TempDir base;
  const auto machine = MachineIn(base.path());
  auto e = Env();
  e.tmpdir = shared.path();

  e.uid = 0;
  auto root = KnownFolders(e, machine).UserRuntime();
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(*root, machine.rootRuntime);

  // The user, in a process of its own, with a home of its own.
  TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  e.uid = kUser;
  e.home = home.path();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(2);
    auto got = KnownFolders(e, machine).UserRuntime();
    _exit(got && *got == e.home + "/.cache/veltrin-runtime" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's runtime folder, status " << status;
  struct stat st {};
  ASSERT_EQ(lstat((home.path() + "/.cache/veltrin-runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ~/.cache as a link: the folder it leads to decides, and the link must be
// the user's own (or root's). Played as another user in a child process.
TEST(KnownFoldersTest, RuntimeJudgesALinkedCacheByItsTarget) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to play two users";
  constexpr uid_t kUser = 65534, kOther = 65533;
  TempDir shared;  // a temporary folder others write to, so ~/.cache is used
  ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
  ASSERT_EQ(chown(shared.path().c_str(), kOther, kOther), 0);
  TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const auto machine = MachineIn(base.path());
  struct Case {
    const char* name;
    mode_t targetMode;
    uid_t targetOwner;
    uid_t linkOwner;
    bool accepted;
    bool othersLink = false;
    bool othersFolder = false;
  } cases[] = {
      {"the user's own 0700 folder", 0700, kUser, kUser, true},
      {"a root-owned link to the user's folder", 0700, kUser, 0, true},
      {"the user's folder open to everyone", 0777, kUser, kUser, false},
      {"another user's folder", 0700, kOther, kUser, false, false, true},
      {"a link another user made", 0700, kUser, kOther, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, target;
    ASSERT_EQ(chown(home.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown(target.path().c_str(), c.targetOwner, c.targetOwner), 0);
    ASSERT_EQ(chmod(target.path().c_str(), c.targetMode), 0);
    const std::string cache = home.path() + "/.cache";
    ASSERT_EQ(symlink(target.path().c_str(), cache.c_str()), 0);
    ASSERT_EQ(lchown(cache.c_str(), c.linkOwner, c.linkOwner), 0);
    auto e = Env();
    e.tmpdir = shared.path();
    e.uid = kUser;
    e.home = home.path();
    const std::string said = testing::saidAs(kUser, [&] {
      auto got = KnownFolders(e, machine).UserRuntime();
      return got ? "ok " + *got : got.error().Text();
    });
    if (c.accepted) {
      EXPECT_EQ(said, "ok " + cache + "/veltrin-runtime");
    } else if (c.othersLink) {
      EXPECT_EQ(said, "личный каталог времени выполнения: " + cache + " — ссылка, созданная другим пользователем");
    } else if (c.othersFolder) {
      EXPECT_EQ(said, "личный каталог времени выполнения: " + cache +
                          " принадлежит другому пользователю: проверьте, что $HOME указывает на ваш домашний каталог");
    } else {
      EXPECT_EQ(said, "личный каталог времени выполнения: " + cache + " доступен на запись другим пользователям");
    }
  }
}

// Root started from a user's session keeps that user's variables: its
// folders are still its account's. Run in a child, whose environment may
// change.
TEST(KnownFoldersTest, RootTakesItsFoldersFromItsAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/home/someone/.config", 1);
    setenv("XDG_CACHE_HOME", "/home/someone/.cache", 1);
    setenv("XDG_DATA_HOME", "/home/someone/.local/share", 1);
    setenv("XDG_STATE_HOME", "/home/someone/.local/state", 1);
    passwd* pw = getpwuid(0);
    if (!pw) _exit(2);
    const std::string home = pw->pw_dir;
    auto folders = KnownFolders::FromProcess();
    if (folders.Home().value_or("") != home) _exit(3);
    if (folders.UserConfig().value_or("") != home + "/.config") _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The machine's folders come from the build or from the test; Program Files
// (x86) exists only when named.
TEST(KnownFoldersTest, MachineFoldersAreInjectable) {
  KnownFolders::MachineFolders m{"/t/opt", "", "/t/var/lib", "/t/usr", "/t/usr/system", "/t/etc/config.key"};
  KnownFolders folders(Env(), m);
  EXPECT_EQ(folders.ProgramFiles(), "/t/opt");
  EXPECT_EQ(folders.ProgramFilesX86(), std::nullopt);
  EXPECT_EQ(folders.ProgramData(), "/t/var/lib");
  EXPECT_EQ(folders.Windows(), "/t/usr");
  EXPECT_EQ(folders.System(), "/t/usr/system");
  EXPECT_EQ(folders.ConfigKeyFile(), "/t/etc/config.key");
  m.programFilesX86 = "/t/opt32";
  EXPECT_EQ(KnownFolders(Env(), m).ProgramFilesX86(), "/t/opt32");
}

}  // namespace
}  // namespace veltrin::platform
