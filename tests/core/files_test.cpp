#include "core/files.hpp"
#include "core/saved_mode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/files_fault.hpp"
#include "core/fault_loop.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::files {
namespace {

using veltrin::testing::TempDir;
using Names = std::vector<std::string>;
namespace fault = files::fault;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, WriteFileAtomicCreatesAndReplaces) {
  TempDir dir;
  const std::string target = dir / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", ".state-*.json"));
  EXPECT_EQ(TempDir::Read(target), "first");
  EXPECT_EQ(modeOf(target), 0600);

  ASSERT_TRUE(WriteFileAtomic(target, "second", ".state-*.json", {.sync = false}));
  EXPECT_EQ(TempDir::Read(target), "second");
  EXPECT_EQ(dir.List(), Names{"state.json"});
}

TEST(Files, ReplaceLeavesNoTemporaryOnFailure) {
  TempDir dir;
  const std::string target = dir.Write("state.json", "old");

  // The writer fails: the error comes back, the target keeps its content.
  const Error boom("запись не удалась");
  auto s = ReplaceFile(target, ".state-", [&](File& f) -> Status {
    EXPECT_TRUE(f.Write("partial"));
    return Fail(boom);
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), boom));
  EXPECT_EQ(TempDir::Read(target), "old");
  EXPECT_EQ(dir.List(), Names{"state.json"});

  // The rename fails: the target is a folder that is not empty.
  std::filesystem::create_directory(dir / "busy");
  dir.Write("busy/inner", "x");
  s = WriteFileAtomic(dir / "busy", "data", ".state-");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("rename"), std::string::npos) << s.error().Text();
  EXPECT_EQ(dir.List(), (Names{"busy", "state.json"}));

  // The folder is missing: the creation error, recognisable as such.
  s = WriteFileAtomic(dir / "missing/state.json", "data", ".state-");
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrNotExist)) << s.error().Text();
}

TEST(Files, TempNameFillsThePattern) {
  const std::string a = TempName(".quillon-*.json");
  EXPECT_TRUE(a.starts_with(".quillon-") && a.ends_with(".json")) << a;
  EXPECT_EQ(a.size(), std::string(".quillon-.json").size() + 32);
  EXPECT_NE(a, TempName(".quillon-*.json"));
  EXPECT_TRUE(TempName(".event-").starts_with(".event-"));

  TempDir dir;
  auto f = CreateTemp(dir.path(), ".event-");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->path().starts_with(dir / ".event-"));
  EXPECT_EQ(modeOf(f->path()), 0600);
}

