// The exchange journal: job events to running operations and entries, the
// 200-entry cut that keeps batches whole, sealed stored exchanges, the
// folder's indexing, pruning and clearing, and writes the system refuses.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <grp.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/files_fault.hpp"
#include "core/fault_loop.hpp"
#include "bridge/bridge.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "desktop/desktop_bind.hpp"
#include "desktop/journal.hpp"
#include "desktop/qlog.hpp"
#include "journal_fixture.hpp"
#include "unprivileged.hpp"
#include "stored_journal.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids(const std::vector<DesktopEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

// The journal stored in the folder of `path` (journal.json and its log).
std::vector<DesktopEntry> journalFile(const std::string& path) {
  return StoredJournal(std::filesystem::path(path).parent_path().string());
}

TEST_F(JournalTest, IgnoredEventsChangeNothing) {
  auto d = MakeJournal();
  Event noID = JobEvent("", "success", "Готово");
  Event stop = JobEvent("op", "success", "Готово", "stop");
  Event noText = JobEvent("op", "success", "");
  for (const Event& ev : {noID, stop, noText}) d->recordBridgeEvent(ev);
  EXPECT_TRUE(Jobs(*d).empty());
  EXPECT_TRUE(Log(*d).empty());
  EXPECT_FALSE(fs::exists(d->journalPath()));
}

TEST_F(JournalTest, RunningOperationThenOneSummaryEntry) {
  auto d = MakeJournal();
  d->recordBridgeEvent(JobEvent("op", "info", "Задание запущено", "getStaff"));
  Event p1 = JobEvent("op", "progress", "Загрузка", "getStaff");
  p1.Progress = 10;
  Event p2 = JobEvent("op", "progress", "Сохранение", "getStaff");
  p2.Progress = 60;
  d->recordBridgeEvent(p1);
  d->recordBridgeEvent(p2);
  ASSERT_EQ(Jobs(*d).size(), 1u);
  EXPECT_EQ(Jobs(*d)["op"].Text, "Сохранение");
  EXPECT_EQ(Jobs(*d)["op"].Progress, 60);
  EXPECT_EQ(Jobs(*d)["op"].Level, "running");
  EXPECT_TRUE(Log(*d).empty());

  Event done = JobEvent("op", "danger", "Нет связи", "getStaff");
  done.ProtocolNumber = "ignored on a summary";
  d->recordBridgeEvent(done);
  EXPECT_TRUE(Jobs(*d).empty());
  auto file = journalFile(d->journalPath());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].ID, "op");
  EXPECT_EQ(file[0].Level, "error");
  EXPECT_EQ(file[0].Text, "Нет связи");
  EXPECT_EQ(file[0].FGISRequested, false);
  EXPECT_TRUE(file[0].BatchID.empty());
  EXPECT_FALSE(fs::exists(exchanges())) << "no exchanges, no folder";
}

TEST_F(JournalTest, BatchItemsAreEntriesAndTheBatchEndAddsNothing) {
  auto d = MakeJournal();
  d->recordBridgeEvent(JobEvent("op", "info", "Задание запущено"));
  Event byFGISID = ItemEvent("op", 0);
  byFGISID.ExternalID = 9;
  byFGISID.Uncertain = true;
  byFGISID.Level = "warning";
  for (const Event& ev : {ItemEvent("op", 5), ItemEvent("op", 7), byFGISID}) d->recordBridgeEvent(ev);
  EXPECT_EQ(Jobs(*d).size(), 1u) << "items leave the running operation alone";
  Event finished = JobEvent("op", "success", "Задание завершено");
  finished.BatchFinished = true;
  d->recordBridgeEvent(finished);
  EXPECT_TRUE(Jobs(*d).empty());
  auto file = journalFile(d->journalPath());
  EXPECT_EQ(ids(file), (std::vector<std::string>{"op:9", "op:7", "op:5"}));
  for (const auto& e : file) EXPECT_EQ(e.BatchID, "op");
  EXPECT_TRUE(file[0].Uncertain);
  EXPECT_EQ(file[0].ExternalID, 9);
}

TEST_F(JournalTest, TheCutKeepsTwoHundredEntriesAndWholeBatches) {
  {
    auto d = MakeJournal();
    for (int i = 0; i < 201; ++i) d->recordBridgeEvent(JobEvent("op" + std::to_string(i), "success", "Готово"));
    ASSERT_EQ(Log(*d).size(), 200u);
    EXPECT_EQ(Log(*d).front().ID, "op200");
    EXPECT_EQ(Log(*d).back().ID, "op1");
    EXPECT_EQ(journalFile(d->journalPath()).size(), 200u);
  }
  fs::remove_all(root());
  {
    // Oldest and newest of one running batch hold the 248 other entries
    // between them.
    auto d = MakeJournal();
    d->recordBridgeEvent(JobEvent("batch", "info", "Задание запущено"));
    d->recordBridgeEvent(ItemEvent("batch", 1));
    for (int i = 0; i < 248; ++i) d->recordBridgeEvent(JobEvent("op" + std::to_string(i), "success", "Готово"));
    d->recordBridgeEvent(ItemEvent("batch", 2));
    EXPECT_EQ(Log(*d).size(), 250u);
    EXPECT_EQ(journalFile(d->journalPath()).size(), 250u);
    Event finished = JobEvent("batch", "success", "");
    finished.BatchFinished = true;
    d->recordBridgeEvent(finished);
    // A running batch keeps its items too, even with none among the newest.
    d->recordBridgeEvent(JobEvent("run", "info", "Задание запущено", "publicPro"));
    d->recordBridgeEvent(ItemEvent("run", 3));
    for (int i = 0; i < 210; ++i) d->recordBridgeEvent(JobEvent("x" + std::to_string(i), "success", "Готово"));
    EXPECT_EQ(Log(*d).back().ID, "run:3");
  }
}

// Items turned away together are one write of the journal; however many
// there are, an uncertain outcome stays with its exchanges, while settled
// entries past the newest 200 go as before, and so do the turned-away items.
TEST_F(JournalTest, ManyUnstartedItemsAreOneWriteAndNeverPushOutAnUncertainOutcome) {
  auto d = MakeJournal();
  Event unsure = ItemEvent("old", 4, {Exchange("/api/v1/rpi/common/protocols")});
  unsure.Uncertain = true;
  unsure.Level = "warning";
  d->recordBridgeEvent(unsure);
  for (int i = 0; i < 250; ++i) d->recordBridgeEvent(JobEvent("op" + std::to_string(i), "success", "Готово"));
  ASSERT_EQ(Log(*d).size(), 201u);
  EXPECT_EQ(Log(*d).back().ID, "old:4");

  std::vector<Event> refused;
  for (int64_t id = 1; id <= 1000; ++id) {
    Event ev = JobEvent("refused", "warning", "дождитесь завершения текущего задания Quillon");
    ev.ProtocolID = id;
    ev.NotStarted = true;
    refused.push_back(std::move(ev));
  }
  files::fault::Reset();
  d->recordBridgeEvents(refused);
  const auto steps = files::fault::Steps();
  files::fault::Disarm();
  // One record appended to the journal's log (or one fold into journal.json).
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const std::string& s) {
                            return (s.starts_with("sync ") && s.ends_with("/journal.log")) ||
                                   (s.starts_with("rename ") && s.ends_with("/journal.json"));
                          }),
            1)
      << steps.size() << " steps";

  // Past the newest 200, items that never started give their places up
  // first, the newest of them too: they push no outcome out, and the 200
  // settled entries and the uncertain entry stay.
  auto file = journalFile(d->journalPath());
  ASSERT_EQ(file.size(), 201u);
  EXPECT_EQ(file.front().ID, "op249");
  EXPECT_EQ(file[1].ID, "op248");
  EXPECT_EQ(file[199].ID, "op50");
  EXPECT_EQ(file.back().ID, "old:4");
  EXPECT_TRUE(file.back().Uncertain);
  auto kept = d->GetExchanges("old:4");
  ASSERT_TRUE(kept) << kept.error().Text();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(ExchangeFolder(), std::vector<std::string>{exchangeName("old:4")});

  // Later entries push the refused batch out; the uncertain entry stays.
  for (int i = 0; i < 201; ++i) d->recordBridgeEvent(JobEvent("x" + std::to_string(i), "success", "Готово"));
  ASSERT_EQ(Log(*d).size(), 201u);
  EXPECT_EQ(Log(*d).back().ID, "old:4");
  EXPECT_EQ(Log(*d)[199].ID, "x1");
  EXPECT_EQ(ExchangeFolder(), std::vector<std::string>{exchangeName("old:4")});
}

