/*
 * Runs importSI commands through directories(), with a fake FGIS serving instrument cards and a
 * fake laboratory taking them in. Run writes the job's records and its messages into one trace, so
 * the tests fix their order relative to each other as well as their content. In a normal run a
 * progress message comes first, then for each instrument its record and its success or failure
 * message, with progress in between, and at the end a summary and a done message. The other tests
 * show how this changes when the command is invalid, a reply is malformed or the run is cancelled.
 */
#include "exchange/equipment_import.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/peers_jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

// An FGIS instrument card with a title and a general-information table.
json::Object Card(std::string_view title, std::string_view general = R"({"type":"ВК-600"})") {
  // Doubled braces are fmt's escape for a single one. Both arguments go in as raw JSON, so a title
  // text brings its own quotes and the word null gives a null title. The documents table is fixed;
  // it reaches the laboratory as "verif".
  return *Value(fmt::format(R"({{"data":{{"details":{{"head":{{"content":{{"title":{}}}}},)"
                            R"("tabs":{{"generalInfo":{{"content":{{"table":{}}}}},)"
                            R"("documents":{{"content":{{"table":[{{"doc":1}}]}}}}}}}}}}}})",
                            title, general))
              .AsObject();
}

std::string Recorded(const equipmentImportResult& r) {
  // One line per record. Flags are added only when set, so an expected line without a flag also
  // proves that the flag is false.
  std::string line =
      fmt::format("rec {} eq={} name={} err={}", r.externalID, r.equipmentID, r.name, r.err ? r.err->Text() : "-");
  if (r.existing) line += " existing";
  if (r.uncertain) line += " uncertain";
  if (r.notStarted) line += " notStarted";
  return line;
}

class EquipmentImport : public PeersJobs {
 protected:
  // The job's records and messages, in the order they happened.
  std::vector<std::string> Run(std::string_view command, const Context& ctx = Context::Background(),
                               std::function<void(const equipmentImportResult&)> also = {}) {
    auto session = Connect();
    if (!session) return {};
    std::vector<std::string> trace;
    // Both callbacks append to the same vector, which is what makes the order of records and
    // messages comparable.
    auto result = directories(
        *session, ctx, Object(command), [&](const Message& m) { trace.push_back(Ordered(json::Value(m))); },
        [&](const equipmentImportResult& r) {
          trace.push_back(Recorded(r));
          // Called after the record is in the trace, so a test can cancel the run at exactly this
          // point.
          if (also) also(r);
        });
    // Refused and cancelled runs also return success; their failure is told in the done message.
    EXPECT_TRUE(result) << result.error().Text();
    return trace;
  }
};

// Quotes the message id, so a line with a numeric messID has to be written out in the test
// instead.
std::string Progress(std::string_view messID, int done, int total, int proc) {
  return fmt::format(R"({{"cmd":"editMessage","messID":"{}","mess":"Готово {} из {}","proc":{}}})", messID, done, total,
                     proc);
}
std::string Success(int id, int local) {
  return fmt::format(R"({{"cmd":"SISuccessImportFSA","operationId":"op_000001","id":{},"localId":{},"ok":true}})", id,
                     local);
}
// The title is inserted without JSON escaping, so it must not contain quotes, backslashes or line
// breaks.
std::string Failure(int id, std::string_view title) {
  return fmt::format(R"({{"cmd":"SIErrorImportFSA","operationId":"op_000001","id":{},"title":"{}","ok":false}})", id,
                     title);
}
// Only the summary of a full success has "hide"; those with a failure or a stop come without it.
const std::string kAllDone =
    R"({"cmd":"editMessage","messID":"m","mess":"Импортировано 1 из 1","proc":100,"color":"success","ico":"fas fa-lg fa-flag-checkered","hide":5000})";
const std::string kNoneDone =
    R"({"cmd":"editMessage","messID":"m","mess":"Импортировано 0 из 1","proc":100,"color":"danger","ico":"fas fa-lg fa-exclamation-triangle"})";
const std::string kOneOk =
    R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":true,"total":1,"imported":1,"title":null})";
