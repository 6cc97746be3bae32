// The job runner against stand-in handlers that emit scripted messages,
// request the FGIS fake, record imports, wait for their stop or fail: the
// journal events, the captured exchanges they carry, and which messages the
// browser gets when.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "fakes/proxies.hpp"
#include "jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

using fakes::Reply;

class Runner : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    fgis_.Route("GET", "t/*",
                [](const fakes::RecordedRequest& r) { return Reply::Json(200, R"({"path":")" + r.path + "\"}"); });
  }
};

Message result(int64_t id, bool ok) {
  Message r;
  r.Set("cmd", "protocolResult");
  r.Set("id", intValue(id));
  r.Set("ok", ok);
  return r;
}

std::vector<std::string> paths(const std::vector<FGISExchange>& exchanges) {
  std::vector<std::string> out;
  for (const auto& x : exchanges) out.push_back(x.Technical.Path);
  return out;
}

TEST_F(Runner, ExchangesTravelWithTheNextResultAndUnansweredProtocolsAreUncertain) {
  SetScript([](Session& s, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc&) {
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/a"));
    emit(result(5, true));
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/b"));
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/c"));
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5,7,"5"]})"));
  auto evs = WaitFinal();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0].Level, "info");
  EXPECT_EQ(evs[0].Text, "Задание запущено");
  EXPECT_EQ(evs[1].ProtocolID, 5);
  EXPECT_EQ(evs[1].Level, "success");
  EXPECT_EQ(paths(evs[1].Exchanges), (std::vector<std::string>{"/t/a"}));
  EXPECT_EQ(evs[2].ProtocolID, 7);
  EXPECT_EQ(evs[2].Level, "warning");
  EXPECT_TRUE(evs[2].Uncertain);
  EXPECT_EQ(evs[2].Text, "По протоколу не получен результат. Проверьте его состояние");
  EXPECT_EQ(paths(evs[2].Exchanges), (std::vector<std::string>{"/t/b", "/t/c"}));
  EXPECT_TRUE(evs[3].BatchFinished);
  EXPECT_EQ(evs[3].Level, "success");
  EXPECT_EQ(evs[3].Text, "Задание завершено");
  EXPECT_TRUE(evs[3].Exchanges.empty());
  for (const auto& e : evs) EXPECT_EQ(e.OperationID, evs[0].OperationID);
}

TEST_F(Runner, OnlyTheFirstResultOfAListedProtocolIsJournaled) {
  SetScript([](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    Message r = result(5, false);
    r.Set("message", "отказ ФГИС");
    r.Set("externalId", "900");
    r.Set("protocolNumber", "П-5");
    r.Set("_technical",
          objectValue({{"method", textValue("POST")}, {"path", textValue("/x")}, {"status", intValue(422)}}));
    emit(r);
    emit(r);  // repeated
    Message foreign = result(8, true);
    foreign.Set("_technical", objectValue({{"path", textValue("/y")}}));
    emit(foreign);  // not listed
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5]})"));
  std::vector<Message> seen;
  for (int i = 0; i < 3; ++i) {
    auto m = b->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(Cmd(*m), "protocolResult");
    EXPECT_FALSE(m->Contains("_technical"));
  }
  auto evs = WaitFinal();
  ASSERT_EQ(evs.size(), 3u);
  const Event& e = evs[1];
  EXPECT_EQ(e.ProtocolID, 5);
  EXPECT_EQ(e.ExternalID, 900);
  EXPECT_EQ(e.Level, "danger");
  EXPECT_EQ(e.Text, "отказ ФГИС");
  EXPECT_EQ(e.ProtocolNumber, "П-5");
  ASSERT_TRUE(e.Technical);
  EXPECT_EQ(*e.Technical, (RequestTechnical{.Method = "POST", .Path = "/x", .Status = 422}));
  EXPECT_TRUE(evs[2].BatchFinished);
  // A protocol result is not a failure message of the job.
  EXPECT_EQ(evs[2].Level, "success");
}

