/*
 * Runs the updateAddress command against a fake laboratory, which supplies the source addresses
 * and takes the finished records, and a fake FGIS, which answers the country, address object and
 * house lookups. A test seeds the fakes, starts the job through Run and then compares the FGIS
 * queries, the messages and the saved record. The job reads the addresses, the country and the
 * region list once, walks down from region to house for each address, and saves after the last
 * one. Request logs, faults and saves stay in the fakes between runs, so the loops over cases
 * clear what they must not inherit.
 */
#include "exchange/fias_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdlib.h>
#include <time.h>

#include "core/time.hpp"
#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/peers_jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

// Fixture with a small address tree in the fake FGIS. Address ids and source addresses are left to
// each test, since they belong to the laboratory.
class FiasAddresses : public PeersJobs {
 protected:
  // Region r25 holds district d1 and city c1, and street s1 lies in c1. Region r77 is a federal
  // city with street s77 directly under it. Levels 1, 3, 4 and 7 are region, district, city and
  // street. The rows differ on purpose: house h2 has a postcode of 4 characters, h3 brings its own
  // text, and r25 has a numeric regionCode, which is saved as the string "25".
  FiasAddresses() {
    for (
        const char* row : {
            R"({"id":"r25","offname":"Приморский","shortname":"край","aolevel":1,"parentId":null,"actStatus":1,"regionCode":25})",
            R"({"id":"r77","offname":"Москва","shortname":"г","aolevel":1,"parentId":null,"actStatus":1,"regionCode":"77"})",
            R"({"id":"d1","offname":"Надеждинский","shortname":"р-н","aolevel":3,"parentId":"r25","actStatus":1})",
            R"({"id":"c1","offname":"Владивосток","shortname":"г","aolevel":4,"parentId":"r25","actStatus":1})",
            R"({"id":"s1","offname":"Светланская","shortname":"ул","aolevel":7,"parentId":"c1","actStatus":1})",
            R"({"id":"s77","offname":"Тверская","shortname":"ул","aolevel":7,"parentId":"r77","actStatus":1})",
        }) {
      fgis_.AddFiasObject(*Value(row).AsObject());
    }
    for (const char* row : {
             R"({"id":"h1","parentId":"s1","postcode":"690001","name":"5","FDM-56112":null})",
             R"({"id":"h2","parentId":"d1","postcode":"6920","name":"1"})",
             R"({"id":"h3","parentId":"s77","postcode":"125009","FDM-56112":"Дом 7, Строение 1"})",
         }) {
      fgis_.AddFiasHouse(*Value(row).AsObject());
    }
  }

  // Runs the job; the saved records by id, with the FIAS queries made
  // ("obj <level> <parent>" or "house <parent>").
  struct Outcome {
    Status status;
    std::vector<Message> messages;
    std::vector<std::string> queries;
  };
  // Opens a new session for each call and runs the job to its end, so the messages are complete
  // when it returns.
  Outcome Run(std::string_view command) {
    Outcome out;
    auto session = Connect();
    if (!session) return out;
    Emitted emitted;
    out.status = directories(*session, Context::Background(), Object(command), emitted.emit(), {});
    out.messages = emitted.messages;
    // Walks the whole log of the fake, not just this run's part: a test that runs the job twice
    // and compares queries has to clear the log in between.
    for (const auto& r : fgis_.http().Requests()) {
      // Leaves out the country lookup and the requests made while connecting, whose paths do not
      // contain "fias".
      if (r.path.find("fias") == std::string::npos) continue;
      Message q = Object(r.body);
      std::string parent, level;
      // Relies on each FIAS request having an "attrs" array; the filters are found by name, so
      // their order does not matter.
      for (const json::Value& f : *asArray(memberOf(q, "attrs"))) {
        const std::string name = sessionText(memberOf(&f, "name"));
        if (name == "aolevel") level = sessionText(memberOf(&f, "value"));
        if (name == "parentId") {
          const json::Array* in = asArray(memberOf(&f, "value"));
          // Shows the first parent of the list. The region query sends an empty list, which gives
          // "-", as in "obj 1 -".
          parent = in && !in->empty() ? sessionText(&in->front()) : "-";
        }
      }
      // House queries carry no level, so they are told apart by the path: fiasHouse against
      // fiasAddrobj.
      out.queries.push_back(r.path.find("House") != std::string::npos ? "house " + parent
                                                                      : "obj " + level + " " + parent);
    }
    return out;
  }
};

