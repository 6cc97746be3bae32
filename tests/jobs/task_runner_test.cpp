#include "jobs/task_runner.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.hpp"
#include "fakes/eventually.hpp"
#include "jobs/tasks.hpp"
#include "platform/child_process.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::time_t at(const char* s) { return parseLocalBoundary(s).value(); }

TEST(Runner, SplitIsTheReverseOfQuoting) {
  for (std::string v : {"", "/plain", "/a b", "/a\"b", "/a b\\", "/x\\\\\"y z", "/t\tab", "\\\\srv\\\"q\\"}) {
    auto args = splitWindowsArgs("--profile " + quoteWindowsArg(v));
    ASSERT_EQ(args.size(), 2u) << v;
    EXPECT_EQ(args[1], v);
  }
  EXPECT_EQ(splitWindowsArgs("  a\t\"b c\"d  \"\" e"), (std::vector<std::string>{"a", "b cd", "", "e"}));
}

TEST(Runner, DueTimes) {
  setenv("TZ", "UTC0", 1);
  tzset();
  job archive{"a", "archive", "/p", "", false};
  auto reg = parseTaskTriggers(windowsXMLText(windowsDefinition(archive, "/x", "S", false, at("2025-01-01T10:00:00"))))
                 .value();
  EXPECT_TRUE(reg.registration);
  EXPECT_EQ(reg.repeatSeconds, 300);
  taskRecord rec;
  // Registration: once per definition.
  EXPECT_EQ(dueAt(reg, rec, "d1", at("2025-01-01T10:00:10")), at("2025-01-01T10:00:10"));
  rec = {"d1", at("2025-01-01T10:00:10")};
  EXPECT_FALSE(dueAt(reg, rec, "d1", at("2025-01-01T10:04:00")));
  // Every 5 minutes from 5 minutes after registration.
  EXPECT_EQ(dueAt(reg, rec, "d1", at("2025-01-01T10:05:30")), at("2025-01-01T10:05:00"));
  rec.lastDue = at("2025-01-01T10:05:00");
  EXPECT_FALSE(dueAt(reg, rec, "d1", at("2025-01-01T10:09:59")));
  EXPECT_EQ(dueAt(reg, rec, "d1", at("2025-01-01T10:31:00")), at("2025-01-01T10:30:00"));
  // A new definition runs at registration again.
  EXPECT_TRUE(dueAt(reg, rec, "d2", at("2025-01-01T10:06:00")));

  job daily{"b", "backup", "/p", "02:30", true};
  auto cal =
      parseTaskTriggers(windowsXMLText(windowsDefinition(daily, "/x", "S", true, at("2025-01-01T10:00:00")))).value();
  EXPECT_FALSE(cal.registration);
  EXPECT_TRUE(cal.startWhenAvailable);
  taskRecord none;
  EXPECT_FALSE(dueAt(cal, none, "d", at("2025-01-02T02:29:59")));
  EXPECT_EQ(dueAt(cal, none, "d", at("2025-01-02T02:30:00")), at("2025-01-02T02:30:00"));
  // Missed days run once, for the latest.
  taskRecord ran{"", at("2025-01-02T02:30:00")};
  EXPECT_EQ(dueAt(cal, ran, "d", at("2025-01-05T09:00:00")), at("2025-01-05T02:30:00"));
  ran.lastDue = at("2025-01-05T02:30:00");
  EXPECT_FALSE(dueAt(cal, ran, "d", at("2025-01-05T23:00:00")));
  // Without StartWhenAvailable a missed run is dropped.
  auto strict = cal;
  strict.startWhenAvailable = false;
  EXPECT_FALSE(dueAt(strict, ran, "d", at("2025-01-07T09:00:00")));
  EXPECT_EQ(dueAt(strict, ran, "d", at("2025-01-07T02:30:20")), at("2025-01-07T02:30:00"));
  // Disabled: never.
  auto off = cal;
  off.enabled = false;
  EXPECT_FALSE(dueAt(off, none, "d", at("2025-01-09T09:00:00")));
  auto offReg = reg;
  offReg.enabled = false;
  EXPECT_FALSE(dueAt(offReg, taskRecord{}, "d", at("2025-01-01T10:00:10")));
  unsetenv("TZ");
  tzset();
}

