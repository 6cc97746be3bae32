/*
 * Checks where a copy puts names ending in a dot, and how the special folder for them is chosen,
 * verified and created. A target first selects or prepares that folder, which turns on its
 * portable mode; from then on path() maps dotted paths into it. The folder is accepted only with
 * its exact RESTORE.txt and with real folders and files at the places checked. The failure tests
 * lower process limits to break the creation halfway and expect no trace of it.
 */
#include "backup/copy_target.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "backup/local_path.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::backup {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;

const std::string kDamaged = "папка Veltrin-Dotted-Names занята или повреждена инструкция RESTORE.txt";

std::string occupied(const std::string& rel) { return "путь \"" + rel + "\" занят ссылкой или объектом другого типа"; }

// An empty destination folder opened for one test. The member order matters: root is built from
// tmp, and the open folder is closed before tmp goes.
struct Destination {
  TempDir tmp;
  std::string root = tmp / "dest";
  platform::RootedDir dir;

  Destination() {
    fs::create_directories(root);
    dir = *platform::RootedDir::Open(root);
  }
  std::string operator/(const std::string& rel) const { return root + "/" + rel; }
  // Plants the folder and a note with any bytes directly, without going through preparePortable,
  // so a test can start from a damaged state.
  void writeNote(const std::string& content) const {
    fs::create_directories(*this / "Veltrin-Dotted-Names");
    std::ofstream(*this / "Veltrin-Dotted-Names/RESTORE.txt", std::ios::binary) << content;
  }
};

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// and keeps the permission bits.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(CopyTarget, DottedPathsGoToTheDottedNamesFolder) {
  Destination d;
  copyTarget target{d.dir};
  // Until the portable mode is on, a dotted path stays where it is.
  EXPECT_EQ(*target.path("config/example.vl.."), "config/example.vl..");

  ASSERT_TRUE(target.selectNames());
  EXPECT_TRUE(target.portable);
  EXPECT_FALSE(fs::exists(d / "Veltrin-Dotted-Names"));  // selecting creates nothing
  // An element that ends in a dot gains a "~", so the stored name no longer ends in one.
  EXPECT_EQ(*target.path("config/example.vl.."), "Veltrin-Dotted-Names/files/config/example.vl..~");
  // Once a path is moved, an element already ending in "~" gets another. Removing one "~" from
  // such elements therefore gives back the original name, and "c" stays as it is.
  EXPECT_EQ(*target.path("a~/b./c"), "Veltrin-Dotted-Names/files/a~~/b.~/c");
  EXPECT_EQ(*target.path("a~/b"), "a~/b");  // no dotted element: stays in place

  // The rules of localPath come first, unchanged.
  EXPECT_EQ(target.path("a:/b.").error().Text(), "недопустимый путь \"a:/b.\": запрещён символ ':'");
  // The "~" must still fit the name limit.
  EXPECT_TRUE(target.path(std::string(253, 'n') + "."));
  // This name has 255 bytes and would reach 256 with the "~", one above the limit. The 254-byte
  // name just before it grows to exactly 255 and passes.
  const std::string name = std::string(254, 'n') + ".";
  EXPECT_EQ(target.path(name).error().Text(), "недопустимый путь \"" + name + "\": имя не поддерживается системой");
  // The last element has no dot, but "d." moves the whole path, and doubling the "~" takes that
  // 255-byte element to 256.
  EXPECT_FALSE(target.path("d./" + std::string(254, 'n') + "~"));
}

TEST(CopyTarget, FoldersOnTheWayMustBeFolders) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> plants = {
      {"link", [](const std::string& p) { fs::create_symlink("/", p); }},
      {"file", [](const std::string& p) { std::ofstream(p) << "x"; }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // The three places are the levels that "a~/b./c" passes through once it is mapped: the files
  // folder, then "a~~", then "b.~".
  for (const std::string at :
       {"Veltrin-Dotted-Names/files", "Veltrin-Dotted-Names/files/a~~", "Veltrin-Dotted-Names/files/a~~/b.~"}) {
    for (const auto& [kind, plant] : plants) {
      SCOPED_TRACE(at + " " + kind);
      Destination d;
      d.writeNote(std::string(kRestoreNote));
      // Makes real folders down to the level above, so the planted object is the first thing wrong
      // on the way.
      fs::create_directories(fs::path(d / at).parent_path());
      plant(d / at);
      // Sets the portable mode by hand and so skips the check in selectNames; path() has to find
      // the planted object itself.
      copyTarget target{d.dir, true};
      auto got = target.path("a~/b./c");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), occupied(at));
    }
  }
}