// Each case gives one source address, the lookups it must cause and the parts of the record that
// depend on its shape.
TEST_F(FiasAddresses, ResolvesEachShapeOfAddress) {
  struct Case {
    std::string name;
    std::string source;                // the laboratory's address
    std::vector<std::string> queries;  // after the region list
    std::string full;
    // Compared as JSON text, so that null and an empty string stay different: uniqueAddress is
    // null when the whole address was found.
    std::string postcode, unique;  // JSON
    // 1 when the address was found down to the house, 0 when a part was left as text, 99 for a
    // free-form address.
    int actual;
    std::vector<std::string> nulls;  // members that stay null
  };
  // Each query takes the last object found as its parent, and a miss ends the walk: unknown
  // settlement x9 is asked for under d1, then neither street nor house is, and the rest goes into
  // uniqueAddress as text. The postcode comes from the house if it has 6 characters (690001 wins
  // over the source's 690000). House h2 has 6920, so the source's 692481 is saved, but it does not
  // open the full address. The source's 6924 is too short as well and gives an empty string.
  const std::vector<Case> cases = {
      {"city, street and a house with a 6-digit postcode",
       R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street":"Светланская","street_fias_id":"s1"},"house":{"house_fias_id":"h1","house_type_full":"дом","house":"5","postal_code":"690000"}})",
       {"obj 4 r25", "obj 7 c1", "house s1"},
       "690001, РОССИЯ, край Приморский, г Владивосток, ул Светланская, дом 5",
       R"("690001")",
       "null",
       1,
       {"idDistrict", "idLocality"}},
      {"district and city: only the district, then its houses; a 4-character postcode",
       R"({"city":{"region_fias_id":"r25","area_fias_id":"d1","city_fias_id":"c1"},"street":{"street":"Лесная","street_with_type":"ул Лесная"},"house":{"house_fias_id":"h2","house_type_full":"дом","house":"1","postal_code":"692481"}})",
       {"obj 3 r25", "house d1"},
       "РОССИЯ, край Приморский, р-н Надеждинский, дом 1, ул Лесная",
       R"("692481")",
       R"("ул Лесная")",
       0,
       {"idCity", "idStreet", "idLocality"}},
      {"unknown settlement: no street or house query",
       R"({"city":{"region_fias_id":"r25","area_fias_id":"d1","settlement_fias_id":"x9","settlement_type":"д","settlement":"Ивановка"},"street":{"street_with_type":"ул Полевая"},"house":{"house_type_full":"дом","house":"3","block_type_full":0,"postal_code":"6924"}})",
       {"obj 3 r25", "obj 6 d1"},
       "РОССИЯ, край Приморский, р-н Надеждинский, д. Ивановка, ул Полевая, дом 3",
       R"("")",
       R"("д. Ивановка, ул Полевая, дом 3")",
       0,
       {"idLocality", "idStreet", "idHouse"}},
      {"unknown settlement without a type: its name stands alone",
       R"({"city":{"region_fias_id":"r25","area_fias_id":"d1","settlement_fias_id":"x9","settlement_type":null,"settlement":"Ивановка"},"street":{"street_with_type":"ул Полевая"},"house":{"house_type_full":"дом","house":"3"}})",
       {"obj 3 r25", "obj 6 d1"},
       "РОССИЯ, край Приморский, р-н Надеждинский, Ивановка, ул Полевая, дом 3",
       R"("")",
       R"("Ивановка, ул Полевая, дом 3")",
       0,
       {"idLocality", "idStreet", "idHouse"}},
      {"unknown settlement of a type in capitals: no full stop; a block",
       R"({"city":{"region_fias_id":"r25","area_fias_id":"d1","settlement_fias_id":"x9","settlement_type":"ПГТ","settlement":"Лесной"},"street":{},"house":{"house":"3","block_type_full":"корпус","block":2}})",
       {"obj 3 r25", "obj 6 d1"},
       "РОССИЯ, край Приморский, р-н Надеждинский, ПГТ Лесной, 3 корпус 2",
       R"("")",
       R"("ПГТ Лесной, 3 корпус 2")",
       0,
       {"idLocality", "idStreet", "idHouse"}},
      {"federal city: the street straight under the region; the house's own text",
       R"({"city":{"region_fias_id":"r77","city_fias_id":"r77"},"street":{"street":"Тверская","street_fias_id":"s77"},"house":{"house_fias_id":"h3"}})",
       {"obj 7 r77", "house s77"},
       "125009, РОССИЯ, г Москва, ул Тверская, дом 7 строение 1",
       R"("125009")",
       "null",
       1,
       {"idCity", "idDistrict"}},
      {"free-form address",
       R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{},"house":{"uni_address":"Остров Русский, 1","postal_code":"690922"}})",
       {},
       "РОССИЯ, край Приморский, Остров Русский, 1",
       R"("")",
       R"("Остров Русский, 1")",
       99,
       {"idCity", "idStreet", "idHouse"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share id 7, so each one replaces the source address of the case before.
    lab_.AddAddress(7, *Value(c.source).AsObject());
    // Run reports the whole log, so without this the queries of earlier cases would show up in
    // this one.
    fgis_.http().ClearRequests();
    Outcome out = Run(R"({"cmd":"updateAddress","list":[7],"messID":"m"})");
    ASSERT_TRUE(out.status) << out.status.error().Text();
    // The region list is asked for in each case, even for a free-form address, which makes no
    // further query.
    std::vector<std::string> want = {"obj 1 -"};
    want.insert(want.end(), c.queries.begin(), c.queries.end());
    EXPECT_EQ(out.queries, want);
    auto saved = lab_.SavedAddress(7);
    ASSERT_TRUE(saved);
    // Refers into saved, which has to outlive it.
    const Message& record = *saved->AsObject();
    EXPECT_EQ(Text(record, "fullAddress"), c.full);
    EXPECT_EQ(Ordered(record.Get("postcode")), c.postcode);
    EXPECT_EQ(Ordered(record.Get("uniqueAddress")), c.unique);
    EXPECT_EQ(Ordered(record.Get("actual")), std::to_string(c.actual));
    for (const std::string& name : c.nulls) EXPECT_TRUE(record.Get(name).IsNull()) << name;
    // The country does not depend on the address, and its id is saved as a string.
    EXPECT_EQ(Ordered(record.Get("idCodeOksm").AsObject()->Get("id")), R"("643")");
  }
}

