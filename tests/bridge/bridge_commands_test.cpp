// The command protocol over a real session: admission and its refusals, the
// attempt echo, the connect job, the status check, the compatibility
// re-check before a job, and the lifetimes of jobs against closing browsers
// and a closing bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "bridge/bridge_admission.hpp"
#include "jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

using fakes::Reply;

// The default laboratory's FGIS card, `delay` late.
Reply companyCard(std::chrono::milliseconds delay = {}) {
  // The id is written without quotes, as a JSON number, while the registration number is a string.
  Reply r = Reply::Json(200, "{\"id\":" + std::string(fakes::FGISServer::kShowcaseID) + ",\"regNumber\":\"" +
                                 std::string(fakes::FGISServer::kRegNumber) + "\"}");
  r.delay = delay;
  return r;
}

// A handler that waits for its job to be stopped.
veltrin::Status waitStopped(Session&, const Context& ctx, const Message&, const Emit&, const recordImportFunc&) {
  // Wait returns once the context is stopped, and Check then gives the stop as the job's status.
  // The job therefore ends as stopped and not as a success, which the tests below read from its
  // final message or event.
  ctx.Wait();
  return ctx.Check();
}

TEST_F(JobsTest, NamesAreComparedExactly) {
  // commandName trims spaces and maps the one spelling "importSi" to "importSI". knownCommand does
  // no such folding, so "ImportSI" stays unknown. "connect" is not known to it either, although
  // the bridge does handle that message.
  EXPECT_EQ(commandName(Parse(R"({"cmd":"importSi"})")), "importSI");
  EXPECT_EQ(commandName(Parse(R"({"cmd":" sendProt "})")), "sendProt");
  EXPECT_FALSE(knownCommand("connect"));
  EXPECT_FALSE(knownCommand("ImportSI"));
  EXPECT_TRUE(knownCommand("importSI"));
  EXPECT_TRUE(writesCommand("updateAddress"));
  EXPECT_FALSE(writesCommand("getDrafts"));
  EXPECT_TRUE(protocolWriteCommand("removeProt"));
  EXPECT_FALSE(protocolWriteCommand("sendOtherData"));

  auto b = Open();
  for (std::string cmd :
       {R"({"cmd":"nope"})", R"({"cmd":""})", R"({"cmd":"ImportSI"})", R"({"x":1})", R"({"cmd":"getstaff"})"}) {
    ASSERT_TRUE(b->Send(cmd));
    auto m = b->Next();
    ASSERT_TRUE(m) << cmd;
    EXPECT_EQ(Cmd(*m), "error") << cmd;
    EXPECT_EQ(Text(*m, "mess"), "неизвестная команда Quillon") << cmd;
  }
  // "getStaff" is a known command, but this browser was opened without connecting, so the refusal
  // now speaks of the laboratory. None of the refusals in this test may leave an event in the
  // journal.
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","list":[1]})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "mess"), "подключитесь к нужной лаборатории во ФГИС");
  EXPECT_TRUE(Events().empty());
}

TEST_F(JobsTest, AttemptIsEchoedOnlyAsAValidTag) {
  struct Case {
    std::string attempt;  // JSON
    // The first column is raw JSON, so strings carry their own quotes. A tag is trimmed and a
    // number becomes its text, 42 giving "42". A dot, an inner space or an 81st character drops
    // the tag, while 80 characters still pass.
    std::optional<std::string> echoed;
  } cases[] = {{R"(" a_1 ")", "a_1"},
               {"42", "42"},
               {R"("a.1")", std::nullopt},
               {R"("a 1")", std::nullopt},
               {"\"" + std::string(81, 'a') + "\"", std::nullopt},
               {"\"" + std::string(80, 'a') + "\"", std::string(80, 'a')}};
  auto b = Open();
  for (const auto& c : cases) {
    // The two commands cover two ways of answering, a refusal and a status. A bad tag does not
    // stop the command: the answer comes as usual, just without "attemptId".
    for (std::string cmd : {"nope", "getStatus"}) {
      ASSERT_TRUE(b->Send(R"({"cmd":")" + cmd + R"(","attemptId":)" + c.attempt + "}"));
      auto m = b->Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(Cmd(*m), cmd == "nope" ? "error" : "changeStatus");
      const std::string* echoed = asString(memberOf(*m, "attemptId"));
      if (c.echoed) {
        ASSERT_TRUE(echoed) << c.attempt;
        EXPECT_EQ(*echoed, *c.echoed);
      } else {
        EXPECT_FALSE(echoed) << c.attempt;
      }
    }
  }
}

