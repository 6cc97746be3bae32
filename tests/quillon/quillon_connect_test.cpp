// Connecting a session against a loopback laboratory server and FGIS: the
// version gate, the header sets, the connection code, the FGIS checks, and
// the compatibility handshake with its event.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/exchange_peers.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/peers_fixture.hpp"
#include "quillon/session_connect.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

using fakes::FGISServer;
using fakes::Reply;

// Runs connectSession and checkCompatibility against fake laboratory and FGIS servers, then
// compares the session, the recorded requests, the events and the error texts. The Connect fixture
// starts the fakes, points a bridge configuration at them and builds a connect message whose parts
// a test can replace. A full connect asks the laboratory's system/sync first and then FGIS for the
// account, the showcase search and the company card, so the reply a test sets beforehand decides
// where it stops. Handshake reuses the fixture but builds a session directly and leaves FGIS out.
// The connection code and FGIS reply tables call their functions without a server.
Message parse(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  const Message* m = v ? asObject(&*v) : nullptr;
  return m ? *m : Message{};
}

// Adds the quotes without escaping, so the argument must not hold quotes, backslashes or control
// characters.
std::string jsonQuoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// GoogleTest builds a new fixture for each test, so replies and events never carry over between
// tests. Within one test a reply stays set until it is replaced.
class Connect : public ::testing::Test {
 protected:
  Connect() : lab_(ca_), fgis_(ca_) {
    config_.AppVersion = "3.0.5";
    config_.Root = dir_.path().string();
    config_.FGISBase = fgis_.Base();
    // Without this file the client would refuse the certificates that the fakes get from ca_.
    config_.CAFile = ca_.WriteCAFile(dir_.path());
    // A proxy set in the environment could otherwise receive the requests meant for the loopback
    // fakes.
    config_.DisableProxyFromEnvironment = true;
    // The message names the laboratory fake as its API, and that address lies outside the maker's
    // domain, so its origin has to be listed.
    config_.AllowedOrigins = {lab_.http().URL()};
    // The lock keeps the list whole whichever thread reports an event.
    config_.OnEvent = [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
    };
    // The client is made last because it is built from the settings filled in above.
    auto client = newBridgeClient(config_);
    EXPECT_TRUE(client);
    client_ = *client;
  }

  // Version and organization are quoted here, but head is inserted as raw JSON, which lets a test
  // send an array or a bare string in its place. The code is given as readable JSON and encoded by
  // ConnectCode.
  std::string message(std::string_view version = "9.0.0960", std::string head = R"({"auth":"lab-token"})",
                      std::string code = FGISServer::DefaultCode(), std::string org = "") {
    return "{\"cmd\":\"connect\",\"version\":" + jsonQuoted(version) + ",\"api\":" + jsonQuoted(lab_.API()) +
           ",\"head\":" + head + ",\"code\":" + jsonQuoted(fakes::ConnectCode(code)) +
           ",\"organizationId\":" + jsonQuoted(org) + "}";
  }

  // Parsing goes through parse, so a message that is not valid JSON fails the test by itself
  // instead of passing for a refusal by connectSession.
  Result<std::shared_ptr<Session>> connect(std::string_view msg, const Context& ctx = Context::Background()) {
    return connectSession(ctx, parse(msg), config_, client_);
  }

  // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Members are constructed in this order. The authority has to precede the two servers that take
  // it, and the directory has to exist before the constructor writes the certificate file there.
  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_;
  FGISServer fgis_;
  BridgeConfig config_;
  // Optional because the client can only be made in the constructor's body, after config_ is
  // complete.
  std::optional<net::Client> client_;
  std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

TEST_F(Connect, FullConnect) {
  auto session = connect(message());
  ASSERT_TRUE(session) << session.error().Text();
  const Session& s = **session;
  EXPECT_EQ(s.API, lab_.API());
  EXPECT_EQ(s.FGISBase, fgis_.Base());
  EXPECT_EQ(s.Root, config_.Root);
  EXPECT_EQ(s.ShowcaseID(), FGISServer::kShowcaseID);
  EXPECT_EQ(sessionText(memberOf(s.Company(), "id")), FGISServer::kShowcaseID);
  EXPECT_EQ(sessionText(memberOf(s.Organization, "name")), FGISServer::kOrgName);
  EXPECT_EQ(s.serverVersion(), fakes::LabServer::kVersion);
  // An empty minimum means that the sync reply stated none.
  EXPECT_EQ(s.minimumSyncVersion(), "");
  EXPECT_EQ(s.expired.load(), sessionLive);
  // The page's "auth" arrives as the header "Auth", and the tool's own version is added beside it.
  EXPECT_EQ(s.veltrinHeaders, (headerSet{{"Auth", "lab-token"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}));
  EXPECT_EQ(s.fgisHeaders, (headerSet{{"Authorization", "Bearer " + std::string(FGISServer::kToken)},
                                      {"Lkid", std::string(FGISServer::kAccountID)},
                                      {"Orgid", std::string(FGISServer::kOrgID)}}));

  auto sync = lab_.http().Requests();
  // Stops the test before sync[0] is read if no request arrived, and also proves that the
  // handshake is not repeated.
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0].path, "/lims/api/system/sync");
  EXPECT_EQ(sync[0].Header("X-Veltrin-Quillon-Version"), "3.0.5");
  auto body = parse(sync[0].body);
  // The tool version travels twice, in the header and in the body's "quillon" object.
  EXPECT_EQ(sessionText(memberOf(asObject(memberOf(body, "quillon")), "version")), "3.0.5");

  auto f = fgis_.http().Requests();
  // The order is fixed by the data: the search yields the id that the path of the third request
  // ends in.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].path, "/lk/api/account");
  EXPECT_EQ(f[1].path, "/api/v1/ral/common/showcases/get");
  auto search = parse(f[1].body);
  const json::Array* columns = asArray(memberOf(search, "columns"));
  ASSERT_TRUE(columns && columns->size() == 1);
  // The search uses the registry number of the organization in the connection code and filters by
  // that single column.
  EXPECT_EQ(sessionText(memberOf(asObject(&columns->front()), "search")), FGISServer::kRegNumber);
  EXPECT_EQ(sessionText(memberOf(asObject(&columns->front()), "name")), "regNumber");
  EXPECT_EQ(sessionText(memberOf(asObject(&columns->front()), "type")), "0");
  EXPECT_EQ(f[2].path, "/api/v1/ral/common/companies/17");
  EXPECT_EQ(f[2].Header("Authorization"), "Bearer " + std::string(FGISServer::kToken));
  // A successful connect reports nothing; the failed handshake further down leaves an event.
  EXPECT_TRUE(events().empty());
}

// The lowest accepted client is 9.0.960. "9.0.0960" is the same version, 9.0.0959 is one below it,
// and 10.1.1 passes by its major number.
TEST_F(Connect, VersionGate) {
  struct Case {
    // Raw JSON lets the rows send null or the number 9.1, which are refused like malformed text.
    // Spaces around the version are accepted here, although validVersion itself refuses a trailing
    // one.
    std::string version;  // JSON text of the member
    bool ok;
  } cases[] = {
      {"\"9.0.0960\"", true}, {"\"9.0.960\"", true},   {"\"10.1.1\"", true}, {"\"9.0.0959\"", false},
      {"\"9.00960\"", false}, {"\"v9.1.0\"", false},   {"9.1", false},       {"\"\"", false},
      {"null", false},        {"\" 9.0.960 \"", true},
  };
  for (const auto& c : cases) {
    std::string msg = message();
    // The search text is ten characters long, eight for the version and two for its quotes, so the
    // quotes are replaced as well.
    msg.replace(msg.find("\"9.0.0960\""), 10, c.version);
    auto s = connect(msg);
    if (c.ok) {
      EXPECT_TRUE(s) << c.version << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.version;
      // Malformed and outdated versions give the same text, so the page cannot tell them apart by
      // it.
      EXPECT_EQ(s.error().Text(), "необходимо обновить клиент Veltrin") << c.version;
    }
  }
}

