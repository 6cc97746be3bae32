// The FGIS jobs as a laboratory meets them: the real bridge and job handlers
// over the laboratory and FGIS fakes, their events in a real Desktop's
// journal. What FGIS says back reaches the rows and the journal with every
// secret masked; a write FGIS turns away with 429 is a refusal the next run
// need not reconcile; a batch cut short by closing the window or a stop says
// so in words, and its unstarted items reach the journal in one append.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "bridge/jobs_fixture.hpp"
#include "core/files_fault.hpp"
#include "desktop/desktop.hpp"
#include "desktop/qlog.hpp"
#include "exchange/protocol_frame.hpp"
#include "fakes/memory_credentials.hpp"
#include "fakes/proxies.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon::testing {
namespace {

constexpr std::string_view kAbsenceSaveRoute = "POST development/employees/save/{id}";
constexpr std::string_view kCardSaveRoute = "POST development/equipments/save/{id}";
constexpr std::string_view kPublishRoute = "POST api/v1/rpi/common/protocols/{id}/send";
constexpr std::string_view kDeleteRoute = "DELETE api/v1/rpi/common/protocols/{id}";
constexpr std::string_view kCreateRoute = "POST api/v1/rpi/common/protocols";
constexpr std::string_view kInstrumentRoute = "GET development/equipments/details/{id}";
constexpr int64_t kEmployee = 55;

std::string jsonString(std::string_view text) { return json::Encode(json::Value(std::string(text))); }

fakes::Reply replyJSON(int status, const std::string& body) { return fakes::Reply::Json(status, body); }

std::string idList(const std::vector<int64_t>& ids) {
  std::string list;
  for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return list;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An instrument's edit card without verification documents.
json::Object editCard() {
  std::string card = R"({"equipmentType":{"value":{"id":3},"isDisabled":false},)";
  for (std::string_view f :
       {"equipmentName", "equipmentTypeName", "statusId", "gosRegCheckbox", "gosRegNumber", "countryId",
        "manufacturerName", "productionDate", "factoryNumber", "inventoryNum", "ownershipRight", "installPlaceCheckbox",
        "note", "productParams", "unessentialMetBlock"}) {
    card += fmt::format(R"("{}":{{"value":"{} значение"}},)", f, f);
  }
  card += R"("installPlace":{"value":1},"equipmentPhoto":{"value":null},"scanCopyDocument":{"value":null},)"
          R"("exploitationBlock":{"data":[]},"metrologicalCharacteristics":{"data":[]},"checkDocuments":{"data":[]}})";
  return *fakes::JsonLiteral(card).AsObject();
}

// An instrument's details card, as the import reads it.
json::Object instrumentCard(int64_t id) {
  return *fakes::JsonLiteral(fmt::format(R"({{"data":{{"details":{{"head":{{"content":{{"title":"СИ {}"}}}},)"
                                         R"("tabs":{{"generalInfo":{{"content":{{"table":{{"type":"ВК-600"}}}}}},)"
                                         R"("documents":{{"content":{{"table":[]}}}}}}}}}}}})",
                                         id))
              .AsObject();
}

class FGISOutcomes : public JobsTest {
 protected:
  FGISOutcomes() {
    standIns = false;
    lab_.SetInfoUnlinkedRows(true);
  }

  void SetUp() override {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    auto made = newDesktopWithSecrets(folder(), config, newProxySecretStore(store_));
    ASSERT_TRUE(made) << made.error().Text();
    desktop = std::move(*made);
    Desktop* d = desktop.get();
    // The bridge hands its events to the Desktop's journal, and to the
    // fixture's list, which the waits read; the hand-overs that carry items
    // never started are counted.
    configure = [d, this](BridgeConfig& c) {
      c.Proxy = proxy;
      auto listed = c.OnEvent;
      c.OnEvent = [d, listed, this](const Event& ev) {
        if (beforeJournal) beforeJournal(ev);
        countUnstarted(ev.NotStarted ? 1 : 0);
        d->recordBridgeEvent(ev);
        listed(ev);
      };
      c.OnEvents = [d, listed, this](const std::vector<Event>& evs) {
        for (const auto& ev : evs) {
          if (beforeJournal) beforeJournal(ev);
        }
        countUnstarted(std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.NotStarted; }));
        d->recordBridgeEvents(evs);
        for (const auto& ev : evs) listed(ev);
      };
    };
    StartBridge();
    fgis_.AddEmployee(kEmployee, *fakes::JsonLiteral(R"({"id":55,"fio":"Иванова"})").AsObject());
  }
  void TearDown() override {
    bridge.reset();
    desktop.reset();
  }

