// The real quillon executable reads at start the journal an older version
// left: 100,000 items that never started on top of a batch's 30 uncertain
// and 170 finished results, with the uncertain results' FGIS exchanges.
// Every element is read; what the user must check in FGIS stays, with its
// exchanges, through the start, a new batch and a kill -9.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "endtoend/quillon_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// What the note of a journal file read short tells the user to do.
const std::string kNoteRemedy =
    "Всё, что удалось прочитать, показано в журнале. Результаты, которых в нём не хватает, проверьте в ФГИС или на "
    "сервере лаборатории; копию можно передать в техническую поддержку. Затем закройте это сообщение";

class QuillonJournal : public QuillonProcess {
 protected:
  std::filesystem::path Folder() const { return dir_.path() / "profile" / "VeltrinQuillon"; }
  std::filesystem::path ExchangeFile(const std::string& id) const {
    return Folder() / "exchanges" / (sha256::Hex(id) + ".json");
  }
  static size_t Count(const std::vector<json::Value>& entries, const char* key) {
    return size_t(
        std::count_if(entries.begin(), entries.end(), [&](const json::Value& e) { return TrueOf(Member(e, key)); }));
  }
  static size_t OfBatch(const std::vector<json::Value>& entries, const std::string& batch) {
    return size_t(std::count_if(entries.begin(), entries.end(),
                                [&](const json::Value& e) { return TextOf(Member(e, "batchId")) == batch; }));
  }
  // Every uncertain entry of the batch "b1" is in `entries` with its stored exchanges.
  bool UncertainKept(const std::vector<json::Value>& entries) const {
    size_t found = 0;
    for (const auto& e : entries) {
      if (!TrueOf(Member(e, "uncertain"))) continue;
      std::ifstream in(ExchangeFile(TextOf(Member(e, "id"))));
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("VLCLIENT1.") == std::string::npos) return false;
      ++found;
    }
    return found == 30;
  }
  // The executable itself: the child of the bus session the test started.
  pid_t Executable() const {
    const auto exe = std::filesystem::canonical(VELTRIN_QUILLON_EXE);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkErr;
      if (std::filesystem::read_symlink(e.path() / "exe", linkErr) != exe) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      std::istringstream fields(line.substr(line.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == child_->Pid()) return pid_t(std::stol(name));
    }
    return 0;
  }
};

TEST_F(QuillonJournal, AnOlderJournalIsReadWholeAtStartAndKeepsItsUncertainOutcomes) {
  std::filesystem::create_directories(Folder() / "exchanges");
  {
    std::ofstream out(Folder() / "journal.json");
    out << "[";
    for (int64_t id = 100000; id >= 1; --id) {
      out << R"({"id":"refused:)" << id << R"(","command":"sendProt","server":"","lab":"",)"
          << R"("text":"Не запущено: дождитесь завершения текущего задания Quillon","level":"warning",)"
          << R"("progress":null,"updatedAt":"2026-12-01T10:00:00+03:00","batchId":"refused","protocolId":)" << id
          << R"(,"notStarted":true},)"
          << "\n";
    }
    for (int64_t id = 200; id >= 1; --id) {
      const bool uncertain = id % 6 == 0 && id <= 180;
      out << R"({"fgisRequested":)" << (uncertain ? "true" : "false") << R"(,"id":"b1:)" << id
          << R"(","command":"sendProt","server":"","lab":"","text":"Протокол отправлен","level":")"
          << (uncertain ? "warning" : "success")
          << R"(","progress":null,"updatedAt":"2026-12-01T09:00:00+03:00","batchId":"b1","protocolId":)" << id
          << (uncertain ? R"(,"uncertain":true)" : "") << "}" << (id > 1 ? ",\n" : "]\n");
      if (uncertain) {
        std::ofstream(ExchangeFile("b1:" + std::to_string(id)))
            << R"([{"method":"POST","path":"/api/v1/rpi/common/protocols","requestBody":"{}","responseBody":""}])";
      }
    }
  }
  const auto bytes = std::filesystem::file_size(Folder() / "journal.json");

  Start();
  ASSERT_FALSE(HasFatalFailure());
  auto entries = Journal();
  ASSERT_EQ(entries.size(), 200u) << ErrorLog();
  EXPECT_EQ(TextOf(Member(entries.front(), "id")), "b1:200") << "no item that never started pushes an outcome out";
  EXPECT_EQ(OfBatch(entries, "b1"), 200u);
  EXPECT_EQ(Count(entries, "uncertain"), 30u);
  EXPECT_TRUE(UncertainKept(entries));
  std::printf("an older journal of %ju bytes (100,200 entries) read at start: %zu entries, %ju bytes, %zu uncertain\n",
              uintmax_t(bytes), entries.size(), uintmax_t(std::filesystem::file_size(Folder() / "journal.json")),
              Count(entries, "uncertain"));

  // A new batch: its results join, the uncertain outcomes stay.
  std::vector<int64_t> ids;
  for (int64_t id = 501; id <= 503; ++id) {
    ids.push_back(id);
    lab_.AddProtocol({.id = id,
                      .number = "П-" + std::to_string(id),
                      .package = Package("П-" + std::to_string(id)),
                      .scan = "%PDF-1.4 scan of " + std::to_string(id)});
  }
  std::map<int64_t, json::Value> results;
  ASSERT_TRUE(RunBatch(ids, nullptr, results));
  ASSERT_TRUE(Eventually([&] { return Journal().size() == 203; }, "the batch's results in the journal", 30s));
  entries = Journal();
  EXPECT_EQ(Count(entries, "notStarted"), 0u);
  EXPECT_EQ(OfBatch(entries, "b1"), 200u);
  EXPECT_TRUE(UncertainKept(entries));

  Kill();
  ASSERT_FALSE(HasFatalFailure());
  Start();
  ASSERT_FALSE(HasFatalFailure());
  const auto again = Journal();
  EXPECT_EQ(again.size(), 203u);
  EXPECT_TRUE(UncertainKept(again));
}

