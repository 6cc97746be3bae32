#include "backup/pack_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/files_fault.hpp"
#include "core/root_place.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "core/test_mounts.hpp"
#include "zip/zip_builder.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::backup {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;
namespace fault = files::fault;

constexpr int64_t kOldTime = 1600000000;
constexpr int64_t kNewTime = 1700000000;

struct PackFile {
  std::string path;
  std::string content;
};

using Tree = std::map<std::string, std::string>;

// A destination with files in it, and packs to install into it.
struct Fixture {
  TempDir tmp;
  std::string root = tmp / "dest";
  platform::RootedDir dir;
  std::string zipPath = tmp / "pack.zip";

  Fixture() {
    fs::create_directories(root);
    dir = *platform::RootedDir::Open(root);
  }
  // A destination at `dest` (on a disk of the test's); the pack stays in
  // the temporary folder.
  explicit Fixture(const std::string& dest) : root(dest) {
    fs::create_directories(root);
    dir = *platform::RootedDir::Open(root);
  }

  void put(const std::string& rel, const std::string& content, int64_t mtime = kOldTime) const {
    const std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }

  // Every regular file below the destination with its content.
  Tree tree() const {
    Tree out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = TempDir::Read(e.path().string());
    }
    return out;
  }
  std::vector<std::string> transient() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".veltrin-backup-")) out.push_back(n);
    }
    return out;
  }

  static std::vector<manifestFile> manifestOf(const std::vector<PackFile>& files) {
    std::vector<manifestFile> m;
    for (const auto& f : files) {
      m.push_back({f.path, static_cast<int64_t>(f.content.size()), kNewTime, sha256::Hex(f.content)});
    }
    return m;
  }

  zip::ZipReader zipOf(const zip::testing::ZipBuilder& b) const {
    std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << b.build();
    return *zip::ZipReader::Open(zipPath);
  }
  zip::ZipReader zipOf(const std::vector<PackFile>& files) const {
    zip::testing::ZipBuilder b;
    for (const auto& f : files) b.add(f.path, f.content, zip::kZipDeflated);
    return zipOf(b);
  }

  Status install(const std::vector<PackFile>& files, const Context& ctx = Context::Background()) const {
    copyTarget target{dir};
    return installPack(ctx, target, zipOf(files), manifestOf(files), Progress{.pack = 1});
  }
};

const std::vector<PackFile> kPack = {{"a.txt", "new a"}, {"sub/b.txt", "new b, longer"}, {"c.txt", "new c"}};

Tree oldTree() { return {{"a.txt", "old a"}, {"sub/b.txt", "old b"}, {"c.txt", "old c"}, {"keep.txt", "untouched"}}; }
Tree newTree() {
  return {{"a.txt", "new a"}, {"sub/b.txt", "new b, longer"}, {"c.txt", "new c"}, {"keep.txt", "untouched"}};
}

void putOld(const Fixture& f) {
  for (const auto& [p, c] : oldTree()) f.put(p, c);
}

// A context whose callback runs `act` once, at the report made after every
// file of kPack is staged and before the first move (the second report with
// all 23 bytes counted; the first comes from the last read).
Context beforeTheMoves(std::function<void()> act) {
  auto seen = std::make_shared<int>(0);
  return WithProgress(Context::Background(), [seen, act = std::move(act)](const Progress& p) {
    if (p.stage == "installingPack" && p.bytes == 23 && ++*seen == 2) act();
  });
}

// 1 for a match, 0 for none, -1 for an error.
int matchOf(const Context& ctx, const copyTarget& target, const manifestFile& m) {
  auto r = matchesLocalHash(ctx, target, m, Progress{});
  if (!r) return -1;
  return *r ? 1 : 0;
}