TEST_F(Connect, LaboratoryHeaderSet) {
  // Either "auth" alone or "tokenid" with "uid" and "token" makes a session; without "tokenid" the
  // other two are refused. Names match in any letter case, and of "TokenID" and "tokenid" the
  // first in the text supplies the value. The escape in "A\nB" decodes to a real line break, which
  // must not enter a header. The number 7 is sent as the text "7".
  struct Case {
    std::string head;
    headerSet want;  // empty: refused
  } cases[] = {
      {R"({"auth":"A"})", {{"Auth", "A"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}},
      {R"({"tokenid":"T","uid":"U","token":"K"})",
       {{"Tokenid", "T"}, {"Uid", "U"}, {"Token", "K"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}},
      {R"({"TokenID":"T1","tokenid":"T2","uid":"U","token":"K","auth":"A"})",
       {{"Auth", "A"}, {"Tokenid", "T1"}, {"Uid", "U"}, {"Token", "K"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}},
      {R"({"uid":"U","token":"K"})", {}},
      {R"({"auth":"A\nB"})", {}},
      {R"({"auth":7})", {{"Auth", "7"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}},
      {R"(["auth"])", {}},
      {R"("auth")", {}},
  };
  for (const auto& c : cases) {
    auto s = connect(message("9.0.0960", c.head));
    // An empty set can stand for refusal because every accepted set holds at least the version
    // header.
    if (!c.want.empty()) {
      ASSERT_TRUE(s) << c.head << ": " << s.error().Text();
      EXPECT_EQ((*s)->veltrinHeaders, c.want) << c.head;
    } else {
      ASSERT_FALSE(s) << c.head;
      EXPECT_EQ(s.error().Text(), "не подтверждена сессия Veltrin") << c.head;
    }
  }
}

TEST(SessionOrganization, ConnectionCodes) {
  // Two organizations under one account let the rows show how the selection works: an empty one
  // takes the first, "2" takes the second, and "3" matches none.
  const std::string lk = R"("lk":{"id":"77","orgs":[{"id":"1","name":"A","documentNumber":"RA.1"},)"
                         R"({"id":"2","name":"B","documentNumber":"RA.2"}]})";
  const std::string good = R"({"key":"tok",)" + lk + "}";
  // The error texts keep three situations apart. A code that is not padded Base64 of exactly one
  // JSON object is malformed. A missing key, an entry that is not an object or an unknown
  // selection counts as absent data. A name with markup or a document number of 129 characters
  // counts as damaged data. Two entries sharing the selected id are refused as ambiguous rather
  // than settled by position.
  struct Case {
    // Whitespace around the code and a line break inside it are ignored, as pasted text may
    // contain them. Padding is required: the JSON in good has 131 bytes, two more than a multiple
    // of three, so its Base64 ends in one "=", and the row that strips it is refused.
    std::string code;  // the Base64 text
    std::string selection;
    std::string wantName;  // or the error text
    bool ok;
  } cases[] = {
      {fakes::ConnectCode(good), "", "A", true},
      {fakes::ConnectCode(good), "2", "B", true},
      {"  " + fakes::ConnectCode(good) + "\n", "", "A", true},
      {fakes::ConnectCode(good).insert(8, "\r\n"), "", "A", true},
      {fakes::ConnectCode(good), "3", "в коде подключения отсутствуют данные выбранной лаборатории ФГИС", false},
      {fakes::ConnectCode(R"({"key":"tok","lk":{"id":"77","orgs":[{"id":"1","name":"A","documentNumber":"R"},)"
                          R"({"id":"1","name":"B","documentNumber":"R"}]}})"),
       "1", "организация во ФГИС определена неоднозначно", false},
      {fakes::ConnectCode(R"({"lk":{"id":"77","orgs":[{"id":"1","name":"A","documentNumber":"R"}]}})"), "",
       "в коде подключения отсутствуют данные выбранной лаборатории ФГИС", false},
      {fakes::ConnectCode(R"({"key":"tok","lk":{"id":"77","orgs":["x"]}})"), "",
       "в коде подключения отсутствуют данные выбранной лаборатории ФГИС", false},
      {fakes::ConnectCode(R"({"key":"tok","lk":{"id":"77","orgs":[{"id":"1","name":"<b>","documentNumber":"R"}]}})"),
       "", "в коде подключения повреждены данные выбранной лаборатории", false},
      {fakes::ConnectCode(R"({"key":"tok","lk":{"id":"77","orgs":[{"id":"1","name":"A","documentNumber":")" +
                          std::string(129, '9') + R"("}]}})"),
       "", "в коде подключения повреждены данные выбранной лаборатории", false},
      {fakes::ConnectCode(good).substr(0, fakes::ConnectCode(good).find_last_not_of('=') + 1), "",
       "некорректный код подключения ФГИС", false},
      {fakes::ConnectCode(good + " {}"), "", "некорректный код подключения ФГИС", false},
      {fakes::ConnectCode("[1]"), "", "некорректный код подключения ФГИС", false},
      {"not base64!", "", "некорректный код подключения ФГИС", false},
      {"", "", "некорректный код подключения ФГИС", false},
  };
  for (const auto& c : cases) {
    auto got = sessionOrganization(c.code, c.selection);
    if (c.ok) {
      ASSERT_TRUE(got) << c.code << ": " << got.error().Text();
      EXPECT_EQ(sessionText(memberOf(got->organization, "name")), c.wantName);
      // The key and the account id stand outside the organization list, so they are the same
      // whichever entry is selected.
      EXPECT_EQ(got->key, "tok");
      EXPECT_EQ(got->accountID, "77");
    } else {
      ASSERT_FALSE(got) << c.code;
      EXPECT_EQ(got.error().Text(), c.wantName) << c.code;
    }
  }
}

