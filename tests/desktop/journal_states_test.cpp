// The journal's files in every state a start can find them, generated: each
// of journal.json and journal.log whole, removed, emptied, swapped for an
// older copy or another profile's, and damaged at every record boundary and
// at sampled bytes inside records (a flipped byte, a cut, a removed range);
// the fold record right, removed, damaged or naming another log. In each,
// the entries the start shows are those a reference reader written apart
// from the program (journal_reference.py: it knows the files' format, not
// this code) says can still be read, each once; every file read short is
// kept byte for byte; and a batch of 10 more results and a restart show
// those 10 over the same entries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "desktop/journal.hpp"
#include "journal_fixture.hpp"
#include "reference_reader.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entryIDs(const std::vector<DesktopEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID);
  return out;
}

// One file's state: its bytes, or none.
using fileState = std::optional<std::string>;

struct journalState {
  std::string kind;  // the row of the table it counts in
  std::string name;
  fileState json, log, mark;
};

// Damage to one file's bytes at record boundaries and sampled places inside
// records: each gives a name and the damaged bytes.
struct damage {
  std::string kind;
  std::string name;
  std::string bytes;
};

std::vector<damage> damaged(const std::string& file, const std::string& text, size_t firstRecord, std::mt19937& rng) {
  std::vector<damage> out;
  const auto add = [&](std::string kind, size_t at, std::string bytes) {
    out.push_back({file + ": " + kind, fmt::format("{} {} at {}", file, kind, at), std::move(bytes)});
  };
  // Every record boundary: the byte that starts a line flipped, the file
  // cut there, the line feed before it taken out (two records become one).
  std::vector<size_t> starts;
  for (size_t at = firstRecord; at < text.size(); at = text.find('\n', at) + 1) {
    starts.push_back(at);
    if (text.find('\n', at) == std::string::npos) break;
  }
  for (size_t at : starts) {
    std::string flipped = text;
    flipped[at] ^= 1;
    add("a flipped byte at a record boundary", at, flipped);
    add("cut at a record boundary", at, text.substr(0, at));
    if (at > 0) add("the line feed before a record removed", at, text.substr(0, at - 1) + text.substr(at));
  }
  // Inside records: a few sampled places in every line.
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t begin = starts[i];
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    if (end <= begin + 2) continue;
    for (int sample = 0; sample < 3; ++sample) {
      const size_t at = std::uniform_int_distribution<size_t>(begin + 1, end - 1)(rng);
      std::string flipped = text;
      flipped[at] ^= 1;
      add("a flipped byte inside a record", at, flipped);
      std::string brace = text;
      brace[at] = '{';
      add("a byte inside a record made a brace", at, brace);
      add("cut inside a record", at, text.substr(0, at));
      const size_t length = std::uniform_int_distribution<size_t>(1, 60)(rng);
      add("a range removed inside a record", at, text.substr(0, at) + text.substr(std::min(at + length, text.size())));
    }
  }
  return out;
}

class JournalStatesTest : public JournalTest {
 protected:
  // Runs a fresh journal through `steps` and returns its files as they are.
  struct files {
    fileState json, log, mark;
    std::map<std::string, std::string> exchanges;
  };
  files Snapshot() {
    files f;
    const auto read = [&](const std::string& name) -> fileState {
      const std::string path = root() + "/" + name;
      if (!fs::exists(path)) return std::nullopt;
      return Read(path);
    };
    f.json = read("journal.json");
    f.log = read("journal.log");
    f.mark = read("journal.log.folded");
    if (fs::exists(exchanges())) {
      for (const auto& e : fs::directory_iterator(exchanges())) {
        f.exchanges[e.path().filename().string()] = Read(e.path().string());
      }
    }
    return f;
  }

  // Results of a run, and the files as they stand before it closes (its
  // close folds the log into journal.json).
  files Results(const std::string& op, int from, int to) {
    auto d = MakeJournal();
    for (int i = from; i <= to; ++i) d->recordBridgeEvent(ItemEvent(op, i, {Exchange("/p" + std::to_string(i))}));
    return Snapshot();
  }

  // Lays out a state in `folder` over the exchanges of `base`.
  static void Lay(const std::string& folder, const journalState& s, const files& base) {
    fs::create_directories(folder + "/exchanges");
    for (const auto& [name, bytes] : base.exchanges) {
      std::ofstream(folder + "/exchanges/" + name, std::ios::binary) << bytes;
    }
    const auto put = [&](const char* name, const fileState& bytes) {
      if (bytes) std::ofstream(folder + "/" + name, std::ios::binary) << *bytes;
    };
    put("journal.json", s.json);
    put("journal.log", s.log);
    put("journal.log.folded", s.mark);
  }

  std::unique_ptr<Desktop> StartIn(const std::string& folder) {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    auto d = newDesktopWithSecrets(folder, std::move(config), newProxySecretStore(store), keys);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }

  // The bytes of every copy a start kept aside of `name`.
  static std::vector<std::string> Copies(const std::string& folder, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(name + ".unreadable-") && fs::is_regular_file(e.path())) {
        out.push_back(Read(e.path().string()));
      }
    }
    return out;
  }
};

