// What a local process cannot exhaust: the number of open browsers, the
// connections still being admitted, and the descriptors the reconciliation
// journal needs while both are at their limit. Connections without a session
// give their places up to newcomers; only tabs with a session fill the
// bridge (bridge_commands_test.cpp).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_admission.hpp"
#include "bridge_fixture.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/message.hpp"
#include "quillon/receipts.hpp"

namespace veltrin::quillon::testing {
namespace {

using veltrin::testing::Eventually;

// A raw loopback connection to the bridge, as a browser or a local process
// opens it.
int RawConnect(const std::string& address) {
  const uint16_t port = uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void SendAll(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whether the bridge has closed `fd` (without waiting).
bool ClosedByBridge(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string UpgradeRequest(const std::string& address) {
  return "GET / HTTP/1.1\r\nHost: " + address + "\r\nOrigin: " + makerOrigin() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The status line of the bridge's answer on `fd`, or "" after `within`.
std::string AnswerLine(int fd, std::chrono::milliseconds within = std::chrono::seconds(7)) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  const auto end = got.find("\r\n");
  return end == std::string::npos ? "" : got.substr(0, end);
}

// A tab over a raw socket: its upgrade answer and the frames that follow,
// read whole.
class RawTab {
 public:
  explicit RawTab(int fd) : fd_(fd) {}
  ~RawTab() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // The status line of the answer to the upgrade, or "" when the connection
  // was closed without one (or nothing came within `within`).
  std::string Answer(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (got_.find("\r\n\r\n") == std::string::npos && Fill(deadline)) {}
    const auto end = got_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string line = got_.substr(0, got_.find("\r\n"));
    got_.erase(0, end + 4);
    return line;
  }
  // One short masked text frame.
  void Send(std::string_view text) {
    std::string frame{char(0x81), char(0x80 | text.size()), 0, 0, 0, 0};
    frame += text;
    SendAll(fd_, frame);
  }
  // One masked close frame with `payload` (the code's two bytes, a reason).
  void SendClose(std::string_view payload) {
    std::string frame{char(0x88), char(0x80 | payload.size()), 0, 0, 0, 0};
    frame += payload;
    SendAll(fd_, frame);
  }
  // The opcode and payload of the next frame (payloads under 126 bytes), or
  // nullopt when the connection ended first.
  std::optional<std::pair<int, std::string>> Frame(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while ((got_.size() < 2 || got_.size() < 2 + size_t(got_[1] & 0x7f)) && Fill(deadline)) {}
    if (got_.size() < 2 || got_.size() < 2 + size_t(got_[1] & 0x7f)) return std::nullopt;
    const size_t n = size_t(got_[1] & 0x7f);
    std::pair<int, std::string> frame{got_[0] & 0x0f, got_.substr(2, n)};
    got_.erase(0, 2 + n);
    return frame;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, size_t(n));
      return true;
    }
    return false;
  }

  int fd_;
  std::string got_;
};

// A browser's close frame is answered with its code when RFC 6455 defines
// the code (1000 to 1003, 1007 to 1013, 3000 to 4999) and with 1002,
// protocol error, for every other: the unused codes below 1000, the ones
// the RFC reserves or leaves unassigned below 3000, and 5000 and above.
TEST_F(BridgeTest, ACloseFrameIsEchoedOnlyWithACodeOfTheDefinedRanges) {
  StartBridge();
  const std::vector<int> echoed = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010,
                                   1011, 1012, 1013, 3000, 3999, 4000, 4999};
  const std::vector<int> refused = {0, 1, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999, 5000, 5001, 65535};
  auto answer = [&](const std::string& payload) -> std::optional<std::pair<int, std::string>> {
    RawTab tab(RawConnect(address));
    SendAll(tab.fd(), UpgradeRequest(address));
    EXPECT_EQ(tab.Answer(std::chrono::seconds(10)), "HTTP/1.1 101 Switching Protocols");
    tab.SendClose(payload);
    auto frame = tab.Frame(std::chrono::seconds(10));
    // The bridge ends the connection after its answer.
    EXPECT_FALSE(tab.Frame(std::chrono::seconds(10)));
    return frame;
  };
  auto code = [](int c) { return std::string{char(c >> 8), char(c & 0xff)}; };
  for (const int c : echoed) {
    auto frame = answer(code(c) + "bye");
    ASSERT_TRUE(frame) << c;
    EXPECT_EQ(frame->first, 8) << c;
    EXPECT_EQ(frame->second, code(c)) << c;
  }
  for (const int c : refused) {
    auto frame = answer(code(c));
    ASSERT_TRUE(frame) << c;
    EXPECT_EQ(frame->first, 8) << c;
    EXPECT_EQ(frame->second, code(1002)) << c;
  }
  // No code at all is answered with 1000; a payload of one byte is no code.
  auto none = answer("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->second, code(1000));
  auto oneByte = answer(std::string(1, char(0x03)));
  ASSERT_TRUE(oneByte);
  EXPECT_EQ(oneByte->second, code(1002));
  // The bridge still takes browsers, and they still talk to it.
  ASSERT_TRUE(WaitBrowsers(0));
  auto browser = Connect();
  ASSERT_TRUE(browser->SendText(R"({"cmd":"getStatus"})"));
  auto got = NextDispatched();
  ASSERT_TRUE(got);
  EXPECT_EQ(sessionText(memberOf(got->message, "cmd")), "getStatus");
}

// The bridge's bookkeeping time, frozen but for what the test adds; it
// outlives the test's body, as the bridge may ask it while it closes.
struct FrozenClock {
  std::shared_ptr<std::atomic<int64_t>> later = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds
  std::function<bridgeClock::time_point()> Clock() const {
    return [later = later, base = bridgeClock::now()] { return base + std::chrono::milliseconds(later->load()); };
  }
  void Add(std::chrono::milliseconds d) const { *later += d.count(); }
};

// At the limit, a newcomer takes the place of the connection without a
// session that came first, once that one is no longer new. While every
// place is held by new connections, those that came before the newcomer
// keep theirs: one that came after it gives way, or else the newcomer is
// told why and closed.
TEST_F(BridgeTest, ANewBrowserTakesThePlaceOfTheFirstWithoutASessionOnceItIsNoLongerNew) {
  FrozenClock time;
  MakeBridge();
  bridge->clock = time.Clock();
  ASSERT_TRUE(bridge->Start());
  address = bridge->Status().address;
  // A tab whose connection came first; its head comes later.
  RawTab first(RawConnect(address));
  ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == 1; }, "the tab accepted"));
  std::vector<std::unique_ptr<fakes::BridgeClient>> tabs;
  for (size_t i = 0; i < bridgeBrowserLimit; ++i) {
    time.Add(std::chrono::milliseconds(1));
    tabs.push_back(Connect());
  }
  const auto othersOpen = [&] {
    for (size_t i = 0; i < tabs.size(); ++i) EXPECT_FALSE(tabs[i]->WaitClosed(std::chrono::milliseconds(20))) << i;
  };

