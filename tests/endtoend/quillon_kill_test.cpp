// The real quillon executable against the laboratory and FGIS fakes, driven
// through its bridge as the web application drives it, and killed with
// SIGKILL in the middle of protocol batches; restarted, the batch resent.
//
// The executable talks to the FGIS address it was built with. The test
// plays that host on loopback: the quillon's own proxy setting names a
// CONNECT proxy that tunnels the FGIS host's CONNECTs to the FGIS fake (and
// every other CONNECT, the laboratory's, to where it asks), whose certificate
// names the host and is issued by the test CA the executable is told to
// trust (VELTRIN_SYNC_CA_FILE).
//
// The kill moments are drawn from a seeded generator (VELTRIN_KILL_SEED, or
// a fixed default): a request of the batch (which route, which occurrence,
// before or after the fake applied it) is held at a gate, and the process is
// killed while it waits there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "endtoend/quillon_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// A request of a batch where the process may be killed: the route's key, and
// how many of its requests a batch of 20 sends.
struct KillRoute {
  bool fgis;
  const char* key;
  int perBatch;
};
constexpr KillRoute kKillRoutes[] = {
    {false, "laboratory/protocols/info", 20},
    {false, "laboratory/fgis/sync getProtocol", 1},
    {false, "laboratory/fgis/sync getScan download", 1},
    {true, "POST api/v1/storage/common/files", 20},
    {true, "POST api/v1/rpi/common/protocols", 20},
    {false, "laboratory/fgis/sync changeProtocol sent", 20},
};

class QuillonKilled : public QuillonProcess {};