TEST_F(FiasAddresses, RecordAndMessages) {
  lab_.AddAddress(
      5,
      *Value(
           R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street":"Светланская","street_fias_id":"s1"},"house":{"house_fias_id":"h1","house_type_full":"дом","house":"5"}})")
           .AsObject());
  // Region r99 is not in the fake FGIS, and address 8 names no region at all. Neither is an error:
  // both count as done in the progress messages.
  lab_.AddAddress(6, *Value(R"({"city":{"region_fias_id":"r99"},"street":{},"house":{}})").AsObject());
  lab_.AddAddress(8, *Value(R"({"city":{},"street":{},"house":{}})").AsObject());
  // Fixes the day saved as "dup". At 10:00 UTC it is 9 March in nearly all time zones, so the
  // machine's own zone hardly matters.
  ScopedClock clock(*Moment::Parse("2026-03-09T10:00:00Z"));
  // Six elements give three addresses: 5 and "5" are the same id, while "06" and 0 are not taken
  // as ids. Hence "из 3" in the messages, and with no messID in the command they carry null.
  Outcome out = Run(R"({"cmd":"updateAddress","list":[5,"6","06",0,"5",8],"next":"sendProt"})");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  std::vector<std::string> texts;
  for (const Message& m : out.messages) texts.push_back(Ordered(json::Value(m)));
  // One message for the preparation, three for progress, one for the saving, updAddress and the
  // closing one. Asserted because the checks below index into the list.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], R"({"cmd":"editMessage","messID":null,"mess":"Подготовка ... "})");
  EXPECT_EQ(texts[1], R"({"cmd":"editMessage","messID":null,"mess":"Готово 1 из 3","proc":33})");
  // The percentage is rounded to the nearest whole number: 1 of 3 gives 33 and 2 of 3 gives 67.
  EXPECT_EQ(texts[2], R"({"cmd":"editMessage","messID":null,"mess":"Готово 2 из 3","proc":67})");
  EXPECT_EQ(texts[3], R"({"cmd":"editMessage","messID":null,"mess":"Готово 3 из 3","proc":100})");
  EXPECT_EQ(texts[4], R"({"cmd":"editMessage","messID":null,"mess":"Готово 3 из 3. Запись данных"})");
  EXPECT_EQ(Cmd(out.messages[5]), "updAddress");
  // The "next" value sendProt comes back as nextFunc, and the message then has no "hide".
  EXPECT_EQ(
      texts[6],
      R"({"cmd":"editMessage","messID":null,"mess":"Завершено","proc":100,"ico":"fas fa-check-circle fa-lg","nextFunc":"sendProt"})");
  // Every member, in the record's order.
  EXPECT_EQ(
      Ordered(*lab_.SavedAddress(5)),
      R"({"dup":"2026-03-09","idCodeOksm":{"code":"643","fullName":"Российская Федерация","id":"643","shortName":"РОССИЯ"},)"
      R"("idSubject":{"actStatus":1,"aolevel":1,"id":"r25","offname":"Приморский","parentId":null,"regionCode":"25","shortname":"край"},)"
      R"("idDistrict":null,"idCity":{"actStatus":1,"aolevel":4,"id":"c1","offname":"Владивосток","parentId":"r25","shortname":"г"},)"
      R"("idLocality":null,"idStreet":{"actStatus":1,"aolevel":7,"id":"s1","offname":"Светланская","parentId":"c1","shortname":"ул"},)"
      R"("idHouse":{"FDM-56112":null,"id":"h1","name":"5","parentId":"s1","postcode":"690001"},)"
      R"("fullAddress":"690001, РОССИЯ, край Приморский, г Владивосток, ул Светланская, дом 5","postcode":"690001","uniqueAddress":null,"actual":1})");
  // The read request maps each id to its last element as received.
  const auto labRequests = lab_.http().Requests();
  ASSERT_FALSE(labRequests.empty());
  // Id 5 came first as a number and later as a string, and the string is what is sent; 8 stays a
  // number.
  EXPECT_EQ(Ordered(Value(labRequests.front().body)), R"({"action":"get_address","list":{"5":"5","6":"6","8":8}})");
  // An unknown region: only the country.
  EXPECT_EQ(Text(*lab_.SavedAddress(6)->AsObject(), "fullAddress"), "РОССИЯ");

  // Any other "next" hides the last message.
  Outcome other = Run(R"({"cmd":"updateAddress","list":[8],"next":"sendprot","messID":"m"})");
  ASSERT_TRUE(other.status) << other.status.error().Text();
  // The comparison with sendProt is case-sensitive, so "sendprot" counts as any other value and
  // the message gets "hide" instead of nextFunc.
  EXPECT_EQ(
      Ordered(json::Value(other.messages.back())),
      R"({"cmd":"editMessage","messID":"m","mess":"Завершено","proc":100,"ico":"fas fa-check-circle fa-lg","hide":5000})");
}

