/*
 * Reads scheduled tasks kept as XML, works out when one is due, splits its argument string, and
 * finds the folder where a user's tasks are stored. parseTaskTriggers turns the XML into a
 * taskTriggers, which dueAt weighs against a taskRecord and the current time without changing
 * either. Separately, readStandInConfig gives a key/value map that taskStoreFor uses to choose
 * root's store, a per-user store under a shared folder, or one under the home folder. On the way
 * to a user's store the folders are judged for other writers, because whoever can change names in
 * them could replace the tasks.
 */
#include "jobs/task_runner.hpp"

#include <pugixml.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "jobs/folder_judge.hpp"
#include "platform/known_folders.hpp"
#include "core/time.hpp"

namespace veltrin::jobs {
namespace {

// A missing step gives "", so callers can't tell an absent element from an empty one.
std::string textAt(pugi::xml_node n, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    n = n.child(name);
    if (!n) return {};
  }
  return n.child_value();
}

// Empty text takes the `absent` default. The comparison is case-sensitive, so "True" counts as
// false.
bool truthy(const std::string& s, bool absent) {
  if (s.empty()) return absent;
  return s == "true" || s == "1";
}

// The result is in seconds, and 0 means no repetition, which is also the answer for malformed
// text. "PT1H30M" gives 3600 + 1800 = 5400; "P1D" lacks the PT prefix and gives 0.
long parseInterval(std::string_view v) {
  // PT<n>H<n>M<n>S, any part optional.
  if (!v.starts_with("PT")) return 0;
  v.remove_prefix(2);
  long total = 0, n = 0;
  bool digits = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      digits = true;
      continue;
    }
    // A unit letter needs digits of its own, so "PTH" is refused.
    if (!digits) return 0;
    if (c == 'H')
      total += n * 3600;
    else if (c == 'M')
      total += n * 60;
    else if (c == 'S')
      total += n;
    else
      return 0;
    n = 0;
    digits = false;
  }
  // Digits left without a unit, as in "PT15", void the whole interval.
  return digits ? 0 : total;
}

}  // namespace

std::optional<std::time_t> parseLocalBoundary(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char tail;
  std::string str(s);
  // The final %c matches only if something follows the seconds. "2024-05-01T08:30:00Z" therefore
  // converts seven fields and is refused, so a time with a zone or a fraction is never taken for
  // plain local time.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 6) {
    return std::nullopt;
  }
  const std::time_t t = static_cast<std::time_t>(Moment::FromLocal(y, mo, d, h, mi, sec).Unix());
  if (t == -1) return std::nullopt;
  return t;
}

// Fails only when the XML doesn't load or its root isn't Task. Absent triggers leave their fields
// unset, because pugixml answers child() on a null node with another null node.
Result<taskTriggers> parseTaskTriggers(std::string_view utf8) {
  pugi::xml_document doc;
  if (!doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return Fail("не удалось прочитать задание");
  }
  auto task = doc.child("Task");
  if (!task) return Fail("не удалось прочитать задание");
  taskTriggers t;
  auto triggers = task.child("Triggers");
  t.registration = static_cast<bool>(triggers.child("RegistrationTrigger"));
  if (auto tt = triggers.child("TimeTrigger")) {
    t.timeStart = parseLocalBoundary(textAt(tt, {"StartBoundary"}));
    t.repeatSeconds = parseInterval(textAt(tt, {"Repetition", "Interval"}));
  }
  if (auto ct = triggers.child("CalendarTrigger")) {
    // Only a schedule of every single day is taken; with any other interval dailyStart stays unset
    // and the trigger yields no due time.
    if (textAt(ct, {"ScheduleByDay", "DaysInterval"}) == "1")
      t.dailyStart = parseLocalBoundary(textAt(ct, {"StartBoundary"}));
  }
  t.enabled = truthy(textAt(task, {"Settings", "Enabled"}), true);
  t.startWhenAvailable = truthy(textAt(task, {"Settings", "StartWhenAvailable"}), false);
  t.command = textAt(task, {"Actions", "Exec", "Command"});
  t.arguments = textAt(task, {"Actions", "Exec", "Arguments"});
  return t;
}

