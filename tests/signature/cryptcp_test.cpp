#include "signature/cryptcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"

namespace veltrin::signature {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ErrorCodeLineTest, LastStrictLineCounts) {
  struct Case {
    std::string output;
    bool reported;
    uint32_t code;
  } cases[] = {
      {"[ErrorCode: 0x20000135]\n[ErrorCode: 0x00000000]\n", true, 0},
      {"[errorcode: 0x0000abcd] \t\r", true, 0xABCD},
      {"[ERRORCODE: 0X0000ABCD]", true, 0xABCD},
      {" [ErrorCode: 0x20000135]\n", false, 0},
      {"x[ErrorCode: 0x20000135]\n", false, 0},
      {"[ErrorCode: 0x2000013]\n", false, 0},
      {"[ErrorCode: 0x200001350]\n", false, 0},
      {"[ErrorCode:  0x20000135]\n", false, 0},
      {"[ErrorCode: 0x20000135] x\n", false, 0},
      {"[ErrorCode: 0x2000013g]\n", false, 0},
      {"line\r\n[ErrorCode: 0x80091007]\r\nmore\r\n", true, 0x80091007},
      {"[ErrorCode: 0x80091007]\nsomething after\n[ErrorCode: 0x2000013]\n", true, 0x80091007},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto line = ParseErrorCode(c.output);
    EXPECT_EQ(line.reported, c.reported) << c.output;
    EXPECT_EQ(line.code, c.code) << c.output;
  }
}

commandResult Made(uint32_t code, bool reported, int exitCode) {
  return {.code = code, .reportedCode = reported, .exitCode = exitCode};
}