// The title stays null even though ok is false: the error belongs to one instrument and was told
// in its own message. A title appears when the run as a whole is refused or stopped.
const std::string kOneFailed =
    R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":1,"imported":0,"title":null})";

TEST_F(EquipmentImport, OneInstrumentPerCase) {
  struct Case {
    std::string name;
    std::optional<fakes::Reply> labReply;  // answered in place of the model
    // Empty stands for the usual table, while "{}" is a table that is really empty.
    std::string card;                      // the card's general table
    std::vector<std::string> trace;        // after the progress message
    // 0 where the card is turned down before the laboratory is asked.
    int labRequests = 1;
  };
  auto refusal = [](int status, std::string_view body) { return fakes::Reply::Json(status, std::string(body)); };
  // Two things vary here. "uncertain" is set when the laboratory may have created the instrument:
  // notCreated is false, a 502 comes without a code, or ok is true without a numeric id. A 400,
  // notCreated true or ok false leave it unset. The laboratory's own mess is shown only if it is
  // usable: a line break, 1025 bytes or an error status without the code makes the job fall back
  // to the HTTP status or to its own text.
  const std::vector<Case> cases = {
      {"imported",
       std::nullopt,
       R"({"type":"ВК-600"})",
       {"rec 5 eq=101 name=Весы ВК-600 err=-", Success(5, 101), kAllDone, kOneOk}},
      {"refused, certainly not created",
       refusal(409, R"({"code":"FSA_IMPORT_REJECTED","notCreated":true,"mess":"СИ уже удалено"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=СИ уже удалено", Failure(5, "СИ уже удалено"), kNoneDone, kOneFailed}},
      {"refused, maybe created",
       refusal(409, R"({"code":"FSA_IMPORT_REJECTED","notCreated":false,"mess":"СИ уже удалено"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=СИ уже удалено uncertain", Failure(5, "СИ уже удалено"), kNoneDone,
        kOneFailed}},
      {"refusal with an unusable mess",
       refusal(409, R"({"code":"FSA_IMPORT_REJECTED","notCreated":true,"mess":"строка\nдве"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Сервер вернул HTTP 409", Failure(5, "Сервер вернул HTTP 409"), kNoneDone,
        kOneFailed}},
      {"502 without a code",
       refusal(502, R"({"mess":"Шлюз"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Сервер вернул HTTP 502 uncertain", Failure(5, "Сервер вернул HTTP 502"),
        kNoneDone, kOneFailed}},
      {"400 without a code",
       refusal(400, R"({"mess":"Плохо"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Сервер вернул HTTP 400", Failure(5, "Сервер вернул HTTP 400"), kNoneDone,
        kOneFailed}},
      {"ok without a numeric id",
       refusal(200, R"({"ok":true,"id":"новый"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Сервер не подтвердил импорт СИ uncertain",
        Failure(5, "Сервер не подтвердил импорт СИ"), kNoneDone, kOneFailed}},
      {"not ok with a usable mess",
       refusal(200, R"({"ok":false,"id":3,"mess":"Нет прав"})"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Нет прав", Failure(5, "Нет прав"), kNoneDone, kOneFailed}},
      {"mess longer than 1024 bytes",
       refusal(200, R"({"ok":false,"mess":")" + std::string(1025, 'x') + "\"}"),
       "",
       {"rec 5 eq=0 name=Весы ВК-600 err=Сервер не подтвердил импорт СИ", Failure(5, "Сервер не подтвердил импорт СИ"),
        kNoneDone, kOneFailed}},
      {"existing",
       refusal(200, R"({"ok":true,"id":12,"existing":true,"error":null,"mess":""})"),
       "",
       {"rec 5 eq=12 name=Весы ВК-600 err=- existing", Success(5, 12), kAllDone, kOneOk}},
      {"empty general table",
       std::nullopt,
       "{}",
       {"rec 5 eq=0 name=Весы ВК-600 err=Не удалось получить сведения об СИ",
        Failure(5, "Не удалось получить сведения об СИ"), kNoneDone, kOneFailed},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case injected, so that it cannot answer this one.
    lab_.ClearFaults();
    // The spaces around the title are there to show that the recorded name is trimmed.
    fgis_.SetInstrument(5, Card(R"(" Весы ВК-600 ")", c.card.empty() ? R"({"type":"ВК-600"})" : c.card));
    if (c.labReply) lab_.Inject("laboratory/fgis/importsi", {.reply = *c.labReply});
    std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","messID":"m","list":[5]})");
    // The opening progress message is the same for all cases, so the table leaves it out.
    std::vector<std::string> want = {Progress("m", 0, 1, 0)};
    want.insert(want.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(trace, want);
    EXPECT_EQ(lab_.http().RequestCount(), static_cast<size_t>(c.labRequests));
  }
}

// The number 5 and the text "5" are one id, so the total is 2. The 8 entries are the opening
// progress, then record, success and progress for 5, then record, success, summary and done for 7.
// After the last instrument the summary takes the place of a progress message.
TEST_F(EquipmentImport, SendsTheCardToTheLaboratory) {
  fgis_.SetInstrument(5, Card(R"(" Весы ")"));
  fgis_.SetInstrument(7, Card("null"));
  std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","messID":"m","list":[5,"5",7]})");
  ASSERT_EQ(trace.size(), 8u);
  EXPECT_EQ(trace[0], Progress("m", 0, 2, 0));
  EXPECT_EQ(trace[2], Success(5, 101));
  EXPECT_EQ(trace[3], Progress("m", 1, 2, 50));
  EXPECT_EQ(trace[4], "rec 7 eq=102 name= err=-");
  // The title goes out with its spaces, unlike the trimmed name in the record. "alid" is the
  // registry id, "data" the card's general table and "verif" its documents table.
  EXPECT_EQ(
      Ordered(json::Value(*lab_.Imported(5))),
      R"({"alid":17,"data":{"type":"ВК-600"},"id":5,"operationId":"op_000001","title":" Весы ","verif":[{"doc":1}]})");
  // A null title goes as the empty text.
  EXPECT_EQ(Ordered(lab_.Imported(7)->Get("title")), R"("")");
  EXPECT_EQ(Ordered(lab_.Imported(7)->Get("verif")), R"([{"doc":1}])");
  EXPECT_EQ(trace[7],
            R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":true,"total":2,"imported":2,"title":null})");
}

// Each instrument adds three entries after the opening one, so progress stands at 0, 3 and 6: 1 of
// 3 is 33.3 and gives 33, 2 of 3 is 66.7 and gives 67. Index 9 is the summary and 10 the done
// message.
TEST_F(EquipmentImport, ProgressRoundsHalvesAwayFromZero) {
  for (int id : {1, 2, 3}) fgis_.SetInstrument(id, Card(R"("СИ")"));
  std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","list":[1,2,3]})");
  ASSERT_EQ(trace.size(), 11u);
  // Without a "messID" the progress lines carry the operation id.
  EXPECT_EQ(trace[0], Progress("op_000001", 0, 3, 0));
  EXPECT_EQ(trace[3], Progress("op_000001", 1, 3, 33));
  EXPECT_EQ(trace[6], Progress("op_000001", 2, 3, 67));
  EXPECT_EQ(
      trace[9],
      R"({"cmd":"editMessage","messID":"op_000001","mess":"Импортировано 3 из 3","proc":100,"color":"success","ico":"fas fa-lg fa-flag-checkered","hide":5000})");
  // Rounding halves to even would give 12 here.
  EXPECT_EQ(roundedPercent(1, 8), 13);  // 12.5
  // An empty total gives 0 instead of a division by zero.
  EXPECT_EQ(roundedPercent(0, 0), 0);
}

