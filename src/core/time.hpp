// Moments (RFC 3339 instants with the offset they were written with) and
// calendar dates (YYYY-MM-DD).
//
// Moment text is Go's RFC3339Nano: "2025-03-31T08:15:00.5Z", seconds always,
// a fraction of up to nine digits with trailing zeros dropped (none on a whole
// second), "Z" for offset zero or "+hh:mm"/"-hh:mm". Local-time conversions
// go through localtime_r/mktime (the process's TZ).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin {

class Date;

class Moment {
 public:
  using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  // The zero moment, 0001-01-01T00:00:00Z (IsZero), as Go's zero time.
  Moment() = default;

  static Moment Now();  // current time, in UTC (or what a ScopedClock gives)
  static Moment FromSys(SysTime t, int offsetSeconds = 0);
  static Moment FromUnix(int64_t seconds, int32_t nanos = 0, int offsetSeconds = 0);

  // Parses what Go's time.Parse(time.RFC3339Nano, text) accepts: four-digit
  // year 0000-9999, two-digit month, day, minute and second (a real day, no
  // leap second), an hour of one or two digits, an optional fraction after
  // "." or "," (digits beyond the ninth ignored), then "Z" or "+hh:mm"/"-hh:mm".
  // "T" and "Z" are upper case only. The offset is kept for Format.
  static Result<Moment> Parse(std::string_view text);

  // Wall-clock fields in the given local date and time of the process's time
  // zone (mktime with daylight saving decided by the zone); the result keeps
  // the local offset. Fields out of range are normalised as mktime does.
  static Moment FromLocal(int year, int month, int day, int hour, int minute, int second);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  SysTime ToSys() const;

  // The same instant with another offset.
  Moment UTC() const { return WithOffset(0); }
  Moment Local() const;  // the process's local offset at that instant
  Moment WithOffset(int offsetSeconds) const;

  Moment Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Moment& earlier) const;

  // RFC3339Nano in the moment's own offset ("Z" when it is zero).
  std::string Format() const;
  // "YYYY-MM-DDTHH:MM:SS" plus the offset: whole seconds only (Go's RFC3339).
  std::string FormatSeconds() const;

  // Wall-clock fields in the moment's own offset.
  struct Fields {
    int year, month, day, hour, minute, second;
    int32_t nanosecond;
  };
  Fields Civil() const;
  // The calendar day in the moment's own offset.
  Date Day() const;

  // Moments compare by instant: the same instant written with different
  // offsets is equal.
  friend bool operator==(const Moment& a, const Moment& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Moment& a, const Moment& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;                           // Unix seconds
  int32_t nsec_ = 0;                                 // 0..999999999
  int32_t offset_ = 0;                               // seconds east of UTC
};

// While it lives, Moment::Now returns what `now` gives (or `fixed`) instead of
// the system clock, in every thread, so that date rules can be tested at
// chosen instants. Clocks nest; destroying one brings back the one before.
// For tests; the program itself never sets one.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<Moment()> now);
  explicit ScopedClock(Moment fixed);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<const std::function<Moment()>> previous_;
};

// A calendar day, year 1 to 9999.
class Date {
 public:
  Date() = default;  // 0001-01-01

  // Parses "YYYY-MM-DD": exactly four, two and two digits, a real day, year 1
  // or later; so a date that parses formats back to the same text.
  static Result<Date> Parse(std::string_view text);
  // A date from fields, or an error when they do not name a real day of
  // years 1-9999.
  static Result<Date> FromFields(int year, int month, int day);

  int Year() const { return year_; }
  int Month() const { return month_; }
  int DayOfMonth() const { return day_; }

  std::string Format() const;  // "YYYY-MM-DD"

  // Days since 1970-01-01 (negative before), and the inverse; AddDays may
  // leave years 1-9999 (Valid() tells).
  int64_t DaysSinceEpoch() const;
  static Date FromDaysSinceEpoch(int64_t days);
  Date AddDays(int64_t days) const { return FromDaysSinceEpoch(DaysSinceEpoch() + days); }
  bool Valid() const;

  static int DaysInMonth(int year, int month);

  // Midnight UTC of the day.
  Moment MidnightUTC() const;

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  Date(int y, int m, int d) : year_(y), month_(m), day_(d) {}
  int year_ = 1;
  int month_ = 1;
  int day_ = 1;
};

}  // namespace veltrin