TEST_F(JobsTest, ImportSiRunsAsImportSIAndWrites) {
  std::promise<std::string> seen;
  // A promise may be set only once, and a second set_value would throw. The exchange keeps that
  // true however often the script runs.
  std::atomic<bool> once{false};
  SetScript([&](Session& s, const Context& ctx, const Message& m, const Emit& e, const recordImportFunc& r) {
    if (Cmd(m) == "importSI" && !once.exchange(true)) seen.set_value(Cmd(m));
    return waitStopped(s, ctx, m, e, r);
  });
  auto a = Connected();
  auto b = Connected();
  ASSERT_TRUE(a->Send(R"({"cmd":"importSi","list":[3]})"));
  // Blocks until the import is inside its handler. Only then is it certain that a writing job is
  // under way when the other connection asks for "sendProt".
  EXPECT_EQ(seen.get_future().get(), "importSI");

  // Another connection's writing job waits; a reading one runs.
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[1]})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "mess"), "дождитесь завершения текущего задания Quillon");
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff"})"));
  WaitStarted(2);

  ASSERT_TRUE(a->Send(R"({"cmd":"stop"})"));
  ASSERT_TRUE(b->Send(R"({"cmd":"stop"})"));
  // The script holds references to this test's `seen` and `once`, so the jobs have to be over
  // before the function returns. Both handlers wait to be stopped, hence the two "stop" messages
  // first.
  WaitFor([&] { return bridge->Status().activeJobs == 0; });
  // The refused "sendProt" journaled its protocol as not started.
  const auto refused = [](const std::vector<Event>& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const Event& e) {
      return e.Command == "sendProt" && e.ProtocolID == 0 && e.NotStarted && e.Level == "warning" &&
             e.Text == "Не запущено протоколов: 1 (1): дождитесь завершения текущего задания Quillon";
    });
  };
  EXPECT_EQ(refused(WaitEvents([&](const std::vector<Event>& evs) { return refused(evs) > 0; })), 1);
}

