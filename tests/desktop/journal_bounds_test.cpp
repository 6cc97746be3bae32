// The journal's bounds (200 entries plus batch tails; 1,000 entries and
// 1 MiB) against what the user must still see: an uncertain outcome and its
// exchanges outlive every bound, a running batch keeps its results, items
// that never started give way first, and a journal read at start (an older
// version's included, of any length) is kept by the same rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "desktop/journal.hpp"
#include "journal_fixture.hpp"
#include "stored_journal.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

size_t count(const std::vector<DesktopEntry>& log, const std::function<bool(const DesktopEntry&)>& pick) {
  return size_t(std::count_if(log.begin(), log.end(), pick));
}

class JournalBounds : public JournalTest {
 protected:
  std::unique_ptr<Desktop> Restart(std::unique_ptr<Desktop>& d) {
    d.reset();
    return MakeJournal();
  }

  // Items of `batch` with ids from..to (inclusive), in one call, as a
  // runner hands a chunk of results on.
  static std::vector<Event> Items(const std::string& batch, int64_t from, int64_t to, const std::string& level,
                                  size_t text = 0) {
    std::vector<Event> out;
    for (int64_t id = from; id <= to; ++id) {
      Event ev = ItemEvent(batch, id);
      ev.Level = level;
      if (text) ev.Text = std::string(text, 'x');
      out.push_back(std::move(ev));
    }
    return out;
  }

  void Finish(Desktop& d, const std::string& batch) {
    Event finished = JobEvent(batch, "success", "");
    finished.BatchFinished = true;
    d.recordBridgeEvent(finished);
  }

  size_t JournalBytes(Desktop& d) { return StoredJournalBytes(fs::path(d.journalPath()).parent_path().string()); }

  void Report(const char* what, Desktop& d) {
    const auto log = Log(d);
    std::printf("%s: %zu entries, %zu bytes (%zu uncertain, %zu not started)\n", what, log.size(), JournalBytes(d),
                count(log, [](const DesktopEntry& e) { return e.Uncertain; }),
                count(log, [](const DesktopEntry& e) { return e.NotStarted; }));
  }
};

// Ten kills mid-batch and their resends left 216 entries, two of them
// uncertain with their exchanges; then a batch of 1,500 ids the laboratory
// does not have. While it runs, every one of its results stays; afterwards
// the bounds take settled entries, oldest first, and never the uncertain
// ones, and a restart reads the same journal.
TEST_F(JournalBounds, UncertainOutcomesOutliveAnOversizeBatch) {
  auto d = MakeJournal();
  for (int round = 0; round < 9; ++round) {
    const std::string batch = "resend" + std::to_string(round);
    d->recordBridgeEvent(JobEvent(batch, "info", "Задание запущено"));
    d->recordBridgeEvents(Items(batch, round * 100 + 1, round * 100 + 23, "success"));
    Finish(*d, batch);
  }
  for (int64_t id : {9001, 9002}) {
    Event unsure = ItemEvent("killed", id, {Exchange("/api/v1/rpi/common/protocols")});
    unsure.Uncertain = true;
    unsure.Level = "warning";
    d->recordBridgeEvent(unsure);
  }
  for (int i = 0; i < 7; ++i) d->recordBridgeEvent(JobEvent("staff" + std::to_string(i), "danger", "Нет связи"));
  ASSERT_EQ(Log(*d).size(), 216u);
  const auto uncertainKept = [&](Desktop& desk) {
    const auto log = Log(desk);
    for (const char* id : {"killed:9001", "killed:9002"}) {
      auto it = std::find_if(log.begin(), log.end(), [&](const DesktopEntry& e) { return e.ID == id; });
      if (it == log.end() || !it->Uncertain) return false;
      auto got = desk.GetExchanges(id);
      if (!got || got->size() != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(uncertainKept(*d));

  d->recordBridgeEvent(JobEvent("big", "info", "Задание запущено"));
  for (int64_t from = 1; from <= 1500; from += 100) {
    d->recordBridgeEvents(Items("big", 100000 + from, 100000 + from + 99, "danger"));
  }
  auto log = Log(*d);
  EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.BatchID == "big"; }), 1500u) << "the running batch";
  EXPECT_TRUE(uncertainKept(*d));
  EXPECT_EQ(log.size(), 1502u);
  Report("a running batch of 1,500", *d);

  Finish(*d, "big");
  d->recordBridgeEvent(JobEvent("after", "success", "Готово", "getStaff"));
  log = Log(*d);
  EXPECT_EQ(log.size(), kJournalMaxEntries);
  EXPECT_EQ(log.front().ID, "after");
  EXPECT_EQ(log[1].ID, "big:101500") << "the newest results stay, the oldest went";
  EXPECT_TRUE(uncertainKept(*d));
  EXPECT_EQ(ExchangeFolder().size(), 2u);
  Report("once it ended", *d);

  d = Restart(d);
  EXPECT_EQ(Log(*d).size(), log.size());
  EXPECT_TRUE(uncertainKept(*d));
  EXPECT_EQ(d->GetState().JournalError, "");
}

