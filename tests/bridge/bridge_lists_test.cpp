// The list jobs through the bridge with the product's handler table: the
// runner holds their reply until the job has been released.
#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

class ProductLists : public JobsTest {
 protected:
  void SetUp() override {
    standIns = false;
    JobsTest::SetUp();
  }
};

TEST_F(ProductLists, StaffListArrivesAfterTheJobsFinalEvent) {
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","requestId":"abcdefgh"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  // Held until the release, which follows the final event.
  auto events = Events();
  EXPECT_EQ(Cmd(*m), "StaffListFSA");
  EXPECT_EQ(Text(*m, "requestId"), "abcdefgh");
  EXPECT_EQ(asBool(memberOf(*m, "ok")), true);
  EXPECT_EQ(asArray(memberOf(*m, "list"))->size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Command, "getStaff");
  EXPECT_EQ(events[1].Level, "success");
  EXPECT_TRUE(HasFinal(events));
}

TEST_F(ProductLists, ImportListRefusedForARegistryIDAboveInt32) {
  fgis_.SetRegistryID("3000000000");
  auto b = Connected();
  fgis_.http().ClearRequests();
  ASSERT_TRUE(b->Send(R"({"cmd":"importEquipments"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "SIImportFSA");
  EXPECT_EQ(asBool(memberOf(*m, "ok")), false);
  EXPECT_EQ(Text(*m, "title"), "Не выбрана лаборатория ФГИС");
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);
  // A failed list reads as a failure in the journal.
  EXPECT_EQ(WaitFinal().back().Level, "warning");
}

TEST_F(ProductLists, DraftListLoadingGoesOutAtOnceLoadedAfterTheRelease) {
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject("POST api/v1/rpi/common/showcases/get", {.gate = gate});
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts"})"));
  auto loading = b->Next();
  ASSERT_TRUE(loading);
  EXPECT_EQ(Text(*loading, "status"), "loading");
  ASSERT_TRUE(gate->WaitArrived());
  gate->Release();
  auto loaded = b->Next();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Text(*loaded, "status"), "loaded");
  EXPECT_TRUE(HasFinal(Events()));
}

}  // namespace
}  // namespace veltrin::quillon::testing
