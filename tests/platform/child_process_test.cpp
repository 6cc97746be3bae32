#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"

namespace veltrin::platform {
namespace {

using namespace std::chrono_literals;

Command Sh(const std::string& script, Stream out = Stream::kPipe, Stream err = Stream::kPipe) {
  return Command{.path = "/bin/sh", .argv = {"sh", "-c", script}, .out = out, .err = err};
}

// A limit for tests whose failure would be a child or a runner that hangs.
Context Bounded() { return WithTimeout(Context::Background(), 60s).first; }

TEST(ChildProcessTest, ExitStatusesMapToOneForm) {
  struct Case {
    std::string script;
    ExitStatus want;
    std::string text;
  } cases[] = {
      {"exit 0", {0, 0}, ""},
      {"exit 3", {3, 0}, "программа завершилась с кодом 3"},
      {"kill -TERM $$", {-1, SIGTERM}, "программа остановлена сигналом 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto r = platform::Run(Bounded(), Sh(c.script));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exit, c.want) << c.script;
    auto check = r->exit.Check();
    EXPECT_EQ(check ? "" : check.error().Text(), c.text) << c.script;
  }
}

TEST(ChildProcessTest, StreamsApartMergedOrDropped) {
  struct Case {
    Stream out, err;
    std::string wantOut, wantErr;
  } cases[] = {
      {Stream::kPipe, Stream::kPipe, "a\nc\n", "b\n"},
      {Stream::kPipe, Stream::kMerge, "a\nb\nc\n", ""},
      {Stream::kPipe, Stream::kNull, "a\nc\n", ""},
      {Stream::kNull, Stream::kPipe, "", "b\n"},
  };
  for (const auto& c : cases) {
    auto r = platform::Run(Bounded(), Sh("echo a; echo b >&2; echo c", c.out, c.err));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, c.wantOut);
    EXPECT_EQ(r->err, c.wantErr);
    EXPECT_TRUE(r->exit.Success());
  }
}

TEST(ChildProcessTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  // Far more than a pipe holds, on both streams, while the input is still
  // being written: a runner that stopped reading at the limit, or wrote all
  // input before reading, would leave the child blocked.
  const std::string input(4 << 20, 'x');
  Command cat{.path = "/bin/sh",
              .argv = {"sh", "-c", "cat; head -c 8000000 /dev/zero >&2; echo done"},
              .in = Stream::kPipe,
              .out = Stream::kPipe,
              .err = Stream::kPipe};
  auto r = platform::Run(Bounded(), cat, {.input = input, .limit = 1000});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->exit.Success());
  EXPECT_EQ(r->out, std::string(1000, 'x'));
  EXPECT_TRUE(r->outCut);
  EXPECT_EQ(r->err, std::string(1000, '\0'));
  EXPECT_TRUE(r->errCut);

  // Under the limit nothing is cut.
  r = platform::Run(Bounded(), cat, {.input = "hi\n", .limit = 1000});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "hi\ndone\n");
  EXPECT_FALSE(r->outCut);
}

TEST(ChildProcessTest, ChildThatDoesNotReadItsInputStillEnds) {
  Command c{.path = "/bin/true", .argv = {"true"}, .in = Stream::kPipe};
  auto r = platform::Run(Bounded(), c, {.input = std::string(4 << 20, 'x')});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->exit.Success());
}

TEST(ChildProcessTest, ChildStartsClean) {
  // An inherited descriptor, an ignored and a blocked signal of ours must
  // not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  auto r = platform::Run(Bounded(), Sh("test -e /proc/$$/fd/" + std::to_string(leaked)));
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit.code, 1) << "descriptor " << leaked << " reached the child";

  auto old = ::signal(SIGUSR1, SIG_IGN);
  r = platform::Run(Bounded(), Sh("kill -USR1 $$; exit 0"));
  ::signal(SIGUSR1, old);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit.signal, SIGUSR1) << "an ignored signal stayed ignored";

  sigset_t usr2, before;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &before);
  r = platform::Run(Bounded(), Sh("kill -USR2 $$; exit 0"));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit.signal, SIGUSR2) << "a blocked signal stayed blocked";
}

// Fields 5 (process group) and 6 (session) of /proc/<pid>/stat.
std::pair<pid_t, pid_t> GroupAndSession(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0, group = 0, session = 0;
  rest >> state >> ppid >> group >> session;
  return {group, session};
}

TEST(ChildProcessTest, OwnGroupOrOwnSession) {
  for (bool newSession : {false, true}) {
    auto child = Start({.path = "/bin/sleep", .argv = {"sleep", "300"}, .newSession = newSession});
    ASSERT_TRUE(child) << child.error().Text();
    auto [group, session] = GroupAndSession(child->Pid());
    EXPECT_EQ(group, child->Pid());
    EXPECT_EQ(session, newSession ? child->Pid() : ::getsid(0));
  }
}