// A running batch's results stay past the byte bound; once it has ended,
// the next entry brings the journal back within it, an uncertain entry of
// the batch included.
TEST_F(JournalBounds, ARunningBatchKeepsEveryResultPastTheByteBound) {
  auto d = MakeJournal();
  d->recordBridgeEvent(JobEvent("run", "info", "Задание запущено"));
  auto items = Items("run", 1, 700, "success", 1600);
  items[0].Uncertain = true;
  items[0].Level = "warning";
  items[0].Exchanges = {Exchange("/api/v1/rpi/common/protocols")};
  for (size_t at = 0; at < items.size(); at += 50) {
    d->recordBridgeEvents(
        std::vector<Event>(items.begin() + std::ptrdiff_t(at), items.begin() + std::ptrdiff_t(at + 50)));
  }
  EXPECT_EQ(Log(*d).size(), 700u);
  EXPECT_GT(JournalBytes(*d), kJournalMaxBytes) << "no bound cuts a running batch";
  Report("700 results of 1.6 KB while the batch runs", *d);

  Finish(*d, "run");
  d->recordBridgeEvent(JobEvent("after", "success", "Готово", "getStaff"));
  const auto log = Log(*d);
  EXPECT_LE(JournalBytes(*d), kJournalMaxBytes + 3);
  EXPECT_LT(log.size(), 700u);
  EXPECT_EQ(log.back().ID, "run:1") << "the uncertain result stays";
  EXPECT_EQ(log[log.size() - 2].ID, "run:" + std::to_string(700 - (log.size() - 3)))
      << "the oldest settled results went";
  EXPECT_TRUE(d->GetExchanges("run:1"));
  EXPECT_EQ(ExchangeFolder(), std::vector<std::string>{exchangeName("run:1")});
  Report("after the batch", *d);
}

// During a batch, another tab sends 250 "sendProt" of one id each, all
// refused: the refusals give their places up before any outcome, the
// earlier batch's included, and a restart keeps the same entries.
TEST_F(JournalBounds, RefusalsGiveWayBeforeOutcomesAtTheTwoHundredCut) {
  auto d = MakeJournal();
  d->recordBridgeEvent(JobEvent("earlier", "info", "Задание запущено"));
  auto earlier = Items("earlier", 1, 20, "success");
  earlier[3].Uncertain = true;
  earlier[3].Level = "warning";
  d->recordBridgeEvents(earlier);
  Finish(*d, "earlier");
  d->recordBridgeEvent(JobEvent("run", "info", "Задание запущено"));
  for (int i = 0; i < 250; ++i) {
    if (i % 12 == 0 && i / 12 < 20) d->recordBridgeEvents(Items("run", 100 + i / 12, 100 + i / 12, "success"));
    Event refused = JobEvent(
        "refused" + std::to_string(i), "warning",
        "Не запущено протоколов: 1 (" + std::to_string(500 + i) + "): дождитесь завершения текущего задания Quillon");
    refused.NotStarted = true;
    d->recordBridgeEvent(refused);
  }
  const auto check = [&](Desktop& desk) {
    const auto log = Log(desk);
    EXPECT_EQ(log.size(), kJournalEntries);
    EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.BatchID == "earlier"; }), 20u);
    EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.BatchID == "run"; }), 20u);
    EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.NotStarted; }), 160u);
    EXPECT_EQ(log.front().ID, "refused249");
    EXPECT_EQ(log.back().ID, "earlier:1");
  };
  check(*d);
  Report("250 refusals during a batch", *d);
  d = Restart(d);
  check(*d);
}