// A running batch keeps its results whatever their number and size, while
// its items that never started give their places up (the newest of them
// too); once it has ended, the
// next entry brings the journal within its bounds of entries and bytes.
TEST_F(JournalTest, TheJournalComesWithinItsBoundsOnceTheBatchEnds) {
  struct Case {
    std::string name;
    int started;        // results of the running batch, oldest first
    int notStarted;     // then items of it that never started
    size_t text;        // bytes of each entry's text
    size_t running;     // entries while the batch runs
    size_t afterwards;  // entries once it ended and one more came (0: bound by bytes)
  };
  const std::vector<Case> cases = {
      {"entries", 1500, 0, 10, 1500, kJournalMaxEntries},
      {"not started go first", 700, 500, 10, 700, 701},
      {"bytes", 600, 0, 3000, 600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    auto d = MakeJournal();
    d->recordBridgeEvent(JobEvent("run", "info", "Задание запущено"));
    std::vector<Event> items;
    for (int i = 1; i <= c.started + c.notStarted; ++i) {
      Event ev = ItemEvent("run", i);
      ev.Text = std::string(c.text, 'x');
      if (i > c.started) {
        ev.NotStarted = true;
        ev.Level = "warning";
      }
      items.push_back(std::move(ev));
    }
    d->recordBridgeEvents(items);
    auto log = Log(*d);
    EXPECT_EQ(journalFile(d->journalPath()).size(), log.size());
    EXPECT_EQ(log.size(), c.running);
    EXPECT_EQ(log.front().ID, "run:" + std::to_string(c.started)) << "the newest result stays";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const DesktopEntry& e) { return !e.NotStarted; }), c.started);

    Event finished = JobEvent("run", "success", "");
    finished.BatchFinished = true;
    d->recordBridgeEvent(finished);
    d->recordBridgeEvent(JobEvent("after", "success", "Готово", "getStaff"));
    log = Log(*d);
    EXPECT_EQ(journalFile(d->journalPath()).size(), log.size());
    EXPECT_LE(StoredJournalBytes(root()), kJournalMaxBytes + 3);
    EXPECT_LE(log.size(), kJournalMaxEntries);
    if (c.afterwards) {
      EXPECT_EQ(log.size(), c.afterwards);
    }
    EXPECT_EQ(log.front().ID, "after");
    EXPECT_EQ(log[1].ID, "run:" + std::to_string(c.started)) << "the newest result stays";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const DesktopEntry& e) { return e.NotStarted; }), 0);
  }
}

// Stored exchanges: the request sealed for support exactly as the support
// tools read it, no plain body on disk, the marker stored unsealed.
TEST_F(JournalTest, ExchangesAreSealedForSupport) {
  auto d = MakeJournal();
  FGISExchange marker;
  marker.Omitted = 3;
  FGISExchange x = Exchange("/api/v1/protocols?id=5", "a<b&c");
  x.Technical.Method = "PUT";
  const mode_t umaskBefore = ::umask(0777);  // the folder's mode does not depend on it
  d->recordBridgeEvent(ItemEvent("op", 5, {marker, x}));
  ::umask(umaskBefore);
  d->recordBridgeEvent(ItemEvent("op", 7));

  EXPECT_EQ(Log(*d)[0].FGISRequested, false);
  EXPECT_EQ(Log(*d)[1].FGISRequested, true);
  EXPECT_EQ(ExchangeFolder(), std::vector<std::string>{exchangeName("op:5")});
  struct stat st {};
  ASSERT_EQ(::stat(exchanges().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = Read(exchanges() + "/" + exchangeName("op:5"));
  EXPECT_EQ(text.find("requestBody"), std::string::npos) << text;
  EXPECT_EQ(text.find("a<b&c"), std::string::npos);
  std::vector<FGISExchange> stored;
  ASSERT_TRUE(json::Unmarshal(text, stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], marker) << "the marker is never sealed";

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  const std::string keyID = hex::Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
  ASSERT_TRUE(stored[1].SealedRequest.starts_with("VLCLIENT1." + keyID + ".")) << stored[1].SealedRequest;
  EXPECT_EQ(stored[1].SealedRequest.find('='), std::string::npos);
  EXPECT_EQ(Unseal(stored[1].SealedRequest),
            R"({"schema":3,"source":"Veltrin Quillon","method":"PUT","path":"/api/v1/protocols?id=5",)"
            R"("requestBody":"a\u003cb\u0026c"})");
  EXPECT_EQ(stored[1].ResponseBody, x.ResponseBody);

  auto got = d->GetExchanges("op:5");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, stored);
  auto none = d->GetExchanges("op:7");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const std::string id : {"", "op:8"}) {
    auto gone = d->GetExchanges(id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "Запись больше не доступна в журнале");
  }

  // An empty body is sealed as "".
  FGISExchange get = Exchange("/p", "");
  auto sealed = sealSupportRequest(get, publicKey);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Unseal(*sealed), R"({"schema":3,"source":"Veltrin Quillon","method":"POST","path":"/p","requestBody":""})");
}

TEST_F(JournalTest, AnUnusableSupportKeyStoresNothing) {
  keys.supportPublicKey = base64::Encode(std::string(31, 'k'), base64::Encoding::RawURL);
  auto d = MakeJournal();
  d->recordBridgeEvent(ItemEvent("op", 5, {Exchange("/a")}));
  EXPECT_EQ(ids(journalFile(d->journalPath())), std::vector<std::string>{"op:5"});
  EXPECT_EQ(d->GetState().JournalError, "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС");
  EXPECT_TRUE(ExchangeFolder().empty());
  auto got = d->GetExchanges("op:5");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // The next append clears the text.
  d->recordBridgeEvent(ItemEvent("op", 7));
  EXPECT_EQ(d->GetState().JournalError, "");
}

// A plain stored file of an older version, left by an earlier run.
void putPlainFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << R"([{"method":"POST","path":"/old","requestBody":")" + body + R"(","responseBody":"r"}])";
}

TEST_F(JournalTest, OldPlainFilesAreSealedAtStart) {
  Put("journal.json", R"([{"id":"old","text":"t","level":"success"}])");
  const std::string path = exchanges() + "/" + exchangeName("old");
  putPlainFile(path, "secret");
  auto d = MakeJournal();
  EXPECT_EQ(d->GetState().JournalError, "");
  const std::string text = Read(path);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  std::vector<FGISExchange> stored;
  ASSERT_TRUE(json::Unmarshal(text, stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(Unseal(stored[0].SealedRequest),
            R"({"schema":3,"source":"Veltrin Quillon","method":"POST","path":"/old","requestBody":"secret"})");
  EXPECT_EQ(d->exchangeSizesForTesting().at(exchangeName("old")), int64_t(text.size()));
}

// A file that cannot be rewritten stays as it was; it reads sealed, and the
// page learns that part of the history is still open.
TEST_F(JournalTest, AFileThatCannotBeRewrittenReadsSealed) {
  Put("journal.json", R"([{"id":"old","text":"t","level":"success"}])");
  const std::string path = exchanges() + "/" + exchangeName("old");
  auto lay = [&] { putPlainFile(path, "secret"); };
  lay();
  // Number the steps of a clean start to find the rewrite's creation.
  files::fault::Reset();
  (void)MakeJournal();
  auto steps = files::fault::Steps();
  files::fault::Disarm();
  int rewrite = 0;
  for (size_t i = 0; i < steps.size() && !rewrite; ++i) {
    if (steps[i].starts_with("create " + exchanges() + "/.quillon-")) rewrite = int(i) + 1;
  }
  ASSERT_GT(rewrite, 0);

  lay();
  const std::string before = Read(path);
  files::fault::Arm(rewrite, EACCES);
  auto d = MakeJournal();
  files::fault::Disarm();
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(d->GetState().JournalError,
            "Не удалось полностью обработать историю обмена с ФГИС. Проверьте доступ к папке exchanges. В старых "
            "файлах могли остаться открытые запросы");
  auto got = d->GetExchanges("old");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].RequestBody.empty());
  EXPECT_EQ(Unseal((*got)[0].SealedRequest),
            R"({"schema":3,"source":"Veltrin Quillon","method":"POST","path":"/old","requestBody":"secret"})");
}