TEST_F(Runner, ProtocolJournalEventsByCommand) {
  Event base;
  base.Command = "publicPro";
  auto e = protocolJournalEvent(base, 12, Parse(R"({"ok":true,"legacyAck":true,"message":" x "})"));
  EXPECT_EQ(e.ExternalID, 12);
  EXPECT_EQ(e.ProtocolID, 0);
  EXPECT_EQ(e.Level, "warning");
  EXPECT_TRUE(e.LegacyAck);
  EXPECT_EQ(e.Text, " x ");
  e = protocolJournalEvent(base, 12, Parse(R"({"ok":true,"message":5,"_technical":"no"})"));
  EXPECT_EQ(e.Level, "success");
  EXPECT_EQ(e.Text, "Результат по протоколу не получен");
  EXPECT_FALSE(e.Technical);
}

TEST_F(Runner, ProgressTakesOnlyIntegersFrom0To100) {
  SetScript([](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    for (std::string proc : {"101", "-1", R"("5x")", "50", R"("50")", "1.5", "null", "0", "100"}) {
      emit(Parse(R"({"cmd":"editMessage","mess":"шаг","proc":)" + proc + "}"));
    }
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff"})"));
  auto evs = WaitFinal();
  std::vector<int> progress;
  for (const auto& e : evs) {
    if (e.Level != "progress") continue;
    progress.push_back(*e.Progress);
    EXPECT_EQ(e.Text, "шаг");
  }
  EXPECT_EQ(progress, (std::vector<int>{50, 50, 0, 100}));
}

TEST_F(Runner, ContinuationIsHeldUntilTheReleaseAndAwaitsTheSend) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  SetScript([gate](Session&, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"updAddress","rows":[]})"));
    emit(Parse(R"({"cmd":"editMessage","mess":"адреса сверены","nextFunc":"sendProt"})"));
    gate.wait();
    return ctx.Check();
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"updateAddress","next":"sendProt"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "updAddress");
  go.set_value();
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "nextFunc"), "sendProt");
  // By now the job has been released: the connection awaits a send.
  ASSERT_EQ(bridge->Status().browsers, 1);
  {
    auto view = bridge->viewForTesting();
    EXPECT_GT(view.awaitSendUntil, bridgeClock::now() + std::chrono::seconds(50));
    EXPECT_EQ(view.jobs, 0);
  }
  auto evs = WaitFinal();
  EXPECT_EQ(evs.back().Text, "адреса сверены");

  // Stopped first (a stop of "sendProt" reaches the chain): never sent,
  // nothing awaited.
  ClearEvents();
  std::promise<void> go2;
  gate = go2.get_future().share();
  SetScript([gate](Session&, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"editMessage","mess":"адреса сверены","nextFunc":"sendProt"})"));
    emit(Parse(R"({"cmd":"updAddress","rows":[]})"));
    gate.wait();
    return ctx.Check();
  });
  ASSERT_TRUE(b->Send(R"({"cmd":"updateAddress","next":"sendProt"})"));
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "updAddress");
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"sendProt"})"));
  WaitFor([&] { return bridge->viewForTesting().awaitSendUntil == bridgeClock::time_point{}; });
  go2.set_value();
  WaitFinal();
  WaitDelivered();
  EXPECT_TRUE(b->Drain().empty());
  EXPECT_EQ(bridge->viewForTesting().awaitSendUntil, bridgeClock::time_point{});
}

TEST_F(Runner, DraftListLoadingGoesAtOnceLoadedAfterTheRelease) {
  std::promise<void> go;
  auto gate = go.get_future().share();
  SetScript([gate](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"getDrafts","status":"loading"})"));
    emit(Parse(R"({"cmd":"getDrafts","status":"loaded","rows":[]})"));
    emit(Parse(R"({"cmd":"editMessage","mess":"готово"})"));
    gate.wait();
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "status"), "loading");
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "editMessage");
  go.set_value();
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "status"), "loaded");
  EXPECT_EQ(bridge->Status().activeJobs, 0);
}

