/*
 * Builds the XML definition registered for a job and reads a stored definition back so that it can
 * be compared with that job. On the way out, windowsDefinition quotes the worker's arguments,
 * escapes each inserted value that is free text, assembles the document in UTF-8 and converts the
 * whole to UTF-16LE. On the way back, windowsXMLText must run first to turn the tool's bytes into
 * UTF-8, and parseWindowsTask then picks out the fields that hasSchedule and isSystem judge. The
 * two directions share the argument format and the fixed-width boundary format, so a change to
 * either makes tasks already registered look different.
 */
#include "jobs/task_xml.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "core/text.hpp"

namespace veltrin::jobs {
namespace {

// Surrogates, U+FFFE, U+FFFF and control characters other than tab, line feed and carriage return
// are outside the range. XML 1.0 forbids them even as character references, so escapeXMLText has
// to replace them.
bool xmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Expects a code point up to U+10FFFF that is not itself a surrogate. U+1F600 becomes 0xF600 after
// the subtraction, which splits into 0x3D and 0x200, so the units are D83D DE00 and the bytes 3D
// D8 00 DE.
void appendUTF16LE(std::string& out, char32_t r) {
  auto unit = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  if (r >= 0x10000) {
    r -= 0x10000;
    unit(static_cast<char16_t>(0xD800 + (r >> 10)));
    unit(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
  } else {
    unit(static_cast<char16_t>(r));
  }
}

std::string decodeUTF16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  // An odd last byte cannot form a unit and is dropped by the division.
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    auto lo = static_cast<unsigned char>(b[2 * i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(b[2 * i + (little ? 1 : 0)]);
    return static_cast<char16_t>(lo | (hi << 8));
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    // A high surrogate is joined only with a low one right after it: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600. Otherwise just this unit becomes the replacement character,
    // and the next is decoded on its own, so one broken pair does not swallow a good character.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        text::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      text::AppendRune(out, text::kRuneError);
    } else {
      text::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace

std::string quoteWindowsArg(std::string_view value) {
  // Without the pair of quotes an empty argument would vanish from the command line and shift
  // those after it.
  if (value.empty()) return "\"\"";
  bool enclose = value.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && value.find('"') == std::string_view::npos) return std::string(value);
  std::string out;
  if (enclose) out.push_back('"');
  // Backslashes are held back until the next character shows what they mean, because they are
  // special only before a quote. Before an ordinary character they are written as they are; before
  // a quote they are doubled and one more escapes the quote, so one backslash and a quote become
  // three backslashes and a quote.
  size_t slashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(enclose ? slashes * 2 : slashes, '\\');
  if (enclose) out.push_back('"');
  return out;
}

// The module goes in unquoted, which holds for the names jobSpec accepts: lowercase letters,
// digits and hyphens. TaskScheduler::matches compares a stored task with this exact string, so a
// new format makes existing tasks be registered again.
std::string workerArguments(std::string_view module, std::string_view profile) {
  return fmt::format("--worker {} --profile {}", module, quoteWindowsArg(profile));
}

// Carries no zone offset. The zero padding keeps hh:mm at offset 11, where hasSchedule looks for
// it.
std::string localBoundary(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::time_t nextBackupBoundary(std::time_t now, int hour, int minute) {
  std::tm today{};
  localtime_r(&now, &today);
  for (int day = 0; day < 400; ++day) {
    // The calendar date `day` days on, read at noon, which every zone has.
    std::tm date{};
    date.tm_year = today.tm_year;
    date.tm_mon = today.tm_mon;
    // The day may run past the end of the month; mktime normalises it, so 31 January plus one day,
    // written as day 32, becomes 1 February.
    date.tm_mday = today.tm_mday + day;
    date.tm_hour = 12;
    date.tm_isdst = -1;
    if (mktime(&date) == -1) continue;
    std::tm want = date;
    want.tm_hour = hour;
    want.tm_min = minute;
    want.tm_sec = 0;
    want.tm_isdst = -1;
    std::time_t t = mktime(&want);
    if (t == -1) continue;
    // mktime moves a skipped time instead of failing, for instance 02:30 to 03:30, so the result
    // is read back and a changed date or time rejects the day. With `now` at exactly 03:00:00 and
    // 03:00 wanted, t > now fails and the next day is taken.
    std::tm got{};
    localtime_r(&t, &got);
    if (got.tm_year == date.tm_year && got.tm_mon == date.tm_mon && got.tm_mday == date.tm_mday &&
        got.tm_hour == hour && got.tm_min == minute && t > now) {
      return t;
    }
  }
  return now;
}

std::string escapeXMLText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    auto d = text::DecodeRune(value);
    value.remove_prefix(d.size);
    switch (d.rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Line breaks and tabs are written as references because an XML parser turns a literal
      // carriage return into a line feed.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: text::AppendRune(out, xmlChar(d.rune) ? d.rune : text::kRuneError);
    }
  }
  return out;
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  while (!utf8.empty()) {
    auto d = text::DecodeRune(utf8);
    utf8.remove_prefix(d.size);
    appendUTF16LE(out, d.rune);
  }
  return out;
}

std::string windowsDefinition(const job& j, std::string_view executable, std::string_view userID, bool system,
                              std::time_t now) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <Triggers>\n";
  // Registering a definition with this trigger also starts a run, so calendarOnly leaves it out
  // when a task is only being rewritten.
  if (!j.calendarOnly) x += "    <RegistrationTrigger></RegistrationTrigger>\n";
  if (j.module == "archive") {
    x += "    <TimeTrigger>\n";
    x += "      <Repetition>\n";
    x += "        <Interval>PT5M</Interval>\n";
    x += "      </Repetition>\n";
    x += fmt::format("      <StartBoundary>{}</StartBoundary>\n", localBoundary(now + 5 * 60));
    x += "    </TimeTrigger>\n";
  } else {
    std::string at = j.at.empty() ? "03:00" : j.at;
    // Reads fixed positions without checking them, so j.at must be empty or have passed
    // ValidBackupTime: "07:45" gives 7 and 45.
    int hour = (at[0] - '0') * 10 + (at[1] - '0');
    int minute = (at[3] - '0') * 10 + (at[4] - '0');
    x += "    <CalendarTrigger>\n";
    x += fmt::format("      <StartBoundary>{}</StartBoundary>\n", localBoundary(nextBackupBoundary(now, hour, minute)));
    x += "      <ScheduleByDay>\n";
    x += "        <DaysInterval>1</DaysInterval>\n";
    x += "      </ScheduleByDay>\n";
    x += "    </CalendarTrigger>\n";
  }
  x += "  </Triggers>\n";
  x += "  <Principals>\n";
  x += "    <Principal id=\"User\">\n";
  x += fmt::format("      <UserId>{}</UserId>\n", escapeXMLText(userID));
  if (!system) x += "      <LogonType>InteractiveToken</LogonType>\n";
  x += "      <RunLevel>LeastPrivilege</RunLevel>\n";
  x += "    </Principal>\n";
  x += "  </Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <Hidden>true</Hidden>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"User\">\n";
  x += "    <Exec>\n";
  x += fmt::format("      <Command>{}</Command>\n", escapeXMLText(executable));
  // The order matters: the profile is quoted for the command line first and the result is then
  // escaped for XML, so the parser gives back exactly the string workerArguments made.
  x += fmt::format("      <Arguments>{}</Arguments>\n", escapeXMLText(workerArguments(j.module, j.profile)));
  x += "    </Exec>\n";
  x += "  </Actions>\n";
  x += "</Task>\n";
  // The mark and the conversion come last, over the complete text, to agree with the encoding the
  // declaration names.
  return "\xFF\xFE" + utf16le(x);
}

std::string windowsXMLText(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // Marks are tried first. Without one, the zero byte beside the opening '<' shows the byte order:
  // 3C 00 is little-endian, 00 3C big-endian. Other input is passed on unchanged as UTF-8.
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return decodeUTF16(b.substr(2), true);
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return decodeUTF16(b.substr(2), false);
  if (b.size() >= 2 && at(0) == '<' && at(1) == 0) return decodeUTF16(b, true);
  if (b.size() >= 2 && at(0) == 0 && at(1) == '<') return decodeUTF16(b, false);
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return std::string(b.substr(3));
  return std::string(b);
}

bool isSystemUserID(std::string_view id) {
  return text::EqualFold(id, "S-1-5-18") || text::EqualFold(id, "SYSTEM") ||
         text::EqualFold(id, "NT AUTHORITY\\SYSTEM");
}

bool windowsTaskState::isSystem() const { return isSystemUserID(UserID); }

bool windowsTaskState::hasSchedule(const job& j) const {
  // An archive task repeats every few minutes and has no time of day to compare.
  if (j.module == "archive") return true;
  std::string_view want = j.at.empty() ? std::string_view("03:00") : std::string_view(j.at);
  // Only the time of day counts, since the date is just the first run: "2024-05-01T03:00:00"
  // yields "03:00" from offset 11. The length check keeps a missing or short boundary from
  // matching.
  return Daily.size() >= 16 && std::string_view(Daily).substr(11, 5) == want;
}

Result<windowsTaskState> parseWindowsTask(std::string_view utf8) {
  const Error unreadable("не удалось прочитать состояние задания Windows");
  pugi::xml_document doc;
  // No document type: entities beyond XML's own are never expanded.
  auto parsed =
      doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype,
                      pugi::encoding_utf8);
  if (!parsed) return Fail(unreadable);
  for (auto node : doc.children()) {
    if (node.type() == pugi::node_doctype) return Fail(unreadable);
    if (node.type() != pugi::node_declaration) continue;
    // The text is UTF-8 by now, whatever the declaration says, so the parser is told the encoding
    // outright and the declared name is only checked against the known ones.
    std::string_view enc = node.attribute("encoding").value();
    if (!enc.empty() && !text::EqualFold(enc, "utf-16") && !text::EqualFold(enc, "utf-16le") &&
        !text::EqualFold(enc, "utf-16be") && !text::EqualFold(enc, "utf-8")) {
      return Fail(errors::WithCause(unreadable.Text(), Error("неизвестная кодировка XML")));
    }
  }
  auto task = doc.document_element();
  if (std::string_view(task.name()) != "Task") return Fail(unreadable);
  // Follows the first child of each name and joins its text and CDATA pieces. Nothing is returned
  // when an element on the path is absent, which differs from an element that is present but
  // empty.
  auto textOf = [&](std::initializer_list<const char*> path) -> std::optional<std::string> {
    pugi::xml_node n = task;
    for (const char* name : path) {
      n = n.child(name);
      if (!n) return std::nullopt;
    }
    std::string v;
    for (auto c : n.children()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) v += c.value();
    }
    return v;
  };
  windowsTaskState st;
  // An absent element leaves Enabled unset, which isEnabled counts as enabled. A value that is
  // present but not a known boolean fails the whole parse instead of being taken for either state.
  if (auto v = textOf({"Settings", "Enabled"})) {
    std::string_view s = text::TrimSpace(*v);
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      st.Enabled = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      st.Enabled = false;
    } else {
      return Fail(unreadable);
    }
  }
  st.Command = textOf({"Actions", "Exec", "Command"}).value_or("");
  st.Args = textOf({"Actions", "Exec", "Arguments"}).value_or("");
  st.Daily = textOf({"Triggers", "CalendarTrigger", "StartBoundary"}).value_or("");
  st.UserID = textOf({"Principals", "Principal", "UserId"}).value_or("");
  return st;
}

}  // namespace veltrin::jobs
