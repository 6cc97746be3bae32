#include "filelock/filelock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/temp_dir.hpp"

namespace veltrin::filelock {
namespace {

using namespace std::chrono_literals;
using veltrin::testing::TempDir;

// A child process that takes the lock, reports "ready" (or "busy") over a
// pipe and holds the lock until it is killed or its stdin pipe closes.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      auto lock = Open(path);
      const char status = lock ? 'R' : 'B';
      if (::write(up[1], &status, 1) != 1) ::_exit(2);
      char c;
      while (::read(down[0], &c, 1) > 0) {}
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    char status = 0;
    EXPECT_EQ(::read(from_, &status, 1), 1);
    ready_ = status == 'R';
  }
  ~Holder() {
    Finish();
    ::close(from_);
  }
  bool ready() const { return ready_; }
  // Lets the child end normally, which closes its lock file.
  void Finish() {
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
    Reap();
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
  bool ready_ = false;
};

TEST(FileLock, SecondOpenInTheSameProcessIsBusy) {
  TempDir dir;
  const std::string path = dir / "settings.lock";
  auto first = Open(path);
  ASSERT_TRUE(first) << first.error().Text();

  auto second = Open(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrBusy));
  EXPECT_EQ(second.error().Text(), "файл уже заблокирован");
  EXPECT_TRUE(errors::Is(errors::Wrap(second.error(), "блокировка настроек"), ErrBusy));

  (*first)();
  (*first)();  // a second release does nothing
  auto third = Open(path);
  ASSERT_TRUE(third) << third.error().Text();
}

TEST(FileLock, LockFileStaysEmptyAfterRelease) {
  TempDir dir;
  const std::string path = dir / "job.lock";
  {
    auto lock = Open(path);
    ASSERT_TRUE(lock);
  }  // destroying the holder releases too
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(Open(path));
}

TEST(FileLock, HolderInAnotherProcess) {
  TempDir dir;
  const std::string path = dir / "archive.lock";
  Holder holder(path);
  ASSERT_TRUE(holder.ready());

  auto busy = Open(path);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), ErrBusy));

  holder.Finish();
  EXPECT_TRUE(Open(path));
}

TEST(FileLock, KilledHolderLeavesNoStaleLock) {
  TempDir dir;
  const std::string path = dir / "backup.lock";
  Holder holder(path);
  ASSERT_TRUE(holder.ready());
  ASSERT_FALSE(Open(path));
  holder.Kill();
  EXPECT_TRUE(Open(path));
}

TEST(FileLock, StartedProgramsDoNotKeepTheLock) {
  TempDir dir;
  const std::string path = dir / "update.lock";
  auto lock = Open(path);
  ASSERT_TRUE(lock);
  // A program started while the lock is held must not keep the lock file
  // open: after our release the lock is free although the program still runs.
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  (*lock)();
  auto again = Open(path);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(FileLock, WaitingOpenReturnsWhenTheHolderReleases) {
  TempDir dir;
  const std::string path = dir / "journal.lock";
  auto held = Open(path);
  ASSERT_TRUE(held);

  auto waiter = std::async(std::launch::async, [&] { return Open(Context::Background(), path); });
  // Still blocked while the lock is held.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  (*held)();
  // A generous bound only so that a broken lock fails instead of hanging.
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(Open(path));
}

TEST(FileLock, OpenFailuresAreNotBusy) {
  TempDir dir;
  auto missing = Open(dir / "no-such-folder/settings.lock");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errors::Is(missing.error(), ErrBusy));
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "no-such-folder/settings.lock") + ": no such file or directory");

  std::filesystem::create_directory(dir / "folder");
  auto folder = Open(Context::Background(), dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(errors::Is(folder.error(), ErrBusy));
}

// The lock file is never reached through a link and must be a regular file
// of this user: what is found otherwise is refused, and nothing is created
// where a link points.
TEST(FileLock, RefusesLinksOtherFilesAndOtherOwners) {
  TempDir dir;
  const std::string link = dir / "link.lock";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  auto viaLink = Open(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Text(), "open " + link + ": too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  const std::string fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto onFifo = Open(fifo);
  ASSERT_FALSE(onFifo);
  EXPECT_TRUE(errors::Is(onFifo.error(), files::ErrNotRegular)) << onFifo.error().Text();

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const std::string foreign = dir / "foreign.lock";
  ASSERT_TRUE(files::CreateExclusive(foreign));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto notOurs = Open(foreign);
  ASSERT_FALSE(notOurs);
  EXPECT_TRUE(errors::Is(notOurs.error(), errors::ErrPermission)) << notOurs.error().Text();
  EXPECT_FALSE(errors::Is(notOurs.error(), ErrBusy));
}

// OpenAt takes the lock file inside the very folder it was given, whatever
// path now leads there: it meets Open of the same file by any other path,
// refuses a link at the name as Open does, and takes only a plain name.
TEST(FileLock, OpenAtMeetsTheSameFileByAnyPath) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "via").c_str()), 0);
  files::File folder(::open((dir / "via").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), dir / "via");
  ASSERT_TRUE(folder.IsOpen());

  auto held = OpenAt(folder, "instance.lock");
  ASSERT_TRUE(held) << held.error().Text();
  auto byPath = Open(dir / "real/instance.lock");
  ASSERT_FALSE(byPath);
  EXPECT_TRUE(errors::Is(byPath.error(), ErrBusy));
  (*held)();
  EXPECT_TRUE(Open(dir / "real/instance.lock"));

  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "real/link.lock").c_str()), 0);
  auto viaLink = OpenAt(folder, "link.lock");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Text(), "open " + (dir / "via") + "/link.lock: too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  for (const char* name : {"", ".", "..", "../real/instance.lock", "sub/x.lock"}) {
    auto bad = OpenAt(folder, name);
    ASSERT_FALSE(bad) << name;
    EXPECT_FALSE(errors::Is(bad.error(), ErrBusy)) << name;
  }
}

// A waiting open held up by a stuck holder ends with its context: cancelled
// or past its deadline, with the context's own error.
TEST(FileLock, WaitingOpenEndsWithItsContext) {
  TempDir dir;
  const std::string path = dir / "stuck.lock";
  Holder holder(path);
  ASSERT_TRUE(holder.ready());

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return Open(c, path); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto canceled = waiter.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled)) << canceled.error().Text();

  auto [timed, stop] = WithTimeout(Context::Background(), 20ms);
  auto late = Open(timed, path);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrDeadlineExceeded)) << late.error().Text();
  stop();

  holder.Finish();
  EXPECT_TRUE(Open(Context::Background(), path));
}

}  // namespace
}  // namespace veltrin::filelock