// A journal of 200 outcomes: a refusal, though it is the newest entry,
// gives way at once, and no outcome leaves the journal for it.
TEST_F(JournalBounds, ANewestRefusalPushesNoOutcomeOut) {
  auto d = MakeJournal();
  for (int i = 0; i < 200; ++i) d->recordBridgeEvent(JobEvent("done" + std::to_string(i), "success", "Готово"));
  Event refused =
      JobEvent("refused", "warning", "Не запущено протоколов: 1 (7): дождитесь завершения текущего задания Quillon");
  refused.NotStarted = true;
  d->recordBridgeEvent(refused);
  const auto check = [&](Desktop& desk) {
    const auto log = Log(desk);
    ASSERT_EQ(log.size(), kJournalEntries);
    EXPECT_EQ(log.front().ID, "done199");
    EXPECT_EQ(log.back().ID, "done0");
    EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.NotStarted; }), 0u);
  };
  check(*d);
  d = Restart(d);
  check(*d);
}

// An older version's journal: 100,000 items that never started on top of a
// batch's 30 uncertain and 170 finished results. Every element is read; the
// items that never started give way (the newest of them too: the batch's 200
// fill the journal), the batch stays whole, and the file is rewritten so.
TEST_F(JournalBounds, AnOlderJournalIsReadWholeAndKeptByTheSameRule) {
  std::string file = "[";
  for (int64_t id = 100000; id >= 1; --id) {
    DesktopEntry e;
    e.ID = "refused:" + std::to_string(id);
    e.BatchID = "refused";
    e.Command = "sendProt";
    e.ProtocolID = id;
    e.Level = "warning";
    e.Text = "Не запущено: дождитесь завершения текущего задания Quillon";
    e.NotStarted = true;
    file += json::Marshal(e).value() + ",\n";
  }
  for (int64_t id = 200; id >= 1; --id) {
    DesktopEntry e;
    e.ID = "b1:" + std::to_string(id);
    e.BatchID = "b1";
    e.Command = "sendProt";
    e.ProtocolID = id;
    e.Uncertain = id % 6 == 0 && id <= 180;
    e.Level = e.Uncertain ? "warning" : "success";
    e.Text = "Протокол отправлен";
    file += json::Marshal(e).value() + (id > 1 ? ",\n" : "]\n");
  }
  Put("journal.json", file);
  const auto started = std::chrono::steady_clock::now();
  auto d = MakeJournal();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const auto log = Log(*d);
  ASSERT_EQ(log.size(), 200u);
  EXPECT_EQ(log.front().ID, "b1:200") << "no item that never started pushes an outcome out";
  EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.Uncertain; }), 30u);
  EXPECT_EQ(count(log, [](const DesktopEntry& e) { return e.BatchID == "b1"; }), 200u);
  EXPECT_EQ(d->GetState().JournalError, "");
  std::vector<DesktopEntry> rewritten;
  ASSERT_TRUE(json::Unmarshal(Read(d->journalPath()), rewritten));
  EXPECT_EQ(rewritten.size(), 200u);
  std::printf("an older journal of %zu bytes (100,200 entries) read in %lld ms: %zu entries, %zu bytes kept\n",
              file.size(), static_cast<long long>(took.count()), log.size(), fs::file_size(d->journalPath()));
}

