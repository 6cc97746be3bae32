/*
 * Checks the text side of the scheduled-task code, without running the scheduler tool: names and
 * times, path cleaning, argument quoting, the XML definition and exit codes. The central path is a
 * round trip: a job becomes UTF-16 bytes, those become text again, and the parsed task is compared
 * with the job. Other tests feed the parser hand-written XML in several encodings and malformed
 * input. Expected dates depend on the process's time zone, so tests that compute boundaries fix it
 * first and build each "now" from local calendar fields.
 */
#include "jobs/task_xml.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "jobs/tasks.hpp"

namespace veltrin::jobs {
namespace {

// Changes TZ for the whole process, so it must outlive every time conversion in its test and must
// not overlap one on another thread.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset, which differs from TZ set to an empty string; the destructor then
  // removes the variable instead of setting it.
  std::optional<std::string> old_;
};

std::time_t local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // Lets mktime decide whether summer time applies. With 0, 03:00 on 1 June under the CET/CEST
  // rules would be read as winter time and come out as 04:00.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

TEST(ModuleNames, BackupModuleAndID) {
  EXPECT_EQ(BackupModule("default").value(), "backup");
  EXPECT_EQ(BackupModule("a-1").value(), "backup-a-1");
  EXPECT_EQ(BackupModule(std::string(63, 'a')).value(), "backup-" + std::string(63, 'a'));
  // The 64-letter entry sits just past the 63-letter one accepted above, which pins the length
  // limit.
  for (std::string bad : std::vector<std::string>{"", "-a", "A", "a_b", std::string(64, 'a')}) {
    ASSERT_FALSE(BackupModule(bad)) << bad;
    EXPECT_EQ(BackupModule(bad).error().Text(), "некорректный идентификатор профиля резервного копирования");
  }
  EXPECT_EQ(BackupProfileID("backup"), "default");
  EXPECT_EQ(BackupProfileID("backup-x9"), "x9");
  // "backup-default" is refused because the default profile is spelled plain "backup", so one
  // profile cannot have two module names.
  for (std::string bad :
       std::vector<std::string>{"backup-default", "Backup", "backup-", "archive", "backup--a", "backup-A"}) {
    EXPECT_FALSE(BackupProfileID(bad)) << bad;
  }
}

TEST(ModuleNames, ValidBackupTime) {
  for (auto ok : {"00:00", "03:00", "23:59"}) EXPECT_TRUE(ValidBackupTime(ok)) << ok;
  for (auto bad : {"3:00", "24:00", "03:00 ", "03:60", "0300", "", "03-00", "+3:00"})
    EXPECT_FALSE(ValidBackupTime(bad)) << bad;
}

TEST(Paths, CleanAbsolutePathAndTaskName) {
  EXPECT_EQ(cleanAbsolutePath("/data/./p/").value(), "/data/p");
  EXPECT_EQ(cleanAbsolutePath("//data//x/../p").value(), "/data/p");
  EXPECT_EQ(cleanAbsolutePath("/..").value(), "/");
  // The last three hold a control character, U+0085 (a control character in valid UTF-8) and a
  // byte that is not UTF-8 at all.
  for (std::string bad :
       std::vector<std::string>{"", "data/p", std::string("/a\x01"), std::string("/a\xC2\x85"), std::string("/\xFF")}) {
    ASSERT_FALSE(cleanAbsolutePath(bad));
    EXPECT_EQ(cleanAbsolutePath(bad).error().Text(), "требуется абсолютный путь");
  }
  // The name comes from the cleaned path, so two spellings of one folder share a task, while a
  // difference in letter case gives another.
  auto a = jobSpec("archive", "/data/./p/").value();
  auto b = jobSpec("archive", "/data/p").value();
  auto c = jobSpec("archive", "/data/P").value();
  EXPECT_EQ(a.name, b.name);
  EXPECT_NE(a.name, c.name);
  EXPECT_EQ(a.profile, "/data/p");
  EXPECT_TRUE(a.name.starts_with("ru.veltrin.storage.archive."));
  EXPECT_EQ(a.name.size(), std::string("ru.veltrin.storage.archive.").size() + 24);
  EXPECT_NE(jobSpec("backup", "/data/p")->name, a.name);
  EXPECT_EQ(jobSpec("bogus", "/x").error().Text(), "неизвестный модуль фонового задания");
  EXPECT_EQ(jobSpec("archive", "rel").error().Text(), "каталог профиля: требуется абсолютный путь");
}

// Backslashes matter only before a quote: /a\b stays as it is, but one before an inner quote is
// doubled and the quote gets its own, making three. A trailing backslash is doubled when the
// argument is wrapped, or it would escape the closing quote. Only whitespace or an empty value
// causes wrapping here.
TEST(WorkerArguments, WindowsQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"/plain", "/plain"},
      {"/a b", "\"/a b\""},
      {"/a\tb", "\"/a\tb\""},
      {"/a\"b", "/a\\\"b"},
      {"/a\\\"b", "/a\\\\\\\"b"},
      {"/a b\\", "\"/a b\\\\\""},
      {"/a\\b", "/a\\b"},
      {"/p q\"r\\", "\"/p q\\\"r\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
  EXPECT_EQ(workerArguments("archive", "/a b"), "--worker archive --profile \"/a b\"");
}

TEST(Definition, BytesAndEscapes) {
  ScopedTZ tz("UTC0");
  job j{"n", "backup-x", "/p&<>\"'\t\n\r", "02:30", true};
  // XML 1.0 does not allow this character, so the definition carries U+FFFD in its place and the
  // command read back differs from the one given.
  std::string exe = "/opt/a\xEF\xBF\xBE";  // U+FFFE
  auto bytes = windowsDefinition(j, exe, "S-1-22-1-5", false, local(2025, 1, 1, 10, 0));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(bytes.substr(2, 4), std::string("<\0?\0", 4));
  std::string text = windowsXMLText(bytes);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "));
  EXPECT_EQ(text.find("RegistrationTrigger"), std::string::npos);
  EXPECT_NE(text.find("<Command>/opt/a\xEF\xBF\xBD</Command>"), std::string::npos);
  // Two layers of escaping: the profile is first quoted as a Windows argument, then escaped for
  // XML, so its inner quote becomes a backslash followed by &#34;. The carriage return is written
  // as a reference because an XML parser turns a raw one into a newline.
  EXPECT_NE(text.find("<Arguments>--worker backup-x --profile &#34;/p&amp;&lt;&gt;\\&#34;&#39;&#x9;&#xA;&#xD;&#34;"
                      "</Arguments>"),
            std::string::npos)
      << text;
  // At 10:00 on 1 January 02:30 has already passed, so the first run falls on the 2nd.
  EXPECT_NE(text.find("<StartBoundary>2025-01-02T02:30:00</StartBoundary>"), std::string::npos);
  EXPECT_NE(text.find("<LogonType>InteractiveToken</LogonType>"), std::string::npos);

  auto st = parseWindowsTask(text).value();
  EXPECT_EQ(st.Command, "/opt/a\xEF\xBF\xBD");
  EXPECT_EQ(st.Args, workerArguments(j.module, j.profile));
  EXPECT_EQ(st.UserID, "S-1-22-1-5");
  EXPECT_TRUE(st.isEnabled());
  EXPECT_FALSE(st.isSystem());
  EXPECT_TRUE(st.hasSchedule(j));
  j.at = "";
  EXPECT_FALSE(st.hasSchedule(j));

  job a{"n", "archive", "/p", "", false};
  auto sys = windowsXMLText(windowsDefinition(a, "/x", "S-1-5-18", true, local(2025, 1, 1, 10, 0)));
  EXPECT_NE(sys.find("<RegistrationTrigger>"), std::string::npos);
  EXPECT_NE(sys.find("<Interval>PT5M</Interval>"), std::string::npos);
  // Without a daily time the first run is one five-minute interval after 10:00.
  EXPECT_NE(sys.find("<StartBoundary>2025-01-01T10:05:00</StartBoundary>"), std::string::npos);
  EXPECT_EQ(sys.find("LogonType"), std::string::npos);
  EXPECT_TRUE(parseWindowsTask(sys)->isSystem());
}

TEST(Boundary, SkippedTimeMovesToTheNextDay) {
  // Clocks jump from 02:00 to 03:00 on 30 March 2025, so 02:30 does not exist that day and a
  // search from the evening of the 29th lands on the 31st.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localBoundary(nextBackupBoundary(local(2025, 3, 29, 23, 0), 2, 30)), "2025-03-31T02:30:00");
  EXPECT_EQ(localBoundary(nextBackupBoundary(local(2025, 3, 29, 1, 0), 2, 30)), "2025-03-29T02:30:00");
  // Exactly now is not after now.
  EXPECT_EQ(localBoundary(nextBackupBoundary(local(2025, 6, 1, 3, 0), 3, 0)), "2025-06-02T03:00:00");
}

std::string utf16(std::string_view s, bool little) {
  auto le = utf16le(s);
  if (little) return le;
  // Swapping each byte pair turns little-endian units into big-endian ones; surrogate pairs keep
  // their order.
  for (size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
  return le;
}

TEST(Reading, EncodingsReadAlike) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task><Settings><Enabled>false</Enabled></Settings>"
      "<Actions><Exec><Command>/x \xF0\x9F\x98\x80</Command><Arguments>a</Arguments></Exec></Actions>"
      "<Triggers><CalendarTrigger><StartBoundary>2025-01-01T04:05:00</StartBoundary></CalendarTrigger></Triggers>"
      "<Principals><Principal><UserId>SYSTEM</UserId></Principal></Principals></Task>";
  // The declaration says UTF-16 in all six, even the two UTF-8 forms, so the actual bytes must
  // decide the encoding, with or without a byte order mark.
  std::string forms[] = {
      "\xFF\xFE" + utf16(xml, true),
      "\xFE\xFF" + utf16(xml, false),
      utf16(xml, true),
      utf16(xml, false),
      "\xEF\xBB\xBF" + xml,
      xml,
  };
  for (const auto& f : forms) {
    auto st = parseWindowsTask(windowsXMLText(f));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Enabled, false);
    EXPECT_EQ(st->Command, "/x \xF0\x9F\x98\x80");
    EXPECT_EQ(st->Daily, "2025-01-01T04:05:00");
    EXPECT_TRUE(st->isSystem());
  }
  // Unpaired surrogates and an odd last byte.
  EXPECT_EQ(windowsXMLText(std::string("\xFF\xFE"
                                       "a\0\x00\xD8"
                                       "b\0c",
                                       9)),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Reading, Refusals) {
  const std::string unreadable = "не удалось прочитать состояние задания Windows";
  // Whatever the cause, the caller gets the same message.
  for (std::string bad :
       std::vector<std::string>{"", "<Other/>", "<Task>", "<?xml version=\"1.0\" encoding=\"latin1\"?><Task/>",
                                "<Task><Settings><Enabled>maybe</Enabled></Settings></Task>",
                                "<!DOCTYPE Task [<!ENTITY x \"y\">]><Task/>"}) {
    auto st = parseWindowsTask(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), unreadable);
  }
  // The text is already decoded, so a UTF-16 name in the declaration is accepted; a task without
  // settings counts as enabled.
  auto ok = parseWindowsTask("<?xml version='1.0' encoding='utf-16BE'?><Task/>");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->isEnabled());
}

TEST(ExitCode, Text) {
  EXPECT_EQ(exitCodeError(0x80070002u).Text(), "код завершения 0x80070002");
  // The numeric code must survive wrapping, so callers can still tell one failure from another.
  EXPECT_EQ(exitCodeOf(errors::Wrap(exitCodeError(2), "x")), 2u);
}

}  // namespace
}  // namespace veltrin::jobs
