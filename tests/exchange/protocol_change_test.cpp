// "publicPro" and "removeProt" against the laboratory and FGIS fakes: what
// FGIS and the laboratory end up holding, what the journal keeps, and what
// the next run does with it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "exchange/protocol_change.hpp"
#include "exchange/jobs.hpp"
#include "exchange/protocol_frame.hpp"
#include "fakes/read_only_folder.hpp"
#include "peers_jobs_fixture.hpp"
#include "quillon/receipts.hpp"

namespace veltrin::quillon::testing {
namespace {

constexpr std::string_view kDeleted = "Черновик удалён во ФГИС, связь в Veltrin снята";
constexpr std::string_view kPublished = "ФГИС подтвердила публикацию, Veltrin подтвердил статус";
// Expected when the laboratory's answer to the unlinking has no body and "getInfo" cannot settle
// the matter either. The result still counts as ok.
constexpr std::string_view kLegacy =
    "Черновик удалён во ФГИС. Veltrin принял запрос снятия связи без квитанции. Обновите список в Veltrin и "
    "проверьте, что протокол вернулся к публикации";
// Keys under which the fakes take injected faults. {id} is literal, so a fault meets the next
// request of that route whichever record it names.
constexpr std::string_view kCard = "GET api/v1/rpi/common/protocols/{id}";
constexpr std::string_view kDelete = "DELETE api/v1/rpi/common/protocols/{id}";
constexpr std::string_view kSend = "POST api/v1/rpi/common/protocols/{id}/send";
constexpr std::string_view kRemove = "laboratory/fgis/sync changeProtocol remove";
constexpr std::string_view kPublic = "laboratory/fgis/sync changeProtocol public";
constexpr std::string_view kInfo = "laboratory/fgis/sync changeProtocol getInfo";

// The ids become a bare JSON array: {1, 2} gives "list":[1,2].
std::string Command(std::string_view cmd, const std::vector<int64_t>& ids) {
  std::string list;
  for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return fmt::format(R"({{"cmd":"{}","list":[{}],"messID":"m"}})", cmd, list);
}

// A missing or non-boolean "ok" compares unequal to true and so counts as false.
bool Ok(const Message& m) { return asBool(memberOf(m, "ok")) == true; }
std::string Message_(const Message& m) {
  const std::string* s = asString(memberOf(m, "message"));
  return s ? *s : std::string();
}

// Keeps one in-process session per test, made on first use, and creates drafts that exist on both
// sides. Connect() empties the fakes' request logs, so whichever helper runs first also sets the
// point from which requests are counted.
class ProtocolChanging : public PeersJobs {
 protected:
  ProtocolChanging() { lab_.SetInfoUnlinkedRows(true); }

  // Every message of one command in process.
  std::vector<Message> RunAll(std::string_view cmd, const std::vector<int64_t>& ids) {
    if (!session_) session_ = Connect();
    Emitted out;
    auto parsed = decodeJSON(Command(cmd, ids));
    // The job returns true even when single ids are refused or left uncertain; those outcomes are
    // found in the emitted messages.
    EXPECT_TRUE(protocols(*session_, Context::Background(), *asObject(&*parsed), out.emit()));
    return out.messages;
  }
  // Keeps the per-id results and drops progress, grid and reload messages.
  std::vector<Message> Run(std::string_view cmd, const std::vector<int64_t>& ids) {
    std::vector<Message> results;
    for (const auto& m : RunAll(cmd, ids)) {
      if (Cmd(m) == "protocolResult") results.push_back(m);
    }
    return results;
  }
  Message RunOne(std::string_view cmd, int64_t id) {
    auto results = Run(cmd, {id});
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Message{} : results[0];
  }

  // An empty result means no entry, or a journal that did not open; the EXPECT inside fails the
  // test in the second case, so EXPECT_FALSE(Receipt(...)) can be relied on. The entry is taken
  // before release(), and the test does not hold the journal while a job runs.
  std::optional<syncReceipt> Receipt(std::string_view action, int64_t id) {
    if (!session_) session_ = Connect();
    auto opened = openReceipts(*session_);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return std::nullopt;
    auto entry = opened->journal.get(action, id);
    opened->release();
    return entry;
  }
  // Plants the receipt that an earlier run would have left, without running a job.
  void PutReceipt(std::string_view action, int64_t id, const syncReceipt& r) {
    if (!session_) session_ = Connect();
    auto opened = openReceipts(*session_);
    ASSERT_TRUE(opened) << opened.error().Text();
    ASSERT_TRUE(opened->journal.put(action, id, r));
    opened->release();
  }