// The saved date and the house filter have to use the same day, and it is the local one. At 23:30
// UTC on 31 December it is already 09:30 on 1 January in Vladivostok (UTC+10), so a UTC date
// anywhere would show as the wrong year.
TEST_F(FiasAddresses, DateIsOneLocalDay) {
  const char* before = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. A null pointer means TZ
  // was not set, and it is then removed again instead of being set to an empty string.
  std::string saved = before ? before : "";
  setenv("TZ", "Asia/Vladivostok", 1);
  // Makes the C library read the changed TZ; it is called again after the old value is back.
  tzset();
  lab_.AddAddress(
      5,
      *Value(
           R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street":"Светланская","street_fias_id":"s1"},"house":{"house_fias_id":"h1"}})")
           .AsObject());
  {
    ScopedClock clock(*Moment::Parse("2026-12-31T23:30:00Z"));
    Outcome out = Run(R"({"cmd":"updateAddress","list":[5]})");
    ASSERT_TRUE(out.status) << out.status.error().Text();
  }
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(Text(*lab_.SavedAddress(5)->AsObject(), "dup"), "2027-01-01");
  for (const auto& r : fgis_.http().Requests()) {
    if (r.path != "/nsi/api/fiasHouse/get") continue;
    // A house is in force when it starts no later than today and ends no earlier, so the same day
    // closes one range and opens the other.
    EXPECT_NE(r.body.find(R"(["01.01.0001","01.01.2027"])"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(["01.01.2027","01.01.2999"])"), std::string::npos) << r.body;
  }
}

// Records are saved after the last address is done, so a failure at the second address also loses
// the first, which was already resolved.
TEST_F(FiasAddresses, FailuresEndTheJobWithoutSaving) {
  struct Case {
    std::string name;
    // Scripts the faults of the case; it runs right before the job, after the old faults are
    // cleared.
    std::function<void(fakes::FGISServer&)> setup;
    std::string command;
    std::string error;
    int resolved = 0;  // addresses done before the failure
  };
  const std::string three = R"({"cmd":"updateAddress","list":[1,2,3]})";
  // The first two cases fail before any FGIS answer matters: 0 and "x" are not usable ids, and the
  // laboratory does not know 44. A country reply with id 0 or with vlError set is refused even
  // though its HTTP status is 200.
  const std::vector<Case> cases = {
      {"no id", [](fakes::FGISServer&) {}, R"({"cmd":"updateAddress","list":[0,"x"]})", "Не передан список адресов"},
      {"none known", [](fakes::FGISServer&) {}, R"({"cmd":"updateAddress","list":[44]})",
       "Не удалось получить информацию по адресам"},
      {"country id 0",
       [](fakes::FGISServer& fgis) {
         fgis.Inject("POST nsi/api/oksm/643/get", {.reply = fakes::Reply::Json(200, R"({"id":0})")});
       },
       three, "Не удалось получить сведения о стране из ФГИС"},
      {"country vlError",
       [](fakes::FGISServer& fgis) {
         fgis.Inject("POST nsi/api/oksm/643/get", {.reply = fakes::Reply::Json(200, R"({"id":643,"vlError":true})")});
       },
       three, "Не удалось получить сведения о стране из ФГИС"},
      {"items null at the second address",
       [](fakes::FGISServer& fgis) {
         // A fault without a reply lets its requests through, and faults on one route are used up
         // in order. Three pass here, so the next fault hits the fourth request, the city of the
         // second address. This depends on the region list being read once per job.
         fgis.Inject("POST nsi/api/fiasAddrobj/get", {.count = 3});  // regions, first city and street
         fgis.Inject("POST nsi/api/fiasAddrobj/get", {.reply = fakes::Reply::Json(200, R"({"items":null})")});
       },
       three, "Не удалось получить сведения об адресах из ФГИС", 1},
      {"transport failure at the second address",
       [](fakes::FGISServer& fgis) {
         fgis.Inject("POST nsi/api/fiasAddrobj/get", {.count = 3});  // regions, first city and street
         // Unlike the reply with null items, an HTTP error reaches the caller with its own text
         // and status.
         fgis.Inject("POST nsi/api/fiasAddrobj/get", {.reply = fakes::Reply::Json(500, R"({})")});
       },
       three, "Сервер вернул HTTP 500", 1},
  };
  // The house part is empty, so each address takes two address object queries, city and street,
  // and no house query. The pass-through counts above rest on that.
  for (int id : {1, 2, 3}) {
    lab_.AddAddress(
        id,
        *Value(R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street_fias_id":"s1"},"house":{}})")
             .AsObject());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes faults the previous case may have left unused, which would otherwise strike in this
    // one.
    fgis_.ClearFaults();
    c.setup(fgis_);
    Outcome out = Run(c.command);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().Text(), c.error);
    // The counter runs on through the loop, so 0 here means that none of the cases so far has
    // saved.
    EXPECT_EQ(lab_.Counts().addressSaves, 0);
    // Progress messages carry "proc" and the one for the preparation does not, so this counts the
    // addresses finished before the failure.
    EXPECT_EQ(std::count_if(out.messages.begin(), out.messages.end(),
                            [](const Message& m) { return memberOf(m, "proc") != nullptr; }),
              c.resolved);
  }
}

// Holds the exact bodies sent to FGIS for one address that is found down to its house.
TEST_F(FiasAddresses, QueriesCarryTheirFiltersAndLimits) {
  lab_.AddAddress(
      5,
      *Value(
           R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street":"Светл","street_fias_id":"s1"},"house":{"house_fias_id":"h1"}})")
           .AsObject());
  // The house query contains today's date, so the clock has to stand still for the comparison.
  ScopedClock clock(*Moment::Parse("2026-03-09T10:00:00Z"));
  Outcome out = Run(R"({"cmd":"updateAddress","list":[5]})");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  std::vector<std::string> bodies;
  for (const auto& r : fgis_.http().Requests()) {
    if (!r.path.starts_with("/nsi/")) continue;  // the connect lookups
    EXPECT_EQ(r.Header("Authorization"), fmt::format("Bearer {}", fakes::FGISServer::kToken)) << r.path;
    // Parsed and printed again, so that spacing in the request body does not matter.
    bodies.push_back(r.method + " " + r.path + " " + Ordered(Value(r.body)));
  }
  const std::string fields =
      R"("fields":["id","offname","actStatus","aolevel","parentId","shortname","regionCode","masterId","postcode"])";
  // Shared by the three address object queries: only objects in force are asked for.
  const std::string active = R"({"name":"actStatus","operation":"in","value":[1]})";
  // The region query has no parent and practically no limit, and its name filter is empty. City
  // and street are limited to 200 rows, so they pass the name from the source as a search: the
  // street sends "Светл", while the city has no name here and sends empty "columns". Houses have
  // no such search and again no practical limit.
  const std::vector<std::string> want = {
      "POST /nsi/api/oksm/643/get {}",
      R"(POST /nsi/api/fiasAddrobj/get {"attrs":[{"name":"aolevel","operation":"=","value":1},{"name":"parentId","operation":"in","value":[]},)" +
          active + R"(,{"name":"offname","operation":"like","value":""}],)" + fields +
          R"(,"limit":999999999,"sort":"offname"})",
      R"(POST /nsi/api/fiasAddrobj/get {"attrs":[{"name":"aolevel","operation":"=","value":4},{"name":"parentId","operation":"in","value":["r25"]},)" +
          active + R"(],"columns":[],)" + fields + R"(,"limit":200,"sort":"offname"})",
      R"(POST /nsi/api/fiasAddrobj/get {"attrs":[{"name":"aolevel","operation":"=","value":7},{"name":"parentId","operation":"in","value":["c1"]},)" +
          active + R"(],"columns":[{"names":["shortname","offname"],"search":"Светл"}],)" + fields +
          R"(,"limit":200,"sort":"offname"})",
      R"(POST /nsi/api/fiasHouse/get {"attrs":[{"name":"parentId","operation":"in","value":["s1"]},)"
      R"({"name":"startDate","operation":"between","value":["01.01.0001","09.03.2026"]},)"
      R"({"name":"endDate","operation":"between","value":["09.03.2026","01.01.2999"]}],"limit":999999999})",
  };
  // Compares the whole list, so an extra, missing or reordered request fails as well.
  EXPECT_EQ(bodies, want);
}

TEST_F(FiasAddresses, AnAddressNotAskedForCountsInTheTotals) {
  // The read reply holds 9 as well; the city query finds nothing ("items" []).
  const std::string source =
      R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street_fias_id":"s1"},"house":{}})";
  // Replaces the laboratory's own answer. The route is followed by the action, since different
  // actions share the path.
  lab_.Inject("laboratory/fgis/sync get_address",
              {.reply = fakes::Reply::Json(200, R"({"ok":true,"res":{"9":)" + source + R"(,"5":)" + source + "}}")});
  // Lets the region list through, so that the empty reply below goes to the city query.
  fgis_.Inject("POST nsi/api/fiasAddrobj/get", {.count = 1});  // the regions
  fgis_.Inject("POST nsi/api/fiasAddrobj/get", {.reply = fakes::Reply::Json(200, R"({"items":[]})")});
  Outcome out = Run(R"({"cmd":"updateAddress","list":[5],"messID":"m"})");
  ASSERT_TRUE(out.status) << out.status.error().Text();
  // Preparation, one progress message, the saving, updAddress and the closing one: address 9 gets
  // no progress message of its own.
  ASSERT_EQ(out.messages.size(), 5u);
  // The total is taken from the reply, which holds 2 addresses, so the count stops at 1 of 2 and
  // 50 percent although the job completes.
  EXPECT_EQ(Ordered(json::Value(out.messages[1])),
            R"({"cmd":"editMessage","messID":"m","mess":"Готово 1 из 2","proc":50})");
  EXPECT_EQ(Ordered(json::Value(out.messages[2])),
            R"({"cmd":"editMessage","messID":"m","mess":"Готово 1 из 2. Запись данных"})");
  // One city query means that 9 was not looked up. The city was not found, so no street query
  // follows either.
  EXPECT_EQ(out.queries, (std::vector<std::string>{"obj 1 -", "obj 4 r25"}));
  EXPECT_FALSE(lab_.SavedAddress(9));
  auto saved = lab_.SavedAddress(5);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->AsObject()->Get("idCity").IsNull());
  // No street and no house: the empty house part still counts as a free-form part.
  EXPECT_EQ(Ordered(saved->AsObject()->Get("fullAddress")), R"("РОССИЯ, край Приморский, ")");
  EXPECT_EQ(Ordered(saved->AsObject()->Get("uniqueAddress")), R"("")");
}

