// The journal archive: export and import through the dialogs, the file
// name rules, damage and version refusals, the limits of a readable body,
// writes the system refuses, and a file written by an earlier build.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/journal.hpp"
#include "desktop/journal_entry.hpp"
#include "desktop/qlog.hpp"
#include "journal_fixture.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

// Holds one bullet line, which parseStaffIssues must turn into exactly one issue. Fill and the
// golden file both use it, so changing the wording changes what the stored golden entry is
// compared with.
const std::string kStaffText =
    "Не все сотрудники синхронизированы со ФГИС ФСА\n - Иванов - отсутствует роль Стажер для проведения "
    "испытания\n\nОбновите роли сотрудников во ФГИС ФСА, затем в Veltrin: Лаборатория → Синхронизация → "
    "Настройки → Сотрудники → \"Связать по СНИЛС\".";

// Tests steer the dialogs by assigning savePath or openPath before a call: the callbacks read the
// members when they run, not when the Desktop is made. They capture the fixture by pointer, so the
// Desktop must not be used after the fixture is gone.
class ArchiveTest : public JournalTest {
 protected:
  // A Desktop whose save dialog answers `savePath` and whose open dialog
  // answers `openPath`.
  std::unique_ptr<Desktop> MakeArchiving() {
    auto d = MakeJournal();
    d->SetJournalDialogs({
        [this](std::string_view suggested) -> Result<std::string> {
          suggestedName = std::string(suggested);
          // An empty path stands for a dialog the user cancelled, which is a success without a
          // file and not an error.
          return savePath;
        },
        [this]() -> Result<std::string> { return openPath; },
    });
    return d;
  }
  // Two entries: a batch item with stored exchanges (marker and one sealed),
  // and a summary whose text holds a staff issue.
  void Fill(Desktop& d) {
    // The marker carries only a count of dropped exchanges and no sealed request. It goes ahead of
    // the real exchange, the place where readers look for it.
    FGISExchange marker;
    marker.Omitted = 2;
    d.recordBridgeEvent(ItemEvent("op", 5, {marker, Exchange("/a", "<body>")}));
    // Recorded last, yet it comes back as Journal[0], because the journal lists the newest entry
    // first. It has no exchanges, so asking for them gives an empty list.
    d.recordBridgeEvent(JobEvent("staff", "danger", kStaffText, "getStaff"));
  }
  // Only the path: nothing here creates the directory, so a test that exports into it creates it
  // first.
  std::string dir() const { return tmp / "out"; }

  std::string savePath;
  std::string openPath;
  std::string suggestedName;
};

// `body` sealed as a file of the test's key material.
std::string sealedFile(std::string_view body, std::string_view material = kTestKeyMaterial) {
  // The explicit length of 6 is needed because the literal contains a zero byte; without it the
  // string would end after the four letters. The sixth byte, at index 5, is the format version.
  std::string header("QLOG\0\x01", 6);
  // Fills offsets 6 to 37, which makes the header 38 bytes long. Fixed bytes do for a test, while
  // real exports must differ here.
  header += std::string(32, 's');
  auto cipher = archiveCipher(header, material);
  EXPECT_TRUE(cipher);
  // The header is written in the clear and also passed to Seal, so a changed header byte is
  // refused just as a changed body byte is.
  return header + cipher->Seal(body, header);
}