TEST(CopyTarget, InspectPath) {
  Destination d;
  fs::create_directories(d / "dir");
  std::ofstream(d / "dir/file") << "x";
  fs::create_symlink("file", d / "dir/link");

  auto dir = inspectPath(d.dir, "dir", true);
  // Two levels of result: the outer one is an error, the inner one tells whether the object
  // exists. Absence is no error, as "dir/none" below shows.
  ASSERT_TRUE(dir && *dir);
  EXPECT_TRUE((*dir)->IsDir());
  auto absent = inspectPath(d.dir, "dir/none", false);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The last argument says whether a folder is expected, and a mismatch in either direction is
  // refused.
  EXPECT_EQ(inspectPath(d.dir, "dir", false).error().Text(), occupied("dir"));
  EXPECT_EQ(inspectPath(d.dir, "dir/file", true).error().Text(), occupied("dir/file"));
  EXPECT_EQ(inspectPath(d.dir, "dir/link", false).error().Text(), occupied("dir/link"));
  // A path below a plain file counts as occupied, not as absent, although nothing can exist there.
  EXPECT_EQ(inspectPath(d.dir, "dir/file/x", false).error().Text(), occupied("dir/file/x"));

  // Other failures keep their cause.
  auto tooLong = inspectPath(d.dir, "dir/" + std::string(300, 'n'), false);
  // A 300-byte name exceeds the system limit, so lstat itself fails. That must not be taken for a
  // missing file or an occupied path.
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Text().starts_with("не удалось проверить путь копии: lstat dir/nnn"))
      << tooLong.error().Text();
}

TEST(CopyTarget, VerifyPortableAcceptsOnlyTheExactNote) {
  const std::string note(kRestoreNote);
  std::string changed = note;
  // Flips one bit and keeps the length, so a comparison of sizes alone would let this note
  // through.
  changed[40] ^= 1;
  struct Case {
    std::string name;
    std::function<void(Destination&)> setup;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"exact", [&](Destination& d) { d.writeNote(note); }, ""},
      {"exact with files",
       [&](Destination& d) {
         d.writeNote(note);
         fs::create_directories(d / "Veltrin-Dotted-Names/files/x");
       },
       ""},
      {"one byte changed", [&](Destination& d) { d.writeNote(changed); }, kDamaged},
      {"byte-order mark", [&](Destination& d) { d.writeNote("\xEF\xBB\xBF" + note); }, kDamaged},
      {"one byte longer", [&](Destination& d) { d.writeNote(note + "\n"); }, kDamaged},
      {"one byte shorter", [&](Destination& d) { d.writeNote(note.substr(1)); }, kDamaged},
      {"note missing", [&](Destination& d) { fs::create_directories(d / "Veltrin-Dotted-Names"); }, kDamaged},
      {"folder missing", [&](Destination&) {}, kDamaged},
      {"folder a link",
       [&](Destination& d) {
         fs::create_directories(d.tmp / "elsewhere");
         std::ofstream(d.tmp / "elsewhere/RESTORE.txt", std::ios::binary) << note;
         // The link leads to a folder with a perfect note. It is refused all the same, because the
         // copy must not be led out of its destination.
         fs::create_directory_symlink(d.tmp / "elsewhere", d / "Veltrin-Dotted-Names");
       },
       occupied("Veltrin-Dotted-Names")},
      {"folder a file", [&](Destination& d) { std::ofstream(d / "Veltrin-Dotted-Names") << note; },
       occupied("Veltrin-Dotted-Names")},
      {"note a link",
       [&](Destination& d) {
         fs::create_directories(d / "Veltrin-Dotted-Names");
         std::ofstream(d / "note", std::ios::binary) << note;
         fs::create_symlink("../note", d / "Veltrin-Dotted-Names/RESTORE.txt");
       },
       occupied("Veltrin-Dotted-Names/RESTORE.txt")},
      {"note a FIFO",
       [&](Destination& d) {
         // Opening a FIFO for reading waits for a writer, so a check that opened the note before
         // looking at its type could hang here.
         fs::create_directories(d / "Veltrin-Dotted-Names");
         ::mkfifo((d / "Veltrin-Dotted-Names/RESTORE.txt").c_str(), 0600);
       },
       occupied("Veltrin-Dotted-Names/RESTORE.txt")},
      {"files a file",
       [&](Destination& d) {
         d.writeNote(note);
         std::ofstream(d / "Veltrin-Dotted-Names/files") << "x";
       },
       occupied("Veltrin-Dotted-Names/files")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Destination d;
    c.setup(d);
    copyTarget target{d.dir};
    auto got = target.verifyPortable();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // selectNames refuses the same folders, and prepare does not repair them.
    EXPECT_EQ(bool(target.selectNames()), c.error.empty() || c.name == "folder missing");
    // With no folder there is nothing to refuse, and prepare creates one. This call must come
    // last, since after it the "folder missing" case would no longer be missing its folder.
    EXPECT_EQ(bool(target.preparePortable()), c.error.empty() || c.name == "folder missing");
  }
}