TEST(InstallPack, InstallsWithTheServersTimeAndLeavesNothingBehind) {
  Fixture f;
  putOld(f);
  ASSERT_TRUE(f.install(kPack));
  EXPECT_EQ(f.tree(), newTree());
  EXPECT_TRUE(f.transient().empty());
  struct stat st {};
  ASSERT_EQ(::stat((f.root + "/sub/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kNewTime);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstallPack, RefusesAMismatchedZIPBeforeWritingAnything) {
  struct Case {
    std::string name;
    std::function<void(zip::testing::ZipBuilder&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {"extra entry", [](auto& b) { b.add("extra.txt", "x"); }, "ZIP содержит неверное количество файлов"},
      {"folder entry",
       [](auto& b) {
         b.entries.pop_back();
         b.folder("c.txt/");
       },
       "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"name in other case",
       [](auto& b) {
         b.entries.pop_back();
         b.add("C.txt", "new c");
       },
       "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"same name twice",
       [](auto& b) {
         b.entries.pop_back();
         b.add("a.txt", "new a");
       },
       "ZIP содержит повторяющиеся имена файлов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    putOld(f);
    zip::testing::ZipBuilder b;
    for (const auto& p : kPack) b.add(p.path, p.content);
    c.edit(b);
    copyTarget target{f.dir};
    auto s = installPack(Context::Background(), target, f.zipOf(b), Fixture::manifestOf(kPack), Progress{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(f.tree(), oldTree());
    EXPECT_TRUE(f.transient().empty());
  }
}

TEST(InstallPack, AChangedByteFailsStagingAndChangesNothing) {
  Fixture f;
  putOld(f);
  zip::testing::ZipBuilder b;
  for (const auto& p : kPack) b.add(p.path, p.path == "sub/b.txt" ? std::string("new B, longer") : p.content);
  copyTarget target{f.dir};
  auto s = installPack(Context::Background(), target, f.zipOf(b), Fixture::manifestOf(kPack), Progress{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "не удалось подготовить файл \"sub/b.txt\": файл не прошёл проверку размера или SHA-256");
  EXPECT_EQ(f.tree(), oldTree());
  EXPECT_TRUE(f.transient().empty());
}

TEST(WriteFile, ChecksSizeAndDigest) {
  Fixture f;
  const std::string data = "0123456789";
  struct Case {
    std::string source;
    std::string sha;
    bool ok;
  };
  const Case cases[] = {
      {data, sha256::Hex(data), true},
      {data.substr(0, 9), sha256::Hex(data), false},  // one byte short
      {data + "!", sha256::Hex(data), false},         // one byte more
      {"0123456780", sha256::Hex(data), false},       // one byte changed
      {data, "", true},                               // no digest: size alone
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string rel = "f" + std::to_string(n++);
    size_t at = 0;
    ByteSource src = [&](std::span<char> out) -> Result<size_t> {
      const size_t k = std::min(out.size(), c.source.size() - at);
      std::copy_n(c.source.data() + at, k, out.data());
      at += k;
      return k;
    };
    auto s = writeFile(Context::Background(), f.dir, rel, src, 10, timespec{kNewTime, 0}, c.sha);
    EXPECT_EQ(bool(s), c.ok) << rel;
    if (!c.ok) {
      EXPECT_EQ(s.error().Text(), "файл не прошёл проверку размера или SHA-256");
    }
  }
}

TEST(InstallPack, AFailedThirdMoveRestoresTheFirstTwo) {
  Fixture f;
  putOld(f);
  // The last report before the moves swaps the third target for a folder.
  auto s = f.install(kPack, beforeTheMoves([&] {
                       fs::remove(f.root + "/c.txt");
                       fs::create_directory(f.root + "/c.txt");
                     }));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "не удалось установить файл \"c.txt\": путь \"c.txt\" занят ссылкой или объектом другого типа");
  Tree want = oldTree();
  want.erase("c.txt");
  EXPECT_EQ(f.tree(), want);
  EXPECT_TRUE(fs::is_directory(f.root + "/c.txt"));
  EXPECT_TRUE(f.transient().empty());
}

TEST(InstallPack, WithoutHardLinksTheOldFileIsCopiedAndMustNotGrow) {
  auto& seams = detail::seams();
  seams.failLink = true;
  {
    Fixture f;
    putOld(f);
    ASSERT_TRUE(f.install(kPack));
    EXPECT_EQ(f.tree(), newTree());
  }
  {
    // A rollback after copied old files gives the old content back.
    Fixture f;
    putOld(f);
    ASSERT_FALSE(f.install(kPack, beforeTheMoves([&] {
                             fs::remove(f.root + "/c.txt");
                             f.put("c.txt", "someone else");
                           })));
    Tree want = oldTree();
    want["c.txt"] = "someone else";
    EXPECT_EQ(f.tree(), want);
  }
  {
    Fixture f;
    putOld(f);
    seams.onPreviousCopy = [&](const std::string& local) {
      if (local == "sub/b.txt") std::ofstream(f.root + "/sub/b.txt", std::ios::app) << " and more";
    };
    auto s = f.install(kPack);
    seams.onPreviousCopy = nullptr;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "не удалось сохранить прежний файл \"sub/b.txt\": файл не прошёл проверку размера или SHA-256");
    EXPECT_TRUE(f.transient().empty());
  }
  seams.failLink = false;
}

TEST(MatchesLocalHash, OnlyTheSameUntouchedContentMatches) {
  Fixture f;
  const std::string content(200000, 'x');
  f.put("big.bin", content, kNewTime);
  copyTarget target{f.dir};
  manifestFile m{"big.bin", static_cast<int64_t>(content.size()), kNewTime, sha256::Hex(content)};
  const auto bg = Context::Background();
  EXPECT_EQ(matchOf(bg, target, m), 1);

  manifestFile other = m;
  other.sha256 = sha256::Hex(std::string(200000, 'y'));
  EXPECT_EQ(matchOf(bg, target, other), 0);
  manifestFile absent = m;
  absent.path = "none.bin";
  EXPECT_EQ(matchOf(bg, target, absent), 0);

  // Touched while it is read: its time changes between the reads.
  auto ctx = WithProgress(bg, [&](const Progress& p) {
    if (p.bytes > 0 && p.bytes < p.totalBytes) {
      const timespec t[2] = {{kNewTime + 5, 0}, {kNewTime + 5, 0}};
      ::utimensat(AT_FDCWD, (f.root + "/big.bin").c_str(), t, 0);
    }
  });
  EXPECT_EQ(matchOf(ctx, target, m), 0);
}

// --- killed installations ---

// Lays out the old tree, runs `op` in a child that kills itself with SIGKILL
// at step `step` of the fault seam, and waits for it.
void killedAt(int step, const std::function<void()>& op) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    fault::ArmSigKill(step);
    op();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the installation killed at step " + std::to_string(step)));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step << " status " << status;
}

TEST(SettleDestination, AKilledInstallationEndsWhollyOldOrWhollyNew) {
  for (const bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "old files copied" : "old files linked");
    detail::seams().failLink = copies;
    Fixture probe;
    putOld(probe);
    fault::Reset();
    ASSERT_TRUE(probe.install(kPack));
    const int steps = fault::Count();
    const auto names = fault::Steps();
    fault::Disarm();
    ASSERT_GT(steps, 10);

    bool sawNew = false, sawOld = false;
    for (int i = 1; i <= steps; ++i) {
      SCOPED_TRACE("killed at step " + std::to_string(i) + " (" + names[static_cast<size_t>(i - 1)] + ")");
      Fixture f;
      putOld(f);
      killedAt(i, [&] { (void)f.install(kPack); });
      ASSERT_TRUE(settleDestination(Context::Background(), f.dir));
      EXPECT_TRUE(f.transient().empty());
      const Tree t = f.tree();
      EXPECT_TRUE(t == oldTree() || t == newTree());
      (t == newTree() ? sawNew : sawOld) = true;
    }
    EXPECT_TRUE(sawNew && sawOld);
  }
  detail::seams().failLink = false;
}

// On an NTFS disk through ntfs-3g, a file removed while it is still open
// stays in its folder as a hidden file until it is closed: the staging
// folder must be emptied with nothing of it open, or it stays behind.
// After an installation, a rolled-back one, and one killed at any durable
// step and settled by the next run, the destination holds only its files.
TEST(InstallPack, AnNtfsDiskKeepsNoStagingFolder) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  testing::TestMounts mounts(place.path());
  const std::string point = mounts.MakeOrSkip(testing::MountKind::rootsNtfs);
  if (point.empty()) GTEST_SKIP() << "no NTFS disk could be mounted here";
  int made = 0;
  auto fresh = [&] { return point + "/dest" + std::to_string(++made); };
  // Every name below the destination that is not one of its files.
  auto leftovers = [](const Fixture& f) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(f.root)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".veltrin-backup-") || n.starts_with(".fuse_hidden")) out.push_back(e.path().string());
    }
    return out;
  };

  {
    Fixture f(fresh());
    putOld(f);
    ASSERT_TRUE(f.install(kPack));
    EXPECT_EQ(f.tree(), newTree());
    EXPECT_EQ(leftovers(f), std::vector<std::string>{});
  }
  {
    Fixture f(fresh());
    putOld(f);
    auto s = f.install(kPack, beforeTheMoves([&] {
                         fs::remove(f.root + "/c.txt");
                         fs::create_directory(f.root + "/c.txt");
                       }));
    ASSERT_FALSE(s);
    Tree want = oldTree();
    want.erase("c.txt");
    EXPECT_EQ(f.tree(), want);
    EXPECT_EQ(leftovers(f), std::vector<std::string>{});
  }

  Fixture probe(fresh());
  putOld(probe);
  fault::Reset();
  ASSERT_TRUE(probe.install(kPack));
  const int steps = fault::Count();
  const auto names = fault::Steps();
  fault::Disarm();
  ASSERT_GT(steps, 10);
  for (int i = 1; i <= steps; ++i) {
    SCOPED_TRACE("killed at step " + std::to_string(i) + " (" + names[static_cast<size_t>(i - 1)] + ")");
    Fixture f(fresh());
    putOld(f);
    killedAt(i, [&] { (void)f.install(kPack); });
    ASSERT_TRUE(settleDestination(Context::Background(), f.dir));
    EXPECT_EQ(leftovers(f), std::vector<std::string>{});
    const Tree t = f.tree();
    EXPECT_TRUE(t == oldTree() || t == newTree());
  }
}