TEST_F(Runner, AStopWithMessIDSendsOneWarning) {
  SetScript([](Session&, const Context& ctx, const Message&, const Emit&, const recordImportFunc&) {
    ctx.Wait();
    return veltrin::Status{};  // a handler that ignores its stop still ends stopped
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[3],"messID":{"box":1},"attemptId":"s"})"));
  WaitStarted();
  ASSERT_TRUE(b->Send(R"({"cmd":"stop"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(encodeJSON(json::Value(*m)),
            encodeJSON(json::Value(Parse(R"({"cmd":"editMessage","messID":{"box":1},"color":"warning",
                                             "mess":"Задание остановлено. Проверьте уже выполненные действия"})"))));
  WaitDelivered();
  EXPECT_TRUE(b->Drain().empty());  // and no "error"
  auto evs = WaitFinal();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1].Text, "Задание остановлено. Проверьте уже выполненные действия");
  EXPECT_TRUE(evs[1].Uncertain);
  EXPECT_EQ(evs[2].Level, "warning");
}

// A job stopped before it began journals only what it never started: the
// listed protocols as one entry naming them, each instrument of an import,
// or the job itself.
TEST_F(Runner, AJobStoppedBeforeItBeganOnlyJournalsNotStarted) {
  const std::string stopped = "Задание остановлено до начала обработки";
  struct Case {
    std::string command;
    std::vector<int64_t> protocols;                  // named by its one entry
    std::vector<std::pair<int64_t, int64_t>> items;  // otherwise: protocol id, external id
  } cases[] = {
      {R"({"cmd":"sendProt","list":[5,7],"messID":"m"})", {5, 7}, {}},
      {R"({"cmd":"removeProt","list":[5],"messID":"m"})", {5}, {}},
      {R"({"cmd":"importSI","list":[11,"x",11,12],"messID":"m"})", {}, {{0, 11}, {0, 12}}},
      {R"({"cmd":"getStaff","messID":"m"})", {}, {{0, 0}}},
  };
  SetScript([](auto&&...) -> veltrin::Status {
    ADD_FAILURE() << "the handler ran";
    return {};
  });
  auto b = Connected();
  for (const auto& c : cases) {
    ClearEvents();
    std::promise<void> go;
    auto gate = go.get_future().share();
    std::atomic<bool> holding{false};
    bridge->jobStarting = [&](const Message&) {
      holding = true;
      gate.wait();
    };
    ASSERT_TRUE(b->Send(c.command));
    WaitFor([&] { return holding.load(); });
    ASSERT_TRUE(b->Send(R"({"cmd":"stop"})"));
    ASSERT_TRUE(b->Drain().empty());
    go.set_value();
    WaitDelivered();
    bridge->jobStarting = nullptr;
    EXPECT_TRUE(b->Drain().empty()) << c.command;
    auto evs = Events();
    if (!c.protocols.empty()) {
      ASSERT_EQ(evs.size(), 1u) << c.command;
      EXPECT_EQ(evs[0].ProtocolID, 0) << c.command;
      EXPECT_EQ(evs[0].ExternalID, 0) << c.command;
      EXPECT_TRUE(evs[0].NotStarted) << c.command;
      EXPECT_EQ(evs[0].Level, "warning") << c.command;
      EXPECT_EQ(evs[0].Text, refusedItemsText("протоколов", c.protocols, stopped)) << c.command;
      continue;
    }
    ASSERT_EQ(evs.size(), c.items.size()) << c.command;
    for (size_t i = 0; i < evs.size(); ++i) {
      EXPECT_EQ(evs[i].ProtocolID, c.items[i].first) << c.command;
      EXPECT_EQ(evs[i].ExternalID, c.items[i].second) << c.command;
      EXPECT_TRUE(evs[i].NotStarted) << c.command;
      const bool item = c.items[i].first != 0 || c.items[i].second != 0;
      EXPECT_EQ(evs[i].Level, item ? "warning" : "danger") << c.command;
      EXPECT_NE(evs[i].Text, "Задание запущено");
    }
    EXPECT_EQ(evs[0].Text, stopped) << c.command;
  }
}

TEST_F(Runner, TextsAreDecodedForTheJournalAndEscapedForTheBrowser) {
  SetScript([](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"editMessage","mess":"Tom &amp; Jerry &lt;3"})"));
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getEquipments"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "mess"), "Tom &amp; Jerry &lt;3");  // unchanged on its way
  EXPECT_EQ(WaitFinal().back().Text, "Tom & Jerry <3");

  // The bridge's own message of an unstarted job escapes its text.
  std::vector<Message> sent;
  Event ev;
  ev.Command = "getStaff";
  bridge->recordUnstarted(ev, Parse(R"({"cmd":"getStaff","messID":3})"), {}, Error(R"(a<b & "c" 'd'>)"),
                          [&](const Message& m) { sent.push_back(m); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Parse(R"({"cmd":"editMessage","messID":3,"color":"danger",
                               "mess":"a&lt;b &amp; &#34;c&#34; &#39;d&#39;&gt;"})"));
}

// Whatever a job's texts echo of the proxy's password (as it is, or escaped
// as a query), neither the browser nor a journal event gets it: results,
// progress, the handler's failure and the unanswered protocols it leaves.
TEST_F(Runner, TheProxyPasswordIsMaskedWhateverEchoesIt) {
  const std::string password = "Pr0xy pass/7";
  fakes::ConnectProxy proxy({.username = "lab", .password = password});
  configure = [&](BridgeConfig& c) { c.Proxy = fmt::format("http://lab:Pr0xy%20pass%2F7@127.0.0.1:{}", proxy.port()); };
  bridge.reset();
  StartBridge();
  SetScript([](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) {
    emit(Parse(R"({"cmd":"editMessage","mess":"Прокси: Pr0xy pass/7","proc":50})"));
    Message r = result(5, false);
    r.Set("message", "ФГИС: пароль Pr0xy+pass%2F7 неверен");
    r.Set("rows", Parse(R"({"a":["Pr0xy pass/7"]})"));
    emit(r);
    return veltrin::Status(Fail("лаборатория вернула Pr0xy pass/7"));
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","messID":"m","list":[5,7]})"));
  const auto events = WaitFinal();
  WaitDelivered();
  std::string browser;
  for (const auto& m : b->Drain()) browser += encodeJSON(json::Value(m)) + "\n";
  std::string journal;
  for (const auto& e : events) journal += e.Text + "\n";
  for (const std::string& text : {browser, journal}) {
    EXPECT_EQ(text.find("Pr0xy"), std::string::npos) << text;
    EXPECT_NE(text.find("[скрыто]"), std::string::npos) << text;
  }
  EXPECT_NE(journal.find("лаборатория вернула [скрыто]"), std::string::npos) << journal;
  EXPECT_FALSE(proxy.Log().empty()) << "the session went through the proxy";
}

TEST_F(Runner, OutcomeLevelsAndTexts) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> messages;
    std::optional<std::string> fails;
    std::string level;
    std::string text;
  } cases[] = {
      {"silent success", R"({"cmd":"getStaff"})", {}, {}, "success", "Задание завершено"},
      {"last progress text",
       R"({"cmd":"getStaff"})",
       {R"({"cmd":"editMessage","mess":"A"})", R"({"cmd":"editMessage","mess":""})"},
       {},
       "success",
       "A"},
      {"warning progress",
       R"({"cmd":"getStaff"})",
       {R"({"cmd":"editMessage","mess":"A","color":"warning"})", R"({"cmd":"editMessage","mess":"B"})"},
       {},
       "warning",
       "B"},
      {"failure message",
       R"({"cmd":"getStaff"})",
       {R"({"cmd":"StaffListFSA","ok":false,"title":"T &amp; U","message":"M"})", R"({"cmd":"error","mess":"second"})",
        R"({"cmd":"editMessage","mess":"A"})"},
       {},
       "warning",
       "T & U"},
      {"danger without texts",
       R"({"cmd":"getStaff"})",
       {R"({"cmd":"editMessage","color":"danger"})"},
       {},
       "danger",
       "Операция не подтверждена"},
      {"handler error",
       R"({"cmd":"getStaff"})",
       {R"({"cmd":"editMessage","mess":"A"})"},
       "сбой справочника",
       "danger",
       "сбой справочника"},
      {"other: A. B",
       R"({"cmd":"sendOtherData"})",
       {R"({"cmd":"setData","tab":"FGISOtherList","col":"description","val":"B"})",
        R"({"cmd":"setData","tab":"FGISOtherList","col":"description","val":"C"})",
        R"({"cmd":"editMessage","mess":"A","color":"warning"})"},
       {},
       "warning",
       "A. B"},
      {"other: A equals B",
       R"({"cmd":"sendOtherData"})",
       {R"({"cmd":"setData","tab":"FGISOtherList","col":"description","val":"A"})",
        R"({"cmd":"editMessage","mess":"A","color":"danger"})"},
       {},
       "danger",
       "A"},
      {"other: no failure",
       R"({"cmd":"sendOtherData"})",
       {R"({"cmd":"setData","tab":"FGISOtherList","col":"description","val":"B"})",
        R"({"cmd":"editMessage","mess":"A"})"},
       {},
       "success",
       "A"},
      {"import without results",
       R"({"cmd":"importSI","list":[4]})",
       {R"({"cmd":"editMessage","mess":"A"})"},
       {},
       "danger",
       "A"},
  };
  auto b = Connected();
  for (const auto& c : cases) {
    ClearEvents();
    SetScript(
        [&c](Session&, const Context&, const Message&, const Emit& emit, const recordImportFunc&) -> veltrin::Status {
          for (const auto& m : c.messages) emit(Parse(m));
          if (c.fails) return Fail(*c.fails);
          return {};
        });
    ASSERT_TRUE(b->Send(c.command));
    auto evs = WaitFinal();
    EXPECT_EQ(evs.back().Level, c.level) << c.name;
    EXPECT_EQ(evs.back().Text, c.text) << c.name;
    WaitDelivered();
    auto sent = b->Drain();
    ASSERT_EQ(sent.size(), c.messages.size() + (c.fails ? 1 : 0)) << c.name;
    if (c.fails) {
      EXPECT_EQ(Cmd(sent.back()), "error") << c.name;
      EXPECT_EQ(Text(sent.back(), "mess"), *c.fails) << c.name;
    }
  }
}