TEST_F(JournalTest, OnlyExchangeFilesAreTouched) {
  // At start nothing names these, so the pruning removes what it indexed.
  const std::string stale = exchanges() + "/" + exchangeName("gone");
  putPlainFile(stale, "x");
  fs::create_directories(exchanges() + "/" + std::string(64, 'b') + ".json");  // a folder
  std::ofstream(exchanges() + "/notes.txt") << "n";
  std::ofstream(exchanges() + "/" + std::string(63, 'a') + ".json") << "[]";
  const std::string linked = exchanges() + "/" + exchangeName("linked");
  std::ofstream(root() + "/outside.json") << R"([{"requestBody":"outside"}])";
  fs::create_symlink(root() + "/outside.json", linked);
  Put("journal.json", R"([{"id":"linked","text":"t","level":"success"}])");

  auto d = MakeJournal();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(Read(root() + "/outside.json"), R"([{"requestBody":"outside"}])");
  auto got = d->GetExchanges("linked");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty()) << "a link is not an exchange file";

  ASSERT_TRUE(d->ClearJournal("linked"));
  std::vector<std::string> want{std::string(63, 'a') + ".json", std::string(64, 'b') + ".json", exchangeName("linked"),
                                "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ExchangeFolder(), want);
}

TEST_F(JournalTest, PruningKeepsTheNewestFilesThatFit) {
  auto d = MakeJournal();
  const std::string big(12 << 20, 'r');
  d->recordBridgeEvent(ItemEvent("op", 1, {Exchange("/small")}));
  d->recordBridgeEvent(ItemEvent("op", 2, {Exchange("/big", "{}", big)}));
  d->recordBridgeEvent(ItemEvent("op", 3, {Exchange("/big", "{}", big)}));
  d->recordBridgeEvent(ItemEvent("op", 4, {Exchange("/small")}));
  EXPECT_EQ(ExchangeFolder().size(), 4u) << "12 + 12 MiB fit";
  d->recordBridgeEvent(ItemEvent("op", 5, {Exchange("/big", "{}", big)}));
  // 5 and 4 and 3 fit; 2 does not, and 1 goes after it although it would fit.
  std::vector<std::string> want{exchangeName("op:3"), exchangeName("op:4"), exchangeName("op:5")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ExchangeFolder(), want);
  EXPECT_EQ(d->exchangeSizesForTesting().size(), 3u);
  EXPECT_EQ(d->GetState().JournalError, "");
}

TEST_F(JournalTest, ClearJournal) {
  auto d = MakeJournal();
  d->recordBridgeEvent(ItemEvent("op", 1, {Exchange("/a")}));
  d->recordBridgeEvent(ItemEvent("op", 2));
  const auto journalBefore = ids(journalFile(d->journalPath()));

  auto stale = d->ClearJournal("op:1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");

  d->openArchiveForTesting(std::make_shared<journalArchive>());
  auto open = d->ClearJournal("op:2");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "Сначала закройте архив журнала");
  d->CloseArchive();

  // A folder that cannot be listed: nothing changes.
  fs::rename(exchanges(), root() + "/aside");
  std::ofstream(exchanges()) << "not a folder";
  auto unlisted = d->ClearJournal("op:2");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Text(), "Не удалось открыть папку обмена. Журнал сохранён");
  EXPECT_EQ(ids(journalFile(d->journalPath())), journalBefore);
  EXPECT_EQ(Log(*d).size(), 2u);
  fs::remove(exchanges());
  fs::rename(root() + "/aside", exchanges());

  d->recordBridgeEvent(JobEvent("run", "info", "Задание запущено"));
  ASSERT_TRUE(d->ClearJournal("op:2"));
  EXPECT_EQ(Read(d->journalPath()), "[]\n");
  EXPECT_FALSE(fs::exists(root() + "/journal.log"));
  EXPECT_TRUE(Log(*d).empty());
  EXPECT_TRUE(ExchangeFolder().empty());
  EXPECT_EQ(Jobs(*d).size(), 1u) << "running operations stay";

  // An empty journal is cleared with the empty id, and leftovers go.
  const std::string leftover = exchanges() + "/" + exchangeName("earlier");
  putPlainFile(leftover, "x");
  ASSERT_TRUE(d->ClearJournal(""));
  EXPECT_FALSE(fs::exists(leftover));
}

// The journal could be neither read nor moved aside: this run never writes
// over it.
TEST_F(JournalTest, AJournalThatCouldNotBeMovedAsideIsNeverWritten) {
  auto d = MakeJournal();
  d->blockJournalWritesForTesting();
  Put("journal.json", "[1]");
  d->recordBridgeEvent(ItemEvent("op", 1, {Exchange("/a")}));
  EXPECT_EQ(Log(*d).size(), 1u);
  // Each refusal says why.
  EXPECT_EQ(d->GetState().JournalError, "Не удалось сохранить локальный журнал: запись остановлена для проверки");
  EXPECT_FALSE(fs::exists(exchanges()));
  auto cleared = d->ClearJournal("op:1");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Text(), "Не удалось очистить файл журнала: запись остановлена для проверки");
  EXPECT_EQ(Read(d->journalPath()), "[1]");
}

// A write the system refuses (the file size limit, in a child): the journal's
// own failure text, earlier files unchanged, no temporary left.
TEST_F(JournalTest, RefusedWrites) {
  struct Case {
    const char* name;
    size_t body;       // response size of the new exchange
    size_t entryText;  // text size of the new entry
    const char* text;
  };
  const Case cases[] = {
      {"journal.json", 10, 4000, "Не удалось сохранить локальный журнал"},
      {"exchange file", 4000, 10, "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    {
      auto d = MakeJournal();
      d->recordBridgeEvent(ItemEvent("op", 1, {Exchange("/a")}));
    }
    const auto journalBefore = ids(journalFile(root() + "/journal.json"));
    const std::string fileBefore = Read(exchanges() + "/" + exchangeName("op:1"));
    const size_t limit = std::max(Read(root() + "/journal.log").size(), fileBefore.size()) + 1500;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{rlim_t(limit), rlim_t(limit)};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto d = MakeJournal();
      if (!d) _exit(2);
      Event ev = ItemEvent("op", 2, {Exchange("/b", "{}", std::string(c.body, 'r'))});
      ev.Text = std::string(c.entryText, 't');
      d->recordBridgeEvent(ev);
      _exit(d->GetState().JournalError == c.text ? 0 : 3);
    }
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(child, &status, "the journal written under a file size limit"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Read(exchanges() + "/" + exchangeName("op:1")), fileBefore);
    if (std::string(c.name) == "journal.json") {
      EXPECT_EQ(ids(journalFile(root() + "/journal.json")), journalBefore);
      EXPECT_FALSE(fs::exists(exchanges() + "/" + exchangeName("op:2")));
    } else {
      EXPECT_EQ(ids(journalFile(root() + "/journal.json")), (std::vector<std::string>{"op:2", "op:1"}));
    }
    for (const std::string& dir : {root(), exchanges()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".quillon-")) << e.path();
      }
    }
  }
}

// Failing or ending the process at each durable step leaves a journal that
// parses and holds the old or the new events, each once: the start that
// folds the log left by the last run into journal.json, a first append (a
// new log), a second one (a record), and a third that folds the log grown
// past its size at runtime.
TEST_F(JournalTest, EveryStepOfAnAppendAndAFoldLeavesAWholeJournal) {
  // Uncertain outcomes, so that no bound takes any of them, however large.
  const auto unsure = [](int64_t id, size_t text = 0, std::vector<FGISExchange> exchanges = {}) {
    Event ev = ItemEvent("op", id, std::move(exchanges));
    ev.Uncertain = true;
    ev.Level = "warning";
    if (text) ev.Text = std::string(text, 't');
    return ev;
  };
  auto fresh = [&] {
    fs::remove_all(root());
    auto d = MakeJournal();
    d->recordBridgeEvent(unsure(1, 0, {Exchange("/a")}));
  };
  auto append = [&] {
    auto made = TryMakeJournal();
    if (!made) return false;
    auto& d = *made;
    d->recordBridgeEvent(unsure(2, 0, {Exchange("/b")}));
    // The log grows past 1 MiB, and the next append folds it.
    d->recordBridgeEvent(unsure(3, 600000));
    d->recordBridgeEvent(unsure(4, 600000));
    d->recordBridgeEvent(unsure(5));
    return d->GetState().JournalError.empty();
  };
  const std::vector<std::vector<std::string>> states = {
      {"op:1"},
      {"op:2", "op:1"},
      {"op:3", "op:2", "op:1"},
      {"op:4", "op:3", "op:2", "op:1"},
      {"op:5", "op:4", "op:3", "op:2", "op:1"},
  };
  const int steps = veltrin::testing::StepThroughFaults(fresh, append, [&](const veltrin::testing::FaultRun& run) {
    auto got = ids(journalFile(root() + "/journal.json"));
    EXPECT_NE(std::find(states.begin(), states.end(), got), states.end())
        << run.where << ": " << ::testing::PrintToString(got);
    auto d = MakeJournal();
    ASSERT_TRUE(d);
    EXPECT_EQ(ids(Log(*d)), got) << run.where << ": a start reads what is stored, each entry once";
    auto kept = d->GetExchanges("op:1");
    EXPECT_TRUE(kept && kept->size() == 1u) << run.where;
    for (const auto& e : fs::directory_iterator(root())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quillon-")) << run.where << " " << e.path();
    }
  });
  std::printf("%d durable steps\n", steps);
}