TEST_F(EquipmentImport, RunFailuresRecordTheValidIdsAsNotStarted) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> records;
    std::string done;
  };
  // Nothing is imported in any of these cases, yet each valid id in the list is recorded once,
  // also those after the bad item: [5,"пять",7,5] gives records for 5 and 7. The done message
  // counts differently, with total 1 there, the number of valid ids before the bad one. An
  // operationId that is present but too short is not replaced by a valid messID, and without an
  // operation the total is 0.
  const std::vector<Case> cases = {
      {"invalid item",
       R"({"cmd":"importSI","operationId":"op_000001","list":[5,"пять",7,5]})",
       {"rec 5 eq=0 name= err=Некорректный идентификатор СИ notStarted",
        "rec 7 eq=0 name= err=Некорректный идентификатор СИ notStarted"},
       R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":1,"imported":0,"title":"Некорректный идентификатор СИ"})"},
      {"present but invalid operationId",
       R"({"cmd":"importSI","operationId":"op","messID":"op_000002","list":[5]})",
       {"rec 5 eq=0 name= err=Не указана операция импорта notStarted"},
       R"({"cmd":"SIImportDoneFSA","operationId":"","ok":false,"total":0,"imported":0,"title":"Не указана операция импорта"})"},
      {"messID 0",
       R"({"cmd":"importSI","messID":0,"list":[5]})",
       {"rec 5 eq=0 name= err=Не указана операция импорта notStarted"},
       R"({"cmd":"SIImportDoneFSA","operationId":"","ok":false,"total":0,"imported":0,"title":"Не указана операция импорта"})"},
      {"list not an array",
       R"({"cmd":"importSI","operationId":"op_000001","list":"5"})",
       {},
       R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":0,"imported":0,"title":"Не указана операция импорта"})"},
      {"no ids",
       R"({"cmd":"importSI","operationId":"op_000001","list":[]})",
       {},
       R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":0,"imported":0,"title":"Не выбраны СИ"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trace = Run(c.command);
    // The two further entries are the done message and one message before it that is not compared.
    // There is no opening progress message, since the run never begins.
    ASSERT_EQ(trace.size(), c.records.size() + 2);
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + c.records.size()), c.records);
    EXPECT_EQ(trace.back(), c.done);
    // The command is checked in full before either server is asked.
    EXPECT_EQ(fgis_.http().RequestCount() + lab_.http().RequestCount(), 0u);
  }
}