// Tabs with a session fill the bridge: past them a newcomer is told why and
// closed. A connection that sends no "connect" in time is closed; one that
// did stays, even when its connect failed.
TEST_F(JobsTest, OnlyTabsWithASessionFillTheBridge) {
  // The fixture's bridge is dropped and a new one started so that the short deadline holds from
  // its first connection.
  bridge.reset();
  connectDeadline = std::chrono::milliseconds(300);
  StartBridge();
  // Each step stands on the one before: the first that fails ends the test
  // rather than leaving the next to wait out its bound.
  auto silent = Open();
  auto refused = Open();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(refused->Send(R"({"cmd":"connect","version":"9.0.0960","api":"https://elsewhere.example/"})"));
  auto answer = refused->Next();
  ASSERT_TRUE(answer) << "no answer to the connect";
  EXPECT_EQ(Cmd(*answer), "error");
  ASSERT_TRUE(silent->client.WaitClosed(std::chrono::seconds(10))) << "the silent connection is still open";
  EXPECT_EQ(silent->client.CloseCode(), 1008) << "told why, with a close frame";
  EXPECT_EQ(silent->client.CloseReason(), noConnectText);
  // 600 ms is twice the deadline of 300 ms. Outliving it shows that having sent a "connect" is
  // what counts, not whether it succeeded.
  EXPECT_FALSE(refused->client.WaitClosed(std::chrono::milliseconds(600)));
  refused.reset();
  ASSERT_NO_FATAL_FAILURE(WaitFor([&] { return bridge->Status().browsers == 0; }));

  std::vector<std::unique_ptr<Browser>> tabs;
  // A fatal assertion inside a helper such as Connected returns from that helper only, and the
  // loop would carry on. Comparing the number of recorded results before and after each tab stops
  // the test at the first one that failed.
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (size_t i = 0; i < 16; ++i) {
    const int before = failures();
    tabs.push_back(Connected());
    ASSERT_EQ(failures(), before) << "tab " << i + 1 << " got no session";
  }
  fakes::BridgeClient extra(
      {.address = bridge->Status().address, .origins = {"https://" + std::string(settings::kWebDomain)}});
  // The seventeenth connection is upgraded first and closed afterwards. Only an open WebSocket can
  // carry a close frame, and with it code 1013 and the text that tells the user why.
  EXPECT_EQ(extra.HTTPStatus(), 101);
  EXPECT_TRUE(extra.WaitClosed());
  EXPECT_EQ(extra.CloseCode(), 1013);
  EXPECT_EQ(extra.CloseReason(), "Все подключения к Quillon заняты другими программами. Повторите позже");
  EXPECT_EQ(bridge->Status().connections.size(), 16u);

  // A closed tab makes room for the next.
  tabs.pop_back();
  // The bridge learns of a closed tab some time after the browser is destroyed. Opening the next
  // one before the count has dropped to 15 could get it turned away as one too many.
  ASSERT_NO_FATAL_FAILURE(WaitFor([&] { return bridge->Status().browsers == 15; }));
  tabs.push_back(Connected());
  EXPECT_EQ(bridge->Status().connections.size(), 16u);
}

// A connection that took the place of one left without "connect" past its
// grace is not new itself: the next newcomer takes its place in turn, so a
// local process that renews what the bridge closes cannot hold the last
// place against a tab.
TEST_F(JobsTest, AConnectionInAnIdleOnesPlaceIsNotNew) {
  bridge.reset();
  auto later = std::make_shared<std::atomic<int64_t>>(0);
  // Time stands still at `base` until the test adds to `later`. The lambda owns a share of the
  // counter, so the bridge can go on asking for the time after this function's locals are gone.
  clock = [later, base = bridgeClock::now()] { return base + std::chrono::milliseconds(later->load()); };
  StartBridge();
  std::vector<std::unique_ptr<Browser>> tabs;
  const auto failures = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  // Stops one short of the limit, leaving exactly one place. `idle` takes it and sends no
  // "connect". The clock then moves by exactly the grace, so a connection whose age equals the
  // grace can already be replaced.
  for (size_t i = 0; i + 1 < bridgeBrowserLimit; ++i) {
    const int before = failures();
    tabs.push_back(Connected());
    ASSERT_EQ(failures(), before) << "tab " << i + 1 << " got no session";
  }
  auto idle = Open();
  *later += std::chrono::milliseconds(bridgeNewcomerGrace).count();
  const fakes::BridgeClientOptions browser{.address = bridge->Status().address,
                                           .origins = {"https://" + std::string(settings::kWebDomain)}};
  Browser renewed(browser);
  EXPECT_EQ(renewed.client.HTTPStatus(), 101);
  ASSERT_TRUE(idle->client.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(idle->client.CloseReason(), browserEvictedText);

  // The clock has not moved since `renewed` was opened, so by its own age it would still be within
  // its grace. It is closed all the same, because it came in on the place of an idle connection.
  Browser tab(browser);
  EXPECT_EQ(tab.client.HTTPStatus(), 101);
  ASSERT_TRUE(renewed.client.WaitClosed(std::chrono::seconds(5))) << "the tab was turned away instead";
  EXPECT_EQ(renewed.client.CloseReason(), browserEvictedText);
  EXPECT_FALSE(tab.client.WaitClosed(std::chrono::milliseconds(200)));
}

TEST_F(JobsTest, ABusyConnectionRefusesCommandsButNotStopOrStatus) {
  SetScript(waitStopped);
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m1"})"));
  // The job must be running before the next command is sent, or there would be nothing yet to
  // refuse "getStaff" for.
  WaitStarted();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff","attemptId":"t2"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m, "mess"), "дождитесь завершения текущего задания Quillon");
  EXPECT_EQ(Text(*m, "attemptId"), "t2");

  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus"})"));
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(asBool(memberOf(*m, "connect")), true);
  WaitChecked();

  // A stop naming another command leaves the job; one naming it stops it.
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"getStaff"})"));
  // Drain also serves as a barrier: once it returns, the bridge has dealt with the "stop" sent
  // before it. Without that, the count of one active job could be read too early and prove
  // nothing.
  ASSERT_TRUE(b->Drain().empty());
  EXPECT_EQ(bridge->Status().activeJobs, 1);
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"getDrafts"})"));
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "editMessage");
  EXPECT_EQ(Text(*m, "mess"), "Задание остановлено. Проверьте уже выполненные действия");
  EXPECT_EQ(Text(*m, "color"), "warning");
  EXPECT_EQ(Text(*m, "messID"), "m1");
  WaitDelivered();
  EXPECT_TRUE(b->Drain().empty());
}

