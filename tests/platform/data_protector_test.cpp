#include "platform/data_protector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/quote.hpp"
#include "core/temp_dir.hpp"
#include "platform/said_as.hpp"

namespace veltrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class DataProtectorTest : public ::testing::Test {
 protected:
  DataProtector Protector(const std::string& name = "a") const {
    return DataProtector({tmp_ / (name + "-user"), tmp_ / (name + "-machine")});
  }
  std::string UserKey(const std::string& name = "a") const { return tmp_ / (name + "-user/user.key"); }

  TempDir tmp_;
};

TEST_F(DataProtectorTest, RoundTripInEachScope) {
  std::vector<ProtectionScope> scopes{ProtectionScope::User};
  if (geteuid() == 0) scopes.push_back(ProtectionScope::Machine);
  const std::string secret("code \0 with a zero byte and юникод", 42);
  for (auto scope : scopes) {
    auto blob = Protector().Protect(secret, scope);
    ASSERT_TRUE(blob) << blob.error().Text();
    EXPECT_EQ(blob->find("юникод"), std::string::npos);
    auto plain = Protector().Unprotect(*blob);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(plain->view(), secret);
    // Each blob has its own nonce.
    EXPECT_NE(*Protector().Protect(secret, scope), *blob);
  }
  struct stat st {};
  ASSERT_EQ(lstat(UserKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(lstat((tmp_ / "a-user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);
}

TEST_F(DataProtectorTest, ForeignBlobsDoNotOpen) {
  auto blob = Protector("a").Protect("secret", ProtectionScope::User);
  ASSERT_TRUE(blob);
  // Another key folder without a key: nothing is created by reading.
  auto other = Protector("b").Unprotect(*blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrCannotUnprotect)) << other.error().Text();
  EXPECT_FALSE(fs::exists(tmp_ / "b-user"));
  // Another key.
  ASSERT_TRUE(Protector("b").Protect("x", ProtectionScope::User));
  other = Protector("b").Unprotect(*blob);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrCannotUnprotect));
  // A changed byte anywhere, header included, and blobs of another format.
  for (size_t i : {size_t{0}, size_t{5}, size_t{10}, size_t{30}, blob->size() - 1}) {
    std::string bad = *blob;
    bad[i] ^= 1;
    auto r = Protector("a").Unprotect(bad);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(errors::Is(r.error(), ErrCannotUnprotect)) << i;
  }
  for (std::string foreign :
       {std::string(), std::string("\x01\x00\x00\x00\xd0\x8c\x9d\xdf", 8), std::string(200, 'x')}) {
    auto r = Protector("a").Unprotect(foreign);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrCannotUnprotect));
  }
}

TEST_F(DataProtectorTest, DamagedKeyIsRefusedAndLeftAlone) {
  auto blob = Protector().Protect("secret", ProtectionScope::User);
  ASSERT_TRUE(blob);
  const std::string key = UserKey();
  const std::string original = TempDir::Read(key);
  const std::string elsewhere = tmp_.Write("elsewhere.key", original);
  ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"open to others", [&] { chmod(key.c_str(), 0644); }},
      {"a link", [&] { fs::remove(key), fs::create_symlink(elsewhere, key); }},
      {"31 bytes", [&] { fs::resize_file(key, 31); }},
  };
  for (const auto& c : cases) {
    fs::remove(key);
    tmp_.Write("a-user/user.key", original);
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    c.damage();
    struct stat before {};
    ASSERT_EQ(lstat(key.c_str(), &before), 0);

    auto opened = Protector().Unprotect(*blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_FALSE(errors::Is(opened.error(), ErrCannotUnprotect)) << c.name << ": " << opened.error().Text();
    auto sealed = Protector().Protect("new", ProtectionScope::User);
    EXPECT_FALSE(sealed) << c.name;

    struct stat after {};
    ASSERT_EQ(lstat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_size, before.st_size) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
  }
}

TEST_F(DataProtectorTest, TwoProcessesCreatingTheKeyEndWithOne) {
  // Both children wait on one pipe, so they start creating the key together;
  // each writes its blob to a file of its own.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      close(start[1]);
      char c;
      if (read(start[0], &c, 1) != 0) _exit(3);
      auto blob = Protector().Protect("from " + std::to_string(i), ProtectionScope::User);
      if (!blob) _exit(1);
      tmp_.Write("blob" + std::to_string(i), *blob);
      _exit(0);
    }
  }
  close(start[0]);
  close(start[1]);  // both go
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 2; ++i) {
    auto plain = Protector().Unprotect(TempDir::Read(tmp_ / ("blob" + std::to_string(i))));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(plain->view(), "from " + std::to_string(i));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_ / "a-user")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"user.key"});
}

TEST_F(DataProtectorTest, MachineScopeIsRootOnly) {
  if (geteuid() == 0) {
    // The user key folder stays untouched by machine blobs.
    ASSERT_TRUE(Protector().Protect("m", ProtectionScope::Machine));
    EXPECT_FALSE(fs::exists(tmp_ / "a-user"));
    EXPECT_TRUE(fs::exists(tmp_ / "a-machine/machine.key"));
  } else {
    EXPECT_FALSE(Protector().Protect("m", ProtectionScope::Machine));
    EXPECT_FALSE(fs::exists(tmp_ / "a-machine"));
  }
}

// A key folder the user has lost the rights to (root took it over) is the
// program's own, so no other folder can be chosen: the user is told to ask
// an administrator to give the rights back, not the usual remedy of a
// folder without rights. Played as another user in a child process.
TEST_F(DataProtectorTest, AKeyFolderWithoutRightsAsksForThemBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string folder = tmp_ / "a-user";
  fs::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);  // root's, closed to the user
  const std::string remedy =
      "Ключ защиты хранится в папке " + text::Quote(folder) + ": попросите администратора вернуть вам права на неё.";
  const std::string said = testing::saidAs(kUser, [&] {
    auto blob = Protector().Protect("secret", ProtectionScope::User);
    return blob ? std::string("no error") : errors::UserText(blob.error());
  });
  EXPECT_TRUE(said.ends_with(remedy)) << said;
  EXPECT_EQ(said.find(remedy), said.rfind(remedy)) << "said once: " << said;
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace veltrin::platform
