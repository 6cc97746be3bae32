// The swap of the installed executable and the start that follows a helper
// killed at any of its steps: a failpoint at each durable step of the swap
// (and of the rollback a later start makes), once failing and once ending the
// process there. At every such point the install path holds the old or the
// new program, complete and with the installed file's mode, and the next
// start of the program runs one of them and brings the stage to an end.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/fault_loop.hpp"
#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "fakes/eventually.hpp"
#include "filelock/filelock.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/installer.hpp"
#include "selfupdate/stage.hpp"

extern char** environ;

namespace veltrin::selfupdate::swaptest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace detail;

std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HasLine(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    installed_ = install_.path() / "veltrin-quillon";
    stage_ = (install_.path() / (std::string(kStagePrefix) + token_)).string();
    log_ = logs_.path() / "events.log";
    oldBytes_ = FileBytes(FAKE_OLD_APP);
    newBytes_ = FileBytes(FAKE_NEW_APP);
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  // The installed old version and a stage holding the new one as the
  // application left it (owner-only, not executable).
  void Fresh() {
    for (const auto& e : fs::directory_iterator(install_.path())) fs::remove_all(e.path());
    fs::remove(log_);
    fs::copy_file(FAKE_OLD_APP, installed_);
    fs::permissions(installed_, static_cast<fs::perms>(0751));
    ASSERT_TRUE(MakeInstallerStage(stage_));
    auto copied = CopyInstallerFile(stage_ + "/download", FAKE_NEW_APP, 0600);
    ASSERT_TRUE(copied) << copied.error().Text();
  }

  bool Swap() {
    auto apply = InstallerPermissions(installed_.string());
    if (!apply) return false;
    return SwapInstalled(installed_.string(), stage_, token_, "3.0.6", *apply).has_value();
  }

  // Which program the install path holds: "old", "new", or what is wrong.
  std::string Installed() const {
    struct stat st {};
    if (::lstat(installed_.c_str(), &st) != 0) return "no file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if ((st.st_mode & 07777) != 0751) return "mode " + std::to_string(st.st_mode & 07777);
    const std::string bytes = FileBytes(installed_);
    if (bytes == oldBytes_) return "old";
    if (bytes == newBytes_) return "new";
    return "neither version (" + std::to_string(bytes.size()) + " bytes)";
  }

  std::vector<std::string> InstallFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts the installed program as a person would and waits until the
  // version that ends up running has settled the stage. Its event log.
  std::string NextStart(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("FAKE_LOG=" + log_.string());
    env.insert(env.end(), extra.begin(), extra.end());
    auto started = platform::Start({.path = installed_.string(), .argv = {installed_.string()}, .env = env});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return "";
    EXPECT_TRUE(started->WaitFor(60s));
    std::string log;
    EXPECT_TRUE(veltrin::testing::Eventually(
        [&] {
          log = FileBytes(log_);
          // A plain start, or the previous version started in its place that
          // reported the rollback and saw the stage go.
          return log.find("started result= pending=0\n") != std::string::npos || HasLine(log, "3.0.5 stage gone") ||
                 log.find("recovery: Не удалось") != std::string::npos;
        },
        "the next start's closing line", 60s, 20ms));
    return log;
  }

  fakes::TempDir install_;
  fakes::TempDir logs_;
  const std::string token_ = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  fs::path installed_;
  std::string stage_;
  fs::path log_;
  std::string oldBytes_;
  std::string newBytes_;
};

// Ends with the program that runs after the next start; no stage is left.
void ExpectSettledByNextStart(const std::string& log, const std::string& running) {
  SCOPED_TRACE(log);
  if (running == "new") {
    EXPECT_TRUE(HasLine(log, "3.0.6 started result= pending=0"));
  } else if (HasLine(log, "3.0.6 recovery: restarted the previous version")) {
    // The unconfirmed new version was taken back; the old one says so.
    EXPECT_TRUE(HasLine(log, "3.0.5 confirm: Установка обновления была прервана. Предыдущая версия восстановлена"));
  } else {
    EXPECT_TRUE(HasLine(log, "3.0.5 started result= pending=0"));
  }
}