TEST_F(JobsTest, UpdatingRefusesAndJournalsTheProtocolsAsNotStarted) {
  // The generic lambda takes whatever arguments a handler gets. Its one purpose is to fail the
  // test if a refused command reaches a handler.
  SetScript([](auto&&...) -> veltrin::Status {
    ADD_FAILURE() << "the handler ran";
    return {};
  });
  auto b = Connected();
  bridge->setUpdatingForTesting(true);
  // The list is cleaned before it is counted: "7" is read as a number, the second 5 is a duplicate
  // and 0 is not an id. That leaves 5, 7 and 9, hence "3 (5, 7, 9)" in the journal.
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5,"7",5,0,9],"messID":"m","attemptId":"u"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "mess"), "Quillon устанавливает обновление. Повторите после перезапуска");
  EXPECT_EQ(Text(*m, "attemptId"), "u");
  // No status check while updating either.
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus"})"));
  EXPECT_TRUE(b->Drain().empty());

  // One event for the whole list: the count, the ids, the reason.
  auto evs = WaitEvents([](const std::vector<Event>& evs) { return !evs.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].NotStarted);
  EXPECT_EQ(evs[0].Level, "warning");
  EXPECT_EQ(evs[0].Command, "sendProt");
  EXPECT_EQ(evs[0].ProtocolID, 0);
  EXPECT_EQ(evs[0].Text,
            "Не запущено протоколов: 3 (5, 7, 9): Quillon устанавливает обновление. Повторите после перезапуска");

  // Instruments likewise, the first ten named.
  ClearEvents();
  // Of twelve ids the text names ten and counts the other two at the end, which keeps a long list
  // readable. Instruments are journaled as "danger", where protocols get "warning".
  ASSERT_TRUE(b->Send(R"({"cmd":"importSI","list":[1,2,3,4,5,6,7,8,9,10,11,12]})"));
  // The refusal has to be read off here even though its content is not checked. Left in the queue,
  // it would be taken for the answer to the next command.
  ASSERT_TRUE(b->Next());
  evs = WaitEvents([](const std::vector<Event>& evs) { return !evs.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Level, "danger");
  EXPECT_EQ(evs[0].Command, "importSI");
  EXPECT_EQ(evs[0].Text,
            "Не запущено СИ: 12 (1, 2, 3, 4, 5, 6, 7, 8, 9, 10 и ещё 2): Quillon устанавливает обновление. "
            "Повторите после перезапуска");

  // An "importSI" refused with no instrument id journals one "danger" event.
  ClearEvents();
  ASSERT_TRUE(b->Send(R"({"cmd":"importSI","list":[]})"));
  ASSERT_TRUE(b->Next());
  evs = WaitEvents([](const std::vector<Event>& evs) { return !evs.empty(); });
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Level, "danger");
  EXPECT_EQ(evs[0].Command, "importSI");
  EXPECT_EQ(evs[0].Text, "Quillon устанавливает обновление. Повторите после перезапуска");
  bridge->setUpdatingForTesting(false);
}

TEST_F(JobsTest, AClosedRunOrAGonePeerIsRefused) {
  auto stranger = std::make_shared<bridgePeer>();
  // The peer is built by hand and never joined the bridge. A refusal must come with neither a
  // session nor a job, so that a caller has nothing left to run or release.
  stranger->session = std::make_shared<Session>();
  auto admission = bridge->admitForTesting(stranger, Parse(R"({"cmd":"getStaff"})"));
  ASSERT_TRUE(admission.refusal);
  EXPECT_EQ(admission.refusal->Text(), "сеанс Quillon уже закрыт");
  EXPECT_FALSE(admission.session);
  EXPECT_FALSE(admission.job);
}

