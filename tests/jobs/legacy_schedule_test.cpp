/*
 * Tests how the previous product's scheduled task VeltrinBackupRun is read, switched on or off and
 * checked for running instances. LegacyStandIn lays out a system folder with replacement tools and
 * a task store, and writeTask puts the task's XML straight into that store. The functions under
 * test reach the tools through a runner passed in, so a test can use the real runner, wrap it to
 * alter one command, or replace it with a fixed answer. The last test also starts the task through
 * taskd and follows its run lock.
 */
#include "jobs/legacy_schedule.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/temp_dir.hpp"
#include "fakes/eventually.hpp"
#include "jobs/task_xml.hpp"
#include "platform/child_process.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stand-in tools in a system folder of the test's own; root's store
// holds the previous product's task as the test writes it.
struct LegacyStandIn {
  // Must stay the first member: the initializers below build their paths from it, and members are
  // initialized in declaration order.
  TempDir tmp;
  std::string system = tmp / "system";
  std::string store = tmp / "store";
  std::string log = tmp / "calls.log";

  LegacyStandIn() {
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(system + "/WindowsPowerShell/v1.0");
    fs::create_directory(store);
    chmod(store.c_str(), 0700);
    fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
    fs::copy_file(VELTRIN_TASKD, system + "/taskd");
    fs::copy_file(VELTRIN_POWERSHELL, legacyPowerShellPath(system));
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before a tool reads it.
    std::ofstream(system + "/schtasks.conf") << "system=" << store << "\nusers=" << tmp / "users"
                                             << "\nlog=" << log << "\n";
    chmod((system + "/schtasks.conf").c_str(), 0644);
  }

  // Replaces the whole task file without going through schtasks, so changes() does not count it.
  // An empty boundary drops the calendar trigger and an empty enabled drops the Settings element,
  // while an empty command still leaves an empty Command element. Values are not escaped and must
  // already be valid XML text.
  void writeTask(const std::string& userID, const std::string& args, const std::string& boundary,
                 const std::string& enabled = "", const std::string& command = "/usr/bin/true") const {
    std::ostringstream x;
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Task>\n  <Triggers>\n";
    if (!boundary.empty()) {
      x << "    <CalendarTrigger><StartBoundary>" << boundary
        << "</StartBoundary><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger>\n";
    }
    x << "  </Triggers>\n  <Principals><Principal><UserId>" << userID << "</UserId></Principal></Principals>\n";
    if (!enabled.empty()) x << "  <Settings><Enabled>" << enabled << "</Enabled></Settings>\n";
    x << "  <Actions><Exec><Command>" << command << "</Command><Arguments>" << args
      << "</Arguments></Exec></Actions>\n</Task>\n";
    std::ofstream(store + "/VeltrinBackupRun.xml") << x.str();
  }

  commandRunner run() const { return schtasksRunner(system); }

  // Counts the logged calls that have /change as a complete tab-delimited field. A log that does
  // not exist yet gives 0.
  int changes() const {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\t/change\t") != std::string::npos;
    return n;
  }
};

TEST(LegacySchedule, StateAcceptsOnlyTheKnownForm) {
  if (geteuid() != 0) GTEST_SKIP() << "root's task store";
  LegacyStandIn s;
  auto ctx = Context::Background();

  // A missing task is a successful answer with Exists false, not an error.
  auto absent = LegacyBackupScheduleState(ctx, s.run());
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(absent->Exists);

  // Padding and upper case in the arguments are still the known form. The time comes from the
  // boundary: 2024-05-01T03:15:00 gives 03:15.
  s.writeTask("S-1-5-18", "  START=1 ", "2024-05-01T03:15:00");
  auto st = LegacyBackupScheduleState(ctx, s.run());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Exists);
  EXPECT_TRUE(st->Enabled);  // no Enabled element
  EXPECT_EQ(st->At, "03:15");
  EXPECT_EQ(st->Identity.size(), 64u);

  // Any of the four identity fields moves the identity; the switch does not.
  s.writeTask("S-1-5-18", "  START=1 ", "2024-05-01T03:15:00", "false");
  auto off = LegacyBackupScheduleState(ctx, s.run());
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Identity, st->Identity);
  s.writeTask("S-1-5-18", "  START=1 ", "2024-05-01T04:15:00");
  auto moved = LegacyBackupScheduleState(ctx, s.run());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->Identity, st->Identity);
  // SYSTEM and S-1-5-18 name the same Windows account, yet the identity differs: it follows the
  // user id as written in the task.
  s.writeTask("SYSTEM", "  START=1 ", "2024-05-01T03:15:00");
  EXPECT_NE(LegacyBackupScheduleState(ctx, s.run())->Identity, st->Identity);

  // Each row breaks one part of the accepted form and leaves the rest valid, so the refusal can be
  // put down to that part. In the boundary row the hour 25 is out of range.
  struct Case {
    const char* what;
    std::string user, args, boundary, command;
  } edited[] = {
      {"start=2", "S-1-5-18", "start=2", "2024-05-01T03:15:00", "/usr/bin/true"},
      {"another account", "S-1-22-1-1000", "start=1", "2024-05-01T03:15:00", "/usr/bin/true"},
      {"no calendar trigger", "S-1-5-18", "start=1", "", "/usr/bin/true"},
      {"no time in the boundary", "S-1-5-18", "start=1", "2024-05-01T25:15:00", "/usr/bin/true"},
      {"no command", "S-1-5-18", "start=1", "2024-05-01T03:15:00", ""},
  };
  for (const auto& c : edited) {
    s.writeTask(c.user, c.args, c.boundary, "", c.command);
    auto r = LegacyBackupScheduleState(ctx, s.run());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), "задание VeltrinBackupRun изменено вручную, проверьте его в Планировщике") << c.what;
  }
}