// Every state of journal.json and journal.log a crash or a hand leaves, as
// the next start reads it. A log is dropped quietly only when it is torn at
// its last record (no line feed: the append is one write) or when the fold
// recorded that journal.json holds it; any other mismatch (a damaged last
// record that kept its line feed, journal.json damaged, changed inside a
// text, or put back from an older copy, also after a fold) keeps the log
// aside byte-equal, reads what it holds over the journal.json there is, and
// tells the user until dismissed, over restarts. The exchange file of an
// entry that could not be read stays.
TEST_F(JournalTest, EveryStateOfTheJournalFilesIsReadOrKeptAndTold) {
  const std::string log = root() + "/journal.log";
  const std::string json = root() + "/journal.json";
  struct Files {
    std::string json, log;
    std::string mark;  // journal.log.folded, the fold's record
  };
  // op:1 in journal.json; op:2 and op:3 (with its exchanges) in the log.
  Files base;
  Files folded;  // a fold of all three written, the log put back over it
  {
    fs::remove_all(root());
    MakeJournal()->recordBridgeEvent(ItemEvent("op", 1));
    auto d = MakeJournal();
    d->recordBridgeEvent(ItemEvent("op", 2));
    d->recordBridgeEvent(ItemEvent("op", 3, {Exchange("/p3")}));
    Kill(d);
    base = {Read(json), Read(log)};
    MakeJournal().reset();
    ASSERT_FALSE(fs::exists(log));
    folded = {Read(json), base.log, Read(log + ".folded")};
  }
  const auto lastRecord = [](const std::string& text) { return text.rfind('\n', text.size() - 2) + 1; };
  const auto changedText = [](std::string text) {
    const size_t at = text.find("lab.example.ru");
    text[at] = 'L';
    return text;
  };
  const std::string mismatch = "Файл journal.log относится к другой версии journal.json, его записи добавлены в журнал";
  const std::string damagedOne = "В файле journal.log повреждено записей: 1, остальные прочитаны";
  struct Case {
    const char* name;
    std::function<Files()> files;
    std::vector<std::string> want;
    std::vector<std::string> told;  // what each note says before its copy; none: nothing kept
    bool jsonKept = false;          // journal.json is kept aside too
  };
  const std::vector<Case> cases = {
      {"the last record torn by a crash",
       [&] {
         return Files{base.json, base.log.substr(0, base.log.size() - 7)};
       },
       {"op:2", "op:1"},
       {}},
      {"the last record damaged, its line feed kept",
       [&] {
         Files f = base;
         f.log[lastRecord(f.log) + 40] ^= 1;
         return f;
       },
       {"op:2", "op:1"},
       {damagedOne}},
      {"the last record with its digest right but no JSON",
       [&] {
         Files f = base;
         f.log.resize(lastRecord(f.log));
         const std::string bad = R"({"add":[)";
         f.log += sha256::Hex(bad).substr(0, 16) + " " + bad + "\n";
         return f;
       },
       {"op:2", "op:1"},
       {damagedOne}},
      {"journal.json damaged before its only entry, which stays readable on its line",
       [&] {
         return Files{"{" + base.json.substr(1), base.log};
       },
       {"op:3", "op:2", "op:1"},
       {mismatch, "Файл journal.json повреждён, прочитано записей: 1, остальные не читаются"},
       true},
      {"one byte changed inside a text of journal.json",
       [&] {
         return Files{changedText(base.json), base.log};
       },
       {"op:3", "op:2", "op:1"},
       {mismatch}},
      {"an older journal.json put back",
       [&] {
         return Files{"[]\n", base.log};
       },
       {"op:3", "op:2"},
       {mismatch}},
      {"journal.json gone",
       [&] {
         return Files{"", base.log};
       },
       {"op:3", "op:2"},
       {"Файла journal.json нет, а файл journal.log продолжает его, его записи добавлены в журнал"}},
      {"folded, the log left behind", [&] { return folded; }, {"op:3", "op:2", "op:1"}, {}},
      {"folded, then journal.json changed",
       [&] {
         return Files{changedText(folded.json), folded.log, folded.mark};
       },
       {"op:3", "op:2", "op:1"},
       {mismatch}},
      {"folded, then an older journal.json put back",
       [&] {
         return Files{base.json, folded.log, folded.mark};
       },
       {"op:3", "op:2", "op:1"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(json);
    fs::remove(log);
    fs::remove(root() + "/journal.note");
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().find(".unreadable-") != std::string::npos) fs::remove(e.path());
    }
    putPlainFile(exchanges() + "/" + exchangeName("op:3"), "[]");
    const Files f = c.files();
    if (!f.json.empty()) Put("journal.json", f.json);
    Put("journal.log", f.log);
    fs::remove(log + ".folded");
    if (!f.mark.empty()) Put("journal.log.folded", f.mark);

    auto d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), c.want);
    std::map<std::string, std::string> copies;  // file name -> copy
    for (const auto& e : fs::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("journal.log.unreadable-")) copies["journal.log"] = e.path().string();
      if (name.starts_with("journal.json.unreadable-")) copies["journal.json"] = e.path().string();
    }
    const std::string note = d->GetState().JournalNote;
    if (c.told.empty()) {
      EXPECT_EQ(note, "");
      EXPECT_TRUE(copies.empty());
    } else {
      ASSERT_TRUE(copies.contains("journal.log")) << note;
      EXPECT_EQ(Read(copies["journal.log"]), f.log) << "the log is kept as it was";
      std::string want = "Не удалось прочитать локальный журнал. " + c.told[0] +
                         ". Копия файла сохранена: " + copies["journal.log"] + ". " + kNoteRemedy;
      if (c.jsonKept) {
        ASSERT_TRUE(copies.contains("journal.json"));
        EXPECT_EQ(Read(copies["journal.json"]), f.json);
        want += "\nНе удалось прочитать локальный журнал. " + c.told[1] +
                ". Копия файла сохранена: " + copies["journal.json"] + ". " + kNoteRemedy;
      }
      EXPECT_EQ(note, want);
    }
    EXPECT_FALSE(fs::exists(log)) << "folded at start";
    EXPECT_EQ(ids(journalFile(json)), c.want) << "what was read is folded";
    if (!c.told.empty()) {
      EXPECT_TRUE(fs::exists(exchanges() + "/" + exchangeName("op:3"))) << "an exchange file is no orphan";
    }

    // The note stays over a restart and an entry, until it is dismissed.
    d->recordBridgeEvent(ItemEvent("op", 4));
    d = MakeJournal();
    EXPECT_EQ(d->GetState().JournalNote, note);
    EXPECT_EQ(Log(*d).size(), c.want.size() + 1);
    if (!c.told.empty()) {
      EXPECT_TRUE(fs::exists(exchanges() + "/" + exchangeName("op:3"))) << "kept while the note stands";
    }
    ASSERT_TRUE(d->DismissJournalNote());
    EXPECT_EQ(d->GetState().JournalNote, "");
    d = MakeJournal();
    EXPECT_EQ(d->GetState().JournalNote, "");
    EXPECT_EQ(Log(*d).size(), c.want.size() + 1);
  }
}

