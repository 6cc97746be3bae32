/*
 * Checks how a job's lock, state file and progress file work together in one profile folder.
 * Beginning a job takes its lock and writes a "running" state, and finishing it writes the result.
 * A status read weighs the stored state against a probe of the lock, so "running" is believed
 * while a run still holds it. Forked children play the other process, including one killed in the
 * middle of its run. The last tests cover the progress publisher, mostly with ticks made by hand,
 * so that each write happens at a known point.
 */
#include "storage/job_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class JobStateTest : public StorageTest {
 protected:
  // Leaves "jobs" unmade on purpose: JobsFolderIsNoLink puts a symlink at that name, and
  // ShortRunLeavesNoFile expects the folder to be absent at the end.
  void SetUp() override { fs::create_directories(root()); }

  static Settings Backup(const std::string& server = "https://Lab.Example", const std::string& folder = "/backups") {
    Settings s;
    s.backupServer = server;
    s.backupDestination = folder;
    return s;
  }
  std::string StateText(const std::string& module) const { return TempDir::Read(jobStatePath(root(), module)); }
  // Dereferences the result unchecked, so call it only once a begin or finish has written the
  // state.
  jobState ReadState(const std::string& module) const { return *readJobState(root(), module, "", JobStatus{}); }

  // A child process that begins `module` and holds its lock until it is
  // killed or its pipe closes. The parent returns once the lock is held.
  struct Holder {
    pid_t pid = -1;
    // Write end of the child's release pipe. The child blocks reading the other end, so closing
    // this one is the signal to let go.
    int release = -1;
  };
  // Uses two pipes: the child sends one byte on `ready` once it has begun the job, then waits on
  // `release` for end of file. The caller owns the returned Holder and must pass it to Finish, or
  // the child is never reaped.
  Holder HoldInChild(const std::string& module, const Settings& s, const std::string& runId = "") {
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The child has to drop its own copy of the write end. While any copy stays open, the read
      // loop below never sees end of file.
      close(release[1]);
      auto lock = beginJobWithState(root(), module, s, jobState{.runId = runId});
      // Leaves through _exit so that the child runs neither the test framework's exit handlers nor
      // the fixture's destructors, which belong to the parent.
      if (!lock) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(2);
      char c;
      while (read(release[0], &c, 1) > 0) {}
      _exit(0);
    }
    // With the parent's copy closed, a child that fails before writing its byte makes the read
    // below return 0 and the expectation fail, instead of hanging the test.
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    return {pid, release[1]};
  }
  // The pipe is closed before waiting, since the child exits on that end of file; the other order
  // would deadlock. Returns the raw wait status: 0 means a normal exit with code 0, and a killed
  // child shows through WIFSIGNALED.
  static int Finish(Holder h) {
    close(h.release);
    int status = 0;
    waitpid(h.pid, &status, 0);
    return status;
  }
};

TEST_F(JobStateTest, SecondBeginIsRefusedAndLeavesTheState) {
  const Settings s = Backup();
  auto first = beginJobWithState(root(), "backup", s, jobState{.status = {.message = "Выполняется"}, .runId = "r1"});
  ASSERT_TRUE(first) << first.error().Text();
  const std::string before = StateText("backup");
  EXPECT_NE(before.find("\"running\""), std::string::npos);

  auto second = beginJobWithState(root(), "backup", s, jobState{.runId = "r2"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "задание уже выполняется");
  EXPECT_TRUE(errors::Is(second.error(), errJobRunning));
  // Compares the whole file, so even a rewritten run id or time from the refused begin would show.
  EXPECT_EQ(StateText("backup"), before);

  auto wrapped = lockBackupProfileJob(root(), "backup");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "дождитесь завершения резервного копирования: задание уже выполняется");
  // The wrapper puts its own advice before the text but keeps the cause, so callers can still test
  // for errJobRunning.
  EXPECT_TRUE(errors::Is(wrapped.error(), errJobRunning));
  (*first)();

  // The same from another process.
  Holder h = HoldInChild("archive", Settings{}, "r3");
  const std::string held = StateText("archive");
  auto other = beginJobWithState(root(), "archive", Settings{}, jobState{});
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), errJobRunning));
  EXPECT_EQ(StateText("archive"), held);
  EXPECT_EQ(Finish(h), 0);
}

