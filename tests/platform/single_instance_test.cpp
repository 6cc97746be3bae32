/*
 * Checks that the first claim of an identity in a folder becomes the primary, and that a later
 * claim hands over to it instead. The tests keep the first claim alive in a local, play the second
 * launch with ClaimAgain and count handovers through the callback given to Serve. A handover
 * completes only once the primary serves, so a test either calls Serve first or claims from
 * another thread. Each test works in a temporary folder of its own.
 */
#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace veltrin::platform {
namespace {

namespace fs = std::filesystem;

// The listening socket bound to `path` among this process's descriptors, or -1.
int ListenerAt(const std::string& path) {
  // The listing also holds the descriptor opened for the iteration itself; it is no socket, so
  // getsockname fails on it and it is skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t flag_len = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
    // A connection accepted from the listener reports the same path, so the name alone would not
    // tell the two apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening) continue;
    if (path == addr.sun_path) return fd;
  }
  return -1;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
    // mkdtemp fills in the X's in place and creates the folder with mode 0700, which the claim's
    // check of the folder needs.
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Claims the identity again, as a second launch would (the lock is taken
  // through a file of its own, so it conflicts within one process too):
  // 0 handed over, 1 became a primary, 2 failed.
  int ClaimAgain(const std::string& identity) {
    // A primary won here ends when `r` goes out of scope, so the identity is free again on return.
    auto r = ClaimInstance(dir_, identity);
    return !r ? 2 : (*r ? 1 : 0);
  }

  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverToTheFirst) {
  auto first = ClaimInstance(dir_, "ru.veltrin.test");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(*first);
  std::atomic<int> shown{0};
  (*first)->Serve([&] { ++shown; });

  EXPECT_EQ(ClaimAgain("ru.veltrin.test"), 0);
  EXPECT_EQ(ClaimAgain("ru.veltrin.test"), 0);
  // Read without any wait: a handover may report success only after the callback has run.
  EXPECT_EQ(shown.load(), 2);

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/ru.veltrin.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, ALaunchBeforeServeWaitsForIt) {
  auto first = ClaimInstance(dir_, "ru.veltrin.test");
  ASSERT_TRUE(first && *first);
  const int listener = ListenerAt(dir_ + "/ru.veltrin.test.sock");
  ASSERT_GE(listener, 0);
  std::atomic<int> shown{0};
  int second = -1;
  std::jthread launch([&] { second = ClaimAgain("ru.veltrin.test"); });
  // Serve starts only once the launch waits in the socket's queue.
  pollfd pending{listener, POLLIN, 0};
  // A listening socket polls as readable once a connection is queued, even though nobody has
  // called accept.
  ASSERT_EQ(poll(&pending, 1, 10000), 1);
  (*first)->Serve([&] { ++shown; });
  launch.join();
  EXPECT_EQ(second, 0);
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, OtherIdentitiesAreIndependent) {
  auto first = ClaimInstance(dir_, "ru.veltrin.test.profileaaaa");
  ASSERT_TRUE(first && *first);
  // The two names differ only in case and must not share a lock or a socket.
  EXPECT_EQ(ClaimAgain("ru.veltrin.test.profileAAAA"), 1);
}

TEST_F(SingleInstanceTest, TheIdentityIsFreeAgainAfterTheFirstEnds) {
  {
    auto first = ClaimInstance(dir_, "ru.veltrin.test");
    ASSERT_TRUE(first && *first);
  }
  EXPECT_EQ(ClaimAgain("ru.veltrin.test"), 1);

  // A socket left behind by a process that died is not in the way.
  const std::string path = dir_ + "/ru.veltrin.test.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind fails if the path exists, so this also shows that the claim above removed its socket
  // file.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound Unix socket leaves its file in place, just as a dead process would.
  close(fd);
  ASSERT_TRUE(fs::exists(path));
  auto again = ClaimInstance(dir_, "ru.veltrin.test");
  ASSERT_TRUE(again && *again);
  std::atomic<int> shown{0};
  (*again)->Serve([&] { ++shown; });
  EXPECT_EQ(ClaimAgain("ru.veltrin.test"), 0);
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, RefusesIdentitiesThatAreNotPlainNames) {
  for (const char* id : {"", "../escape", "a/b", ".hidden", "with space"}) {
    EXPECT_FALSE(ClaimInstance(dir_, id)) << id;
  }
}

TEST_F(SingleInstanceTest, RefusesAFolderOthersCanReach) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto claimed = ClaimInstance(dir_, "ru.veltrin.test");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().Text(), dir_ + " доступен другим пользователям");
  // The refusal has to come before the socket is created.
  EXPECT_FALSE(fs::exists(dir_ + "/ru.veltrin.test.sock"));
}

}  // namespace
}  // namespace veltrin::platform
