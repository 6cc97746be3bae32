#include "platform/known_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace veltrin::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "known-folders-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

KnownFolders::Environment Env() {
  KnownFolders::Environment e;
  e.uid = getuid();
  return e;
}

TEST(KnownFoldersTest, UserConfig) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative/config", "/home/u", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto e = Env();
    e.xdg_config_home = c.xdg;
    e.home = c.home;
    auto got = KnownFolders(e).UserConfig();
    if (c.want) {
      ASSERT_TRUE(got) << c.xdg << " " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.xdg << " gave " << *got;
    }
  }
}

TEST(KnownFoldersTest, RuntimeUsesAPrivateXdgRuntimeDir) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  auto e = Env();
  e.xdg_runtime_dir = dir.path();
  auto got = KnownFolders(e).UserRuntime();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, dir.path());
}

TEST(KnownFoldersTest, RuntimeFallsBackToAPrivateFolderOfItsOwn) {
  TempDir tmp;
  TempDir open_runtime;
  ASSERT_EQ(chmod(open_runtime.path().c_str(), 0755), 0);
  auto e = Env();
  e.tmpdir = tmp.path();
  e.xdg_runtime_dir = open_runtime.path();  // readable by others: not used
  auto got = KnownFolders(e).UserRuntime();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, tmp.path() + "/veltrin-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(lstat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Asking again reuses it.
  auto again = KnownFolders(e).UserRuntime();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

TEST(KnownFoldersTest, RuntimeRefusesAFallbackThatOthersCanReachOrThatIsALink) {
  TempDir tmp;
  auto e = Env();
  e.tmpdir = tmp.path();
  const std::string fallback = tmp.path() + "/veltrin-" + std::to_string(getuid());

  ASSERT_EQ(mkdir(fallback.c_str(), 0777), 0);
  ASSERT_EQ(chmod(fallback.c_str(), 0777), 0);
  EXPECT_FALSE(KnownFolders(e).UserRuntime());

  ASSERT_EQ(rmdir(fallback.c_str()), 0);
  TempDir elsewhere;
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), fallback.c_str()), 0);
  EXPECT_FALSE(KnownFolders(e).UserRuntime());
}

// The machine's folders come from the build or from the test; Program Files
// (x86) exists only when named.
TEST(KnownFoldersTest, MachineFoldersAreInjectable) {
  KnownFolders::MachineFolders m{"/t/opt", "", "/t/var/lib", "/t/usr", "/t/usr/system", "/t/etc/config.key"};
  KnownFolders folders(Env(), m);
  EXPECT_EQ(folders.ProgramFiles(), "/t/opt");
  EXPECT_EQ(folders.ProgramFilesX86(), std::nullopt);
  EXPECT_EQ(folders.ProgramData(), "/t/var/lib");
  EXPECT_EQ(folders.Windows(), "/t/usr");
  EXPECT_EQ(folders.System(), "/t/usr/system");
  EXPECT_EQ(folders.ConfigKeyFile(), "/t/etc/config.key");
  m.program_files_x86 = "/t/opt32";
  EXPECT_EQ(KnownFolders(Env(), m).ProgramFilesX86(), "/t/opt32");
}

}  // namespace
}  // namespace veltrin::platform
