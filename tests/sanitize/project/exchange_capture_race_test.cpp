// Eight requests at a time on one session and one job recorder, while the
// job runner takes snapshots and resets the ring: run under ThreadSanitizer,
// once on the capture alone and once through the exchange routine to a
// loopback FGIS.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "quillon/exchange_capture.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

TEST(ExchangeCaptureRace, EightThreadsOnOneSession) {
  Session session({.fgisHeaders = {{"Authorization", "Bearer tok-123"}, {"lkId", "1"}},
                   .veltrinHeaders = {{"Auth", "lab-secret"}}});
  auto [ctx, recorder] = withExchanges(Context::Background());

  std::atomic<bool> stop = false;
  std::atomic<int> finished = 0;
  std::jthread runner([&, rec = recorder] {
    while (!stop) {
      auto snap = rec->snapshot();
      EXPECT_LE(snap.size(), exchangeRecordLimit + 1);
      // The reset may fall between the start and finish of a capture, so a request under way must
      // survive losing its place in the ring.
      rec->reset();
      std::this_thread::yield();
    }
  });
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      // `w` is copied because the loop changes it while the thread starts; each worker also holds
      // its own copy of the context.
      workers.emplace_back([&, w, jobCtx = ctx] {
        for (int i = 0; i < 200; ++i) {
          exchangeRequestContent content;
          content.json = R"({"n":)" + std::to_string(i) + R"(,"token":"x"})";
          auto capture = startExchangeCapture(jobCtx, session, "POST", "api/v1/items/" + std::to_string(w), content);
          // A failure here only returns from this worker's lambda; the total checked after the
          // join also shows the missing rounds.
          ASSERT_TRUE(capture);
          const auto credentials = protocolCredentials(session);
          net::Response head;
          head.status = 200;
          head.headers = {{"Content-Type", "application/json"}, {"X-Request-ID", "r" + std::to_string(i)}};
          capture->readResponse(credentials, "POST", head);
          // The body echoes the token without "Bearer ", the form that is searched for below.
          capture->responseData(R"({"ok":true,"echo":"tok-123"})");
          capture->responseEnd(true);
          capture->finish(credentials);
          // Read from the capture after finish, since the runner may already have emptied the
          // recorder.
          EXPECT_EQ(capture->entry().ResponseBody.find("tok-123"), std::string::npos);
          ++finished;
        }
      });
    }
  }
  // The workers were joined at the end of the block above, so the runner overlapped all of them.
  // The flag must be set before join(), as the runner's loop watches nothing else.
  stop = true;
  runner.join();
  EXPECT_EQ(finished.load(), 1600);
  // Covers what was recorded after the last reset, which may be nothing.
  for (const auto& e : recorder->snapshot()) EXPECT_EQ(e.ResponseBody.find("tok-123"), std::string::npos);
}

TEST(ExchangeCaptureRace, EightRequestsAtATimeThroughTheTransport) {
  // Plain HTTP on a loopback address, which the transport allows, keeps the
  // uninstrumented TLS library out of the run.
  fakes::HttpServer fgis;
  // The reply carries the session's token, so a body recorded without redaction would show it. The
  // route is registered without a query, though each request adds one.
  fgis.Route("GET", "/api/v1/items", [](const fakes::RecordedRequest& r) {
    return fakes::Reply::Json(200, R"({"echo":")" + r.target + R"(","owner":"tok-123"})");
  });
  BridgeConfig config;
  // Keeps proxy variables of the machine from diverting the loopback requests.
  config.DisableProxyFromEnvironment = true;
  auto client = newBridgeClient(config);
  ASSERT_TRUE(client) << client.error().Text();
  Session session({.FGISBase = fgis.URL("/"),
                   .Client = *client,
                   .fgisHeaders = {{"Authorization", "Bearer tok-123"}, {"lkId", "1"}}});
  auto [ctx, recorder] = withExchanges(Context::Background());

  std::atomic<bool> stop = false;
  std::jthread runner([&, rec = recorder] {
    while (!stop) {
      for (const auto& e : rec->snapshot()) EXPECT_EQ(e.ResponseBody.find("tok-123"), std::string::npos);
      rec->reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w, jobCtx = ctx] {
        for (int i = 0; i < 10; ++i) {
          // Each request decodes into its own message, so the workers share the session and
          // recorder but no output.
          Message out;
          auto s = session.FGIS(jobCtx, "GET", "api/v1/items?w=" + std::to_string(w) + "&i=" + std::to_string(i),
                                nullptr, intoMessage(out));
          EXPECT_TRUE(s) << s.error().Text();
          if (s) ++ok;
        }
      });
    }
  }
  stop = true;
  runner.join();
  EXPECT_EQ(ok.load(), 80);
  // 8 workers × 10 requests = 80. Together with 80 successes, this shows that each call reached
  // the server once, with no repeats.
  EXPECT_EQ(fgis.RequestCount(), 80u);
}

}  // namespace
}  // namespace veltrin::quillon