// Gives the latest due time later than rec.lastDue, so several missed runs collapse into one. The
// record isn't updated here: until the caller stores the new values, the same run can be reported
// again.
std::optional<std::time_t> dueAt(const taskTriggers& t, const taskRecord& rec, std::string_view identity,
                                 std::time_t now) {
  if (!t.enabled) return std::nullopt;
  // A registration trigger is due at once until the record holds this identity, ahead of the time
  // triggers and the lateness limit.
  if (t.registration && rec.registered != identity) return now;
  std::optional<std::time_t> latest;
  auto consider = [&](std::time_t due) {
    if (!latest || due > *latest) latest = due;
  };
  if (t.timeStart && now >= *t.timeStart) {
    std::time_t due = *t.timeStart;
    // Integer division rounds down to the last repetition reached: start 1000, interval 300, now
    // 1750 gives 750 / 300 = 2 and due 1600.
    if (t.repeatSeconds > 0) due += (now - *t.timeStart) / t.repeatSeconds * t.repeatSeconds;
    consider(due);
  }
  if (t.dailyStart && now >= *t.dailyStart) {
    std::tm start{}, day{};
    localtime_r(&*t.dailyStart, &start);
    localtime_r(&now, &day);
    // Today's occurrence is tried first, then yesterday's. At 07:00 with a daily time of 08:00,
    // today's is still ahead, so yesterday's 08:00 counts unless it precedes dailyStart.
    for (int back = 0; back < 2; ++back) {
      std::tm want = day;
      // May become day 0 on the first of a month; mktime normalises it to the last day of the
      // month before.
      want.tm_mday -= back;
      want.tm_hour = start.tm_hour;
      want.tm_min = start.tm_min;
      want.tm_sec = start.tm_sec;
      // Lets mktime decide whether summer time applies on that day, so the wall-clock hour holds
      // across a clock change.
      want.tm_isdst = -1;
      std::time_t due = mktime(&want);
      if (due != -1 && due <= now && due >= *t.dailyStart) {
        consider(due);
        break;
      }
    }
  }
  if (!latest || *latest <= rec.lastDue) return std::nullopt;
  // Without startWhenAvailable, a run later than kMissedAfter is dropped rather than caught up.
  if (!t.startWhenAvailable && now - *latest > kMissedAfter) return std::nullopt;
  return latest;
}

// Blanks separate arguments except inside quotes, and an unclosed quote runs to the end of the
// line. A bare "" still yields an empty argument.
std::vector<std::string> splitWindowsArgs(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Backslashes are special only before a quote: each pair becomes one, and an odd one left
        // over makes the quote literal. Three and a quote give one backslash and a quote
        // character; those in C:\dir\a stay as they are.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            continue;
          }
          --i;  // the quote is handled below
          continue;
        }
        arg.append(n, '\\');
        // Steps back onto the last backslash, since the loop's own increment moves on to the
        // character after the run.
        --i;
        continue;
      }
      if (c == '"') {
        // A doubled quote inside quotes is one literal quote and doesn't end the quoting: "a""b"
        // gives a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg.push_back(c);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

Result<std::map<std::string, std::string>> readStandInConfig() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminator, so the string is built from the returned length.
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  const std::string path =
      self.substr(0, self.rfind('/') == std::string::npos ? 0 : self.rfind('/')) + "/schtasks.conf";
  return readStandInConfigAt(path);
}

Result<std::map<std::string, std::string>> readStandInConfigAt(const std::string& path) {
  auto f = files::OpenRead(path, {.follow = false});
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  // Group or other write permission refuses the file: 0644 passes, 0664 doesn't (0664 & 022 =
  // 020).
  if ((st->st_uid != 0 && st->st_uid != getuid()) || (st->st_mode & 022) != 0) {
    return Fail(path + ": must be owned by root or the user and writable by nobody else");
  }
  // Read through the descriptor just judged, never the path again.
  std::string text;
  auto read = files::ReadChunks(
      *f,
      [&](std::string_view chunk) -> Status {
        text.append(chunk);
        return {};
      },
      1 << 16);
  if (!read) return Fail(read.error());
  std::map<std::string, std::string> conf;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Splits at the first '=', so a value may contain more of them. Nothing is trimmed, lines
    // without '=' are skipped, and a repeated key keeps its last value.
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      conf[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    start = end + 1;
  }
  return conf;
}