// The folder's budget of exchanges keeps an uncertain outcome's exchanges
// first, whatever newer entries bring, and after a restart too; settled
// entries' files share what is left, newest first.
TEST_F(JournalBounds, TheExchangeBudgetKeepsUncertainOutcomesFirst) {
  auto d = MakeJournal();
  const std::string big(12 << 20, 'r');
  Event unsure = ItemEvent("op", 1, {Exchange("/big", "{}", big)});
  unsure.Uncertain = true;
  unsure.Level = "warning";
  d->recordBridgeEvent(unsure);
  for (int64_t id = 2; id <= 4; ++id) d->recordBridgeEvent(ItemEvent("op", id, {Exchange("/big", "{}", big)}));
  // 12 MiB of the uncertain outcome, then the newest that fit: only 4.
  std::vector<std::string> want{exchangeName("op:1"), exchangeName("op:4")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ExchangeFolder(), want);
  d = Restart(d);
  EXPECT_EQ(ExchangeFolder(), want);
  auto got = d->GetExchanges("op:1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
}

// Resends of protocols whose outcome stays unknown: each protocol keeps its
// first uncertain outcome, with its exchanges, and its latest; the repeats
// between them go with their exchanges. A later certain outcome settles a
// protocol's uncertain ones: the bounds may then take them. A restart keeps
// the same entries.
TEST_F(JournalBounds, RepeatedUncertainOutcomesCollapseToTheFirstAndTheLatest) {
  auto d = MakeJournal();
  constexpr int kProtocols = 30;
  const auto round = [&](int r, const std::function<void(Event&)>& outcome) {
    const std::string batch = "round" + std::to_string(r);
    d->recordBridgeEvent(JobEvent(batch, "info", "Задание запущено"));
    std::vector<Event> items;
    for (int64_t id = 1; id <= kProtocols; ++id) {
      Event ev = ItemEvent(batch, id, {Exchange("/api/v1/rpi/common/protocols", "{}", batch)});
      outcome(ev);
      items.push_back(std::move(ev));
    }
    d->recordBridgeEvents(items);
    Finish(*d, batch);
  };
  const auto unknown = [](Event& ev) {
    ev.Uncertain = true;
    ev.Level = "warning";
    ev.Text = "Не удалось сверить черновик ФГИС 5. Повторное создание заблокировано";
  };
  for (int r = 1; r <= 5; ++r) round(r, unknown);

  const auto perProtocol = [](const std::vector<DesktopEntry>& log) {
    std::map<int64_t, std::vector<std::string>> out;  // batch ids, newest first
    for (const auto& e : log) out[e.ProtocolID].push_back(e.BatchID);
    return out;
  };
  const auto check = [&](Desktop& desk) {
    const auto log = Log(desk);
    ASSERT_EQ(log.size(), size_t(2 * kProtocols));
    for (const auto& [id, batches] : perProtocol(log)) {
      EXPECT_EQ(batches, (std::vector<std::string>{"round5", "round1"})) << id;
    }
    auto first = desk.GetExchanges("round1:7");
    ASSERT_TRUE(first) << first.error().Text();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().ResponseBody, "round1");
    EXPECT_EQ(ExchangeFolder().size(), size_t(2 * kProtocols)) << "the repeats' exchanges went";
  };
  check(*d);
  d = Restart(d);
  check(*d);

  // Protocols 1..10 succeed: their uncertain outcomes are settled, and the
  // bounds take them once settled entries fill the journal; the others keep
  // both of theirs.
  round(6, [](Event& ev) {
    if (ev.ProtocolID > 10) ev.ProtocolID += 1000;
  });
  std::vector<Event> filler;
  for (size_t i = 0; i < kJournalMaxEntries; ++i)
    filler.push_back(JobEvent("staff" + std::to_string(i), "success", "Готово", "getStaff"));
  d->recordBridgeEvents(filler);
  const auto settled = [&](Desktop& desk) {
    const auto protocols = perProtocol(Log(desk));
    for (int64_t id = 1; id <= kProtocols; ++id) {
      auto it = protocols.find(id);
      if (id <= 10) {
        EXPECT_TRUE(it == protocols.end() ||
                    std::find(it->second.begin(), it->second.end(), "round1") == it->second.end())
            << id;
      } else {
        ASSERT_NE(it, protocols.end()) << id;
        EXPECT_EQ(it->second, (std::vector<std::string>{"round5", "round1"})) << id;
      }
    }
  };
  settled(*d);
  d = Restart(d);
  settled(*d);
}