TEST(CommandResultTest, PredicatesAndFailureTexts) {
  EXPECT_TRUE(Made(0, true, 0).ok());
  EXPECT_FALSE(Made(0, false, 0).ok());
  EXPECT_FALSE(Made(0, true, 2).ok());
  EXPECT_TRUE(Made(0x8009310B, true, 1).invalid());
  EXPECT_FALSE(Made(0x8009310B, true, 1).mayBeTrustFailure());
  EXPECT_TRUE(Made(0x800B010C, false, 0).mayBeTrustFailure());
  EXPECT_FALSE(Made(0x800B010C, false, 0).invalid());
  EXPECT_FALSE(Made(0, false, 1).invalid());
  EXPECT_FALSE(Made(0, false, 1).mayBeTrustFailure());

  const std::string sign = "КриптоПро не смог подписать файл";
  struct Case {
    commandResult result;
    bool network;
    std::string want;
  } cases[] = {
      {Made(0x20000135, true, 1), true,
       "КриптоПро не смог подписать файл. КриптоПро не получил доступ к закрытому ключу. (код 0x20000135)"},
      {Made(0, false, 1), true, "КриптоПро не смог подписать файл (код процесса 1)"},
      {Made(0x20000133, true, 1), true,
       "КриптоПро не смог подписать файл. КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к "
       "удостоверяющему центру и доступность его служб. (код 0x20000133)"},
      {Made(0x20000133, true, 1), false,
       "КриптоПро не смог подписать файл. КриптоПро не подтвердил цепочку доверия по локальным данным. (код "
       "0x20000133)"},
      {Made(0, true, 2), true, "КриптоПро не смог подписать файл (код процесса 2)"},
      {Made(0, false, 0), true, "КриптоПро не смог подписать файл (код процесса 0)"},
      {Made(0x8009310b, true, 0), true, "КриптоПро не смог подписать файл (код 0x8009310B)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.result, sign, c.network).Text(), c.want);
}

// The stand-in tool, copied to where the lookup would find it.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Crypto Pro/CSP");
    tool_ = dir_ / "Crypto Pro/CSP/cryptcp.exe";
    fs::copy_file(VELTRIN_FAKE_TOOL, tool_);
  }
  veltrin::Result<commandResult> RunTool(const std::vector<std::string>& args, const Context& ctx = Bounded()) {
    return runCryptCP(ctx, tool_, args);
  }
  static Context Bounded() { return WithTimeout(Context::Background(), 60s).first; }

  // A FIFO the tool reports pids to, open for reading.
  int Fifo(const std::string& name) {
    const std::string path = dir_ / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // The pid the tool wrote to the FIFO; waits up to 30 s for it.
  static pid_t ReadPid(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    char buf[32] = {};
    if (::read(fd, buf, sizeof buf - 1) <= 0) return -1;
    return std::atoi(buf);
  }

  veltrin::testing::TempDir dir_;
  std::string tool_;
};

TEST_F(ToolTest, OutputOfBothStreamsInOrderWithItsCodeAndStatus) {
  auto r = RunTool({"out=a\n", "err=b\n", "out=[ErrorCode: 0x00000000]\n", "err=c\n"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->output, "a\nb\n[ErrorCode: 0x00000000]\nc\n");
  EXPECT_TRUE(r->ok());

  r = RunTool({"err=[ErrorCode: 0x80091007]\n", "exit=3"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->code, 0x80091007u);
  EXPECT_TRUE(r->invalid());

  // A signal that the runner did not send: 128 + the signal.
  r = RunTool({"out=x", "signal=15"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 128 + SIGTERM);
}

TEST_F(ToolTest, OutputUpToTheCapIsKeptBeyondItTheToolRunsOnAndTheRunFails) {
  auto r = RunTool({"outn=262144"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->output.size(), 262144u);

  int fifo = Fifo("end");
  r = RunTool({"outn=5242880", "errn=5242880", "ready=" + (dir_ / "end")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "КриптоПро вернул слишком длинный ответ");
  EXPECT_GT(ReadPid(fifo), 0) << "the tool was stopped before its end";
  ::close(fifo);
}

TEST_F(ToolTest, WorkingFolderAndArgumentsArriveIntact) {
  const std::vector<std::string> odd = {"a b", "\"quoted\" 'single'", "Подпись файла.pdf", "", "-x"};
  std::vector<std::string> args = {"cwd", "argv"};
  args.insert(args.end(), odd.begin(), odd.end());
  auto r = RunTool(args);
  ASSERT_TRUE(r) << r.error().Text();
  std::string want = dir_ / "Crypto Pro/CSP\n" + tool_ + "\ncwd\nargv\n";
  for (const auto& a : odd) want += a + "\n";
  EXPECT_EQ(r->output, want);
}

TEST_F(ToolTest, ToolSeesOnlyItsStandardStreamsAndNoLockOfOurs) {
  // An inherited descriptor would keep this lock alive after we let go.
  const std::string lockPath = dir_ / "set.lock";
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);  // no close-on-exec on purpose
  ASSERT_GE(held, 0);
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lk), 0);

  int fifo = Fifo("ready");
  auto [ctx, cancel] = WithCancel(Bounded());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return RunTool({"fds", "ready=" + (dir_ / "ready"), "sleep=60000"}, ctx);
  });
  ASSERT_GT(ReadPid(fifo), 0);
  ::close(held);
  int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  lk = {};
  lk.l_type = F_WRLCK;
  lk.l_len = 1;
  EXPECT_EQ(::fcntl(other, F_OFD_SETLK, &lk), 0) << "the tool kept the lock";
  ::close(other);
  cancel();
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  ::close(fifo);

  auto fds = RunTool({"fds"});
  ASSERT_TRUE(fds) << fds.error().Text();
  EXPECT_EQ(fds->output, "0 1 2\n");
}

TEST_F(ToolTest, ToolThatHangsIsStoppedAtItsTimeLimit) {
  // A tool that waits for ever (for a PIN, say): ended with its group once
  // the run's limit passes, and said in words; the caller's own context
  // still ends it as its own error.
  int fifo = Fifo("hang");
  auto r = runCryptCP(Bounded(), tool_, {"ready=" + (dir_ / "hang"), "sleep=600000"}, 1500ms);
  const pid_t pid = ReadPid(fifo);
  ::close(fifo);
  ASSERT_GT(pid, 0) << "the tool never started";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "утилита КриптоПро не завершила работу за 1500 мс и остановлена. Если она ждала PIN-кода или носителя "
            "ключа, подключите носитель и повторите");
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(::kill(pid, 0), -1) << "the tool runs on";
  EXPECT_EQ(kCryptCPTimeLimit, std::chrono::minutes(10));
}