TEST(ValidFGISObject, Table) {
  // One bad sign is enough: "success" false outweighs "ok" true. An "error" member is harmless
  // only when it is false, null or an empty string, so 0 and {} count as errors. A status fails
  // from 400 upwards, as a number or as text, and also as "failed" or "error" in any letter case.
  // An empty object confirms nothing.
  struct Case {
    const char* reply;
    bool valid;
  } cases[] = {
      {R"({"ok":true})", true},           {R"({})", false},
      {R"({"ok":false})", false},         {R"({"success":false,"ok":true})", false},
      {R"({"error":false,"x":1})", true}, {R"({"error":"","x":1})", true},
      {R"({"error":null,"x":1})", true},  {R"({"error":"boom"})", false},
      {R"({"error":0})", false},          {R"({"error":{}})", false},
      {R"({"error":true})", false},       {R"({"status":"FAILED"})", false},
      {R"({"status":"Error"})", false},   {R"({"status":400})", false},
      {R"({"status":"500"})", false},     {R"({"status":399})", true},
      {R"({"status":"ok"})", true},
  };
  for (const auto& c : cases) {
    Message m = parse(c.reply);
    EXPECT_EQ(validFGISObject(&m), c.valid) << c.reply;
  }
  // asObject gives a null pointer for a value that is not an object, so such a reply can be passed
  // on without a check.
  EXPECT_FALSE(validFGISObject(nullptr));
}

TEST_F(Connect, FGISAccountChecks) {
  // The selected organization is looked up only when "orgs" is an array. The id "9" inside an
  // array therefore ends the connect, while the same entry as a bare object passes. The numeric id
  // 5001 matches the id that the code holds as text.
  struct Case {
    Reply account;
    // A null pointer marks a row that must connect.
    const char* error;
  } cases[] = {
      {Reply::Json(200, R"({"ok":false})"), "ФГИС не подтвердила сессию пользователя"},
      {Reply::Json(200, R"({"status":"FAILED","id":"1"})"), "ФГИС не подтвердила сессию пользователя"},
      {Reply::Json(200, R"({"status":399,"orgs":[{"id":5001}]})"), nullptr},
      {Reply::Json(200, R"({"ok":true,"orgs":[{"id":"9"}]})"), "выбранная лаборатория отсутствует в сессии ФГИС"},
      {Reply::Json(200, R"({"ok":true,"orgs":{"id":"9"}})"), nullptr},
      {Reply::Json(500, R"({"error":"x"})"), "проверка сессии ФГИС: Сервер вернул HTTP 500"},
  };
  for (const auto& c : cases) {
    fgis_.SetAccount(c.account);
    auto s = connect(message());
    if (!c.error) {
      EXPECT_TRUE(s) << c.account.body << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.account.body;
      EXPECT_EQ(s.error().Text(), c.error) << c.account.body;
    }
  }
  fgis_.SetAccount(Reply::Json(500, "{}"));
  auto s = connect(message());
  ASSERT_FALSE(s);
  // The wrapped message keeps its HTTP cause, so callers can still read the status instead of
  // searching the text.
  EXPECT_EQ(asHTTPError(s.error())->Status, 500);
}