  std::string folder() const { return (dir_.path() / "VeltrinQuillon").string(); }

  // A verification record of the laboratory, to be written into an
  // instrument card of its own; the command that sends it.
  std::string verification(int64_t id) {
    lab_.AddRecord(
        "verification", id,
        *fakes::JsonLiteral(
             fmt::format(R"({{"id":{},"fid":"{}","nsvid":"С-{}","v_start":"01.03.2024","v_end":"28.02.2025"}})", id,
                         instrumentOf(id), id))
             .AsObject());
    fgis_.SetEditCard(instrumentOf(id), editCard());
    return fmt::format(R"({{"cmd":"sendOtherData","messID":"m","list":["verification-{}"]}})", id);
  }
  static int64_t instrumentOf(int64_t record) { return 7000 + record; }

  // An absence of the one employee; the command that sends it.
  std::string absence(int64_t id) {
    lab_.AddRecord("vocation", id,
                   *fakes::JsonLiteral(
                        fmt::format(R"({{"id":{},"fid":{},"v_start":"01.03.2024","v_end":"05.03.2024","reason":"03"}})",
                                    id, kEmployee))
                        .AsObject());
    return fmt::format(R"({{"cmd":"sendOtherData","messID":"m","list":["vocation-{}"]}})", id);
  }

  // A draft in FGIS linked to a laboratory protocol.
  int64_t draft() {
    const int64_t fid = fgis_.AddDraft(
        *fakes::JsonLiteral(fmt::format(R"({{"requisites":{{"protocolNumber":"Ч-{}"}}}})", ++drafts_)).AsObject());
    lab_.AddProtocol({.id = fid + 100000, .number = fmt::format("П-{}", fid), .status = 20, .fgisID = fid});
    return fid;
  }

  // A laboratory protocol ready to be sent as a draft.
  void protocol(int64_t id) {
    lab_.AddProtocol(
        {.id = id,
         .number = fmt::format("П-{}", id),
         .package = *fakes::JsonLiteral(
                         fmt::format(R"({{"requisites":{{"protocolNumber":"П-{}","protocolDate":"2024-03-05T00:00:00",)"
                                     R"("protocolScan":{{"id":null}}}},"ALUserInfo":{{"name":"lab"}}}})",
                                     id))
                         .AsObject(),
         .scan = "%PDF-1.4 signed scan body"});
  }

  static std::string command(std::string_view cmd, const std::vector<int64_t>& ids) {
    return fmt::format(R"({{"cmd":"{}","messID":"m","list":[{}]}})", cmd, idList(ids));
  }

  struct ran {
    std::string op;                 // the job's operation id
    std::vector<Message> messages;  // what the browser got
  };
  // Sends `cmd`, waits for the job's closing event and its last message.
  ran run(Browser& b, const std::string& cmd) {
    ClearEvents();
    EXPECT_TRUE(b.Send(cmd));
    ran out;
    for (const auto& e : WaitFinal()) {
      if (!e.OperationID.empty()) out.op = e.OperationID;
    }
    WaitDelivered();
    out.messages = b.Drain();
    return out;
  }

  // The journal's entries of one operation as the page is given them.
  std::vector<DesktopEntry> entries(const std::string& op) {
    std::vector<DesktopEntry> out;
    for (auto& e : desktop->GetState().Journal) {
      if (!op.empty() && (e.ID == op || e.ID.starts_with(op + ":"))) out.push_back(std::move(e));
    }
    return out;
  }
  std::optional<DesktopEntry> entry(const std::string& op, int64_t item) {
    for (auto& e : entries(op)) {
      if (e.ID == op + ":" + std::to_string(item)) return e;
    }
    return std::nullopt;
  }