  // A draft in FGIS (ids from 1), linked to the laboratory protocol id + 100.
  int64_t Draft(std::string_view extraRequisites = "") {
    const int64_t fid =
        fgis_.AddDraft(*fakes::JsonLiteral(fmt::format(R"({{"requisites":{{"protocolNumber":"Ч-{}"{}}}}})",
                                                       nextNumber_++, extraRequisites))
                            .AsObject());
    lab_.AddProtocol({.id = fid + 100, .number = fmt::format("П-{}", fid), .status = 20, .fgisID = fid});
    return fid;
  }

  // Requests to FGIS's protocol routes, as "METHOD path".
  std::vector<std::string> FGISProtocolRequests() {
    std::vector<std::string> out;
    for (const auto& r : fgis_.http().Requests()) {
      if (r.path.starts_with("/api/v1/rpi/common/protocols")) out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  // The path is compared whole, so requests to /protocols/1 do not include /protocols/1/send or
  // /protocols/11.
  int Requests(std::string_view method, std::string_view path) {
    int n = 0;
    for (const auto& r : fgis_.http().Requests()) n += r.method == method && r.path == path;
    return n;
  }
  // The types of the changeProtocol requests, in order of arrival; bodies that are not JSON
  // objects or carry another action are passed over.
  std::vector<std::string> LabTypes() {
    std::vector<std::string> out;
    for (const auto& r : lab_.http().Requests()) {
      auto v = decodeJSON(r.body);
      const Message* m = v ? asObject(&*v) : nullptr;
      if (m && Text(*m, "action") == "changeProtocol") out.push_back(Text(*m, "type"));
    }
    return out;
  }

  std::shared_ptr<Session> session_;
  int nextNumber_ = 1;
};

// A delete and a publish that go through: the grid row goes, the summary
// follows at once and the draft list is reloaded last. The FGIS id 1 is
// unlinked like any other, and send receipts pointing at it are dropped.
TEST_F(ProtocolChanging, DeleteAndPublishGoThrough) {
  const int64_t removed = Draft();
  const int64_t published = Draft();
  // The literals below (receipt target 1, laboratory protocol 101) rely on this first id.
  ASSERT_EQ(removed, 1);
  // Send receipts are keyed by the laboratory's id and point at the FGIS id. Deleting FGIS 1 must
  // drop the one under 101 and leave the one under 102, which points at 2.
  PutReceipt("sendProt", 101, {.phase = "confirmed", .externalId = 1, .number = "П-1"});
  PutReceipt("sendProt", 102, {.phase = "confirmed", .externalId = 2, .number = "П-2"});

  // The order is checked as a whole because the lines below pick messages by position: 2 is the
  // grid row, 3 the result and 4 the summary.
  const auto all = RunAll("removeProt", {removed});
  std::vector<std::string> cmds;
  for (const auto& m : all) cmds.push_back(Cmd(m));
  EXPECT_EQ(cmds, (std::vector<std::string>{"editMessage", "editMessage", "removeRow", "protocolResult", "editMessage",
                                            "getDraft"}));
  const Message& result = all[3];
  EXPECT_EQ(Message_(result), kDeleted);
  EXPECT_EQ(protocolID(memberOf(result, "externalId")), 1);
  EXPECT_EQ(Text(result, "protocolNumber"), "Ч-1");
  EXPECT_EQ(Text(all[2], "tab"), "FGISdraftList");
  EXPECT_EQ(protocolID(memberOf(all[2], "id")), 1);
  EXPECT_EQ(Text(all[4], "color"), "success");
  EXPECT_FALSE(fgis_.Draft(1));
  EXPECT_EQ(lab_.Protocol(101)->fgisID, 0);
  // The delete's own receipt goes once both sides are settled; one left behind would make the next
  // run of this id resume old work.
  EXPECT_FALSE(Receipt("removeProt", 1));
  EXPECT_FALSE(Receipt("sendProt", 101));
  EXPECT_TRUE(Receipt("sendProt", 102));
  // getInfo asked about the id 1 itself.
  auto info = LabTypes();
  // "getInfo" follows "remove" because the unlinking is checked by reading the laboratory's rows
  // back.
  EXPECT_EQ(info, (std::vector<std::string>{"remove", "getInfo"}));

  const Message pub = RunOne("publicPro", published);
  EXPECT_EQ(Message_(pub), kPublished);
  EXPECT_EQ(Text(pub, "protocolNumber"), "Ч-2");
  EXPECT_EQ(lab_.Protocol(102)->status, 21);
  EXPECT_FALSE(Receipt("publicPro", published));
  // The fake's own totals show that each write was applied exactly once over both commands.
  EXPECT_EQ(fgis_.Counts().sends, 1);
  EXPECT_EQ(fgis_.Counts().deletes, 1);
}

// Only a draft is deleted: a published card, or one in another state, is
// refused before anything is written or sent.
TEST_F(ProtocolChanging, DeleteOfARecordThatIsNoDraft) {
  // The first case keeps status 20 and has a send date, so the status alone does not make a draft.
  // The last gives the status id as text, which must be understood as well as a number.
  const struct {
    const char* name;
    std::string_view requisites;
  } cases[] = {
      {"published", R"(,"dataStatus":{"id":20},"sendDate":"01.12.2026")"},
      {"status 21", R"(,"dataStatus":{"id":21})"},
      {"status as text 30", R"(,"dataStatus":{"id":"30"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fid = Draft(c.requisites);
    const Message r = RunOne("removeProt", fid);
    EXPECT_EQ(Message_(r), fmt::format("Во ФГИС запись {} не является черновиком", fid));
    // Nothing was attempted, so the refusal is certain and there is no receipt for a later run to
    // settle.
    EXPECT_FALSE(r.Contains("uncertain"));
    EXPECT_FALSE(Receipt("removeProt", fid));
  }
  // The three drafts are the first of this test, so their ids are 1, 2 and 3.
  EXPECT_EQ(Requests("DELETE", "/api/v1/rpi/common/protocols/1") +
                Requests("DELETE", "/api/v1/rpi/common/protocols/2") +
                Requests("DELETE", "/api/v1/rpi/common/protocols/3"),
            0);
  EXPECT_TRUE(LabTypes().empty());
}

// The DELETE's reply: bodies that carry nothing are judged by the read-back
// alone; a failed reply or one that is no JSON object leaves the write
// unconfirmed; a 404 is a refusal.
TEST_F(ProtocolChanging, DeleteReplies) {
  // "true, card still there" shows that the reply alone proves nothing: the same body succeeds
  // when the read-back gives 404 and stays pending when the card is still found. For the 404 reply
  // to the DELETE itself no receipt remains, because the refusal is final.
  const struct {
    const char* name;
    fakes::Reply reply;
    bool readBackGone;  // the card answers 404 after the DELETE
    std::string message;
    const char* phase;  // the receipt left, "" for none
  } cases[] = {
      {"empty", {.status = 200, .body = ""}, true, std::string(kDeleted), ""},
      {"null", {.status = 200, .body = " null "}, true, std::string(kDeleted), ""},
      {"[]", {.status = 200, .body = "[]"}, true, std::string(kDeleted), ""},
      {"{}", {.status = 200, .body = "{}"}, true, std::string(kDeleted), ""},
      {"true", {.status = 200, .body = "true\n"}, true, std::string(kDeleted), ""},
      {"true, card still there",
       {.status = 200, .body = "true"},
       false,
       "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки",
       "pending"},
      {"marked failed",
       {.status = 200, .body = R"({"ok":false,"message":"Удаление запрещено"})"},
       true,
       "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки. Удаление запрещено",
       "pending"},
      {"not JSON",
       {.status = 200, .body = "<html>"},
       true,
       "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки",
       "pending"},
      {"HTTP 404", {.status = 404, .body = ""}, false, "ФГИС отклонила изменение черновика. HTTP 404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t fid = Draft();
    // The injected reply stands in for the fake's own handling, so the draft stays in the fake.
    // That is why a successful delete also needs its read-back answered by injection.
    fgis_.Inject(std::string(kDelete), {.reply = c.reply});
    if (c.readBackGone) {
      // Faults of one key are used up in order. This empty one lets the check through, and the
      // next one gives the read-back its 404.
      fgis_.Inject(std::string(kCard), {});  // the check before the DELETE passes
      fgis_.Inject(std::string(kCard), {.reply = fakes::Reply{.status = 404, .body = R"({"error":"нет"})"}});
    }
    const Message r = RunOne("removeProt", fid);
    EXPECT_EQ(Message_(r), c.message);
    EXPECT_EQ(protocolID(memberOf(r, "externalId")), fid);
    // Draft() has already advanced the counter, so this draft's number is one less.
    EXPECT_EQ(Text(r, "protocolNumber"), fmt::format("Ч-{}", nextNumber_ - 1));
    // "uncertain" has to appear exactly when a pending receipt is left.
    EXPECT_EQ(r.Contains("uncertain"), std::string_view(c.phase) == "pending");
    const auto receipt = Receipt("removeProt", fid);
    EXPECT_EQ(receipt ? receipt->phase : "", c.phase);
    // A case that ends before its read-back can leave a fault queued, and the next case's card
    // request would then receive it.
    fgis_.ClearFaults();
  }
}

// A publish needs a send date in the reply; without one it is unconfirmed,
// and the rerun reads the card instead of sending again.
TEST_F(ProtocolChanging, PublishWithoutSendDate) {
  fgis_.SetSendBare(true);
  const int64_t applied = Draft();
  const int64_t notApplied = Draft();
  fgis_.SetSendDateAt(fakes::SendDateAt::kRequisites);

  // FGIS applies this send, but the reply does not prove it, so the receipt stays pending instead
  // of being taken as success or refusal.
  Message r = RunOne("publicPro", applied);
  EXPECT_EQ(Message_(r), "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки");
  EXPECT_TRUE(r.Contains("uncertain"));
  EXPECT_EQ(Receipt("publicPro", applied)->phase, "pending");
  // The pending receipt sends the rerun to the card first. It shows the publication, so just the
  // laboratory's side is left to do and the receipt can go.
  r = RunOne("publicPro", applied);
  EXPECT_EQ(Message_(r), kPublished);
  EXPECT_FALSE(Receipt("publicPro", applied));

  // This reply says ok but the fake never applies the send, so the card will not show a send date
  // however often it is read.
  fgis_.Inject(std::string(kSend), {.reply = fakes::Reply{.body = R"({"ok":true})"}});
  r = RunOne("publicPro", notApplied);
  EXPECT_EQ(Receipt("publicPro", notApplied)->phase, "pending");
  // Two reruns, because the first must not change the state in a way that lets the second send.
  // Both ask for a check by hand and keep the receipt.
  for (int rerun = 0; rerun < 2; ++rerun) {
    r = RunOne("publicPro", notApplied);
    EXPECT_TRUE(Message_(r).starts_with("Нужна сверка результата во ФГИС для черновика")) << Message_(r);
    EXPECT_TRUE(r.Contains("uncertain"));
    EXPECT_EQ(Text(r, "protocolNumber"), "Ч-2");
  }
  EXPECT_EQ(Receipt("publicPro", notApplied)->phase, "pending");
  EXPECT_EQ(Requests("POST", fmt::format("/api/v1/rpi/common/protocols/{}/send", applied)), 1);
  EXPECT_EQ(Requests("POST", fmt::format("/api/v1/rpi/common/protocols/{}/send", notApplied)), 1);
  // Two POSTs arrived but just one was applied; the other got the injected reply.
  EXPECT_EQ(fgis_.Counts().sends, 1);
}

// The laboratory's side of a delete and of a publish.
TEST_F(ProtocolChanging, LaboratorySide) {
  // With an empty body "remove" gives no acknowledgement, so the outcome depends on what "getInfo"
  // shows.
  lab_.SetRemoveEmptyBody(true);
  // None of these replies describes the one protocol clearly: two rows for the same id, a row for
  // a different id, or a row without the pid that would show the link.
  const struct {
    const char* name;
    std::string info;  // the "getInfo" reply ({} placeholder: "%d" is the id)
  } undetermined[] = {
      {"two rows", R"({"ok":true,"rows":[{"id":%d,"pid":null},{"id":%d,"pid":null}]})"},
      {"another id", R"({"ok":true,"rows":[{"id":999,"pid":null}]})"},
      {"no pid", R"({"ok":true,"rows":[{"id":%d}]})"},
  };
  int64_t last = 0;
  for (const auto& c : undetermined) {
    SCOPED_TRACE(c.name);
    const int64_t fid = Draft();
    std::string body = c.info;
    // Replaces each %d in turn, two of them in "two rows". The loop ends because the inserted
    // digits cannot form a new "%d".
    for (size_t at; (at = body.find("%d")) != std::string::npos;) body.replace(at, 2, std::to_string(fid));
    lab_.Inject(std::string(kInfo), {.reply = fakes::Reply{.body = body}});
    const Message r = RunOne("removeProt", fid);
    // The result is ok with a legacyAck mark, yet the receipt remains "confirmed": the FGIS delete
    // is done and the laboratory step is not proven.
    EXPECT_TRUE(Ok(r));
    EXPECT_EQ(asBool(memberOf(r, "legacyAck")), true);
    EXPECT_EQ(Message_(r), kLegacy);
    EXPECT_EQ(Receipt("removeProt", fid)->phase, "confirmed");
    last = fid;
  }
  // The rerun repeats only the laboratory step, and still reloads the drafts.
  fgis_.http().ClearRequests();
  lab_.http().ClearRequests();
  lab_.Inject(std::string(kInfo), {.reply = fakes::Reply{.body = R"({"ok":true,"rows":[]})"}});
  const auto again = RunAll("removeProt", {last});
  // A "confirmed" receipt means FGIS has already settled the delete, so the rerun neither reads
  // the card nor sends another DELETE.
  EXPECT_TRUE(FGISProtocolRequests().empty());
  EXPECT_EQ(LabTypes(), (std::vector<std::string>{"remove", "getInfo"}));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(Cmd(again.back()), "getDraft");

  // Unlinking acknowledged, but the laboratory still links the protocol.
  lab_.SetRemoveEmptyBody(false);
  const int64_t linked = Draft();
  // The injected acknowledgement replaces the real unlinking, so the fake keeps the link and
  // "getInfo" contradicts the ok.
  lab_.Inject(std::string(kRemove), {.reply = fakes::Reply{.body = R"({"ok":true})"}});
  Message r = RunOne("removeProt", linked);
  EXPECT_EQ(Message_(r), fmt::format("Veltrin сохраняет связь с удалённым черновиком ФГИС {}", linked));
  EXPECT_EQ(Receipt("removeProt", linked)->phase, "confirmed");
  // Answered without an acknowledgement.
  lab_.Inject(std::string(kRemove), {.reply = fakes::Reply{.body = R"({"ok":false})"}});
  r = RunOne("removeProt", linked);
  EXPECT_EQ(Message_(r), fmt::format("Veltrin не подтвердил снятие связи с черновиком ФГИС {}", linked));
  EXPECT_TRUE(r.Contains("uncertain"));

  // An unacknowledged publish is settled by the protocol's status and link.
  const int64_t shown = Draft();
  lab_.Inject(std::string(kPublic), {.reply = fakes::Reply{.status = 500, .body = ""}});
  // The status is set by hand to what a publish would have left. The link is untouched, so the
  // following "getInfo" shows both and the HTTP 500 no longer matters.
  auto p = *lab_.Protocol(shown + 100);
  p.status = 21;
  lab_.AddProtocol(p);
  r = RunOne("publicPro", shown);
  EXPECT_EQ(Message_(r), kPublished);
  EXPECT_FALSE(Receipt("publicPro", shown));

  // Here the status stays at 20, so nothing makes up for the missing acknowledgement. The receipt
  // is "confirmed" because FGIS did publish, and a later run has no reason to send again.
  const int64_t notShown = Draft();
  lab_.Inject(std::string(kPublic), {.reply = fakes::Reply{.body = R"({"ok":false})"}});
  r = RunOne("publicPro", notShown);
  EXPECT_EQ(Message_(r), fmt::format("ФГИС опубликовал запись {}, но Veltrin не подтвердил статус", notShown));
  EXPECT_TRUE(r.Contains("uncertain"));
  EXPECT_EQ(Receipt("publicPro", notShown)->phase, "confirmed");
}

// A receipt this job cannot have written stops the id; nothing is sent.
TEST_F(ProtocolChanging, IncompleteReceipts) {
  // The first receipt sits under id 5 but names record 6. The second has the phase "sent", whereas
  // these jobs leave "pending" or "confirmed".
  PutReceipt("publicPro", 5, {.phase = "confirmed", .externalId = 6});
  PutReceipt("removeProt", 7, {.phase = "sent", .externalId = 7});
  for (const auto& [cmd, id] : {std::pair{"publicPro", 5}, std::pair{"removeProt", 7}}) {
    const Message r = RunOne(cmd, id);
    EXPECT_EQ(Message_(r), "В журнале сверки обнаружена неполная запись");
    EXPECT_TRUE(r.Contains("uncertain"));
    // The result names the id from the command, 5, and not the 6 in the receipt.
    EXPECT_EQ(protocolID(memberOf(r, "externalId")), id);
  }
  EXPECT_TRUE(FGISProtocolRequests().empty());
  EXPECT_TRUE(LabTypes().empty());
}

// Exactly once: each request of a delete and of a publish interrupted before
// or after the fake applied it, then run again until settled.
struct Interruption {
  const char* name;
  const char* command;
  // Chooses the fake that receives the fault: FGIS when true, the laboratory when false.
  bool fgis;
  std::string key;
  int skip;  // earlier requests of the key that pass
  // True when the request takes effect and only its answer is lost; false when it is lost before
  // taking effect.
  bool afterApply;
  bool endsOK;  // false: a publish FGIS never applied stays for a check by hand
};

// Skip 1 on the card route aims at the read-back, since the first GET is the check before the
// DELETE. Only a send that was never applied ends unsettled: the card shows no date, and sending
// again could publish twice. A lost DELETE can be repeated, because the card shows whether the
// draft is still there.
const std::vector<Interruption>& Interruptions() {
  static const std::vector<Interruption> cases = {
      {"delete: card read", "removeProt", true, std::string(kCard), 0, false, true},
      {"delete: card read applied", "removeProt", true, std::string(kCard), 0, true, true},
      {"delete: DELETE", "removeProt", true, std::string(kDelete), 0, false, true},
      {"delete: DELETE applied", "removeProt", true, std::string(kDelete), 0, true, true},
      {"delete: read-back", "removeProt", true, std::string(kCard), 1, false, true},
      {"delete: read-back applied", "removeProt", true, std::string(kCard), 1, true, true},
      {"delete: remove", "removeProt", false, std::string(kRemove), 0, false, true},
      {"delete: remove applied", "removeProt", false, std::string(kRemove), 0, true, true},
      {"delete: getInfo", "removeProt", false, std::string(kInfo), 0, false, true},
      {"delete: getInfo applied", "removeProt", false, std::string(kInfo), 0, true, true},
      {"publish: send", "publicPro", true, std::string(kSend), 0, false, false},
      {"publish: send applied", "publicPro", true, std::string(kSend), 0, true, true},
      {"publish: public", "publicPro", false, std::string(kPublic), 0, false, true},
      {"publish: public applied", "publicPro", false, std::string(kPublic), 0, true, true},
      // Reached when the laboratory does not acknowledge the publish.
      {"publish: getInfo", "publicPro", false, std::string(kInfo), 0, false, true},
      {"publish: getInfo applied", "publicPro", false, std::string(kInfo), 0, true, true},
  };
  return cases;
}

class InterruptedChange : public ProtocolChanging {
 protected:
  void Interrupt(const Interruption& c, fakes::RouteFault fault) {
    auto faults = [&](const std::string& key, fakes::RouteFault f) {
      if (c.fgis) {
        fgis_.Inject(key, std::move(f));
      } else {
        lab_.Inject(key, std::move(f));
      }
    };
    // A publish asks "getInfo" only when "public" is not acknowledged, so that answer has to be
    // spoiled first or the fault would not be reached.
    if (c.command == std::string_view("publicPro") && c.key == kInfo) {
      lab_.Inject(std::string(kPublic), {.reply = fakes::Reply{.body = R"({"ok":false})"}});
    }
    // Empty faults let the earlier requests of this key pass, so the real one meets the intended
    // request.
    for (int i = 0; i < c.skip; ++i) faults(c.key, {});
    faults(c.key, std::move(fault));
  }

  // Reruns (by `run`, giving the one result) until one succeeds, at most
  // three; then what FGIS, the laboratory and the journal hold.
  void ExpectSettled(const Interruption& c, int64_t fid, bool ok, const std::function<Message()>& run) {
    const bool deleting = c.command == std::string_view("removeProt");
    std::string message;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      const Message r = run();
      ok = Ok(r);
      message = Message_(r);
      // A publish that FGIS never applied must give the same request for a check by hand on each
      // rerun.
      if (!c.endsOK) {
        EXPECT_TRUE(message.starts_with("Нужна сверка результата во ФГИС для черновика")) << message;
      }
    }
    const std::string card = fmt::format("/api/v1/rpi/common/protocols/{}", fid);
    // The limits cover the interrupted run and its reruns together: a send must not be repeated,
    // while a DELETE may go out a second time after the first was lost.
    EXPECT_LE(Requests("POST", card + "/send"), 1);
    EXPECT_LE(Requests("DELETE", card), 2);
    const auto receipt = Receipt(c.command, fid);
    const auto protocol = lab_.Protocol(fid + 100);
    if (!c.endsOK) {
      EXPECT_FALSE(ok);
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->phase, "pending");
      // The fake's draft has no send date, which confirms that the publish was not applied behind
      // the pending receipt.
      EXPECT_EQ(fgis_.Draft(fid)->Get("sendDate").IsNull(), true);
      return;
    }
    EXPECT_TRUE(ok) << message;
    EXPECT_FALSE(receipt);
    if (deleting) {
      EXPECT_FALSE(fgis_.Draft(fid));
      EXPECT_EQ(protocol->fgisID, 0);
    } else {
      EXPECT_EQ(protocol->status, 21);
      // With the limit above this makes it exactly one send: the interruption neither lost nor
      // doubled it.
      EXPECT_EQ(Requests("POST", card + "/send"), 1);
    }
  }
};

TEST_F(InterruptedChange, KilledAtEveryRequest) {
  // Connected before the loop because Connect() empties the request logs. If Receipt() made the
  // session later, it would erase the requests that ExpectSettled counts.
  session_ = Connect();
  for (const auto& c : Interruptions()) {
    SCOPED_TRACE(c.name);
    const int64_t fid = Draft();
    const std::string command = Command(c.command, {fid});
    auto gate = std::make_shared<fakes::Gate>();
    // When the kill comes before the effect, the released request is dropped, so it cannot be
    // applied after the process has died. When it comes after, the change is already made and only
    // the answer goes nowhere.
    Interrupt(c, {.drop = c.afterApply ? fakes::Drop::kNone : fakes::Drop::kDropUnapplied,
                  .gate = gate,
                  .after_apply = c.afterApply});
    KillAtGate(*gate, "protocols", command);
    // An ASSERT inside KillAtGate returns from that helper alone, so its failure has to be looked
    // for here.
    ASSERT_FALSE(HasFatalFailure());
    fgis_.ClearFaults();
    lab_.ClearFaults();
    // The killed process reported no result, so the count starts from false and at least one rerun
    // takes place.
    ExpectSettled(c, fid, false, [&] {
      // A new process for each rerun: it knows only what the journal and the two fakes hold. If it
      // prints no result, the empty message counts as not ok.
      Probe probe(ConnectMessage(), config_, "protocols", command);
      Message result;
      for (const auto& line : probe.Rest()) {
        auto v = decodeJSON(line);
        const Message* m = v ? asObject(&*v) : nullptr;
        if (m && Cmd(*m) == "protocolResult") result = *m;
      }
      return result;
    });
  }
}

TEST_F(InterruptedChange, DroppedAtEveryRequest) {
  session_ = Connect();
  for (const auto& c : Interruptions()) {
    SCOPED_TRACE(c.name);
    const int64_t fid = Draft();
    // The connection breaks but the job lives on, so unlike after a kill it can react, write its
    // receipt and report a result of its own.
    Interrupt(c, {.drop = c.afterApply ? fakes::Drop::kApplyThenDrop : fakes::Drop::kDropUnapplied});
    const Message first = RunOne(c.command, fid);
    fgis_.ClearFaults();
    lab_.ClearFaults();
    // The first result counts too: a job that settled the matter despite the break needs no rerun.
    ExpectSettled(c, fid, Ok(first), [&] { return RunOne(c.command, fid); });
  }
}

// The journal cannot take the confirmation of an applied DELETE: that id is
// uncertain and stops the batch; with the folder writable again, the rerun
// settles both.
TEST_F(ProtocolChanging, JournalUnwritableAfterTheFirstDelete) {
  const int64_t first = Draft();
  const int64_t second = Draft();
  session_ = Connect();
  const std::string receipts = config_.Root + "/receipts";
  auto gate = std::make_shared<fakes::Gate>();
  // The gate holds the answer after the DELETE was applied. By then the pending receipt is on
  // disk, and making the folder read-only at this moment blocks just the confirmation.
  fgis_.Inject(std::string(kDelete), {.gate = gate, .after_apply = true});
  // The job runs on another thread because it waits at the gate until this one releases it.
  auto running = std::async(std::launch::async, [&] { return RunAll("removeProt", {first, second}); });
  ASSERT_TRUE(gate->WaitArrived());
  const bool readOnly = fakes::SetReadOnly(receipts, true);
  // Released before the skip below, since the future's destructor would otherwise wait for a job
  // still stuck at the gate.
  gate->Release();
  const auto all = running.get();
  // Permission bits do not bind a privileged user such as root, and without the write failure the
  // test would prove nothing.
  if (!readOnly) GTEST_SKIP() << "the receipts folder cannot be made unwritable here";
  ASSERT_TRUE(fakes::SetReadOnly(receipts, false));

  std::vector<Message> results;
  for (const auto& m : all) {
    if (Cmd(m) == "protocolResult") results.push_back(m);
    // The delete is not confirmed to the user, so neither the grid row nor the draft list may
    // change yet.
    EXPECT_NE(Cmd(m), "getDraft");
    EXPECT_NE(Cmd(m), "removeRow");
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Contains("uncertain"));
  EXPECT_EQ(Message_(results[0]), "Не удалось сохранить журнал сверки");
  // The second id is still reported, marked as not started, and its draft is untouched.
  EXPECT_EQ(asBool(memberOf(results[1], "notStarted")), true);
  EXPECT_TRUE(Message_(results[1]).starts_with(stopJournalFailed)) << Message_(results[1]);
  // The receipt written before the DELETE survives and is what lets the rerun settle this id.
  EXPECT_EQ(Receipt("removeProt", first)->phase, "pending");
  EXPECT_TRUE(fgis_.Draft(second));

  const auto rerun = Run("removeProt", {first, second});
  ASSERT_EQ(rerun.size(), 2u);
  for (const auto& r : rerun) EXPECT_EQ(Message_(r), kDeleted);
  // One delete comes from the first run and one from the rerun. The first draft's DELETE is not
  // repeated, because its card is already gone.
  EXPECT_EQ(fgis_.Counts().deletes, 2);
  EXPECT_EQ(Requests("DELETE", fmt::format("/api/v1/rpi/common/protocols/{}", first)), 1);
  EXPECT_FALSE(Receipt("removeProt", first));
  EXPECT_FALSE(Receipt("removeProt", second));
}

// The pieces that need no peers.
TEST(ProtocolChange, EmptyRepliesAndDraftCards) {
  // Surrounding white space is ignored, and an empty array or object counts as nothing.
  for (const auto* raw : {"", " \n", "null", "[]", " {} "}) {
    EXPECT_TRUE(protocolEmptyReply(raw, false)) << raw;
  }
  EXPECT_FALSE(protocolEmptyReply("true", false));
  // "true" counts as empty only with the second argument set, as the DELETE's replies need.
  // "false", "0" and the cut-off "nul" do not count even then.
  EXPECT_TRUE(protocolEmptyReply(" true ", true));
  for (const auto* raw : {"false", "0", R"({"ok":true})", "[1]", "nul"}) EXPECT_FALSE(protocolEmptyReply(raw, true));

  // Returns a copy, because the parsed literal is a temporary that ends with the expression.
  const auto card = [](std::string_view literal) { return *fakes::JsonLiteral(literal).AsObject(); };
  // A draft has the status id 20, as number or text, in dataStatus under requisites, and no send
  // date either there or at the top level. A date of blanks counts as none. A bare 20 in place of
  // the object, or dataStatus outside requisites, does not make a draft.
  EXPECT_TRUE(protocolCardIsDraft(card(R"({"requisites":{"dataStatus":{"id":20}}})")));
  EXPECT_TRUE(protocolCardIsDraft(card(R"({"requisites":{"dataStatus":{"id":"20"}},"sendDate":"  "})")));
  EXPECT_FALSE(protocolCardIsDraft(card(R"({"requisites":{"dataStatus":{"id":20}},"sendDate":"01.12.2026"})")));
  EXPECT_FALSE(protocolCardIsDraft(card(R"({"requisites":{"dataStatus":{"id":20},"sendDate":"01.12.2026"}})")));
  EXPECT_FALSE(protocolCardIsDraft(card(R"({"requisites":{"dataStatus":20}})")));
  EXPECT_FALSE(protocolCardIsDraft(card(R"({"dataStatus":{"id":20}})")));
}

}  // namespace
}  // namespace veltrin::quillon::testing