TEST_F(JobsTest, ConnectReportsAfterItsReleaseAndShowsAuthorizing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  // The hook holds the connect job before it does its work, which gives the test a steady moment
  // to see `authorizing` set. Other commands return at once, so the later "getStaff" is not caught
  // by it.
  bridge->jobStarting = [&](const Message& m) {
    if (Cmd(m) != "connect") return;
    holding = true;
    released.wait();
  };
  auto b = Open();
  ASSERT_TRUE(b->Send(ConnectMessage("c1")));
  WaitFor([&] { return holding.load(); });
  EXPECT_TRUE(bridge->Status().authorizing);
  release.set_value();

  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(asBool(memberOf(*m, "connect")), true);
  EXPECT_EQ(Text(*m, "attemptId"), "c1");
  EXPECT_EQ(Text(*asObject(memberOf(*m, "info")), "name"), fakes::FGISServer::kOrgName);
  // The job was released before this came: a command sent at once is admitted.
  ASSERT_TRUE(b->Send(R"({"cmd":"getStaff"})"));
  auto evs = WaitFinal();
  EXPECT_EQ(evs.back().Level, "success");
  EXPECT_EQ(evs.back().Command, "getStaff");

  auto st = bridge->Status();
  EXPECT_FALSE(st.authorizing);
  ASSERT_EQ(st.connections.size(), 1u);
  // The alphabet checked below is that of base32. At 5 bits a character, 26 characters hold 130
  // bits, enough for a 128-bit value.
  EXPECT_EQ(st.connections[0].sessionId.size(), 26u);
  EXPECT_EQ(st.connections[0].sessionId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST_F(JobsTest, AFailedConnectSendsTheErrorAtOnceAndKeepsItUntilTheNextConnect) {
  auto b = Open();
  std::string bad = ConnectMessage("f");
  // Swaps in a version one step below the accepted one. Should ConnectMessage stop containing this
  // version, `find` gives npos and `replace` throws, so the test cannot go on with a message that
  // is still valid.
  bad.replace(bad.find("9.0.0960"), 8, "9.0.0959");
  ASSERT_TRUE(b->Send(bad));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "mess"), "необходимо обновить клиент Veltrin");
  EXPECT_EQ(Text(*m, "attemptId"), "f");
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(asBool(memberOf(*m, "connect")), false);
  WaitDelivered();
  EXPECT_EQ(bridge->Status().authorizationError, "необходимо обновить клиент Veltrin");

  ASSERT_TRUE(b->Send(ConnectMessage()));
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(asBool(memberOf(*m, "connect")), true);
  EXPECT_EQ(bridge->Status().authorizationError, "");
}