  // Everything the page is shown of one operation: its entries and their
  // exchanges.
  std::string shown(const std::string& op) {
    std::string all;
    for (const auto& e : entries(op)) {
      all += json::Marshal(e).value_or("") + "\n";
      auto exchanges = desktop->GetExchanges(e.ID);
      EXPECT_TRUE(exchanges) << e.ID;
      if (exchanges) all += json::Marshal(*exchanges).value_or("") + "\n";
    }
    return all;
  }
  static std::string browserText(const std::vector<Message>& messages) {
    std::string all;
    for (const auto& m : messages) all += encodeJSON(json::Value(m)) + "\n";
    return all;
  }
  // The files of the quillon folder by path: journal.json, journal.log, the
  // exchange files and whatever else there is.
  using folderFiles = std::map<std::string, std::string>;
  folderFiles files() const {
    folderFiles out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder())) {
      if (e.is_regular_file()) out[e.path().string()] = fileText(e.path());
    }
    return out;
  }
  // Every byte the quillon folder holds.
  std::string stored() const {
    std::string all;
    for (const auto& [path, text] : files()) all += text + "\n";
    return all;
  }
  // What was written since `before`: new files whole, appended ones their
  // new end, rewritten ones whole.
  std::string storedSince(const folderFiles& before) const {
    std::string all;
    for (const auto& [path, text] : files()) {
      auto it = before.find(path);
      if (it != before.end() && text == it->second) continue;
      all += it != before.end() && text.starts_with(it->second) ? text.substr(it->second.size()) : text;
      all += "\n";
    }
    return all;
  }

  void countUnstarted(long n) {
    if (n == 0) return;
    ++unstartedHandOvers;
    largestUnstarted = std::max<long>(largestUnstarted, n);
  }

  std::unique_ptr<Desktop> desktop;
  // The bridge's proxy address, credentials included; none when empty.
  std::string proxy;
  // Sees every event before the journal does (on the job's task).
  std::function<void(const Event&)> beforeJournal;
  // Hand-overs to the journal that carry items never started, and the most
  // such items one of them carried.
  std::atomic<int> unstartedHandOvers{0};
  std::atomic<long> largestUnstarted{0};

 private:
  fakes::MemoryCredentialStore store_;
  int drafts_ = 0;
};