TEST(Files, CreateExclusiveRefusesExistingFilesAndLinks) {
  TempDir dir;
  const mode_t old = ::umask(0077 ^ 0777);  // a permissive umask must not widen the mode
  auto f = CreateExclusive(dir / "copy.zip");
  ::umask(old);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(f->Write("zip"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(modeOf(dir / "copy.zip"), 0600);

  auto again = CreateExclusive(dir / "copy.zip");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrExist)) << again.error().Text();
  EXPECT_EQ(TempDir::Read(dir / "copy.zip"), "zip");

  // A link is never followed, whether its target exists or not.
  ASSERT_EQ(::symlink((dir / "copy.zip").c_str(), (dir / "link-existing").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link-dangling").c_str()), 0);
  for (const char* name : {"link-existing", "link-dangling"}) {
    auto r = CreateExclusive(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(errors::Is(r.error(), errors::ErrExist)) << r.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(TempDir::Read(dir / "copy.zip"), "zip");
}

TEST(Files, SavedFileModeFollowsTheUmask) {
  TempDir dir;
  const mode_t before = ::umask(022);
  for (mode_t mask : {00, 02, 022, 027, 077, 0177, 0777}) {
    ::umask(mask);
    EXPECT_EQ(SavedFileMode(), 0666 & ~mask) << std::oct << mask;
    // What the kernel itself gives a file created with 0666.
    const std::string path = dir / ("f" + std::to_string(mask));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(modeOf(path), SavedFileMode()) << std::oct << mask;
  }
  ::umask(before);
}

TEST(Files, ReadFileThroughALimit) {
  TempDir dir;
  const std::string p = dir.Write("data", "0123456789");
  EXPECT_EQ(*ReadFile(p, 10), "0123456789");
  auto big = ReadFile(p, 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrTooLarge));
  EXPECT_EQ(big.error().Text(), "read " + p + ": file too large");
  EXPECT_EQ(*ReadFile(dir.Write("empty", ""), 0), "");

  auto missing = ReadFile(dir / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
}

// What is opened is judged by its own descriptor: a FIFO neither blocks the
// open nor is read, a folder is refused, and a link is refused on request.
TEST(Files, OpenReadTakesOnlyRegularFiles) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  const std::string target = dir.Write("target", "T");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);

  for (const std::string& p : {fifo, dir / "folder"}) {
    auto r = ReadFile(p, 100);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(errors::Is(r.error(), ErrNotRegular)) << r.error().Text();
  }
  EXPECT_EQ(*ReadFile(dir / "link", 100), "T");
  auto noFollow = OpenRead(dir / "link", {.follow = false});
  ASSERT_FALSE(noFollow);
  EXPECT_EQ(noFollow.error().Text(), "open " + (dir / "link") + ": too many levels of symbolic links");
}

// Chunks never carry a byte past the limit, also when the limit falls inside
// the first chunk or exactly on a chunk boundary.
TEST(Files, ReadChunksStopsAtTheLimit) {
  TempDir dir;
  const size_t kChunk = 64 * 1024;
  struct Case {
    size_t size, limit;
    bool fits;
  } cases[] = {
      {kChunk + 1, kChunk, false},
      {kChunk, kChunk, true},
      {3 * kChunk + 5, 3 * kChunk + 5, true},
      {100, 7, false},
      {0, 0, true},
      {1, 0, false},
  };
  for (const Case& c : cases) {
    const std::string p = dir.Write("f", std::string(c.size, 'x'));
    auto in = OpenRead(p);
    ASSERT_TRUE(in);
    uint64_t seen = 0;
    auto n = ReadChunks(
        *in,
        [&](std::string_view piece) -> Status {
          seen += piece.size();
          return {};
        },
        c.limit);
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit);
    EXPECT_LE(seen, c.limit);
    if (c.fits) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.size);
      EXPECT_EQ(seen, c.size);
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(errors::Is(n.error(), ErrTooLarge));
    }
  }

  // The chunk function's failure ends the read and comes back as it is.
  const Error stop("enough");
  auto in = OpenRead(dir.Write("g", std::string(3 * kChunk, 'y')));
  int calls = 0;
  auto n = ReadChunks(*in, [&](std::string_view) -> Status {
    ++calls;
    return Fail(stop);
  });
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), stop));
  EXPECT_EQ(calls, 1);
}

TEST(Files, CopyFileShowsEveryByteAndReadAtIsExact) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  auto from = OpenRead(dir.Write("from", content));
  auto to = CreateExclusive(dir / "to");
  ASSERT_TRUE(from && to);
  std::string seen;
  auto n = CopyFile(*from, *to, kNoLimit, [&](std::string_view piece) { seen.append(piece); });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, content.size());
  ASSERT_TRUE(to->Close());
  EXPECT_EQ(seen, content);
  EXPECT_EQ(TempDir::Read(dir / "to"), content);

  char buf[4];
  ASSERT_TRUE(ReadAt(from->fd(), buf, 4, 26, "from"));
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  auto shortRead = ReadAt(from->fd(), buf, 4, content.size() - 2, "from");
  ASSERT_FALSE(shortRead);
  EXPECT_TRUE(errors::Is(shortRead.error(), ErrShortRead));

  auto again = OpenRead(dir / "from");
  auto to2 = CreateExclusive(dir / "to2");
  auto over = CopyFile(*again, *to2, 1000);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrTooLarge));
  EXPECT_EQ(std::filesystem::file_size(dir / "to2"), 0u) << "nothing past the limit is written";
}

// RemoveAll takes links away without following them, so nothing outside the
// tree is touched.
TEST(Files, RemoveAllNeverFollowsLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tree/a/b");
  std::filesystem::create_directory(dir / "outside");
  const std::string kept = dir.Write("outside/kept", "K");
  dir.Write("tree/a/b/file", "x");
  dir.Write("tree/top", "y");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(kept.c_str(), (dir / "tree/filelink").c_str()), 0);

  ASSERT_TRUE(RemoveAll(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_EQ(TempDir::Read(kept), "K");
  EXPECT_TRUE(RemoveAll(dir / "tree")) << "a missing path is no error";

  auto removed = Remove(dir / "tree");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(errors::Is(removed.error(), errors::ErrNotExist));
}

TEST(Files, Moves) {
  TempDir dir;
  const std::string a = dir.Write("a", "A"), b = dir.Write("b", "B");

  auto s = MoveNoReplace(a, b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrExist)) << s.error().Text();
  EXPECT_EQ(TempDir::Read(a), "A");
  EXPECT_EQ(TempDir::Read(b), "B");

  ASSERT_TRUE(MoveNoReplace(a, dir / "c"));
  EXPECT_EQ(TempDir::Read(dir / "c"), "A");

  ASSERT_TRUE(MoveReplace(dir / "c", b));
  EXPECT_EQ(TempDir::Read(b), "A");
  EXPECT_EQ(dir.List(), Names{"b"});

  s = MoveReplace(dir / "missing", b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrNotExist));
}