// A record damaged with records after it is no crash (an append is one
// write): it is skipped and the records after it are read, an uncertain
// outcome among them; the log is kept aside whole and the page says what
// could not be read. What was read shows its exchanges; the skipped entry's
// file stays on disk. A damaged first line, or a log that cannot be read at
// all, is kept and told alike.
TEST_F(JournalTest, ALogReadShortIsKeptAsideAndTold) {
  struct Case {
    const char* name;
    std::function<void(std::string& text, size_t record)> damage;  // record: where op:101's line starts
    std::vector<std::string> want;
    std::string told;
  };
  const std::vector<std::string> skipped = {"op:103", "op:102", "op:100"};
  const std::string oneDamaged = "В файле journal.log повреждено записей: 1, остальные прочитаны";
  const std::string unreadable =
      "Файл journal.log не читается (на его месте папка или другой объект, а не файл), его записи не показаны. Файл "
      "перемещён, журнал ведётся дальше";
  const std::vector<Case> cases = {
      {"bad digest", [](std::string& t, size_t at) { t[at + 40] ^= 1; }, skipped, oneDamaged},
      {"non-hex digest", [](std::string& t, size_t at) { t[at + 3] = 'g'; }, skipped, oneDamaged},
      {"cut short", [](std::string& t, size_t at) { t.erase(at + 30, 15); }, skipped, oneDamaged},
      {"two damaged",
       [](std::string& t, size_t at) {
         t[at + 40] ^= 1;
         t[t.find('\n', at) + 40] ^= 1;
       },
       {"op:103", "op:100"},
       "В файле journal.log повреждено записей: 2, остальные прочитаны"},
      {"damaged first line: every record checks on its own",
       [](std::string& t, size_t) { t[3] = 'x'; },
       {"op:103", "op:102", "op:101", "op:100"},
       "Первая строка файла journal.log повреждена, его записи добавлены в журнал"},
      {"a folder in its place", nullptr, {}, unreadable},
  };
  const std::string log = root() + "/journal.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    {
      auto d = MakeJournal();
      for (int64_t id = 100; id <= 103; ++id) {
        Event ev = ItemEvent("op", id, {Exchange("/p" + std::to_string(id))});
        if (id == 102) {
          ev.Uncertain = true;
          ev.Level = "warning";
        }
        d->recordBridgeEvent(ev);
      }
      Kill(d);
    }
    std::string text = Read(log);
    if (c.damage) {
      const size_t record = text.find('\n', text.find('\n') + 1) + 1;
      c.damage(text, record);
      std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
    } else {
      fs::remove(log);
      fs::create_directory(log);
    }

    auto d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), c.want);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("journal.log.unreadable-")) aside.push_back(e.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string note = "Не удалось прочитать локальный журнал. " + c.told +
                             ". Копия файла сохранена: " + aside[0] + ". " + kNoteRemedy;
    EXPECT_EQ(d->GetState().JournalNote, note);
    if (c.damage) {
      EXPECT_EQ(Read(aside[0]), text) << "the log is kept as it was";
    } else {
      EXPECT_TRUE(fs::is_directory(aside[0]));
    }
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(ids(journalFile(d->journalPath())), c.want) << "what was read is folded";
    if (std::find(c.want.begin(), c.want.end(), "op:102") != c.want.end()) {
      auto kept = d->GetExchanges("op:102");
      EXPECT_TRUE(kept && kept->size() == 1u);
    }
    EXPECT_TRUE(fs::exists(exchanges() + "/" + exchangeName("op:101"))) << "the skipped entry's file stays";

    d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), c.want);
    EXPECT_EQ(d->GetState().JournalNote, note) << "told until dismissed";
  }
}

// The start that keeps a damaged log aside and folds what it read, failed
// or ended at any step, leaves a journal whose next start shows the same
// entries; every copy kept aside is the log as it was.
TEST_F(JournalTest, KeepingADamagedLogAsideLosesNothingAtAnyStep) {
  const std::string log = root() + "/journal.log";
  std::string damaged;
  auto fresh = [&] {
    fs::remove_all(root());
    if (damaged.empty()) {
      {
        auto d = MakeJournal();
        for (int64_t id = 100; id <= 103; ++id) d->recordBridgeEvent(ItemEvent("op", id));
        Kill(d);
      }
      damaged = Read(log);
      damaged[damaged.find('\n', damaged.find('\n') + 1) + 40] ^= 1;
      fs::remove_all(root());
    }
    Put("journal.log", damaged);
  };
  auto start = [&] {
    auto d = TryMakeJournal();
    return d && (*d)->GetState().JournalNote.find("Копия файла сохранена") != std::string::npos;
  };
  const std::vector<std::string> want = {"op:103", "op:102", "op:100"};
  const std::string told =
      "Не удалось прочитать локальный журнал. В файле journal.log повреждено записей: 1, "
      "остальные прочитаны. Копия файла сохранена: " +
      root() + "/journal.log.unreadable-";
  veltrin::testing::StepThroughFaults(fresh, start, [&](const veltrin::testing::FaultRun& run) {
    auto d = MakeJournal();
    ASSERT_TRUE(d);
    EXPECT_EQ(ids(Log(*d)), want) << run.where;
    // Whatever the step, the next start tells, once, naming a copy that is
    // there and holds the log as it was.
    const std::string note = d->GetState().JournalNote;
    EXPECT_TRUE(note.starts_with(told) && note.find('\n') == std::string::npos) << run.where << ": " << note;
    const std::string named = note.substr(note.find("сохранена: ") + std::string("сохранена: ").size());
    const std::string copy = named.substr(0, named.size() - (2 + kNoteRemedy.size()));
    EXPECT_EQ(named.substr(copy.size()), ". " + kNoteRemedy) << "and what to do";
    EXPECT_EQ(Read(copy), damaged) << run.where;
    d.reset();
    d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), want) << run.where;
    EXPECT_EQ(d->GetState().JournalNote, note) << run.where << ": told until dismissed";
    ASSERT_TRUE(d->DismissJournalNote());
    d = MakeJournal();
    EXPECT_EQ(d->GetState().JournalNote, "") << run.where;
    EXPECT_EQ(ids(Log(*d)), want) << run.where;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("journal.log.unreadable-")) {
        EXPECT_EQ(Read(e.path().string()), damaged) << run.where;
      }
    }
  });
}

// A clear is whole or nothing: failing or ending the process at any step
// leaves the journal before it or an empty one, and what the page lists
// after a clear that reported a failure is what a start straight after it
// reads, those entries that only the log held included (the empty
// journal.json renamed into place, or the log removed over it, before the
// folder's flush failed puts the journal back). Both ways of clearing are
// passed: over a journal.json with entries, and over an empty one whose log
// holds the journal.
TEST_F(JournalTest, AClearIsWholeOrNothing) {
  std::vector<std::string> shown;  // what the page listed after a failed clear
  bool failedClear = false;
  auto fresh = [&] {
    fs::remove_all(root());
    auto d = MakeJournal();
    d->recordBridgeEvent(ItemEvent("op", 1, {Exchange("/a")}));
  };
  auto op = [&] {
    shown.clear();
    failedClear = false;
    auto made = TryMakeJournal();
    if (!made) return false;
    auto& d = *made;
    const auto clear = [&](const std::string& first) {
      auto cleared = d->ClearJournal(first);
      if (!cleared && cleared.error().Text().starts_with("Записи удалены.")) return true;  // a file left behind
      if (!cleared) {
        EXPECT_TRUE(cleared.error().Text().starts_with("Не удалось очистить файл журнала")) << cleared.error().Text();
        failedClear = true;
        shown = ids(Log(*d));
        return false;
      }
      EXPECT_TRUE(Log(*d).empty());
      return true;
    };
    // op:1 is in journal.json after the start's fold; op:2 only in the log.
    d->recordBridgeEvent(ItemEvent("op", 2));
    if (!d->GetState().JournalError.empty() || !clear("op:2")) return false;
    // Over journal.json "[]": op:3 and op:4 live in the log alone.
    d->recordBridgeEvent(ItemEvent("op", 3));
    d->recordBridgeEvent(ItemEvent("op", 4));
    if (!d->GetState().JournalError.empty() || !clear("op:4")) return false;
    d->recordBridgeEvent(ItemEvent("op", 5));
    return d->GetState().JournalError.empty();
  };
  const std::vector<std::vector<std::string>> states = {
      {"op:1"}, {"op:2", "op:1"}, {}, {"op:3"}, {"op:4", "op:3"}, {"op:5"},
  };
  int failedClears = 0;
  veltrin::testing::StepThroughFaults(fresh, op, [&](const veltrin::testing::FaultRun& run) {
    const auto got = ids(journalFile(root() + "/journal.json"));
    auto d = MakeJournal();
    ASSERT_TRUE(d);
    EXPECT_EQ(ids(Log(*d)), got) << run.where;
    if (!run.killed && failedClear) {
      ++failedClears;
      EXPECT_EQ(ids(Log(*d)), shown) << run.where << ": a restart shows other than the page after the failed clear";
      // The journal goes on from there.
      d->recordBridgeEvent(ItemEvent("op", 9));
      d = MakeJournal();
      shown.insert(shown.begin(), "op:9");
      EXPECT_EQ(ids(Log(*d)), shown) << run.where;
    } else if (run.succeeded) {
      EXPECT_EQ(got, std::vector<std::string>{"op:5"}) << run.where;
    } else {
      EXPECT_NE(std::find(states.begin(), states.end(), got), states.end())
          << run.where << ": " << ::testing::PrintToString(got);
    }
  });
  EXPECT_GT(failedClears, 0);
}