// A journal written before the rule, holding 10 uncertain outcomes for each
// of 1,000 protocols (ten resends of one batch): after a start each protocol
// keeps its first and its latest, and the exchanges of the others are gone.
TEST_F(JournalBounds, AStartCollapsesTenUncertainOutcomesOfEachOfAThousandProtocols) {
  constexpr int kRounds = 10;
  constexpr int64_t kProtocols = 1000;
  std::vector<std::string> encoded;
  for (int r = kRounds; r >= 1; --r) {
    for (int64_t id = kProtocols; id >= 1; --id) {
      DesktopEntry e;
      e.BatchID = "r" + std::to_string(r);
      e.ID = e.BatchID + ":" + std::to_string(id);
      e.Command = "sendProt";
      e.Server = "https://lab.example.ru";
      e.ProtocolID = id;
      e.Uncertain = true;
      e.Level = "warning";
      e.Text = "Не удалось сверить черновик ФГИС " + std::to_string(id) + ". Повторное создание заблокировано";
      encoded.push_back(json::Marshal(e).value());
    }
  }
  Put("journal.json", journalFileText(encoded));
  fs::create_directories(exchanges());
  for (int r = 1; r <= kRounds; ++r) {
    Put("exchanges/" + exchangeName("r" + std::to_string(r) + ":1"), R"([{"omitted":1}])");
  }
  auto d = MakeJournal();
  const auto log = Log(*d);
  std::map<int64_t, std::vector<std::string>> batches;
  for (const auto& e : log) batches[e.ProtocolID].push_back(e.BatchID);
  ASSERT_EQ(batches.size(), size_t(kProtocols));
  for (const auto& [id, kept] : batches) {
    ASSERT_EQ(kept, (std::vector<std::string>{"r10", "r1"})) << id;
  }
  std::vector<std::string> want{exchangeName("r1:1"), exchangeName("r10:1")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ExchangeFolder(), want);
  std::vector<DesktopEntry> rewritten;
  ASSERT_TRUE(json::Unmarshal(Read(d->journalPath()), rewritten));
  EXPECT_EQ(rewritten.size(), log.size());
  EXPECT_EQ(d->GetState().JournalError, "");
}