// The list itself is valid here, so both ids are recorded and the total is 2, unlike the case of
// an invalid item. The entries are two records, a summary and the done message.
TEST_F(EquipmentImport, RegistryIDAboveInt32RecordsAllAsNotStarted) {
  fgis_.SetRegistryID("3000000000");
  std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","list":[5,7]})");
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[1], "rec 7 eq=0 name= err=Не выбрана лаборатория ФГИС notStarted");
  EXPECT_EQ(
      trace[3],
      R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":2,"imported":0,"title":"Не выбрана лаборатория ФГИС"})");
}

TEST_F(EquipmentImport, OperationIDFromMessID) {
  fgis_.SetInstrument(5, Card(R"("СИ")"));
  std::vector<std::string> tagged = Run(R"({"cmd":"importSI","messID":"tag_from_mess","list":[5]})");
  // Run returns an empty trace when it cannot connect, and then there would be no imported card to
  // read below.
  ASSERT_FALSE(tagged.empty());
  EXPECT_EQ(Ordered(lab_.Imported(5)->Get("operationId")), R"("tag_from_mess")");

  // A null operationId counts as absent. The number 17 is echoed as a number in the progress
  // messages but is no tag text, so it cannot serve as operation id and a fresh one of 26
  // characters is made.
  std::vector<std::string> numbered = Run(R"({"cmd":"importSI","messID":17,"operationId":null,"list":[5]})");
  ASSERT_EQ(numbered.size(), 5u);
  EXPECT_EQ(numbered[0], R"({"cmd":"editMessage","messID":17,"mess":"Готово 0 из 1","proc":0})");
  std::string fresh;
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  ASSERT_TRUE(RE2::PartialMatch(numbered[4], R"re("operationId":"([A-Z2-7]{26})")re", &fresh)) << numbered[4];
}