// A damaged journal.log (a record in its middle changed) met by the real
// executable, ended by SIGKILL or SIGTERM as each file its start writes
// appears (the note, the copy, the fold's record, the log's removal) or
// once it runs: the next start still has exactly one note, naming a copy
// that holds the log as it was, and the journal holds every record that
// could be read, each once.
TEST_F(QuillonJournal, TheDamageNoteOutlivesAnEndAtEveryFileTheStartWrites) {
  const auto folder = Folder();
  const std::string settings = files::ReadFile((folder / "settings.json").string(), 1 << 20).value_or("");
  const auto entry = [](int64_t id) {
    return R"({"id":"op:)" + std::to_string(id) +
           R"(","command":"sendProt","server":"","lab":"","text":"Протокол отправлен","level":"success",)"
           R"("progress":null,"updatedAt":"2026-12-01T09:00:00+03:00","batchId":"op","protocolId":)" +
           std::to_string(id) + "}";
  };
  const std::string base = "[" + entry(1) + "]\n";
  std::string log = "VLJOURNAL1 " + sha256::Hex(base) + "\n";
  for (int64_t id = 100; id <= 103; ++id) {
    const std::string record = R"({"add":[)" + entry(id) + R"(],"drop":[]})";
    std::string digest = sha256::Hex(record).substr(0, 16);
    if (id == 101) digest[3] = digest[3] == '0' ? '1' : '0';  // damaged after it was written
    log += digest + " " + record + "\n";
  }
  const std::vector<std::string> want = {"op:103", "op:102", "op:100", "op:1"};

  const auto has = [&](const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  };
  struct Moment {
    const char* name;
    std::function<bool()> reached;
  };
  const std::vector<Moment> moments = {
      {"the note written", [&] { return has("journal.note"); }},
      {"the copy made", [&] { return has("journal.log.unreadable-"); }},
      {"the fold recorded", [&] { return has("journal.log.folded"); }},
      {"the log removed",
       [&] { return has("journal.log.folded") && !std::filesystem::exists(folder / "journal.log"); }},
      {"the bridge accepting", [&] { return !PortFree(port_); }},
  };

  int trials = 0;
  for (const auto& moment : moments) {
    for (const int sig : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(std::string(sig == SIGKILL ? "SIGKILL" : "SIGTERM") + " once " + moment.name);
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "settings.json", std::ios::binary) << settings;
      std::ofstream(folder / "journal.json", std::ios::binary) << base;
      std::ofstream(folder / "journal.log", std::ios::binary) << log;

      Launch();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(Eventually(moment.reached, moment.name, 90s, 0ms)) << ErrorLog();
      if (sig == SIGKILL) {
        (void)child_->Kill();
      } else {
        pid_t pid = 0;
        ASSERT_TRUE(Eventually([&] { return (pid = Executable()) != 0; }, "the executable's process", 30s, 1ms));
        ::kill(pid, SIGTERM);
        if (!child_->WaitFor(30s)) (void)child_->Kill();
      }
      ASSERT_TRUE(child_->WaitFor(30s));
      child_.reset();
      ASSERT_TRUE(Eventually([&] { return PortFree(port_); }, "the ended process to let go of the port", 60s, 20ms));
      ++trials;

      // The next start, to the end of its journal work.
      Launch();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(Eventually([&] { return !PortFree(port_); }, "the bridge to accept", 90s, 10ms)) << ErrorLog();
      auto notes = json::Parse(files::ReadFile((folder / "journal.note").string(), 1 << 20).value_or(""));
      ASSERT_TRUE(notes && notes->AsArray() && notes->AsArray()->size() == 1u)
          << "exactly one note: " << (notes ? json::Encode(*notes) : "none");
      const std::string copy = TextOf(Member(notes->AsArray()->front(), "copy"));
      EXPECT_TRUE(TextOf(Member(notes->AsArray()->front(), "text"))
                      .ends_with("В файле journal.log повреждено записей: 1, остальные прочитаны. Копия файла "
                                 "сохранена: " +
                                 copy + ". " + kNoteRemedy));
      EXPECT_EQ(files::ReadFile(copy, 1 << 20).value_or(""), log) << "the copy is the log as it was";
      std::vector<std::string> ids;
      for (const auto& e : Journal()) ids.push_back(TextOf(Member(e, "id")));
      EXPECT_EQ(ids, want);
      Kill();
      ASSERT_FALSE(HasFatalFailure());
    }
  }
  std::printf("%d starts ended at the files they write; each next start kept the note\n", trials);
}