// A "jobs" of the profile that is a link (or no folder) is refused, never
// followed: nothing is made where it leads.
TEST_F(JobStateTest, JobsFolderIsNoLink) {
  TempDir elsewhere;
  // The link leads to an existing empty folder, so following it would succeed and leave files
  // there for the is_empty check to find.
  fs::create_symlink(elsewhere.path(), jobsFolder(root()));
  auto begun = beginJobWithState(root(), "archive", Settings{}, jobState{});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().Text(), "путь \"" + jobsFolder(root()) + "\" занят ссылкой или объектом другого типа");
  EXPECT_FALSE(lockBackupProfileJob(root(), "backup"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // Removes the link itself, not the folder it leads to, which frees the name for a plain file.
  fs::remove(jobsFolder(root()));
  std::ofstream(jobsFolder(root())) << "x";
  EXPECT_FALSE(beginJobWithState(root(), "archive", Settings{}, jobState{}));
}

TEST_F(JobStateTest, RunningStateWithAFreeLockReadsAsInterrupted) {
  const Settings s = Backup();
  // Written straight to disk with no lock taken, which is what a crashed run leaves behind. The
  // scope has to match the settings asked about below, or the status would be the fallback.
  jobState running{
      .status = {.state = "running", .message = "Выполняется"}, .scope = jobScope("backup-x", s), .runId = "run-1"};
  ASSERT_TRUE(writeJSONFile(jobStatePath(root(), "backup-x"), running, true));
  const std::string progress = tmp_.Write("profile/jobs/backup-x.progress-" + std::string(64, '0') + ".json", "{}");
  fs::rename(progress, jobProgressPath(root(), "backup-x", "run-1"));
  const std::string before = StateText("backup-x");

  auto st = jobStatus(root(), "backup-x", s, JobStatus{.state = "ready"});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->state, "error");
  EXPECT_EQ(st->message, "Предыдущий запуск прервался до сохранения результата");
  EXPECT_FALSE(st->backupProgress);
  EXPECT_FALSE(fs::exists(jobProgressPath(root(), "backup-x", "run-1")));
  // The "error" is worked out for the reader and not saved: the state file keeps its bytes, while
  // the dead run's progress file is removed.
  EXPECT_EQ(StateText("backup-x"), before);
  // The probe let the lock go again.
  EXPECT_TRUE(lockJob(jobLockPath(root(), "backup-x")));

  // A state of another connection reads as the fallback.
  auto moved = jobStatus(root(), "backup-x", Backup("https://other.example"), JobStatus{.state = "ready"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->state, "ready");
  // Letter case of the server does not make another connection; the folder does.
  EXPECT_EQ(jobScope("backup-x", Backup("https://LAB.example")), jobScope("backup-x", s));
  EXPECT_NE(jobScope("backup-x", Backup("https://lab.example", "/Backups")), jobScope("backup-x", s));
  // Folding the server's letter case must reach beyond ASCII.
  EXPECT_EQ(jobScope("backup", Backup("https://ДОМ.example")), jobScope("backup", Backup("https://дом.example")));

  // A damaged state, or something else in its place, tells nothing of the
  // last run: the fallback is shown, and the next run writes it anew.
  ASSERT_TRUE(writeJSONFile(jobStatePath(root(), "archive"), std::string("not a state"), true));
  auto damaged = jobStatus(root(), "archive", Settings{}, JobStatus{.state = "ready"});
  ASSERT_TRUE(damaged) << damaged.error().Text();
  EXPECT_EQ(damaged->state, "ready");
  fs::remove(jobStatePath(root(), "archive"));
  fs::create_directory(jobStatePath(root(), "archive"));
  auto folder = jobStatus(root(), "archive", Settings{}, JobStatus{.state = "ready"});
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->state, "ready");
}