// The profile folder reaches the worker as one argument through the task's
// command line, and a running instance makes the next start be ignored.
TEST(Runner, EndToEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  std::string system = tmp / "system", store = tmp / "store";
  fs::create_directory(system);
  fs::create_directory(store);
  chmod(store.c_str(), 0700);
  fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
  fs::copy_file(VELTRIN_TASKD, system + "/taskd");
  std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << tmp / "users"
                                           << "\n";
  chmod((system + "/schtasks.conf").c_str(), 0644);
  // The recorder writes its arguments, one per line, then waits for "release".
  std::string out = tmp / "args", release = tmp / "release";
  std::string recorder = tmp / "recorder";
  std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".tmp\nmv "
                          << out << ".tmp " << out << "\nwhile [ ! -e " << release << " ]; do sleep 0.05; done\n";
  chmod(recorder.c_str(), 0755);
  struct Release {
    std::string p;
    ~Release() { std::ofstream(p).flush(); }
  } releaseOnExit{release};
  std::string profile = tmp / "my \"profile\\";
  fs::create_directory(profile);

  TaskEnvironment env;
  env.run = schtasksRunner(system);
  env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
  env.tempFolder = tmp.path();
  env.checkRootExecutable = [](const std::string&) { return Status{}; };  // the recorder lives in a temporary folder
  env.checkRootProfile = [](const std::string&) { return Status{}; };     // and the profile too
  auto ctx = Context::Background();
  ASSERT_TRUE(TaskScheduler(env).SetEnabled(ctx, "archive", profile, recorder, true));

  auto tick = [&](const std::string& now) -> std::string {
    platform::Command cmd;
    cmd.path = system + "/taskd";
    cmd.argv = {"taskd", "--system", "--tick", "--now", now};
    cmd.err = platform::Stream::kPipe;
    auto r = platform::Run(ctx, cmd);
    EXPECT_TRUE(r && r->exit.Success()) << (r ? r->err : r.error().Text());
    return r ? r->err : std::string();
  };
  tick(localBoundary(std::time(nullptr)));
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(out); }, "the first start's recorded arguments"));
  EXPECT_EQ(TempDir::Read(out), "--worker\narchive\n--profile\n" + profile + "\n");

  // Ten minutes on, the first instance still runs: the start is ignored.
  fs::remove(out);
  auto log = tick(localBoundary(std::time(nullptr) + 600));
  EXPECT_NE(log.find("an instance is running"), std::string::npos) << log;

  // Released, the next due time starts it again.
  std::ofstream(release).flush();
  std::string lock = store + "/" + jobSpec("archive", profile)->name + ".lock";
  auto lockFree = [&] {
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_len = 1;
    bool free = fcntl(fd, F_OFD_SETLK, &fl) == 0;
    close(fd);
    return free;
  };
  ASSERT_TRUE(testing::Eventually(lockFree, "the released instance to let go of its lock"));
  tick(localBoundary(std::time(nullptr) + 1200));
  EXPECT_TRUE(testing::Eventually([&] { return fs::exists(out); }, "the second start's recorded arguments"));
  // The second instance ends before its folder goes: removed under it, the
  // recorder would wait for a release that can no longer come.
  EXPECT_TRUE(testing::Eventually(lockFree, "the second instance to end"));
}

// A task starts with every signal at its default and none blocked, whatever
// taskd ignores (SIGCHLD) or was started with: an ignored SIGCHLD would let
// the kernel reap the task's own children before it reads their exit codes.
TEST(Runner, TaskStartsWithDefaultSignals) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  std::string system = tmp / "system", store = tmp / "store";
  fs::create_directory(system);
  fs::create_directory(store);
  chmod(store.c_str(), 0700);
  fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
  fs::copy_file(VELTRIN_TASKD, system + "/taskd");
  std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << tmp / "users"
                                           << "\n";
  chmod((system + "/schtasks.conf").c_str(), 0644);
  std::string out = tmp / "signals", script = tmp / "task";
  // The shell reads its own state with builtins alone: while it forks a
  // command (grep, say) it blocks every signal for a moment, and a command
  // reading the shell's state then would see that.
  std::ofstream(script) << "#!/bin/sh\nwhile read -r key value; do case $key in SigBlk:|SigIgn:) printf '%s\\t%s\\n' "
                        << "\"$key\" \"$value\";; esac; done < /proc/$$/status > " << out << ".tmp\nmv " << out
                        << ".tmp " << out << "\n(exit 3) & wait $!; echo \"child $?\" >> " << out << "\n";
  chmod(script.c_str(), 0755);
  TaskEnvironment env;
  env.run = schtasksRunner(system);
  env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
  env.tempFolder = tmp.path();
  env.checkRootExecutable = [](const std::string&) { return Status{}; };  // the task lives in a temporary folder
  env.checkRootProfile = [](const std::string&) { return Status{}; };     // and its profile too
  auto ctx = Context::Background();
  ASSERT_TRUE(TaskScheduler(env).SetEnabled(ctx, "archive", tmp / "profile", script, true));

  // taskd itself started with SIGHUP ignored and SIGUSR1 and SIGTERM blocked.
  std::string taskd = system + "/taskd", now = localBoundary(std::time(nullptr));
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    execl(taskd.c_str(), "taskd", "--system", "--tick", "--now", now.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return TempDir::Read(out).find("child") != std::string::npos; },
                                           "the task to write its signal state"));
  EXPECT_EQ(TempDir::Read(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nchild 3\n");
}

}  // namespace
}  // namespace veltrin::jobs
