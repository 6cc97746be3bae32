/*
 * Runs directories() with list commands against a fake FGIS and compares the emitted message and
 * the recorded requests. The body given to the fake beforehand decides what the message holds, so
 * each test sets it first and then calls Run, which opens a new session. A bad body or a failed
 * request still counts as a finished job: the call succeeds and the message says ok false. An
 * unknown command makes the call itself fail, with nothing emitted. The last test checks the rule
 * for request tags directly.
 */
#include "exchange/directories.hpp"

#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/peers_jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

class Directories : public PeersJobs {
 protected:
  // Runs one list command and returns the one message it must emit.
  Message Run(std::string_view command) {
    auto session = Connect();
    if (!session) return {};
    Emitted out;
    // The last argument would receive the per-instrument import results; the list commands run
    // here do without it.
    auto result = directories(*session, Context::Background(), Object(command), out.emit(), {});
    EXPECT_TRUE(result) << result.error().Text();
    EXPECT_EQ(out.messages.size(), 1u) << command;
    // The size check above does not stop the test, so an empty list must be handled before back().
    return out.messages.empty() ? Message{} : out.messages.back();
  }
};

// The object's members become a list in their order of arrival, "b" before "a", and not sorted by
// key or id. The text 1.50 must survive as written, which a round trip through a double would
// lose, and the id "1" stays a string.
TEST_F(Directories, StaffListKeepsFGISOrderAndNumberText) {
  fgis_.SetStaff(R"({"b":{"id":2,"rate":1.50,"fio":"Б"},"a":{"id":"1","fio":"А"}})");
  Message reply = Run(R"({"cmd":"getStaff","requestId":"abcdefgh"})");
  EXPECT_EQ(
      Ordered(json::Value(reply)),
      R"({"cmd":"StaffListFSA","requestId":"abcdefgh","ok":true,"list":[{"id":2,"rate":1.50,"fio":"Б"},{"id":"1","fio":"А"}]})");
  auto requests = fgis_.http().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/development/api/employees/protocol/get");
  EXPECT_EQ(requests[0].query, "id=17");
}

// "abc" is too short for a tag, and the two commands answer that differently: the staff list with
// null, the equipment import with an empty text.
TEST_F(Directories, ShortRequestTagIsNoTag) {
  Message staff = Run(R"({"cmd":"getStaff","requestId":"abc"})");
  EXPECT_TRUE(isNull(memberOf(staff, "requestId")));
  // Together with the line above: the member is present and null, not left out.
  EXPECT_TRUE(memberOf(staff, "requestId"));
  Message import = Run(R"({"cmd":"importEquipments","requestId":"abc"})");
  EXPECT_EQ(Ordered(*memberOf(import, "requestId")), R"("")");
  EXPECT_EQ(Cmd(import), "SIImportFSA");
  EXPECT_EQ(asBool(memberOf(import, "ok")), true);
}

// 3000000000 is over the int32 maximum of 2147483647. The lists pass it on unchanged in the query,
// while the import refuses it before asking FGIS.
TEST_F(Directories, RegistryIDAboveInt32ListsButCannotImport) {
  fgis_.SetRegistryID("3000000000");
  EXPECT_EQ(asBool(memberOf(Run(R"({"cmd":"getStaff"})"), "ok")), true);
  EXPECT_EQ(fgis_.http().Requests().at(0).query, "id=3000000000");
  Message list = Run(R"({"cmd":"getEquipments"})");
  EXPECT_EQ(Cmd(list), "SIListFSA");
  EXPECT_EQ(asArray(memberOf(list, "list"))->size(), 2u);

  Message import = Run(R"({"cmd":"importEquipments","requestId":"tag_0001"})");
  EXPECT_EQ(
      Ordered(json::Value(import)),
      R"({"cmd":"SIImportFSA","requestId":"tag_0001","ok":false,"title":"Не выбрана лаборатория ФГИС","list":[]})");
  // Zero although the lists above made requests, so the count must cover the last run alone.
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);
}

