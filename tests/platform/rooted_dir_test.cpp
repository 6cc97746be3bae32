/*
 * Checks RootedDir against a real temporary tree, where relative paths must stay below the opened
 * root. Each test builds its own Fixture and drives operations through its dir. The link test then
 * looks at the disk behind RootedDir's back to see that the neighbouring folder is unchanged. Two
 * outcomes are kept apart throughout: a path blocked by a link or a wrong kind of object fails
 * with ErrOccupied, while an absent one makes Stat succeed with an empty value.
 */
#include "platform/rooted_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/temp_dir.hpp"

namespace veltrin::platform {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;

// A destination "root" beside a folder "outside" that must never be reached.
struct Fixture {
  // Declared first because members initialise in order: root and outside are built from it, and it
  // is destroyed last, after dir.
  TempDir tmp;
  std::string root = tmp / "root";
  std::string outside = tmp / "outside";
  RootedDir dir;

  Fixture() {
    fs::create_directories(root + "/a/b");
    fs::create_directories(outside + "/b");
    std::ofstream(outside + "/b/c") << "secret";
    std::ofstream(outside + "/c") << "secret";
    dir = *RootedDir::Open(root);
  }
};

// Gathers up to 64 bytes, enough for the short texts here. A read may return less than asked, so
// each one continues at offset got until a read yields 0.
std::string textOf(RootedFile& f) {
  std::string out(64, '\0');
  size_t got = 0;
  while (true) {
    auto n = f.Read(std::span<char>(out.data() + got, out.size() - got));
    EXPECT_TRUE(n);
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

TEST(RootedDir, FilesFoldersRenamesAndLinksStayInside) {
  Fixture f;
  auto file = f.dir.CreateExclusive("a/b/new", 0600);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(file->Write("content"));
  ASSERT_TRUE(file->Sync());
  ASSERT_TRUE(file->Close());
  // perms::all covers the set-id and sticky bits too, so a stray one of those fails the comparison
  // with 0600 as well.
  EXPECT_EQ(fs::status(f.root + "/a/b/new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto again = f.dir.CreateExclusive("a/b/new", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrExist));

  // The hard link is made before the rename, so SameFile below shows that the move kept the same
  // file.
  ASSERT_TRUE(f.dir.Link("a/b/new", "a/linked"));
  ASSERT_TRUE(f.dir.Mkdir("a/c", 0700));
  ASSERT_TRUE(f.dir.Rename("a/b/new", "a/c/moved"));
  ASSERT_TRUE(f.dir.SyncDir("a/c"));
  // The empty path names the root itself here, though Stat and the other operations tested below
  // refuse it.
  ASSERT_TRUE(f.dir.SyncDir(""));

  auto moved = f.dir.Stat("a/c/moved");
  auto linked = f.dir.Stat("a/linked");
  ASSERT_TRUE(moved && *moved && linked && *linked);
  EXPECT_TRUE((*moved)->IsRegular());
  EXPECT_TRUE((*moved)->SameFile(**linked));
  EXPECT_EQ((*moved)->size, 7);

  auto read = f.dir.OpenRead("a/c/moved");
  ASSERT_TRUE(read);
  EXPECT_EQ(textOf(*read), "content");

  ASSERT_TRUE(f.dir.Remove("a/c/moved"));
  ASSERT_TRUE(f.dir.RemoveDir("a/c"));
  auto gone = f.dir.Stat("a/c/moved");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(RootedDir, RefusesPathsThatAreNotPlainRelative) {
  Fixture f;
  // The rule is about spelling, not destination: "a/.." would stay inside and is still refused.
  // The explicit length 3 keeps the NUL; without it the string would be "a", a valid path.
  const std::vector<std::string> bad = {"",    "/etc/passwd",         "..", "a/..", "a/../../outside/c", "a//b",
                                        "./a", std::string("a\0b", 3)};
  for (const auto& rel : bad) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(f.dir.Stat(rel));
    EXPECT_FALSE(f.dir.OpenRead(rel));
    EXPECT_FALSE(f.dir.CreateExclusive(rel, 0600));
    EXPECT_FALSE(f.dir.Remove(rel));
  }
}

// A link planted at any level of a path is never followed: every operation
// reports the path as occupied and nothing outside changes.
TEST(RootedDir, LinksOnTheWayAreNeverFollowed) {
  struct Case {
    std::string link;    // where the link is planted, relative to the root
    std::string target;  // what it points at
    std::string rel;     // the path operated on
  };
  // Followed, the first two links would lead a/b/c to outside/b/c and the third to outside/c, the
  // two files holding "secret".
  const std::vector<Case> cases = {
      {"a", "../outside", "a/b/c"}, {"a/b", "../../outside/b", "a/b/c"},    {"a/b/c", "../../../outside/c", "a/b/c"},
      {"a/b/c", "/", "a/b/c"},      {"a/b/abs", "/", "a/b/abs/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    Fixture f;
    fs::path planted = f.root + "/" + c.link;
    // The fixture already has a and a/b as folders, and a symlink cannot be created over an
    // existing name.
    fs::remove_all(planted);
    fs::create_symlink(c.target, planted);

    // A failed ASSERT leaves only this lambda, so the remaining operations of the case still run.
    const auto occupied = [&](const auto& result) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(errors::Is(result.error(), ErrOccupied)) << result.error().Text();
    };
    if (c.rel == c.link) {
      // The last element itself: seen as the link it is, never opened.
      auto info = f.dir.Stat(c.rel);
      ASSERT_TRUE(info && *info);
      EXPECT_EQ((*info)->kind, RootedInfo::Kind::Symlink);
      EXPECT_FALSE(f.dir.CreateExclusive(c.rel, 0600));
    } else {
      occupied(f.dir.Stat(c.rel));
      occupied(f.dir.CreateExclusive(c.rel, 0600));
      occupied(f.dir.Mkdir(c.rel, 0700));
      occupied(f.dir.Remove(c.rel));
      occupied(f.dir.Rename(c.rel, "a-renamed"));
    }
    occupied(f.dir.OpenRead(c.rel));
    auto err = f.dir.OpenRead(c.rel).error();
    EXPECT_EQ(err.Text(), "путь \"" + c.rel + "\" занят ссылкой или объектом другого типа");

    EXPECT_EQ(veltrin::testing::TempDir::Read(f.outside + "/b/c"), "secret");
    EXPECT_EQ(veltrin::testing::TempDir::Read(f.outside + "/c"), "secret");
    EXPECT_FALSE(fs::exists(f.outside + "/b/c/c"));
  }
}

TEST(RootedDir, FifoNeitherHangsNorPassesAsAFile) {
  Fixture f;
  ASSERT_EQ(::mkfifo((f.root + "/a/pipe").c_str(), 0600), 0);
  // No writer is there: a blocking open would wait forever.
  auto opened = f.dir.OpenRead("a/pipe");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errors::Is(opened.error(), ErrOccupied));
  auto info = f.dir.Stat("a/pipe");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->kind, RootedInfo::Kind::Other);
  // A FIFO on the way is not a folder either.
  auto below = f.dir.Stat("a/pipe/x");
  ASSERT_FALSE(below);
  EXPECT_TRUE(errors::Is(below.error(), ErrOccupied));
}

TEST(RootedDir, AbsentPathsAreNoError) {
  Fixture f;
  for (const std::string rel : {"missing", "a/missing", "missing/deeper/x"}) {
    auto info = f.dir.Stat(rel);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_FALSE(*info);
  }
  // Opening has no empty result to give, so here absence is an error, ErrNotExist.
  auto opened = f.dir.OpenRead("a/missing");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(errors::Is(opened.error(), errors::ErrNotExist));
}

}  // namespace
}  // namespace veltrin::platform