// The houses reply is read as it streams in; each case is one reply and
// what the job made of it: the saved house row, or the job's error.
TEST_F(FiasAddresses, HousesReplyReadAsItArrives) {
  struct Case {
    std::string name;
    std::string reply;
    // The saved house as JSON, "null" when no row matched, or "error: " and the text of the job's
    // error.
    std::string outcome;
  };
  // Two kinds of failure: a reply that is not valid JSON, and one that can be read but is no
  // usable list. An empty body belongs to the second kind.
  const std::string malformed = "error: сервер вернул некорректный JSON";
  const std::string failed = "error: Не удалось получить сведения об адресах из ФГИС";
  // A matching row does not settle the result, because the reply is read to its end: a later
  // syntax error, error flag or second "items" still decides. In the first case the 1 in the list
  // is skipped, brackets inside strings do not end the row or the list, "error" set to false is
  // accepted, and of the two rows with id h1 the first is saved, with postcode 690001.
  const std::vector<Case> cases = {
      {"spaces, nesting, escapes; the first of two matching rows",
       "{ \"items\" : [ 1 , {\"id\":\"h0\",\"x\":{\"y\":[1,\"]\"]}} ,\n"
       R"( {"id":"h1","name":"a\"}]","postcode":"690001"}, {"id":"h1","postcode":"999999"} ] , "error" : false, "n" : 7 })",
       R"({"id":"h1","name":"a\"}]","postcode":"690001"})"},
      {"a repeated items counts with its last value", R"({"items":[{"id":"h1","postcode":"690001"}],"items":[]})",
       "null"},
      {"items null after a list", R"({"items":[{"id":"h1"}],"items":null})", failed},
      {"items missing", R"({"rows":[{"id":"h1"}]})", failed},
      {"error true", R"({"items":[{"id":"h1"}],"error":true})", failed},
      {"vlError 1", R"({"vlError":1,"items":[{"id":"h1"}]})", failed},
      {"not an object", R"([{"id":"h1"}])", failed},
      {"no body", "", failed},
      {"cut short", R"({"items":[{"id":"h1"})", malformed},
      {"no comma between rows", R"({"items":[{"id":"h0"} {"id":"h1"}]})", malformed},
      {"a comma before the end", R"({"items":[{"id":"h1"},]})", malformed},
      {"a broken row", R"({"items":[{"id":}]})", malformed},
      {"data after the reply", R"({"items":[]} x)", malformed},
  };
  lab_.AddAddress(
      5,
      *Value(
           R"({"city":{"region_fias_id":"r25","city_fias_id":"c1"},"street":{"street_fias_id":"s1"},"house":{"house_fias_id":"h1"}})")
           .AsObject());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fgis_.ClearFaults();
    // Replaces the house reply alone; region, city and street are still found in the fixture's
    // tree.
    fgis_.Inject("POST nsi/api/fiasHouse/get", {.reply = fakes::Reply::Json(200, c.reply)});
    Outcome out = Run(R"({"cmd":"updateAddress","list":[5]})");
    // Errors and saved rows are compared with the same field, so a job that fails where a row was
    // expected, or succeeds where an error was, does not pass.
    if (!out.status) {
      EXPECT_EQ("error: " + out.status.error().Text(), c.outcome);
      continue;
    }
    auto saved = lab_.SavedAddress(5);
    ASSERT_TRUE(saved);
    EXPECT_EQ(Ordered(saved->AsObject()->Get("idHouse")), c.outcome);
    // Without a house row the address is not found in full, so actual drops to 0.
    EXPECT_EQ(Ordered(saved->AsObject()->Get("actual")), c.outcome == "null" ? "0" : "1");
  }
}

// A wanted id of 0, an empty string, null or "0" stands for no id and matches nothing, although
// the list has a row with id 0.
TEST(FiasMatch, WantedIdMustBeTrue) {
  // Copied out of the temporary value, so that the rows live as long as the test needs them.
  json::Array rows = *Value(R"([{"id":0},{"id":"7"},{"id":7}])").AsArray();
  for (const char* wanted : {"0", "\"\"", "null", "\"0\""}) {
    json::Value w = Value(wanted);
    EXPECT_FALSE(fiasMatch(rows, &w)) << wanted;
  }
  json::Value seven = Value("7");
  // The number 7 also matches the string "7", and the first match wins, so the row with the string
  // is returned and not the later one with the number.
  EXPECT_EQ(Ordered(*fiasMatch(rows, &seven)), R"({"id":"7"})");
}

}  // namespace
}  // namespace veltrin::quillon::testing
