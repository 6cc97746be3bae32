#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/temp_dir.hpp"

namespace veltrin::files {
namespace {

using veltrin::testing::TempDir;
using Names = std::vector<std::string>;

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

TEST(Files, ReadFileWithAndWithoutLimit) {
  TempDir dir;
  const std::string p = dir.Write("data", "0123456789");
  EXPECT_EQ(*ReadFile(p), "0123456789");
  EXPECT_EQ(*ReadFile(p, 10), "0123456789");
  auto big = ReadFile(p, 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrTooLarge));
  EXPECT_EQ(*ReadFile(dir.Write("empty", ""), 0), "");

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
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

}  // namespace
}  // namespace veltrin::files
