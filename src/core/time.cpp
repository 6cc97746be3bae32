/*
 * Converts between instants, wall-clock fields, calendar dates and their texts. An instant is held
 * as Unix seconds plus nanoseconds; its offset matters only when fields or text are produced,
 * where it is added before the seconds are split into a day number and a time of day. Both Moment
 * and Date rest on the same pair of conversions between day numbers and year, month and day, and
 * parsing runs that path backwards. The current time comes from the system clock unless a
 * process-wide replacement, guarded by a mutex and announced by an atomic flag, is in place.
 */
#include "core/time.hpp"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "core/mutex.hpp"
#include "core/quote.hpp"

namespace veltrin {

namespace {

constexpr int64_t kDay = 86400;

// Division rounded down, where C++ rounds towards zero: for -1 and 86400 the quotient 0 becomes
// -1, so a second before 1970 falls in the day before it.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool isLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table; callers that take outside input check it
// first.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * k + 2) / 5 is the number of days before the k-th month counted from March: 0 for March,
  // 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date gives 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days so that dividing by 365 gives the year of the era. On
  // the last day, 146096, they leave 145999 and so year 399; without the final term it would be
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March here, so 10 and 11 are January and February, and the next line moves those
  // two into the following calendar year.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at the front of s.
bool takeDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  // Stored only once all n digits are read: on failure both `out` and `s` are as they were.
  out = v;
  s.remove_prefix(n);
  return true;
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The sign is written apart because fmt counts it in the width: -5 gives "-0005", not "-005".
std::string yearText(int y) { return y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y); }

std::string offsetText(int offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  // For example -12600 gives "-03:30".
  return fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

Moment Moment::FromUnix(int64_t seconds, int32_t nanos, int offsetSeconds) {
  Moment m;
  // Nanoseconds outside one second carry into the seconds: 0 s and -1 ns become -1 s and 999999999
  // ns. Comparison relies on nsec_ staying in 0..999999999.
  m.sec_ = seconds + floorDiv(nanos, 1'000'000'000);
  m.nsec_ = static_cast<int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  m.offset_ = offsetSeconds;
  return m;
}

Moment Moment::FromSys(SysTime t, int offsetSeconds) {
  const int64_t ns = t.time_since_epoch().count();
  Moment m;
  m.sec_ = floorDiv(ns, 1'000'000'000);
  m.nsec_ = static_cast<int32_t>(ns - m.sec_ * 1'000'000'000);
  m.offset_ = offsetSeconds;
  return m;
}

namespace {

struct ClockSource {
  std::atomic<bool> set{false};  // a ScopedClock is in place; read without the lock
  Mutex mu;
  std::shared_ptr<const std::function<Moment()>> now VELTRIN_GUARDED_BY(mu);
};

ClockSource& clockSource() {
  static ClockSource* source = new ClockSource;  // never destroyed: Now may run during exit
  return *source;
}

}  // namespace

Moment Moment::Now() {
  ClockSource& c = clockSource();
  if (c.set.load(std::memory_order_acquire)) {
    // The function is copied under the lock and called after it is released, so the call does not
    // hold up other threads, and the copy keeps it alive if its ScopedClock ends meanwhile.
    std::shared_ptr<const std::function<Moment()>> now;
    {
      MutexLock lock(c.mu);
      now = c.now;
    }
    // Null when the last clock was removed between reading the flag and taking the lock; the
    // system clock answers then.
    if (now) return (*now)();
  }
  return FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

ScopedClock::ScopedClock(std::function<Moment()> now) {
  ClockSource& c = clockSource();
  MutexLock lock(c.mu);
  // Each clock keeps the one it replaces, so nested clocks must be destroyed in the reverse order
  // of their creation.
  previous_ = c.now;
  c.now = std::make_shared<const std::function<Moment()>>(std::move(now));
  c.set.store(true, std::memory_order_release);
}

ScopedClock::ScopedClock(Moment fixed) : ScopedClock([fixed] { return fixed; }) {}

ScopedClock::~ScopedClock() {
  ClockSource& c = clockSource();
  MutexLock lock(c.mu);
  c.now = std::move(previous_);
  // The flag stays set while an outer clock is still in place.
  c.set.store(c.now != nullptr, std::memory_order_release);
}

Moment::SysTime Moment::ToSys() const { return SysTime(std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)); }

Moment Moment::WithOffset(int offsetSeconds) const {
  Moment m = *this;
  m.offset_ = offsetSeconds;
  return m;
}

Moment Moment::Local() const {
  const time_t t = static_cast<time_t>(sec_);
  struct tm tm {};
  // When the zone cannot be applied, the same instant is returned with offset zero.
  if (localtime_r(&t, &tm) == nullptr) return UTC();
  return WithOffset(static_cast<int>(tm.tm_gmtoff));
}

Moment Moment::FromLocal(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // mktime has also filled in tm_gmtoff, the offset in force at that local time.
  return FromUnix(static_cast<int64_t>(t), 0, static_cast<int>(tm.tm_gmtoff));
}

Moment Moment::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  // The remainder keeps the sign of `d`, and its sum with nsec_ stays below two seconds, which
  // fits 32 bits; FromUnix brings it back into range.
  return FromUnix(sec_ + n / 1'000'000'000, static_cast<int32_t>(nsec_ + n % 1'000'000'000), offset_);
}

std::chrono::nanoseconds Moment::Sub(const Moment& earlier) const {
  // The nanosecond part may be negative: 5.1 s minus 3.9 s is 2 s and -0.8 s, which add up to 1.2
  // s.
  return std::chrono::seconds(sec_ - earlier.sec_) + std::chrono::nanoseconds(nsec_ - earlier.nsec_);
}

Moment::Fields Moment::Civil() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = floorDiv(local, kDay);
  // Never negative, since the day was rounded down: second -1 at offset zero is day -1 with 86399
  // left, 23:59:59 on 1969-12-31.
  const int64_t rest = local - days * kDay;
  Fields f{};
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(rest / 3600);
  f.minute = static_cast<int>(rest / 60 % 60);
  f.second = static_cast<int>(rest % 60);
  f.nanosecond = nsec_;
  return f;
}

Date Moment::Day() const {
  const Fields f = Civil();
  // Goes through the day number because FromFields would refuse a year outside 1-9999.
  return Date::FromDaysSinceEpoch(daysFromCivil(f.year, f.month, f.day));
}

std::string Moment::FormatSeconds() const {
  const Fields f = Civil();
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", yearText(f.year), f.month, f.day, f.hour, f.minute,
                     f.second, offsetText(offset_));
}

std::string Moment::Format() const {
  const Fields f = Civil();
  std::string frac;
  if (nsec_ != 0) {
    // All nine digits first, then the zeros go: 500000000 becomes ".5". A non-zero digit is
    // certain to stop the loop.
    frac = fmt::format(".{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", yearText(f.year), f.month, f.day, f.hour, f.minute,
                     f.second, frac, offsetText(offset_));
}

Result<Moment> Moment::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("parsing time {} as RFC 3339: {}", text::Quote(text), why));
  };
  // `s` shrinks as parts are taken from its front, while `text` stays whole for the error message.
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!takeDigits(s, 4, year) || !takeChar(s, '-') || !takeDigits(s, 2, month) || !takeChar(s, '-') ||
      !takeDigits(s, 2, day) || !takeChar(s, 'T')) {
    return bad("bad format");
  }
  // The hour may have one digit, as Go's parser allows.
  if (s.empty() || !digit(s[0])) return bad("bad format");
  hour = s[0] - '0';
  s.remove_prefix(1);
  if (!s.empty() && digit(s[0])) {
    hour = hour * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!takeChar(s, ':') || !takeDigits(s, 2, minute) || !takeChar(s, ':') || !takeDigits(s, 2, second)) {
    return bad("bad format");
  }
  int32_t nsec = 0;
  // A point with no digit after it is not consumed, so the zone check below rejects it as a bad
  // format.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && digit(s[1])) {
    s.remove_prefix(1);
    int n = 0;
    while (!s.empty() && digit(s[0])) {
      if (n < 9) {
        nsec = nsec * 10 + (s[0] - '0');
        ++n;
      }
      s.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 with n = 1, and eight more steps
    // make it 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  if (!takeChar(s, 'Z')) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return bad("bad format");
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    int oh = 0, om = 0;
    if (!takeDigits(s, 2, oh) || !takeChar(s, ':') || !takeDigits(s, 2, om)) return bad("bad format");
    // Go accepts offsets of 24 hours or 60 minutes.
    if (oh > 24 || om > 60) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  }
  if (!s.empty()) return bad("extra text after the time");
  // The month is checked before the day because daysIn needs a valid one.
  if (month < 1 || month > 12) return bad("month out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  if (day < 1 || day > daysIn(year, month)) return bad("day out of range");

  const int64_t local = daysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  // The text gives local time, so the offset is subtracted: 08:15 at +03:00 is stored as 05:15 UTC
  // with offset 10800.
  return FromUnix(local - offset, nsec, offset);
}

