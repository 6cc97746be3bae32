// "sendOtherData" against the laboratory and FGIS fakes: the job's messages,
// the receipts it leaves, and what each side holds afterwards.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/other_data.hpp"
#include "exchange/peers_jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

using fakes::Drop;
using fakes::RouteFault;

constexpr std::string_view kAbsenceSave = "POST development/employees/save/{id}";
constexpr std::string_view kCardSave = "POST development/equipments/save/{id}";

// Doubled braces are fmt's escape for literal ones. The texts go in without JSON escaping, so they
// must not hold quotes or backslashes. The id is written as a number, which lets a case use 0.
std::string DocJSON(int64_t id, std::string_view number, std::string_view date, std::string_view end) {
  return fmt::format(R"({{"id":{{"value":{}}},"docType":{{"value":"1"}},"docNumber":{{"value":"{}"}},)"
                     R"("docDate":{{"value":"{}"}},"docEndDate":{{"value":"{}"}}}})",
                     id, number, date, end);
}

// An instrument's edit card with `documents` (JSON array text).
Message CardMessage(std::string_view installPlace, const std::string& documents) {
  std::string card = R"({"equipmentType":{"value":{"id":3},"isDisabled":false},)";
  // Filler fields give each card content that the job has no reason to touch, so that CardChanges
  // can show when a save loses or alters one of them.
  for (std::string_view f :
       {"equipmentName", "equipmentTypeName", "statusId", "gosRegCheckbox", "gosRegNumber", "countryId",
        "manufacturerName", "productionDate", "factoryNumber", "inventoryNum", "ownershipRight", "installPlaceCheckbox",
        "note", "productParams", "unessentialMetBlock"}) {
    card += fmt::format(R"("{}":{{"value":"{} значение"}},)", f, f);
  }
  // Both arguments are pasted in as JSON text, not as strings: R"("42")" makes installPlace a
  // string, "1" makes it a number and R"("")" an empty string. `documents` has to be a complete
  // array, "[]" for none.
  card += fmt::format(
      R"("installPlace":{{"value":{}}},"equipmentPhoto":{{"value":{{"id":"ph-1"}}}},"scanCopyDocument":{{"value":null}},)"
      R"("exploitationBlock":{{"data":[{{"id":{{"value":901}},"dateIn":{{"value":"01.01.2020"}},"dateOut":{{"value":null}},)"
      R"("expEndReason":{{"value":""}}}}]}},)"
      R"("metrologicalCharacteristics":{{"data":[{{"id":{{"value":902}},"caption":{{"value":"Диапазон"}},)"
      R"("measureRange":{{"value":"0-10"}},"accuracy":{{"value":"0.5"}}}}]}},)"
      R"("checkDocuments":{{"data":{}}}}})",
      installPlace, documents);
  return Object(card);
}

// Connects one session per test and keeps it for all of the test's Run calls. A second Run
// therefore meets the receipts that the first one left in dir_, and that is how the tests play a
// user's retry.
class OtherJob : public PeersJobs {
 protected:
  void SetUp() override {
    session_ = Connect();
    ASSERT_TRUE(session_);
    fgis_.AddEmployee(55, Object(R"({"id":55,"fio":"Иванова"})"));
  }

  // The reason is JSON text as well. The default is the string "03", with a leading zero, so the
  // job has to convert it to reach the number 3 that FGIS is expected to hold. Employee 55 is the
  // one registered in SetUp.
  void AddAbsence(int64_t id, std::string_view reason = R"("03")") {
    lab_.AddRecord("vocation", id,
                   Object(fmt::format(R"({{"id":{},"fid":55,"v_start":"01.03.2024","v_end":"05.03.2024","reason":{}}})",
                                      id, reason)));
  }
  // The number and both dates are what the job compares with the documents on the instrument's
  // card, so the conflict cases below repeat these defaults. Calling this again with the same id
  // stands for an edit of the record in the laboratory.
  void AddVerification(int64_t id, std::string_view number = "С-100", int64_t instrument = 77) {
    lab_.AddRecord(
        "verification", id,
        Object(fmt::format(R"({{"id":{},"fid":"{}","nsvid":"{}","v_start":"01.03.2024","v_end":"28.02.2025"}})", id,
                           instrument, number)));
  }