// Entries that could not hold their texts whole, beside a full capture (16
// exchanges, with and without the marker of dropped ones): their exchanges
// with the whole texts stay within what an archive record may hold, and an
// exported journal opens with every entry and every exchange as stored.
TEST_F(ArchiveTest, ShortenedEntriesWithAFullCaptureAreArchivedAndOpened) {
  auto d = MakeArchiving();
  std::vector<FGISExchange> capture;
  for (int i = 1; i <= 16; ++i) capture.push_back(Exchange("/x" + std::to_string(i)));
  FGISExchange marker;
  marker.Omitted = 3;
  std::vector<FGISExchange> marked{marker};
  marked.insert(marked.end(), capture.begin(), capture.end());
  Event refused = ItemEvent("op", 1, marked);
  refused.Level = "danger";
  // Too long for the entry to hold, so the whole text is kept in an extra exchange at the end of
  // the list.
  refused.Text = std::string(1200000, 'r');
  d->recordBridgeEvent(refused);
  Event numbered = ItemEvent("op", 2, capture);
  // Makes a different field overflow, this time with a capture that has no marker and therefore
  // has room for one more exchange.
  numbered.ProtocolNumber = std::string(70000, '7');
  d->recordBridgeEvent(numbered);
  struct want {
    const char* id;
    int omitted;
    std::string whole;
  };
  // For op:1 the marker, 16 captures and the whole text would make 18 exchanges, one above the
  // limit of 17. The oldest capture is dropped and the marker goes from 3 to 4. For op:2, 16
  // captures and the text make exactly 17, so nothing is dropped and the first exchange counts 0.
  for (const want& w : {want{"op:1", 4, refused.Text}, want{"op:2", 0, numbered.ProtocolNumber}}) {
    SCOPED_TRACE(w.id);
    auto stored = d->GetExchanges(w.id);
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_EQ(stored->size(), kMaxArchiveExchanges);
    EXPECT_EQ(stored->front().Omitted, w.omitted) << "the oldest captured exchanges counted in the marker";
    EXPECT_NE(stored->back().ResponseBody.find(w.whole), std::string::npos);
    // An empty path tells the exchange holding the whole text from the captured ones, whose paths
    // run from /x1 to /x16.
    EXPECT_EQ(stored->back().Technical.Path, "");
  }
  fs::create_directories(dir());
  savePath = dir() + "/kept.qlog";
  auto name = d->ExportJournal();
  ASSERT_TRUE(name) << name.error().Text();
  openPath = savePath;
  auto view = d->ImportJournal();
  ASSERT_TRUE(view) << view.error().Text();
  // Two layers are checked: the result may be an error, and a successful result may still be empty
  // when the dialog was cancelled.
  ASSERT_TRUE(*view);
  ASSERT_EQ((*view)->Journal.size(), 2u);
  for (const char* id : {"op:1", "op:2"}) {
    auto archived = d->GetArchiveExchanges(id);
    ASSERT_TRUE(archived) << archived.error().Text();
    EXPECT_EQ(*archived, *d->GetExchanges(id)) << id;
  }
}

TEST_F(ArchiveTest, ExportThenImportShowsTheJournalAndItsExchanges) {
  auto d = MakeArchiving();
  Fill(*d);
  fs::create_directories(dir());
  // Chosen without an extension on purpose. The export appends .qlog to the file it writes but
  // savePath stays as it is, so the import below needs the full name.
  savePath = dir() + "/kept";
  auto name = d->ExportJournal();
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "kept.qlog");
  EXPECT_TRUE(suggestedName.starts_with("Veltrin-Quillon-")) << suggestedName;
  // Comparing lengths checks the fixed-width date and time in the suggested name without depending
  // on the clock.
  EXPECT_EQ(suggestedName.size(), std::string("Veltrin-Quillon-2024-05-06_14-03-09.qlog").size());

  // The journal and the exchanges are read before ClearJournal runs, since they are the reference
  // for what the archive must return afterwards.
  const auto want = d->GetState().Journal;
  auto stored = d->GetExchanges("op:5");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(d->ClearJournal("staff"));  // the archive does not depend on the journal

  openPath = dir() + "/kept.qlog";
  auto view = d->ImportJournal();
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_TRUE(*view);
  EXPECT_EQ((*view)->Name, "kept.qlog");
  ASSERT_EQ((*view)->Journal.size(), 2u);
  // Compared in marshalled form, so every field that reaches the JSON must survive the round trip,
  // along with the order of the entries.
  EXPECT_EQ(json::Marshal((*view)->Journal).value(), json::Marshal(want).value());
  ASSERT_EQ((*view)->Journal[0].StaffIssues.size(), 1u) << "recomputed";
  EXPECT_EQ((*view)->Journal[0].StaffIssues[0].Name, "Иванов");

  auto got = d->GetArchiveExchanges("op:5");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *stored);
  // A known entry without exchanges gives an empty list, whereas an unknown id below gives an
  // error; callers can tell the two apart.
  auto none = d->GetArchiveExchanges("staff");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto missing = d->GetArchiveExchanges("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Запись недоступна в открытом архиве");

  // While it is open the journal is not cleared; a refused import keeps it.
  auto clear = d->ClearJournal("");
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().Text(), "Сначала закройте архив журнала");
  // The right opening letters but nothing after them: the file ends before the version byte.
  std::ofstream(dir() + "/bad.qlog") << "QLOG";
  openPath = dir() + "/bad.qlog";
  auto bad = d->ImportJournal();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Файл повреждён или не является журналом Veltrin Quillon");
  EXPECT_TRUE(d->GetArchiveExchanges("op:5"));

  // Closing drops the archive's exchanges and lifts the refusal to clear the journal.
  d->CloseArchive();
  EXPECT_FALSE(d->GetArchiveExchanges("op:5"));
  EXPECT_TRUE(d->ClearJournal(""));

  openPath = "";
  auto cancelled = d->ImportJournal();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