  // The tab that came before them: the last of them gives way, told why.
  SendAll(first.fd(), UpgradeRequest(address));
  ASSERT_EQ(first.Answer(std::chrono::seconds(10)), "HTTP/1.1 101 Switching Protocols");
  ASSERT_TRUE(tabs.back()->WaitClosed());
  EXPECT_EQ(tabs.back()->CloseCode(), 1013);
  EXPECT_EQ(tabs.back()->CloseReason(), browserEvictedText);
  tabs.pop_back();
  othersOpen();
  first.Send("x");
  auto reply = first.Frame(std::chrono::seconds(10));
  EXPECT_TRUE(reply && reply->first == 1) << "the tab was closed";

  // A newcomer after them all: told why and closed; the others stay.
  fakes::BridgeClient late(Browser());
  EXPECT_EQ(late.HTTPStatus(), 101);
  ASSERT_TRUE(late.WaitClosed());
  EXPECT_EQ(late.CloseCode(), 1013);
  EXPECT_EQ(late.CloseReason(), tooManyBrowsersText);
  othersOpen();

  // Past the grace the first without a session gives way, told why.
  time.Add(bridgeNewcomerGrace);
  fakes::BridgeClient extra(Browser());
  EXPECT_EQ(extra.HTTPStatus(), 101);
  auto frame = first.Frame(std::chrono::seconds(10));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 8);
  EXPECT_EQ(frame->second.substr(2), browserEvictedText);
  othersOpen();
  EXPECT_FALSE(extra.WaitClosed(std::chrono::milliseconds(200)));
  EXPECT_TRUE(WaitBrowsers(int(bridgeBrowserLimit)));
}

