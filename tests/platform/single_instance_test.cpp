#include "platform/single_instance.hpp"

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

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Claims the identity again, as a second launch would (the lock is taken
  // through a file of its own, so it conflicts within one process too):
  // 0 handed over, 1 became a primary, 2 failed.
  int ClaimAgain(const std::string& identity) {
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
  EXPECT_EQ(shown.load(), 2);

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/ru.veltrin.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, ALaunchBeforeServeWaitsForIt) {
  auto first = ClaimInstance(dir_, "ru.veltrin.test");
  ASSERT_TRUE(first && *first);
  std::atomic<int> shown{0};
  std::jthread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*first)->Serve([&] { ++shown; });
  });
  EXPECT_EQ(ClaimAgain("ru.veltrin.test"), 0);
  late.join();
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(SingleInstanceTest, OtherIdentitiesAreIndependent) {
  auto first = ClaimInstance(dir_, "ru.veltrin.test.profileaaaa");
  ASSERT_TRUE(first && *first);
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
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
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

}  // namespace
}  // namespace veltrin::platform
