/*
 * Checks where the previous product's configuration is looked for and how its backup run is
 * locked, on a machine folder tree built in a temporary directory. Folders() points ProgramData at
 * that tree, and Install() adds the product's folders with modes the trust check accepts. The
 * tests then take locks in different combinations or loosen one mode at a time, and read the
 * outcome from the returned lock or error.
 */
#include "jobs/legacy_backup.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/temp_dir.hpp"
#include "filelock/filelock.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;

class LegacyLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the trust rule wants root's folders";
    chmod(tmp_.path().c_str(), 0755);
  }
  platform::KnownFolders Folders() {
    platform::KnownFolders::Environment env;
    env.home = tmp_ / "home";
    env.uid = getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programData = tmp_ / "programdata";
    fs::create_directories(machine.programData);
    return platform::KnownFolders(env, machine);
  }
  // The previous product's folders as it installs them.
  std::string Install() {
    const std::string backup = tmp_ / "programdata/Veltrin/Backup";
    fs::create_directories(backup);
    // Explicit modes override the umask and repair an existing tree, so a repeated call restores
    // the accepted state.
    chmod((tmp_ / "programdata/Veltrin").c_str(), 0755);
    chmod(backup.c_str(), 0700);
    return backup;
  }
  testing::TempDir tmp_;
};

TEST_F(LegacyLockTest, MissingProductReadsAsMissing) {
  auto folders = Folders();
  EXPECT_EQ(LegacyBackupConfigPath(folders), folders.ProgramData() + "/Veltrin/Backup/config.vl");
  auto lock = LockLegacyBackupRun(folders, false);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(errors::Is(lock.error(), errors::ErrNotExist)) << lock.error().Text();
}

TEST_F(LegacyLockTest, HeldLocksAreBusyAtOnceAndReleasedInOrder) {
  auto folders = Folders();
  const std::string backup = Install();

  auto run = LockLegacyBackupRun(folders, true);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(fs::exists(backup + "/sync.lock"));
  EXPECT_TRUE(fs::exists(backup + "/config.vl.lock"));
  // This attempt comes from the same process, so the lock has to conflict between two opens, not
  // just between processes.
  auto second = LockLegacyBackupRun(folders, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), filelock::ErrBusy.Text()) << "busy comes back unwrapped";
  (*run)();

  // A held configuration lock lets go of the run lock before answering.
  auto config = filelock::Open(backup + "/config.vl.lock");
  ASSERT_TRUE(config);
  auto both = LockLegacyBackupRun(folders, true);
  ASSERT_FALSE(both);
  EXPECT_TRUE(errors::Is(both.error(), filelock::ErrBusy));
  // Passing false leaves out the configuration lock, which config still holds, so success here
  // depends on the run lock alone.
  auto runOnly = LockLegacyBackupRun(folders, false);
  EXPECT_TRUE(runOnly) << "the run lock was released";
}

TEST_F(LegacyLockTest, UntrustedFoldersAndFilesAreRefused) {
  auto folders = Folders();
  const std::string backup = Install();
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    std::string prefix;
  } cases[] = {
      {"a parent anyone may write", tmp_ / "programdata/Veltrin", 0777,
       "не подтверждена защита родительской папки прежнего Harbrix: "},
      {"a folder others may read", backup, 0755, "не подтверждена защита папки прежнего Harbrix: "},
      {"a run lock others may write", backup + "/sync.lock", 0666,
       "не подтверждена защита файла блокировки прежнего Harbrix: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    // Creates the lock file for the last row; the folders exist after Install(). Starting at 0600
    // leaves the row's mode as the one thing wrong.
    if (!fs::exists(c.path)) close(open(c.path.c_str(), O_CREAT | O_WRONLY, 0600));
    chmod(c.path.c_str(), c.mode);
    auto lock = LockLegacyBackupRun(folders, false);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Text().rfind(c.prefix, 0), 0u) << lock.error().Text();
    // Undoes the row (parent 0755, backup folder 0700, lock file 0600), so the next one is refused
    // for its own mode.
    chmod(c.path.c_str(), fs::is_directory(c.path) ? (c.path == backup ? 0700 : 0755) : 0600);
  }
}

}  // namespace
}  // namespace veltrin::jobs
