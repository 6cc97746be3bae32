/*
 * Drives runProtocolBatch with scripted outcomes and checks the messages it sends, their order and
 * the closing summary. ScriptedBatch supplies the hooks: prepare returns a batch made of one
 * function that handles an id and one that releases what was prepared. Tests set outcomes, expiry,
 * afterID or hooks before calling go, then read sent and started. Every id gets a protocolResult,
 * even when the batch stops early, and the summary comes after them, followed in some runs by a
 * getDraft reload.
 */
#include "exchange/protocol_frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exchange/item_ids.hpp"
#include "exchange_fixture.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {
namespace {

using testing::Value;

// A batch run against scripted outcomes, with every message it sent.
struct ScriptedBatch {
  // Kept in the order of sending, so back() is the summary unless a getDraft follows it.
  std::vector<Message> sent;
  std::map<int64_t, protocolOutcome> outcomes;  // missing ids succeed
  // Ids that reached the batch function, whether they succeeded or failed; ids reported as
  // notStarted are missing here.
  std::vector<int64_t> started;
  uint32_t expiry = sessionLive;
  std::function<void(int64_t)> afterID = [](int64_t) {};
  protocolFrameHooks hooks;
  bool prepared = false;
  bool released = false;

  // The hooks capture this, so a copied ScriptedBatch would still read and write the original.
  // Expiry is read through its hook at each call, which lets a test change it in the middle of a
  // run.
  ScriptedBatch() {
    hooks.expiry = [this] { return expiry; };
    hooks.prepare = [this](const protocolProgress&) {
      prepared = true;
      return protocolBatch{[this](int64_t id) {
                             started.push_back(id);
                             protocolOutcome out;
                             if (auto it = outcomes.find(id); it != outcomes.end()) out = it->second;
                             // Runs before the outcome is returned, so an expiry or cancellation
                             // set here is in place when the frame decides about the next id,
                             // while the current id keeps its own outcome.
                             afterID(id);
                             return out;
                           },
                           [this] { released = true; }};
    };
  }

  void go(std::string_view command, const std::vector<int64_t>& ids, const Context& ctx = Context::Background()) {
    runProtocolBatch(ctx, command, json::Value("m1"), ids, hooks, [this](const Message& m) { sent.push_back(m); });
  }

