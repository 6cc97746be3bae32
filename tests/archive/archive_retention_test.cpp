/*
 * Exercises storing and reading retention periods on a set that the base fixture has already
 * stored. Requests go in through SetRetention, and results are checked in what it returns, in what
 * List gives and in retention.json itself, which some tests overwrite by hand to see how damaged
 * content is read. Times are passed in by the tests, so the order of history entries does not
 * depend on the clock. The remaining tests cover the list of recent form values by itself and the
 * lock on a set.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_retention.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "core/text.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;

// Minutes are counted from a fixed base, so at(1) is 1'700'000'060 in Unix seconds and at(-1) lies
// before at(0).
Moment at(int minute) { return Moment::FromUnix(1'700'000'000 + minute * 60); }

class RetentionTest : public testing::StoredSetTest {
 protected:
  std::string retentionFile() { return dir / ("archive/packages/" + id + "/retention.json"); }
  // Reads the file instead of asking the store, so assertions see what was really written. When
  // reading fails, the test is marked failed but goes on with whatever doc holds.
  retentionDocument stored() {
    retentionDocument doc;
    EXPECT_TRUE(readJSON(retentionFile(), doc));
    return doc;
  }
};

TEST_F(RetentionTest, RequestRules) {
  const std::string ok = "Приказ";
  // 2025 is not a leap year, so 2025-02-29 has the right form but is no date. A basis of 500
  // characters is the longest accepted, and 501 is refused.
  struct Case {
    std::string until, basis, actor;
    bool valid;
  } cases[] = {
      {" 2025-03-01 ", " " + ok + " ", " Иванов ", true},
      {"1990-01-01", std::string(500, 'b'), "a", true},
      {"9999-12-31", ok, "a", true},
      {"2025-02-29", ok, "a", false},
      {"2025-2-3", ok, "a", false},
      {"0000-01-01", ok, "a", false},
      {"2025-03-01", std::string(501, 'b'), "a", false},
      {"2025-03-01", "   ", "a", false},
      {"2025-03-01", "a\tb", "a", false},
      {"2025-03-01", ok, " ", false},
  };
  // The cases run in order on one set, so each accepted request replaces the one before it.
  for (const Case& c : cases) {
    auto r = store.SetRetention(id, {c.until, c.basis}, c.actor, at(0));
    if (c.valid) {
      ASSERT_TRUE(r) << c.until << ": " << r.error().Text();
      EXPECT_EQ(r->Until, text::TrimSpace(c.until));
      EXPECT_EQ(r->Basis, text::TrimSpace(c.basis));
      EXPECT_EQ(r->Actor, text::TrimSpace(c.actor));
    } else {
      ASSERT_FALSE(r) << c.until << " " << c.basis;
      EXPECT_EQ(r.error().Text(), "укажите дату окончания хранения и основание до 500 символов");
    }
  }
  // A default Moment carries no time, and the request is refused although the date, basis and
  // actor are valid.
  EXPECT_FALSE(store.SetRetention(id, {"2025-03-01", ok}, "a", Moment()));
  auto listed = store.List();
  ASSERT_TRUE(listed);
  // The third case was the last one accepted, so its date remains: none of the refused requests
  // after it changed the stored period.
  EXPECT_EQ((*listed)[0].Retention->Until, "9999-12-31");
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".lifecycle-").empty());
}

TEST_F(RetentionTest, BasisHistory) {
  ASSERT_TRUE(store.SetRetention(id, {"2030-01-01", "Приказ  №1"}, "a", at(1)));
  // Differs from the first basis only in letter case and in the number of blanks. The history gets
  // no entry, but the new spelling and time replace the old ones, which the history check after
  // the next request relies on.
  ASSERT_TRUE(store.SetRetention(id, {"2030-01-01", "приказ №1"}, "a", at(2)));
  EXPECT_TRUE(stored().PreviousBases.Items.empty());  // the same basis by key

  ASSERT_TRUE(store.SetRetention(id, {"2030-01-01", "Приказ №2"}, "a", at(3)));
  auto doc = stored();
  ASSERT_EQ(doc.PreviousBases.Items.size(), 1u);
  EXPECT_EQ(doc.PreviousBases.Items[0].Value, "приказ №1");
  EXPECT_EQ(doc.PreviousBases.Items[0].At, at(2));

  // Each of these 30 requests moves the basis before it into the history: №2 to №31. With "приказ
  // №1" that makes 31 entries, so the oldest is dropped to keep 30, newest first.
  for (int i = 3; i <= 32; ++i) {
    ASSERT_TRUE(store.SetRetention(id, {"2030-01-01", "Приказ №" + std::to_string(i)}, "a", at(i + 1)));
  }
  doc = stored();
  EXPECT_EQ(doc.Retention.Basis, "Приказ №32");
  ASSERT_EQ(doc.PreviousBases.Items.size(), 30u);
  EXPECT_EQ(doc.PreviousBases.Items.front().Value, "Приказ №31");
  EXPECT_EQ(doc.PreviousBases.Items.back().Value, "Приказ №2");
}

TEST_F(RetentionTest, OversizedOrDamagedHistoryReadsEmpty) {
  json::Array big;
  // 2000 values of more than 60 characters exceed 120,000 characters in total. Only the history is
  // given up for this; reading the document still succeeds.
  for (int i = 0; i < 2000; ++i) {
    json::Object o;
    o.Set("value", std::string(60, 'v') + std::to_string(i));
    o.Set("at", "2025-01-01T00:00:00Z");
    big.push_back(std::move(o));
  }
  json::Object doc;
  doc.Set("until", "2030-01-01");
  doc.Set("basis", "Приказ");
  doc.Set("actor", "a");
  doc.Set("updatedAt", "2025-01-01T00:00:00Z");
  doc.Set("previousBases", std::move(big));
  testing::writeFile(retentionFile(), json::Encode(json::Value(doc)));
  auto read = readRetention(dir / "archive", id);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->PreviousBases.Items.empty());

  // The limit holds for the text as the store writes it, "<" as \u003c.
  json::Array escaped;
  // 300 values of 100 "<" take 30,000 characters raw, but 180,000 when each "<" is written as a
  // six-character escape.
  for (int i = 0; i < 300; ++i) {
    json::Object o;
    o.Set("value", std::string(100, '<') + std::to_string(i));
    o.Set("at", "2025-01-01T00:00:00Z");
    escaped.push_back(std::move(o));
  }
  doc.Set("previousBases", std::move(escaped));
  testing::writeFile(retentionFile(), json::Encode(json::Value(doc)));
  read = readRetention(dir / "archive", id);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->PreviousBases.Items.empty());

  // A history of the wrong JSON type is treated like an oversized one: it reads as empty and the
  // document is still accepted.
  doc.Set("previousBases", "not a list");
  testing::writeFile(retentionFile(), json::Encode(json::Value(doc)));
  read = readRetention(dir / "archive", id);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->PreviousBases.Items.empty());
}

TEST_F(RetentionTest, CorruptedFileIsReplacedBySettingAPeriod) {
  testing::writeFile(retentionFile(), "{broken");
  // One unreadable retention file fails the whole listing. Setting a period must therefore work
  // without parsing the old file, or the set could not be repaired this way.
  EXPECT_FALSE(store.List());
  ASSERT_TRUE(store.SetRetention(id, {"2030-01-01", "Приказ"}, "a", at(0)));
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Retention->Basis, "Приказ");
}

TEST_F(RetentionTest, RecentValuesOrderAndCap) {
  recentFormValues v;
  v.add("b", at(1), 10);
  v.add("a", at(1), 10);
  v.add("c", at(2), 10);
  v.add("C", at(2), 10);     // same key, same time, larger in byte order: kept "C" < "c"
  v.add("c", at(0), 10);     // older: ignored
  v.add("  ", at(3), 10);    // blank: ignored
  v.add("x", Moment(), 10);  // no time: ignored
  // Twelve characters against the limit of 10 given as the last argument, so the value is left out
  // although it is the newest.
  v.add("toolongvalue", at(3), 10);
  // Newest first, and equal times are ordered by value: "a" precedes "b" although "b" was added
  // earlier.
  EXPECT_EQ(v.values(), (std::vector<std::string>{"C", "a", "b"}));

  recentFormValues many;
  // Of v0 to v39 the 30 newest stay, so v10 is the last one kept.
  for (int i = 0; i < 40; ++i) many.add("v" + std::to_string(i), at(i), 10);
  auto values = many.values();
  ASSERT_EQ(values.size(), 30u);
  EXPECT_EQ(values.front(), "v39");
  EXPECT_EQ(values.back(), "v10");
  // A value older than everything in a full list does not push out v10.
  many.add("old", at(-1), 10);
  EXPECT_EQ(many.values().back(), "v10");
}

TEST_F(RetentionTest, LockEntryExcludesOtherTakers) {
  auto lock = store.LockEntry(id);
  ASSERT_TRUE(lock) << lock.error().Text();
  // LockEntry takes the set's id and this call takes a revision, yet both must compete for the
  // same lock. The attempt has to report ErrBusy at once, since nothing else is running that could
  // release the lock.
  auto other = tryLockRevision(dir / "archive", Revision{0, 1, "12"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), filelock::ErrBusy));
  (*lock)();
  // Calling the value that LockEntry returned has released the lock, so the same attempt now
  // succeeds.
  EXPECT_TRUE(tryLockRevision(dir / "archive", Revision{0, 1, "12"}));
}

}  // namespace
}  // namespace veltrin::archive
