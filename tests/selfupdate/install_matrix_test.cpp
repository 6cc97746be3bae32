// The update over every install folder a laboratory uses, with each durable
// step of the helper failed and killed (needs root: the users are the
// test's own, storage/private_users.hpp). The real helper runs from the
// stand-in program (fake_app_main.cpp), which arms the fault seam of
// core/files in the helper alone: once to number its steps, then once per
// step failing it (EIO) and once ending the helper there. The new version
// either confirms (the install) or ends at once (the install and the
// helper's rollback). After each run, and after the next start of the
// program by the user who updated, the install path must hold the old or
// the new program byte for byte, with its mode and group, no stage may be
// left, and every user who could run the program before still runs it.
// Once the new version has confirmed its start, both must be the new one.
// The layouts include alice's own exFAT disk (umask=077), which keeps the
// lock file and the stage private but has no hard links.
//
// Each layout prints its part of the table: the step, then for the failed
// and the killed run what the install path held after the helper, after
// the next start, and who could run it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "core/test_mounts.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "storage/private_users.hpp"

extern char** environ;

namespace veltrin::selfupdate::matrixtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrin::testing::PrivateGroup;
using veltrin::testing::PrivateUser;
using veltrin::testing::PrivateUsers;

constexpr uid_t kAlice = 41001;
constexpr uid_t kBob = 41002;
constexpr gid_t kLab = 41100;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Layout {
  const char* name;
  mode_t dirMode;
  uid_t dirUid;
  gid_t dirGid;
  uid_t exeUid;
  gid_t exeGid;
  mode_t exeMode;
  enum Disk {
    kSameDisk,
    kTmpfs,  // a file system of its own (a tmpfs the test mounts)
    kExfat,  // alice's exFAT disk (exfat-fuse, uid= and umask=077): no hard links, no rights of its own
  } disk;
  const char* runners;  // who runs the program there
};

// In the group's folder the program is not the updating member's and not
// writable by them, so no second name of it may be made (protected hard
// links): the backup is a copy there.
const Layout kLayouts[] = {
    {"own folder", 0755, kAlice, kAlice, kAlice, kAlice, 0755, Layout::kSameDisk, "alice+bob"},
    {"2775 root:lab, program root's (0755)", 02775, 0, kLab, 0, kLab, 0755, Layout::kSameDisk, "alice+bob"},
    {"2775 root:lab, program another member's (0755)", 02775, 0, kLab, kBob, kLab, 0755, Layout::kSameDisk,
     "alice+bob"},
    {"1777 sticky folder", 01777, 0, 0, kAlice, kAlice, 0755, Layout::kSameDisk, "alice+bob"},
    {"own folder on another file system (tmpfs)", 0755, kAlice, kAlice, kAlice, kAlice, 0755, Layout::kTmpfs,
     "alice+bob"},
    {"alice's exFAT disk (uid=, umask=077)", 0700, kAlice, kAlice, kAlice, kAlice, 0700, Layout::kExfat, "alice"},
};

// The test process moves into a mount namespace of its own once, so that
// the file system it mounts is seen by its children alone.
std::string PrivateMounts() {
  static const std::string entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return entered;
}

class InstallMatrixTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    layout_ = kLayouts[GetParam()];
    fs::permissions(base_.path(), static_cast<fs::perms>(0755));
    for (const char* d : {"users", "pkg", "logs"}) fs::create_directory(base_.path() / d);
    fs::permissions(base_.path() / "logs", static_cast<fs::perms>(0777));
    fs::copy_file(FAKE_NEW_APP, base_.path() / "pkg" / "new.bin");
    fs::permissions(base_.path() / "pkg" / "new.bin", static_cast<fs::perms>(0644));
    digest_ = sha256::ToHex(*sha256::File((base_.path() / "pkg" / "new.bin").string()));
    oldBytes_ = Bytes(FAKE_OLD_APP);
    newBytes_ = Bytes(FAKE_NEW_APP);
    users_ = std::make_unique<PrivateUsers>(
        (base_.path() / "users").string(), std::vector<PrivateUser>{{"alice", kAlice, kAlice}, {"bob", kBob, kBob}},
        std::vector<PrivateGroup>{{"alice", kAlice, {}}, {"bob", kBob, {}}, {"lab", kLab, {"alice", "bob"}}});
    fs::path parent = base_.path();
    if (layout_.disk == Layout::kExfat) {
      if (std::string why = PrivateMounts(); !why.empty()) GTEST_SKIP() << "cannot mount a file system here: " << why;
      disks_ = std::make_unique<veltrin::testing::TestMounts>(base_.path().string());
      std::string why;
      // The disk's FUSE program goes to the system, not to this process,
      // which waits for every process a run leaves.
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      parent = disks_->Make(veltrin::testing::MountKind::rootsExfat, why,
                            fmt::format("-o uid={},gid={},umask=077", kAlice, kAlice));
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      if (parent.empty()) GTEST_SKIP() << "no exFAT disk here: " << why;
    }
    if (layout_.disk == Layout::kTmpfs) {
      if (std::string why = PrivateMounts(); !why.empty()) GTEST_SKIP() << "cannot mount a file system here: " << why;
      parent = base_.path() / "disk";
      fs::create_directory(parent);
      if (::mount("veltrin-update-test", parent.c_str(), "tmpfs", 0, "mode=0755,size=64m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
      }
      mounted_ = parent;
      struct stat above {};
      struct stat below {};
      ASSERT_EQ(::stat(base_.path().c_str(), &above), 0);
      ASSERT_EQ(::stat(parent.c_str(), &below), 0);
      ASSERT_NE(above.st_dev, below.st_dev) << "the install folder is on the same file system";
    }
    folder_ = parent / "app";
    exe_ = folder_ / "veltrin-quillon";
  }
  void TearDown() override {
    WaitForDescendants();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    disks_.reset();
  }

  // Every process started here (the program, the helper, the versions it
  // starts) comes back to this process when its parent ends; the run is
  // over once none is left.
  bool WaitForDescendants() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0 && errno == ECHILD) return true;
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void Fresh() {
    if (fs::exists(folder_)) fs::remove_all(folder_);
    fs::create_directory(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), layout_.dirUid, layout_.dirGid), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), layout_.dirMode), 0);
    fs::copy_file(FAKE_OLD_APP, exe_);
    ASSERT_EQ(::chown(exe_.c_str(), layout_.exeUid, layout_.exeGid), 0);
    ASSERT_EQ(::chmod(exe_.c_str(), layout_.exeMode), 0);
  }

  std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("FAKE_")) env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // As alice, starts the installed program with `env`; waits until every
  // process of the run has ended. The event log.
  std::string StartAsAlice(const std::vector<std::string>& extra, const std::string& logName) {
    const fs::path log = base_.path() / "logs" / logName;
    fs::remove(log);
    auto env = Environment(extra);
    env.push_back("FAKE_LOG=" + log.string());
    std::string out = users_->Run(&users_->user("alice"), 022, nullptr, [&]() -> std::string {
      auto started = platform::Start({.path = exe_.string(), .argv = {exe_.string()}, .env = env});
      if (!started) return "start: " + started.error().Text();
      if (!started->WaitFor(60s)) return "the program did not end";
      return "";
    });
    EXPECT_EQ(out, "") << logName;
    EXPECT_TRUE(WaitForDescendants()) << "processes of " << logName << " still run after 90 s";
    return Bytes(log);
  }

  std::string Install(const std::string& mode, const std::string& fault) {
    return StartAsAlice({"FAKE_PACKAGE=" + (base_.path() / "pkg" / "new.bin").string(), "FAKE_SHA256=" + digest_,
                         "FAKE_TARGET_VERSION=3.0.6", "FAKE_NEW_MODE=" + mode, "FAKE_HELPER_FAULT=" + fault},
                        "install.log");
  }

  // What the install path holds: "old", "new", or what is wrong with it.
  std::string Held() const {
    struct stat st {};
    if (::lstat(exe_.c_str(), &st) != 0) return "nothing";
    if (!S_ISREG(st.st_mode)) return "not a file";
    const std::string bytes = Bytes(exe_);
    std::string what = bytes == oldBytes_ ? "old" : bytes == newBytes_ ? "new" : std::to_string(bytes.size()) + " B";
    if ((st.st_mode & 07777) != layout_.exeMode) what += fmt::format(" mode {:o}", st.st_mode & 07777);
    if (st.st_gid != layout_.exeGid) what += " group " + std::to_string(st.st_gid);
    return what;
  }

  // Who of alice and bob runs the program: "alice+bob" when both do.
  std::string Runners() const {
    std::string who;
    for (const char* name : {"alice", "bob"}) {
      std::string out = users_->Run(&users_->user(name), 022, nullptr, [&]() -> std::string {
        auto ran = platform::Run(WithTimeout(Context::Background(), 30s).first,
                                 {.path = exe_.string(),
                                  .argv = {exe_.string(), "--print-version"},
                                  .env = Environment({}),
                                  .out = platform::Stream::kPipe},
                                 {});
        if (!ran || ran->exit.code != 0) return "no";
        return ran->out == "3.0.5\n" || ran->out == "3.0.6\n" ? "" : "no";
      });
      if (out.empty()) who += std::string(who.empty() ? "" : "+") + name;
    }
    return who.empty() ? "nobody" : who;
  }

  std::vector<std::string> Stages() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".veltrin-quillon-update-")) names.push_back(name);
    }
    return names;
  }

  // One run with the helper's step failed or killed, then the next start.
  // The table's cell: "<after the helper> → <after the next start> <runners>".
  std::string Case(const std::string& mode, const std::string& fault) {
    Fresh();
    const std::string log = Install(mode, fault);
    const std::string held = Held();
    const std::string next = StartAsAlice({}, "next.log");
    const std::string after = Held();
    const std::string who = Runners();
    SCOPED_TRACE("mode " + mode + ", " + fault + "\ninstall log:\n" + log + "next start's log:\n" + next);
    EXPECT_TRUE(held == "old" || held == "new") << "after the helper: " << held;
    EXPECT_TRUE(after == "old" || after == "new") << "after the next start: " << after;
    // Once the new version confirmed its start, nothing takes it back.
    if (log.find("3.0.6 confirm: ok\n") != std::string::npos ||
        log.find("3.0.6 confirm: Новая версия установлена и запущена") != std::string::npos) {
      EXPECT_EQ(held, "new") << "the confirmed version was taken back by the helper";
      EXPECT_EQ(after, "new") << "the confirmed version was taken back by the next start";
    }
    EXPECT_EQ(who, layout_.runners);
    EXPECT_EQ(Stages(), std::vector<std::string>{}) << "the next start left the stage";
    // What people are told. Every fault here is a disk error (EIO): a swap
    // it stopped is told as one, with the folder, never as a busy file.
    EXPECT_EQ(log.find("result=rollback-busy:"), std::string::npos);
    if (log.find("3.0.5 started result=rollback-disk:") != std::string::npos) {
      EXPECT_NE(log.find("3.0.5 confirm: Файл приложения занят или недоступен. Запущена установленная версия. "
                         "Ошибка диска в папке программы «" +
                         folder_.string() + "»: проверьте диск и повторите обновление\n"),
                std::string::npos);
    }
    // A disk error is told in the person's words with the folder, by the
    // next start as by the version the helper started; a new version whose
    // folder could not be flushed after the swap says so.
    EXPECT_EQ(next.find("input/output error"), std::string::npos);
    EXPECT_EQ(log.find("confirm: " + std::string("input/output error")), std::string::npos);
    if (mode == "confirm" && log.find("3.0.6 started result=confirm-unflushed:") != std::string::npos) {
      EXPECT_NE(log.find("3.0.6 confirm: Новая версия установлена и запущена, но папку программы не удалось записать "
                         "на диск: ошибка диска в папке программы «" +
                         folder_.string() + "»"),
                std::string::npos);
    }
    // A rollback by the next start follows a helper that never finished:
    // the installation was interrupted, the new version did not fail.
    if (next.find("recovery: restarted the previous version") != std::string::npos) {
      EXPECT_NE(next.find("3.0.5 confirm: Установка обновления была прервана. Предыдущая версия восстановлена\n"),
                std::string::npos);
    }
    return held + " → " + after + " " + who;
  }

  Layout layout_{};
  fakes::TempDir base_;
  std::unique_ptr<PrivateUsers> users_;
  fs::path mounted_;
  std::unique_ptr<veltrin::testing::TestMounts> disks_;
  fs::path folder_;
  fs::path exe_;
  std::string digest_;
  std::string oldBytes_;
  std::string newBytes_;
};

