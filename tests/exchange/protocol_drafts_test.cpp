/*
 * Runs the draft list command against two fakes, fgis_ answering the showcase query and lab_
 * answering the follow-up for laboratory details. A test first fills the fakes or injects a reply,
 * then calls List, which connects a session, runs protocolDraftList and collects the emitted
 * messages. The returned status carries the error, while the second message carries the rows, so a
 * test can check both after a failure. The requests the fakes recorded show what was asked and how
 * often.
 */
#include "exchange/protocol_drafts.hpp"

#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/peers_jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

// The showcase query for ten drafts, typed out key by key.
constexpr std::string_view kDraftQuery =
    R"({"protocolNumber":null,"protocolDate":null,"protocolSendDate":null,"protocolRedacted":null,)"
    R"("ALRegisterNumber":null,"ALName":null,"objectType":null,"fullObjectName":null,"statementDate":null,)"
    R"("clientType":null,"status":null,"clientName":null,"limit":10,"offset":0,)"
    R"("dataStatus":{"id":20,"masterId":"20","name":"Черновик","maleName":"Черновик","femaleName":"Черновик",)"
    R"("averageName":"Черновик","displayName":"Черновик","isActual":true,"FDM-54246":"23.10.2017 00:00:00",)"
    R"("FDM-56110":0,"FDM-54249":"system","FDM-54248":"23.10.2017 00:00:00","FDM-1000159":0},)"
    R"("hardwareNumber":"","columns":[]})";

const std::string kShowcase = "/api/v1/rpi/common/showcases/get";

class DraftList : public PeersJobs {
 protected:
  struct Run {
    veltrin::Status result;
    std::vector<Message> messages;
  };
  // Without a session the default Run comes back, with no messages, so Rows gives an empty string
  // for it.
  Run List(std::string_view command) {
    auto session = Connect();
    if (!session) return {};
    Emitted out;
    Run run{protocolDraftList(*session, Context::Background(), Object(command), out.emit()), {}};
    // Copied only after the call has returned, because out.emit() fills out.messages while the
    // command runs.
    run.messages = out.messages;
    // "loading" first, "loaded" last, whatever happened.
    EXPECT_EQ(run.messages.size(), 2u);
    // EXPECT_EQ above does not stop the function, so this guard keeps the indexing in range when
    // the count is wrong.
    if (run.messages.size() == 2) {
      EXPECT_EQ(Ordered(json::Value(run.messages[0])), R"({"cmd":"getDrafts","status":"loading"})");
      EXPECT_EQ(Text(run.messages[1], "status"), "loaded");
    }
    return run;
  }
  // The empty string for a wrong message count differs from "[]", so a missing answer cannot pass
  // for an empty list. With two messages, the second must have a rows member, as the pointer is
  // dereferenced unchecked.
  static std::string Rows(const Run& run) {
    return run.messages.size() == 2 ? Ordered(*memberOf(run.messages[1], "rows")) : "";
  }
  std::vector<fakes::RecordedRequest> LabInfoRequests() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : lab_.http().Requests()) {
      if (r.path.ends_with("laboratory/fgis/sync")) out.push_back(r);
    }
    return out;
  }
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes. The returned id is what AddProtocol takes as fgisID to link a laboratory row to
  // the draft.
  int64_t Draft(std::string_view number, std::string_view date, std::string_view customer) {
    return fgis_.AddDraft(Object(R"({"requisites":{"protocolNumber":")" + std::string(number) +
                                 R"(","protocolDate":")" + std::string(date) + R"(","customerName":")" +
                                 std::string(customer) + R"(","dataStatus":{"id":20}}})"));
  }
  // The body goes out with status 200, so an odd shape is tested as an answer and not as an HTTP
  // failure.
  void ShowcaseAnswers(std::string body) {
    fgis_.Inject("POST api/v1/rpi/common/showcases/get",
                 {.count = fakes::RouteFault::kAlways, .reply = fakes::Reply::Json(200, std::move(body))});
  }
};

// An absent, zero, negative or non-numeric limit falls back to 10, and 5000 is cut to 1000. A
// string made of digits counts as a number, so "250" gives 250.
TEST_F(DraftList, QueryIsTheDraftShowcaseQueryWithTheLimitRead) {
  const std::pair<std::string, int> limits[] = {{"", 10},
                                                {R"(,"limit":0)", 10},
                                                {R"(,"limit":-5)", 10},
                                                {R"(,"limit":"12a")", 10},
                                                {R"(,"limit":5000)", 1000},
                                                {R"(,"limit":250)", 250},
                                                {R"(,"limit":"250")", 250}};
  for (const auto& [member, limit] : limits) {
    SCOPED_TRACE(member);
    Run run = List(R"({"cmd":"getDrafts")" + member + "}");
    EXPECT_TRUE(run.result);
    auto requests = fgis_.http().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kShowcase);
    Message query = Object(requests[0].body);
    EXPECT_EQ(Ordered(*memberOf(query, "limit")), std::to_string(limit));
    // The transport writes the members sorted, as for any open object.
    if (limit == 10) {
      // Only the passes that end at 10 can be compared whole, because kDraftQuery has that limit
      // written in.
      EXPECT_EQ(requests[0].body, encodeJSON(Value(kDraftQuery)));
    }
  }
  EXPECT_EQ(Ordered(json::Value(protocolDraftQuery(10, ""))), Ordered(Value(kDraftQuery)));
  // A given number takes the place of the null in the first member.
  EXPECT_TRUE(Ordered(json::Value(protocolDraftQuery(30, "П-7"))).starts_with(R"({"protocolNumber":"П-7",)"));
}