TEST_F(SwapTest, EveryStepFailedOrKilledLeavesAProgramThatRunsAndTheNextStartSettlesIt) {
  const int steps = veltrin::testing::StepThroughFaults(
      [&] { Fresh(); }, [&] { return Swap(); },
      [&](const veltrin::testing::FaultRun& run) {
        // At the crash: the old program, or the new one ready to run.
        const std::string now = Installed();
        EXPECT_TRUE(now == "old" || now == "new") << now;
        if (!run.killed && !run.succeeded) {
          EXPECT_EQ(now, "old") << "a failed swap changed the install";
        }
        // The next start: an unconfirmed new version is rolled back.
        ExpectSettledByNextStart(NextStart(), "old");
        EXPECT_EQ(Installed(), "old");
        EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
      });
  // Permissions, the install record (create, write, flush), the backup
  // name, the stage flush, and the flush, rename and folder flush of the new
  // file at least.
  EXPECT_GE(steps, 8);
}

// A disk error or a full disk at any step of the swap: either the old
// program stays and the swap fails, or the new one is in place, the swap
// counts as done and the failed flush of the install folder is given back
// to be told, never dropped.
TEST_F(SwapTest, AFailedStepAfterTheRenameIsGivenBackNotDropped) {
  for (int err : {EIO, ENOSPC}) {
    Fresh();
    files::fault::Reset();
    ASSERT_TRUE(Swap());
    const int steps = files::fault::Count();
    files::fault::Disarm();
    int unflushedRuns = 0;
    for (int i = 1; i <= steps; ++i) {
      Fresh();
      auto apply = InstallerPermissions(installed_.string());
      ASSERT_TRUE(apply);
      std::optional<Error> unflushed;
      files::fault::Arm(i, err);
      const bool ok = SwapInstalled(installed_.string(), stage_, token_, "3.0.6", *apply, &unflushed).has_value();
      files::fault::Disarm();
      const std::string now = Installed();
      SCOPED_TRACE("errno " + std::to_string(err) + ", step " + std::to_string(i) + " of " + std::to_string(steps));
      if (now == "old") {
        EXPECT_FALSE(ok);
        EXPECT_FALSE(unflushed.has_value());
      } else {
        EXPECT_EQ(now, "new");
        EXPECT_TRUE(ok);
        ASSERT_TRUE(unflushed.has_value()) << "the new version is in place after a failed step, untold";
        EXPECT_EQ(errors::ErrnoOf(*unflushed), err);
        ++unflushedRuns;
      }
    }
    // The flush of the install folder after the rename.
    EXPECT_EQ(unflushedRuns, 1);
  }
  // A clean swap has nothing to tell.
  Fresh();
  auto apply = InstallerPermissions(installed_.string());
  ASSERT_TRUE(apply);
  std::optional<Error> unflushed;
  ASSERT_TRUE(SwapInstalled(installed_.string(), stage_, token_, "3.0.6", *apply, &unflushed));
  EXPECT_FALSE(unflushed.has_value());
}

TEST_F(SwapTest, TheRollbackOfALaterStartFailedOrKilledAtEveryStep) {
  veltrin::testing::StepThroughFaults(
      [&] {
        Fresh();
        ASSERT_TRUE(Swap());
      },
      [&] { return SettleStage(stage_, token_, installed_.string()).kind == Settled::kRolledBack; },
      [&](const veltrin::testing::FaultRun&) {
        const std::string now = Installed();
        EXPECT_TRUE(now == "old" || now == "new") << now;
        ExpectSettledByNextStart(NextStart(), "old");
        EXPECT_EQ(Installed(), "old");
        // No stage is left (the lock file is there when the next start
        // found one to settle).
        std::vector<std::string> names = InstallFolder();
        std::erase(names, std::string(kLockName));
        EXPECT_EQ(names, std::vector<std::string>{"veltrin-quillon"});
      });
}