// SIGTERM ends the executable as its window's close does: its journal.log
// is folded into journal.json, so the next start shows every result of the
// session although the log was removed under it.
TEST_F(QuillonJournal, SigtermFoldsTheSessionsLogIntoJournalJson) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<int64_t> all;
  for (const std::vector<int64_t>& batch : {std::vector<int64_t>{601, 602, 603}, std::vector<int64_t>{604, 605}}) {
    for (int64_t id : batch) {
      all.push_back(id);
      lab_.AddProtocol({.id = id,
                        .number = "П-" + std::to_string(id),
                        .package = Package("П-" + std::to_string(id)),
                        .scan = "%PDF-1.4 scan of " + std::to_string(id)});
    }
    std::map<int64_t, json::Value> results;
    ASSERT_TRUE(RunBatch(batch, nullptr, results));
    // The second batch's results go to the log removed under the run: the
    // close waits for the job's last event before it folds.
    if (batch.front() == 601) {
      ASSERT_TRUE(Eventually([&] { return Journal().size() >= 3; }, "the batch's results journaled", 30s));
      ASSERT_TRUE(std::filesystem::exists(Folder() / "journal.log")) << "the session keeps a log";
      std::filesystem::remove(Folder() / "journal.log");
    }
  }
  pid_t pid = 0;
  ASSERT_TRUE(Eventually([&] { return (pid = Executable()) != 0; }, "the executable's process", 30s, 1ms));
  browser_.reset();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(child_->WaitFor(30s)) << ErrorLog();
  child_.reset();
  ASSERT_TRUE(Eventually([&] { return PortFree(port_); }, "the ended process to let go of the port", 60s, 20ms));
  EXPECT_FALSE(std::filesystem::exists(Folder() / "journal.log"));
  const auto protocols = [](const std::vector<json::Value>& entries) {
    std::set<int64_t> out;
    for (const auto& e : entries) out.insert(IntOf(Member(e, "protocolId")));
    return out;
  };
  auto stored = json::Parse(files::ReadFile((Folder() / "journal.json").string(), 1 << 20).value_or(""));
  ASSERT_TRUE(stored && stored->AsArray());
  for (int64_t id : all) EXPECT_TRUE(protocols(*stored->AsArray()).contains(id)) << id << " in journal.json";
  Start();
  ASSERT_FALSE(HasFatalFailure());
  for (int64_t id : all) EXPECT_TRUE(protocols(Journal()).contains(id)) << id << " after the restart";
  EXPECT_FALSE(std::filesystem::exists(Folder() / "journal.note")) << "nothing to tell";
}

}  // namespace
}  // namespace veltrin::testing