// An authorization error belongs to its connection: the window shows it
// while it speaks for that connection (no laboratory is connected and no
// other connection asked to connect or failed since), another connection's
// connect does not take it away, and it goes with its connection, as after
// a local process forged a "connect" with a garbage code. Every wait is for
// something that happens whether or not the error is right, so a wrong
// error fails at once.
TEST_F(JobsTest, AnAuthorizationErrorGoesWithItsConnection) {
  std::string oldClient = ConnectMessage();
  oldClient.replace(oldClient.find("9.0.0960"), 8, "9.0.0959");
  std::string garbage = ConnectMessage();
  const std::string code = fakes::ConnectCode(fakes::FGISServer::DefaultCode());
  garbage.replace(garbage.find(code), code.size(), "%%%garbage");
  const std::string outdated = "необходимо обновить клиент Veltrin";
  const std::string badCode = "некорректный код подключения ФГИС";
  const auto seconds = std::chrono::seconds(10);
  // Sends `connect` and reads up to its "changeStatus"; true when it
  // connected.
  const auto connect = [&](Browser& b, const std::string& message) {
    EXPECT_TRUE(b.Send(message));
    // A failed connect sends its "error" before "changeStatus", so other messages are read and
    // skipped. "disconnect" is also answered by "changeStatus" with connect false, which is why
    // the helper can be used for it too.
    while (auto m = b.Next(seconds)) {
      if (Cmd(*m) == "changeStatus") return asBool(memberOf(*m, "connect")) == true;
    }
    ADD_FAILURE() << "no answer to the connect";
    return false;
  };
  const auto closeAndWait = [&](std::unique_ptr<Browser>& b) {
    // The wait is for exactly one browser fewer than now, so no other connection may open or close
    // meanwhile.
    const int before = bridge->Status().browsers;
    b.reset();
    ASSERT_TRUE(veltrin::testing::Eventually([&] { return bridge->Status().browsers == before - 1; },
                                             "the connection gone", seconds));
  };
  const auto error = [&] { return bridge->Status().authorizationError; };

  {
    SCOPED_TRACE("its own close takes it away; another's close does not");
    auto bystander = Open();
    auto tab = Open();
    EXPECT_FALSE(connect(*tab, oldClient));
    EXPECT_EQ(error(), outdated);
    closeAndWait(bystander);
    EXPECT_EQ(error(), outdated);
    closeAndWait(tab);
    EXPECT_EQ(error(), "");
  }
  {
    SCOPED_TRACE("its own success takes it away");
    auto tab = Open();
    EXPECT_FALSE(connect(*tab, garbage));
    EXPECT_EQ(error(), badCode);
    EXPECT_TRUE(connect(*tab, ConnectMessage()));
    EXPECT_EQ(error(), "");
    // Nor does it come back once the session ends.
    EXPECT_FALSE(connect(*tab, R"({"cmd":"disconnect"})"));
    EXPECT_EQ(error(), "");
    closeAndWait(tab);
  }
  {
    SCOPED_TRACE("another connection's connect does not take it away");
    auto tab = Open();
    EXPECT_FALSE(connect(*tab, oldClient));
    auto other = Open();
    EXPECT_TRUE(connect(*other, ConnectMessage()));
    // The error is hidden and not erased: once the connected laboratory goes, the first tab's text
    // is back. That works only if the error is kept with its connection and not in one shared
    // string.
    EXPECT_EQ(error(), "") << "not shown beside a connected laboratory";
    closeAndWait(other);
    EXPECT_EQ(error(), outdated);
    // A later failure of another connection is what the window speaks of
    // until that connection goes.
    other = Open();
    // Two connections now hold an error, and the later one is shown. When it closes, the text
    // falls back from the bad code to the outdated client, which is still held by the first tab.
    EXPECT_FALSE(connect(*other, garbage));
    EXPECT_EQ(error(), badCode);
    closeAndWait(other);
    EXPECT_EQ(error(), outdated);
    closeAndWait(tab);
  }
  {
    SCOPED_TRACE("a forged connection's failure is not shown beside a connected tab");
    auto tab = Open();
    EXPECT_TRUE(connect(*tab, ConnectMessage()));
    auto forger = Open();
    EXPECT_FALSE(connect(*forger, garbage));
    auto st = bridge->Status();
    EXPECT_EQ(st.authorizationError, "");
    EXPECT_EQ(st.connections.size(), 1u);
    // Nor when the tab connects again while the forger stays.
    EXPECT_TRUE(connect(*tab, ConnectMessage()));
    EXPECT_EQ(error(), "");
    closeAndWait(tab);
    EXPECT_EQ(error(), badCode) << "with no laboratory connected the window speaks for the last failure";
    closeAndWait(forger);
    EXPECT_EQ(error(), "");
  }
}

TEST_F(JobsTest, AStoppedConnectSendsNothing) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> holding{false};
  bridge->jobStarting = [&](const Message&) {
    holding = true;
    released.wait();
  };
  auto b = Open();
  ASSERT_TRUE(b->Send(ConnectMessage()));
  WaitFor([&] { return holding.load(); });
  ASSERT_TRUE(b->Send(R"({"cmd":"stop","operation":"connect"})"));
  ASSERT_TRUE(b->Drain().empty());  // the stop has been handled
  // The stop arrived while the job was held at its start, so the job wakes up already stopped. It
  // must then end without an answer, without a session and without an authorization error, since a
  // stop is not a failure.
  release.set_value();
  WaitDelivered();
  EXPECT_TRUE(b->Drain().empty());
  EXPECT_TRUE(bridge->Status().connections.empty());
  EXPECT_EQ(bridge->Status().authorizationError, "");
}