TEST_F(ArchiveTest, DialogsAndEmptyJournal) {
  auto d = MakeJournal();
  // MakeJournal sets no dialogs, so both calls must fail before any file is touched.
  for (auto err : {d->ExportJournal().error().Text(), d->ImportJournal().error().Text()}) {
    EXPECT_EQ(err, "Выбор файла недоступен");
  }
  d = MakeArchiving();
  savePath = "";
  // The journal is empty here too, yet cancelling wins: the call succeeds with an empty name and
  // does not complain about the empty journal.
  auto cancelled = d->ExportJournal();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  savePath = tmp / "x";
  auto empty = d->ExportJournal();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "Журнал пока пуст");
  EXPECT_FALSE(fs::exists(savePath + ".qlog"));
}

TEST_F(ArchiveTest, FileNames) {
  auto d = MakeArchiving();
  Fill(*d);
  fs::create_directories(dir() + "/a.b");
  struct Case {
    std::string chosen;
    std::string written;  // "" when refused
  };
  // Choosing "taken" is completed to taken.qlog, a name the user never picked in the dialog, so an
  // existing file there must not be overwritten. mine.QLOG is picked by its full name, with the
  // extension matched in any case, and may be replaced.
  std::ofstream(dir() + "/taken.qlog") << "earlier";
  fs::create_directories(dir() + "/folder.qlog");
  std::ofstream(dir() + "/mine.QLOG") << "overwrite me";
  const Case cases[] = {
      {"x", "x.qlog"}, {"mine.QLOG", "mine.QLOG"}, {"a.b/x", "a.b/x.qlog"}, {"y.txt", "y.txt.qlog"}, {"taken", ""},
      {"folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    savePath = dir() + "/" + c.chosen;
    auto name = d->ExportJournal();
    if (c.written.empty()) {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().Text(), "Файл с расширением .qlog уже существует или недоступен. Выберите другое имя");
      continue;
    }
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_EQ(*name, fs::path(c.written).filename().string());
    // Each written file is opened while the previous archive is still open, so an import also has
    // to replace an open archive.
    openPath = dir() + "/" + c.written;
    EXPECT_TRUE(d->ImportJournal());
  }
  EXPECT_EQ(veltrin::testing::TempDir::Read(dir() + "/taken.qlog"), "earlier");
  EXPECT_TRUE(fs::is_directory(dir() + "/folder.qlog"));
  // Only the last path component decides: .qlog on a directory does not count as the file's
  // extension.
  EXPECT_EQ(archivePath("a.qlog/x"), "a.qlog/x.qlog");
  EXPECT_EQ(archivePath("a\\b.c\\x"), "a\\b.c\\x.qlog");
}