  // The returned status tells about the job as a whole; the failure of a single record appears in
  // the messages instead, see Outcome. Without `result` a failed job fails the test. `list` is
  // pasted in as JSON text, which is how "null" can be passed.
  std::vector<Message> Run(std::string_view list, veltrin::Status* result = nullptr) {
    Emitted out;
    auto st = otherData(*session_, Context::Background(),
                        Object(fmt::format(R"({{"cmd":"sendOtherData","messID":"m1","list":{}}})", list)), out.emit());
    if (result)
      *result = st;
    else
      EXPECT_TRUE(st) << st.error().Text();
    return out.messages;
  }

  // The receipts on disk (what the journal file holds right now).
  Message Receipts() const {
    // A missing folder, a folder without a .json file and an empty file all read as an empty
    // message, so an empty result means that no receipt is held. The extension check passes over
    // the .lock file kept in the same folder.
    const auto folder = dir_.path() / "receipts";
    if (!std::filesystem::exists(folder)) return {};
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().empty()) return {};
      return Object(text.str());
    }
    return {};
  }
  // Receipt keys join kind and id with a colon, "vocation:7", while the command list and the row
  // ids use a hyphen, "vocation-7". The receipt must exist, because the object found is
  // dereferenced at once; use HasReceipt where it may be gone.
  std::string Phase(std::string_view key) const {
    const Message r = Receipts();
    return Text(*asObject(memberOf(r, key)), "phase");
  }
  bool HasReceipt(std::string_view key) const { return memberOf(Receipts(), key) != nullptr; }

  // The failure text of `key` in the messages, or "" when it was removed.
  static std::string Outcome(const std::vector<Message>& messages, std::string_view key) {
    for (const Message& m : messages) {
      if (Text(m, "id") != key) continue;
      if (Cmd(m) == "removeRow") return "";
      if (Cmd(m) == "setData") return Text(m, "val");
    }
    return "<none>";
  }

  std::shared_ptr<Session> session_;
};

TEST_F(OtherJob, RefusesABadListBeforeAnyRequest) {
  // Builds "vocation-1" to "vocation-1001", one more than the limit of 1000. The ids are all well
  // formed, so the length alone has to cause the refusal.
  std::string many = "[";
  for (int i = 1; i <= 1001; ++i) many += fmt::format(R"({}"vocation-{}")", i > 1 ? "," : "", i);
  many += "]";
  // One bad id refuses the whole list: "vocation-1" is fine, but beside "verification-0" it is not
  // processed either.
  const std::pair<std::string, std::string_view> cases[] = {
      {many, "Выберите от одной до 1000 записей"},
      {"[]", "Выберите от одной до 1000 записей"},
      {"null", "Выберите от одной до 1000 записей"},
      {R"(["vocation-1","verification-0"])", "Некорректный идентификатор поверки или отсутствия"},
      {R"(["absence-5"])", "Некорректный идентификатор поверки или отсутствия"},
      {R"(["vocation-x"])", "Некорректный идентификатор поверки или отсутствия"},
  };
  for (const auto& [list, want] : cases) {
    veltrin::Status st;
    auto messages = Run(list, &st);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_TRUE(messages.empty());
  }
  EXPECT_EQ(lab_.http().RequestCount(), 0u);
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);
}