namespace {

// Whether only `uid` (and root) can change the names in `dir`, by the folder
// judge: a folder only the user's own private group may write into (umask
// 002) is the user's. Gives who else may, "" when nobody.
Result<std::string> othersWriting(const std::string& dir, uid_t uid, struct stat& st) {
  // lstat makes a link fail the directory test below instead of being judged at its target.
  // taskStoreFor recognises a missing folder by this error.
  if (lstat(dir.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", dir));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " не является каталогом");
  if (st.st_uid != uid && st.st_uid != 0) {
    return Fail(dir + " принадлежит другому пользователю: проверьте, что $HOME указывает на ваш домашний каталог");
  }
  return ChangeJudge({.users = {uid}, .strict = false}).writersAt(dir, st, false);
}

// The folders of the chain to the task store that others may write into,
// all named in one refusal, so that one pass of its remedy is enough: the
// user closes their own (a group's members keep reading them), root's only
// the administrator can. `open` holds each folder with who may write and
// its owner.
// "a", "a и b", "a, b и c".
std::string joinAnd(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " и " : ", ";
    out += items[i];
  }
  return out;
}

struct openFolder {
  std::string dir;
  std::string who;
  uid_t owner;
};
// `open` must not be empty, since its first element is read. The remedy depends on the owner:
// uid's own folders get a chmod command, the rest a request to the administrator.
Error openFoldersRefusal(const std::vector<openFolder>& open, uid_t uid) {
  std::vector<std::string> names, mine, roots;
  bool sameWho = true;
  for (const openFolder& f : open) {
    names.push_back(f.dir);
    (f.owner == uid ? mine : roots).push_back(f.dir);
    sameWho = sameWho && f.who == open.front().who;
  }
  const bool one = open.size() == 1;
  std::string who;
  if (sameWho) {
    who = open.front().who;
  } else {
    std::vector<std::string> each;
    for (const openFolder& f : open) each.push_back(fmt::format("{}: {}", f.dir, f.who));
    who = fmt::format("{}", fmt::join(each, "; "));
  }
  std::vector<std::string> close;
  if (!mine.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& d : mine) quoted.push_back(text::Quote(d));
    close.push_back(fmt::format(
        "закройте {} для записи группе и остальным (в свойствах {} оставьте им только чтение или выполните chmod go-w "
        "{})",
        mine.size() == 1 ? "её" : "их", mine.size() == 1 ? "папки" : "каждой папки", fmt::join(quoted, " ")));
  }
  if (!roots.empty()) {
    // The pronoun works only when this is the sole folder in the message; otherwise root's folders
    // are named again.
    close.push_back(fmt::format("попросите администратора закрыть {} для записи группе и остальным",
                                roots.size() == 1 && mine.empty() ? "её" : joinAnd(roots)));
  }
  return Error(fmt::format(
      "{} {} на запись другим пользователям: {}. В {} хранятся ваши фоновые задания: {} и повторите", joinAnd(names),
      one ? "доступен" : "доступны", who, one ? "этой папке" : "этих папках", fmt::join(close, ", а ")));
}

}  // namespace

// Root needs an absolute "system" entry and never falls back to a home folder. For others the
// "users" store comes first, and if any of its checks fails the search moves on to the home folder
// without an error.
Result<std::string> taskStoreFor(const std::map<std::string, std::string>& conf, uid_t uid, bool create) {
  if (uid == 0) {
    auto it = conf.find("system");
    if (it == conf.end() || it->second.empty() || it->second.front() != '/') return Fail("no task store");
    return it->second;
  }
  if (auto it = conf.find("users"); it != conf.end() && !it->second.empty() && it->second.front() == '/') {
    struct stat st {};
    const std::string store = it->second + "/" + std::to_string(uid);
    // The users' folder is root's alone: its judge trusts nobody else.
    if (lstat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
      auto who = ChangeJudge({.users = {}, .strict = false}).writersAt(it->second, st, false);
      if (who && who->empty() && platform::CheckPrivateFolder(store, uid)) return store;
    }
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  } else {
    return Fail("no home folder for the user's task store");
  }
  // Every folder of the chain is judged before a refusal names them all; a
  // folder is made only below folders that passed.
  std::vector<openFolder> open;
  std::string dir = home;
  // Each part extends `dir`, so the empty first one judges the home folder itself, which is never
  // created here.
  for (const char* part : {"", "/.local", "/share", "/veltrin-tasks"}) {
    dir += part;
    if (create && *part != '\0' && open.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(errors::FromErrno("mkdir", dir));
    }
    // The last folder is made above if needed, but judged by CheckPrivateFolder after the loop.
    if (std::string_view(part) == "/veltrin-tasks") break;
    struct stat st {};
    auto who = othersWriting(dir, uid, st);
    if (!who) {
      // A folder not made below an open one is not there yet: the open ones
      // are what to say.
      if (!open.empty() && errors::Is(who.error(), errors::ErrNotExist)) break;
      return Fail(who.error());
    }
    if (!who->empty()) open.push_back({dir, *who, st.st_uid});
  }
  if (!open.empty()) return Fail(openFoldersRefusal(open, uid));
  if (auto s = platform::CheckPrivateFolder(dir, uid); !s) return Fail(s.error());
  return dir;
}

}  // namespace veltrin::jobs
