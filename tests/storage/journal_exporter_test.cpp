#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/temp_dir.hpp"
#include "host/testhost.hpp"
#include "storage/journal_exporter.hpp"
#include "zip/zip_writer.hpp"
#include "shell/call_from_page.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using veltrin::testing::TempDir;

// A workbook skeleton from our own writer: the two parts the check opens.
// `workbookPart` false leaves out xl/workbook.xml.
std::string ownWorkbook(bool workbookPart = true, std::string_view padding = "") {
  std::string bytes;
  zip::ZipWriter w([&](std::string_view chunk) -> Status {
    bytes.append(chunk);
    return {};
  });
  EXPECT_TRUE(w.add("[Content_Types].xml", zip::kZipDeflated, "<Types/>"));
  if (workbookPart) {
    EXPECT_TRUE(w.add("xl/workbook.xml", zip::kZipStored, "<workbook>WORKBOOK</workbook>"));
  }
  if (!padding.empty()) {
    EXPECT_TRUE(w.add("xl/media/padding.bin", zip::kZipStored, padding));
  }
  EXPECT_TRUE(w.close());
  return bytes;
}

// A real workbook written by libxlsxwriter.
std::string producedWorkbook(const TempDir& tmp) {
  const std::string path = tmp / "produced.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Журнал");
  worksheet_write_string(ws, 0, 0, "Протокол", nullptr);
  worksheet_write_number(ws, 1, 0, 12, nullptr);
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return TempDir::Read(path);
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".veltrin-excel-")) out.push_back(e.path());
  }
  return out;
}

TEST(JournalExporterTest, WorkbookCheck) {
  TempDir tmp;
  std::string badCrc = ownWorkbook();
  badCrc[badCrc.find("WORKBOOK")] = 'X';
  const std::string good = ownWorkbook();
  struct Case {
    const char* name;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"ours", good, true},
      {"libxlsxwriter", producedWorkbook(tmp), true},
      {"no workbook part", ownWorkbook(false), false},
      {"bad CRC", badCrc, false},
      {"cut short", good.substr(0, good.size() - 10), false},
      {"not a ZIP", "PK not really", false},
  };
  for (const auto& c : cases) EXPECT_EQ(readableWorkbook(c.bytes), c.readable) << c.name;
}

TEST(JournalExporterTest, NamesAndRefusalsBeforeTheDialog) {
  int dialogs = 0;
  JournalExporter exporter([&](std::string_view) -> Result<std::string> {
    ++dialogs;
    return std::string();
  });
  const std::string wb = ownWorkbook();
  struct Case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"Журнал.XLSX", true},
      {"журнал.xlsx", true},
      {"a/b\\c.xlsx", false},  // a separator in a suggested name
      {"журнал.xlsx.txt", false},
      {"журнал:1.xlsx", false},
      {std::string(251, 'a') + ".xlsx", false},  // 256 bytes
      {std::string(250, 'a') + ".xlsx", true},   // 255 bytes
      {"жур\tнал.xlsx", false},
      {"журнал\u0085.xlsx", false},
      {".xlsx", true},
  };
  for (const auto& c : cases) {
    dialogs = 0;
    auto r = exporter.Save(c.name, wb);
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(*r) << c.name;  // cancelled
      EXPECT_EQ(dialogs, 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "недопустимое имя для файла Excel") << c.name;
      EXPECT_EQ(dialogs, 0) << c.name;
    }
  }
  dialogs = 0;
  auto noPart = exporter.Save("журнал.xlsx", ownWorkbook(false));
  ASSERT_FALSE(noPart);
  EXPECT_EQ(noPart.error().Text(), "не удалось прочитать книгу Excel");
  EXPECT_EQ(dialogs, 0);
}