TEST_F(Runner, ImportResultsAreJournaledWithTheirExchanges) {
  SetScript([](Session& s, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc& record) {
    EXPECT_TRUE(RequestFGIS(s, ctx, "t/card"));
    record({.externalID = 21, .equipmentID = 301, .name = "Весы"});
    record({.externalID = 22, .equipmentID = 302, .existing = true});
    record({.externalID = 23, .err = Error("отказ"), .uncertain = true});
    record({.externalID = 24, .err = ErrCanceled});
    emit(Parse(R"({"cmd":"SIImportDoneFSA"})"));
    return veltrin::Status{};
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"importSI","list":[21,22,23,24]})"));
  auto evs = WaitFinal();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(paths(evs[1].Exchanges), (std::vector<std::string>{"/t/card"}));
  EXPECT_EQ(evs[1].Text, "СИ импортировано в Veltrin");
  EXPECT_EQ(evs[1].EquipmentID, 301);
  EXPECT_EQ(evs[1].EquipmentName, "Весы");
  EXPECT_EQ(evs[2].Text, "Veltrin подтвердил существующую карточку СИ");
  EXPECT_TRUE(evs[2].Exchanges.empty());
  EXPECT_EQ(evs[3].Level, "warning");
  EXPECT_EQ(evs[3].Text, "отказ");
  EXPECT_EQ(evs[4].Level, "danger");
  EXPECT_EQ(evs[4].Text, "Импорт прерван. Veltrin не подтвердил запись карточки");
  EXPECT_TRUE(evs[5].BatchFinished);
  EXPECT_EQ(evs[5].Level, "success");
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "SIImportDoneFSA");
}

