/*
 * Checks the queue that keeps the files to fetch in a temporary plan file and hands them back in
 * batches. Items are added first, then the queue is sealed, which yields the digest, and then read
 * with each(). The tests compare the batch limits, the digest with the one the protocol uses, and
 * the two ways reading can stop early.
 */
#include "backup/file_queue.hpp"

#include <gtest/gtest.h>

#include "backup/harbrix_client.hpp"
#include "backup/plan_file.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::backup {
namespace {

// One delivered batch: its number, counted from 1, and the sizes of its files in order.
struct Batch {
  int64_t pack;
  std::vector<int64_t> sizes;
  bool operator==(const Batch&) const = default;
};

// Writes files of the given sizes, reads the batches back.
struct Written {
  std::vector<Batch> batches;
  int64_t counted = 0;
  std::string digest;
  std::vector<fileItem> items;
};

Written roundTrip(const std::vector<int64_t>& sizes) {
  veltrin::testing::TempDir tmp;
  auto file = detail::newPlanFileIn(tmp.path(), "changes", true);
  EXPECT_TRUE(file);
  fileQueue q = newQueue(std::move(*file));
  Written w;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Name and time follow the index, so the records differ even when their sizes are equal.
    fileItem item{"dir/f" + std::to_string(i) + ".bin", sizes[i], 1700000000 + static_cast<int64_t>(i)};
    EXPECT_TRUE(q.add(item));
    w.items.push_back(item);
  }
  // This count comes from adding alone, before anything is read back; the tests compare it with
  // the batches delivered.
  w.counted = q.batches();
  w.digest = *q.seal();
  EXPECT_TRUE(q.each(Context::Background(), [&](int64_t pack, const std::vector<fileItem>& batch) -> Status {
    Batch b{pack, {}};
    for (const auto& f : batch) b.sizes.push_back(f.size);
    w.batches.push_back(b);
    return {};
  }));
  return w;
}

TEST(FileQueue, BatchesBySizeAndCount) {
  constexpr int64_t k200M = 200000000, k400M = 400000000;
  {
    auto w = roundTrip({k200M, k200M, k200M});
    // Two files of 200 million bytes would make 400 million, over the limit of 300 million, so
    // each gets its own batch.
    EXPECT_EQ(w.batches, (std::vector<Batch>{{1, {k200M}}, {2, {k200M}}, {3, {k200M}}}));
    EXPECT_EQ(w.counted, 3);
  }
  {
    auto w = roundTrip({10, k400M, 10, 20});
    // A file larger than the limit is not refused but travels alone, and the small files after it
    // start a new batch.
    EXPECT_EQ(w.batches, (std::vector<Batch>{{1, {10}}, {2, {k400M}}, {3, {10, 20}}}));
    EXPECT_EQ(w.counted, 3);
  }
  {
    // 300,000,000 bytes exactly still fit; one byte more opens a new batch.
    auto w = roundTrip({100000000, 200000000, 1});
    EXPECT_EQ(w.batches, (std::vector<Batch>{{1, {100000000, 200000000}}, {2, {1}}}));
  }
  {
    // The size is far below its limit here; the 501st file is over the limit of 500 files.
    auto w = roundTrip(std::vector<int64_t>(501, 1));
    ASSERT_EQ(w.batches.size(), 2u);
    EXPECT_EQ(w.batches[0].sizes.size(), 500u);
    EXPECT_EQ(w.batches[1], (Batch{2, {1}}));
    EXPECT_EQ(w.counted, 2);
  }
}

TEST(FileQueue, DigestIsThatOfTheRecordsList) {
  auto w = roundTrip({1, 2, 3});
  // The digest must equal the one taken over the complete JSON list, although the queue gets its
  // items one at a time.
  EXPECT_EQ(w.digest, protocolDigest(w.items));
  EXPECT_NE(protocolJSON(w.items).find("dir\\/f0.bin"), std::string::npos);

  auto empty = roundTrip({});
  // An empty queue has the digest of an empty JSON list, not of empty text.
  EXPECT_EQ(empty.digest, sha256::Hex("[]"));
  EXPECT_TRUE(empty.batches.empty());
}

TEST(FileQueue, ReadingStopsOnCancelAndOnAShortFile) {
  veltrin::testing::TempDir tmp;
  auto file = detail::newPlanFileIn(tmp.path(), "changes", true);
  ASSERT_TRUE(file);
  // Kept before the move, so the test can shorten the file while the queue owns it.
  const int fd = file->fd();
  fileQueue q = newQueue(std::move(*file));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.add(fileItem{"f" + std::to_string(i), 1, 1}));
  ASSERT_TRUE(q.seal());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto s = q.each(ctx, [](int64_t, const std::vector<fileItem>&) -> Status { return {}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");

  ASSERT_EQ(::ftruncate(fd, 12), 0);  // the file lost its last records
  s = q.each(Context::Background(), [](int64_t, const std::vector<fileItem>&) -> Status { return {}; });
  // Missing records must be an error. A quiet end would pass for a complete list and files would
  // be left out of the copy.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "временный список Harbrix Sync прочитан не полностью");
}

}  // namespace
}  // namespace veltrin::backup