TEST_F(JobsTest, StatusCheckOutcomes) {
  auto b = Connected();
  // Still valid.
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"s"})"));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(asBool(memberOf(*m, "connect")), true);
  // A status request that comes during a running check gets no answer, as the next test shows. The
  // check has to be finished before another one is asked for.
  WaitChecked();

  // FGIS ended the session.
  fgis_.SetCompany(Reply::Json(401, "{}"));
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"s"})"));
  std::vector<Message> seen;
  EXPECT_EQ(b->Until("changeStatus", &seen), (std::vector<std::string>{"error", "changeStatus"}));
  EXPECT_EQ(Text(seen[0], "mess"), "Сессия ФГИС ФСА завершена. Войдите во ФГИС и повторите подключение");
  EXPECT_EQ(Text(seen[0], "attemptId"), "s");
  EXPECT_EQ(asBool(memberOf(seen[1], "connect")), false);
  EXPECT_EQ(asBool(memberOf(seen[1], "session_is_over")), true);
  EXPECT_EQ(Text(seen[1], "attemptId"), "s");
  WaitFor([&] { return bridge->Status().connections.empty(); });
  WaitChecked();

  // Any other failure.
  fgis_.SetCompany(companyCard());
  ASSERT_TRUE(b->Send(ConnectMessage()));
  ASSERT_EQ(b->Until("changeStatus").size(), 1u);
  // A 500 also ends the session, but here "changeStatus" comes before "error" and
  // "session_is_over" is absent, so the page can tell the two apart.
  fgis_.SetCompany(Reply::Json(500, "{}"));
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus"})"));
  seen.clear();
  EXPECT_EQ(b->Until("error", &seen), (std::vector<std::string>{"changeStatus", "error"}));
  EXPECT_EQ(asBool(memberOf(seen[0], "connect")), false);
  EXPECT_FALSE(memberOf(seen[0], "session_is_over"));
  EXPECT_TRUE(bridge->Status().connections.empty());
}

TEST_F(JobsTest, OneStatusCheckAtATimeAndNoConnectDuringIt) {
  auto b = Connected();
  // The delay keeps the first check open while the next two messages arrive. The second
  // "getStatus" is dropped without an answer and "connect" is refused at once, so its error
  // overtakes the answer to "one". A single further request to FGIS confirms that the second check
  // never ran.
  fgis_.SetCompany(companyCard(std::chrono::milliseconds(1500)));
  size_t before = fgis_.http().Requests().size();
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"one"})"));
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"two"})"));
  ASSERT_TRUE(b->Send(ConnectMessage("c")));
  auto m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "error");
  EXPECT_EQ(Text(*m, "mess"), "дождитесь завершения текущего задания Quillon");
  EXPECT_EQ(Text(*m, "attemptId"), "c");
  m = b->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(Text(*m, "attemptId"), "one");
  WaitChecked();
  EXPECT_TRUE(b->Drain().empty());
  EXPECT_EQ(fgis_.http().Requests().size(), before + 1);
}

TEST_F(JobsTest, AFailedCompatibilityRecheckEndsTheSessionBeforeTheJob) {
  // The session is made while the server states a minimum version. The reply is then swapped for
  // one without the "quillon" part, so the change is found only when the next job re-checks it.
  lab_.SetSync(Reply::Json(200, std::string(R"({"ok":true,"version":")") + std::string(fakes::LabServer::kVersion) +
                                    R"(","deltaV":3,"quillon":{"minimumVersion":"3.0.0","compatible":true}})"));
  auto b = Connected();
  // The server no longer states a minimum version.
  lab_.SetSync(Reply::Json(
      200, std::string(R"({"ok":true,"version":")") + std::string(fakes::LabServer::kVersion) + R"(","deltaV":3})"));
  SetScript([](auto&&...) -> veltrin::Status {
    ADD_FAILURE() << "the handler ran";
    return {};
  });
  size_t before = lab_.http().Requests().size();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[5,7],"messID":7,"attemptId":"r"})"));
  std::vector<Message> seen;
  // The order matters to the page: a result for each protocol, the message being edited, the error
  // and last the lost connection. The numeric messID 7 comes back as the text "7". No result has
  // an "externalId", as nothing was sent.
  EXPECT_EQ(b->Until("changeStatus", &seen),
            (std::vector<std::string>{"protocolResult", "protocolResult", "editMessage", "error", "changeStatus"}));
  const std::string text = "Сервер Veltrin перестал подтверждать совместимость. Подключитесь заново";
  for (int i : {0, 1}) {
    EXPECT_EQ(asBool(memberOf(seen[i], "notStarted")), true);
    EXPECT_EQ(asBool(memberOf(seen[i], "ok")), false);
    EXPECT_EQ(Text(seen[i], "message"), text);
    EXPECT_EQ(Text(seen[i], "operation"), "sendProt");
    EXPECT_FALSE(memberOf(seen[i], "externalId"));
  }
  EXPECT_EQ(Text(seen[0], "id"), "5");
  EXPECT_EQ(Text(seen[1], "id"), "7");
  EXPECT_EQ(Text(seen[2], "color"), "danger");
  EXPECT_EQ(Text(seen[2], "messID"), "7");
  EXPECT_EQ(Text(seen[3], "mess"), text);
  EXPECT_EQ(Text(seen[3], "attemptId"), "r");
  EXPECT_EQ(asBool(memberOf(seen[4], "connect")), false);
  WaitDelivered();
  EXPECT_TRUE(b->Drain().empty());

  // The re-check went to the laboratory with its headers only.
  auto requests = lab_.http().Requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().path, "/lims/api/system/sync");
  EXPECT_EQ(requests.back().Header("Auth"), "lab-token");

  // The journal gets one entry naming both protocols.
  auto evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_TRUE(evs[0].NotStarted);
  EXPECT_EQ(evs[0].Text, refusedItemsText("протоколов", {5, 7}, text));
  auto st = bridge->Status();
  EXPECT_TRUE(st.connections.empty());
  EXPECT_EQ(st.authorizationError, text);
}

