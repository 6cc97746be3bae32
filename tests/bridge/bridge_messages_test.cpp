#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bridge_fixture.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::quillon::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view badCommandReply = R"({"cmd":"error","mess":"Некорректная команда агента"})";

// A JSON object of exactly `size` bytes.
std::string objectOfSize(size_t size) {
  const std::string head = R"({"cmd":"x","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// How long encoding `m` takes here (slow under the thread sanitizer).
Clock::duration encodeTime(const Message& m) {
  auto start = Clock::now();
  (void)encodeJSON(json::Value(m));
  return Clock::now() - start;
}

TEST_F(BridgeTest, WhatIsNotOneObjectGetsAnErrorAndReadingGoesOn) {
  StartBridge();
  auto browser = Connect();
  struct Case {
    std::string name;
    std::function<bool(fakes::BridgeClient&)> send;
  };
  const std::vector<Case> cases = {
      {"array", [](auto& b) { return b.SendText("[1]"); }},
      {"null", [](auto& b) { return b.SendText("null"); }},
      {"number", [](auto& b) { return b.SendText("7"); }},
      {"two objects", [](auto& b) { return b.SendText("{}{}"); }},
      {"broken", [](auto& b) { return b.SendText("{"); }},
      {"empty", [](auto& b) { return b.SendText(""); }},
      {"binary array", [](auto& b) { return b.SendBinary("[1]"); }},
      {"array in two fragments",
       [](auto& b) {
         return b.SendFragments({"[1", "]"});
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.send(*browser)) << c.name;
    EXPECT_EQ(browser->Read(), badCommandReply) << c.name;
  }
  // Objects reach the dispatcher whatever their frames.
  ASSERT_TRUE(browser->SendBinary(R"({"cmd":"a"})"));
  ASSERT_TRUE(browser->SendFragments({R"({"cmd")", R"(:"b",)", R"("n":1})"}, true));
  for (std::string want : {"a", "b"}) {
    auto d = NextDispatched();
    ASSERT_TRUE(d);
    EXPECT_EQ(sessionText(memberOf(d->message, "cmd")), want);
  }
  EXPECT_EQ(bridge->Status().browsers, 1);
}

TEST_F(BridgeTest, AMessageOfOneMebibyteIsDispatchedAndOneByteMoreEndsTheConnection) {
  StartBridge();
  auto browser = Connect();
  const std::string limit = objectOfSize(1048576);
  ASSERT_TRUE(browser->SendText(limit));
  auto d = NextDispatched();
  ASSERT_TRUE(d);
  EXPECT_EQ(encodeJSON(json::Value(d->message)), limit);

  for (bool fragmented : {false, true}) {
    auto over = fragmented ? Connect() : std::move(browser);
    const std::string big = objectOfSize(1048577);
    if (fragmented) {
      over->SendFragments({big.substr(0, 600000), big.substr(600000)});
    } else {
      over->SendText(big);
    }
    EXPECT_TRUE(over->WaitClosed()) << fragmented;
    EXPECT_TRUE(WaitBrowsers(0)) << fragmented;
  }
  EXPECT_FALSE(NextDispatched(std::chrono::milliseconds(0)));
}

TEST_F(BridgeTest, EmitsFromManyThreadsArriveWhole) {
  StartBridge();
  auto browser = Connect();
  auto peer = PeerOf(*browser);
  ASSERT_TRUE(peer);
  constexpr int threads = 8, each = 8;
  const std::string pad(64 * 1024, 'x');
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t) {
    emitters.emplace_back([&, t] {
      for (int n = 0; n < each; ++n) peer->emit(Message{{"cmd", "x"}, {"t", t}, {"n", n}, {"pad", pad}});
    });
  }
  std::vector<int> next(threads, 0);
  for (int i = 0; i < threads * each; ++i) {
    auto text = browser->Read();
    ASSERT_TRUE(text) << i;
    auto value = decodeJSON(*text);
    ASSERT_TRUE(value) << text->substr(0, 80);
    auto* m = value->AsObject();
    ASSERT_TRUE(m);
    EXPECT_EQ(sessionText(memberOf(*m, "pad")), pad);
    int t = std::stoi(sessionText(memberOf(*m, "t")));
    // Each thread's messages keep their order.
    EXPECT_EQ(std::stoi(sessionText(memberOf(*m, "n"))), next[t]++);
  }
  for (auto& e : emitters) e.join();
}

TEST_F(BridgeTest, AStalledBrowserCostsOneWriteTimeoutAndOthersAreServedMeanwhile) {
  StartBridge();
  auto options = Browser();
  options.receiveBuffer = 4096;
  auto stalled = Connect(options);
  auto peer = PeerOf(*stalled);
  ASSERT_TRUE(peer);

  // Far more than the socket buffers hold: the write cannot finish while the
  // browser does not read. Its time starts once it is encoded.
  const Message huge{{"cmd", "x"}, {"pad", std::string(16 << 20, 'x')}};
  const auto encoding = encodeTime(huge);
  std::atomic<bool> returned{false};
  auto start = Clock::now();
  auto emitted = std::async(std::launch::async, [&] {
    peer->emit(huge);
    returned = true;
    return Clock::now() - start;
  });

  auto other = Connect();
  ASSERT_TRUE(other->SendText("[1]"));
  EXPECT_EQ(other->Read(std::chrono::seconds(3)), badCommandReply);
  EXPECT_FALSE(returned) << "the other browser was answered only after the stalled write ended";

  auto took = emitted.get();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, encoding + std::chrono::seconds(8));
  // The half-written message ended the stalled connection; the other stays.
  EXPECT_TRUE(WaitBrowsers(1));
  EXPECT_TRUE(stalled->WaitClosed());
  // An emit to a connection that has ended returns at once.
  auto again = Clock::now();
  peer->emit(Message{{"cmd", "x"}});
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(1));
  ASSERT_TRUE(other->SendText("[2]"));
  EXPECT_EQ(other->Read(), badCommandReply);
}