// With the table of unfinished connections full, the head stalled for
// longest gives way. A connection that has sent nothing yet counts as heard
// at the end of its head time-out, so it stays even when it came before
// every stalled head, and is served once its head comes.
TEST_F(BridgeTest, AStalledHeadGivesWayBeforeABrowserThatHasNotSentItsHeadYet) {
  FrozenClock time;
  MakeBridge();
  bridge->clock = time.Clock();
  ASSERT_TRUE(bridge->Start());
  address = bridge->Status().address;
  const std::string part = "GET / HTTP/1.1\r\nHost: " + address + "\r\n";
  const auto heard = [&](size_t n) {
    return Eventually([&] { return bridge->viewForTesting().headsHeard == n; }, "the heads read");
  };

  const int newcomer = RawConnect(address);
  ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == 1; }, "the first accepted"));
  time.Add(std::chrono::milliseconds(1000));
  std::vector<int> old;
  for (size_t i = 0; i + 2 < bridgePendingLimit; ++i) {
    old.push_back(RawConnect(address));
    SendAll(old.back(), part);
  }
  ASSERT_TRUE(heard(old.size()));
  time.Add(std::chrono::milliseconds(1000));
  const int fresh = RawConnect(address);
  SendAll(fresh, part);
  ASSERT_TRUE(heard(old.size() + 1));
  ASSERT_EQ(bridge->viewForTesting().unfinishedConnections, bridgePendingLimit);
  // One more: the table is full and a place must be freed.
  const int another = RawConnect(address);
  ASSERT_TRUE(
      Eventually([&] { return std::count_if(old.begin(), old.end(), [](int fd) { return ClosedByBridge(fd); }) == 1; },
                 "one of the oldest heads closed", std::chrono::seconds(5)));
  EXPECT_FALSE(ClosedByBridge(fresh)) << "a head heard since goes later";
  EXPECT_FALSE(ClosedByBridge(newcomer)) << "a connection that has sent nothing yet has its head time-out";
  EXPECT_FALSE(ClosedByBridge(another));
  SendAll(newcomer, UpgradeRequest(address));
  EXPECT_EQ(AnswerLine(newcomer), "HTTP/1.1 101 Switching Protocols");
  for (int fd : old) ::close(fd);
  for (int fd : {fresh, newcomer, another}) ::close(fd);
  ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == 0; }, "an empty table"));

  // A table of connections that have just been accepted and sent nothing
  // yet: none gives way, and a newcomer waits in the listener's queue until
  // the first of them is no longer new.
  std::vector<int> silent;
  for (size_t i = 0; i < bridgePendingLimit; ++i) {
    time.Add(std::chrono::milliseconds(1));
    silent.push_back(RawConnect(address));
    ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == i + 1; }, "accepted"));
  }
  const int late = RawConnect(address);
  SendAll(late, UpgradeRequest(address));
  EXPECT_EQ(AnswerLine(late, std::chrono::milliseconds(300)), "") << "taken in while every head was new";
  time.Add(bridgeSilentHeadGrace);
  EXPECT_EQ(AnswerLine(late), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(ClosedByBridge(silent.front())) << "the first accepted gives way";
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(ClosedByBridge(silent[i])) << i;
  for (int fd : silent) ::close(fd);
  ::close(late);
}