TEST_F(OtherJob, WritesBothKindsOnceAndClearsTheReceipts) {
  AddAbsence(7);
  AddVerification(3);
  fgis_.SetEditCard(77, CardMessage(R"("42")", "[" + DocJSON(501, "С-1", "01.01.2023", "01.01.2024") + "," +
                                                   DocJSON(502, "С-2", "01.01.2023", "01.01.2024") + "," +
                                                   DocJSON(503, "С-3", "01.01.2023", "01.01.2024") + "]"));
  // "vocation-07" and "vocation-7" name the same record, so the three entries make two records and
  // the progress goes 0, 50, 100. The messages use the canonical "vocation-7", and the
  // verification is handled first although it is not first in the list.
  auto messages = Run(R"(["vocation-07","verification-3","vocation-7"])");

  std::vector<std::string> seen;
  for (const Message& m : messages) seen.push_back(Ordered(json::Value(m)));
  const std::vector<std::string> want{
      R"({"cmd":"editMessage","messID":"m1","mess":"Подготовка сведений","proc":0})",
      R"({"cmd":"removeRow","tab":"FGISOtherList","id":"verification-3"})",
      R"({"cmd":"editMessage","messID":"m1","mess":"Обработано 1 из 2","proc":50})",
      R"({"cmd":"removeRow","tab":"FGISOtherList","id":"vocation-7"})",
      R"({"cmd":"editMessage","messID":"m1","mess":"Обработано 2 из 2","proc":100})",
      R"({"cmd":"editMessage","messID":"m1","proc":100,"color":"success","mess":"Подтверждено 2 из 2","hide":3000})"};
  EXPECT_EQ(seen, want);

  // The absence: once, the reason as the number 3.
  auto absences = fgis_.Absences(55);
  ASSERT_EQ(absences.size(), 1u);
  EXPECT_EQ(Ordered(absences[0].AsArray()->at(0).Get("value").Get("reasonAbsence")),
            R"({"alias":"absence-0-reasonAbsence","value":3})");
  // The verification: one new document after the three kept ones; nothing else on the card changed.
  EXPECT_EQ(fgis_.Counts().documents[77], 1);
  EXPECT_TRUE(fgis_.CardChanges(77).empty()) << fmt::format("{}", fmt::join(fgis_.CardChanges(77), ", "));
  const auto card = fgis_.EditCard(77);
  const json::Array* docs = card->Get("checkDocuments").Get("data").AsArray();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ(Ordered(docs->at(3).Get("docNumber")), R"({"value":"С-100"})");
  EXPECT_TRUE(lab_.Transferred("vocation", 7));
  EXPECT_TRUE(lab_.Transferred("verification", 3));
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(OtherJob, AbsenceIsPendingOnDiskWhenTheSaveArrives) {
  AddAbsence(7);
  // The gate holds the save request inside the fake. Once WaitArrived returns, the job is stuck
  // waiting for the reply, so the receipt can be read without a race. This proves that "pending"
  // reaches the disk before FGIS can have stored anything.
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject(std::string(kAbsenceSave), {.gate = gate});
  // The job thread writes `messages`, so it may be read only after join.
  std::vector<Message> messages;
  std::jthread job([&] { messages = Run(R"(["vocation-7"])"); });
  ASSERT_TRUE(gate->WaitArrived());
  EXPECT_EQ(Phase("vocation:7"), "pending");
  gate->Release();
  job.join();
  EXPECT_EQ(Outcome(messages, "vocation-7"), "");
  EXPECT_TRUE(lab_.Transferred("vocation", 7));
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(OtherJob, SaveRepliesDecideTheAbsence) {
  struct Case {
    std::string_view name;
    fakes::RouteFault fault;
    std::string outcome;  // "" for success, "<unconfirmed>" for any "not confirmed" text
    bool receiptLeft;
    size_t held;  // absences FGIS holds afterwards
  };
  const auto json = [](std::string body) {
    return fakes::RouteFault{.reply = fakes::Reply::Json(200, std::move(body))};
  };
  // The receipt goes when the reply settles the matter and stays when it does not. " FAIL ",
  // blanks and capitals included, and HTTP 429 are clear refusals. An error flag beside a success
  // status, or a lost reply, leaves it open whether FGIS stored the absence. A canned reply
  // replaces the real save, so `held` is 0 even for the row that succeeds.
  const Case cases[] = {
      {"status FAIL with blanks",
       json(R"({"error":true,"ok":false,"data":{"status":" FAIL ","caption":"Дубль периода"}})"),
       "ФГИС отклонила сохранение. Дубль периода", false, 0},
      {"ok without status", json(R"({"error":false,"ok":true})"), "", false, 0},
      {"error true with success", json(R"({"error":true,"ok":true,"data":{"status":"success","caption":"Сбой"}})"),
       "ФГИС не подтвердила сохранение. Проверьте запись перед повтором. Сбой", true, 0},
      {"applied, reply dropped", {.drop = Drop::kApplyThenDrop}, "<unconfirmed>", true, 1},
      {"not applied, connection dropped", {.drop = Drop::kDropUnapplied}, "<unconfirmed>", true, 0},
      {"too many requests",
       {.reply = fakes::Reply::Json(429, R"({"message":"Too Many Requests"})")},
       "ФГИС отклонила сохранение. HTTP 429. Too Many Requests",
       false,
       0},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    // A new id for each case keeps the receipt of an earlier case from deciding this one. All of
    // them belong to employee 55, so the absences add up and the check below compares the growth
    // since `before`, not the total.
    AddAbsence(++id);
    SCOPED_TRACE(c.name);
    fgis_.ClearFaults();
    fgis_.Inject(std::string(kAbsenceSave), c.fault);
    const size_t before = fgis_.Absences(55).size();
    auto messages = Run(fmt::format(R"(["vocation-{}"])", id));
    const std::string key = fmt::format("vocation-{}", id);
    if (c.outcome == "<unconfirmed>") {
      EXPECT_NE(Outcome(messages, key).find("не подтвердила"), std::string::npos) << Outcome(messages, key);
    } else {
      EXPECT_EQ(Outcome(messages, key), c.outcome);
    }
    EXPECT_EQ(fgis_.Absences(55).size() - before, c.held);
    EXPECT_EQ(HasReceipt(fmt::format("vocation:{}", id)), c.receiptLeft);
    if (c.receiptLeft) {
      // A rerun never sends the absence again.
      const int saves = fgis_.Counts().saves;
      auto again = Run(fmt::format(R"(["vocation-{}"])", id));
      EXPECT_EQ(Outcome(again, key), "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС");
      // After a rejection the record is written anew; otherwise never again.
      EXPECT_EQ(fgis_.Counts().saves, saves);
    }
  }
}

TEST_F(OtherJob, OneFailureOfThreeGivesAWarningSummary) {
  AddAbsence(1);
  // A reason of 0 counts as not given, which fails this record alone; the third one is still sent.
  AddAbsence(2, "0");
  AddAbsence(3);
  auto messages = Run(R"(["vocation-1","vocation-2","vocation-3"])");
  EXPECT_EQ(Outcome(messages, "vocation-2"), "Не указана причина отсутствия");
  // The warning summary has no "hide", unlike the success summary with its 3000, so the text
  // carries no time after which to disappear.
  EXPECT_EQ(
      Ordered(json::Value(messages.back())),
      R"({"cmd":"editMessage","messID":"m1","proc":100,"color":"warning","mess":"Подтверждено 2 из 3. Требуют проверки: 1"})");
}

TEST_F(OtherJob, RecordListErrorsEndTheJob) {
  AddAbsence(1);
  veltrin::Status st;
  // An injected fault is used up by one request. That is why the run at the end of this test reads
  // the list normally, although ClearFaults is not called in between.
  lab_.Inject("laboratory/fgis/sync get_vocations", {.reply = fakes::Reply::Json(200, R"({"ok":true,"res":null})")});
  auto messages = Run(R"(["vocation-1"])", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Veltrin вернул некорректный список сведений");
  ASSERT_EQ(messages.size(), 1u);  // only the first progress, no summary

  lab_.Inject("laboratory/fgis/sync get_vocations", {.reply = fakes::Reply::Json(200, R"({"ok":true})")});
  Run(R"(["vocation-1"])", &st);
  EXPECT_EQ(st.error().Text(), "Veltrin не подтвердил чтение списка сведений");

  // An object keyed by any names is a list too.
  lab_.SetRecordsAsObject(true);
  // Record 9 was not added to the laboratory. A record missing from a valid list is a failure of
  // that row alone, while an unreadable list ends the whole job.
  auto ok = Run(R"(["vocation-1","vocation-9"])");
  EXPECT_EQ(Outcome(ok, "vocation-1"), "");
  EXPECT_EQ(Outcome(ok, "vocation-9"), "Veltrin не вернул запись к отправке");
}

TEST_F(OtherJob, ChangedCertificateNumberAfterAnAttemptIsRefused) {
  AddVerification(3);
  fgis_.SetEditCard(77, CardMessage("1", "[]"));
  // FGIS stores the document, then the laboratory refuses to mark the record. The receipt must
  // stay as "confirmed", since it is what tells the next run that the FGIS half is already done.
  lab_.Inject("laboratory/fgis/sync save_verifications", {.reply = fakes::Reply::Json(200, R"({"ok":false})")});
  auto first = Run(R"(["verification-3"])");
  EXPECT_EQ(Outcome(first, "verification-3"),
            "ФГИС подтвердила запись. Veltrin не подтвердил сохранение, повторите сверку");
  EXPECT_EQ(Phase("verification:3"), "confirmed");

  AddVerification(3, "С-101");
  const int saves = fgis_.Counts().saves;
  // Counts reads as well as saves. An unchanged count shows that the new number С-101 is compared
  // with the receipt and refused before FGIS is asked for anything.
  const size_t fgisRequests = fgis_.http().RequestCount();
  auto second = Run(R"(["verification-3"])");
  EXPECT_EQ(Outcome(second, "verification-3"), "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС");
  EXPECT_EQ(fgis_.Counts().saves, saves);
  EXPECT_EQ(fgis_.http().RequestCount(), fgisRequests);
  EXPECT_EQ(Phase("verification:3"), "confirmed");

  // Back to the data of the receipt: only the laboratory steps are repeated.
  AddVerification(3);
  auto third = Run(R"(["verification-3"])");
  EXPECT_EQ(Outcome(third, "verification-3"), "");
  EXPECT_EQ(fgis_.Counts().saves, saves);
  EXPECT_TRUE(Receipts().empty());
}

TEST_F(OtherJob, VerificationWriteIsProvenByTheCard) {
  const std::string three = "[" + DocJSON(501, "С-1", "01.01.2023", "01.01.2024") + "," +
                            DocJSON(502, "С-2", "01.01.2023", "01.01.2024") + "," +
                            DocJSON(503, "С-3", "01.01.2023", "01.01.2024") + "]";
  // Reading the card is a route of its own, used once before the save and once after it. Faults
  // queued on one route are taken in order, so an empty one lets the first read through and the
  // next one hits the read-back.
  const std::string cardKey = "GET development/equipments/edit/equipment/{id}";
  const std::string notProven = "Сохранение поверки во ФГИС не подтверждено повторным чтением";
  const std::string unknown = "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС";
  const std::string conflict = "Во ФГИС уже есть запись с этим номером и другими реквизитами либо несколько совпадений";
  struct Case {
    std::string name;
    std::string installPlace;
    std::string documents;
    std::function<void(fakes::FGISServer&)> script;  // faults for the run
    std::string outcome;                             // "" for success
    std::string receipt;                             // phase left, "" for none
    int added;                                       // documents the card gained
    std::string rerun = "<no rerun>";                // outcome of a second run
  };
  const std::string rejected = R"({"error":true,"ok":false,"data":{"status":"fail","caption":"Номер занят"}})";
  // The verification to send is С-100 from 01.03.2024 to 28.02.2025. One document on the card with
  // the same number and dates and a nonzero id counts as already written: success with nothing
  // added. The same number with id 0, with another end date or found twice is a conflict, and no
  // save follows. The later cases go through the save, where the card read afterwards weighs more
  // than the reply: a dropped reply still succeeds if the document is there.
  std::vector<Case> cases{
      {"first document", R"("42")", "[]", nullptr, "", "", 1},
      {"empty install place", R"("")", three, nullptr, "", "", 1},
      {"conflict: id 0", "1", "[" + DocJSON(0, "С-100", "01.03.2024", "28.02.2025") + "]", nullptr, conflict, "", 0},
      {"conflict: other end date", "1", "[" + DocJSON(9, "С-100", "01.03.2024", "01.03.2025") + "]", nullptr, conflict,
       "", 0},
      {"conflict: two matches", "1",
       "[" + DocJSON(8, "С-100", "01.03.2024", "28.02.2025") + "," + DocJSON(9, "С-100", "01.03.2024", "28.02.2025") +
           "]",
       nullptr, conflict, "", 0},
      {"already on the card", "1", "[" + DocJSON(8, "С-100", "01.03.2024", "28.02.2025") + "]", nullptr, "", "", 0},
      {"save applied, reply dropped", "1", three,
       [](fakes::FGISServer& f) { f.Inject(std::string(kCardSave), {.drop = Drop::kApplyThenDrop}); }, "", "", 1},
      {"save not applied, connection dropped", "1", three,
       [](fakes::FGISServer& f) { f.Inject(std::string(kCardSave), {.drop = Drop::kDropUnapplied}); }, "<prefix>",
       "pending", 0, unknown},
      {"rejected, card unchanged", "1", three,
       [&](fakes::FGISServer& f) { f.Inject(std::string(kCardSave), {.reply = fakes::Reply::Json(200, rejected)}); },
       "ФГИС отклонила сохранение. Номер занят", "", 0, ""},
      {"rejected, read-back failed", "1", three,
       [&](fakes::FGISServer& f) {
         // The reply is a clear refusal, but the read-back that should confirm it fails with 502.
         // The receipt therefore stays pending and the rerun does not save again, unlike in the
         // case before, where the unchanged card bears out the refusal.
         f.Inject(std::string(kCardSave), {.reply = fakes::Reply::Json(200, rejected)});
         f.Inject(cardKey, {});  // the first read passes
         f.Inject(cardKey, {.reply = fakes::Reply::Json(502, "{}")});
       },
       notProven + ". ФГИС отклонила сохранение. Номер занят", "pending", 0, unknown},
      {"earlier document changed meanwhile", "1", three,
       [](fakes::FGISServer& f) {
         // With after_apply the save is stored first and its reply is held back. The thread can
         // then change an older document before the job reads the card again, and Release comes
         // after SetEditCard so that the read-back is sure to see the change.
         auto gate = std::make_shared<fakes::Gate>();
         f.Inject(std::string(kCardSave), {.gate = gate, .after_apply = true});
         std::thread([&f, gate] {
           if (!gate->WaitArrived()) return;
           // 1111 is the card of this very case: it is the eleventh, so id is 100 + 11 = 111 and
           // the card 111 + 1000. Adding or removing a case above it moves the number.
           auto card = *f.EditCard(1111);
           json::Array docs = *card.Get("checkDocuments").Get("data").AsArray();
           docs[0].AsObject()->Set("docEndDate", json::Object{{"value", "02.01.2024"}});
           card.Set("checkDocuments", json::Object{{"data", std::move(docs)}});
           f.SetEditCard(1111, std::move(card));
           gate->Release();
         }).detach();
       },
       notProven, "pending", 1},
      // A 429 applied nothing, however the read-back fares.
      {"too many requests, read-back refused as well", "1", three,
       [&](fakes::FGISServer& f) {
         f.Inject(std::string(kCardSave), {.reply = fakes::Reply::Json(429, R"({"message":"Too Many Requests"})")});
         f.Inject(cardKey, {});  // the first read passes
         f.Inject(cardKey, {.reply = fakes::Reply::Json(429, "{}")});
       },
       "ФГИС отклонила сохранение. HTTP 429. Too Many Requests", "", 0, ""},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fgis_.ClearFaults();
    // Each case has a card of its own.
    const int64_t card = ++id + 1000;
    // Every case sends the same certificate number, so sharing a card would let the document of
    // one case turn up as a match or a conflict in the next.
    AddVerification(id, "С-100", card);
    fgis_.SetEditCard(card, CardMessage(c.installPlace, c.documents));
    if (c.script) c.script(fgis_);
    const std::string key = fmt::format("verification-{}", id);
    auto messages = Run(fmt::format(R"(["{}"])", key));
    const std::string outcome = Outcome(messages, key);
    // Only the start of the text is compared, since what follows may describe how the connection
    // broke. rfind with position 0 can match nowhere but at the beginning.
    if (c.outcome == "<prefix>") {
      EXPECT_EQ(outcome.rfind(notProven + ". ФГИС не подтвердила сохранение", 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    const std::string receiptKey = fmt::format("verification:{}", id);
    EXPECT_EQ(HasReceipt(receiptKey) ? Phase(receiptKey) : "", c.receipt);
    EXPECT_EQ(fgis_.Counts().documents[card], c.added);
    // Nothing but the documents changed; an empty "installPlace" goes in as 0.
    const std::vector<std::string> changes = fgis_.CardChanges(card);
    EXPECT_EQ(changes,
              c.installPlace == R"("")" ? std::vector<std::string>{"field installPlace"} : std::vector<std::string>{});
    EXPECT_EQ(lab_.Transferred("verification", id), c.outcome.empty());
    if (c.rerun != "<no rerun>") {
      // Clears faults the first run did not use up, so the rerun meets a healthy FGIS and its
      // outcome depends on the receipt and the card alone.
      fgis_.ClearFaults();
      const int saves = fgis_.Counts().saves;
      EXPECT_EQ(Outcome(Run(fmt::format(R"(["{}"])", key)), key), c.rerun);
      // After a rejection the record is written anew; otherwise never again.
      EXPECT_EQ(fgis_.Counts().saves, saves + (c.rerun.empty() ? 1 : 0));
    }
  }
}

TEST_F(OtherJob, AnUnwritableJournalFailsTheRecordAndTheJobGoesOn) {
  AddAbsence(1);
  AddAbsence(2);
  auto gate = std::make_shared<fakes::Gate>();
  // While the first record's employee card is read, the journal becomes
  // unwritable: its pending receipt cannot be written.
  auto second = std::make_shared<fakes::Gate>();
  // The first gate catches the card read of vocation-1 and the second that of vocation-2. Between
  // them they mark out the time in which the journal is broken: after the first record has begun
  // and before the second needs its own receipt.
  fgis_.Inject("GET development/employees/wizard/absence/{id}", {.gate = gate});
  fgis_.Inject("GET development/employees/wizard/absence/{id}", {.gate = second});
  std::vector<Message> messages;
  std::jthread job([&] { messages = Run(R"(["vocation-1","vocation-2"])"); });
  ASSERT_TRUE(gate->WaitArrived());
  // A folder in place of the journal file: its replacement fails, for root too.
  std::filesystem::path journal;
  // The test does not know the journal's file name, so it takes it from the .lock file next to it,
  // which has the same stem. The .json file itself need not exist yet; remove does not fail on a
  // missing file.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "receipts")) {
    if (e.path().extension() == ".lock") journal = std::filesystem::path(e.path()).replace_extension(".json");
  }
  ASSERT_FALSE(journal.empty());
  std::filesystem::remove(journal);
  std::filesystem::create_directories(journal / "busy");
  gate->Release();
  // The second record waits at its own wizard read until the journal is writable again.
  ASSERT_TRUE(second->WaitArrived());
  std::filesystem::remove_all(journal);
  second->Release();
  job.join();
  // The exact text comes from a file system error and is not fixed here. It is enough that the row
  // was reported and was not removed as done.
  EXPECT_NE(Outcome(messages, "vocation-1"), "");
  EXPECT_NE(Outcome(messages, "vocation-1"), "<none>");
  EXPECT_EQ(Outcome(messages, "vocation-2"), "");
  // The pending receipt comes before the save, so a record whose receipt cannot be written is not
  // sent. The single absence is that of vocation-2.
  EXPECT_TRUE(fgis_.Absences(55).size() == 1u);
  EXPECT_EQ(Text(messages.back(), "mess"), "Подтверждено 1 из 2. Требуют проверки: 1");
}

// Exactly once across a killed job: the probe is killed while its FGIS save
// (applied or not) or its laboratory mark waits at a gate, and a rerun
// resolves the record from the receipt it left.
TEST_F(OtherJob, KilledJobIsResolvedByTheRerun) {
  // The stages are the points at which the probe dies: the save has arrived but is not applied,
  // the save is applied but not answered, and FGIS has confirmed but the laboratory has not yet
  // marked the record.
  enum Stage { kBeforeSave, kAfterSave, kAtMark };
  struct Case {
    std::string kind;
    Stage stage;
    std::string receipt;  // phase left by the killed run
    std::string rerun;    // outcome of the rerun
    int written;          // absences or documents FGIS holds in the end
  };
  // The kinds differ at kAfterSave. The rerun finds the verification's document on the card and
  // finishes the record, while a pending absence is left for the user to check even though FGIS
  // holds it. At kAtMark the receipt already says "confirmed", so both kinds need just the
  // laboratory step.
  const Case cases[] = {
      {"vocation", kBeforeSave, "pending",
       "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС", 0},
      {"vocation", kAfterSave, "pending", "Результат предыдущей отправки отсутствия неизвестен. Сверьте запись во ФГИС",
       1},
      {"vocation", kAtMark, "confirmed", "", 1},
      {"verification", kBeforeSave, "pending",
       "Результат предыдущей отправки поверки неизвестен. Сверьте запись во ФГИС", 0},
      {"verification", kAfterSave, "pending", "", 1},
      {"verification", kAtMark, "confirmed", "", 1},
  };
  int64_t id = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at stage {}", c.kind, static_cast<int>(c.stage)));
    ++id;
    // Each case has its own card and employee, 1201 and 2201 for id 201, so `written` can be
    // compared as a total without taking off what earlier cases stored.
    const int64_t card = id + 1000;
    const int64_t employee = id + 2000;
    if (c.kind == "vocation") {
      fgis_.AddEmployee(employee, Object(R"({"id":1})"));
      lab_.AddRecord("vocation", id,
                     Object(fmt::format(R"({{"id":{},"fid":{},"v_start":"01.03.2024",)"
                                        R"("v_end":"05.03.2024","reason":2}})",
                                        id, employee)));
    } else {
      AddVerification(id, "С-7", card);
      fgis_.SetEditCard(card, CardMessage("1", "[" + DocJSON(601, "С-1", "01.01.2023", "01.01.2024") + "]"));
    }
    auto gate = std::make_shared<fakes::Gate>();
    if (c.stage == kAtMark) {
      // The kind fills in the command name, giving save_vocations or save_verifications.
      // kDropUnapplied keeps the laboratory from marking the record once the gate opens, so a mark
      // seen at the end must come from the rerun.
      lab_.Inject(fmt::format("laboratory/fgis/sync save_{}s", c.kind), {.drop = Drop::kDropUnapplied, .gate = gate});
    } else {
      fgis_.Inject(std::string(c.kind == "vocation" ? kAbsenceSave : kCardSave),
                   {.drop = c.stage == kAfterSave ? Drop::kNone : Drop::kDropUnapplied,
                    .gate = gate,
                    .after_apply = c.stage == kAfterSave});
    }
    const std::string key = fmt::format("{}-{}", c.kind, id);
    {
      // The probe is killed while its request is still held, and the gate opens after that. In the
      // other order the probe could receive the reply and move its receipt on before it dies, and
      // the phase checked below would depend on timing.
      Probe probe(ConnectMessage(), config_, "other",
                  fmt::format(R"({{"cmd":"sendOtherData","messID":"m","list":["{}"]}})", key));
      ASSERT_TRUE(gate->WaitArrived());
      probe.Kill();
    }
    gate->Release();
    const std::string receiptKey = fmt::format("{}:{}", c.kind, id);
    ASSERT_TRUE(HasReceipt(receiptKey));
    EXPECT_EQ(Phase(receiptKey), c.receipt);

    const int saves = fgis_.Counts().saves;
    // The rerun uses the session of this process, which was connected before the probe wrote its
    // receipt, so the outcome shows that the job takes up receipts left on disk by another
    // process.
    EXPECT_EQ(Outcome(Run(fmt::format(R"(["{}"])", key)), key), c.rerun);
    EXPECT_EQ(fgis_.Counts().saves, saves);  // never written again
    const int written =
        c.kind == "vocation" ? static_cast<int>(fgis_.Absences(employee).size()) : fgis_.Counts().documents[card];
    EXPECT_EQ(written, c.written);
    // A resolved record is marked in the laboratory and loses its receipt. An unresolved one is
    // neither marked nor forgotten, so later runs go on refusing to send it.
    EXPECT_EQ(lab_.Transferred(c.kind, id), c.rerun.empty());
    EXPECT_EQ(HasReceipt(receiptKey), !c.rerun.empty());
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