// Every job that shows an FGIS text, each with FGIS echoing a secret in the
// text it answers a write with: the secret reaches neither the rows and
// results the browser gets, nor the page, nor a file of the journal, nor an
// exported .qlog, while the harmless part of the text does. The program's
// requests go through a proxy that wants a password, which the text may
// repeat too. Texts that only look like secrets (FGIS's ids, protocol
// numbers, its own addresses) reach every place whole.
TEST_F(FGISOutcomes, NoSecretAnFGISTextRepeatsReachesTheJournalOrThePage) {
  const std::string proxyPassword = "Pr0xy-Secret-7731";
  fakes::ConnectProxy proxyServer({.username = "lab-proxy", .password = proxyPassword});
  proxy = fmt::format("http://lab-proxy:{}@127.0.0.1:{}", proxyPassword, proxyServer.port());
  bridge.reset();
  StartBridge();
  const std::string exportDir = (dir_.path() / "exports").string();
  std::filesystem::create_directories(exportDir);
  int exports = 0;
  std::string exportPath;
  desktop->SetJournalDialogs({[&](std::string_view) -> Result<std::string> {
                                exportPath = fmt::format("{}/journal-{}.qlog", exportDir, ++exports);
                                return exportPath;
                              },
                              []() -> Result<std::string> { return Fail("no open dialog here"); }});
  // Everything an exported journal holds: its entries and their exchanges.
  auto exported = [&]() -> std::string {
    auto name = desktop->ExportJournal();
    EXPECT_TRUE(name) << (name ? "" : name.error().Text());
    if (!name) return {};
    auto archive = decodeArchive(fileText(exportPath), builtJournalKeys().qlogKeyMaterial);
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().Text());
    if (!archive) return {};
    std::string all = json::Marshal(archive->view.Journal).value_or("");
    for (const auto& [id, list] : archive->exchanges) all += json::Marshal(list).value_or("");
    return all;
  };

  const std::string token(fakes::FGISServer::kToken);
  struct phrase {
    std::string name;
    std::string text;    // what FGIS's text repeats
    std::string needle;  // a secret: found nowhere; a genuine text: found everywhere
    bool secret = true;
  };
  const std::vector<phrase> phrases = {
      {"Authorization", "Authorization: Bearer " + token, token},
      {"session token", "Токен " + token + " отозван", token},
      {"SNILS", "Сотрудник со СНИЛС 112-233-445 95 уже добавлен", "112-233-445 95"},
      {"passport", "Паспорт 4510 123456 принадлежит другому сотруднику", "4510 123456"},
      {"e-mail", "Ответ направлен на ivanov.petr@lab-test.ru", "ivanov.petr@lab-test.ru"},
      {"e-mail .рф", "Ответ направлен на иванов@почта.рф", "иванов@почта.рф"},
      {"proxy password", "Прокси отклонил пароль " + proxyPassword + " для lab-proxy", proxyPassword},
      {"draft id", "Черновик 12345678901 не найден", "Черновик 12345678901 не найден", false},
      {"protocol no.", "Протокол № 2024-12345678901 уже опубликован", "Протокол № 2024-12345678901", false},
      {"FGIS address", "Напишите в поддержку fgis@fsa.gov.ru", "fgis@fsa.gov.ru", false},
  };
  using fakes::RouteFault;
  // Lays out a fresh item for run `n`, has FGIS answer its write with
  // `text`, and gives the command.
  struct job {
    std::string name;
    std::function<std::string(int64_t n, const std::string& text)> arrange;
  };
  auto saveReply = [](std::string_view status, bool error, const std::string& text) {
    return replyJSON(200, fmt::format(R"({{"error":{},"ok":false,"data":{{"status":"{}","caption":{}}}}})",
                                      error ? "true" : "false", status, jsonString(text)));
  };
  const std::vector<job> jobs = {
      {"verification refused",
       [&](int64_t n, const std::string& text) {
         fgis_.Inject(std::string(kCardSaveRoute), RouteFault{.reply = saveReply("fail", false, text)});
         return verification(n);
       }},
      {"verification unconfirmed",
       [&](int64_t n, const std::string& text) {
         fgis_.Inject(std::string(kCardSaveRoute), RouteFault{.reply = saveReply("error", true, text)});
         return verification(n);
       }},
      {"absence refused",
       [&](int64_t n, const std::string& text) {
         fgis_.Inject(std::string(kAbsenceSaveRoute), RouteFault{.reply = saveReply("fail", false, text)});
         return absence(n);
       }},
      {"absence unconfirmed",
       [&](int64_t n, const std::string& text) {
         fgis_.Inject(std::string(kAbsenceSaveRoute), RouteFault{.reply = saveReply("error", true, text)});
         return absence(n);
       }},
      {"publish refused",
       [&](int64_t, const std::string& text) {
         fgis_.Inject(std::string(kPublishRoute),
                      RouteFault{.reply = replyJSON(400, R"({"message":)" + jsonString(text) + "}")});
         return command("publicPro", {draft()});
       }},
      {"publish unconfirmed",
       [&](int64_t, const std::string& text) {
         fgis_.Inject(std::string(kPublishRoute),
                      RouteFault{.reply = replyJSON(200, R"({"ok":false,"message":)" + jsonString(text) + "}")});
         return command("publicPro", {draft()});
       }},
      {"delete refused",
       [&](int64_t, const std::string& text) {
         fgis_.Inject(std::string(kDeleteRoute),
                      RouteFault{.reply = replyJSON(400, R"({"message":)" + jsonString(text) + "}")});
         return command("removeProt", {draft()});
       }},
      {"send refused",
       [&](int64_t n, const std::string& text) {
         fgis_.Inject(std::string(kCreateRoute),
                      RouteFault{.reply = replyJSON(422, R"({"message":)" + jsonString(text) + "}")});
         protocol(n);
         return command("sendProt", {n});
       }},
  };

  auto b = Connected();
  int64_t n = 100;
  std::map<std::pair<std::string, std::string>, std::string> cells;
  for (const auto& j : jobs) {
    for (const auto& p : phrases) {
      ++n;
      // The harmless head of the text, which must still be shown.
      const std::string head = fmt::format("Запись отклонена (К{})", n);
      SCOPED_TRACE(j.name + " × " + p.name);
      const folderFiles before = files();
      const ran r = run(*b, j.arrange(n, head + ". " + p.text));
      fgis_.ClearFaults();
      ASSERT_FALSE(r.op.empty());
      // Where the needle is found, by place.
      const std::map<std::string, std::string> places = {
          {"browser", browserText(r.messages)},
          {"page", shown(r.op)},
          {"files", storedSince(before)},
          {"qlog", exported()},
      };
      std::string found, missing;
      for (const auto& [place, text] : places) {
        (text.find(p.needle) != std::string::npos ? found : missing) += " " + place;
      }
      const bool told = places.at("page").find(head) != std::string::npos;
      std::string& cell = cells[{j.name, p.name}];
      if (p.secret) {
        cell = !found.empty() ? "LEAKED:" + found : told ? "masked" : "text lost";
      } else {
        // The browser's rows may say it in their own words; every place of
        // the journal keeps it whole.
        missing = std::regex_replace(missing, std::regex(" browser"), "");
        cell = missing.empty() ? "whole" : "LOST:" + missing;
      }
    }
  }
  // The texts above repeated what the requests carried.
  const auto requests = fgis_.http().Requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const fakes::RecordedRequest& r) {
    return r.Header("Authorization") == "Bearer " + token;
  }));
  const auto tunnels = proxyServer.Log();
  EXPECT_TRUE(std::any_of(tunnels.begin(), tunnels.end(), [](const fakes::ConnectLogEntry& e) {
    return e.status == 200 && e.proxy_authorization.has_value();
  })) << "the jobs went through the proxy with its password";

  std::string table = fmt::format("{:<26}", "job \\ FGIS text repeats");
  for (const auto& p : phrases) table += fmt::format(" | {:<14}", p.name);
  table += "\n";
  for (const auto& j : jobs) {
    table += fmt::format("{:<26}", j.name);
    for (const auto& p : phrases) table += fmt::format(" | {:<14}", cells[{j.name, p.name}]);
    table += "\n";
  }
  std::printf(
      "what reaches the browser, the page, journal.json, journal.log, the exchange files and an exported .qlog:\n%s",
      table.c_str());
  for (const auto& p : phrases) {
    for (const auto& j : jobs) {
      const std::string want = p.secret ? "masked" : "whole";
      EXPECT_EQ(cells[std::pair(j.name, p.name)], want) << j.name << " × " << p.name;
    }
  }
  // Nothing of any run is anywhere in the folder.
  const std::string all = stored();
  for (const auto& p : phrases) {
    if (p.secret) {
      EXPECT_EQ(all.find(p.needle), std::string::npos) << p.name;
    }
  }
}