// Draft 2 is linked through fgisID, so its row takes pid, number, date and customer from the
// laboratory and drops its own members. Drafts 1 and 3 have no such row and copy their own values
// into prnum, pdate and cname.
TEST_F(DraftList, EnrichesEachRowFromItsLaboratoryRowOnly) {
  Draft("П-1", "01.12.2026", "ООО А");
  const int64_t second = Draft("П-2", "02.12.2026", "ООО Б");
  Draft("П-3", "03.12.2026", "ООО В");
  lab_.AddProtocol(
      {.id = 41, .number = "П-2/лаб", .status = 20, .fgisID = second, .date = "2026-12-02", .customer = "Б"});

  Run run = List(R"({"cmd":"getDrafts"})");
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(
      Rows(run),
      R"([{"id":1,"protocolNumber":"П-1","protocolDate":"01.12.2026","customerName":"ООО А","prnum":"П-1","pdate":"01.12.2026","cname":"ООО А"},)"
      R"({"id":2,"pid":41,"prnum":"П-2/лаб","pdate":"2026-12-02","cname":"Б"},)"
      R"({"id":3,"protocolNumber":"П-3","protocolDate":"03.12.2026","customerName":"ООО В","prnum":"П-3","pdate":"03.12.2026","cname":"ООО В"}])");
  // Three drafts cost one laboratory request, whose list holds all three.
  auto info = LabInfoRequests();
  ASSERT_EQ(info.size(), 1u);
  Message sent = Object(info[0].body);
  EXPECT_EQ(Text(sent, "action"), "changeProtocol");
  EXPECT_EQ(Text(sent, "type"), "getInfo");
  EXPECT_EQ(asArray(memberOf(sent, "list"))->size(), 3u);
}

// "0012" has leading zeros and the second item has no id, so both go. The third keeps its id as
// the string "12", and the number and date it lacks become null.
TEST_F(DraftList, RowsWithoutACanonicalIDAreLeftOut) {
  ShowcaseAnswers(
      R"({"items":[{"id":"0012","protocolNumber":"A"},{"protocolNumber":"B"},{"id":"12","customerName":"C"}]})");
  Run run = List(R"({"cmd":"getDrafts"})");
  EXPECT_TRUE(run.result);
  EXPECT_EQ(Rows(run), R"([{"id":"12","customerName":"C","prnum":null,"pdate":null,"cname":"C"}])");
}

TEST_F(DraftList, EmptyShowcaseAsksTheLaboratoryNothing) {
  Run run = List(R"({"cmd":"getDrafts"})");
  EXPECT_TRUE(run.result);
  EXPECT_EQ(Rows(run), "[]");
  EXPECT_TRUE(LabInfoRequests().empty());
}

TEST_F(DraftList, FailuresStillDeliverTheRowsGatheredSoFar) {
  struct Case {
    std::string showcase;  // empty: the model's answer
    std::optional<fakes::Reply> info;
    std::string error;
    std::string rows;
  };
  const std::string oneRow = R"({"items":[{"id":5,"protocolNumber":"П-5"}]})";
  const std::string fgisRow = R"([{"id":5,"protocolNumber":"П-5","prnum":"П-5","pdate":null,"cname":null}])";
  // The first three cases fail at the showcase, before any row exists. The last three fail at the
  // laboratory, when the row already has prnum filled from its own protocolNumber.
  const Case cases[] = {
      {R"({"total":0})", std::nullopt, "ФГИС не подтвердил список черновиков", "[]"},
      {R"({"items":null})", std::nullopt, "ФГИС не подтвердил список черновиков", "[]"},
      {R"({"items":[1]})", std::nullopt, "Не удалось получить черновики ФГИС", "[]"},
      {oneRow, fakes::Reply::Json(200, R"({"ok":false,"rows":[]})"), "Veltrin не подтвердил сведения о черновиках",
       fgisRow},
      {oneRow, fakes::Reply::Json(200, R"({"ok":true,"rows":{}})"), "Veltrin не подтвердил сведения о черновиках",
       fgisRow},
      {oneRow, fakes::Reply::Json(502, "{}"), "Не удалось дополнить черновики сведениями Veltrin", fgisRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.showcase);
    // ShowcaseAnswers injects with kAlways, so without clearing, one case's reply could carry over
    // into the next.
    fgis_.ClearFaults();
    lab_.ClearFaults();
    ShowcaseAnswers(c.showcase);
    if (c.info) lab_.Inject("laboratory/fgis/sync changeProtocol getInfo", {.reply = *c.info});
    Run run = List(R"({"cmd":"getDrafts"})");
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().Text(), c.error);
    EXPECT_EQ(Rows(run), c.rows);
  }

  fgis_.ClearFaults();
  fgis_.Inject("POST api/v1/rpi/common/showcases/get", {.reply = fakes::Reply::Json(500, R"({"error":"x"})")});
  Run run = List(R"({"cmd":"getDrafts"})");
  ASSERT_FALSE(run.result);
  // An HTTP failure gives the same text as an item that is not an object.
  EXPECT_EQ(run.result.error().Text(), "Не удалось получить черновики ФГИС");
}

}  // namespace
}  // namespace veltrin::quillon::testing