// The steps the helper numbered in a clean run: "<kind> <path>".
std::vector<std::string> StepsOf(const std::string& log) {
  std::vector<std::string> steps;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" step ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 6);
    steps.push_back(rest.substr(rest.find(' ') + 1));
  }
  return steps;
}

// "<kind> <names>" with the folders left out, for the table.
std::string Short(const std::string& step) {
  std::string out = step.substr(0, step.find(' '));
  std::istringstream words(step.substr(step.find(' ') + 1));
  for (std::string w; words >> w;) {
    std::string name = fs::path(w).filename().string();
    if (name.starts_with(".veltrin-quillon-update-") && name != ".veltrin-quillon-update.lock") name = "stage";
    if (name.starts_with(".previous-")) name = ".previous-*";
    out += " " + name;
  }
  return out;
}

TEST_P(InstallMatrixTest, EveryStepOfTheHelperFailedOrKilledLeavesAProgramEveryoneRunsAndTheNextStartSettles) {
  // Before: both run the old program.
  Fresh();
  ASSERT_EQ(Runners(), layout_.runners);
  std::ostringstream table;
  table << "layout: " << layout_.name << "\n";
  for (const std::string mode : {"confirm", "exit"}) {
    Fresh();
    const std::string clean = Install(mode, "count");
    const std::vector<std::string> steps = StepsOf(clean);
    ASSERT_GT(steps.size(), 10u) << clean;
    // The clean run itself: confirmed, or taken back.
    const std::string want = mode == "confirm" ? "new" : "old";
    ASSERT_EQ(Held(), want) << clean;
    ASSERT_EQ(Stages(), std::vector<std::string>{}) << clean;
    table << "  new version " << (mode == "confirm" ? "confirms" : "ends at once") << " (" << steps.size()
          << " steps; clean run: " << want << ")\n";
    for (std::size_t i = 1; i <= steps.size(); ++i) {
      const std::string failed = Case(mode, "fail:" + std::to_string(i));
      const std::string killed = Case(mode, "kill:" + std::to_string(i));
      table << fmt::format("    {:>2} {:<44} fail: {:<22} kill: {}\n", i, Short(steps[i - 1]), failed, killed);
      if (HasFatalFailure()) break;
    }
  }
  std::cout << table.str() << std::flush;
}

std::string LayoutName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {
      "OwnFolder", "LabFolderRootsProgram", "LabFolderMembersProgram", "StickyFolder", "OtherDisk", "ExfatDisk"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Layouts, InstallMatrixTest, ::testing::Range(0, static_cast<int>(std::size(kLayouts))),
                         LayoutName);

}  // namespace
}  // namespace veltrin::selfupdate::matrixtest