// A 429 on each FGIS write applied nothing and is told as a refusal, not as
// an uncertain outcome; the next run writes the item at once, with no
// reconciliation asked for.
TEST_F(FGISOutcomes, TooManyRequestsOnAWriteIsARefusalTheNextRunDoesNotReconcile) {
  struct write {
    std::string name;
    std::string route;
    std::function<std::string(int64_t n)> arrange;  // the item of run `n` and its command
    std::function<bool(int64_t n)> applied;         // FGIS holds the write
    bool perItem = true;                            // the journal has an entry per item
  };
  std::map<int64_t, int64_t> drafts;  // run -> FGIS draft
  int sendsBefore = 0;
  const std::vector<write> writes = {
      {"publish", std::string(kPublishRoute),
       [&](int64_t n) {
         sendsBefore = fgis_.Counts().sends;
         return command("publicPro", {drafts[n] = draft()});
       },
       [&](int64_t) { return fgis_.Counts().sends == sendsBefore + 1; }},
      {"delete", std::string(kDeleteRoute), [&](int64_t n) { return command("removeProt", {drafts[n] = draft()}); },
       [&](int64_t n) { return !fgis_.Draft(drafts[n]); }},
      {"send", std::string(kCreateRoute),
       [&](int64_t n) {
         protocol(n);
         return command("sendProt", {n});
       },
       [&](int64_t n) { return fgis_.Counts().draftsPerNumber[fmt::format("П-{}", n)] == 1; }},
      {"absence", std::string(kAbsenceSaveRoute), [&](int64_t n) { return absence(n); },
       [&](int64_t) { return !fgis_.Absences(kEmployee).empty(); }, false},
      {"verification", std::string(kCardSaveRoute), [&](int64_t n) { return verification(n); },
       [&](int64_t n) { return fgis_.Counts().documents[instrumentOf(n)] == 1; }, false},
  };
  const fakes::Reply tooMany = replyJSON(429, R"({"message":"Too Many Requests"})");

  auto b = Connected();
  int64_t n = 500;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    ++n;
    const std::string cmd = w.arrange(n);
    fgis_.Inject(w.route, fakes::RouteFault{.count = fakes::RouteFault::kAlways, .reply = tooMany});
    const ran refused = run(*b, cmd);
    fgis_.ClearFaults();
    EXPECT_FALSE(w.applied(n));
    for (const auto& e : entries(refused.op)) {
      EXPECT_FALSE(e.Uncertain) << e.ID << ": " << e.Text;
      EXPECT_NE(e.Level, "success") << e.ID;
    }
    if (w.perItem) {
      EXPECT_TRUE(entry(refused.op, w.name == "send" ? n : drafts[n]).has_value());
    }

    const ran again = run(*b, cmd);
    EXPECT_TRUE(w.applied(n)) << "the next run writes the item";
    for (const auto& e : entries(again.op)) {
      EXPECT_EQ(e.Level, "success") << e.ID << ": " << e.Text;
      EXPECT_FALSE(e.Uncertain) << e.ID;
    }
  }
}