TEST_F(BridgeTest, CloseEndsAWaitingReaderAndABlockedEmit) {
  StartBridge();
  auto options = Browser();
  options.receiveBuffer = 4096;
  auto stalled = Connect(options);
  auto idle = Connect();
  auto peer = PeerOf(*stalled);
  ASSERT_TRUE(peer);
  const Message huge{{"cmd", "x"}, {"pad", std::string(16 << 20, 'x')}};
  const auto encoding = encodeTime(huge);
  auto start = Clock::now();
  auto emitted = std::async(std::launch::async, [&] {
    peer->emit(huge);
    return Clock::now() - start;
  });
  // The write has begun (and, far larger than the buffers, stalls) once the
  // unread browser holds some of it.
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return stalled->Unread() > 0; }, "the write to begin"));

  ASSERT_TRUE(bridge->Close());
  EXPECT_FALSE(bridge->viewForTesting().running);
  EXPECT_TRUE(peer->ctx.Done());
  EXPECT_LT(emitted.get(), encoding + std::chrono::seconds(3))
      << "the emit waited for its time-out instead of the close";
  EXPECT_TRUE(idle->WaitClosed());
  EXPECT_EQ(bridge->Status().browsers, 0);
}

TEST(BridgeStatusMessage, AttemptTagsAndSessionInfo) {
  auto bridge = NewBridge({.AppVersion = "3.0.5"});
  struct Case {
    json::Value attemptId;
    std::optional<std::string> echoed;
  };
  const std::vector<Case> cases = {
      {" a_1 ", "a_1"},
      {json::Value(json::Number(42)), "42"},
      {"A-z_9", "A-z_9"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {"a.1", std::nullopt},
      {"a 1", std::nullopt},
      {"", std::nullopt},
      {"абв", std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : cases) {
    Message incoming{{"attemptId", c.attemptId}};
    const std::string attempt = sessionText(memberOf(incoming, "attemptId"));
    for (const Message& m : {bridge->statusMessage(nullptr, attempt, false), socketError(Error("сбой"), attempt)}) {
      const json::Value* got = m.Find("attemptId");
      ASSERT_EQ(got != nullptr, c.echoed.has_value()) << json::Encode(c.attemptId);
      if (got) {
        EXPECT_EQ(*got, json::Value(*c.echoed));
      }
    }
  }

  // Messages go out as encodeJSON writes them: members sorted by name.
  EXPECT_EQ(encodeJSON(json::Value(bridge->statusMessage(nullptr, "t1", false))),
            R"({"appVersion":"3.0.5","attemptId":"t1","cmd":"changeStatus","connect":false,"version":58})");
  EXPECT_EQ(encodeJSON(json::Value(socketError(Error("нет сеанса"), "t1"))),
            R"({"attemptId":"t1","cmd":"error","mess":"нет сеанса"})");

  auto org = decodeJSON(R"({"id":1.50,"name":" ООО Лаб ","documentNumber":77})");
  ASSERT_TRUE(org);
  Session session(sessionBase{.Organization = *org->AsObject()});
  EXPECT_EQ(encodeJSON(json::Value(bridge->statusMessage(&session, "", true))),
            R"({"appVersion":"3.0.5","cmd":"changeStatus","connect":true,)"
            R"("info":{"id":1.50,"name":"ООО Лаб","number":"77"},"session_is_over":true,"version":58})");
  Session other(sessionBase{.Organization = Message{{"id", " x "}}});
  EXPECT_EQ(encodeJSON(json::Value(bridge->statusMessage(&other, "", false))),
            R"({"appVersion":"3.0.5","cmd":"changeStatus","connect":true,)"
            R"("info":{"id":" x ","name":"","number":""},"version":58})");
}

}  // namespace
}  // namespace veltrin::quillon::testing