TEST_F(JobsTest, ABrowserThatClosesStopsItsJob) {
  SetScript(waitStopped);
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[4]})"));
  WaitStarted();
  b->client.Close();
  auto evs = WaitFinal();
  EXPECT_EQ(evs.back().Level, "warning");
  EXPECT_EQ(evs.back().Text, "Задание остановлено. Проверьте уже выполненные действия");
  EXPECT_TRUE(evs.back().BatchFinished);
  // Guards the index below: with fewer than two events, size() - 2 would wrap round to a huge
  // unsigned number. The last event closes the batch, and the one before it marks the outcome as
  // uncertain.
  ASSERT_GE(evs.size(), 2u);
  EXPECT_TRUE(evs[evs.size() - 2].Uncertain);
  EXPECT_EQ(evs[evs.size() - 2].Text, "Задание остановлено. Проверьте уже выполненные действия");
  WaitDelivered();
  EXPECT_EQ(bridge->Status().activeJobs, 0);
  WaitFor([&] { return bridge->Status().browsers == 0; });
}

TEST_F(JobsTest, DisconnectAnswersAtOnceAndTheStoppedJobFollows) {
  // The script speaks only after it has been stopped. Its message coming second shows that
  // "disconnect" is answered without waiting for the job, and that a job may still report to the
  // browser once its session is gone.
  SetScript([](Session&, const Context& ctx, const Message&, const Emit& emit, const recordImportFunc&) {
    ctx.Wait();
    emit(Parse(R"({"cmd":"editMessage","messID":"m","mess":"after the stop"})"));
    return ctx.Check();
  });
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  WaitStarted();
  ASSERT_TRUE(b->Send(R"({"cmd":"disconnect","attemptId":"d"})"));
  auto first = b->Next();
  auto second = b->Next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Cmd(*first), "changeStatus");
  EXPECT_EQ(asBool(memberOf(*first, "connect")), false);
  EXPECT_EQ(Text(*first, "attemptId"), "d");
  EXPECT_EQ(Text(*second, "mess"), "after the stop");
  EXPECT_TRUE(bridge->Status().connections.empty());
}

TEST_F(JobsTest, CloseReturnsAfterTheFinalEventsOfRunningJobs) {
  SetScript(waitStopped);
  auto a = Connected();
  auto b = Connected();
  ASSERT_TRUE(a->Send(R"({"cmd":"getStaff"})"));
  ASSERT_TRUE(b->Send(R"({"cmd":"sendProt","list":[1,2]})"));
  WaitStarted(2);
  ASSERT_TRUE(bridge->Close());
  // The events are read straight away, with no waiting helper, because Close itself must not
  // return before they are written.
  auto evs = Events();
  int finals = 0;
  // The same text may also stand in entries for single protocols. Requiring both ids to be 0 picks
  // out the entry that ends a job, so two jobs give 2 although one of them had two protocols.
  for (const auto& e : evs)
    finals +=
        e.Text == "Задание остановлено. Проверьте уже выполненные действия" && e.ExternalID == 0 && e.ProtocolID == 0;
  EXPECT_EQ(finals, 2);
  EXPECT_FALSE(bridge->Status().running);
}

}  // namespace
}  // namespace veltrin::quillon::testing