TEST_F(Runner, AnExpiredSessionIsEndedAfterTheJob) {
  fgis_.Route("GET", "t/gone", [](const fakes::RecordedRequest&) { return Reply::Json(401, "{}"); });
  SetScript([](Session& s, const Context& ctx, const Message&, const Emit&, const recordImportFunc&) {
    return RequestFGIS(s, ctx, "t/gone");
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","attemptId":"x"})"));
  std::vector<Message> seen;
  EXPECT_EQ(b->Until("error", &seen), (std::vector<std::string>{"error"}));
  EXPECT_EQ(Text(seen[0], "mess"), "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение");
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(asBool(memberOf(*m, "session_is_over")), true);
  m = b->Next();  // the job's own error
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "attemptId"), "x");
  EXPECT_TRUE(bridge->Status().connections.empty());
}

class ProductTable : public JobsTest {
 protected:
  void SetUp() override {
    standIns = false;
    JobsTest::SetUp();
  }
};

// Both writing commands reach their jobs: neither fails for a missing handler.
TEST_F(ProductTable, WritingCommandsHaveTheirHandlers) {
  auto b = Connected();
  for (std::string cmd : {"sendProt", "sendOtherData"}) {
    ClearEvents();
    ASSERT_TRUE(b->Send(R"({"cmd":")" + cmd + R"(","list":[1]})"));
    auto m = b->Next();
    ASSERT_TRUE(m) << cmd;
    EXPECT_NE(Text(*m, "mess"), "обработчик команды " + cmd + " не подключён");
    WaitFinal();
    WaitDelivered();
    b->Drain();
  }
}

}  // namespace
}  // namespace veltrin::quillon::testing