// While the program runs, the log is folded into journal.json once it has
// grown past max(1 MiB, journal.json): whatever the number of appends, it
// never holds much more than that, and journal.json carries the journal.
TEST_F(JournalTest, TheLogIsFoldedWhileTheProgramRuns) {
  auto d = MakeJournal();
  const std::string log = root() + "/journal.log";
  constexpr size_t kText = 8000;
  uintmax_t most = 0;
  bool folded = false;
  for (int i = 0; i < 300; ++i) {
    d->recordBridgeEvent(JobEvent("op" + std::to_string(i), "success", std::string(kText, 't'), "getStaff"));
    ASSERT_EQ(d->GetState().JournalError, "");
    // A fold writes the newest entry into journal.json and removes the log.
    std::error_code ec;
    const uintmax_t size = fs::file_size(log, ec);
    if (ec) {
      folded = Read(d->journalPath()).find("\"op" + std::to_string(i) + "\"") != std::string::npos;
      ASSERT_TRUE(folded);
      continue;
    }
    most = std::max(most, size);
  }
  EXPECT_TRUE(folded);
  EXPECT_LE(most, std::max<uintmax_t>(kJournalMaxBytes, fs::file_size(d->journalPath())) + kText + 1000)
      << "the log grew for the whole session";
  EXPECT_EQ(ids(journalFile(d->journalPath())), ids(Log(*d)));
}

// A write job stopped halfway without items of its own is one uncertain
// entry about the records its list named: only a certain outcome of the
// same command for the same records (in any order or spelling) settles it;
// outcomes for other records leave it, and its exchanges, past every bound,
// after a restart too.
TEST_F(JournalTest, AnItemlessUncertainOutcomeIsSettledOnlyByTheSameRecords) {
  struct Case {
    std::string command;
    std::string list;       // what the stopped job was about
    std::string sameList;   // the same records, written otherwise
    std::string otherList;  // other records
  };
  const std::vector<Case> cases = {
      {"sendOtherData", R"(["verification-5","vocation-7"])", R"(["vocation-7","verification-5","verification-5"])",
       R"(["verification-5"])"},
      {"updateAddress", R"([5,"7"])", R"(["7",5])", R"([5,8])"},
      {"importSI", R"([11,12])", R"(["12",11,11])", R"([13])"},
  };
  const auto subject = [](const std::string& command, const std::string& list) {
    auto value = json::Parse(R"({"cmd":")" + command + R"(","list":)" + list + "}");
    EXPECT_TRUE(value && value->AsObject());
    return jobSubject(command, *value->AsObject());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string stopped = subject(c.command, c.list);
    EXPECT_EQ(subject(c.command, c.sameList), stopped);
    EXPECT_NE(subject(c.command, c.otherList), stopped);
    EXPECT_EQ(subject("getStaff", c.list), "") << "a job that writes nothing";

    fs::remove_all(root());
    auto d = MakeJournal();
    const auto job = [&](const std::string& op, const std::string& list, bool uncertain,
                         std::vector<FGISExchange> exchanges = {}) {
      Event ev =
          JobEvent(op, uncertain ? "warning" : "success", uncertain ? "Задание остановлено" : "Готово", c.command);
      ev.Uncertain = uncertain;
      ev.Subject = subject(c.command, list);
      ev.Exchanges = std::move(exchanges);
      d->recordBridgeEvent(ev);
    };
    const auto fill = [&] {
      for (int i = 0; i < 210; ++i)
        d->recordBridgeEvent(JobEvent("x" + std::to_string(i), "success", "Готово", "getStaff"));
    };
    const auto kept = [&] {
      const auto log = Log(*d);
      return std::any_of(log.begin(), log.end(), [](const DesktopEntry& e) { return e.ID == "stopped"; });
    };
    job("stopped", c.list, true, {Exchange("/x")});
    job("other", c.otherList, false);
    fill();
    EXPECT_TRUE(kept());
    d.reset();
    d = MakeJournal();
    EXPECT_TRUE(kept());
    auto got = d->GetExchanges("stopped");
    EXPECT_TRUE(got && got->size() == 1u);

    job("same", c.sameList, false);
    fill();
    EXPECT_FALSE(kept());
    EXPECT_TRUE(ExchangeFolder().empty());
  }
}

// A write the disk refuses says, after the journal's own text, the disk's
// state, the profile folder and what to do; any other failure says the
// journal's text alone. A full disk is a real small tmpfs; the kinds a tmpfs
// cannot give come through the fault seam.
TEST_F(JournalTest, ADiskFailureSaysWhichFolderAndWhatToDo) {
  const std::string folder = "\"" + root() + "\"";
  const std::string full = ": на диске не хватает места для " + folder + ". Освободите место на этом диске.";
  {
    SCOPED_TRACE("the kinds of failure");
    const std::vector<std::pair<int, std::string>> codes = {
        {EDQUOT, ": превышена дисковая квота для " + folder +
                     ". Освободите место на этом диске или попросите администратора увеличить квоту."},
        {EROFS, ": диск с " + folder + " доступен только для чтения. Сделайте диск доступным для записи."},
        {EIO, ": ошибка ввода-вывода на диске с " + folder + ". Проверьте диск."},
        {ENOSPC, full},
        {EACCES, ""},
    };
    for (const auto& [code, said] : codes) {
      SCOPED_TRACE(code);
      fs::remove_all(root());
      auto d = MakeJournal();
      d->recordBridgeEvent(ItemEvent("op", 1));
      files::fault::Reset();
      d->recordBridgeEvent(ItemEvent("op", 2));
      const auto steps = files::fault::Steps();
      const auto write = std::find_if(steps.begin(), steps.end(), [](const std::string& s) {
        return s.starts_with("write ") && s.ends_with("/journal.log");
      });
      ASSERT_NE(write, steps.end());
      files::fault::Arm(int(write - steps.begin()) + 1, code);
      d->recordBridgeEvent(ItemEvent("op", 3));
      files::fault::Disarm();
      EXPECT_EQ(d->GetState().JournalError, "Не удалось сохранить локальный журнал" + said);
    }
  }

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  fs::remove_all(root());
  fs::create_directories(root());
  ASSERT_EQ(::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root()};
  auto d = MakeJournal();
  d->recordBridgeEvent(ItemEvent("op", 1));
  // All but 64 KiB of the disk taken: a record of the log fits, a large
  // exchange file does not.
  const std::string filler = root() + "/filler";
  const auto fill = [&](uintmax_t leave) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root().c_str(), &st), 0);
    const uintmax_t room = uintmax_t(st.f_bavail) * st.f_frsize;
    ASSERT_GT(room, leave);
    std::ofstream(filler, std::ios::binary | std::ios::app) << std::string(room - leave, 'f');
  };
  fill(64 << 10);
  d->recordBridgeEvent(ItemEvent("op", 2, {Exchange("/big", "{}", std::string(256 << 10, 'r'))}));
  EXPECT_EQ(d->GetState().JournalError, "Запись добавлена в журнал. Не удалось сохранить обмен с ФГИС" + full);
  fill(0);
  Event large = ItemEvent("op", 3);
  large.Text = std::string(16 << 10, 't');
  d->recordBridgeEvent(large);
  EXPECT_EQ(d->GetState().JournalError, "Не удалось сохранить локальный журнал" + full);
  auto cleared = d->ClearJournal("op:3");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Text(), "Не удалось очистить файл журнала" + full);

  // Room made: the next entry reaches the disk with those before it.
  fs::remove(filler);
  d->recordBridgeEvent(ItemEvent("op", 4));
  EXPECT_EQ(d->GetState().JournalError, "");
  d = MakeJournal();
  EXPECT_EQ(ids(Log(*d)), (std::vector<std::string>{"op:4", "op:3", "op:2", "op:1"}));
}

