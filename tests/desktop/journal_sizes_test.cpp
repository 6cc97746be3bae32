// What the journal writes, it reads back, and nothing leaves it unsaid:
// every text a peer gives an entry, from nothing to 4 MiB, alone and after
// 200 results, is held as an entry may hold it (the whole text in the
// entry's exchanges) and read back by two restarts and by the reference
// reader; a result only the bounds drop is told; a run's close leaves what
// it showed in journal.json whatever became of its log; and every whole
// entry of a damaged journal.json is read, whatever the file's layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "desktop/journal.hpp"
#include "desktop/journal_entry.hpp"
#include "journal_fixture.hpp"
#include "reference_reader.hpp"
#include "unprivileged.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> shownIDs(const std::vector<DesktopEntry>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) out.push_back(e.ID);
  return out;
}

// A peer's text of exactly `size` bytes: Cyrillic, characters the encoder
// escapes, a control character, then ASCII to make up the size.
std::string peerText(size_t size) {
  static const std::string unit = "Отказ лаборатории: <протокол> & \"номер\"\x01\t\\ ";
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  out.append(size - out.size(), 'x');
  return out;
}

class JournalSizes : public JournalTest {
 protected:
  std::unique_ptr<Desktop> StartIn(const std::string& folder) {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    auto d = newDesktopWithSecrets(folder, std::move(config), newProxySecretStore(store), keys);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }
};

// A text a peer gives an entry, and how it reaches the event.
struct peerField {
  const char* name;
  bool item;  // a protocol's result; else a job's summary
  std::function<void(Event&, const std::string&)> set;
};

TEST_F(JournalSizes, EveryPeerTextOfEverySizeIsReadBackWithItsWholeText) {
  const std::vector<peerField> fields = {
      {"laboratory refusal (summary text)", false, [](Event& ev, const std::string& t) { ev.Text = t; }},
      {"FGIS caption (result text)", true, [](Event& ev, const std::string& t) { ev.Text = t; }},
      {"protocol number", true, [](Event& ev, const std::string& t) { ev.ProtocolNumber = t; }},
      {"operation id", false, [](Event& ev, const std::string& t) { ev.OperationID = t; }},
      {"laboratory name", true, [](Event& ev, const std::string& t) { ev.Lab = t; }},
      {"instrument name", true, [](Event& ev, const std::string& t) { ev.EquipmentName = t; }},
      {"FGIS request id", true,
       [](Event& ev, const std::string& t) {
         ev.Technical = RequestTechnical{};
         ev.Technical->RequestID = t;
       }},
  };
  const std::vector<size_t> sizes = {0, 1, 5000, 6000, 65536, (1u << 20) - 1, 1u << 20, 1200000, 4u << 20};

  // 200 results, each with its exchanges, as a template folder.
  const std::string results = tmp.path() + "/results";
  std::vector<std::string> resultIDs;  // newest first
  {
    auto d = StartIn(results);
    for (int i = 1; i <= 200; ++i) {
      Event ev = JobEvent("r" + std::to_string(i), "success", "Готово", "getStaff");
      ev.Exchanges = {Exchange("/r" + std::to_string(i))};
      d->recordBridgeEvent(ev);
      resultIDs.insert(resultIDs.begin(), ev.OperationID);
    }
  }

  struct runCase {
    const peerField* field;
    size_t size;
    bool after;  // after the 200 results
    std::string folder;
    std::vector<std::string> want;  // ids, newest first
    std::string id;                 // the new entry's, "" when the event adds none
    bool shortened = false;
    size_t entryBytes = 0;
    int failures = 0;
  };
  std::vector<runCase> cases;
  for (const auto& f : fields) {
    for (size_t size : sizes) {
      for (bool after : {false, true}) cases.push_back({&f, size, after, "", {}, ""});
    }
  }
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  // Every entry shown has its exchanges (the results' and the new one's),
  // and the new one's whole text is among them.
  const auto check = [&](Desktop& d, runCase& c, const std::string& text, const char* when) {
    SCOPED_TRACE(when);
    const auto state = d.GetState();
    EXPECT_EQ(shownIDs(state.Journal), c.want);
    EXPECT_EQ(state.JournalNote, "") << "nothing left unsaid";
    EXPECT_EQ(state.JournalError, "");
    for (const auto& e : state.Journal) {
      auto got = d.GetExchanges(e.ID);
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_FALSE(got->empty()) << e.ID.substr(0, 40) << "'s exchanges";
      DesktopEntry stored = e;
      stored.StaffIssues.clear();
      EXPECT_LE(json::Marshal(stored)->size(), kJournalEntryMaxBytes);
      if (e.ID != c.id) continue;
      c.entryBytes = json::Marshal(stored)->size();
      c.shortened = got->size() > 1;
      if (c.shortened) {
        EXPECT_NE(got->back().ResponseBody.find(text), std::string::npos) << "the whole text is kept";
      }
    }
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(fmt::format("{}, {} bytes{}", c.field->name, c.size, c.after ? ", after 200 results" : ""));
    const int before = failures();
    c.folder = fmt::format("{}/sizes/{:03}", tmp.path(), i);
    fs::create_directories(c.folder);
    if (c.after) fs::copy(results, c.folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string text = peerText(c.size);
    Event ev =
        c.field->item ? ItemEvent("batch", 21, {Exchange("/p21")}) : JobEvent("job", "danger", "Отказ", "sendProt");
    if (!c.field->item) ev.Exchanges = {Exchange("/job")};
    c.field->set(ev, text);
    if (!ev.OperationID.empty() && !ev.Text.empty()) {
      c.id = fitJournalID(c.field->item ? ev.OperationID + ":21" : ev.OperationID);
      c.want.push_back(c.id);
    }
    if (c.after) c.want.insert(c.want.end(), resultIDs.begin(), resultIDs.begin() + (c.id.empty() ? 200 : 199));
    auto d = StartIn(c.folder);
    ASSERT_TRUE(d);
    d->recordBridgeEvent(ev);
    check(*d, c, text, "in the session");
    d.reset();
    for (const char* when : {"the first restart", "the second restart"}) {
      d = StartIn(c.folder);
      ASSERT_TRUE(d);
      check(*d, c, text, when);
      d.reset();
    }
    c.failures = failures() - before;
  }
  std::vector<std::string> folders;
  for (const auto& c : cases) folders.push_back(c.folder);
  const auto reference = readReference(folders);
  ASSERT_EQ(reference.size(), cases.size());
  std::map<std::string, std::map<size_t, std::string>> table;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(fmt::format("{}, {} bytes{}", c.field->name, c.size, c.after ? ", after 200 results" : ""));
    EXPECT_EQ(reference[i].shown, c.want) << "the reference reader reads what was written";
    EXPECT_TRUE(reference[i].keep.empty());
    if (reference[i].shown != c.want) ++c.failures;
    auto& cell = table[c.field->name][c.size];
    const std::string says =
        c.id.empty() ? "no entry" : fmt::format("{} B{}", c.entryBytes, c.shortened ? ", whole in exchanges" : "");
    cell += fmt::format("{}{}{}", cell.empty() ? "" : " | ", says, c.failures ? " FAILED" : "");
  }
  std::string printed = fmt::format("{:<36} {:>8}  {}\n", "peer text", "bytes", "entry (alone | after 200 results)");
  for (const auto& f : fields) {
    for (size_t size : sizes) printed += fmt::format("{:<36} {:>8}  {}\n", f.name, size, table[f.name][size]);
  }
  std::printf("every case: shown in the session, after two restarts and by the reference reader\n%s", printed.c_str());
}