TEST_F(JobStateTest, ProbeInsideTheRunningProcessKeepsTheRunsLock) {
  const Settings s = Backup();
  auto run = beginJobWithState(root(), "backup", s, jobState{.runId = "live"});
  ASSERT_TRUE(run);
  ASSERT_TRUE(
      writeJSONFile(jobProgressPath(root(), "backup", "live"), backup::Progress{.stage = "copy", .done = 3}, false));
  // Asks twice because a first probe that dropped the run's lock would only show in the second
  // answer, as an interrupted run. POSIX record locks behave that way: closing any descriptor of
  // the file releases the process's locks on it.
  for (int i = 0; i < 2; ++i) {
    auto st = jobStatus(root(), "backup", s, JobStatus{});
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->state, "running");
    ASSERT_TRUE(st->backupProgress);
    EXPECT_EQ(st->backupProgress->done, 3);
  }
  // The probe's own handle was closed; the run's lock is still held, also
  // against another process.
  auto again = lockJob(jobLockPath(root(), "backup"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errJobRunning));
  pid_t pid = fork();
  // The child exits 0 when the lock is refused and 1 when it gets it, so 0 is the passing result.
  if (pid == 0) _exit(lockJob(jobLockPath(root(), "backup")) ? 1 : 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The archive attaches whatever record its writer left.
  auto archiveRun = beginJobWithState(root(), "archive", Settings{}, jobState{.runId = "a"});
  ASSERT_TRUE(archiveRun);
  ASSERT_TRUE(
      writeJSONText(jobProgressPath(root(), "archive", "a"), R"({"phase": "download", "processed": 2})", false));
  auto st = jobStatus(root(), "archive", Settings{}, JobStatus{});
  ASSERT_TRUE(st);
  // The spaces of the written text are gone, so the record is parsed and written out again, with
  // its fields unchanged.
  EXPECT_EQ(*json::Marshal(st->progress), R"({"phase":"download","processed":2})");
}

TEST_F(JobStateTest, KilledRunReadsAsInterrupted) {
  const Settings s = Backup();
  Holder h = HoldInChild("backup", s, "killed");
  auto live = jobStatus(root(), "backup", s, JobStatus{});
  ASSERT_TRUE(live);
  EXPECT_EQ(live->state, "running");
  kill(h.pid, SIGKILL);
  // Waiting for the child before asking for the status makes sure the process has ended and the
  // kernel has dropped its lock. The state file still says "running", as SIGKILL left no chance to
  // finish.
  int status = Finish(h);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto st = jobStatus(root(), "backup", s, JobStatus{});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "error");
  EXPECT_EQ(st->message, kInterruptedRun);
}

TEST_F(JobStateTest, LastSuccessCarriesOverWithinOneConnection) {
  const Settings same = Backup();
  const Settings other = Backup("https://lab.example", "/elsewhere");
  struct Case {
    const char* name;
    // Only the inner fields of a JSON object; the loop adds the braces, a message and the scope.
    // With "success" and updatedAt "U" but no lastSuccessAt, the run shows "U" while running and
    // still after a warning.
    const char* previous;  // the state file before the run; nullptr: none
    const Settings* previousScope;
    const char* finalState;
    const char* wantWhileRunning;  // "" none; "NEW" the run's own updatedAt
    const char* wantAfter;
  } cases[] = {
      {"first run succeeds", nullptr, nullptr, "success", "", "NEW"},
      {"warning keeps the last success", R"("state": "success", "updatedAt": "U", "lastSuccessAt": "L")", &same,
       "warning", "L", "L"},
      {"older success without lastSuccessAt", R"("state": "success", "updatedAt": "U")", &same, "warning", "U", "U"},
      {"error keeps the last success of a warning", R"("state": "warning", "updatedAt": "U", "lastSuccessAt": "L")",
       &same, "error", "L", "L"},
      {"a new success replaces it", R"("state": "warning", "updatedAt": "U", "lastSuccessAt": "L")", &same, "success",
       "L", "NEW"},
      {"another connection starts clean", R"("state": "success", "updatedAt": "U", "lastSuccessAt": "L")", &other,
       "warning", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the state left by the previous case, so a case without `previous` really is a first
    // run.
    fs::remove_all(root() + "/jobs");
    if (c.previous) {
      ASSERT_TRUE(writeJSONText(jobStatePath(root(), "backup"),
                                std::string("{") + c.previous + R"(, "message": "m", "scope": ")" +
                                    jobScope("backup", *c.previousScope) + "\"}",
                                true));
    }
    auto lock = beginJobWithState(root(), "backup", same, jobState{});
    ASSERT_TRUE(lock);
    const jobState running = ReadState("backup");
    EXPECT_EQ(running.status.state, "running");
    EXPECT_FALSE(running.status.updatedAt.empty());
    EXPECT_EQ(running.status.lastSuccessAt, c.wantWhileRunning);

    std::optional<Error> runError;
    jobState final{.status = {.state = c.finalState, .message = "готово"}};
    if (std::string(c.finalState) == "error") runError = errors::New("сбой");
    auto finished = finishJobWithState(root(), "backup", same, final, runError);
    // Finishing hands the run's error back even when the state was saved, so success is expected
    // only without one.
    EXPECT_EQ(finished.has_value(), !runError);
    const jobState after = ReadState("backup");
    EXPECT_EQ(after.status.state, c.finalState);
    if (runError) {
      EXPECT_EQ(after.status.message, "сбой");
    }
    // "NEW" stands for a time known only after the run, so it is taken from the saved updatedAt.
    const std::string want = std::string(c.wantAfter) == "NEW" ? after.status.updatedAt : c.wantAfter;
    EXPECT_EQ(after.status.lastSuccessAt, want);
    EXPECT_TRUE(Moment::Parse(after.status.updatedAt)) << after.status.updatedAt;
  }
}

