// "sendProt", "publicPro" and "removeProt" through the bridge with the product's handler table, against
// the laboratory and FGIS fakes: what the browser sees and what the journal
// gets for each protocol.
#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

class ProductProtocols : public JobsTest {
 protected:
  void SetUp() override {
    standIns = false;
    JobsTest::SetUp();
  }

  void AddFresh(int64_t id) {
    const std::string number = "П-" + std::to_string(id);
    lab_.AddProtocol({.id = id,
                      .number = number,
                      .package = *fakes::JsonLiteral(R"({"requisites": {"protocolNumber": ")" + number +
                                                     R"(", "protocolDate": "2024-03-05"}, "ALUserInfo": {}})")
                                      .AsObject(),
                      .scan = "%PDF-1.4 scan of " + number});
  }
};

TEST_F(ProductProtocols, SendOfTwoOneRefused) {
  AddFresh(5);
  AddFresh(6);
  // The first create goes through, the second is refused.
  fgis_.Inject("POST api/v1/rpi/common/protocols", {});
  fgis_.Inject("POST api/v1/rpi/common/protocols",
               {.reply = fakes::Reply{.status = 422, .body = R"({"error":"Неверный номер"})"}});
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5,6],"messID":"m1"})"));

  std::vector<Message> results, icons;
  std::optional<Message> summary;
  while (!summary) {
    auto m = b->Next();
    ASSERT_TRUE(m) << "no summary";
    if (Cmd(*m) == "protocolResult") results.push_back(*m);
    if (Cmd(*m) == "changeIco") icons.push_back(*m);
    if (Cmd(*m) == "editMessage" && m->Contains("title")) summary = *m;
  }
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(protocolID(memberOf(icons[0], "id")), 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(asBool(memberOf(results[0], "ok")), true);
  EXPECT_EQ(protocolID(memberOf(results[0], "externalId")), 1);
  EXPECT_EQ(asBool(memberOf(results[1], "ok")), false);
  EXPECT_EQ(Text(results[1], "message"), "ФГИС отклонила создание черновика (HTTP 422). Неверный номер");
  for (const auto& r : results) EXPECT_FALSE(r.Contains("_technical"));
  EXPECT_EQ(Text(*summary, "title"), "Отправка протоколов");
  EXPECT_EQ(protocolID(memberOf(*summary, "succeeded")), 1);
  EXPECT_EQ(protocolID(memberOf(*summary, "failed")), 1);

  // One journal event per protocol; the refused one keeps the technical
  // record of its create request.
  const auto events = WaitFinal();
  std::map<int64_t, std::vector<Event>> perProtocol;
  for (const auto& e : events) {
    if (e.ProtocolID != 0) perProtocol[e.ProtocolID].push_back(e);
  }
  ASSERT_EQ(perProtocol[5].size(), 1u);
  ASSERT_EQ(perProtocol[6].size(), 1u);
  EXPECT_EQ(perProtocol[5][0].ExternalID, 1);
  EXPECT_EQ(perProtocol[5][0].ProtocolNumber, "П-5");
  const Event& refused = perProtocol[6][0];
  EXPECT_EQ(refused.Text, "ФГИС отклонила создание черновика (HTTP 422). Неверный номер");
  ASSERT_TRUE(refused.Technical);
  EXPECT_EQ(refused.Technical->Path, "/api/v1/rpi/common/protocols");
  EXPECT_EQ(refused.Technical->Status, 422);
  EXPECT_EQ(fgis_.Counts().creates, 1);
}

// A publish of two drafts: the grid rows, the results and the summary go out
// at once; the draft reload only once the job is released. With an
// uncertain result there is no reload.
TEST_F(ProductProtocols, PublishOfTwoReloadsTheDraftsAfterTheRelease) {
  lab_.SetInfoUnlinkedRows(true);
  for (int n = 1; n <= 3; ++n) {
    fgis_.AddDraft(
        *fakes::JsonLiteral(R"({"requisites": {"protocolNumber": "Ч-)" + std::to_string(n) + R"("}})").AsObject());
  }
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"publicPro","list":[1,2],"messID":"m1"})"));
  std::vector<std::string> cmds;
  std::optional<Message> summary;
  while (!summary) {
    auto m = b->Next();
    ASSERT_TRUE(m) << "no summary";
    if (Cmd(*m) == "editMessage" && m->Contains("title")) {
      summary = *m;
    } else if (Cmd(*m) != "editMessage") {
      cmds.push_back(Cmd(*m));
      if (Cmd(*m) == "protocolResult") {
        EXPECT_EQ(Text(*m, "message"), "ФГИС подтвердила публикацию, Veltrin подтвердил статус");
      }
    }
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"removeRow", "protocolResult", "removeRow", "protocolResult"}));
  EXPECT_EQ(Text(*summary, "title"), "Публикация протоколов");
  EXPECT_EQ(protocolID(memberOf(*summary, "succeeded")), 2);
  auto reload = b->Next();
  ASSERT_TRUE(reload);
  EXPECT_EQ(Cmd(*reload), "getDraft");
  EXPECT_TRUE(HasFinal(Events()));
  EXPECT_EQ(fgis_.Counts().sends, 2);

  // The third draft's publish is answered without a send date: uncertain.
  ClearEvents();
  fgis_.Inject("POST api/v1/rpi/common/protocols/{id}/send", {.reply = fakes::Reply{.body = R"({"ok":true})"}});
  ASSERT_TRUE(b->Send(R"({"cmd":"publicPro","list":[3],"messID":"m2"})"));
  summary.reset();
  while (!summary) {
    auto m = b->Next();
    ASSERT_TRUE(m) << "no summary";
    EXPECT_NE(Cmd(*m), "getDraft");
    if (Cmd(*m) == "editMessage" && m->Contains("title")) summary = *m;
  }
  EXPECT_EQ(asBool(memberOf(*summary, "uncertain")), true);
  WaitFinal();
  // The job writes its journal record before it lets go of the connection.
  WaitFor([&] { return bridge->Status().activeJobs == 0; });
  // The next thing the browser gets answers its next command: nothing was held.
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts"})"));
  auto next = b->Next();
  ASSERT_TRUE(next);
  EXPECT_NE(Cmd(*next), "getDraft");
  EXPECT_EQ(Text(*next, "status"), "loading");
}

}  // namespace
}  // namespace veltrin::quillon::testing