// Closing the window while a batch's write waits for FGIS, and stopping a
// job in the middle of a record: the interrupted item says in words that the
// program was closed or the job stopped; "context canceled" is nowhere.
TEST_F(FGISOutcomes, ABatchCutShortSaysSoInWords) {
  auto b = Connected();

  // Stopped while an absence is saved.
  {
    auto gate = std::make_shared<fakes::Gate>();
    fgis_.Inject(std::string(kAbsenceSaveRoute), fakes::RouteFault{.gate = gate});
    ClearEvents();
    ASSERT_TRUE(b->Send(absence(901)));
    ASSERT_TRUE(gate->WaitArrived());
    ASSERT_TRUE(b->Send(R"({"cmd":"stop"})"));
    const auto events = WaitFinal();
    WaitDelivered();
    gate->Release();
    const std::vector<Message> got = b->Drain();
    std::string row;
    for (const auto& m : got) {
      if (Cmd(m) == "setData" && Text(m, "id") == "vocation-901") row = Text(m, "val");
    }
    EXPECT_NE(row.find(errRequestInterrupted), std::string::npos) << row;
    EXPECT_EQ(browserText(got).find("context"), std::string::npos) << browserText(got);
    // Whether FGIS applied the save once released is its own affair: the
    // stopped request's outcome is uncertain either way.
  }

  // The window closes while the second of three drafts is published.
  std::vector<int64_t> ids{draft(), draft(), draft()};
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject(std::string(kPublishRoute), fakes::RouteFault{});
  fgis_.Inject(std::string(kPublishRoute), fakes::RouteFault{.gate = gate});
  ClearEvents();
  ASSERT_TRUE(b->Send(command("publicPro", ids)));
  ASSERT_TRUE(gate->WaitArrived());
  auto closed = std::async(std::launch::async, [&] { return bridge->Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the bridge did not close";
  EXPECT_TRUE(closed.get());
  gate->Release();
  std::string op;
  for (const auto& e : WaitFinal()) {
    if (!e.OperationID.empty()) op = e.OperationID;
  }
  const auto first = entry(op, ids[0]);
  const auto second = entry(op, ids[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Level, "success");
  EXPECT_TRUE(second->Uncertain) << "the publish may have reached FGIS";
  EXPECT_NE(second->Text.find(errRequestInterrupted), std::string::npos) << second->Text;
  // The third never started: the batch's one not-started entry names it.
  const auto all = entries(op);
  const auto third = std::find_if(all.begin(), all.end(), [&](const DesktopEntry& e) { return e.NotStarted; });
  ASSERT_NE(third, all.end());
  EXPECT_EQ(third->Text, refusedItemsText("протоколов", {ids[2]}, stopBeforeProtocol));
  for (const std::string& text : {shown(op), stored()}) {
    EXPECT_EQ(text.find("context canceled"), std::string::npos);
    EXPECT_EQ(text.find("context deadline"), std::string::npos);
  }
}

// A large batch stopped at its third item: the items it never started are
// in the journal as one entry for each reason, naming how many and which,
// written by one append (one fsync of the journal's log) rather than one
// per item; for the protocol batches and the instrument import alike.
TEST_F(FGISOutcomes, ALargeBatchStoppedEarlyJournalsItsUnstartedItemsInOneAppend) {
  constexpr int kItems = 180;  // within the newest entries the journal always keeps
  struct batch {
    std::string name;
    std::string route;                     // the request the third item waits in
    std::function<std::string()> arrange;  // the items and the command
    int unstarted;                         // items the stop leaves unstarted
  };
  const std::vector<batch> batches = {
      {"publicPro", std::string(kPublishRoute),
       [&] {
         std::vector<int64_t> ids;
         for (int i = 0; i < kItems; ++i) ids.push_back(draft());
         return command("publicPro", ids);
       },
       kItems - 3},
      {"importSI", std::string(kInstrumentRoute),
       [&] {
         std::vector<int64_t> ids;
         for (int64_t id = 1; id <= kItems; ++id) {
           fgis_.SetInstrument(id, instrumentCard(id));
           ids.push_back(id);
         }
         return fmt::format(R"({{"cmd":"importSI","operationId":"op_000777","messID":"m","list":[{}]}})", idList(ids));
       },
       // The third item is stopped before its card reached the laboratory.
       kItems - 2},
  };

  auto b = Connected();
  for (const auto& bt : batches) {
    SCOPED_TRACE(bt.name);
    const std::string cmd = bt.arrange();
    auto gate = std::make_shared<fakes::Gate>();
    fgis_.Inject(bt.route, fakes::RouteFault{.count = 2});
    fgis_.Inject(bt.route, fakes::RouteFault{.gate = gate});
    ClearEvents();
    ASSERT_TRUE(b->Send(cmd));
    ASSERT_TRUE(gate->WaitArrived());

    // From the stop on, the durable steps are counted.
    files::fault::Reset();
    unstartedHandOvers = 0;
    largestUnstarted = 0;
    ASSERT_TRUE(b->Send(R"({"cmd":"stop"})"));
    std::string op;
    for (const auto& e : WaitFinal()) {
      if (!e.OperationID.empty()) op = e.OperationID;
    }
    WaitDelivered();
    const std::vector<std::string> steps = files::fault::Steps();
    files::fault::Disarm();
    gate->Release();
    fgis_.ClearFaults();

    int syncs = 0;
    std::string journalSteps;
    for (const auto& step : steps) {
      if (!step.starts_with("sync ") || !(step.ends_with("/journal.log") || step.ends_with("/journal.json"))) continue;
      ++syncs;
      journalSteps += step + "\n";
    }
    const auto items = entries(op);
    long unstarted = 0;    // items the not-started entries name
    long tailEntries = 0;  // those entries
    for (const auto& e : items) {
      if (!e.NotStarted) continue;
      ++tailEntries;
      // Each reason of the entry names how many.
      const std::string head = bt.name == "importSI" ? "Не запущено СИ: " : "Не запущено протоколов: ";
      for (size_t at = e.Text.find(head); at != std::string::npos; at = e.Text.find(head, at + head.size())) {
        unstarted += std::strtol(e.Text.c_str() + at + head.size(), nullptr, 10);
      }
    }
    std::printf(
        "%s of %d items stopped at the third: %d entries, %ld items not started in %ld entries; "
        "hand-overs to the journal with unstarted items %d (the largest %ld entries), "
        "fsyncs of the journal files from the stop on %d\n",
        bt.name.c_str(), kItems, static_cast<int>(items.size()), unstarted, tailEntries, unstartedHandOvers.load(),
        largestUnstarted.load(), syncs);
    EXPECT_EQ(unstarted, bt.unstarted) << "every item is in the journal";
    // The items after the interrupted one go together in one entry (the
    // import tells its interrupted item, stopped before the laboratory had
    // it, with a reason of its own in the same entry: two entries of one
    // job without items would share its id).
    EXPECT_EQ(tailEntries, 1);
    EXPECT_EQ(static_cast<long>(items.size()), 3 + tailEntries - (bt.name == "importSI" ? 1 : 0));
    EXPECT_EQ(unstartedHandOvers.load(), 1);
    EXPECT_GE(syncs, 1);
    EXPECT_LE(syncs, 4) << "one append for the unstarted items, not one per item:\n" << journalSteps;
  }
}

// A long publish batch stopped at its third draft while a second tab waits
// to write. Its writing ends with the stop, so the second tab's publish is
// admitted while the first batch still tells its unstarted tail and before
// it has ended (its closing is held until then), not turned away with
// "дождитесь завершения текущего задания Quillon". The tail, however long,
// is one journal entry, so earlier finished results and an earlier uncertain
// outcome all stay in the journal.
TEST_F(FGISOutcomes, AStoppedBatchLeavesTheOtherTabsFreeAndTheJournalItsOutcomes) {
  constexpr int kItems = 500;
  auto first = Connected();
  auto second = Connected();

  // Earlier outcomes: a finished batch of 190 publishes, and a publish FGIS
  // applied whose answer was lost (uncertain): 191 of the 200.
  std::vector<int64_t> earlier;
  for (int i = 0; i < 190; ++i) earlier.push_back(draft());
  const ran finished = run(*first, command("publicPro", earlier));
  fgis_.Inject(std::string(kPublishRoute), fakes::RouteFault{.drop = fakes::Drop::kApplyThenDrop});
  const int64_t lost = draft();
  const ran uncertain = run(*first, command("publicPro", {lost}));
  fgis_.ClearFaults();
  ASSERT_EQ(entries(finished.op).size(), 190u);
  ASSERT_TRUE(entry(uncertain.op, lost) && entry(uncertain.op, lost)->Uncertain);

  // The first batch's end waits (up to a minute) for the second tab's turn.
  std::promise<void> secondAdmitted;
  std::shared_future<void> admittedSeen = secondAdmitted.get_future().share();
  std::atomic<bool> heldEnd{false};
  beforeJournal = [&](const Event& ev) {
    if (ev.BatchFinished && !heldEnd.exchange(true)) admittedSeen.wait_for(std::chrono::seconds(60));
  };

  std::vector<int64_t> ids;
  for (int i = 0; i < kItems; ++i) ids.push_back(draft());
  const int64_t other = draft();
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject(std::string(kPublishRoute), fakes::RouteFault{.count = 2});
  fgis_.Inject(std::string(kPublishRoute), fakes::RouteFault{.gate = gate});
  ClearEvents();
  ASSERT_TRUE(first->Send(command("publicPro", ids)));
  ASSERT_TRUE(gate->WaitArrived());
  ASSERT_TRUE(first->Send(R"({"cmd":"stop"})"));
  // The first tab hears of its first unstarted draft: the batch writes no more.
  for (;;) {
    auto m = first->Next();
    ASSERT_TRUE(m) << "no unstarted result came";
    if (Cmd(*m) == "protocolResult" && asBool(memberOf(*m, "notStarted")) == true) break;
  }
  ASSERT_TRUE(second->Send(command("publicPro", {other})));
  auto reply = second->Next();
  ASSERT_TRUE(reply);
  const bool refused = Cmd(*reply) == "error" && Text(*reply, "mess") == errBusyText;
  secondAdmitted.set_value();
  gate->Release();
  EXPECT_FALSE(refused) << "the second tab was turned away while the stopped batch told its tail";
  std::string op;
  for (const auto& e : WaitEvents([](const std::vector<Event>& evs) {
         return std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.BatchFinished; }) >= 2;
       })) {
    if (e.ExternalID == ids[0]) op = e.OperationID;
  }
  WaitDelivered();
  first->Drain();
  second->Drain();

  const auto journal = desktop->GetState().Journal;
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [&](const DesktopEntry& e) {
    return e.ExternalID == other && e.Level == "success";
  })) << "the second tab's publish is done and journaled";
  // The stopped batch: two published, the third uncertain, the rest one
  // not-started entry naming how many and which.
  const auto items = entries(op);
  std::vector<std::string> unstarted;
  for (const auto& e : items) {
    if (e.NotStarted) unstarted.push_back(e.Text);
  }
  EXPECT_EQ(items.size(), 4u);
  ASSERT_EQ(unstarted.size(), 1u);
  EXPECT_EQ(unstarted[0], refusedItemsText("протоколов", std::vector<int64_t>(ids.begin() + 3, ids.end()),
                                           "Обработка остановлена до начала работы с этим протоколом"));
  EXPECT_TRUE(unstarted[0].starts_with(fmt::format("Не запущено протоколов: {} ({}, ", kItems - 3, ids[3])))
      << unstarted[0];
  EXPECT_EQ(entries(finished.op).size(), 190u) << "every earlier finished result stays";
  EXPECT_TRUE(entry(uncertain.op, lost).has_value()) << "the earlier uncertain outcome stays";
  long notStarted = 0;
  for (const auto& e : journal) notStarted += e.NotStarted ? 1 : 0;
  std::printf(
      "after a batch of %d stopped at its third item: second tab %s; journal %zu entries, %ld not started, "
      "%zu earlier results and the uncertain one kept\n",
      kItems, refused ? "refused" : "admitted", journal.size(), notStarted, entries(finished.op).size());
}

}  // namespace
}  // namespace veltrin::quillon::testing