// An older version's journal.json (the whole array on one line) with one
// byte that breaks its structure half-way, and a log of 100 results after
// it: the entries before the damage and every result of the log are shown,
// at this start and the next, with a batch after them; both files keep
// their bytes in a copy.
TEST_F(JournalTest, ABrokenOldJournalKeepsWhatItHoldsBeforeTheDamageAndTheWholeLog) {
  std::vector<std::string> encoded;
  for (int i = 200; i >= 1; --i) {
    DesktopEntry e;
    e.ID = "old:" + std::to_string(i);
    e.Command = "sendProt";
    e.Text = "Протокол отправлен";
    e.Level = "success";
    encoded.push_back(json::Marshal(e).value());
  }
  std::string old = "[";
  for (size_t i = 0; i < encoded.size(); ++i) old += (i ? "," : "") + encoded[i];
  old += "]\n";
  Put("journal.json", old);
  std::string logged;
  {
    auto d = MakeJournal();
    ASSERT_EQ(Log(*d).size(), 200u);
    for (int i = 1; i <= 100; ++i) d->recordBridgeEvent(ItemEvent("op", i, {Exchange("/p")}));
    ASSERT_EQ(Read(root() + "/journal.json"), old) << "the log carries the results";
    logged = Read(root() + "/journal.log");
  }
  // As a run that ended without its close left them.
  fs::remove(root() + "/journal.log.folded");
  Put("journal.log", logged);
  // "level" of the 101st element (old:100) becomes {level".
  size_t at = 0;
  for (int n = 0; n <= 100; ++n) at = old.find("\"level\"", at + 1);
  std::string broken = old;
  broken[at] = '{';
  Put("journal.json", broken);
  const std::string log = Read(root() + "/journal.log");

  std::vector<std::string> want;
  for (int i = 100; i >= 1; --i) want.push_back("op:" + std::to_string(i));
  for (int i = 200; i > 100; --i) want.push_back("old:" + std::to_string(i));
  const auto trimmed = [](std::vector<std::string> v) {
    v.resize(std::min(v.size(), kJournalEntries));
    return v;
  };
  auto d = MakeJournal();
  EXPECT_EQ(ids(Log(*d)), trimmed(want));
  std::map<std::string, std::string> copies;
  for (const auto& e : fs::directory_iterator(root())) {
    const std::string name = e.path().filename().string();
    if (name.find(".unreadable-") != std::string::npos)
      copies[name.substr(0, name.find(".unreadable-"))] = Read(e.path());
  }
  EXPECT_EQ(copies["journal.json"], broken);
  EXPECT_EQ(copies["journal.log"], log);
  for (int i = 1; i <= 100; ++i) {
    EXPECT_TRUE(fs::exists(exchanges() + "/" + exchangeName("op:" + std::to_string(i)))) << i;
  }
  d->recordBridgeEvent(JobEvent("batch", "info", "Задание запущено"));
  for (int i = 1; i <= 10; ++i) d->recordBridgeEvent(ItemEvent("batch", i));
  d.reset();
  for (int i = 1; i <= 10; ++i) want.insert(want.begin(), "batch:" + std::to_string(i));
  for (int start = 2; start <= 3; ++start) {
    d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), trimmed(want)) << "start " << start;
  }
}

// A journal file the account cannot read costs no result: a log of its own
// with no right to read it, or root's own log in its folder, is moved aside
// and the journal goes on; a log that becomes unreadable while the program
// runs is folded all the same (the program knows what it wrote), and a
// clear goes through. Each start shows what the files hold.
TEST_F(JournalTest, ALogTheAccountCannotReadIsMovedAsideAndTheJournalGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another account";
  struct Case {
    const char* name;
    bool rootsOwn;  // root's 0600 file, not the account's with no rights
  };
  for (const Case c : {Case{"the account's own log, mode 000", false}, Case{"root's 0600 log", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    {
      auto d = MakeJournal();
      d->recordBridgeEvent(ItemEvent("op", 1));
    }
    MakeJournal().reset();  // op:1 folded into journal.json
    {
      auto d = MakeJournal();
      d->recordBridgeEvent(ItemEvent("op", 2));
      Kill(d);
    }
    const std::string log = root() + "/journal.log";
    const std::string bytes = Read(log);
    const auto unreadable = [&] {
      if (c.rootsOwn) {
        (void)::chown(log.c_str(), 0, 0);
        ::chmod(log.c_str(), 0600);
      } else {
        ::chmod(log.c_str(), 0);
      }
    };
    std::string said = asUnprivileged(
        root(), tmp.path(),
        [&]() -> std::string {
          std::string wrong;
          const auto expect = [&](bool ok, const std::string& what) {
            if (!ok) wrong += what + "\n";
          };
          auto d = TryMakeJournal();
          if (!d) return "start: " + d.error().Text();
          expect(ids(Log(**d)) == std::vector<std::string>{"op:1"}, "what journal.json holds is shown");
          const std::string note = (*d)->GetState().JournalNote;
          expect(note.find("Файл journal.log не читается") != std::string::npos, "told: " + note);
          expect(!fs::exists(log), "moved aside");
          (*d)->recordBridgeEvent(ItemEvent("op", 3));
          expect((*d)->GetState().JournalError.empty(), "the journal goes on: " + (*d)->GetState().JournalError);
          d->reset();
          auto again = TryMakeJournal();
          if (!again) return wrong + "restart: " + again.error().Text();
          expect(ids(Log(**again)) == std::vector<std::string>{"op:3", "op:1"}, "read by the next start");
          // The log of this run made unreadable under it: folded all the same.
          (*again)->recordBridgeEvent(ItemEvent("op", 4));
          ::chmod(log.c_str(), 0);
          expect(bool((*again)->ClearJournal("op:4")), "a clear over a log it cannot read");
          (*again)->recordBridgeEvent(ItemEvent("op", 5));
          expect((*again)->GetState().JournalError.empty(), "after the clear: " + (*again)->GetState().JournalError);
          again->reset();
          auto last = TryMakeJournal();
          if (!last) return wrong + "last start: " + last.error().Text();
          expect(ids(Log(**last)) == std::vector<std::string>{"op:5"}, "what the clear left and the next entry");
          return wrong;
        },
        unreadable);
    EXPECT_EQ(said, "");
    // The copy is the log as it was.
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("journal.log.unreadable-")) copies.push_back(Read(e.path()));
    }
    EXPECT_EQ(copies, std::vector<std::string>{bytes});
  }
}