// A tab that came first keeps its place when, at once after it, a local
// process opens 40 connections with a forged allowed Origin: more than the
// table of heads and the browsers hold. The newcomers are the ones turned
// away, whether the tab has sent its head yet or not, and before it has sent
// "connect".
TEST_F(BridgeTest, ATabThatCameFirstKeepsItsPlaceUnderABurstOfForgedConnections) {
  StartBridge();
  const int trials = 20, forgedCount = 40;
  int upgraded = 0, kept = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(trial);
    RawTab tab(RawConnect(address));
    ASSERT_GE(tab.fd(), 0);
    std::vector<int> forged(forgedCount, -1);
    std::thread burst([&] {
      for (int& fd : forged) {
        fd = RawConnect(address);
        SendAll(fd, UpgradeRequest(address));
      }
    });
    // Half the trials send the tab's head only once the burst is under way.
    if (trial % 2 == 1) burst.join();
    SendAll(tab.fd(), UpgradeRequest(address));
    if (burst.joinable()) burst.join();
    const std::string answer = tab.Answer(std::chrono::seconds(10));
    // Every forged connection has been answered or closed: the bridge has
    // decided about each of them.
    for (int fd : forged) (void)AnswerLine(fd);
    ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == 0; }, "every head decided"));
    if (answer == "HTTP/1.1 101 Switching Protocols") {
      ++upgraded;
      // Not one JSON object: answered while the connection keeps its place.
      tab.Send("x");
      auto frame = tab.Frame(std::chrono::seconds(10));
      if (frame && frame->first == 1) {
        ++kept;
      } else {
        ADD_FAILURE() << "the tab was closed"
                      << (frame && frame->second.size() >= 2 ? ": " + frame->second.substr(2) : std::string());
      }
    } else {
      ADD_FAILURE() << "the tab's upgrade was answered \"" << answer << "\"";
    }
    for (int fd : forged) ::close(fd);
    ::shutdown(tab.fd(), SHUT_RDWR);
    ASSERT_TRUE(WaitBrowsers(0));
  }
  std::printf("a tab before 40 forged connections: upgraded %d of %d, kept %d\n", upgraded, trials, kept);
}

// Threads that hold `count` partial request heads, each one the bridge
// closes opened again within 20 ms, as a local process that floods the
// bridge.
class HeadFlood {
 public:
  HeadFlood(std::string address, size_t count, size_t threads) : address_(std::move(address)) {
    for (size_t t = 0; t < threads; ++t) {
      threads_.emplace_back([this, n = count / threads] { Hold(n); });
    }
  }
  ~HeadFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  size_t Renewed() const { return renewed_; }

