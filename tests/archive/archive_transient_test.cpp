#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_transient.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;

const std::string kHex = "0123456789abcdef0123456789abcdef";

// A leftover goes only when it is ours by name and kind and nobody holds it.
TEST(TransientTest, OnlyLeftoversNobodyHoldsAreRemoved) {
  TempDir dir;
  auto madeFolder = makeHeldFolder(dir.path(), kImportPrefix);
  ASSERT_TRUE(madeFolder) << madeFolder.error().Text();
  auto madeFile = createHeldFile(dir.path(), kImportPrefix);
  ASSERT_TRUE(madeFile) << madeFile.error().Text();
  std::optional<heldFolder> liveFolder = std::move(*madeFolder);
  std::optional<heldFile> liveFile = std::move(*madeFile);
  // The writer's descriptor closes long before the hand-out is published.
  ASSERT_TRUE(liveFile->file.Close());
  for (const std::string& path : {liveFolder->path, liveFile->file.path()}) {
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with(".import-") && name.size() == 8 + 32) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(liveFolder->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string stale = dir / (".import-" + kHex);
  fs::create_directories(stale + "/inner");
  testing::writeFile(stale + "/inner/package.zip", "partial");
  const std::string otherName = dir / ".import-notes";
  fs::create_directories(otherName);
  const std::string otherPrefix = dir / (".crypto-" + kHex);
  fs::create_directories(otherPrefix);
  const std::string upperHex = dir / (".import-" + testing::upper(kHex));
  fs::create_directories(upperHex);
  const std::string link = dir / (".import-" + std::string(31, 'a') + "b");
  fs::create_directory_symlink(otherName, link);

  removeLeftovers(dir.path(), kImportPrefix, transientKind::folder);
  EXPECT_FALSE(fs::exists(stale));
  for (const std::string& kept : {liveFolder->path, liveFile->file.path(), otherName, otherPrefix, upperHex}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(link));

  // A file is not taken for a folder, nor a held file for a leftover.
  removeLeftovers(dir.path(), kImportPrefix, transientKind::file);
  EXPECT_TRUE(fs::exists(liveFile->file.path()));

  // Once let go (a killed process lets go of all it held), both go.
  const std::string folderPath = liveFolder->path;
  const std::string filePath = liveFile->file.path();
  liveFolder.reset();
  liveFile.reset();
  removeLeftovers(dir.path(), kImportPrefix, transientKind::folder);
  removeLeftovers(dir.path(), kImportPrefix, transientKind::file);
  EXPECT_FALSE(fs::exists(folderPath));
  EXPECT_FALSE(fs::exists(filePath));
  EXPECT_TRUE(fs::exists(otherName));

  // A folder that cannot be read is nothing to clean.
  removeLeftovers(dir / "missing", kImportPrefix, transientKind::folder);
}

// A marked folder is emptied through the handle that was judged: a folder
// put at its name afterwards is never touched, and a folder without the
// marker stays (an empty one, cut short before its marker, goes).
TEST(TransientTest, MarkedFolderIsRemovedThroughItsHandle) {
  TempDir dir;
  const std::string marker = ".mark";
  const std::string marked = dir / (".veltrin-transfer-" + kHex);
  fs::create_directories(marked + "/tree/deep");
  testing::writeFile(marked + "/tree/deep/f", "x");
  testing::writeFile(marked + "/" + marker, "");
  ASSERT_TRUE(removeMarkedFolder(marked, marker));
  EXPECT_FALSE(fs::exists(marked));

  const std::string empty = dir / "empty";
  fs::create_directories(empty);
  ASSERT_TRUE(removeMarkedFolder(empty, marker));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(removeMarkedFolder(dir / "missing", marker));

  const std::string unmarked = dir / "unmarked";
  fs::create_directories(unmarked);
  testing::writeFile(unmarked + "/keep", "k");
  auto refused = removeMarkedFolder(unmarked, marker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "папка \"" + unmarked + "\" оставлена на месте: не подтверждено, что её создала эта программа");
  EXPECT_TRUE(fs::exists(unmarked + "/keep"));

  // Judged, then its name given to another folder: the judged one is
  // emptied where it now lies, the newcomer stays whole.
  const std::string staged = dir / "staged";
  fs::create_directories(staged + "/tree");
  testing::writeFile(staged + "/tree/f", "x");
  testing::writeFile(staged + "/" + marker, "");
  int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent, 0);
  files::File parentDir(parent, dir.path());
  int fd = ::openat(parent, "staged", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  files::File judged(fd, staged);
  fs::rename(staged, dir / "moved");
  fs::create_directories(staged);
  testing::writeFile(staged + "/theirs", "t");
  testing::writeFile(staged + "/" + marker, "");
  ASSERT_TRUE(removeMarkedAt(parent, "staged", judged, marker));
  EXPECT_TRUE(fs::exists(staged + "/theirs"));
  EXPECT_TRUE(fs::exists(dir / "moved"));
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
}

TEST(TransientTest, TransientNames) {
  for (const char* name : {".import-x", ".event-x", ".lifecycle-x", ".crypto-x", ".signature-x", ".projection-x.zip",
                           ".veltrin-export-x", ".veltrin-issue-projection-x", ".veltrin-transfer-x"}) {
    EXPECT_TRUE(transientName(name)) << name;
  }
  // A destruction in progress keeps the set's files aside: not a leftover.
  for (const char* name : {".destroy-x", ".DS_Store", "packages", ".import", "import-x"}) {
    EXPECT_FALSE(transientName(name)) << name;
  }
}

}  // namespace
}  // namespace veltrin::archive