  // Indexes into the result count only messages of this command: withCmd("protocolResult")[1]
  // belongs to the second id.
  std::vector<Message> withCmd(std::string_view cmd) const {
    std::vector<Message> out;
    for (const auto& m : sent) {
      if (sessionText(memberOf(m, "cmd")) == cmd) out.push_back(m);
    }
    return out;
  }
};

std::string text(const Message& m, std::string_view key) { return sessionText(memberOf(m, key)); }

// Sets only the error; a test that needs uncertain or stopBatch adds it to the returned outcome.
protocolOutcome failure(std::string_view message) {
  protocolOutcome out;
  out.err = Error(std::string(message));
  return out;
}

TEST(ProtocolFrame, CanonicalIDsGiveOneResult) {
  ScriptedBatch run;
  // The parsed array is a temporary that lives until the end of this statement, so ids must not
  // refer back to it. Of the six entries -3 is dropped and the sevens leave a single 7, which
  // keeps one protocol from being sent twice.
  const auto ids = protocolIDs(&static_cast<const json::Value&>(Value(R"([7, "7", 7.0, "007", -3, 7])")));
  run.go("sendProt", ids);
  EXPECT_EQ(run.started, std::vector<int64_t>{7});
  EXPECT_EQ(run.withCmd("protocolResult").size(), 1u);
}

// Two ids, the first sent and linked, the second refused: the messages in
// order, as the web application sees them.
TEST(ProtocolFrame, TwoIDSequence) {
  ScriptedBatch run;
  // The init-capture copies the old hook before the assignment replaces it, so inner still reaches
  // the scripted prepare. Both progress calls happen before the batch is returned, hence before
  // the first id.
  run.hooks.prepare = [&, inner = run.hooks.prepare](const protocolProgress& progress) {
    progress("Формирование пакетов Veltrin", 0, {});
    progress("Скачивание сканов протоколов", 0, {});
    return inner(progress);
  };
  protocolOutcome first;
  first.externalID = 900;
  first.number = "7/24";
  run.outcomes[11] = first;
  run.outcomes[12] = failure("ФГИС отклонила создание черновика (HTTP 422)");
  run.go("sendProt", {11, 12});

  std::vector<std::string> seen;
  for (const auto& m : run.sent) {
    std::string line = text(m, "cmd");
    if (m.Contains("mess")) line += " " + text(m, "mess") + " " + text(m, "proc");
    // A protocolResult has its text under message, not mess, so at this point its line is still
    // the bare command.
    if (line == "protocolResult")
      line += " " + text(m, "id") + " " + (asBool(memberOf(m, "ok")).value() ? "ok" : "fail");
    seen.push_back(line);
  }
  // The percentage counts the ids finished before the current one: 0 of 2 gives 0, 1 of 2 gives
  // 50. The list update for an id, changeIco on success and setData on failure, comes before its
  // result.
  const std::vector<std::string> want = {
      "editMessage Подготовка протоколов 0",
      "editMessage Формирование пакетов Veltrin 0",
      "editMessage Скачивание сканов протоколов 0",
      "editMessage Протокол 11, 1 из 2 0",
      "changeIco",
      "protocolResult 11 ok",
      "editMessage Протокол 12, 2 из 2 50",
      "setData",
      "protocolResult 12 fail",
      "editMessage Отправлено 1 из 2. Причины отказов в журнале Veltrin Quillon. 100",
  };
  EXPECT_EQ(seen, want);

  const Message ok = run.withCmd("protocolResult")[0];
  EXPECT_EQ(text(ok, "externalId"), "900");
  EXPECT_EQ(text(ok, "protocolNumber"), "7/24");
  EXPECT_EQ(text(ok, "message"), "Черновик подтверждён во ФГИС и связан с протоколом в Veltrin");
  EXPECT_EQ(text(ok, "operation"), "sendProt");
  const Message ico = run.withCmd("changeIco")[0];
  EXPECT_EQ(text(ico, "tab"), "FGISProList");
  EXPECT_EQ(text(ico, "col"), "status");
  EXPECT_EQ(text(ico, "id"), "11");
  EXPECT_EQ(text(ico, "val"), "20");
  const Message grid = run.withCmd("setData")[0];
  EXPECT_EQ(text(grid, "col"), "fsa_status");
  EXPECT_EQ(text(grid, "val"), "2");
  const Message bad = run.withCmd("protocolResult")[1];
  // The refused outcome has no external id, and the member is left out instead of being sent as
  // zero.
  EXPECT_FALSE(bad.Contains("externalId"));

  const Message& s = run.sent.back();
  EXPECT_EQ(text(s, "messID"), "m1");
  EXPECT_EQ(text(s, "title"), "Отправка протоколов");
  EXPECT_EQ(text(s, "succeeded"), "1");
  EXPECT_EQ(text(s, "failed"), "1");
  EXPECT_EQ(text(s, "notStarted"), "0");
  // One failure is enough for the danger colour, even with another id sent.
  EXPECT_EQ(text(s, "color"), "danger");
  EXPECT_TRUE(run.withCmd("getDraft").empty());
  EXPECT_TRUE(run.released);
}

TEST(ProtocolFrame, ExpiryStopsBetweenIDs) {
  ScriptedBatch run;
  // The expiry appears while id 2 is being handled, so id 2 still completes and only 3, 4 and 5
  // are held back.
  run.afterID = [&](int64_t id) {
    if (id == 2) run.expiry = sessionFGISExpired;
  };
  run.go("sendProt", {1, 2, 3, 4, 5});
  EXPECT_EQ(run.started, (std::vector<int64_t>{1, 2}));
  const auto results = run.withCmd("protocolResult");
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(asBool(memberOf(results[i], "notStarted")), true);
    EXPECT_EQ(text(results[i], "message"), stopFGISExpired);
  }
  EXPECT_EQ(run.withCmd("setData").size(), 3u);  // not-started sends also mark the grid
  const Message& s = run.sent.back();
  EXPECT_EQ(text(s, "notStarted"), "3");
  // Two of five ids were handled, which gives 40. The other three count as notStarted and not as
  // failed.
  EXPECT_EQ(text(s, "proc"), "40");
  EXPECT_EQ(text(s, "succeeded"), "2");
  EXPECT_EQ(text(s, "failed"), "0");
}