// The same error text comes from two places. The card of 5 has an array for its general table, so
// it fails before a name is known and nothing is sent. For 7 the laboratory has already got the
// request when its reply turns out to have a text for ok, so the name is known and the result is
// uncertain. The first failure does not stop the run.
TEST_F(EquipmentImport, MalformedCardOrReplyIsTheTransportsError) {
  fgis_.SetInstrument(5, Card(R"("СИ")", R"([1,2])"));
  fgis_.SetInstrument(7, Card(R"("СИ")"));
  lab_.Inject("laboratory/fgis/importsi", {.reply = fakes::Reply::Json(200, R"({"ok":"yes","id":3})")});
  std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","list":[5,7]})");
  ASSERT_EQ(trace.size(), 8u);
  EXPECT_EQ(trace[1], "rec 5 eq=0 name= err=сервер вернул некорректный JSON");
  EXPECT_EQ(trace[4], "rec 7 eq=0 name=СИ err=сервер вернул некорректный JSON uncertain");
  // Only instrument 7 got as far as the laboratory.
  EXPECT_EQ(lab_.http().RequestCount(), 1u);
}

// The cancel comes with the first record, after that import is complete. Its success message is
// still sent at index 2, but no further progress. Instruments 2 and 3 get records only, without
// failure messages, and the summary is a "warning" because one of three was imported.
TEST_F(EquipmentImport, CancelBetweenInstruments) {
  for (int id : {1, 2, 3}) fgis_.SetInstrument(id, Card(R"("СИ")"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> trace = Run(R"({"cmd":"importSI","operationId":"op_000001","messID":"m","list":[1,2,3]})",
                                       ctx, [&](const equipmentImportResult&) { cancel(); });
  ASSERT_EQ(trace.size(), 7u);
  EXPECT_EQ(trace[1], "rec 1 eq=101 name=СИ err=-");
  EXPECT_EQ(trace[3], "rec 2 eq=0 name= err=Импорт прерван notStarted");
  EXPECT_EQ(trace[4], "rec 3 eq=0 name= err=Импорт прерван notStarted");
  EXPECT_EQ(
      trace[5],
      R"({"cmd":"editMessage","messID":"m","mess":"Импортировано 1 из 3","proc":100,"color":"warning","ico":"fas fa-lg fa-exclamation-triangle"})");
  EXPECT_EQ(
      trace[6],
      R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":3,"imported":1,"title":"Импорт прерван"})");
  EXPECT_EQ(lab_.Counts().imports, 1);
  // One card read: the stop is noticed before the second is requested.
  EXPECT_EQ(fgis_.http().RequestCount(), 1u);
}

// Stopped while the first card is read: whether the transport gives up on the
// card or the card arrives and the check before the laboratory request sees
// the stop, nothing reaches the laboratory and the instrument is not started.
TEST_F(EquipmentImport, CancelWhileTheCardIsRead) {
  // Instrument 2 has a good card, so only the stop can keep it from being imported.
  fgis_.SetInstrument(2, Card("null"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string card = json::Encode(json::Value(Card("null")));
  // Cancels from inside the fake's handler, so the card request is certainly under way, and then
  // still answers with a valid card.
  fgis_.Route("GET", "development/equipments/details/1", [&, card](const fakes::RecordedRequest&) {
    cancel();
    return fakes::Reply::Json(200, card);
  });
  std::vector<std::string> trace =
      Run(R"({"cmd":"importSI","operationId":"op_000001","messID":"m","list":[1,2]})", ctx);
  // Instrument 1 had its card request begun, so it gets a failure message beside its record;
  // instrument 2 gets the record alone. With nothing imported the summary is "danger", not the
  // "warning" of a partly finished run.
  const std::vector<std::string> want = {
      Progress("m", 0, 2, 0),
      "rec 1 eq=0 name= err=Запрос прерван: программа закрыта или задание остановлено notStarted",
      Failure(1, "Запрос прерван: программа закрыта или задание остановлено"),
      "rec 2 eq=0 name= err=Импорт прерван notStarted",
      R"({"cmd":"editMessage","messID":"m","mess":"Импортировано 0 из 2","proc":100,"color":"danger","ico":"fas fa-lg fa-exclamation-triangle"})",
      R"({"cmd":"SIImportDoneFSA","operationId":"op_000001","ok":false,"total":2,"imported":0,"title":"Импорт прерван"})",
  };
  EXPECT_EQ(trace, want);
  EXPECT_EQ(lab_.http().RequestCount(), 0u);
}

}  // namespace
}  // namespace veltrin::quillon::testing
