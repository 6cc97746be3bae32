// One session used by a job's requests and, at the same time, by the status
// check, the laboratory lookup, the bridge naming the session and an expiry:
// run under ThreadSanitizer through the exchange routine to a loopback FGIS.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

TEST(SessionRace, StatusChecksWhileRequestsRun) {
  fakes::HttpServer fgis;
  fgis.Route("POST", "/api/v1/ral/common/showcases/get", [](const fakes::RecordedRequest&) {
    return fakes::Reply::Json(200, R"({"items":[{"id":17,"regNumber":"RA.RU.1"}]})");
  });
  fgis.Route("GET", "/api/v1/ral/common/companies/17", [](const fakes::RecordedRequest&) {
    return fakes::Reply::Json(200, R"({"id":17,"name":"Лаборатория"})");
  });
  fgis.Route("GET", "/api/v1/items", [](const fakes::RecordedRequest&) { return fakes::Reply::Json(200, "{}"); });
  fgis.Route("GET", "/api/v1/gone", [](const fakes::RecordedRequest&) { return fakes::Reply::Json(401, "{}"); });
  BridgeConfig config;
  config.DisableProxyFromEnvironment = true;
  auto client = newBridgeClient(config);
  ASSERT_TRUE(client) << client.error().Text();
  auto organization = decodeJSON(R"({"id":"5","documentNumber":"RA.RU.1"})");
  ASSERT_TRUE(organization);
  auto session = std::make_shared<Session>(sessionBase{.FGISBase = fgis.URL("/"),
                                                       .Organization = *asObject(&*organization),
                                                       .Client = *client,
                                                       .fgisHeaders = {{"Authorization", "Bearer tok"}}});
  const Context ctx = Context::Background();
  ASSERT_TRUE(session->findCompany(ctx));

  std::atomic<int> requests_ok = 0;
  std::atomic<int> checks_ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 10; ++i) {
          Message out;
          if (session->FGIS(ctx, "GET", "api/v1/items?w=" + std::to_string(w), nullptr, intoMessage(out))) {
            ++requests_ok;
          }
        }
      });
    }
    threads.emplace_back([&] {  // the status check
      for (int i = 0; i < 10; ++i) {
        if (session->companyDetails(ctx) && session->ShowcaseID() == "17" &&
            sessionText(memberOf(session->Company(), "id")) == "17") {
          ++checks_ok;
        }
      }
    });
    threads.emplace_back([&] {  // the lookup again, and the bridge's name for the session
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(session->findCompany(ctx));
      session->setID("s-1");
    });
  }
  EXPECT_EQ(requests_ok.load(), 40);
  EXPECT_EQ(checks_ok.load(), 10);
  EXPECT_EQ(session->id(), "s-1");

  // An expiry seen by one request while others run.
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] { (void)session->FGIS(ctx, "GET", "api/v1/gone", nullptr, nullptr); });
    for (int w = 0; w < 3; ++w) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) (void)session->FGIS(ctx, "GET", "api/v1/items", nullptr, nullptr);
      });
    }
  }
  EXPECT_EQ(session->expired.load(), sessionFGISExpired);
}

}  // namespace
}  // namespace veltrin::quillon