TEST(LegacySchedule, SwitchConfirmsByReadingBack) {
  if (geteuid() != 0) GTEST_SKIP() << "root's task store";
  LegacyStandIn s;
  auto ctx = Context::Background();

  auto missing = SetLegacyBackupSchedule(ctx, s.run(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "прежнее задание VeltrinBackupRun не найдено");

  s.writeTask("S-1-5-18", "start=1", "2024-05-01T03:15:00");
  ASSERT_TRUE(SetLegacyBackupSchedule(ctx, s.run(), true));
  // Asking for the state the task is already in succeeds without running /change.
  EXPECT_EQ(s.changes(), 0);  // already on

  ASSERT_TRUE(SetLegacyBackupSchedule(ctx, s.run(), false));
  EXPECT_EQ(s.changes(), 1);
  EXPECT_FALSE(LegacyBackupScheduleState(ctx, s.run())->Enabled);
  // Also leaves the task enabled for the two runners below. Were it already off, asking for false
  // would return early and never reach their /change branch.
  ASSERT_TRUE(SetLegacyBackupSchedule(ctx, s.run(), true));
  EXPECT_TRUE(LegacyBackupScheduleState(ctx, s.run())->Enabled);

  // A change the tool accepts but that does not stick.
  auto real = s.run();
  // Answers /change without passing it on, while queries still go to the real tool. The read-back
  // therefore finds the task enabled after false was requested.
  commandRunner ignoring = [real](const Context& c, const std::vector<std::string>& args) -> Result<std::string> {
    if (args.at(0) == "/change") return std::string("SUCCESS");
    return real(c, args);
  };
  auto unconfirmed = SetLegacyBackupSchedule(ctx, ignoring, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().Text(), "Windows не подтвердил изменение прежнего расписания");

  commandRunner failing = [real](const Context& c, const std::vector<std::string>& args) -> Result<std::string> {
    if (args.at(0) == "/change") return Fail(exitCodeError(1));
    return real(c, args);
  };
  auto refused = SetLegacyBackupSchedule(ctx, failing, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("не удалось изменить прежнее расписание Harbrix: "))
      << refused.error().Text();
  // The added message must keep the tool's exit code retrievable from the error.
  EXPECT_EQ(exitCodeOf(refused.error()), 1u);
}

TEST(LegacySchedule, RunningReadsTheHostsCount) {
  auto ctx = Context::Background();
  // Makes a runner that ignores the context and returns the given result, so the parsing is tested
  // without starting a process.
  auto host = [](Result<std::string> out) -> scriptRunner { return [out](const Context&) { return out; }; };
  EXPECT_EQ(LegacyBackupRunning(ctx, host(std::string("2"))), true);
  EXPECT_EQ(LegacyBackupRunning(ctx, host(std::string(" 0\r\n"))), false);
  // Empty output is not taken as zero runs, and neither a negative number nor trailing text after
  // a number is accepted as a count.
  for (const char* bad : {"", "  ", "-1", "1 2", "one"}) {
    auto r = LegacyBackupRunning(ctx, host(std::string(bad)));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "Планировщик вернул неизвестное состояние прежнего Harbrix") << bad;
  }
  auto failed = LegacyBackupRunning(ctx, host(Fail(exitCodeError(1))));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("не удалось проверить запуски прежнего Harbrix: "));
  EXPECT_EQ(exitCodeOf(failed.error()), 1u);
}