TEST(CopyTarget, PreparePortableWritesTheNote) {
  Destination d;
  copyTarget target{d.dir, true};
  ASSERT_TRUE(target.preparePortable());
  // Folder and note are open to their owner alone.
  EXPECT_EQ(modeOf(d / "Veltrin-Dotted-Names"), 0700);
  EXPECT_EQ(modeOf(d / "Veltrin-Dotted-Names/RESTORE.txt"), 0600);
  EXPECT_EQ(TempDir::Read(d / "Veltrin-Dotted-Names/RESTORE.txt"), kRestoreNote);
  EXPECT_EQ(kRestoreNote.substr(0, 19), "Veltrin Harbrix v1\n");
  EXPECT_EQ(std::count(kRestoreNote.begin(), kRestoreNote.end(), '\n'), 8);
  // A later run finds and accepts it.
  EXPECT_TRUE(target.preparePortable());
  // A new target, not told of the portable mode, recognises the folder from the disk.
  EXPECT_TRUE(copyTarget{d.dir}.selectNames());
}

// Runs fn with the process limit `resource` lowered to `limit`.
template <typename Fn>
void withLimit(int resource, rlim_t limit, Fn&& fn) {
  // An ASSERT in here leaves only this helper, not the test that called it. The limit holds for
  // the whole process while fn runs, so callers just store the status inside and check it
  // afterwards.
  rlimit old{};
  ASSERT_EQ(::getrlimit(resource, &old), 0);
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  rlimit low = old;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(resource, &low), 0);
  fn();
  ASSERT_EQ(::setrlimit(resource, &old), 0);
}

TEST(CopyTarget, PreparePortableLeavesNothingWhenItFails) {
  {
    // No descriptor left to create RESTORE.txt with; the folder itself needs
    // none.
    Destination d;
    copyTarget target{d.dir, true};
    // dup returns the lowest free descriptor, so each number below it is in use. If it is 7, a
    // limit of 7 allows 0 to 6 and nothing new can be opened.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    Status got;
    withLimit(RLIMIT_NOFILE, static_cast<rlim_t>(lowest), [&] { got = target.preparePortable(); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().find("too many open files") != std::string::npos ||
                got.error().Text().find("Too many open files") != std::string::npos)
        << got.error().Text();
    EXPECT_FALSE(fs::exists(d / "Veltrin-Dotted-Names"));
  }
  {
    // The note cannot be written in full.
    Destination d;
    copyTarget target{d.dir, true};
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
    // preparePortable can handle.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    Status got;
    withLimit(RLIMIT_FSIZE, 100, [&] { got = target.preparePortable(); });
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(got);
    // The folder and the partly written note must both be gone, or a later run would find a
    // damaged folder and refuse it.
    EXPECT_FALSE(fs::exists(d / "Veltrin-Dotted-Names"));
  }
}

}  // namespace
}  // namespace veltrin::backup
