// The real quillon executable while a local process tries to lock the
// browsers out of its bridge: it holds partial request heads (32, the table
// of unfinished heads, and 300), renewing each one the bridge closes, or 16
// upgraded connections that never send "connect" (the browser limit),
// renewed the same way. Meanwhile a well-behaved client connects, sends
// "connect" and runs a batch, three times; every time it is served. And a
// client whose head comes late after its connect is upgraded all the same.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_admission.hpp"
#include "endtoend/quillon_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;
using quillon::bridgeNewcomerGrace;

int ConnectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Reads from `fd` into `got` until `enough` holds, the connection ends or
// `within` has passed; whether `enough` holds.
bool ReadUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& enough,
               std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return enough(got);
}

// Ends our side of `fd` and waits until the bridge has ended its side (the
// connection is then no longer one of its browsers).
void Leave(int fd) {
  ::shutdown(fd, SHUT_WR);
  std::string ignored;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

// Connections to 127.0.0.1:port that send the start of a request head and
// then nothing; each one the bridge closes is opened again at once.
class PartialHeads {
 public:
  PartialHeads(uint16_t port, size_t count) : port_(port) {
    for (size_t i = 0; i < count; ++i) fds_.push_back(Open());
    thread_ = std::thread([this] { Hold(); });
  }
  ~PartialHeads() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  size_t Renewed() const { return renewed_; }

 private:
  int Open() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    const std::string part = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    (void)!::write(fd, part.data(), part.size());
    return fd;
  }
  void Hold() {
    while (!stop_) {
      std::vector<pollfd> polled;
      for (int fd : fds_) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] >= 0 && polled[i].revents == 0) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = Open();
        ++renewed_;
      }
    }
  }

  const uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> renewed_{0};
  std::thread thread_;
};

// Upgraded connections with an allowed origin that never send anything;
// each one the bridge closes is opened again.
class SilentBrowsers {
 public:
  SilentBrowsers(std::string address, std::string origin, size_t count)
      : address_(std::move(address)), origin_(std::move(origin)) {
    for (size_t i = 0; i < count; ++i) browsers_.push_back(Open());
    for (const auto& b : browsers_) upgraded_ += b->HTTPStatus() == 101 ? 1 : 0;
    thread_ = std::thread([this] { Hold(); });
  }
  ~SilentBrowsers() {
    stop_ = true;
    thread_.join();
  }
  size_t Upgraded() const { return upgraded_; }
  size_t Renewed() const { return renewed_; }

 private:
  std::unique_ptr<fakes::BridgeClient> Open() const {
    return std::make_unique<fakes::BridgeClient>(
        fakes::BridgeClientOptions{.address = address_, .origins = {origin_}, .timeout = 2000ms});
  }
  void Hold() {
    while (!stop_) {
      for (auto& b : browsers_) {
        if (stop_) return;
        (void)b->Read(1ms);
        if (b->Open()) continue;
        b = Open();
        ++renewed_;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const std::string address_, origin_;
  std::vector<std::unique_ptr<fakes::BridgeClient>> browsers_;
  size_t upgraded_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> renewed_{0};
  std::thread thread_;
};

class BridgeStarvation : public QuillonProcess {
 protected:
  // A new client: upgraded, connected to the laboratory, and its batch of
  // three protocols done; otherwise what went wrong.
  std::string Serve(int64_t first) {
    browser_.reset(new fakes::BridgeClient(
        {.address = "127.0.0.1:" + std::to_string(port_), .origins = {lab_.http().URL()}, .timeout = 5000ms}));
    if (browser_->HTTPStatus() != 101) return "the upgrade was answered " + std::to_string(browser_->HTTPStatus());
    if (!browser_->SendText(
            json::Encode(json::Value(json::Object{{"cmd", "connect"},
                                                  {"version", "9.0.0960"},
                                                  {"api", lab_.API()},
                                                  {"head", json::Object{{"auth", "lab-token"}}},
                                                  {"code", fakes::ConnectCode(fakes::FGISServer::DefaultCode())}})))) {
      return "the connect could not be sent";
    }
    for (;;) {
      auto m = Next(30s);
      if (!m) {
        return "no connected status; closed with " + std::to_string(browser_->CloseCode()) + " " +
               browser_->CloseReason();
      }
      if (TextOf(Member(*m, "cmd")) == "changeStatus" && TrueOf(Member(*m, "connect"))) break;
    }
    std::vector<int64_t> ids;
    for (int64_t id = first; id < first + 3; ++id) {
      ids.push_back(id);
      lab_.AddProtocol({.id = id,
                        .number = "П-" + std::to_string(id),
                        .package = Package("П-" + std::to_string(id)),
                        .scan = "%PDF-1.4 scan of " + std::to_string(id)});
    }
    std::map<int64_t, json::Value> results;
    if (!RunBatch(ids, nullptr, results)) return "the batch did not end";
    for (int64_t id : ids) {
      if (!results.contains(id) || !TrueOf(Member(results[id], "ok"))) return "protocol " + std::to_string(id);
    }
    browser_.reset();
    return "";
  }
};

TEST_F(BridgeStarvation, AWellBehavedClientIsServedWhileALocalProcessHoldsTheBridge) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  browser_.reset();

  struct Case {
    const char* name;
    size_t heads;
    size_t silent;
  };
  const Case cases[] = {
      {"32 partial heads", 32, 0},
      {"300 partial heads", 300, 0},
      {"16 silent upgraded connections", 0, 16},
      {"32 partial heads and 16 silent upgraded connections", 32, 16},
  };
  int64_t next = 7001;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SilentBrowsers> silent;
    if (c.silent) {
      silent = std::make_unique<SilentBrowsers>("127.0.0.1:" + std::to_string(port_), lab_.http().URL(), c.silent);
      EXPECT_EQ(silent->Upgraded(), c.silent);
    }
    std::unique_ptr<PartialHeads> heads;
    if (c.heads) heads = std::make_unique<PartialHeads>(port_, c.heads);
    // The heads are in the bridge's table before the client comes, and the
    // silent connections have been held for longer than a tab that has just
    // opened takes to send "connect" (until then they keep their places
    // against later connections).
    std::this_thread::sleep_for(c.silent ? bridgeNewcomerGrace + 300ms : 300ms);
    int served = 0;
    for (int round = 0; round < 3; ++round, next += 3) {
      const std::string failed = Serve(next);
      EXPECT_EQ(failed, "") << "round " << round << "\nstandard error of the executable:\n" << ErrorLog();
      if (failed.empty()) ++served;
    }
    std::printf("%s held: a new client served %d of 3 (heads renewed %zu times, silent connections %zu times)\n",
                c.name, served, heads ? heads->Renewed() : size_t(0), silent ? silent->Renewed() : size_t(0));
    RecordProperty(std::string("served: ") + c.name, served);
  }
}

// A browser's head follows its connect by a few milliseconds or more: under
// 300 renewed partial heads, such a client is upgraded whatever the delay.
TEST_F(BridgeStarvation, ABrowserWhoseHeadComesLateIsUpgradedUnderAHeadFlood) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  browser_.reset();
  PartialHeads heads(port_, 300);
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nOrigin: " + lab_.http().URL() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int delay : {0, 5, 20, 100, 1000}) {
    SCOPED_TRACE(delay);
    int upgraded = 0;
    const int tries = 10;
    for (int i = 0; i < tries; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the client's own pace, not a wait
      (void)!::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
      std::string answer;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (answer.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
      }
      if (answer.starts_with("HTTP/1.1 101 ")) ++upgraded;
      ::close(fd);
    }
    // The rule is pinned with a controlled clock; here, on a loaded machine,
    // the flood's own newly accepted connections can now and then fill the
    // table ahead of a client (each of them is as new as it is). The rate
    // must stay far above what a reversed rule gives (0 or 1 of 10).
    EXPECT_GE(upgraded, tries * 7 / 10);
    std::printf("head %d ms after the connect, 300 partial heads held: upgraded %d of %d\n", delay, upgraded, tries);
    RecordProperty("upgraded after " + std::to_string(delay) + " ms", upgraded);
  }
  std::printf("heads renewed %zu times\n", heads.Renewed());
}

}  // namespace
}  // namespace veltrin::testing