TEST_F(Connect, LaboratoryLookup) {
  // Entries repeating one id count once: 17 and "17" are the same, the registry number matches in
  // any letter case, and an entry without a number is accepted. Two different ids are ambiguous.
  // Entries with another number, id 0, the id "017" or no object are skipped, so they neither
  // match nor spoil the match beside them.
  struct Case {
    std::string items;
    const char* error;
    const char* showcase;
  } cases[] = {
      {R"([{"id":17},{"regNumber":"ra.ru.21ab01","id":"17"}])", nullptr, "17"},
      {R"([{"regNumber":"RA.RU.21AB01","id":17},{"regNumber":"RA.RU.21AB01","id":18}])",
       "ФГИС вернула несколько лабораторий с этим реестровым номером", nullptr},
      {R"([{"regNumber":"OTHER","id":18},{"id":0},{"id":"017"},"x",{"regNumber":"RA.RU.21AB01","id":17}])", nullptr,
       "17"},
      {R"([{"id":0},{"id":"017"}])", "лаборатория не найдена в реестре ФГИС", nullptr},
      {R"({"id":17})", "лаборатория не найдена в реестре ФГИС", nullptr},
  };
  for (const auto& c : cases) {
    fgis_.SetShowcases(Reply::Json(200, R"({"ok":true,"items":)" + c.items + "}"));
    auto s = connect(message());
    if (!c.error) {
      ASSERT_TRUE(s) << c.items << ": " << s.error().Text();
      EXPECT_EQ((*s)->ShowcaseID(), c.showcase);
    } else {
      ASSERT_FALSE(s) << c.items;
      EXPECT_EQ(s.error().Text(), c.error) << c.items;
    }
  }
  // The items would match, but a reply with "ok" false is refused before they count.
  fgis_.SetShowcases(Reply::Json(200, R"({"ok":false,"items":[{"id":17}]})"));
  auto s = connect(message());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ФГИС не подтвердила перечень лабораторий");

  // "ok" may be absent, so this search succeeds and the connect goes on to the card. The card
  // answers with id 18 instead of the requested 17, and that mismatch is what fails.
  fgis_.SetShowcases(Reply::Json(200, R"({"items":[{"id":17}]})"));
  fgis_.SetCompany(Reply::Json(200, R"({"id":18})"));
  s = connect(message());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ФГИС не подтвердила карточку выбранной лаборатории");

  // The search reply set above is still in force, so the connect gets as far as the card again.
  fgis_.SetCompany(Reply::Json(404, "{}"));
  s = connect(message());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "проверка карточки лаборатории: Сервер вернул HTTP 404");
}

// The handshake on its own, against the laboratory fake.
class Handshake : public Connect {
 protected:
  // A session of the laboratory side alone, as a job's repeated handshake has.
  std::unique_ptr<Session> newSession() {
    // Only the laboratory's address, client and headers are set. The handshake needs nothing from
    // FGIS, so the rest stays at its defaults.
    return std::make_unique<Session>(
        sessionBase{.API = lab_.API(),
                    .Client = client_,
                    .veltrinHeaders = {{"Auth", "a"}, {"X-Veltrin-Quillon-Version", "3.0.5"}}});
  }
  static Context ctx() { return Context::Background(); }
  // The initializer runs after the Connect constructor has finished, so the server and the client
  // it uses already exist.
  std::unique_ptr<Session> session_ = newSession();
};

