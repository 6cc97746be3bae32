// The certificate list: certmgr's listing of the personal store, read into
// the certificates that can sign now.
#include <time.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "signature/provider.hpp"
#include "signature/tool_args.hpp"

namespace veltrin::signature {

namespace {

// Returned only when no part of the subject is a CN attribute; a CN that is present but empty
// gives "" instead.
constexpr std::string_view kNoCommonName = "Сертификат без общего имени";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One or more digits, then three or more hyphens, and nothing else.
bool certificateStart(std::string_view line) {
  // After the loop `i` counts the leading digits and the rest must be all hyphens: "12---" gives i
  // = 2 and three hyphens, a start line, while "12--" and "2024-01" are not.
  std::size_t i = 0;
  while (i < line.size() && IsDigit(line[i])) ++i;
  if (i == 0) return false;
  std::size_t hyphens = line.size() - i;
  return hyphens >= 3 && line.substr(i).find_first_not_of('-') == std::string_view::npos;
}

// The fields gathered between two start lines. A date that is absent or unreadable stays nullopt,
// and that bound is then not applied.
struct Block {
  std::string thumbprint;
  std::string subject;
  std::optional<CertificateTime> notBefore;
  std::optional<CertificateTime> notAfter;
  bool privateKey = false;
};

// Takes exactly `digits` decimal digits at `pos`, with no sign or space. On false `out` may be
// unset or hold a partial value, so it must not be used.
bool ReadNumber(std::string_view s, std::size_t pos, std::size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + digits; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must be 1 to 12, because it indexes kDays; the caller tests the month first. 2000 counts
// as a leap year, 1900 does not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The offset of the local zone's abbreviation `zone` around the moment `t`:
// the abbreviations localtime_r gives there and half a year either side
// (standard and daylight time).
std::optional<int> LocalOffset(std::string_view zone, time_t t) {
  constexpr time_t kHalfYear = 183 * 24 * 3600;
  // `t` itself is tried first, so its own abbreviation wins. In a zone with CET and CEST, a July
  // moment written as "CET" fails the first probe and is matched by a winter one, giving 3600.
  for (time_t probe : {t, t - kHalfYear, t + kHalfYear}) {
    struct tm tm {};
    if (::localtime_r(&probe, &tm) == nullptr || tm.tm_zone == nullptr) continue;
    if (zone == tm.tm_zone) return static_cast<int>(tm.tm_gmtoff);
  }
  return std::nullopt;
}

}  // namespace

// Reads fixed columns and gives nullopt for any deviation. With a local zone whose MSK is 10800
// seconds east, "05/03/2025 12:00:00 MSK" becomes 12:00 read as UTC, less 10800 seconds: the
// moment 09:00 UTC, with the offset kept for printing.
std::optional<CertificateTime> parseCertificateTime(std::string_view text) {
  // "DD/MM/YYYY HH:MM:SS ZONE", or with dots in the date.
  if (text.size() < 23) return std::nullopt;
  char sep = text[2];
  if ((sep != '/' && sep != '.') || text[5] != sep || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      text[19] != ' ') {
    return std::nullopt;
  }
  int day, month, year, hour, minute, second;
  if (!ReadNumber(text, 0, 2, day) || !ReadNumber(text, 3, 2, month) || !ReadNumber(text, 6, 4, year) ||
      !ReadNumber(text, 11, 2, hour) || !ReadNumber(text, 14, 2, minute) || !ReadNumber(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::string_view zone = text.substr(20);
  if (zone.size() < 3 || zone.size() > 5 ||
      !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  // The month test has to stand before DaysIn, which would otherwise index outside its table. A
  // second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm takes the fields as UTC, so this is the clock reading in seconds and not yet the true
  // moment; the offset is subtracted below.
  const time_t wall = ::timegm(&tm);
  // Stays 0 for "UTC" and also for an abbreviation the local zone does not use.
  int offset = 0;
  if (zone != "UTC") {
    if (auto local = LocalOffset(zone, wall)) offset = *local;
  }
  return CertificateTime{.at = std::chrono::system_clock::from_time_t(wall - offset), .offsetSeconds = offset};
}

// Adds the offset back and prints with gmtime_r, so the text shows the clock reading as listed,
// whatever the local zone is at that time.
std::string FormatCertificateTime(const CertificateTime& t) {
  time_t wall = std::chrono::system_clock::to_time_t(t.at) + t.offsetSeconds;
  struct tm tm {};
  ::gmtime_r(&wall, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.offsetSeconds == 0) return out + "Z";
  // The sign is printed apart, so the divisions work on the absolute value: 19800 gives 5 hours
  // and 330 % 60 = 30 minutes, "+05:30".
  int off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

// Tries the subject part by part, split at commas, and returns the value of the first part that
// starts with CN in either case, with white space allowed around the name and the equals sign. The
// value is then unquoted, trimmed and stripped of control characters.
std::string displayName(std::string_view subject) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  // `<=` lets the loop meet the empty part after a trailing comma; the index tests inside keep it
  // from reading past the end.
  for (std::size_t start = 0; start <= subject.size();) {
    std::size_t i = start;
    while (i < subject.size() && isSpace(subject[i])) ++i;
    bool matched = false;
    std::string value;
    if (i + 1 < subject.size() && (subject[i] == 'C' || subject[i] == 'c') &&
        (subject[i + 1] == 'N' || subject[i + 1] == 'n')) {
      i += 2;
      while (i < subject.size() && isSpace(subject[i])) ++i;
      if (i < subject.size() && subject[i] == '=') {
        ++i;
        while (i < subject.size() && isSpace(subject[i])) ++i;
        matched = true;
        bool quoted = false;
        if (i < subject.size() && subject[i] == '"') {
          // A quoted value, two quotes standing for one; without a closing
          // quote, the last pair's first quote closes it, else the plain
          // form applies.
          std::size_t j = i + 1, lastPair = std::string_view::npos;
          while (j < subject.size()) {
            if (subject[j] != '"') {
              ++j;
            } else if (j + 1 < subject.size() && subject[j + 1] == '"') {
              lastPair = j;
              j += 2;
            } else {
              break;
            }
          }
          // For CN="a ""b""" the scan skips both pairs and stops at the final quote, giving a
          // ""b"" here and a "b" after the pairs are folded. For "ab"" there is no closing quote,
          // so the pair's first quote ends the value: ab.
          std::size_t close = j < subject.size() ? j : lastPair;
          if (close != std::string_view::npos) {
            value = std::string(subject.substr(i + 1, close - i - 1));
            quoted = true;
          }
        }
        if (!quoted) {
          std::size_t end = subject.find(',', i);
          value = std::string(subject.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        }
      }
    }
    if (matched) {
      std::string unquoted;
      // Folds each pair of quotes into one, in quoted and plain values alike.
      for (std::size_t k = 0; k < value.size(); ++k) {
        unquoted += value[k];
        if (value[k] == '"' && k + 1 < value.size() && value[k + 1] == '"') ++k;
      }
      std::string_view trimmed = text::TrimSpace(unquoted);
      std::string out;
      while (!trimmed.empty()) {
        auto d = text::DecodeRune(trimmed);
        // A byte that decodes to kRuneError with size 1 is kept as it stands.
        if (!text::IsControl(d.rune) || (d.rune == text::kRuneError && d.size == 1)) {
          out.append(trimmed.substr(0, d.size));
        }
        trimmed.remove_prefix(d.size);
      }
      return out;
    }
    std::size_t comma = subject.find(',', start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(kNoCommonName);
}

// Collects "key: value" lines into one block and offers it when the next start line or the end
// arrives. `cut` says that the listing stops early: the last block may then lack lines, such as
// its end date, and is left out.
std::vector<Certificate> parseCertificates(std::string_view listing, std::chrono::system_clock::time_point now,
                                           bool cut) {
  std::vector<Certificate> out;
  std::set<std::string> seen;
  Block block;
  auto offer = [&] {
    // The shared block is emptied before any test, so a refused certificate leaves no fields
    // behind for the next one.
    Block b = std::move(block);
    block = Block{};
    // `seen` records accepted blocks only, so a refused block does not hide a later one with the
    // same thumbprint.
    if (!b.privateKey || b.thumbprint.empty() || seen.contains(b.thumbprint)) return;
    // Both bounds are inclusive, and a missing date refuses nothing.
    if (b.notBefore && now < b.notBefore->at) return;
    if (b.notAfter && now > b.notAfter->at) return;
    seen.insert(b.thumbprint);
    out.push_back({.thumbprint = b.thumbprint,
                   .subject = b.subject,
                   .notAfter = b.notAfter ? FormatCertificateTime(*b.notAfter) : std::string()});
  };
  while (!listing.empty()) {
    auto end = listing.find('\n');
    std::string_view line = text::TrimSpace(listing.substr(0, end));
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    if (certificateStart(line)) {
      // The first start line offers a still empty block, which is dropped because it has no
      // private key.
      offer();
      continue;
    }
    // Splits at the first colon, so the colons of a time stay in the value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = text::TrimSpace(line.substr(0, colon));
    std::string_view value = text::TrimSpace(line.substr(colon + 1));
    if (key == "Subject") {
      block.subject = displayName(value);
    } else if (key == "SHA1 Thumbprint") {
      auto t = NormalizeThumbprint(value);
      // An unreadable thumbprint becomes empty, which makes `offer` refuse the block.
      block.thumbprint = t ? *t : std::string();
    } else if (key == "Not valid before") {
      block.notBefore = parseCertificateTime(value);
    } else if (key == "Not valid after") {
      block.notAfter = parseCertificateTime(value);
    } else if (key == "PrivateKey Link") {
      block.privateKey = text::EqualFoldASCII(value, "yes");
    }
  }
  if (!cut) offer();
  // The thumbprint settles equal subjects, so the result does not depend on the listing's order.
  std::sort(out.begin(), out.end(), [](const Certificate& a, const Certificate& b) {
    return std::tie(a.subject, a.thumbprint) < std::tie(b.subject, b.thumbprint);
  });
  return out;
}

Result<CertificateList> cryptoPro::Certificates(const Context& ctx) {
  const std::string tool = resolve();
  if (tool.empty()) return Fail(std::string(kTextUnavailable));
  const std::string certmgr = findCertMgr(tool);
  if (certmgr.empty()) return Fail(std::string(kTextNoCertMgr));
  auto result = run(ctx, certmgr, ListCertificatesArgs());
  if (!result) {
    // A store too large to be listed whole: what was read is listed (its
    // code line, at the end, was not read), and the list says it is cut.
    if (const auto* cut = errors::As<cutOutput>(result.error())) {
      return CertificateList{.certificates = parseCertificates(cut->output, std::chrono::system_clock::now(), true),
                             .cut = true};
    }
    return Fail(result.error());
  }
  // An empty store or nothing found is an empty list, not an error, so these codes are tested
  // before the general failure.
  if (result->code == code::kStoreEmpty || result->code == code::kNotFound) return CertificateList{};
  // `false` picks the wording that speaks of local data only.
  if (!result->ok()) return Fail(failure(*result, kTextListFailed, false));
  return CertificateList{.certificates = parseCertificates(result->output, std::chrono::system_clock::now())};
}

}  // namespace veltrin::signature