// An open uncertain outcome older than the newest 200 results, each as long
// as an entry may be: the byte bound drops the oldest settled result, which
// the 200 entries would keep, and the journal says so, over a restart too.
TEST_F(JournalSizes, AResultOnlyTheBoundDropsIsTold) {
  auto d = MakeJournal();
  Event unsure = ItemEvent("killed", 1, {Exchange("/p")});
  unsure.Uncertain = true;
  unsure.Level = "warning";
  unsure.Text = std::string(6000, 'u');
  d->recordBridgeEvent(unsure);
  for (int i = 1; i <= 200; ++i) {
    Event ev = JobEvent("r" + std::to_string(i), "success", std::string(6000, 't'), "getStaff");
    d->recordBridgeEvent(ev);
  }
  const auto check = [&](Desktop& desk) {
    const auto state = desk.GetState();
    ASSERT_EQ(state.Journal.size(), 200u);
    EXPECT_EQ(state.Journal.back().ID, "killed:1") << "the uncertain outcome stays";
    EXPECT_EQ(state.Journal[state.Journal.size() - 2].ID, "r2") << "r1 went";
    EXPECT_EQ(state.JournalNote,
              "Журнал превысил свой предельный размер, и из него удалены результаты, которые он обычно хранит: 1, "
              "вместе с их обменом с ФГИС. Проверьте результаты этих операций в ФГИС или на сервере лаборатории и "
              "закройте это сообщение. Чтобы такого не случалось, выгрузите журнал в архив и очистите его");
  };
  check(*d);
  d.reset();
  d = MakeJournal();
  check(*d);
  const auto reference = readReference({root()});
  ASSERT_EQ(reference.size(), 1u);
  EXPECT_EQ(reference[0].shown, shownIDs(Log(*d)));
  ASSERT_TRUE(d->DismissJournalNote());
  d.reset();
  EXPECT_EQ(MakeJournal()->GetState().JournalNote, "");
}