TEST_F(ArchiveTest, AnyChangedByteIsDamage) {
  const std::string body = R"({"entry":{"id":"a","text":"t"}})"
                           "\n";
  const std::string file = sealedFile(body);
  // The untouched file must open first, otherwise the refusals below would prove nothing about the
  // changed byte.
  ASSERT_TRUE(decodeArchive(file, kTestKeyMaterial));
  for (size_t i = 0; i < file.size(); ++i) {
    // Index 5 is the version byte, which has its own message and is checked after the loop.
    if (i == 5) continue;
    std::string changed = file;
    changed[i] = char(changed[i] ^ 0x01);
    auto got = decodeArchive(changed, kTestKeyMaterial);
    ASSERT_FALSE(got) << "byte " << i;
    EXPECT_EQ(got.error().Text(), "Файл повреждён или не является журналом Veltrin Quillon") << "byte " << i;
  }
  std::string version = file;
  version[5] = 0x02;
  EXPECT_EQ(decodeArchive(version, kTestKeyMaterial).error().Text(),
            "Версия файла .qlog не поддерживается. Проверьте обновления Quillon");
  // The first two are cut short: 38 bytes is the bare header, and 66 leaves 28 bytes after it. The
  // last two are sealed correctly but hold no record, which counts as damage as well.
  for (const std::string& s : {file.substr(0, 38), file.substr(0, 50 + 16), sealedFile(""), sealedFile("\n\n")}) {
    EXPECT_EQ(decodeArchive(s, kTestKeyMaterial).error().Text(),
              "Файл повреждён или не является журналом Veltrin Quillon");
  }
  auto other = decodeArchive(file, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(other) << "another build's key material";
}

TEST_F(ArchiveTest, LimitsOfTheBody) {
  // The smallest exchange the decoder accepts here: a sealed request with the expected prefix and
  // no plain request body.
  const std::string sealed = R"({"method":"GET","sealedRequest":"VLCLIENT1.0011223344556677.AAAA","responseBody":""})";
  auto exchangesOf = [&](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + sealed;
    return "[" + list + "]";
  };
  // Without exchanges the key is left out altogether, not written as an empty list.
  auto record = [](std::string id, std::string exchanges = "") {
    std::string r = R"({"entry":{"id":")" + id + R"(","text":"t"})";
    if (!exchanges.empty()) r += R"(,"exchanges":)" + exchanges;
    return r + "}\n";
  };
  // Braces, brackets, keys and values each count as one token, commas and colons do not. The fixed
  // part has 12, so 499 zeros give 511 tokens, which opens, and 500 give 512, which is refused.
  auto tokens = [](int zeros) {  // 12 + zeros tokens
    std::string list;
    for (int i = 0; i < zeros; ++i) list += i ? ",0" : "0";
    return R"({"entry":{"id":"a","text":"t"},"x":[)" + list + "]}\n";
  };
  struct Case {
    const char* name;
    std::string body;
    bool opens;
  };
  // Pairs sit on both sides of a rule: 17 exchanges open and 18 do not, and a missing seal is
  // accepted only for a marker with an omitted count. One bad record refuses the whole file, even
  // after good ones.
  const Case cases[] = {
      {"blank lines between records", "\n" + record("a") + "\n\n" + record("b", exchangesOf(17)) + "\n", true},
      {"last line without line feed", record("a") + R"({"entry":{"id":"b"}})", true},
      {"marker without a seal", record("a", R"([{"omitted":3,"responseBody":""}])"), true},
      {"18 exchanges", record("a", exchangesOf(18)), false},
      {"duplicate id", record("a") + record("b") + record("a"), false},
      {"empty id", record(""), false},
      {"no entry",
       R"({"exchanges":[]})"
       "\n",
       false},
      {"request body", record("a", R"([{"requestBody":"x","sealedRequest":"VLCLIENT1.x"}])"), false},
      {"seal without the prefix", record("a", R"([{"sealedRequest":"VLCLIENT2.x"}])"), false},
      {"no seal", record("a", R"([{"method":"GET"}])"), false},
      {"not JSON", record("a") + "{\n", false},
      {"trailing data",
       R"({"entry":{"id":"a"}} 1)"
       "\n",
       false},
      {"511 tokens", tokens(499), true},
      {"512 tokens", tokens(500), false},
  };
  for (const auto& c : cases) {
    auto got = decodeArchive(sealedFile(c.body), kTestKeyMaterial);
    EXPECT_EQ(bool(got), c.opens) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().Text(), "Файл повреждён или не является журналом Veltrin Quillon") << c.name;
    }
  }
  // Brackets and an escaped quote inside a string must not disturb the nesting count.
  EXPECT_TRUE(boundedArchiveRecord(R"({"a":"}\"]","b":[1,2,{}]})"));
  EXPECT_FALSE(boundedArchiveRecord(R"({"a":"unterminated)"));

  std::string many;
  for (int i = 0; i < 50000; ++i) many += R"({"entry":{"id":"i)" + std::to_string(i) + "\"}}\n";
  auto full = decodeArchive(sealedFile(many), kTestKeyMaterial);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->view.Journal.size(), 50000u);
  // The added record lacks a line feed, which is allowed above, so the refusal comes from it being
  // number 50001.
  EXPECT_FALSE(decodeArchive(sealedFile(many + R"({"entry":{"id":"last"}})"), kTestKeyMaterial));
}

TEST_F(ArchiveTest, TwoExportsDifferEverywhereAndBothOpen) {
  auto d = MakeArchiving();
  Fill(*d);
  fs::create_directories(dir());
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    savePath = dir() + "/e" + std::to_string(i) + ".qlog";
    ASSERT_TRUE(d->ExportJournal());
    files[i] = veltrin::testing::TempDir::Read(savePath);
    openPath = savePath;
    EXPECT_TRUE(d->ImportJournal());
  }
  // The same journal gives files of equal length, so the ranges compared below line up.
  ASSERT_EQ(files[0].size(), files[1].size());
  EXPECT_EQ(files[0].substr(0, 6), std::string("QLOG\0\x01", 6));
  EXPECT_EQ(files[0].substr(0, 6), files[1].substr(0, 6));
  // The ranges are offsets 6 to 37 of the header, the 12 bytes after it, and everything from 50
  // on. Each must differ although the journal is the same; only the first six bytes are shared.
  const std::pair<size_t, size_t> parts[] = {{6, 32}, {38, 12}, {50, files[0].size() - 50}};
  for (auto [at, n] : parts) EXPECT_NE(files[0].substr(at, n), files[1].substr(at, n)) << "at " << at;
}