// The reasons that stop a batch, each before a different id.
TEST(ProtocolFrame, StopReasons) {
  {
    ScriptedBatch run;
    protocolOutcome broken = failure("Не удалось сохранить журнал сверки");
    // The failing id itself counts as started; stopBatch holds back only the ids after it. Two of
    // three gives 66, rounded down, and the error text is appended to the stop reason for id 3.
    broken.stopBatch = true;
    run.outcomes[2] = broken;
    run.go("sendProt", {1, 2, 3});
    EXPECT_EQ(run.started, (std::vector<int64_t>{1, 2}));
    const auto results = run.withCmd("protocolResult");
    EXPECT_EQ(text(results[2], "message"), std::string(stopJournalFailed) + "Не удалось сохранить журнал сверки");
    EXPECT_EQ(text(run.sent.back(), "notStarted"), "1");
    EXPECT_EQ(text(run.sent.back(), "proc"), "66");
  }
  {
    ScriptedBatch run;
    run.afterID = [&](int64_t) { run.expiry = sessionVeltrinExpired; };
    run.go("publicPro", {1, 2});
    EXPECT_EQ(text(run.withCmd("protocolResult")[1], "message"), stopVeltrinExpired);
  }
  {
    ScriptedBatch run;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling during id 1 lets that id finish; id 2 then gets the stop message.
    run.afterID = [cancel = cancel](int64_t) { cancel(); };
    run.go("removeProt", {1, 2}, ctx);
    EXPECT_EQ(text(run.withCmd("protocolResult")[1], "message"), stopBeforeProtocol);
    EXPECT_TRUE(run.withCmd("getDraft").empty());  // cancelled: no reload
  }
  {
    // The journal is busy: nothing is prepared or started, and the scan
    // release has nothing to do.
    ScriptedBatch run;
    // The journal is opened before prepare is called, and its error text becomes the message of
    // each id.
    run.hooks.openJournal = [] { return Status(Fail("Для этого подключения уже выполняется операция")); };
    run.go("sendProt", {1, 2});
    EXPECT_FALSE(run.prepared);
    EXPECT_TRUE(run.started.empty());
    for (const auto& r : run.withCmd("protocolResult")) {
      EXPECT_EQ(text(r, "message"), "Для этого подключения уже выполняется операция");
      EXPECT_EQ(asBool(memberOf(r, "notStarted")), true);
    }
    EXPECT_EQ(text(run.sent.back(), "notStarted"), "2");
    EXPECT_EQ(text(run.sent.back(), "proc"), "0");
  }
}