// A disk error or a full disk at any step of a later start's rollback:
// the install path decides the outcome (the old program back is a rollback,
// whatever failed after it), and what is told is the person's sentence with
// the folder, never the system call's, and never a failed restore while the
// old program is in place.
TEST_F(SwapTest, AFailedStepOfTheRollbackIsToldByWhatTheInstallPathHolds) {
  const std::string folder = install_.path().string();
  for (int err : {EIO, ENOSPC}) {
    Fresh();
    ASSERT_TRUE(Swap());
    files::fault::Reset();
    ASSERT_EQ(SettleStage(stage_, token_, installed_.string()).kind, Settled::kRolledBack);
    const int steps = files::fault::Count();
    files::fault::Disarm();
    for (int i = 1; i <= steps; ++i) {
      Fresh();
      ASSERT_TRUE(Swap());
      files::fault::Arm(i, err);
      const Settled settled = SettleStage(stage_, token_, installed_.string());
      files::fault::Disarm();
      const std::string now = Installed();
      const std::string text = settled.result ? "" : settled.result.error().Text();
      SCOPED_TRACE("errno " + std::to_string(err) + ", step " + std::to_string(i) + " of " + std::to_string(steps) +
                   ": " + text);
      ASSERT_TRUE(now == "old" || now == "new") << now;
      EXPECT_EQ(settled.kind == Settled::kRolledBack, now == "old");
      if (settled.result) continue;
      EXPECT_NE(text.find("«" + folder + "»"), std::string::npos);
      EXPECT_NE(text.find(err == EIO ? "ошибка диска" : "недостаточно места на диске"), std::string::npos);
      EXPECT_EQ(text.find("error"), std::string::npos);
      EXPECT_EQ(text.find("No space"), std::string::npos);
      if (now == "old") {
        EXPECT_FALSE(text.starts_with("Не удалось вернуть предыдущую версию"));
      }
    }
  }
}

