#include "backup/path_index.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utf8proc.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backup/plan_file.hpp"
#include "core/text.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::backup {
namespace {

using veltrin::testing::TempDir;

platform::KnownFolders foldersIn(const std::string& tmp) {
  return platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = tmp});
}

struct Index {
  TempDir tmp;
  int scratchFd = -1;  // a second descriptor of the scratch file, to measure it
  pathIndex index{open()};

  files::File open() {
    auto f = newPlanFile("paths", foldersIn(tmp.path()));
    EXPECT_TRUE(f) << f.error().Text();
    scratchFd = ::dup(f->fd());
    return std::move(*f);
  }
  ~Index() { ::close(scratchFd); }
  off_t scratchSize() const {
    struct stat st {};
    ::fstat(scratchFd, &st);
    return st.st_size;
  }
};

TEST(PathIndex, PathsThatMeetOnACaseInsensitiveDestination) {
  struct Case {
    std::string a, b;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"docs/Report.txt", "docs/report.TXT", true},
      {"caf\u00e9", "cafe\u0301", true},  // NFC and NFD
      {"Straße", "STRASSE", true},        // full folding
      {"Straße", "STRAẞE", true},
      {"Папка/Файл", "папка/файл", true},
      {"Dir", "dir", true},  // a folder and a file beside it
      {"ǅ", "ǆ", true},
      {"docs/Report.txt", "docs/Report.txt ", false},
      {"a/b", "a\\b", false},
      {"Straße", "Strase", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(foldPath(c.a) == foldPath(c.b), c.duplicate);
    Index ix;
    ASSERT_TRUE(ix.index.add(c.a));
    ASSERT_TRUE(ix.index.add("other"));
    ASSERT_TRUE(ix.index.add(c.b));
    auto s = ix.index.check(Context::Background());
    if (c.duplicate) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(errors::Is(s.error(), errDuplicate));
      EXPECT_EQ(s.error().Text(),
                "в списке Harbrix Sync есть пути, которые совпадают без учёта регистра или формы Unicode");
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
  }
}

// NFC, full case folding, NFC, straight from utf8proc.
std::string referenceFold(const std::string& s) {
  std::string out = s;
  for (const int options :
       {UTF8PROC_STABLE | UTF8PROC_COMPOSE, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD}) {
    utf8proc_uint8_t* mapped = nullptr;
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(out.data()), static_cast<utf8proc_ssize_t>(out.size()),
                     &mapped, static_cast<utf8proc_option_t>(options));
    if (n < 0) return s;
    out.assign(reinterpret_cast<char*>(mapped), static_cast<size_t>(n));
    std::free(mapped);
  }
  return out;
}

// ASCII and basic Cyrillic take a shortcut past utf8proc; it must agree with
// utf8proc, around the edges of that range too and next to combining marks.
TEST(PathIndex, FoldingShortcutAgreesWithUtf8proc) {
  for (char32_t r = 1; r < 0x530; ++r) {
    if (r >= 0xD800 && r < 0xE000) continue;
    std::string s = "Aя";
    text::AppendRune(s, r);
    EXPECT_EQ(foldPath(s), referenceFold(s)) << std::hex << static_cast<uint32_t>(r);
    s += "\u0308";  // a combining diaeresis composes with some of them
    EXPECT_EQ(foldPath(s), referenceFold(s)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(PathIndex, PairsAcrossRunsAndWithinTheFirst) {
  // Within the first 65,536 keys: found by the flush at the 65,536th add.
  {
    Index ix;
    ASSERT_TRUE(ix.index.add("Pair"));
    for (int i = 1; i < 65535; ++i) ASSERT_TRUE(ix.index.add(fmt::format("p/{}", i)));
    auto s = ix.index.add("pair");
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), errDuplicate));
  }
  // 70,000 entries apart: each run is clean, the merge finds the pair.
  {
    Index ix;
    ASSERT_TRUE(ix.index.add("Pair"));
    for (int i = 1; i < 70000; ++i) ASSERT_TRUE(ix.index.add(fmt::format("p/{}", i)));
    ASSERT_TRUE(ix.index.add("PAIR"));
    auto s = ix.index.check(Context::Background());
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), errDuplicate));
    EXPECT_EQ(ix.index.runCount(), 2u);
  }
  // A clean list of three runs passes; the scratch file holds 32 bytes a path.
  {
    Index ix;
    for (int i = 0; i < 140000; ++i) ASSERT_TRUE(ix.index.add(fmt::format("Папка {}/файл.txt", i)));
    ASSERT_TRUE(ix.index.check(Context::Background()));
    EXPECT_EQ(ix.index.runCount(), 3u);
    EXPECT_EQ(ix.scratchSize(), 140000 * 32);
  }
}

TEST(PathIndex, CheckStopsWithTheContext) {
  Index ix;
  for (int i = 0; i < 70000; ++i) ASSERT_TRUE(ix.index.add(fmt::format("p/{}", i)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto s = ix.index.check(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));

  // With a single run there is nothing to merge, but the cancellation counts.
  Index one;
  ASSERT_TRUE(one.index.add("a"));
  EXPECT_TRUE(errors::Is(one.index.check(ctx).error(), ErrCanceled));
}

TEST(PlanFile, PrivateAndNamelessInBothForms) {
  TempDir tmp;
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    auto f = detail::newPlanFileIn(tmp.path(), "paths", unnamed);
    ASSERT_TRUE(f) << f.error().Text();
    struct stat st {};
    ASSERT_EQ(::fstat(f->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_TRUE(tmp.List().empty());
    if (!unnamed) {
      // The name it had for a moment.
      char target[4096] = {};
      ASSERT_GT(::readlink(fmt::format("/proc/self/fd/{}", f->fd()).c_str(), target, sizeof target - 1), 0);
      std::string name = std::filesystem::path(target).filename().string();
      if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
      EXPECT_TRUE(name.starts_with("veltrin-backup-paths-")) << name;
      EXPECT_EQ(name.size(), std::string("veltrin-backup-paths-").size() + 26) << name;
    }
    ASSERT_TRUE(f->Write("data"));
  }
}

TEST(PlanFile, KilledProcessLeavesNothingBehind) {
  TempDir tmp;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto paths = newPlanFile("paths", foldersIn(tmp.path()));
    auto named = detail::newPlanFileIn(tmp.path(), "changes", false);
    if (!paths || !named) ::_exit(1);
    pathIndex index(std::move(*paths));
    for (int i = 0; i < 140000; ++i) {
      if (!index.add(fmt::format("p/{}", i))) ::_exit(1);
    }
    if (index.runCount() != 2 || !named->Write("queued")) ::_exit(1);
    const char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);  // the child holds its runs
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(tmp.List().empty());
}

}  // namespace
}  // namespace veltrin::backup