TEST(ProtocolFrame, SummaryClasses) {
  {
    // One uncertain result: the verb says "confirmed", and no reload.
    ScriptedBatch run;
    protocolOutcome unsure = failure("ФГИС не подтвердила публикацию");
    unsure.uncertain = true;
    run.outcomes[5] = unsure;
    run.go("publicPro", {5, 6});
    const Message& s = run.sent.back();
    EXPECT_EQ(text(s, "title"), "Публикация протоколов");
    EXPECT_TRUE(text(s, "mess").starts_with("Подтверждено 1 из 2."));
    EXPECT_EQ(asBool(memberOf(s, "uncertain")), true);
    // An uncertain id counts as failed in the summary, since its publication was not confirmed.
    EXPECT_EQ(text(s, "failed"), "1");
    EXPECT_EQ(asBool(memberOf(run.withCmd("protocolResult")[0], "uncertain")), true);
    EXPECT_TRUE(run.withCmd("getDraft").empty());
  }
  {
    // A legacy unlink counts as succeeded but not in the printed number.
    ScriptedBatch run;
    protocolOutcome legacy;
    legacy.legacyACK = true;
    run.outcomes[8] = legacy;
    run.go("removeProt", {8, 9});
    // The summary is second to last here because the getDraft reload follows it.
    const Message& s = run.sent[run.sent.size() - 2];
    // Id 8 was only accepted, so the text counts id 9 alone while succeeded counts both. The
    // colour is danger although both succeeded.
    EXPECT_TRUE(text(s, "mess").starts_with("Подтверждено 1 из 2.")) << text(s, "mess");
    EXPECT_EQ(text(s, "succeeded"), "2");
    EXPECT_EQ(text(s, "color"), "danger");
    EXPECT_EQ(asBool(memberOf(s, "legacyAck")), true);
    const Message r = run.withCmd("protocolResult")[0];
    EXPECT_EQ(asBool(memberOf(r, "legacyAck")), true);
    EXPECT_TRUE(text(r, "message").starts_with("Черновик удалён во ФГИС. Veltrin принял"));
    // The scripted outcome sets no external id; for a removal the result reports the id that was
    // passed in.
    EXPECT_EQ(text(r, "externalId"), "8");
    // The accepted id loses its row just like the confirmed one.
    EXPECT_EQ(run.withCmd("removeRow").size(), 2u);
    EXPECT_EQ(text(run.sent.back(), "cmd"), "getDraft");
  }
  {
    ScriptedBatch run;
    run.go("removeProt", {3});
    const Message& s = run.sent[run.sent.size() - 2];
    // With everything confirmed the summary uses the command's own verb in place of the cautious
    // "Подтверждено", and turns to the success colour.
    EXPECT_EQ(text(s, "mess"), "Удалено 1 из 1.");
    EXPECT_EQ(text(s, "color"), "success");
    EXPECT_EQ(text(s, "ico"), "fas fa-check fa-lg");
    EXPECT_EQ(text(s, "hide"), "3000");
    EXPECT_EQ(text(run.sent.back(), "cmd"), "getDraft");
  }
}

TEST(ProtocolFrame, MessagesAreMaskedAndEscaped) {
  ScriptedBatch run;
  // Text equal to a listed credential is replaced inside messages, with the words around it kept.
  run.hooks.credentials = {"sekret-token-123"};
  run.hooks.recorder = std::make_shared<protocolTechnical>();
  run.hooks.prepare = [&, inner = run.hooks.prepare](const protocolProgress& progress) {
    progress("<b>Tom & 'Jerry'\"</b>", 0, {});
    return inner(progress);
  };
  run.outcomes[1] = failure("ФГИС ответила: token sekret-token-123 отклонён");
  // All ids write to the same shared record. Id 1 fails with a path and gets "_technical", id 2
  // has a path but succeeds, and id 3 fails with an empty path, so neither of those gets it.
  run.afterID = [&](int64_t id) {
    run.hooks.recorder->last.Method = "POST";
    run.hooks.recorder->last.Path = id == 3 ? "" : "/api/v1/rpi/common/protocols";
    run.hooks.recorder->last.Status = 500;
  };
  protocolOutcome pathless = failure("нет пути");
  run.outcomes[3] = pathless;
  run.go("sendProt", {1, 2, 3});

  // sent[0] is the opening preparation message, so the text passed to progress comes second. Angle
  // brackets, the ampersand and both kinds of quote are turned into entities.
  EXPECT_EQ(text(run.sent[1], "mess"), "&lt;b&gt;Tom &amp; &#39;Jerry&#39;&#34;&lt;/b&gt;");
  const auto results = run.withCmd("protocolResult");
  EXPECT_EQ(text(results[0], "message"), "ФГИС ответила: token [скрыто] отклонён");
  // "_technical" only for a started failure whose record has a path.
  const Message* technical = asObject(memberOf(results[0], "_technical"));
  ASSERT_NE(technical, nullptr);
  EXPECT_EQ(text(*technical, "path"), "/api/v1/rpi/common/protocols");
  EXPECT_EQ(text(*technical, "status"), "500");
  EXPECT_FALSE(results[1].Contains("_technical"));
  EXPECT_FALSE(results[2].Contains("_technical"));
}

}  // namespace
}  // namespace veltrin::quillon