// What a start cannot know is told: a journal.json that is not the one the
// last fold wrote (an older copy put back, or none where one was written),
// and a note file that cannot be read. A start after an ordinary one, or
// after a fold cut short before journal.json changed, tells nothing.
TEST_F(JournalTest, AJournalFromOutsideAndALostNoteAreTold) {
  const std::string json = root() + "/journal.json";
  const std::string mark = root() + "/journal.log.folded";
  std::string older, last, lastMark;  // the genuine state each case starts from
  {
    MakeJournal()->recordBridgeEvent(ItemEvent("op", 1));
    MakeJournal().reset();
    older = Read(json);
    MakeJournal()->recordBridgeEvent(ItemEvent("op", 2));
    MakeJournal().reset();
    last = Read(json);
    lastMark = Read(mark);
  }
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::vector<std::string> shown;
    bool told;
  };
  const std::vector<Case> cases = {
      {"an ordinary restart", [] {}, {"op:2", "op:1"}, false},
      {"a fold cut short before journal.json changed",
       [&] {
         // The record names a journal.json that never landed, and the one
         // there as the one it would have replaced; the log it folded is
         // still there.
         const std::string log = "VLJOURNAL1 " + sha256::Hex(last) + "\n";
         Put("journal.log", log);
         Put("journal.log.folded",
             "VLFOLDED1 " + sha256::Hex(log) + " " + sha256::Hex("x") + " " + sha256::Hex(last) + "\n");
       },
       {"op:2", "op:1"},
       false},
      {"an older journal.json put back", [&] { Put("journal.json", older); }, {"op:1"}, true},
      {"journal.json removed", [&] { fs::remove(json); }, {}, true},
      {"journal.json and the log removed after the first fold",
       [&] {
         fs::remove(json);
         Put("journal.log.folded",
             "VLFOLDED1 " + sha256::Hex("log") + " " + sha256::Hex(last) + " " + sha256::Hex("") + "\n");
       },
       {},
       true},
      {"an older journal.json put back with the log that continued it",
       [&] {
         Put("journal.json", older);
         Put("journal.log", "VLJOURNAL1 " + sha256::Hex(older) + "\n");
       },
       {"op:1"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put("journal.json", last);
    Put("journal.log.folded", lastMark);
    fs::remove(root() + "/journal.note");
    fs::remove(root() + "/journal.log");
    c.lay();
    auto d = MakeJournal();
    EXPECT_EQ(ids(Log(*d)), c.shown);
    const std::string note = d->GetState().JournalNote;
    EXPECT_EQ(!note.empty(), c.told) << note;
    if (c.told) {
      EXPECT_NE(note.find("journal.json"), std::string::npos) << note;
    }
    // Told once: the next start keeps the note (until dismissed) and adds
    // none.
    d = MakeJournal();
    EXPECT_EQ(d->GetState().JournalNote, note);
    ASSERT_TRUE(d->DismissJournalNote());
    d = MakeJournal();
    EXPECT_EQ(d->GetState().JournalNote, "");
    EXPECT_EQ(ids(Log(*d)), c.shown);
  }

  // A note file that cannot be read: moved aside with its bytes, told.
  Put("journal.note", "[{\"text\":\"a note\"");
  auto d = MakeJournal();
  const std::string note = d->GetState().JournalNote;
  EXPECT_NE(note.find("journal.note"), std::string::npos) << note;
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(root())) {
    if (e.path().filename().string().starts_with("journal.note.unreadable-")) copies.push_back(Read(e.path()));
  }
  EXPECT_EQ(copies, std::vector<std::string>{"[{\"text\":\"a note\""});
  d = MakeJournal();
  EXPECT_EQ(d->GetState().JournalNote, note) << "the note about the note stays";
}

// A clear that fails at any step after the note's removal shows what a
// restart shows: the page and the files agree on the note.
TEST_F(JournalTest, AFailedClearAndARestartAgreeOnTheNote) {
  std::string shownNote;
  bool failed = false, cleared = false;  // the clear ran, and failed
  auto fresh = [&] {
    fs::remove_all(root());
    {
      auto d = MakeJournal();
      d->recordBridgeEvent(ItemEvent("op", 1));
      d->recordBridgeEvent(ItemEvent("op", 2));
      Kill(d);
    }
    std::string text = Read(root() + "/journal.log");
    text[text.find('\n') + 40] ^= 1;  // op:1's record damaged: a note
    Put("journal.log", text);
    ASSERT_FALSE(MakeJournal()->GetState().JournalNote.empty());
  };
  auto op = [&] {
    failed = cleared = false;
    auto made = TryMakeJournal();
    if (!made) return false;
    auto clear = (*made)->ClearJournal("op:2");
    shownNote = (*made)->GetState().JournalNote;
    cleared = true;
    failed = !clear;
    return bool(clear);
  };
  veltrin::testing::StepThroughFaults(fresh, op, [&](const veltrin::testing::FaultRun& run) {
    auto d = MakeJournal();
    ASSERT_TRUE(d);
    if (!run.killed && cleared) {
      EXPECT_EQ(d->GetState().JournalNote, shownNote) << run.where << (failed ? " (the clear failed)" : "");
    }
  });
}

// The account may not read journal.json, or may not write the profile
// folder: the note names journal.json and its copy; a clear says the cause,
// the folder and the remedy, and what the page lists after it is what a
// start reads; once the folder is writable again the clear goes through.
TEST_F(JournalTest, ProfileRightsSayWhatToDo) {
  {
    auto d = MakeJournal();
    d->recordBridgeEvent(ItemEvent("op", 1));
  }
  MakeJournal().reset();  // op:1 folded into journal.json
  ::chmod((root() + "/journal.json").c_str(), 0);
  const std::string folder = root();
  std::string said = asUnprivileged(root(), tmp.path(), [&]() -> std::string {
    std::string wrong;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) wrong += what + "\n";
    };
    auto d = TryMakeJournal();
    if (!d) return "start: " + d.error().Text();
    std::string copy;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("journal.json.unreadable-")) copy = e.path().string();
    }
    const std::string note = (*d)->GetState().JournalNote;
    expect(!copy.empty() && note ==
                                "Не удалось прочитать локальный журнал. Файл journal.json не читается (у вашей "
                                "учётной записи нет права на его чтение), прочитано записей: 0. Копия "
                                "файла сохранена: " +
                                    copy + ". " + kNoteRemedyRights,
           "unreadable journal.json: " + note);
    ::chmod(copy.c_str(), 0600);
    expect(Read(copy).find("\"op:1\"") != std::string::npos, "the copy holds the journal");

    (*d)->recordBridgeEvent(ItemEvent("op", 2));
    (*d)->recordBridgeEvent(ItemEvent("op", 3));
    ::chmod(folder.c_str(), 0500);
    auto cleared = (*d)->ClearJournal("op:3");
    const std::string refused = "Не удалось очистить файл журнала: нет прав на запись в папку \"" + folder +
                                "\". Попросите администратора выдать вашей учётной записи права на запись в эту папку.";
    expect(!cleared && cleared.error().Text() == refused, "clear: " + (cleared ? "done" : cleared.error().Text()));
    expect(ids(Log(**d)) == std::vector<std::string>{"op:3", "op:2"}, "listed after the failed clear");
    d->reset();
    auto again = TryMakeJournal();
    if (!again) return wrong + "restart: " + again.error().Text();
    expect(ids(Log(**again)) == std::vector<std::string>{"op:3", "op:2"}, "read by a start after the failed clear");
    expect((*again)->GetState().JournalNote == note, "the note stays");
    ::chmod(folder.c_str(), 0700);
    expect(bool((*again)->ClearJournal("op:3")), "the clear once the folder is writable");
    expect(Log(**again).empty() && (*again)->GetState().JournalNote.empty(), "a clear takes the note with it");
    again->reset();
    auto last = TryMakeJournal();
    if (!last) return wrong + "last start: " + last.error().Text();
    expect(Log(**last).empty() && (*last)->GetState().JournalNote.empty(), "cleared for good");
    return wrong;
  });
  EXPECT_EQ(said, "");
}

TEST_F(JournalTest, BoundJournalMethods) {
  std::shared_ptr<Desktop> d = MakeJournal();
  d->recordBridgeEvent(ItemEvent("op", 5, {Exchange("/a")}));
  shell::Bindings b;
  BindDesktop(b, d);
  const std::string prefix = "veltrin/storage/internal/quillon.Desktop.";
  auto ctx = Context::Background();
  auto call = [&](const std::string& method, const std::string& args) {
    auto r = b.Call(ctx, prefix + method, args);
    return r ? *r : "error: " + r.error().Text();
  };
  const std::string exchanges = call("GetExchanges", R"(["op:5"])");
  EXPECT_TRUE(exchanges.starts_with(R"([{"method":"POST","path":"/a","status":200,"sealedRequest":"VLCLIENT1.)"))
      << exchanges;
  EXPECT_EQ(call("GetExchanges", R"(["op:6"])"), "error: Запись больше не доступна в журнале");
  EXPECT_EQ(call("ExportJournal", "[]"), "error: Выбор файла недоступен");
  EXPECT_EQ(call("ImportJournal", "[]"), "error: Выбор файла недоступен");
  EXPECT_EQ(call("GetArchiveExchanges", R"(["op:5"])"), "error: Запись недоступна в открытом архиве");
  EXPECT_EQ(call("CloseArchive", "[]"), "null");
  for (const auto& [method, args] : std::vector<std::pair<std::string, std::string>>{
           {"GetExchanges", "[]"}, {"GetExchanges", "[5]"}, {"ClearJournal", "[null]"}, {"CloseArchive", "[1]"}}) {
    EXPECT_TRUE(call(method, args).starts_with("error: ")) << method << " " << args;
  }
  EXPECT_EQ(call("DismissJournalNote", "[]"), "null");
  EXPECT_TRUE(call("DismissJournalNote", R"([1])").starts_with("error: "));
  EXPECT_EQ(call("ClearJournal", R"(["op:5"])"), "null");
  EXPECT_TRUE(Log(*d).empty());
}

}  // namespace
}  // namespace veltrin::quillon::testing