int Date::DaysInMonth(int year, int month) { return daysIn(year, month); }

Result<Date> Date::FromFields(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) {
    return Fail(fmt::format("no such day {:04d}-{:02d}-{:02d}", year, month, day));
  }
  return Date(year, month, day);
}

Result<Date> Date::Parse(std::string_view text) {
  std::string_view s = text;
  int y = 0, m = 0, d = 0;
  // The length check also rules out trailing text, so nothing is left to check after the day.
  if (s.size() != 10 || !takeDigits(s, 4, y) || !takeChar(s, '-') || !takeDigits(s, 2, m) || !takeChar(s, '-') ||
      !takeDigits(s, 2, d)) {
    return Fail(fmt::format("parsing date {}: not YYYY-MM-DD", text::Quote(text)));
  }
  auto date = FromFields(y, m, d);
  // Replaces the error of FromFields with one that quotes the text as given.
  if (!date) return Fail(fmt::format("parsing date {}: no such day", text::Quote(text)));
  return date;
}

std::string Date::Format() const { return fmt::format("{}-{:02d}-{:02d}", yearText(year_), month_, day_); }

int64_t Date::DaysSinceEpoch() const { return daysFromCivil(year_, month_, day_); }

Date Date::FromDaysSinceEpoch(int64_t days) {
  int y = 0, m = 0, d = 0;
  civilFromDays(days, y, m, d);
  // The private constructor checks nothing, which lets AddDays leave the valid years.
  return Date(y, m, d);
}

bool Date::Valid() const {
  return year_ >= 1 && year_ <= 9999 && month_ >= 1 && month_ <= 12 && day_ >= 1 && day_ <= daysIn(year_, month_);
}

Moment Date::MidnightUTC() const { return Moment::FromUnix(DaysSinceEpoch() * kDay); }

}  // namespace veltrin
