// The test host ends on a stop that comes at any moment: before its loop has
// begun, while the loop starts, and while it serves; and the program ends on
// SIGTERM sent the moment it says it listens.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fakes/eventually.hpp"
#include "host/testhost.hpp"

namespace veltrin::testhost {
namespace {

using namespace std::chrono_literals;

// Runs `body` in a forked child, so that a loop that never ends is killed
// after `limit` instead of holding the test: "" when the child ended with
// `body` answering "" (no failure), else what went wrong.
std::string InChild(const std::function<std::string()>& body, const std::string& what,
                    std::chrono::milliseconds limit = 20s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string failure = body();
    (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return "fork failed";
  }
  int status = 0;
  auto ended = testing::ChildEnds(pid, &status, what, limit);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (!ended) return ended.message();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return what + ": " + (said.empty() ? "failed" : said);
  return "";
}

TEST(TestHostServer, AStopAtAnyPointOfTheStartEndsTheLoop) {
  // Stop strictly before Run; then Stop racing the thread that enters Run, so
  // that it lands before, during and after the loop's start.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(InChild(
                  [round] {
                    shell::Bindings bindings;
                    Server server(bindings, Context::Background());
                    auto port = server.Listen(0);
                    if (!port) return port.error().Text();
                    if (round == 0) {
                      server.Stop();
                      server.Run();
                      return std::string();
                    }
                    std::jthread loop([&] { server.Run(); });
                    if (round % 2 == 0) std::this_thread::yield();
                    server.Stop();
                    return std::string();
                  },
                  "a server stopped as its loop starts"),
              "");
  }
}

TEST(TestHostServer, ServesUntilStoppedAndThenNoMore) {
  EXPECT_EQ(InChild(
                [] {
                  shell::Bindings bindings;
                  Server server(bindings, Context::Background());
                  auto port = server.Listen(0);
                  if (!port) return port.error().Text();
                  std::jthread loop([&] { server.Run(); });
                  httplib::Client client("127.0.0.1", *port);
                  client.set_connection_timeout(10s);
                  client.set_read_timeout(10s);
                  auto page = client.Get("/");
                  if (!page || page->status != 200 || page->body.empty()) return std::string("no page while running");
                  server.Stop();
                  loop.join();
                  httplib::Client late("127.0.0.1", *port);
                  late.set_connection_timeout(2s);
                  if (late.Get("/")) return std::string("still answering after the stop");
                  return std::string();
                },
                "a serving server stopped"),
            "");
}

// The program: SIGTERM sent as soon as the line "listening on ..." arrives
// ends it with status 0, every time.
TEST(TestHostProgram, EndsOnASignalSentTheMomentItListens) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(VELTRIN_TESTHOST, VELTRIN_TESTHOST, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (char c = 0; std::chrono::steady_clock::now() < deadline;) {
      pollfd ready{.fd = out[0], .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    if (line.starts_with("listening on http://127.0.0.1:")) ::kill(pid, SIGTERM);
    int status = 0;
    const auto ended = testing::ChildEnds(pid, &status, "the test host stopped by SIGTERM", 20s);
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << "first line: " << line;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

}  // namespace
}  // namespace veltrin::testhost
