// The journal behind the real job runner: what a batch job captured after
// its last protocol result reaches the journal with the first protocol that
// got no result.
#include <gtest/gtest.h>

#include "bridge/jobs_fixture.hpp"
#include "desktop/desktop.hpp"
#include "fakes/memory_credentials.hpp"

namespace veltrin::quillon::testing {
namespace {

// Runs a scripted batch of three protocols through the bridge, gathers the events it emits, and
// only then builds a Desktop and replays them into it. The journal and the exchanges read back
// therefore show what the events themselves carried.
class JournalRunner : public JobsTest {};

TEST_F(JournalRunner, ExchangesAfterTheLastResultStayWithTheFirstUnansweredItem) {
  fgis_.Route("GET", "t/*",
              [](const fakes::RecordedRequest& r) { return fakes::Reply::Json(200, R"({"path":")" + r.path + "\"}"); });
  // One request comes before the only result and two after it: t/a goes with 5, while t/b and t/c
  // are made with 7 and 9 still unanswered when the script returns.
  SetScript([](Session& s, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc&) {
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/a"));
    Message r;
    r.Set("cmd", "protocolResult");
    r.Set("id", intValue(5));
    r.Set("ok", true);
    emit(r);
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/b"));
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/c"));
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5,7,9]})"));
  auto events = WaitFinal();

  fakes::MemoryCredentialStore store;
  BridgeConfig config;
  config.Address = "127.0.0.1:0";
  auto made = newDesktopWithSecrets((dir_.path() / "VeltrinQuillon").string(), config, newProxySecretStore(store));
  ASSERT_TRUE(made) << made.error().Text();
  Desktop& d = **made;
  // Replayed in the order emitted, since the journal lists the newest first: 5, 7, 9 read back as
  // 9, 7, 5.
  for (const auto& ev : events) d.recordBridgeEvent(ev);

  const std::string op = events.front().OperationID;
  const DesktopState state = d.GetState();
  const std::vector<DesktopEntry>& log = state.Journal;
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].ID, op + ":9");
  EXPECT_EQ(log[0].FGISRequested, false);
  EXPECT_EQ(log[1].ID, op + ":7");
  EXPECT_EQ(log[1].FGISRequested, true);
  EXPECT_TRUE(log[1].Uncertain);
  EXPECT_EQ(log[2].ID, op + ":5");
  EXPECT_TRUE(state.Jobs.empty());

  // A failed read also returns an empty list, so the check on `got` is what tells it from an entry
  // without exchanges, as expected of 9.
  auto paths = [&](const std::string& id) {
    std::vector<std::string> out;
    auto got = d.GetExchanges(id);
    EXPECT_TRUE(got) << id;
    if (got) {
      for (const auto& x : *got) {
        EXPECT_TRUE(x.SealedRequest.starts_with("VLCLIENT1.")) << id;
        out.push_back(x.Technical.Path);
      }
    }
    return out;
  };
  EXPECT_EQ(paths(op + ":5"), std::vector<std::string>{"/t/a"});
  EXPECT_EQ(paths(op + ":7"), (std::vector<std::string>{"/t/b", "/t/c"}));
  EXPECT_TRUE(paths(op + ":9").empty());
}

}  // namespace
}  // namespace veltrin::quillon::testing