// A later start puts back only a backup proven whole, and only over the
// new version the stage itself put there. Every combination of what the
// install path holds, what "previous" is and whether the new version
// confirmed, against what a laboratory needs afterwards.
TEST_F(SwapTest, ALaterStartPutsBackOnlyAWholeBackupOverItsOwnNewVersion) {
  enum class At { kOld, kNew, kThird, kNothing };
  enum class Backup { kNone, kLink, kWholeCopy, kEmptyCopy, kCutCopy, kOtherBytes };
  const std::string third = oldBytes_ + "third";
  // What the install path must hold afterwards (the reference).
  auto expected = [](At at, Backup backup, bool confirmed) -> std::string {
    const bool whole = backup == Backup::kLink || backup == Backup::kWholeCopy;
    switch (at) {
      case At::kOld: return "old";
      case At::kThird: return "third";
      case At::kNew: return confirmed || !whole ? "new" : "old";
      case At::kNothing: return whole ? "old" : "no file";
    }
    return "?";
  };
  int cases = 0;
  for (At at : {At::kOld, At::kNew, At::kThird, At::kNothing}) {
    for (Backup backup : {Backup::kNone, Backup::kLink, Backup::kWholeCopy, Backup::kEmptyCopy, Backup::kCutCopy,
                          Backup::kOtherBytes}) {
      for (bool confirmed : {false, true}) {
        Fresh();
        const std::string previous = stage_ + "/previous";
        const std::string download = stage_ + "/download";
        auto apply = InstallerPermissions(installed_.string());
        ASSERT_TRUE(apply && (*apply)(download));
        auto record = RecordOf(installed_.string());
        auto replacement = RecordOf(download);
        ASSERT_TRUE(record && replacement);
        ASSERT_TRUE(WriteInstallerMarker(stage_, "installed", FormatRecord(*record)));
        ASSERT_TRUE(WriteInstallerMarker(stage_, "installing", token_ + ":3.0.6"));
        ASSERT_TRUE(WriteInstallerMarker(stage_, "replacement", FormatRecord(*replacement)));
        if (confirmed) {
          ASSERT_TRUE(WriteInstallerMarker(stage_, "confirmed", token_ + ":3.0.6"));
        }
        auto write = [&](const std::string& bytes) {
          std::ofstream(previous, std::ios::binary) << bytes;
          fs::permissions(previous, static_cast<fs::perms>(0751));
        };
        switch (backup) {
          case Backup::kNone: break;
          case Backup::kLink: fs::create_hard_link(installed_, previous); break;
          case Backup::kWholeCopy: write(oldBytes_); break;
          case Backup::kEmptyCopy: write(""); break;
          case Backup::kCutCopy: write(oldBytes_.substr(0, oldBytes_.size() / 2)); break;
          case Backup::kOtherBytes: write(std::string(oldBytes_.size(), 'x')); break;
        }
        switch (at) {
          case At::kOld: fs::remove(download); break;
          case At::kNew: fs::rename(download, installed_); break;
          case At::kThird:
            fs::remove(download);
            fs::remove(installed_);
            std::ofstream(installed_, std::ios::binary) << third;
            fs::permissions(installed_, static_cast<fs::perms>(0751));
            break;
          case At::kNothing:
            fs::remove(download);
            fs::remove(installed_);
            break;
        }
        const std::string want = expected(at, backup, confirmed);
        (void)SettleStage(stage_, token_, installed_.string());
        std::string now = Installed();
        if (now.starts_with("neither") && FileBytes(installed_) == third) now = "third";
        EXPECT_EQ(now, want) << "install path " << static_cast<int>(at) << ", backup " << static_cast<int>(backup)
                             << (confirmed ? ", confirmed" : "");
        // The stage goes wherever the install path holds a program.
        if (want != "no file") {
          EXPECT_FALSE(fs::exists(stage_));
        }
        ++cases;
      }
    }
  }
  EXPECT_EQ(cases, 48);
}