// The rule at append time and the reader at start keep the same entries of
// any journal, both marks (uncertain, not started) and their mix included;
// and whatever they keep honours the rule's promises.
TEST_F(JournalBounds, TheReaderAtStartKeepsWhatTheRuleKeeps) {
  std::mt19937 random(20261217);
  const auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<DesktopEntry> log;
    const size_t n = std::uniform_int_distribution<size_t>(0, 2600)(random);
    const int unstartedPercent = pick(91);
    const int uncertainPercent = round % 4 == 0 ? 60 : pick(10);
    const int protocols = 1 + pick(round % 2 ? 40 : 2000);
    const size_t bigText = round % 3 == 0 ? 3000 : 40;
    for (size_t i = 0; i < n; ++i) {
      DesktopEntry e;
      e.ID = "e" + std::to_string(i);
      e.Server = pick(5) ? "https://a.example.ru" : "https://b.example.ru";
      e.Command = pick(4) ? "sendProt" : (pick(2) ? "publicPro" : "sendOtherData");
      e.Level = "success";
      if (pick(3) != 0) e.BatchID = "b" + std::to_string(pick(13));
      if (e.Command != "sendOtherData") (e.Command == "sendProt" ? e.ProtocolID : e.ExternalID) = 1 + pick(protocols);
      e.NotStarted = pick(100) < unstartedPercent;
      e.Uncertain = pick(100) < uncertainPercent;
      e.Text = std::string(std::uniform_int_distribution<size_t>(1, bigText)(random), 't');
      log.push_back(std::move(e));
    }
    std::vector<std::string> encoded;
    for (const auto& e : log) encoded.push_back(json::Marshal(e).value());
    fs::remove_all(root());
    Put("journal.json", journalFileText(encoded));

    auto kept = log;
    auto keptText = encoded;
    trimJournal(kept, keptText, {});
    auto d = MakeJournal();
    std::vector<std::string> read, expected;
    for (const auto& e : Log(*d)) read.push_back(e.ID);
    for (const auto& e : kept) expected.push_back(e.ID);
    ASSERT_EQ(read, expected);

    // The promises, from a plain reading of the rule. An item that never
    // started is no outcome, whatever else it says. Per protocol and
    // operation, the uncertain outcomes newer than its newest certain one
    // are open: the first and the latest of them stay, the others go.
    std::set<std::string> stays(expected.begin(), expected.end());
    std::map<std::string, std::vector<size_t>> open;  // newest first
    std::set<std::string> settledKeys;
    std::map<std::string, size_t> keptOpen;
    for (size_t i = 0; i < log.size(); ++i) {
      const DesktopEntry& e = log[i];
      if (e.NotStarted) continue;
      const std::string key =
          e.Server + "|" + e.Command + "|" + std::to_string(e.ProtocolID) + "|" + std::to_string(e.ExternalID);
      if (!e.Uncertain) {
        settledKeys.insert(key);
      } else if (!settledKeys.contains(key)) {
        open[key].push_back(i);
        keptOpen[key] += stays.contains(e.ID);
      }
    }
    // The newest entry stays, unless it never started.
    std::set<size_t> mustStay, repeats;
    if (!log.empty() && !log[0].NotStarted) mustStay.insert(0);
    for (const auto& [key, at] : open) {
      mustStay.insert(at.front());
      mustStay.insert(at.back());
      for (size_t k = 1; k + 1 < at.size(); ++k) repeats.insert(at[k]);
      EXPECT_LE(keptOpen[key], 2u) << key;
    }
    size_t bytes = 0;
    for (const auto& t : keptText) bytes += t.size() + 1;
    bool settledGone = false, unstartedKept = false, onlyMustStay = true;
    std::optional<size_t> firstGone[2];
    for (size_t i = 0; i < log.size(); ++i) {
      const bool kept = stays.contains(log[i].ID);
      if (mustStay.contains(i)) {
        EXPECT_TRUE(kept) << log[i].ID;
        continue;
      }
      if (repeats.contains(i)) {
        EXPECT_FALSE(kept) << log[i].ID << " repeats an open uncertain outcome";
        continue;
      }
      const int kind = log[i].NotStarted ? 0 : 1;
      if (!kept) {
        if (!firstGone[kind]) firstGone[kind] = i;
        if (kind == 1) settledGone = true;
      } else {
        EXPECT_FALSE(firstGone[kind]) << log[i].ID << " kept though a newer one of its kind went";
        if (kind == 0) unstartedKept = true;
        onlyMustStay = false;
      }
    }
    EXPECT_FALSE(settledGone && unstartedKept);
    if (!onlyMustStay) {
      EXPECT_LE(kept.size(), kJournalMaxEntries);
      EXPECT_LE(bytes, kJournalMaxBytes);
    }
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
