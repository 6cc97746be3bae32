// The real quillon executable reads at start the journal an older version
// left: 100,000 items that never started on top of a batch's 30 uncertain
// and 170 finished results, with the uncertain results' FGIS exchanges.
// Every element is read; what the user must check in FGIS stays, with its
// exchanges, through the start, a new batch and a kill -9.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "endtoend/quillon_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_EQ(entries.size(), 201u) << ErrorLog();
  EXPECT_EQ(TextOf(Member(entries.front(), "id")), "refused:100000") << "the newest entry stays";
  EXPECT_EQ(OfBatch(entries, "b1"), 200u);
  EXPECT_EQ(Count(entries, "uncertain"), 30u);
  EXPECT_TRUE(UncertainKept(entries));
  std::printf("an older journal of %ju bytes (100,200 entries) read at start: %zu entries, %ju bytes, %zu uncertain\n",
              uintmax_t(bytes), entries.size(), uintmax_t(std::filesystem::file_size(Folder() / "journal.json")),
              Count(entries, "uncertain"));

  // A new batch: its results join, the item that never started gives its
  // place up, the uncertain outcomes stay.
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

}  // namespace
}  // namespace veltrin::testing