TEST_F(Handshake, Table) {
  // The required server version depends on its major number: 9.0.1033 or 10.0.0033. The rows with
  // 9.0.1032 and 10.0.0032 sit one below each limit.
  const std::string need = "Нужна версия от 9.0.1033 для Veltrin 9 или от 10.0.0033 для Veltrin 10";
  const std::string unconfirmed =
      "Сервер Veltrin не подтвердил свою версию. Попросите администратора проверить сервер. " + need;
  const std::string incomplete = "Сервер Veltrin вернул неполные требования к Quillon. Обратитесь к администратору";
  // A server confirms itself in one of two ways. Without a "quillon" member the reply must carry
  // "deltaV" 3. With one, "deltaV" may be missing, but "minimumVersion" must be a full version in
  // text form and "compatible" a boolean; a null "quillon" counts as incomplete, not as absent. An
  // empty body or null leaves the version unconfirmed, whereas an array or a member of the wrong
  // type is reported as invalid JSON.
  struct Case {
    Reply reply;
    std::string want;  // error text, or "" for success
    // Checked for successful rows only, where it stays empty unless the reply names a minimum.
    std::string minimum = "";
  } cases[] = {
      {Reply::Json(200, R"({"ok":true,"version":"9.0.1033","deltaV":3})"), ""},
      {Reply::Json(200, R"({"ok":true,"version":"9.0.1033","deltaV":2})"),
       "Сервер Veltrin не подтвердил формат ответа system/sync. Обратитесь к администратору"},
      {Reply::Json(200, R"({"ok":true,"version":"9.0.1032","deltaV":3})"),
       "Сервер Veltrin 9.0.1032 устарел для Quillon 3.0.5. Попросите администратора обновить сервер до 9.0.1033 или "
       "новее"},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0032","deltaV":3})"),
       "Сервер Veltrin 10.0.0032 устарел для Quillon 3.0.5. Попросите администратора обновить сервер до 10.0.0033 "
       "или новее"},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","deltaV":3})"), ""},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0.5","compatible":true}})"),
       "", "3.0.5"},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0.6","compatible":true}})"),
       "Установлена Quillon 3.0.5. Сервер Veltrin 10.0.0033 требует Quillon 3.0.6 или новее. Откройте «О программе» и "
       "проверьте обновления"},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0.5"}})"), incomplete},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0.5","compatible":null}})"),
       incomplete},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":null})"), incomplete},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0","compatible":true}})"),
       incomplete},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":3,"compatible":true}})"),
       incomplete},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","quillon":{"minimumVersion":"3.0.5","compatible":false}})"),
       "Сервер Veltrin 10.0.0033 отклонил подключение Quillon 3.0.5. Проверьте обновления в разделе «О программе» или "
       "обратитесь к администратору"},
      {Reply::Json(200, R"({"OK":true,"Version":"9.0.1033","DELTAV":3})"), ""},
      {Reply::Json(200, R"({"ok":false,"version":"10.0.0033","deltaV":3})"), unconfirmed},
      {Reply::Json(200, R"({"ok":true,"version":"10.0","deltaV":3})"), unconfirmed},
      {Reply::Json(200, ""), unconfirmed},
      {Reply::Json(200, "null"), unconfirmed},
      {Reply::Json(200, "[]"), "Не удалось проверить версию сервера Veltrin. Сервер вернул некорректный JSON"},
      {Reply::Json(200, R"({"ok":"yes","version":"10.0.0033","deltaV":3})"),
       "Не удалось проверить версию сервера Veltrin. Сервер вернул некорректный JSON"},
      {Reply::Json(200, R"({"ok":true,"version":"10.0.0033","deltaV":3.5})"),
       "Не удалось проверить версию сервера Veltrin. Сервер вернул некорректный JSON"},
      {Reply::Json(401, "{}"), "Сеанс Veltrin истёк. Войдите в Veltrin и подключитесь снова"},
      {Reply::Json(403, "{}"), "Сервер Veltrin запретил проверку версии. Обратитесь к администратору"},
      {Reply::Json(404, "{}"),
       "Проверка версии сервера Veltrin недоступна (HTTP 404). Проверьте адрес сервера. " + need},
      {Reply::Json(503, R"({"reason":"QUILLON_POLICY_INVALID"})"),
       "Сервер Veltrin не смог прочитать настройку минимальной версии Quillon. Попросите администратора проверить "
       "файл config/quillon-minimum.txt"},
      {Reply::Json(503, R"({"reason":"MAINTENANCE"})"),
       "Не удалось проверить версию сервера Veltrin. Сервер вернул HTTP 503"},
      {Reply::Json(500, "{}"), "Не удалось проверить версию сервера Veltrin. Сервер вернул HTTP 500"},
  };
  for (const auto& c : cases) {
    lab_.SetSync(c.reply);
    // The session keeps the confirmed version. Reusing one would let an earlier success show
    // through in the check that a failed row leaves the version empty.
    auto session = newSession();
    auto s = session->checkCompatibility(ctx(), "3.0.5");
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.reply.body << ": " << s.error().Text();
      EXPECT_EQ(session->minimumSyncVersion(), c.minimum) << c.reply.body;
      EXPECT_NE(session->serverVersion(), "");
    } else {
      ASSERT_FALSE(s) << c.reply.body;
      EXPECT_EQ(s.error().Text(), c.want) << c.reply.status << " " << c.reply.body;
      EXPECT_EQ(session->serverVersion(), "");
    }
  }
}

TEST_F(Handshake, CausesAndExpiry) {
  lab_.SetSync(Reply::Json(500, "{}"));
  // The user sees a finished sentence, but the HTTP error stays attached as its cause.
  auto s = session_->checkCompatibility(ctx(), "3.0.5");
  ASSERT_FALSE(s);
  ASSERT_NE(asHTTPError(s.error()), nullptr);
  EXPECT_EQ(asHTTPError(s.error())->Status, 500);

  lab_.SetSync(Reply::Json(401, "{}"));
  ASSERT_FALSE(session_->checkCompatibility(ctx(), "3.0.5"));
  // A 401 does more than fail the call: it marks the session itself as expired on the laboratory
  // side. A session fresh from a connect holds sessionLive here.
  EXPECT_EQ(session_->expired.load(), sessionVeltrinExpired);
}