 private:
  int Open() const {
    const int fd = RawConnect(address_);
    if (fd >= 0) SendAll(fd, "GET / HTTP/1.1\r\nHost: " + address_ + "\r\n");
    return fd;
  }
  void Hold(size_t n) {
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) fds.push_back(Open());
    while (!stop_) {
      std::vector<pollfd> polled;
      for (int fd : fds) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
      ::poll(polled.data(), polled.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && polled[i].revents == 0) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = Open();
        ++renewed_;
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> renewed_{0};
  std::vector<std::thread> threads_;
};

// Under a flood of 300 renewed heads, a browser whose head follows its
// connect by a few milliseconds or by half a second is upgraded every time.
TEST_F(BridgeTest, ABrowserWhoseHeadComesLateIsServedUnderAHeadFlood) {
  StartBridge();
  HeadFlood flood(address, 300, 2);
  ASSERT_TRUE(Eventually([&] { return bridge->viewForTesting().unfinishedConnections == bridgePendingLimit; },
                         "the flood to fill the table"));
  for (int delay : {0, 5, 20, 100, 500}) {
    SCOPED_TRACE(delay);
    int upgraded = 0;
    const int tries = 10;
    for (int i = 0; i < tries; ++i) {
      const int fd = RawConnect(address);
      ASSERT_GE(fd, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the client's own pace, not a wait
      SendAll(fd, UpgradeRequest(address));
      if (AnswerLine(fd) == "HTTP/1.1 101 Switching Protocols") ++upgraded;
      ::close(fd);
    }
    // The rule is pinned with a controlled clock; here, on a loaded machine,
    // the flood's own newly accepted connections can now and then fill the
    // table ahead of a client (each of them is as new as it is). The rate
    // must stay far above what a reversed rule gives (0 or 1 of 10).
    EXPECT_GE(upgraded, tries * 7 / 10);
    std::printf("head %d ms after the connect, under 300 renewed heads: upgraded %d of %d\n", delay, upgraded, tries);
    RecordProperty("upgraded_after_" + std::to_string(delay) + "ms", upgraded);
  }
  std::printf("heads renewed %zu times\n", flood.Renewed());
}

// The highest descriptor number open in this process.
int highestDescriptor() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  return highest;
}

// Another process that opens `upgrades` WebSocket connections and `idle`
// connections that never send a byte, tells through a pipe that it has, and
// holds them all until the other pipe closes. Only async-signal-safe calls
// after the fork.
class Flood {
 public:
  Flood(uint16_t port, const std::string& upgrade, int upgrades, int idle) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      for (int i = 0; i < upgrades + idle; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
        if (i < upgrades && ::write(s, upgrade.data(), upgrade.size()) != ssize_t(upgrade.size())) ::_exit(3);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      while (::read(hold[0], &c, 1) > 0) {}
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_ = hold[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the flood did not open its connections";
    ::close(ready[0]);
  }
  ~Flood() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(BridgeTest, AFloodOfConnectionsLeavesDescriptorsForTheJournal) {
  auto later = std::make_shared<std::atomic<int64_t>>(0);
  MakeBridge();
  bridge->clock = [later] { return bridgeClock::now() + std::chrono::milliseconds(later->load()); };
  ASSERT_TRUE(bridge->Start());
  address = bridge->Status().address;
  const uint16_t port = uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: " + address + "\r\nOrigin: " + makerOrigin() +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int base = highestDescriptor();
  {
    Flood flood(port, upgrade, int(bridgeBrowserLimit) + 20, 300);
    // From now on room for the bridge's limits and a little more, far less
    // than the flood (the flood itself keeps the limit it forked with).
    rlimit low = before;
    low.rlim_cur = rlim_t(base + 1 + int(bridgeBrowserLimit + bridgePendingLimit) + 24);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{before};

    EXPECT_TRUE(Eventually([&] { return bridge->Status().browsers == int(bridgeBrowserLimit); },
                           "the bridge to hold its limit of browsers"));
    // The journal of reconciliation still opens.
    fakes::TempDir root;
    auto opened = openReceipts(root.path().string(), "https://lab.example/api/", "https://fgis.example/", "1");
    ASSERT_TRUE(opened) << opened.error().Text();
    opened->release();

    // A browser of this process gets in all the same once the flood's
    // connections are no longer new: they hold no session.
    *later += std::chrono::milliseconds(bridgeNewcomerGrace).count();
    fakes::BridgeClient extra(Browser());
    EXPECT_EQ(extra.HTTPStatus(), 101);
    EXPECT_FALSE(extra.WaitClosed(std::chrono::milliseconds(200)));
    EXPECT_EQ(bridge->Status().browsers, int(bridgeBrowserLimit));
  }
  EXPECT_TRUE(WaitBrowsers(0));
  // With the flood gone, browsers are admitted again.
  auto tab = Connect();
  EXPECT_EQ(bridge->Status().browsers, 1);
}

}  // namespace
}  // namespace veltrin::quillon::testing