// The write fails (the file size limit, in a child): the chosen file keeps
// its content and no temporary file is left.
TEST_F(ArchiveTest, ARefusedWriteLeavesTheChosenFile) {
  auto d = MakeArchiving();
  Fill(*d);
  fs::create_directories(dir());
  savePath = dir() + "/chosen.qlog";
  std::ofstream(savePath) << "earlier";
  // Empties the stdio buffers before the fork, so the child does not inherit pending output and
  // print it a second time.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // The signal's default action would kill the child at the limit; ignored, it lets the write
    // return an error that the export can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 100 bytes is less than the export needs. The limit is set in the child only, so the parent
    // can still write files.
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto name = d->ExportJournal();
    // Leaves without running destructors or the rest of the test run in the child. Exit code 0
    // means the export failed with a write error; 3 means it succeeded or failed for another
    // reason.
    _exit(!name && name.error().Text().find("write") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_TRUE(veltrin::testing::ChildEnds(child, &status, "the export under a file size limit"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(veltrin::testing::TempDir::Read(savePath), "earlier");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  // Exactly one name may remain, so a leftover temporary file would show up here.
  EXPECT_EQ(left, std::vector<std::string>{"chosen.qlog"});
}

// A file written once by this format's first build: every later build must
// open it (VELTRIN_WRITE_GOLDEN=1 wrote it).
TEST_F(ArchiveTest, TheGoldenFileOpens) {
  const std::string path = std::string(DESKTOP_TEST_DATA) + "/journal.qlog";
  std::vector<archiveRecord> records(2);
  // These values mirror what the stored file holds; editing them without rewriting the file makes
  // the test fail. The later UpdatedAt comes first, as in the journal.
  records[0].Entry = {.FGISRequested = true,
                      .ID = "OP1:5",
                      .Command = "sendProt",
                      .Server = "https://lab.example.ru",
                      .Lab = "Лаборатория",
                      .Text = "Протокол отправлен",
                      .Level = "success",
                      .UpdatedAt = "2026-12-14T23:00:00+03:00",
                      .BatchID = "OP1",
                      .ProtocolID = 5};
  FGISExchange x;
  x.Technical.Method = "POST";
  x.Technical.Path = "/api/v1/rds/protocols";
  x.SealedRequest = "VLCLIENT1.0011223344556677.c2VhbGVk";
  x.ResponseBody = "{\"id\":1}";
  records[0].Exchanges = {x};
  records[1].Entry = {.FGISRequested = false,
                      .ID = "OP0",
                      .Command = "getStaff",
                      .Server = "https://lab.example.ru",
                      .Lab = "Лаборатория",
                      .Text = kStaffText,
                      .Level = "error",
                      .UpdatedAt = "2026-12-14T22:59:00+03:00"};
  // The build's own key material, not the test's: if it changes, files exported earlier no longer
  // open and this test fails.
  const std::string material = builtJournalKeys().qlogKeyMaterial;
  // With the variable set, the file is replaced before it is read, so such a run proves only a
  // round trip and not that older files still open.
  if (std::getenv("VELTRIN_WRITE_GOLDEN")) {
    auto data = encodeArchive(records, material);
    ASSERT_TRUE(data);
    std::ofstream(path, std::ios::binary) << *data;
  }
  auto opened = decodeArchive(veltrin::testing::TempDir::Read(path), material);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->view.Journal.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    DesktopEntry want = records[i].Entry;
    // Staff issues are worked out from the text on opening, so the expected entry has to be
    // completed the same way before comparing.
    want.StaffIssues = parseStaffIssues(want.Text);
    EXPECT_EQ(json::Marshal(opened->view.Journal[i]).value(), json::Marshal(want).value());
    // at() throws for an unknown id, so the second record must be present in the map even though
    // its exchange list is empty.
    EXPECT_EQ(opened->exchanges.at(want.ID), records[i].Exchanges);
  }
  // Both sides of the comparison above use parseStaffIssues and would agree even if it found
  // nothing; this count pins the result.
  EXPECT_EQ(opened->view.Journal[1].StaffIssues.size(), 1u);
}

}  // namespace
}  // namespace veltrin::quillon::testing