// A laboratory server whose certificate is not trusted: the text names the
// server as the page shows it and the setting that trusts its authority.
TEST_F(Handshake, UntrustedServerIsNamedWithTheRemedy) {
  // Works on a copy and clears only the authority file, so the certificate is the one thing that
  // can fail while address, proxy setting and server stay the same.
  BridgeConfig systemRootsOnly = config_;
  systemRootsOnly.CAFile.clear();
  auto client = newBridgeClient(systemRootsOnly);
  ASSERT_TRUE(client);
  Session session(sessionBase{.API = lab_.API(), .Client = *client, .veltrinHeaders = {{"Auth", "a"}}});
  auto s = session.checkCompatibility(ctx(), "3.0.5");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "Не удалось проверить версию сервера Veltrin. Не удалось проверить сертификат сервера 127.0.0.1:" +
                std::to_string(lab_.http().port()) +
                ". Если сертификат выдан центром сертификации организации, укажите файл сертификата этого центра в "
                "настройках: «Доверенные сертификаты → Файл PEM»");
  // Callers can recognise this failure by its cause and need not compare the long text.
  EXPECT_TRUE(errors::Is(s.error(), errServerCertificate));
}

TEST_F(Handshake, ToolVersionMustBeKnown) {
  // The tool version needs all three numeric parts; a suffix such as "-beta" makes it unknown,
  // just like an empty text.
  for (const char* tool : {"", "dev", "3.0", "3.0.5-beta"}) {
    auto s = session_->checkCompatibility(ctx(), tool);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              "Не удалось определить версию Veltrin Quillon. Установите сборку с указанным номером версии");
  }
  // The tool version is checked before anything is sent, so the laboratory sees no request at all.
  EXPECT_EQ(lab_.http().RequestCount(), 0u);
}

TEST_F(Handshake, ServerThatDoesNotAnswerInTime) {
  // The reply is held back for 5 seconds against a deadline of 200 milliseconds, so the deadline
  // ends the call. Had the body "{}" arrived, the text would be the one for an unconfirmed
  // version.
  lab_.SetSync(Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
  auto [deadline, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto s = session_->checkCompatibility(deadline, "3.0.5");
  cancel();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Сервер Veltrin не ответил вовремя. Проверьте подключение и повторите попытку");
}

TEST_F(Connect, FailedHandshakeLeavesOneCompatibilityEvent) {
  lab_.SetSync(Reply::Json(403, "{}"));
  auto s = connect(message());
  ASSERT_FALSE(s);
  auto evs = events();
  // One failure must give one event, even though the same error is also returned to the caller.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Command, "compatibility");
  EXPECT_EQ(evs[0].Level, "danger");
  EXPECT_EQ(evs[0].Text, "Сервер Veltrin запретил проверку версии. Обратитесь к администратору");
  // The event names only the server's origin, without the API path.
  EXPECT_EQ(evs[0].Server, lab_.http().URL());
  // The event carries no laboratory name, although the message's connection code holds one.
  EXPECT_EQ(evs[0].Lab, "");
  EXPECT_EQ(evs[0].OperationID.size(), 26u);
  EXPECT_FALSE(evs[0].Progress);
  // FGIS is contacted only after the laboratory has passed the handshake, so a refused connect
  // never sends it the user's token.
  EXPECT_EQ(fgis_.http().RequestCount(), 0u);
}

TEST_F(Connect, AbandonedConnectLeavesNoEvent) {
  // The long delay keeps the handshake waiting, so the cancellation arrives while the request is
  // still open.
  lab_.SetSync(Reply{.status = 200, .body = "{}", .delay = std::chrono::seconds(5)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared after cancel, so it is destroyed first, and a jthread joins its thread on
  // destruction.
  std::jthread stopper = cancelWhenSeen(lab_.http(), 1, cancel);
  auto s = connect(message(), ctx);
  ASSERT_FALSE(s);
  // A connect that the caller gave up is no compatibility failure, so unlike the 403 case it must
  // leave the event list empty.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace veltrin::quillon