// A run's close folds its log: 10 results, the log made unreadable,
// removed, replaced or emptied under the run, 10 more; both restarts show
// the 20 the run showed, with no note. Run as an account that may not read
// what it may not (an unprivileged one when the test runs as root).
TEST_F(JournalSizes, TheCloseKeepsWhatTheSessionShowedWhateverBecameOfItsLog) {
  struct way {
    const char* name;
    std::function<void(const std::string& log)> spoil;
  };
  const std::vector<way> ways = {
      {"made unreadable", [](const std::string& log) { ::chmod(log.c_str(), 0); }},
      {"removed", [](const std::string& log) { fs::remove(log); }},
      {"replaced by another file",
       [](const std::string& log) {
         std::ofstream(log + ".other", std::ios::binary) << "VLJOURNAL1 another\n";
         fs::rename(log + ".other", log);
       }},
      {"emptied in place", [](const std::string& log) { std::ofstream(log, std::ios::binary | std::ios::trunc); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    fs::remove_all(root());
    fs::create_directories(root());
    const std::string log = root() + "/journal.log";
    const std::string said = asUnprivileged(root(), tmp.path(), [&]() -> std::string {
      std::string wrong;
      const auto expect = [&](bool ok, const std::string& what) {
        if (!ok) wrong += what + "\n";
      };
      std::vector<std::string> want;
      {
        auto d = TryMakeJournal();
        if (!d) return "start: " + d.error().Text();
        for (int i = 1; i <= 20; ++i) {
          if (i == 11) {
            expect(fs::exists(log), "the session keeps a log");
            w.spoil(log);
          }
          (*d)->recordBridgeEvent(ItemEvent("op", i, {Exchange("/p")}));
          want.insert(want.begin(), "op:" + std::to_string(i));
        }
        expect(shownIDs(Log(**d)) == want, "the session shows 20");
        expect((*d)->GetState().JournalError.empty(), "no error: " + (*d)->GetState().JournalError);
      }
      for (int start = 1; start <= 2; ++start) {
        auto d = TryMakeJournal();
        if (!d) return wrong + "restart: " + d.error().Text();
        const auto shown = shownIDs(Log(**d));
        expect(shown == want, fmt::format("restart {} shows {} entries", start, shown.size()));
        expect((*d)->GetState().JournalNote.empty(), "no note: " + (*d)->GetState().JournalNote);
        for (const auto& id : want) {
          auto got = (*d)->GetExchanges(id);
          expect(got && got->size() == 1, id + "'s exchanges");
        }
      }
      return wrong;
    });
    EXPECT_EQ(said, "");
  }
}

// A damaged journal.json in each layout a version wrote (an entry a line,
// the whole array on one line, pretty-printed): every entry still whole is
// read, after the damage too, as the reference reader reads it; the file is
// kept aside and the note says what to do. An entry without an id is damage,
// told alike. A log whose first line is a record (the header taken out, or
// the lines reordered) gives that record.
TEST_F(JournalSizes, EveryWholeEntryOfEveryLayoutIsRead) {
  std::vector<DesktopEntry> entries;  // newest first
  for (int i = 29; i >= 1; --i) {
    DesktopEntry e;
    e.ID = "op:" + std::to_string(i);
    e.Command = "sendProt";
    e.Text = "Протокол отправлен, {скобки} и [квадратные], \"кавычки\"";
    e.Level = "success";
    e.ProtocolID = i;
    e.Technical = RequestTechnical{.Method = "POST", .Path = "/api/" + std::to_string(i)};
    entries.push_back(e);
  }
  std::vector<std::string> encoded;
  for (const auto& e : entries) encoded.push_back(json::Marshal(e).value());
  std::string oneLine = "[";
  for (size_t i = 0; i < encoded.size(); ++i) oneLine += (i ? "," : "") + encoded[i];
  oneLine += "]\n";
  json::EncodeOptions indent;
  indent.indent = true;
  indent.trailingNewline = true;
  const std::string pretty = json::Encode(json::ToValue(entries).value(), indent);
  const std::map<std::string, std::string> layouts = {
      {"an entry a line", journalFileText(encoded)}, {"one line", oneLine}, {"pretty-printed", pretty}};

  // op:15's text, in each layout.
  const auto at15 = [](const std::string& file, std::string_view what) {
    const size_t entry = file.find("\"op:15\"");
    return file.find(what, entry);
  };
  struct damage {
    const char* name;
    std::function<std::string(std::string)> apply;
    std::vector<std::string> lost;
  };
  const std::vector<damage> damages = {
      {"a brace in op:15's member name",
       [&](std::string f) {
         f[at15(f, "\"level\"")] = '{';
         return f;
       },
       {"op:15"}},
      {"op:15's closing quote of its text removed",
       [&](std::string f) {
         const size_t text = at15(f, "\"text\"");
         f.erase(f.find("кавычки", text) + std::string("кавычки").size() + 2, 1);
         return f;
       },
       {"op:15"}},
      {"op:15 and the rest cut off, then the last 10 entries put back",
       [&](std::string f) {
         const size_t entry = f.rfind('{', f.find("\"op:15\""));
         const size_t ten = f.rfind('{', f.find("\"op:10\""));
         return f.substr(0, entry + 20) + "\n" + f.substr(ten);
       },
       {"op:15", "op:14", "op:13", "op:12", "op:11"}},
      {"op:15 without its id",
       [&](std::string f) {
         const size_t at = f.find("\"op:15\"");
         const size_t member = f.rfind("\"id\"", at);
         const size_t end = f.find(',', at);
         return f.erase(member, end + 1 - member);
       },
       {"op:15"}},
  };
  std::vector<std::string> folders;
  struct row {
    std::string name;
    std::vector<std::string> want;
    std::string bytes;
  };
  std::vector<row> rows;
  for (const auto& [layout, file] : layouts) {
    for (const auto& dmg : damages) {
      row r{fmt::format("{}: {}", layout, dmg.name), {}, dmg.apply(file)};
      for (const auto& e : entries) {
        if (std::find(dmg.lost.begin(), dmg.lost.end(), e.ID) == dmg.lost.end()) r.want.push_back(e.ID);
      }
      rows.push_back(std::move(r));
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    folders.push_back(fmt::format("{}/layouts/{:02}", tmp.path(), i));
    fs::create_directories(folders.back());
    std::ofstream(folders.back() + "/journal.json", std::ios::binary) << rows[i].bytes;
  }
  const auto reference = readReference(folders);
  ASSERT_EQ(reference.size(), rows.size());
  std::string printed = fmt::format("{:<80} {:>8} {:>10} {}\n", "journal.json", "shown", "reference", "told");
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(reference[i].shown, rows[i].want);
    EXPECT_EQ(reference[i].keep, std::vector<std::string>{"journal.json"});
    auto d = StartIn(folders[i]);
    ASSERT_TRUE(d);
    const auto shown = shownIDs(Log(*d));
    EXPECT_EQ(shown, rows[i].want);
    std::string copy;
    for (const auto& e : fs::directory_iterator(folders[i])) {
      if (e.path().filename().string().starts_with("journal.json.unreadable-")) copy = e.path().string();
    }
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(Read(copy), rows[i].bytes) << "kept as it was";
    const std::string note = fmt::format(
        "Не удалось прочитать локальный журнал. Файл journal.json повреждён, прочитано записей: {}, остальные не "
        "читаются. Копия файла сохранена: {}. {}",
        rows[i].want.size(), copy, kNoteRemedy);
    EXPECT_EQ(d->GetState().JournalNote, note);
    d.reset();
    d = StartIn(folders[i]);
    EXPECT_EQ(shownIDs(Log(*d)), rows[i].want) << "the restart";
    EXPECT_EQ(d->GetState().JournalNote, note) << "told until dismissed";
    printed += fmt::format("{:<80} {:>8} {:>10} {}\n", rows[i].name, shown.size(), reference[i].shown.size(),
                           d->GetState().JournalNote == note ? "yes, copy kept" : "NO");
  }
  std::printf("29 entries, damaged:\n%s", printed.c_str());

  // The log's first line is a record.
  struct logCase {
    const char* name;
    std::function<std::string(const std::string& log)> apply;
  };
  const std::vector<logCase> logCases = {
      {"the header taken out", [](const std::string& log) { return log.substr(log.find('\n') + 1); }},
      {"the header and the first record swapped",
       [](const std::string& log) {
         const size_t first = log.find('\n') + 1;
         const size_t second = log.find('\n', first) + 1;
         return log.substr(first, second - first) + log.substr(0, first) + log.substr(second);
       }},
  };
  for (const auto& c : logCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    MakeJournal()->recordBridgeEvent(ItemEvent("op", 1));
    auto d = MakeJournal();
    d->recordBridgeEvent(ItemEvent("op", 2, {Exchange("/p2")}));
    d->recordBridgeEvent(ItemEvent("op", 3, {Exchange("/p3")}));
    Kill(d);
    Put("journal.log", c.apply(Read(root() + "/journal.log")));
    const auto want = std::vector<std::string>{"op:3", "op:2", "op:1"};
    const auto ref = readReference({root()});
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(ref[0].shown, want);
    d = MakeJournal();
    EXPECT_EQ(shownIDs(Log(*d)), want);
    EXPECT_TRUE(d->GetExchanges("op:2") && d->GetExchanges("op:2")->size() == 1);
    EXPECT_NE(d->GetState().JournalNote.find("Первая строка файла journal.log повреждена"), std::string::npos);
    d.reset();
    EXPECT_EQ(shownIDs(Log(*MakeJournal())), want) << "the restart";
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
