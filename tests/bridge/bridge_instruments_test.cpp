// The instrument import and the address reconciliation through the bridge
// with the product's handler table, against the laboratory and FGIS fakes.
#include "bridge/jobs_fixture.hpp"
#include "fakes/exchange_peers.hpp"

namespace veltrin::quillon::testing {
namespace {

// Runs the jobs fixture with standIns off, the setting shared by the three tests below.
class ProductImports : public JobsTest {
 protected:
  void SetUp() override {
    // Must be cleared before the base SetUp, so that the base already sees the value while it sets
    // up.
    standIns = false;
    JobsTest::SetUp();
  }
};

TEST_F(ProductImports, EachInstrumentIsJournaledAndTheDoneMessageFollowsTheRelease) {
  for (int id : {5, 7}) {
    fgis_.SetInstrument(
        id,
        *fakes::JsonLiteral(
             R"({"data":{"details":{"head":{"content":{"title":"Весы"}},"tabs":{"generalInfo":{"content":{"table":{"type":"ВК"}}}}}}})")
             .AsObject());
  }
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"importSI","operationId":"op_000001","list":[5,7]})"));
  std::vector<Message> outcomes;
  std::optional<Message> done;
  // Stops at the done message, so an outcome sent after it is not collected and the count of two
  // below fails. If messages run out first, done stays empty.
  while (auto m = b->Next()) {
    if (Cmd(*m) == "SISuccessImportFSA" || Cmd(*m) == "SIErrorImportFSA") outcomes.push_back(*m);
    if (Cmd(*m) == "SIImportDoneFSA") {
      done = *m;
      break;
    }
  }
  ASSERT_TRUE(done);
  // Held until the release, which follows the final event.
  auto events = Events();
  EXPECT_TRUE(HasFinal(events));
  EXPECT_EQ(asBool(memberOf(*done, "ok")), true);
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Message& m : outcomes) EXPECT_EQ(Cmd(m), "SISuccessImportFSA");
  std::vector<std::pair<int64_t, int64_t>> journaled;
  for (const Event& e : events) {
    // Events with a zero ExternalID are left out, as they name no instrument.
    if (e.ExternalID != 0) journaled.emplace_back(e.ExternalID, e.EquipmentID);
  }
  // Comparing vectors pins the order and the count as well as the pairs: 5 with 101 comes before 7
  // with 102, and a second event for either would fail.
  EXPECT_EQ(journaled, (std::vector<std::pair<int64_t, int64_t>>{{5, 101}, {7, 102}}));
}

TEST_F(ProductImports, AddressContinuationArrivesAfterTheRelease) {
  lab_.AddAddress(5, *fakes::JsonLiteral(R"({"city":{},"street":{},"house":{}})").AsObject());
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"updateAddress","list":[5],"next":"sendProt","messID":"m"})"));
  std::optional<Message> last;
  while (auto m = b->Next()) {
    if (memberOf(*m, "nextFunc")) {
      last = *m;
      break;
    }
  }
  ASSERT_TRUE(last);
  // The events are read only after the continuation came, with no wait for the final one in
  // between.
  EXPECT_TRUE(HasFinal(Events()));
  EXPECT_EQ(Text(*last, "mess"), "Завершено");
  EXPECT_EQ(lab_.Counts().addressSaves, 1);
}

TEST_F(ProductImports, StoppedAddressJobSendsNoContinuation) {
  lab_.AddAddress(5, *fakes::JsonLiteral(R"({"city":{},"street":{},"house":{}})").AsObject());
  auto gate = std::make_shared<fakes::Gate>();
  lab_.Inject("laboratory/fgis/sync save_address", {.gate = gate});
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"updateAddress","list":[5],"next":"sendProt","messID":"m"})"));
  // The stop is sent only once the save has reached the gate, so it meets a job in the middle of
  // its work.
  ASSERT_TRUE(gate->WaitArrived());
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"updateAddress"})"));
  // The final event is awaited while the gate is still shut, so the job has to end without the
  // answer to its save. Releasing first would let the save complete normally.
  WaitFinal();
  gate->Release();
  WaitDelivered();
  // Absence means something only after WaitDelivered, which is why the messages are drained last.
  for (const Message& m : b->Drain()) EXPECT_FALSE(memberOf(m, "nextFunc")) << encodeJSON(json::Value(m));
}

}  // namespace
}  // namespace veltrin::quillon::testing