TEST(SettleDestination, AKilledRollbackIsFinishedByTheNextRun) {
  Fixture probe;
  putOld(probe);
  // The third move fails; the child is killed at each step of the rollback.
  auto failThird = [](const Fixture& f) {
    return f.install(kPack, beforeTheMoves([&] {
                       fs::remove(f.root + "/c.txt");
                       fs::create_directory(f.root + "/c.txt");
                     }));
  };
  fault::Reset();
  ASSERT_FALSE(failThird(probe));
  const auto names = fault::Steps();
  fault::Disarm();
  int first = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "mark move") first = static_cast<int>(i) + 1;
  }
  ASSERT_GT(first, 0);
  for (int i = first + 1; i <= static_cast<int>(names.size()); ++i) {
    SCOPED_TRACE("killed at " + names[static_cast<size_t>(i - 1)]);
    Fixture f;
    putOld(f);
    killedAt(i, [&] { (void)failThird(f); });
    ASSERT_TRUE(settleDestination(Context::Background(), f.dir));
    Tree want = oldTree();
    want.erase("c.txt");
    EXPECT_EQ(f.tree(), want);
    EXPECT_TRUE(f.transient().empty());
  }
}

// The step just after the first move of kPack (a.txt moved, the rest staged).
int afterTheFirstMove() {
  Fixture probe;
  putOld(probe);
  fault::Reset();
  EXPECT_TRUE(probe.install(kPack));
  const auto names = fault::Steps();
  fault::Disarm();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "mark move") return static_cast<int>(i) + 2;
  }
  ADD_FAILURE() << "no move among the steps";
  return 0;
}

