// One HTTP client used by many threads at once, under ThreadSanitizer: reads
// that reuse kept-alive connections, writes on connections of their own, a
// server that closes some connections after its reply, and idle connections
// closed meanwhile from yet another thread. Plain HTTP: the TLS sessions the
// transfers share are the subject of tls_session_race_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "net/client.hpp"

namespace veltrin::net {
namespace {

TEST(NetClientRace, ReadsAndWritesFromManyThreads) {
  fakes::HttpServer server;
  std::atomic<int> served = 0;
  std::mutex mu;
  std::map<std::string, int> writes;  // guarded by mu
  server.Route("GET", "/read",
               [&](const fakes::RecordedRequest&) { return fakes::Reply{.body = "read", .close = ++served % 4 == 0}; });
  server.Route("POST", "/write", [&](const fakes::RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      ++writes[r.body];
    }
    return fakes::Reply{.body = "wrote " + r.body, .close = ++served % 3 == 0};
  });
  auto client = Client::New({});
  ASSERT_TRUE(client) << client.error().Text();

  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> good = 0;
  std::atomic<int> posted = 0;
  std::atomic<bool> stop = false;
  std::jthread closer([&] {
    while (!stop) {
      client->CloseIdleConnections();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          const bool post = (i + j) % 3 == 0;
          const std::string body = std::to_string(i) + "-" + std::to_string(j);
          Request req{.method = post ? "POST" : "GET", .url = server.URL(post ? "/write" : "/read")};
          if (post) {
            req.body = body;
            ++posted;
          }
          auto resp = client->Do(Context::Background(), std::move(req));
          EXPECT_TRUE(resp) << resp.error().Text();
          if (resp && resp->status == 200 && resp->body == (post ? "wrote " + body : "read")) ++good;
        }
      });
    }
  }
  stop = true;
  closer.join();
  EXPECT_EQ(good, kThreads * kEach);
  std::lock_guard lock(mu);
  EXPECT_EQ(writes.size(), static_cast<std::size_t>(posted.load()));
  for (const auto& [body, count] : writes) EXPECT_EQ(count, 1) << body;
}

}  // namespace
}  // namespace veltrin::net
