// TLS sessions shared by the transfers of one client, under ThreadSanitizer
// with the suppressions of tsan_suppressions.txt (see the reasons there):
//
//   - a session copied by one thread and released last by another, ordered
//     only by libssl's own reference count, is not reported;
//   - many transfers resuming one server's sessions at once run clean;
//   - a race of our own on those same transfers is still reported: the
//     DISABLED_ test is run on its own by CTest (tsan_tls_session_race_ours),
//     which passes only when ThreadSanitizer names it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "net/client.hpp"

namespace veltrin::net {
namespace {

using namespace std::chrono_literals;

// A session of the server at `port` as the library keeps it after a whole
// exchange: with the server's certificate chain and its new tickets taken in.
SSL_SESSION* SessionOf(uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL_SESSION* session = nullptr;
  if (ctx && fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The reply's first bytes come after the server's tickets; the session
    // is taken before the connection ends (an end without the TLS close
    // would make it one not to resume).
    const std::string request = "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char buf[4096];
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0 &&
        SSL_read(ssl, buf, sizeof buf) > 0) {
      session = SSL_get1_session(ssl);
      SSL_shutdown(ssl);  // a connection freed without its close spoils the session
    }
    SSL_free(ssl);
  }
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  return session;
}

struct TlsServer {
  fakes::TestCA ca;
  fakes::TempDir dir;
  fakes::HttpServer server{{.ca = &ca}};
  std::string caFile = ca.WriteCAFile(dir.path());

  TlsServer() {
    server.Route("GET", "*", [](const fakes::RecordedRequest& r) { return fakes::Reply{.body = "reply " + r.target}; });
  }
};

// What a transfer does when the server's new ticket arrives for a session it
// resumed (libssl copies the session, then drops it), and what the transfer
// holding the last reference does later: the copy and the free are ordered by
// the library's reference count alone. The relaxed flag only makes the second
// thread's release the last one; ThreadSanitizer sees no order in it either.
TEST(TlsSessionRace, ASessionCopiedInOneThreadAndFreedInAnotherIsNotReported) {
  TlsServer tls;
  SSL_SESSION* session = SessionOf(tls.server.port());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(SSL_SESSION_is_resumable(session));
  ASSERT_EQ(SSL_SESSION_up_ref(session), 1);  // one reference for each thread
  std::atomic<bool> copied = false;
  SSL_SESSION* copy = nullptr;
  std::jthread renewing([&] {
    copy = SSL_SESSION_dup(session);
    SSL_SESSION_free(session);
    copied.store(true, std::memory_order_relaxed);
  });
  std::jthread releasing([&] {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!copied.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    SSL_SESSION_free(session);  // the last reference: frees the session and its chain
  });
  renewing.join();
  releasing.join();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(SSL_SESSION_is_resumable(copy));
  SSL_SESSION_free(copy);
}

// Transfers on fresh connections from many threads: each resumes a session
// another one left in the client's cache and replaces it with the server's
// new ticket.
TEST(TlsSessionRace, TransfersResumingSharedSessionsFromManyThreads) {
  TlsServer tls;
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> good = 0;
  auto client = Client::New({.proxyFromEnvironment = false, .extraCAFile = tls.caFile});
  ASSERT_TRUE(client) << client.error().Text();
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < kThreads; ++t) {
      running.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Request req{.url = tls.server.URL("/" + std::to_string(t) + "-" + std::to_string(i)),
                      .freshConnection = true};
          auto resp = client->Do(Context::Background(), std::move(req));
          EXPECT_TRUE(resp) << resp.error().Text();
          if (resp && resp->status == 200 && resp->body.starts_with("reply /")) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(tls.server.RequestCount(), static_cast<std::size_t>(kThreads * kEach));
}

// Our own race, on the same transfers: the reply sinks of two transfers under
// way at once write one unguarded variable. They meet through a relaxed
// counter, which orders nothing, so ThreadSanitizer sees the two writes
// unordered. Run by hand the test fails; CTest runs it alone and expects
// ThreadSanitizer's report naming RecordLastReply.
[[gnu::noinline]] void RecordLastReply(std::size_t& last, std::string_view chunk) { last = chunk.size(); }

TEST(TlsSessionRace, DISABLED_OurRaceOnTheSameTransfersIsReported) {
  TlsServer tls;
  auto client = Client::New({.proxyFromEnvironment = false, .extraCAFile = tls.caFile});
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE(client->Do(Context::Background(), {.url = tls.server.URL("/first")}));  // a session to resume
  std::size_t last = 0;
  std::atomic<int> inSink = 0;
  std::vector<std::jthread> running;
  for (int t = 0; t < 2; ++t) {
    running.emplace_back([&, t] {
      Request req{.url = tls.server.URL("/" + std::to_string(t)),
                  .streamBody = [&](const Response&) -> Result<BodySink> {
                    return BodySink([&](std::string_view chunk) -> Status {
                      inSink.fetch_add(1, std::memory_order_relaxed);
                      const auto limit = std::chrono::steady_clock::now() + 30s;
                      while (inSink.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < limit) {
                        std::this_thread::yield();
                      }
                      RecordLastReply(last, chunk);
                      return {};
                    });
                  },
                  .freshConnection = true};
      auto resp = client->Do(Context::Background(), std::move(req));
      EXPECT_TRUE(resp) << resp.error().Text();
    });
  }
  running.clear();
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace veltrin::net