// Killed after the first move, then the moved file is saved over or removed
// before the next run: that file stays as it is now, the rest is put back,
// and nothing blocks the runs after it.
TEST(SettleDestination, AMovedFileChangedSinceIsLeftAndTheRestPutBack) {
  const int step = afterTheFirstMove();
  struct Case {
    std::string name;
    std::function<void(const Fixture&)> change;
    std::optional<std::string> a;  // a.txt afterwards; nullopt: absent
  } cases[] = {
      {"saved over in place", [](const Fixture& f) { f.put("a.txt", "edited by hand", kNewTime + 60); },
       "edited by hand"},
      {"replaced",
       [](const Fixture& f) {
         fs::remove(f.root + "/a.txt");
         f.put("a.txt", "new a");  // even the pack's own bytes, as another file
       },
       "new a"},
      {"removed", [](const Fixture& f) { fs::remove(f.root + "/a.txt"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    putOld(f);
    killedAt(step, [&] { (void)f.install(kPack); });
    ASSERT_EQ(f.transient().size(), 1u);
    c.change(f);
    auto s = settleDestination(Context::Background(), f.dir);
    ASSERT_TRUE(s) << s.error().Text();
    Tree want = oldTree();
    if (c.a)
      want["a.txt"] = *c.a;
    else
      want.erase("a.txt");
    EXPECT_EQ(f.tree(), want);
    EXPECT_TRUE(f.transient().empty());
    // The next installation goes through.
    ASSERT_TRUE(f.install(kPack));
    EXPECT_EQ(f.tree(), newTree());
  }

  // Every file moved, killed before the staging folder went, then one of
  // the files removed: the installation stands.
  Fixture probe;
  putOld(probe);
  fault::Reset();
  ASSERT_TRUE(probe.install(kPack));
  const auto names = fault::Steps();
  fault::Disarm();
  const int last = static_cast<int>(std::find(names.begin(), names.end(), "mark removeStaging") - names.begin()) + 1;
  ASSERT_LE(last, static_cast<int>(names.size()));
  Fixture f;
  putOld(f);
  killedAt(last, [&] { (void)f.install(kPack); });
  ASSERT_EQ(f.transient().size(), 1u);
  fs::remove(f.root + "/c.txt");
  ASSERT_TRUE(settleDestination(Context::Background(), f.dir));
  Tree want = newTree();
  want.erase("c.txt");
  EXPECT_EQ(f.tree(), want);
  EXPECT_TRUE(f.transient().empty());
}

// A staging folder whose undo cannot be trusted (a preserved file changed)
// stays, named in the error; temporary ZIPs of ours go, other names stay.
TEST(SettleDestination, KeepsWhatItCannotUndoAndRemovesTemporaryZIPs) {
  const int step = afterTheFirstMove();
  Fixture f;
  putOld(f);
  killedAt(step, [&] { (void)f.install(kPack); });
  ASSERT_EQ(f.transient().size(), 1u);
  const std::string staging = f.transient()[0];
  f.put(staging + "/0.old", "not what was preserved");
  f.put(".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip", "partial zip");
  f.put(".veltrin-backup-other.zip", "not ours");

  auto s = settleDestination(Context::Background(), f.dir);
  ASSERT_FALSE(s);
  const auto left = f.transient();
  ASSERT_EQ(left.size(), 2u) << "the staging folder and the name that is not ours stay";
  EXPECT_NE(s.error().Text().find(staging), std::string::npos) << s.error().Text();
  EXPECT_FALSE(fs::exists(f.root + "/.veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip"));
  EXPECT_EQ(TempDir::Read(f.root + "/a.txt"), "new a");
}

TEST(InstallPack, AFileSizeLimitDuringStagingLeavesTheDestinationAsItWas) {
  Fixture f;
  putOld(f);
  std::vector<PackFile> big = kPack;
  big[1].content = std::string(300000, 'z');
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto s = f.install(big);
    ::_exit(!s && s.error().Text().starts_with("не удалось подготовить файл \"sub/b.txt\"") ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the installation under a file size limit"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(f.tree(), oldTree());
  EXPECT_TRUE(f.transient().empty());
}

}  // namespace
}  // namespace veltrin::backup