// Every disk the program writes to, whatever renameat2 and link() can do
// there, moves without replacing: a file and a folder reach a free name;
// a file, a folder with something in it, a link and an empty folder already
// at the name stay as they were (ErrExist), and so does what was to move.
const fault::Disk kDisks[] = {fault::Disk::kAsItIs, fault::Disk::kNoRenameFlags, fault::Disk::kNoRenameFlagsNorLinks};

struct PretendedDisk {
  explicit PretendedDisk(fault::Disk d) { fault::PretendDisk(d); }
  ~PretendedDisk() { fault::PretendDisk(fault::Disk::kAsItIs); }
};

TEST(Files, MovesWithoutReplacingOnEveryDisk) {
  for (fault::Disk disk : kDisks) {
    SCOPED_TRACE(static_cast<int>(disk));
    PretendedDisk pretend(disk);
    TempDir dir;
    const std::string file = dir.Write("file", "F");
    std::filesystem::create_directories(dir / "folder/inner");
    dir.Write("folder/inner/x", "X");
    ASSERT_TRUE(MoveNoReplace(file, dir / "moved-file"));
    ASSERT_TRUE(MoveNoReplace(dir / "folder", dir / "moved-folder"));
    EXPECT_EQ(TempDir::Read(dir / "moved-file"), "F");
    EXPECT_EQ(TempDir::Read(dir / "moved-folder/inner/x"), "X");
    EXPECT_EQ(dir.List(), (Names{"moved-file", "moved-folder"}));

    // What stands at the target, for a file and for a folder to move.
    dir.Write("taken-file", "T");
    std::filesystem::create_directories(dir / "taken-full/x");
    std::filesystem::create_directories(dir / "taken-empty");
    std::filesystem::create_symlink("nowhere", dir / "taken-link");
    for (const std::string from : {"moved-file", "moved-folder"}) {
      for (const std::string to : {"taken-file", "taken-full", "taken-empty", "taken-link"}) {
        SCOPED_TRACE(from + " -> " + to);
        auto moved = MoveNoReplace(dir / from, dir / to);
        ASSERT_FALSE(moved);
        EXPECT_TRUE(errors::Is(moved.error(), errors::ErrExist)) << moved.error().Text();
      }
    }
    EXPECT_EQ(TempDir::Read(dir / "taken-file"), "T");
    EXPECT_TRUE(std::filesystem::exists(dir / "taken-full/x"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "taken-empty"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "taken-link"));
    EXPECT_EQ(TempDir::Read(dir / "moved-file"), "F");
    EXPECT_EQ(TempDir::Read(dir / "moved-folder/inner/x"), "X");

    auto missing = MoveNoReplace(dir / "missing", dir / "elsewhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist)) << missing.error().Text();
  }
}

// The lock of the checked rename: a lock file a process ended with left
// behind is taken and removed by the next move; something else under its
// name fails the move (nothing is renamed) with the lock file named, never
// as a taken name.
TEST(Files, TheCheckedRenamesLockLeavesNothingBehind) {
  PretendedDisk pretend(fault::Disk::kNoRenameFlagsNorLinks);
  TempDir dir;
  dir.Write(".veltrin-move.lock", "");
  ASSERT_TRUE(MoveNoReplace(dir.Write("a", "A"), dir / "b"));
  EXPECT_EQ(dir.List(), Names{"b"});

  std::filesystem::create_directory(dir / ".veltrin-move.lock");
  auto refused = MoveNoReplace(dir / "b", dir / "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "lock " + dir / ".veltrin-move.lock" + ": is a directory");
  EXPECT_FALSE(errors::Is(refused.error(), errors::ErrExist)) << "no taken name";
  EXPECT_EQ(TempDir::Read(dir / "b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}

// A move of a file ended between its link and its unlink leaves the new name
// as a second name of the old one: moving the same names again finishes it,
// while another file at the name still stops the move.
TEST(Files, AMoveEndedBetweenLinkAndUnlinkIsFinishedByTheNext) {
  PretendedDisk pretend(fault::Disk::kNoRenameFlags);
  TempDir dir;
  const std::string from = dir.Write("from", "F");
  ASSERT_EQ(::link(from.c_str(), (dir / "to").c_str()), 0);
  ASSERT_TRUE(MoveNoReplace(from, dir / "to"));
  EXPECT_EQ(dir.List(), Names{"to"});
  EXPECT_EQ(TempDir::Read(dir / "to"), "F");
}

// A move on every disk, of a file and of a folder, stepped through: failing
// a step leaves what was to move where it was and the target free; ending
// the process leaves the old or the new place (a file also both names of one
// file, which the next move finishes) and never a file at the target that
// is not the one moved.
TEST(FilesFault, MoveNoReplaceIsOldOrNewAtEveryStepOnEveryDisk) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    TempDir dir;
    const std::string from = dir / "from", to = dir / "to";
    auto fresh = [&] {
      std::filesystem::remove_all(from);
      std::filesystem::remove_all(to);
      if (folder) {
        std::filesystem::create_directories(from);
        dir.Write("from/x", "X");
      } else {
        dir.Write("from", "X");
      }
    };
    const std::string content = folder ? "from/x" : "from";
    const std::string moved = folder ? "to/x" : "to";
    auto op = [&] { return MoveNoReplace(from, to).has_value(); };
    testing::StepThroughFaults(fresh, op, [&](const testing::FaultRun& run) {
      const bool there = std::filesystem::exists(dir / moved), left = std::filesystem::exists(dir / content);
      if (there) {
        EXPECT_EQ(TempDir::Read(dir / moved), "X");
      }
      if (left) {
        EXPECT_EQ(TempDir::Read(dir / content), "X");
      }
      if (run.killed) {
        EXPECT_TRUE(there || left);
        if (there && left) {
          EXPECT_FALSE(folder);
          ASSERT_TRUE(MoveNoReplace(from, to));
          EXPECT_EQ(dir.List(), Names{"to"});
        }
        return;
      }
      EXPECT_FALSE(run.succeeded);
      EXPECT_NE(there, left) << "both or neither name";
      // Only the flushes of the folder come after the move.
      if (run.where.find("(syncdir ") == std::string::npos) {
        EXPECT_TRUE(left);
      }
    });
  }
}

// An atomic replace passes its durable steps in the order that makes it
// atomic: the data is flushed before the rename and the folder after it.
// Failing any step leaves the old content and no temporary; ending the
// process at any step leaves the old or the new content whole.
TEST(FilesFault, ReplaceIsOldOrNewAtEveryStep) {
  TempDir dir;
  const std::string target = dir / "state.json";
  auto fresh = [&] {
    for (const auto& name : dir.List()) std::filesystem::remove(dir / name);
    dir.Write("state.json", "old");
  };
  auto op = [&] { return WriteFileAtomic(target, "new", ".state-").has_value(); };

  fresh();
  fault::Reset();
  ASSERT_TRUE(op());
  std::vector<std::string> kinds;
  for (const std::string& step : fault::Steps()) kinds.push_back(step.substr(0, step.find(' ')));
  fault::Disarm();
  EXPECT_EQ(kinds, (Names{"create", "write", "sync", "rename", "syncdir"}));

  int failed = 0;
  testing::StepThroughFaults(fresh, op, [&](const testing::FaultRun& run) {
    const std::string content = TempDir::Read(target);
    if (run.killed) {
      EXPECT_TRUE(content == "old" || content == "new") << content;
      return;
    }
    // Only the folder flush comes after the rename: the new content is in
    // place, and the failure is still reported.
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(content, run.step == 5 ? "new" : "old");
    EXPECT_EQ(dir.List(), Names{"state.json"});
    ++failed;
  });
  EXPECT_EQ(failed, 5);
}

TEST(FilesFault, ArmedErrorsReadAsSystemErrors) {
  TempDir dir;
  fault::Arm(1, ENOSPC);
  auto s = MakeDir(dir / "sub", 0700);
  fault::Disarm();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "mkdir " + (dir / "sub") + ": no space left on device");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub")) << "a failed step does nothing";
  EXPECT_EQ(fault::Count(), 0) << "idle, nothing is counted";
  EXPECT_TRUE(MakeDir(dir / "sub", 0700));
}

}  // namespace
}  // namespace veltrin::files