TEST_F(JournalStatesTest, EveryResultAFileStillHoldsIsShownOnceInEveryStateOfTheFiles) {
  // The histories the states are made of: op:1-6 folded into journal.json,
  // op:7-10 in the log after it; the same folded once more (journal.json
  // holding all ten, its fold record naming that log); an older journal of
  // op:1-3; another profile's journal; and the log op:1-6 came from.
  fs::remove_all(root());
  Results("op", 1, 3);
  MakeJournal().reset();
  const files older = Snapshot();
  const files firstLog = Results("op", 4, 6);
  MakeJournal().reset();
  const files base = Results("op", 7, 10);
  ASSERT_TRUE(base.json && base.log && base.mark) << "journal.json, a log after it, and the fold record";
  MakeJournal().reset();
  const files folded = Snapshot();
  ASSERT_TRUE(folded.json && !folded.log && folded.mark);
  fs::remove_all(root());
  Results("other", 1, 4);
  MakeJournal().reset();
  const files other = Snapshot();

  std::mt19937 rng(20261217);
  const auto markNaming = [](const std::string& mark, const std::string& logBytes) {
    std::string m = mark;
    m.replace(10, 64, sha256::Hex(logBytes));
    return m;
  };
  std::string damagedMark = *base.mark;
  damagedMark[20] = damagedMark[20] == '0' ? '1' : '0';
  const std::string anotherLogMark = markNaming(*base.mark, "another log\n");

  struct variant {
    std::string kind, name;
    fileState bytes;
  };
  std::vector<variant> jsons = {
      {"journal.json: whole", "journal.json whole", base.json},
      {"journal.json: removed", "journal.json removed", std::nullopt},
      {"journal.json: emptied", "journal.json emptied", std::string()},
      {"journal.json: an older copy", "journal.json an older copy", older.json},
      {"journal.json: another profile's", "journal.json another profile's", other.json},
  };
  {
    // An entry's line repeated.
    const size_t second = base.json->find('\n') + 1;
    const size_t third = base.json->find('\n', second) + 1;
    jsons.push_back(
        {"journal.json: an entry repeated", "journal.json an entry repeated",
         base.json->substr(0, third) + base.json->substr(second, third - second) + base.json->substr(third)});
  }
  for (auto& d : damaged("journal.json", *base.json, 0, rng)) jsons.push_back({d.kind, d.name, d.bytes});
  const size_t logHeader = base.log->find('\n') + 1;
  std::vector<variant> logs = {
      {"journal.log: whole", "journal.log whole", base.log},
      {"journal.log: none", "journal.log none", std::nullopt},
      {"journal.log: emptied", "journal.log emptied", std::string()},
      {"journal.log: another log", "journal.log the one folded before", firstLog.log},
  };
  {
    std::string head = *base.log;
    head[4] ^= 1;
    logs.push_back({"journal.log: first line damaged", "journal.log first line flipped", head});
    logs.push_back({"journal.log: first line damaged", "journal.log first line's line feed removed",
                    base.log->substr(0, logHeader - 1) + base.log->substr(logHeader)});
  }
  {
    // Whole records in other clothes: the last line feed gone, a record
    // copied twice, every line ended by CRLF.
    logs.push_back({"journal.log: the last line feed removed", "journal.log last line feed removed",
                    base.log->substr(0, base.log->size() - 1)});
    const size_t second = base.log->find('\n', logHeader) + 1;
    logs.push_back({"journal.log: a record repeated", "journal.log a record repeated",
                    *base.log + base.log->substr(logHeader, second - logHeader)});
    std::string crlf;
    for (char ch : *base.log) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    logs.push_back({"journal.log: CRLF line ends", "journal.log CRLF", crlf});
  }
  for (auto& d : damaged("journal.log", *base.log, logHeader, rng)) logs.push_back({d.kind, d.name, d.bytes});
  const std::vector<variant> marks = {
      {"fold record right", "fold record right", base.mark},
      {"fold record removed", "fold record removed", std::nullopt},
      {"fold record damaged", "fold record damaged", damagedMark},
      {"fold record naming another log", "fold record naming another log", anotherLogMark},
  };

  std::vector<journalState> states;
  const auto state = [&](const variant& j, const variant& l, const variant& m, std::string kind = "") {
    states.push_back({kind.empty() ? j.kind + " / " + l.kind + " / " + m.kind : kind,
                      j.name + "; " + l.name + "; " + m.name, j.bytes, l.bytes, m.bytes});
  };
  // Every damage of each file beside the other whole and gone, the fold
  // record right and gone.
  for (const auto& j : jsons) {
    for (size_t l : {0, 1}) {
      for (size_t m : {0, 1}) state(j, logs[l], marks[m], j.kind + (l == 0 ? ", with its log" : ", no log"));
    }
  }
  for (const auto& l : logs) {
    for (size_t j : {0, 1}) state(jsons[j], l, marks[0], l.kind + (j == 0 ? "" : ", journal.json removed"));
  }
  // The fold record in each of its states beside the pairings it speaks
  // of: journal.json folded with the log left behind (a crash before the
  // log's removal); journal.json with the log folded before it; an older
  // journal.json put back after the last fold, no log.
  const auto markOf = [&](const variant& m, const fileState& right) {
    return m.name == "fold record right" ? variant{m.kind, m.name, right} : m;
  };
  const variant foldedJson{"journal.json: folded", "journal.json folded", folded.json};
  for (const auto& m : marks) {
    state(foldedJson, logs[0], markOf(m, folded.mark), "folded, the log left behind / " + m.kind);
    state(jsons[0], logs[3], m, "journal.json whole, the log folded before it / " + m.kind);
    state(jsons[3], logs[1], markOf(m, folded.mark), "an older journal.json put back, no log / " + m.kind);
    state(jsons[3], {"", "journal.log of that older journal.json", firstLog.log}, markOf(m, folded.mark),
          "an older journal.json and its log put back / " + m.kind);
  }
  // And pairs of damage drawn at random.
  for (int i = 0; i < 60; ++i) {
    const auto& j = jsons[std::uniform_int_distribution<size_t>(0, jsons.size() - 1)(rng)];
    const auto& l = logs[std::uniform_int_distribution<size_t>(0, logs.size() - 1)(rng)];
    const auto& m = marks[std::uniform_int_distribution<size_t>(0, marks.size() - 1)(rng)];
    state(j, l, m, "both damaged at random");
  }

  struct row {
    size_t states = 0, failed = 0;
    size_t shownMin = SIZE_MAX, shownMax = 0;
    size_t kept = 0;
  };
  std::map<std::string, row> table;
  std::vector<std::string> newest;
  for (int i = 10; i >= 1; --i) newest.push_back("batch:" + std::to_string(i));
  std::vector<std::string> folders;
  for (size_t i = 0; i < states.size(); ++i) {
    folders.push_back(fmt::format("{}/states/{:04}", tmp.path(), i));
    Lay(folders.back(), states[i], base);
  }
  const auto want = readReference(folders);
  ASSERT_EQ(want.size(), states.size());
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  std::vector<int> failed(states.size(), 0);
  for (size_t i = 0; i < states.size(); ++i) {
    const auto& s = states[i];
    SCOPED_TRACE(s.name);
    const int before = failures();
    auto d = StartIn(folders[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(entryIDs(Log(*d)), want[i].shown);
    // A file read short is kept as it was.
    for (const auto& name : want[i].keep) {
      const fileState& original = name == "journal.json" ? s.json : s.log;
      ASSERT_TRUE(original) << name;
      const auto copies = Copies(folders[i], name);
      EXPECT_TRUE(std::find(copies.begin(), copies.end(), *original) != copies.end())
          << name << " is kept byte for byte";
    }
    // The exchanges of every entry shown are there.
    for (const auto& id : want[i].shown) {
      if (id.starts_with("op:")) {
        EXPECT_TRUE(fs::exists(folders[i] + "/exchanges/" + exchangeName(id))) << id << "'s exchanges";
      }
    }
    // A batch of 10 more results.
    d->recordBridgeEvent(JobEvent("batch", "info", "Задание запущено"));
    for (int n = 1; n <= 10; ++n) d->recordBridgeEvent(ItemEvent("batch", n));
    Event finished = JobEvent("batch", "success", "Задание завершено");
    finished.BatchFinished = true;
    d->recordBridgeEvent(finished);
    d.reset();
    failed[i] = failures() - before;
  }
  // The files hold what was shown and the batch, and a restart shows it.
  const auto stored = readReference(folders);
  ASSERT_EQ(stored.size(), states.size());
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i].name);
    const int before = failures();
    std::vector<std::string> after = newest;
    after.insert(after.end(), want[i].shown.begin(), want[i].shown.end());
    EXPECT_EQ(stored[i].shown, after) << "the files hold what was shown and the batch";
    auto d = StartIn(folders[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(entryIDs(Log(*d)), after) << "after the batch and a restart";
    d.reset();
    failed[i] += failures() - before;
    row& r = table[states[i].kind];
    ++r.states;
    r.shownMin = std::min(r.shownMin, want[i].shown.size());
    r.shownMax = std::max(r.shownMax, want[i].shown.size());
    r.kept += want[i].keep.size();
    if (failed[i] != 0) ++r.failed;
  }

  std::string printed = fmt::format("{:<92} | {:>6} | {:>13} | {:>10} | {}\n", "state of the files", "states",
                                    "entries shown", "files kept", "as the reference");
  for (const auto& [kind, r] : table) {
    printed += fmt::format(
        "{:<92} | {:>6} | {:>13} | {:>10} | {}\n", kind, r.states,
        r.shownMin == r.shownMax ? std::to_string(r.shownMin) : fmt::format("{}-{}", r.shownMin, r.shownMax), r.kept,
        r.failed == 0 ? "yes" : fmt::format("no ({} differ)", r.failed));
  }
  std::printf(
      "%zu states, 10 entries before the damage in the files (6 in journal.json, 4 in the log), then a batch "
      "of 10 and a restart in each:\n%s",
      states.size(), printed.c_str());
}

}  // namespace
}  // namespace veltrin::quillon::testing