TEST_F(QuillonKilled, BatchesKilledAtRandomMomentsAndResentGiveOneDraftEach) {
  unsigned seed = 49;
  if (const char* s = std::getenv("VELTRIN_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  constexpr int kProtocols = 20;
  constexpr int kMinTrials = 4, kMaxTrials = 12;
  constexpr auto kBudget = 150s;  // no new trial starts after this
  const auto began = std::chrono::steady_clock::now();

  int trials = 0, reportedSent = 0, blocked = 0, journalChecked = 0;
  Start();
  ASSERT_FALSE(HasFatalFailure());
  for (; trials < kMaxTrials && (trials < kMinTrials || std::chrono::steady_clock::now() - began < kBudget); ++trials) {
    const auto mode = trials % 2 ? fakes::LinkedPreparation::kRefuse : fakes::LinkedPreparation::kPrepareAgain;
    SCOPED_TRACE(
        "trial " + std::to_string(trials) +
        (trials % 2 ? ", laboratory refuses linked protocols" : ", laboratory prepares linked protocols again"));
    lab_.SetLinkedPreparation(mode);
    std::vector<int64_t> ids;
    for (int i = 1; i <= kProtocols; ++i) {
      const int64_t id = 1000 * (trials + 1) + i;
      ids.push_back(id);
      lab_.AddProtocol({.id = id,
                        .number = "П-" + std::to_string(id),
                        .package = Package("П-" + std::to_string(id)),
                        .scan = "%PDF-1.4 scan of " + std::to_string(id)});
    }

    // Every result the browser ever saw, by id.
    std::map<int64_t, std::vector<json::Value>> seen;
    const int killsThisTrial = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < killsThisTrial; ++k) {
      const KillRoute& route = kKillRoutes[rng() % std::size(kKillRoutes)];
      const int skip = static_cast<int>(rng() % static_cast<unsigned>(route.perBatch));
      const bool afterApply = rng() % 2 == 0;
      SCOPED_TRACE(std::string("kill at ") + route.key + " #" + std::to_string(skip) +
                   (afterApply ? " after it was applied" : " before it was applied"));
      auto gate = std::make_shared<fakes::Gate>();
      fakes::RouteFault fault{.gate = gate, .after_apply = afterApply};
      if (!afterApply) fault.drop = fakes::Drop::kDropUnapplied;
      if (route.fgis) {
        if (skip > 0) fgis_->Inject(route.key, {.count = skip});
        fgis_->Inject(route.key, fault);
      } else {
        if (skip > 0) lab_.Inject(route.key, {.count = skip});
        lab_.Inject(route.key, fault);
      }
      std::map<int64_t, json::Value> results;
      const bool ended = RunBatch(ids, gate.get(), results);
      for (auto& [id, r] : results) seen[id].push_back(r);
      lab_.ClearFaults();
      fgis_->ClearFaults();
      // A batch that ended before its kill point leaves nothing parked.
      if (ended) gate->Release();
      if (!ended) {
        Kill();
        gate->Release();
        ASSERT_FALSE(HasFatalFailure());
        Start();
        ASSERT_FALSE(HasFatalFailure());
      }
    }

    // Resent without trouble until every protocol is settled.
    std::map<int64_t, json::Value> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      last.clear();
      ASSERT_TRUE(RunBatch(ids, nullptr, last));
      for (auto& [id, r] : last) seen[id].push_back(r);
      bool settled = last.size() == ids.size();
      for (const auto& [id, r] : last) {
        settled = settled && (TrueOf(Member(r, "ok")) ||
                              TextOf(Member(r, "message")).ends_with("Повторное создание заблокировано"));
      }
      if (settled) break;
    }

    const json::Value state = fgis_->StateJSON();
    std::map<std::string, int64_t> draftOf;  // protocol number -> draft id
    for (const auto& d : *Member(state, "drafts").AsArray()) {
      draftOf[TextOf(Member(d, "protocolNumber"))] = IntOf(Member(d, "id"));
    }
    const json::Value& perNumber = Member(Member(state, "counts"), "draftsPerNumber");
    for (int64_t id : ids) {
      SCOPED_TRACE("protocol " + std::to_string(id));
      const std::string number = "П-" + std::to_string(id);
      const int64_t drafts = IntOf(Member(perNumber, number));
      EXPECT_LE(drafts, 1);
      bool everSent = false;
      for (const auto& r : seen[id]) {
        if (!TrueOf(Member(r, "ok"))) continue;
        everSent = true;
        EXPECT_EQ(IntOf(Member(r, "externalId")), draftOf[number]);
      }
      if (everSent) {
        ++reportedSent;
        EXPECT_EQ(drafts, 1);
        EXPECT_EQ(lab_.Protocol(id)->fgisID, draftOf[number]);
        EXPECT_EQ(lab_.Protocol(id)->status, 20);
      }
      ASSERT_TRUE(last.contains(id));
      if (!TrueOf(Member(last[id], "ok"))) {
        // Killed before FGIS saw the create: the receipt blocks a second
        // create until someone checks FGIS by hand, and there is no draft.
        EXPECT_TRUE(TextOf(Member(last[id], "message")).ends_with("Повторное создание заблокировано"))
            << TextOf(Member(last[id], "message"));
        EXPECT_EQ(drafts, 0);
        ++blocked;
      }
    }

    // The journal says what the fakes hold.
    const std::set<int64_t> mine(ids.begin(), ids.end());
    std::vector<json::Value> entries;
    EXPECT_TRUE(Eventually(
        [&] {
          entries = Journal();
          std::set<int64_t> logged;
          for (const auto& e : entries) {
            if (TextOf(Member(e, "command")) == "sendProt") logged.insert(IntOf(Member(e, "protocolId")));
          }
          return std::includes(logged.begin(), logged.end(), mine.begin(), mine.end());
        },
        "a journal entry for every protocol of the batch"));
    for (const auto& e : entries) {
      const int64_t id = IntOf(Member(e, "protocolId"));
      if (TextOf(Member(e, "command")) != "sendProt" || !mine.contains(id)) continue;
      SCOPED_TRACE(json::Encode(e));
      const std::string number = "П-" + std::to_string(id);
      const int64_t fid = IntOf(Member(e, "externalId"));
      if (TextOf(Member(e, "level")) == "success") {
        EXPECT_GT(fid, 0);
        EXPECT_EQ(fid, draftOf[number]);
        EXPECT_EQ(lab_.Protocol(id)->fgisID, fid);
      } else if (fid > 0) {
        // A failure that names a draft names the protocol's one draft.
        EXPECT_EQ(fid, draftOf[number]);
      }
      ++journalChecked;
    }
  }
  const json::Value state = fgis_->StateJSON();
  std::printf(
      "seed %u: %d trials of %d protocols, %d starts, %d kills; %lld drafts created; "
      "%d protocols reported sent, %d blocked for a manual check; %d journal outcomes checked\n",
      seed, trials, kProtocols, starts_, kills_,
      static_cast<long long>(IntOf(Member(Member(state, "counts"), "creates"))), reportedSent, blocked, journalChecked);
  EXPECT_GE(trials, kMinTrials);
}

}  // namespace
}  // namespace veltrin::testing