TEST(JournalExporterTest, TheChosenPath) {
  TempDir tmp;
  std::string answer;
  JournalExporter exporter([&](std::string_view) -> Result<std::string> { return answer; });
  const std::string wb = ownWorkbook();

  answer = "relative.xlsx";
  EXPECT_EQ(exporter.Save("ж.xlsx", wb).error().Text(), "не удалось определить путь для сохранения файла Excel");
  answer = tmp / "journal.csv";
  EXPECT_EQ(exporter.Save("ж.xlsx", wb).error().Text(), "укажите имя файла с расширением .xlsx");
  answer = tmp / "missing/journal.xlsx";
  auto noFolder = exporter.Save("ж.xlsx", wb);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(noFolder.error().Text().starts_with("сохранение файла Excel: ")) << noFolder.error().Text();
  EXPECT_TRUE(errors::Is(noFolder.error(), errors::ErrNotExist));

  exporter.saveDialog = [](std::string_view) -> Result<std::string> { return Fail("диалог не открылся"); };
  EXPECT_EQ(exporter.Save("ж.xlsx", wb).error().Text(), "диалог не открылся");

  // Written whole over an existing file, nothing left beside it.
  answer = tmp / "Journal.XLSX";
  exporter.saveDialog = [&](std::string_view) -> Result<std::string> { return answer; };
  tmp.Write("Journal.XLSX", std::string(100000, 'o'));
  auto saved = exporter.Save("ж.xlsx", wb);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(TempDir::Read(answer), wb);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// Root saves a workbook only into a folder no other user steers; root's own
// folder takes it.
TEST(JournalExporterTest, RootSavesOnlyWhereNoOtherUserSteers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  TempDir tmp;
  std::string answer;
  JournalExporter exporter([&](std::string_view) -> Result<std::string> { return answer; });
  const std::string users = tmp / "user", shared = tmp / "shared";
  fs::create_directories(users);
  fs::create_directories(shared);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  chmod(shared.c_str(), 01777);
  const std::string refusal =
      "сохранение файла Excel: root сохраняет файлы только в папки, которые не могут изменить другие пользователи: ";
  for (const auto& [path, refused] :
       {std::pair{users + "/ж.xlsx", users + ": папку может изменить другой пользователь"},
        std::pair{shared + "/ж.xlsx", shared + ": путь доступен для записи или открыт посторонним пользователям"}}) {
    answer = path;
    auto saved = exporter.Save("ж.xlsx", ownWorkbook());
    const std::string got = saved ? "no error" : saved.error().Text();
    // The refusal names a place that works.
    EXPECT_TRUE(got.starts_with(refusal + refused +
                                ". Выберите папку, которую можете изменять только вы и администраторы, например "))
        << got;
  }
  EXPECT_TRUE(fs::is_empty(users));
  EXPECT_TRUE(fs::is_empty(shared));
  answer = tmp / "ж.xlsx";
  auto saved = exporter.Save("ж.xlsx", ownWorkbook());
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(fs::exists(answer));
}

// Root started from a user's session saves at that user's request: the
// user holds root already and gains nothing by steering the save, so a
// folder only that user and root can change takes it. Another user's folder,
// a shared one, and the caller's folder that others may write stay refused.
// The caller is the session's login uid, set in a child.
TEST(JournalExporterTest, RootSavesIntoTheCallersOwnFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  TempDir tmp;
  const std::string mine = tmp / "caller", open = tmp / "caller-open", others = tmp / "other", shared = tmp / "shared";
  for (const auto& d : {mine, open, others, shared}) fs::create_directories(d);
  ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(mine.c_str(), 0755), 0);
  ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(chown(others.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  struct Case {
    std::string folder;
    bool saved;
  } cases[] = {{mine, true}, {open, false}, {others, false}, {shared, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::FILE* f = std::fopen("/proc/self/loginuid", "w");
      if (!f || std::fputs("65534", f) < 0 || std::fclose(f) != 0) _exit(2);
      const std::string path = c.folder + "/ж.xlsx";
      JournalExporter exporter([&](std::string_view) -> Result<std::string> { return path; });
      auto saved = exporter.Save("ж.xlsx", ownWorkbook());
      _exit(saved ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(child, &status, "the export as another login"));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no login uid can be set here";
    EXPECT_EQ(WEXITSTATUS(status), c.saved ? 0 : 1);
    EXPECT_EQ(fs::exists(c.folder + "/ж.xlsx"), c.saved);
  }
}

// Root judges the caller's folder and writes through the folder it judged:
// a caller that keeps swapping its chosen folder with its link to another
// user's folder (RENAME_EXCHANGE, as that caller) gets no root-owned file
// into the other user's folder, whether each save is refused (the link was
// in place when judged) or taken (into the caller's own folder, wherever it
// now lies).
TEST(JournalExporterTest, ASwappedFolderCannotSteerRootsSave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play the caller and another user";
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string home = tmp / "caller", chosen = home + "/chosen", swap = home + "/swap";
  const std::string victim = tmp / "victim";
  fs::create_directories(chosen);
  fs::create_directories(victim);
  fs::create_directory_symlink(victim, swap);
  for (const std::string& d : {home, chosen}) ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(swap.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(victim.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chmod(victim.c_str(), 0755), 0);

  // The caller swaps the two names as fast as it can, for a bounded time.
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (long i = 0; i < 50'000'000; ++i) {
      if (::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) _exit(4);
    }
    _exit(0);
  }
  constexpr int kSaves = 300;
  const pid_t saver = fork();
  if (saver == 0) {
    std::FILE* f = std::fopen("/proc/self/loginuid", "w");
    if (!f || std::fputs("65534", f) < 0 || std::fclose(f) != 0) _exit(102);
    int taken = 0;
    for (int i = 0; i < kSaves; ++i) {
      const std::string name = "j" + std::to_string(i) + ".xlsx";
      JournalExporter exporter([&](std::string_view) -> Result<std::string> { return chosen + "/" + name; });
      if (exporter.Save(name, ownWorkbook())) ++taken;
    }
    _exit(taken > 100 ? 100 : taken);  // how many were taken, capped to fit
  }
  int status = 0;
  if (saver > 0) waitpid(saver, &status, 0);
  ::kill(swapper, SIGKILL);
  int swapped = 0;
  waitpid(swapper, &swapped, 0);
  ASSERT_GT(saver, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 102) GTEST_SKIP() << "no login uid can be set here";
  EXPECT_FALSE(WIFEXITED(swapped)) << "the swapper stopped early: " << WEXITSTATUS(swapped);
  // Nothing reached the other user's folder; what was taken lies in the
  // caller's folder (now under one of its two names).
  EXPECT_TRUE(fs::is_empty(victim));
  const std::string real = fs::is_symlink(chosen) ? swap : chosen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(real)) {
    EXPECT_EQ(e.path().extension(), ".xlsx") << e.path();
    ++files;
  }
  EXPECT_GT(WEXITSTATUS(status), 0) << "no save was taken while the folder was swapped";
  EXPECT_EQ(std::min<size_t>(files, 100), static_cast<size_t>(WEXITSTATUS(status)));
}

TEST(JournalExporterTest, TheWorkbookTakesTheUsersUmask) {
  TempDir tmp;
  std::string answer;
  JournalExporter exporter([&](std::string_view) -> Result<std::string> { return answer; });
  const mode_t before = ::umask(022);
  for (mode_t mask : {022, 077}) {
    ::umask(mask);
    answer = tmp / ("journal-" + std::to_string(mask) + ".xlsx");
    auto saved = exporter.Save("ж.xlsx", ownWorkbook());
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(fs::status(answer).permissions(), static_cast<fs::perms>(0666 & ~mask)) << std::oct << mask;
  }
  ::umask(before);
}

TEST(JournalExporterTest, AFullDiskKeepsTheOldWorkbook) {
  TempDir tmp;
  const std::string target = tmp / "journal.xlsx";
  const std::string old = ownWorkbook();
  tmp.Write("journal.xlsx", old);
  const std::string bigger = ownWorkbook(true, std::string(1 << 20, 'p'));

  // The child may write files of at most 64 KiB: the new workbook does not fit.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto s = writeJournalWorkbook(target, bigger);
    ::_exit(s ? 0 : 3);
  }
  int status = 0;
  ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the workbook written under a file size limit"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(TempDir::Read(target), old);
  EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// The page's call as the window shell carries it: a JSON envelope with the
// workbook in Base64, through the test host's HTTP dispatch.
TEST(JournalExporterTest, ThirtyTwoMebibytesThroughTheHostDispatch) {
  TempDir tmp;
  const std::string target = tmp / "journal.xlsx";
  testhost::Options options{.storage = "archive", .profile = tmp / "profile", .dialog_path = target};
  shell::Bindings bindings;
  ASSERT_TRUE(testhost::BindMethods(bindings, options));
  testhost::Server server(bindings, Context::Background());
  auto port = server.Listen(0);
  ASSERT_TRUE(port) << port.error().Text();
  std::jthread serving([&] { server.Run(); });

  httplib::Client client("127.0.0.1", *port);
  client.set_read_timeout(120);
  client.set_write_timeout(120);
  auto call = [&](size_t size) {
    const std::string head = ownWorkbook();
    // The padding entry fills the workbook to exactly `size` bytes.
    const size_t overhead = ownWorkbook(true, "x").size() - 1;
    std::string wb = ownWorkbook(true, std::string(size - overhead, 'p'));
    EXPECT_EQ(wb.size(), size);
    std::string body =
        testing::CallRequestJSON(kJournalExporterSave, R"(["журнал.xlsx",")" + base64::Encode(wb) + R"("])");
    auto res = client.Post("/__veltrin/call", body, "application/json");
    EXPECT_TRUE(res);
    return res ? res->body : std::string();
  };
  EXPECT_EQ(call(kMaxWorkbookBytes), R"({"ok":true})");
  EXPECT_EQ(fs::file_size(target), kMaxWorkbookBytes);
  EXPECT_EQ(call(kMaxWorkbookBytes + 1), R"({"error":"файл Excel больше 32 МиБ"})");

  // Malformed Base64 never reaches Save.
  auto res = client.Post("/__veltrin/call", testing::CallRequestJSON(kJournalExporterSave, R"(["ж.xlsx","UEs=="])"),
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with(R"({"error":"аргумент 2)")) << res->body;

  // Base64 written with JSON escapes reads as the same text.
  std::string escaped;
  for (char c : base64::Encode(ownWorkbook())) {
    if (c == '/')
      escaped += "\\/";
    else if (c == 'A')
      escaped += "\\u0041";
    else
      escaped += c;
  }
  ASSERT_NE(escaped.find('\\'), std::string::npos);
  res = client.Post("/__veltrin/call",
                    testing::CallRequestJSON(kJournalExporterSave, R"(["ж.xlsx",")" + escaped + R"("])"),
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(files::ReadFile(target, 1 << 20).value_or(""), ownWorkbook());
  server.Stop();
}

}  // namespace
}  // namespace veltrin::storage