TEST_F(JobStateTest, TimesAreLocalWithTheirOffset) {
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  ScopedClock clock(*Moment::Parse("2025-03-31T08:15:00.5Z"));
  // 08:15 UTC plus three hours is 11:15, and the half second is kept.
  EXPECT_EQ(jobTime(), "2025-03-31T11:15:00.5+03:00");
  unsetenv("TZ");
  tzset();
}

TEST_F(JobStateTest, FailedResultWriteJoinsTheRunError) {
  auto lock = beginJobWithState(root(), "archive", Settings{}, jobState{});
  ASSERT_TRUE(lock);
  fs::remove(jobStatePath(root(), "archive"));
  // A folder that is not empty cannot be replaced by a file or cleared by a plain remove, so
  // saving the result has to fail.
  fs::create_directories(jobStatePath(root(), "archive") + "/full");
  auto r = finishJobWithState(root(), "archive", Settings{}, jobState{}, errors::New("сбой синхронизации"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("сбой синхронизации\nсохранение результата задания: ")) << r.error().Text();
}

class ProgressTest : public JobStateTest {
 protected:
  std::string Path() const { return root() + "/jobs/backup.progress-x.json"; }
  // Returns nullopt for a missing file, so tests can tell "not written" from "written". Using ->
  // on the result is valid only when the file is there.
  std::optional<backup::Progress> OnDisk() const {
    if (!fs::exists(Path())) return std::nullopt;
    backup::Progress p;
    EXPECT_TRUE(json::Unmarshal(TempDir::Read(Path()), p));
    return p;
  }
};

TEST_F(ProgressTest, WritesOncePerTickOnlyWhenChanged) {
  auto w = publishJobProgress<backup::Progress>(Path(), progressTicks::manual);
  w.publish({.stage = "a", .done = 1});
  EXPECT_FALSE(OnDisk());  // nothing before the first tick
  w.tick();
  EXPECT_EQ(OnDisk()->done, 1);

  // Several reports between ticks: one write of the latest.
  for (int i = 2; i <= 5; ++i) w.publish({.stage = "a", .done = i});
  w.tick();
  EXPECT_EQ(OnDisk()->done, 5);

  // No change, no write: a removed file stays away.
  fs::remove(Path());
  w.tick();
  EXPECT_FALSE(OnDisk());

  // A failed write is tried again on the next tick without a new report.
  w.publish({.stage = "b", .done = 6});
  // Replaces the folder with a plain file, so the next write has nowhere to go. Once that file is
  // removed, the following tick makes the folder again and writes the pending report.
  fs::remove_all(root() + "/jobs");
  TempDir::Read(tmp_.Write("profile/jobs", "a file where the folder belongs"));
  w.tick();
  EXPECT_FALSE(OnDisk());
  fs::remove(root() + "/jobs");
  w.tick();
  EXPECT_EQ(OnDisk()->stage, "b");

  w.stop();
  EXPECT_FALSE(fs::exists(Path()));
  w.stop();  // returns at once
  w.publish({.stage = "late"});
  w.tick();
  EXPECT_FALSE(fs::exists(Path()));
}

// Uses the default ticks instead of manual ones. The run stops before the first of them, so not
// even the "jobs" folder is made.
TEST_F(ProgressTest, ShortRunLeavesNoFile) {
  auto w = publishJobProgress<backup::Progress>(Path());
  w.publish({.stage = "quick"});
  w.stop();
  EXPECT_FALSE(fs::exists(Path()));
  EXPECT_FALSE(fs::exists(root() + "/jobs"));
}

}  // namespace
}  // namespace veltrin::storage
