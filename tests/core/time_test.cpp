/*
 * Checks parsing, formatting, comparison, zone conversion and clock replacement for Moment, and
 * calendar arithmetic for Date. Most cases go from text through Parse to a value and back through
 * Format, so one comparison covers both directions. Two tests change state the whole process
 * shares, the TZ variable and the clock behind Now, and each puts it back before it ends.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace veltrin {
namespace {

using namespace std::chrono_literals;

TEST(Moment, ParseAndFormatLikeGoRFC3339Nano) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-03-31T08:15:00Z", "2025-03-31T08:15:00Z"},
      {"2025-03-31T08:15:00.500Z", "2025-03-31T08:15:00.5Z"},
      {"2025-03-31T08:15:00.000Z", "2025-03-31T08:15:00Z"},
      {"2025-03-31T11:15:00.123456789+03:00", "2025-03-31T11:15:00.123456789+03:00"},
      {"2025-03-31T08:15:00.1234567891Z", "2025-03-31T08:15:00.123456789Z"},  // beyond nine digits ignored
      {"2025-03-31T08:15:00,25Z", "2025-03-31T08:15:00.25Z"},
      {"2025-03-31T08:15:00+00:00", "2025-03-31T08:15:00Z"},
      {"2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59-05:30"},
      {"2025-03-31T8:15:00Z", "2025-03-31T08:15:00Z"},  // Go reads a one-digit hour
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [in, want] : cases) {
    auto m = Moment::Parse(in);
    ASSERT_TRUE(m) << in << ": " << m.error().Text();
    EXPECT_EQ(m->Format(), want) << in;
  }
  // UTC moves 11:15:00.5 at +03:00 back three hours to 08:15:00.5Z, while FormatSeconds drops the
  // fraction and keeps the offset.
  EXPECT_EQ(Moment::Parse("2025-03-31T11:15:00.5+03:00")->UTC().Format(), "2025-03-31T08:15:00.5Z");
  EXPECT_EQ(Moment::Parse("2025-03-31T11:15:00.5+03:00")->FormatSeconds(), "2025-03-31T11:15:00+03:00");
}

TEST(Moment, ParseRefusals) {
  const char* cases[] = {
      "",
      "2025-02-29T00:00:00Z",  // no such day
      "2025-03-31t08:15:00Z",  // lower-case t
      "2025-03-31T08:15:00z",  // lower-case z
      "2025-03-31T08:15:00",   // no zone
      "2025-03-31 08:15:00Z",
      "2025-3-31T08:15:00Z",
      "2025-03-31T24:00:00Z",
      "2025-03-31T08:60:00Z",
      "2025-03-31T08:15:60Z",
      "2025-03-31T08:15Z",
      "2025-03-31T08:15:00.Z",
      "2025-03-31T08:15:00+0300",
      "2025-03-31T08:15:00+25:00",
      "2025-03-31T08:15:00Z ",
      "+2025-03-31T08:15:00Z",
  };
  for (const char* in : cases) EXPECT_FALSE(Moment::Parse(in)) << in;
}

TEST(Moment, ComparesByInstant) {
  auto a = *Moment::Parse("2025-03-31T11:15:00+03:00");
  auto b = *Moment::Parse("2025-03-31T08:15:00Z");
  auto c = *Moment::Parse("2025-03-31T08:15:00.000000001Z");
  // Equality looks at the instant alone: 11:15 at +03:00 is 08:15Z. The offset still belongs to
  // the value, so the two texts differ.
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Format(), b.Format());
  EXPECT_LT(b, c);
  EXPECT_EQ(c.Sub(a), 1ns);
  EXPECT_EQ(a.Add(-1s).Format(), "2025-03-31T11:14:59+03:00");

  // A default Moment is the first second of year 1, not the Unix epoch.
  Moment zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(b.IsZero());
  EXPECT_EQ(Moment::FromSys(b.ToSys()), b);
}

TEST(Moment, LocalTimeFollowsProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  // POSIX TZ counts hours west of Greenwich as positive, so "MSK-3" means +03:00.
  setenv("TZ", "MSK-3", 1);
  tzset();

  auto m = *Moment::Parse("2025-03-31T22:30:00Z");
  EXPECT_EQ(m.Local().Format(), "2025-04-01T01:30:00+03:00");
  // Day is taken in the value's own offset: 22:30Z on 31 March is already 01:30 on 1 April at
  // +03:00.
  EXPECT_EQ(m.Local().Day().Format(), "2025-04-01");
  EXPECT_EQ(m.Day().Format(), "2025-03-31");
  Moment local = Moment::FromLocal(2025, 4, 1, 1, 30, 0);
  EXPECT_EQ(local, m);
  EXPECT_EQ(local.OffsetSeconds(), 3 * 3600);

  // An unset TZ and an empty one mean different things, so the variable is removed if it was not
  // there before.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Moment, NowFollowsAScopedClock) {
  const Moment a = *Moment::Parse("2025-12-31T23:59:59Z");
  const Moment b = *Moment::Parse("2026-01-01T00:00:00Z");
  {
    ScopedClock outer(a);
    EXPECT_EQ(Moment::Now(), a);
    {
      int calls = 0;
      // The count shows that each Now calls the function exactly once: the first gives b plus 1 s,
      // the second b plus 2 s.
      ScopedClock inner([&] { return b.Add(std::chrono::seconds(++calls)); });
      EXPECT_EQ(Moment::Now(), b.Add(std::chrono::seconds(1)));
      EXPECT_EQ(Moment::Now(), b.Add(std::chrono::seconds(2)));
    }
    EXPECT_EQ(Moment::Now(), a) << "the clock before comes back";
  }
  EXPECT_NE(Moment::Now(), a) << "then the system clock";
}

TEST(Date, ParseAcceptsOnlyRealDaysInCanonicalForm) {
  for (const char* ok : {"2025-03-31", "2024-02-29", "0001-01-01", "9999-12-31"}) {
    auto d = Date::Parse(ok);
    ASSERT_TRUE(d) << ok;
    EXPECT_EQ(d->Format(), ok);
  }
  // Year 0000 is refused here, though Moment::Parse accepts it.
  for (const char* bad : {"2025-02-29", "2025-2-3", "0000-01-01", "2025-13-01", "2025-04-31", "2025-00-10",
                          "2025-03-31 ", "20250331", "2025/03/31", "+025-03-31", "", "2025-03-3a"}) {
    EXPECT_FALSE(Date::Parse(bad)) << bad;
  }
}

TEST(Date, Arithmetic) {
  auto d = *Date::Parse("2024-12-31");
  EXPECT_EQ(d.AddDays(1).Format(), "2025-01-01");
  // Day 31 is 31 January, day 59 is 28 February, so day 60 is 1 March.
  EXPECT_EQ(d.AddDays(60).Format(), "2025-03-01");
  EXPECT_EQ(Date::FromDaysSinceEpoch(0).Format(), "1970-01-01");
  EXPECT_LT(d, d.AddDays(1));
  EXPECT_EQ(d.MidnightUTC().Format(), "2024-12-31T00:00:00Z");
  // Stepping past year 9999 yields a Date that is not Valid.
  EXPECT_FALSE((*Date::Parse("9999-12-31")).AddDays(1).Valid());
  // 2100 divides by 100 but not by 400, so it is no leap year; 2000 is one.
  EXPECT_EQ(Date::DaysInMonth(2100, 2), 28);
  EXPECT_EQ(Date::DaysInMonth(2000, 2), 29);
  EXPECT_FALSE(Date::FromFields(2025, 2, 29));
}

}  // namespace
}  // namespace veltrin