// A program in the host's place, run through the real runner.
TEST(LegacySchedule, ProgramInTheHostsPlace) {
  TempDir tmp;
  std::string system = tmp / "system";
  fs::create_directories(system + "/WindowsPowerShell/v1.0");
  // Puts a new shell script at the host's path. The stream creates it without execute permission,
  // so the chmod is needed before it can be run.
  auto put = [&](const std::string& body) {
    std::string p = legacyPowerShellPath(system);
    fs::remove(p);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
  };
  auto ctx = Context::Background();
  put("printf 2\n");
  EXPECT_EQ(LegacyBackupRunning(ctx, powerShellRunner(system)), true);
  // A successful exit with no output is still an unknown state.
  put("exit 0\n");
  auto empty = LegacyBackupRunning(ctx, powerShellRunner(system));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Планировщик вернул неизвестное состояние прежнего Harbrix");
  // The arguments arrive as a vector, the script as one of them.
  put("[ \"$1\" = -NoProfile ] && [ \"$2\" = -NonInteractive ] && [ \"$3\" = -Command ] && [ $# = 4 ] && printf 1\n");
  // If one of these conditions fails, the script prints nothing and exits non-zero, so true is
  // reached only with the three expected switches and exactly four arguments.
  EXPECT_EQ(LegacyBackupRunning(ctx, powerShellRunner(system)), true);
}

// The stand-in host counts the instances the task runner holds the task's
// run lock for, and accepts no other command line.
TEST(LegacySchedule, StandInHostFollowsTheRunner) {
  if (geteuid() != 0) GTEST_SKIP() << "root's task store";
  LegacyStandIn s;
  auto ctx = Context::Background();
  auto host = powerShellRunner(s.system);

  auto absent = LegacyBackupRunning(ctx, host);
  ASSERT_FALSE(absent);  // no task: the host's lookup fails
  EXPECT_TRUE(exitCodeOf(absent.error()).has_value());

  std::string started = s.tmp / "started", release = s.tmp / "release", prog = s.tmp / "legacy-run";
  // The program creates started to show it is running, then polls until release appears, which
  // lets the test hold the run open for as long as it needs.
  std::ofstream(prog) << "#!/bin/sh\n: > " << started << "\nwhile [ ! -e " << release << " ]; do sleep 0.05; done\n";
  chmod(prog.c_str(), 0755);
  // Creates the release file on every way out, so a failed assertion does not leave the program
  // waiting. Being declared after s, it is destroyed first, while the temporary folder still
  // exists.
  struct Release {
    std::string p;
    ~Release() { std::ofstream(p).flush(); }
  } releaseOnExit{release};
  s.writeTask("S-1-5-18", "start=1", "2024-05-01T03:15:00", "", prog);
  EXPECT_EQ(LegacyBackupRunning(ctx, host), false);

  platform::Command tick;
  tick.path = s.system + "/taskd";
  // The given time is ten seconds past the task's 03:15:00 start, so the tick finds it due
  // whatever the real clock says.
  tick.argv = {"taskd", "--system", "--tick", "--now", "2024-05-01T03:15:10"};
  auto r = platform::Run(ctx, tick);
  ASSERT_TRUE(r && r->exit.Success());
  // The tick returns while the program is still waiting for release, so the start has to be
  // awaited separately.
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(started); }, "the legacy run to start"));
  EXPECT_EQ(LegacyBackupRunning(ctx, host), true);

  std::ofstream(release).flush();
  // The run ends when its supervisor lets go of the lock.
  std::string lock = s.store + "/VeltrinBackupRun.lock";
  ASSERT_TRUE(testing::Eventually(
      [&] {
        int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_len = 1;
        // F_OFD_GETLK only asks whether a write lock on the first byte could be placed; F_UNLCK
        // means nothing conflicts. A file that cannot be opened counts as not free, and polling
        // goes on.
        bool free = fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
        if (fd >= 0) close(fd);
        return free;
      },
      "the run's supervisor to let go of the run lock"));
  EXPECT_EQ(LegacyBackupRunning(ctx, host), false);

  // Any other command line is refused.
  platform::Command other;
  other.path = legacyPowerShellPath(s.system);
  other.argv = {"powershell.exe", "-NoProfile", "-Command", "Get-Process"};
  auto o = platform::Run(ctx, other);
  // The host itself must start; the refusal shows in its exit status.
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->exit.Success());
}

}  // namespace
}  // namespace veltrin::jobs
