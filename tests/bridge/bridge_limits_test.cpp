// What a local process cannot exhaust: the number of open browsers, the
// connections still being admitted, and the descriptors the reconciliation
// journal needs while both are at their limit. Connections without a session
// give their places up to newcomers; only tabs with a session fill the
// bridge (bridge_commands_test.cpp).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/bridge_admission.hpp"
#include "bridge_fixture.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/receipts.hpp"

namespace veltrin::quillon::testing {
namespace {

using veltrin::testing::Eventually;

// At the limit, a newcomer takes the place of the connection without a
// session that came first; the others stay.
TEST_F(BridgeTest, ANewBrowserTakesThePlaceOfTheFirstWithoutASession) {
  StartBridge();
  std::vector<std::unique_ptr<fakes::BridgeClient>> tabs;
  for (size_t i = 0; i < bridgeBrowserLimit; ++i) tabs.push_back(Connect());

  fakes::BridgeClient extra(Browser());
  EXPECT_EQ(extra.HTTPStatus(), 101);
  EXPECT_TRUE(tabs.front()->WaitClosed());
  for (size_t i = 1; i < tabs.size(); ++i) EXPECT_FALSE(tabs[i]->WaitClosed(std::chrono::milliseconds(20))) << i;
  EXPECT_FALSE(extra.WaitClosed(std::chrono::milliseconds(200)));
  EXPECT_TRUE(WaitBrowsers(int(bridgeBrowserLimit)));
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
  StartBridge();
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

    // A browser of this process gets in all the same: the flood's
    // connections hold no session.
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