TEST(ChildProcessTest, StartFailures) {
  auto r = platform::Run(Bounded(), {.path = "/nonexistent/program", .argv = {"program"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrNotExist)) << r.error().Text();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  r = platform::Run(ctx, Sh("exit 0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));

  EXPECT_FALSE(Start({.path = "/bin/sh", .argv = {"sh"}, .out = Stream::kMerge}));
}

// Waits up to 30 s for `fd` to be readable (or to have hung up).
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

TEST(ChildProcessTest, EndingTheChildEndsItsGroup) {
  // A grandchild in the background holds a FIFO open for writing: the test
  // reads "up" once it runs, and the end of the FIFO once it is gone.
  const std::string script = "(echo up; exec sleep 300) > \"$0\" & wait";
  struct Case {
    std::string name;
    std::function<void(const Command&, const std::function<void()>& started)> end;
  } cases[] = {
      {"Run canceled",
       [](const Command& c, const std::function<void()>& started) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         auto run = std::async(std::launch::async, [&, ctx = ctx] { return platform::Run(ctx, c); });
         started();
         cancel();
         auto r = run.get();
         ASSERT_FALSE(r);
         EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Text();
       }},
      {"Wait canceled",
       [](const Command& c, const std::function<void()>& started) {
         auto child = Start(c);
         ASSERT_TRUE(child) << child.error().Text();
         started();
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         auto r = child->Wait(ctx);
         ASSERT_FALSE(r);
         EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
         EXPECT_EQ(child->Exit(), (ExitStatus{-1, SIGKILL}));
       }},
      {"Child destroyed",
       [](const Command& c, const std::function<void()>& started) {
         auto child = Start(c);
         ASSERT_TRUE(child) << child.error().Text();
         started();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[16];
    c.end(Command{.path = "/bin/sh", .argv = {"sh", "-c", script, fifo}}, [&] {
      ASSERT_TRUE(Readable(fd));
      EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
    });
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "the grandchild still runs";
    ::close(fd);
  }
}

TEST(ChildProcessTest, DetachedChildRunsOn) {
  auto child = Start({.path = "/bin/sleep", .argv = {"sleep", "300"}});
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = child->Pid();
  child->Detach();
  child = Child();  // destroying a detached child leaves it alone
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A status the kernel reaped for us (SIGCHLD ignored) is an error, never an
// exit code that callers would take for the program's own.
TEST(ChildProcessTest, LostExitStatusIsAnError) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = platform::Run(Bounded(), Sh("exit 3"));
  auto started = Start({.path = "/bin/true", .argv = {"true"}});
  bool ended = started && started->WaitFor(60s);
  auto waited = started ? started->Wait(Bounded()) : Result<ExitStatus>(Fail(started.error()));
  ::signal(SIGCHLD, old);
  ASSERT_FALSE(r) << "exit code " << r->exit.code;
  EXPECT_TRUE(errors::Is(r.error(), ErrExitStatusLost)) << r.error().Text();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(started->Exit());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrExitStatusLost)) << waited.error().Text();
}

// A child reaped by a wait of someone else's: its status is lost, and its
// handle, which still names it alone, neither waits on nor signals another.
TEST(ChildProcessTest, ChildReapedElsewhereIsLost) {
  auto child = Start({.path = "/bin/sleep", .argv = {"sleep", "300"}});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_EQ(::kill(child->Pid(), SIGKILL), 0);
  ASSERT_EQ(::waitpid(child->Pid(), nullptr, 0), child->Pid());
  auto killed = child->Kill();
  ASSERT_FALSE(killed);
  EXPECT_TRUE(errors::Is(killed.error(), ErrProcessDone)) << killed.error().Text();
  auto waited = child->Wait(Bounded());
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrExitStatusLost)) << waited.error().Text();
  EXPECT_FALSE(child->Exit());
}

// A child reaped elsewhere whose id the next fork takes: its handle still
// names the ended child alone. Killing it reaches nobody, and waiting on it
// says the status is lost instead of taking the other process's code (42)
// for the child's. Run in a pid namespace of its own, where the next id can
// be chosen.
TEST(ChildProcessTest, AnIdGivenToAnotherProcessIsNeitherWaitedOnNorKilled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto r = platform::Run(ctx, {.path = VELTRIN_PID_REUSE, .argv = {"platform_pid_reuse"}, .out = Stream::kPipe});
  ASSERT_TRUE(r) << r.error().Text();
  if (r->exit.code == 2) GTEST_SKIP() << r->out;
  ASSERT_TRUE(r->exit.Success()) << r->out;
  EXPECT_EQ(r->out, "kill: " + ErrProcessDone.Text() + "; wait: " + ErrExitStatusLost.Text() + "; other: code 42\n")
      << r->out;
}

// A program whose entry resets the signals reads its children's exit codes
// even when its parent ignores SIGCHLD and blocks it (as a scheduler might),
// as root and as an unprivileged user.
TEST(ChildProcessTest, EntryTakesBackSignalsTheParentIgnored) {
  auto launch = [](std::vector<std::string> args) -> std::string {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGCHLD, SIG_IGN);
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGCHLD);
      sigaddset(&block, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &block, nullptr);
      ::dup2(p[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  };
  std::vector<std::vector<std::string>> prefixes = {{}};
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
    prefixes.push_back({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  for (const auto& prefix : prefixes) {
    auto with = [&](std::vector<std::string> rest) {
      auto args = prefix;
      args.insert(args.end(), rest.begin(), rest.end());
      return args;
    };
    const std::string who = prefix.empty() ? "as started" : "as nobody";
    EXPECT_EQ(launch(with({VELTRIN_REAPER})), "code 7\n") << who;
    EXPECT_EQ(launch(with({VELTRIN_REAPER, "--as-started"})), "error " + ErrExitStatusLost.Text() + "\n")
        << who << ": the parent's ignored SIGCHLD should have lost the status";
  }
}

}  // namespace
}  // namespace veltrin::platform
