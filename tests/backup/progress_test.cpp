/*
 * Checks the JSON form of progress values and the path of reports through a Context to its
 * callback, including those from a wrapped byte source that counts what is read.
 */
#include "backup/progress.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace veltrin::backup {
namespace {

TEST(Progress, JSONLeavesOutZeros) {
  EXPECT_EQ(*json::Marshal(Progress{.stage = "preparing"}), R"({"stage":"preparing"})");
  EXPECT_EQ(*json::Marshal(Progress{.stage = "downloadingPack", .pack = 2, .bytes = 5, .totalBytes = 9}),
            R"({"stage":"downloadingPack","pack":2,"bytes":5,"totalBytes":9})");
  // Unlike a zero counter in Progress, an unset createdAt or paths keeps its key and is written as
  // null.
  EXPECT_EQ(*json::Marshal(DatabaseBackup{.status = "missing"}),
            R"({"status":"missing","createdAt":null,"paths":null})");
  DatabaseBackup read;
  ASSERT_TRUE(json::Unmarshal(R"({"status":"fresh","createdAt":17,"paths":["BD/a"]})", read));
  EXPECT_EQ(read, (DatabaseBackup{.status = "fresh", .createdAt = 17, .paths = std::vector<std::string>{"BD/a"}}));
}

TEST(Progress, ReportingThroughTheContext) {
  std::vector<Progress> seen;
  Context ctx = WithProgress(Context::Background(), [&](const Progress& p) { seen.push_back(p); });
  ReportProgress(ctx, Progress{.stage = "connecting"});
  // No callback in this context, so seen must stay at one entry.
  ReportProgress(Context::Background(), Progress{.stage = "lost"});
  ASSERT_EQ(seen.size(), 1u);

  // Reads of 6 and 4 bytes: three reports.
  seen.clear();
  std::string data = "0123456789";
  size_t at = 0;
  ByteSource src = [&](std::span<char> out) -> Result<size_t> {
    // With the 16-byte buffer: min(16, 6, 10) = 6, then min(16, 4, 4) = 4, then 0, which ends the
    // loop.
    size_t n = std::min<size_t>({out.size(), at == 0 ? size_t{6} : size_t{4}, data.size() - at});
    std::copy_n(data.data() + at, n, out.data());
    at += n;
    return n;
  };
  // Counts build on the starting 100, and the final empty read adds no report.
  ByteSource r = Progress{.stage = "installingPack", .bytes = 100}.reader(ctx, src);
  char buf[16];
  while (*r(buf) > 0) {}
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].bytes, 100);
  EXPECT_EQ(seen[1].bytes, 106);
  EXPECT_EQ(seen[2].bytes, 110);

  // Without a callback the source comes back as it is, and errors pass.
  using Fn = Result<size_t> (*)(std::span<char>);
  // The unary plus makes the lambda a function pointer; target<Fn>() needs that exact stored type
  // and gives null for a closure.
  ByteSource failing = +[](std::span<char>) -> Result<size_t> { return Fail("boom"); };
  ByteSource same = Progress{}.reader(Context::Background(), failing);
  ASSERT_NE(same.target<Fn>(), nullptr);
  EXPECT_EQ(*same.target<Fn>(), *failing.target<Fn>());
  EXPECT_EQ(Progress{}.reader(ctx, failing)(buf).error().Text(), "boom");
}

}  // namespace
}  // namespace veltrin::backup