TEST_F(Directories, BadRepliesFailTheListNotTheJob) {
  struct Case {
    std::string cmd;
    std::string body;
    std::string text;  // empty: accepted
  };
  // An error member, a true vlError, an empty body or null means the list was not obtained; a row
  // that is no object or has a null id makes it malformed. The import is stricter about ids: no
  // leading zero, no 0, nothing above 2147483647. The same "012" and 0 pass in getEquipments.
  const Case cases[] = {
      {"getStaff", R"({"error":"нет доступа","1":{"id":1}})", "Не удалось получить справочник ФГИС"},
      {"getStaff", R"({"1":{"id":1},"vlError":true})", "Не удалось получить справочник ФГИС"},
      {"getStaff", "", "Не удалось получить справочник ФГИС"},
      {"getStaff", "null", "Не удалось получить справочник ФГИС"},
      {"getStaff", R"([{"id":1},{"id":null}])", "ФГИС вернул некорректный справочник"},
      {"getStaff", R"([{"id":1},"row"])", "ФГИС вернул некорректный справочник"},
      {"getStaff", "[]", ""},
      {"importEquipments", R"([{"id":"012"}])", "ФГИС вернул некорректный список СИ"},
      {"importEquipments", R"([{"id":0}])", "ФГИС вернул некорректный список СИ"},
      {"importEquipments", R"({"5":{"id":"2147483648"}})", "ФГИС вернул некорректный список СИ"},
      {"getEquipments", R"([{"id":"012"},{"id":0}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.body);
    // Both lists get the body, so a case need not say which one its command reads.
    fgis_.SetStaff(c.body);
    fgis_.SetEquipments(c.body);
    Message reply = Run(R"({"cmd":")" + c.cmd + "\"}");
    EXPECT_EQ(asBool(memberOf(reply, "ok")), c.text.empty());
    if (c.text.empty()) continue;
    // A failed import carries its text in "title" beside an empty list; a failed list carries it
    // in "mess" with error true and has no list at all.
    if (c.cmd == "importEquipments") {
      EXPECT_EQ(Text(reply, "title"), c.text);
      EXPECT_EQ(Ordered(*memberOf(reply, "list")), "[]");
    } else {
      EXPECT_EQ(Text(reply, "mess"), c.text);
      EXPECT_EQ(asBool(memberOf(reply, "error")), true);
      EXPECT_FALSE(memberOf(reply, "list"));
    }
  }
}

// The message shows the HTTP status, not the "Internal" text of the reply body.
TEST_F(Directories, FailedRequestGivesTheTransportText) {
  fgis_.Inject("GET development/api/employees/protocol/get",
               {.reply = fakes::Reply::Json(500, R"({"message":"Internal"})")});
  Message reply = Run(R"({"cmd":"getStaff","requestId":"abcdefgh"})");
  EXPECT_EQ(asBool(memberOf(reply, "ok")), false);
  EXPECT_EQ(Text(reply, "mess"), "Сервер вернул HTTP 500");
}

// Calls directories() itself, because Run expects success and one message.
TEST_F(Directories, OtherCommandsAreRefused) {
  auto session = Connect();
  ASSERT_TRUE(session);
  for (std::string cmd : {"sendProt", "getDrafts"}) {
    Emitted out;
    auto result = directories(*session, Context::Background(), Object(R"({"cmd":")" + cmd + "\"}"), out.emit(), {});
    ASSERT_FALSE(result) << cmd;
    EXPECT_EQ(result.error().Text(), "Неизвестная команда справочников");
    EXPECT_TRUE(out.messages.empty());
  }
}

// A tag is a JSON string of 8 to 80 characters. The bad ones are 7 and 81 long, hold "!" or a
// trailing space, which is not trimmed, or are no string: 12345678 has eight digits but is a
// number.
TEST(DirectoryRequestID, OnlyTagTextsCount) {
  auto tag = [](std::string literal) {
    json::Value v = Value(literal);
    return directoryRequestID(&v);
  };
  EXPECT_EQ(tag(R"("abc-EFG_")"), "abc-EFG_");
  EXPECT_EQ(tag('"' + std::string(80, 'a') + '"'), std::string(80, 'a'));
  for (std::string bad : std::vector<std::string>{R"("abcdefg")", R"("abcdefg!")", R"("abcdefgh ")", "12345678", "null",
                                                  '"' + std::string(81, 'a') + '"'}) {
    EXPECT_EQ(tag(bad), "") << bad;
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