TEST_F(SwapTest, AConfirmedInstallIsFinishedByTheNextStart) {
  Fresh();
  ASSERT_TRUE(Swap());
  ASSERT_TRUE(WriteInstallerMarker(stage_, "confirmed", token_ + ":3.0.6"));
  ExpectSettledByNextStart(NextStart(), "new");
  EXPECT_EQ(Installed(), "new");
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

// A later start that finds the new version confirmed removes the stage;
// failed or cut off at any step of that removal, the confirmed version
// stays, and the start after it finishes the removal without taking it back.
TEST_F(SwapTest, TheRemovalOfAConfirmedStageFailedOrKilledAtEveryStepKeepsTheNewVersion) {
  const int steps = veltrin::testing::StepThroughFaults(
      [&] {
        Fresh();
        ASSERT_TRUE(Swap());
        ASSERT_TRUE(WriteInstallerMarker(stage_, "confirmed", token_ + ":3.0.6"));
      },
      [&] { return SettleStage(stage_, token_, installed_.string()).kind == Settled::kRemoved; },
      [&](const veltrin::testing::FaultRun& run) {
        SCOPED_TRACE(run.where);
        EXPECT_EQ(Installed(), "new");
        ExpectSettledByNextStart(NextStart(), "new");
        EXPECT_EQ(Installed(), "new");
        std::vector<std::string> names = InstallFolder();
        std::erase(names, std::string(kLockName));
        EXPECT_EQ(names, std::vector<std::string>{"veltrin-quillon"});
      });
  EXPECT_GE(steps, 3);
}

// A later start's rollback failed at each step (a disk error): the program
// that then runs tells on its page what happened, with the folder and the
// remedy, and what the next start will do; the next start does it. Prints
// the table it checks.
TEST_F(SwapTest, AFailedRollbackOfALaterStartIsToldAndTheNextStartDoesWhatWasSaid) {
  const std::string folder = install_.path().string();
  Fresh();
  ASSERT_TRUE(Swap());
  const std::string counted = NextStart({"FAKE_RECOVERY_FAULT=count"});
  const auto at = counted.find("recovery steps: ");
  ASSERT_NE(at, std::string::npos) << counted;
  const int steps = std::stoi(counted.substr(at + 16));
  ASSERT_GE(steps, 2) << counted;
  std::ostringstream table;
  table << "\na later start's rollback failed (EIO) at each step: what runs and what it says; then the next start\n";
  for (int i = 1; i <= steps; ++i) {
    Fresh();
    ASSERT_TRUE(Swap());
    const std::string log = NextStart({"FAKE_RECOVERY_FAULT=fail:" + std::to_string(i)});
    const std::string held = Installed();
    SCOPED_TRACE("step " + std::to_string(i) + "\n" + log);
    ASSERT_TRUE(held == "old" || held == "new") << held;
    auto said = [&](const std::string& head) {
      const auto p = log.find(head);
      return p == std::string::npos ? std::string("-")
                                    : log.substr(p + head.size(), log.find('\n', p) - p - head.size());
    };
    std::string text;
    if (held == "new") {
      // The unconfirmed new version runs and says it, and why.
      text = said("3.0.6 note: ");
      EXPECT_TRUE(text.ends_with("при следующем запуске программа снова попробует вернуть предыдущую версию") ||
                  text.ends_with("Незавершённая установка обновления будет завершена при следующем запуске"))
          << text;
      EXPECT_NE(text.find("ошибка диска в папке программы «" + folder + "». Проверьте диск"), std::string::npos)
          << text;
      // The next start does what was said: the previous version is back.
      fs::remove(log_);
      const std::string next = NextStart();
      EXPECT_EQ(Installed(), "old") << next;
      EXPECT_TRUE(HasLine(next, "3.0.5 confirm: Установка обновления была прервана. Предыдущая версия восстановлена"))
          << next;
    } else {
      text = said("3.0.5 confirm: ");
      EXPECT_TRUE(text.starts_with("Установка обновления была прервана. Предыдущая версия восстановлена")) << text;
    }
    std::vector<std::string> names = InstallFolder();
    std::erase(names, std::string(kLockName));
    EXPECT_EQ(names, std::vector<std::string>{"veltrin-quillon"});
    table << "  " << i << " " << held << ": " << text << "\n";
  }
  std::cout << table.str() << std::flush;
}

TEST_F(SwapTest, AStageHeldByAHelperAtWorkIsLeftAlone) {
  Fresh();
  ASSERT_TRUE(Swap());
  {
    // A helper (here: this process) holds the update lock.
    auto lock = filelock::Open((install_.path() / std::string(kLockName)).string());
    ASSERT_TRUE(lock);
    std::string log = NextStart();
    SCOPED_TRACE(log);
    EXPECT_TRUE(HasLine(log, "3.0.6 started result= pending=0"));
    EXPECT_TRUE(fs::exists(stage_ + "/previous"));
  }
  fs::remove(log_);
  ExpectSettledByNextStart(NextStart(), "old");
  EXPECT_EQ(Installed(), "old");
}

TEST_F(SwapTest, AStageOfAnotherShapeOrOwnerIsNotTouched) {
  Fresh();
  // Not private: a stage anyone could have put there is not this user's.
  fs::permissions(stage_, static_cast<fs::perms>(0755));
  std::string log = NextStart();
  SCOPED_TRACE(log);
  EXPECT_TRUE(HasLine(log, "3.0.5 started result= pending=0"));
  EXPECT_TRUE(fs::exists(stage_ + "/download"));
  fs::permissions(stage_, static_cast<fs::perms>(0700));
}

}  // namespace
}  // namespace veltrin::selfupdate::swaptest