namespace veltrin::testing {
namespace {

// A tab that came first keeps its place when, at once after it, a local
// process opens 40 connections with a forged allowed Origin: more than the
// bridge's table of heads and its browsers hold. The tab is upgraded and
// kept before it has sent "connect", whether its head goes out before the
// burst or during it.
TEST_F(BridgeStarvation, ATabThatCameFirstKeepsItsPlaceUnderABurstOfForgedConnections) {
  Start();
  ASSERT_FALSE(HasFatalFailure());
  browser_.reset();
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nOrigin: " + lab_.http().URL() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const auto headDone = [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; };
  const int trials = 20;
  int kept = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    const int tab = ConnectTo(port_);
    ASSERT_GE(tab, 0);
    std::vector<int> forged(40, -1);
    std::thread burst([&] {
      for (int& fd : forged) {
        fd = ConnectTo(port_);
        if (fd >= 0) (void)!::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
      }
    });
    if (trial % 2 == 1) burst.join();
    (void)!::send(tab, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    if (burst.joinable()) burst.join();
    std::string got;
    const bool answered = ReadUntil(tab, got, headDone, 10s);
    // Every forged connection answered or closed: the bridge has decided
    // about each of them.
    for (int fd : forged) {
      std::string theirs;
      if (fd >= 0) (void)ReadUntil(fd, theirs, headDone, 10s);
    }
    if (answered && got.starts_with("HTTP/1.1 101 ")) {
      got.erase(0, got.find("\r\n\r\n") + 4);
      // Not one JSON object: a text frame answers while the tab keeps its
      // place; a close frame says why it lost it.
      const char frame[] = {char(0x81), char(0x81), 0, 0, 0, 0, 'x'};
      (void)!::send(tab, frame, sizeof frame, MSG_NOSIGNAL);
      const bool replied = ReadUntil(
          tab, got, [](const std::string& g) { return g.size() >= 2 && g.size() >= 2 + size_t(g[1] & 0x7f); }, 10s);
      if (replied && (got[0] & 0x0f) == 1) {
        ++kept;
      } else {
        ADD_FAILURE() << "the tab was closed" << (replied && got.size() > 4 ? ": " + got.substr(4) : std::string());
      }
    } else {
      ADD_FAILURE() << "the tab's upgrade was answered \"" << got.substr(0, got.find("\r\n")) << "\"";
    }
    for (int fd : forged) {
      if (fd >= 0) Leave(fd);
    }
    Leave(tab);
  }
  std::printf("a tab before 40 forged connections: kept %d of %d\n", kept, trials);
  RecordProperty("kept", kept);
}

}  // namespace
}  // namespace veltrin::testing