TEST_F(ToolTest, CancellingEndsTheToolAndItsGroup) {
  int tool = Fifo("tool");
  int child = Fifo("child");
  auto [ctx, cancel] = WithCancel(Bounded());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return RunTool({"ready=" + (dir_ / "tool"), "child=" + (dir_ / "child"), "sleep=60000"}, ctx);
  });
  const pid_t toolPid = ReadPid(tool);
  const pid_t childPid = ReadPid(child);
  ASSERT_GT(toolPid, 0);
  ASSERT_GT(childPid, 0);
  int childFd = static_cast<int>(::syscall(SYS_pidfd_open, childPid, 0));
  ASSERT_GE(childFd, 0);
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto r = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
  EXPECT_EQ(::kill(toolPid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  pollfd p{childFd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the tool's child still runs";
  ::close(childFd);
  ::close(tool);
  ::close(child);
}

TEST_F(ToolTest, ToolThatEndsTakesItsGroupAlong) {
  // The child in the tool's group holds the output open: only killing the
  // group lets the run read the output to its end and succeed.
  int child = Fifo("child");
  auto r = RunTool({"out=[ErrorCode: 0x00000000]\n", "child=" + (dir_ / "child")});
  const pid_t childPid = ReadPid(child);
  ::close(child);
  ASSERT_GT(childPid, 0);
  int childFd = static_cast<int>(::syscall(SYS_pidfd_open, childPid, 0));
  if (childFd >= 0) {  // else it is gone already
    pollfd p{childFd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the tool's child still runs";
    ::close(childFd);
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ok());
}

TEST_F(ToolTest, ChildThatEscapedTheGroupHoldingTheOutputFailsTheRunAfterTwoSeconds) {
  int child = Fifo("child");
  const auto start = std::chrono::steady_clock::now();
  auto r = RunTool({"out=[ErrorCode: 0x00000000]\n", "escape=" + (dir_ / "child")});
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t childPid = ReadPid(child);
  ASSERT_GT(childPid, 0);
  ::kill(childPid, SIGKILL);
  ::close(child);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("запуск утилиты КриптоПро: ")) << r.error().Text();
  EXPECT_GE(took, 1900ms);
}

TEST_F(ToolTest, ToolThatCannotStart) {
  ::chmod(tool_.c_str(), 0600);
  for (const std::string& path : {tool_, dir_ / "Crypto Pro/CSP/missing.exe"}) {
    auto r = runCryptCP(Bounded(), path, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("запуск утилиты КриптоПро: ")) << r.error().Text();
  }
}

TEST_F(ToolTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::future<veltrin::Result<commandResult>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return RunTool({"out=" + std::to_string(i) + "\n", "outn=100000", "err=" + std::to_string(i) + "\n"});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->output, std::to_string(i) + "\n" + std::string(100000, 'x') + std::to_string(i) + "\n");
  }
}

TEST(LookupTest, FindsTheToolInSearchOrder) {
  veltrin::testing::TempDir dir;
  const std::string pf = dir / "pf", x86 = dir / "x86";
  auto folders = [&](std::string programFiles, std::string programFilesX86) {
    platform::KnownFolders::MachineFolders m;
    m.programFiles = std::move(programFiles);
    m.programFilesX86 = std::move(programFilesX86);
    return platform::KnownFolders({}, m);
  };
  auto put = [&](const std::string& root, const std::string& name) {
    fs::create_directories(root + "/Crypto Pro/CSP");
    std::ofstream(root + "/Crypto Pro/CSP/" + name) << "tool";
    return root + "/Crypto Pro/CSP/" + name;
  };
  const auto both = folders(pf, x86);
  EXPECT_EQ(cryptCPPaths(both).size(), 6u);
  EXPECT_EQ(cryptCPPaths(both)[0], pf + "/Crypto Pro/CSP/cryptcp.exe");
  EXPECT_EQ(cryptCPPaths(both)[5], x86 + "/Crypto Pro/CSP/cryptcp.win32.exe");
  EXPECT_EQ(cryptCPPaths(folders(pf, "")).size(), 3u);
  EXPECT_EQ(cryptCPPaths(folders("", x86))[0], x86 + "/Crypto Pro/CSP/cryptcp.exe");

  EXPECT_EQ(findExecutable(cryptCPPaths(both)), "");
  const std::string inX86 = put(x86, "cryptcp.exe");
  EXPECT_EQ(findExecutable(cryptCPPaths(both)), inX86);

  // A folder of that name does not count; the next candidate does.
  fs::create_directories(pf + "/Crypto Pro/CSP/cryptcp.exe");
  const std::string x64 = put(pf, "cryptcp.x64.exe");
  EXPECT_EQ(findExecutable(cryptCPPaths(both)), x64);
  fs::remove(pf + "/Crypto Pro/CSP/cryptcp.exe");
  const std::string exe = put(pf, "cryptcp.exe");
  EXPECT_EQ(findExecutable(cryptCPPaths(both)), exe);

  // A link is followed: to a file it counts, dangling it does not.
  fs::remove(exe);
  fs::create_symlink(inX86, exe);
  EXPECT_EQ(findExecutable({exe}), exe);
  fs::create_symlink(dir / "nothing", dir / "dangling");
  EXPECT_EQ(findExecutable({dir / "dangling", "relative/cryptcp.exe", "/dev/null"}), "");

  // certmgr beside cryptcp, named after it first.
  EXPECT_EQ(findCertMgr(x64), "");
  const std::string plain = put(pf, "certmgr.exe");
  EXPECT_EQ(findCertMgr(x64), plain);
  const std::string named = put(pf, "certmgr.x64.exe");
  EXPECT_EQ(findCertMgr(x64), named);
  EXPECT_EQ(findCertMgr(exe), plain);
}

}  // namespace
}  // namespace veltrin::signature
