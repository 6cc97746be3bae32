#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_policy.hpp"
#include "archive/archive_retention.hpp"
#include "core/files.hpp"
#include "core/fault_loop.hpp"
#include "core/json.hpp"
#include "core/saved_mode.hpp"
#include "core/temp_dir.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::archive {
namespace {

using testing::PackageSpec;
using veltrin::testing::TempDir;
namespace fs = std::filesystem;

class ImportTest : public ::testing::Test {
 protected:
  std::string package(const PackageSpec& spec, const std::string& name = "set.zip") {
    testing::writePackage(dir / name, spec);
    return dir / name;
  }
  std::string setFolder(const std::string& id) { return dir / ("archive/packages/" + id); }

  TempDir dir;
  Store store{dir / "archive", dir.path()};
};

TEST_F(ImportTest, SamePackageTwiceGivesTheSameEntryAndWritesNothing) {
  const std::string source = package({});
  auto first = store.Import(source);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->ID, archiveID("12", 1, 0));
  EXPECT_EQ(first->FileCount, 1);
  auto entryJSON = TempDir::Read(setFolder(first->ID) + "/entry.json");

  auto second = store.Import(source);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*json::Marshal(*second), *json::Marshal(*first));
  EXPECT_EQ(TempDir::Read(setFolder(first->ID) + "/entry.json"), entryJSON);
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());

  // The same set under a policy that would drop its scan is still the same set.
  PackageSpec scanned;
  scanned.files = {{"protocol.pdf", "%PDF protocol", "scan", ""}, {"protocol.xml", "xml", "", ""}};
  scanned.number = "13";
  auto kept = store.Import(package(scanned, "scanned.zip"));
  ASSERT_TRUE(kept);
  Policy noScans;
  noScans.ArchiveProtocolScans = false;
  auto again = store.ImportWithPolicy(dir / "scanned.zip", noScans);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->FileCount, 2);
  EXPECT_EQ(*json::Marshal(*again), *json::Marshal(*kept));
}

// The store's folders are made and reached step by step from the folder
// opened before: a link another user put in the way is refused and nothing
// is written where it leads; a link of this user's own is followed.
TEST_F(ImportTest, FoldersAreNotReachedThroughAnotherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  constexpr uid_t kOther = 65534;
  const std::string source = package({});
  const std::string theirs = dir / "theirs";
  fs::create_directories(theirs);
  chown(theirs.c_str(), kOther, kOther);
  fs::create_directories(dir / "archive");
  const std::string packages = dir / "archive/packages";
  fs::create_symlink(theirs, packages);
  ASSERT_EQ(lchown(packages.c_str(), kOther, kOther), 0);
  auto refused = store.Import(source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::ErrnoOf(refused.error()), ENOTDIR) << refused.error().Text();
  EXPECT_TRUE(fs::is_empty(theirs));

  // The same link made by this user leads to a folder of its own.
  ASSERT_EQ(lchown(packages.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
  auto taken = store.Import(source);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_TRUE(fs::exists(theirs + "/" + taken->ID + "/entry.json"));
}

TEST_F(ImportTest, OutcomesForAnExistingRevision) {
  auto first = store.Import(package({}));
  ASSERT_TRUE(first);

  PackageSpec other;
  other.files = {{"protocol.pdf", "another protocol", "", ""}};
  auto changed = store.Import(package(other, "other.zip"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "комплект 12, версия 1 уже принят с другим содержимым");

  testing::writeFile(setFolder(first->ID) + "/package.zip", "altered");
  auto altered = store.Import(dir / "set.zip");
  ASSERT_FALSE(altered);
  EXPECT_EQ(altered.error().Text(), "контрольная сумма принятого комплекта не совпадает");

  ASSERT_EQ(::unlink((setFolder(first->ID) + "/package.zip").c_str()), 0);
  auto missing = store.Import(dir / "set.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("проверка принятого комплекта: "));
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());
}

TEST_F(ImportTest, RefusesWhatIsNotAPackageFile) {
  auto gone = store.Import(dir / "missing.zip");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("копирование комплекта: "));
  EXPECT_TRUE(errors::Is(gone.error(), errors::ErrNotExist));

  fs::create_directory(dir / "folder.zip");
  auto folder = store.Import(dir / "folder.zip");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "копирование комплекта: комплект должен быть обычным файлом");

  // A FIFO is refused without blocking on it; a link is not followed.
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  auto fifo = store.Import(dir / "fifo.zip");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "копирование комплекта: комплект должен быть обычным файлом");
  ASSERT_EQ(::symlink(package({}).c_str(), (dir / "link.zip").c_str()), 0);
  auto link = store.Import(dir / "link.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(),
            "копирование комплекта: open " + (dir / "link.zip") + ": too many levels of symbolic links");

  // One byte over 1 GiB, as a sparse file: refused before anything is copied.
  {
    auto f = files::CreateExclusive(dir / "huge.zip");
    ASSERT_TRUE(f);
    ASSERT_EQ(::ftruncate(f->fd(), (1ll << 30) + 1), 0);
  }
  auto huge = store.Import(dir / "huge.zip");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "копирование комплекта: размер ZIP превышает 1 ГиБ");
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());
}

TEST_F(ImportTest, ListingKnownRevisionsAndJournal) {
  PackageSpec a, b;
  b.number = "13";
  b.sourceId = 125;
  auto first = store.Import(package(a, "a.zip"));
  auto second = store.Import(package(b, "b.zip"));
  ASSERT_TRUE(first && second);

  auto list = store.List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second->ID);  // newest first
  EXPECT_EQ((*list)[1].ID, first->ID);

  auto events = store.Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Detail, "13, версия 1");
  EXPECT_EQ((*events)[1].Kind, "import");

  // A deleted package file: still listed, known as unavailable.
  ASSERT_EQ(::unlink((setFolder(first->ID) + "/package.zip").c_str()), 0);
  EXPECT_EQ(store.List()->size(), 2u);
  auto known = store.KnownRevisions();
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 2u);
  EXPECT_FALSE((*known)[0].PackageUnavailable);
  EXPECT_TRUE((*known)[1].PackageUnavailable);
  EXPECT_EQ((*known)[1].Number, "12");

  auto got = store.Get(second->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SourceID, 125);
  EXPECT_EQ(store.Get(std::string(64, 'A')).error().Text(), "некорректный идентификатор комплекта");
}

// A listing long enough to be read by several threads: newest import first
// (equal times by id), its JSON text the one of the list, and of damaged
// folders the first by name fails it.
TEST_F(ImportTest, LongListingsKeepTheirOrderTextAndFirstFailure) {
  for (int i = 0; i < 300; ++i) {
    PackageSpec spec;
    spec.number = std::to_string(1000 + i);
    spec.fields = {{"client", "Заявитель <" + std::to_string(i) + ">"}};  // escaped as the page gets it
    ASSERT_TRUE(store.Import(package(spec, "set.zip")));
  }
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 300u);
  for (size_t i = 1; i < list->size(); ++i) {
    const Entry& a = (*list)[i - 1];
    const Entry& b = (*list)[i];
    EXPECT_TRUE(a.ImportedAt > b.ImportedAt || (a.ImportedAt == b.ImportedAt && a.ID < b.ID)) << i;
  }
  auto text = store.ListJSON();
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, *json::Marshal(*list));

  // Folders under sets' names that hold no record (an empty one holds no
  // set at all and is left out).
  for (char c : {'c', 'a', 'e'}) {
    fs::create_directory(dir / ("archive/packages/" + std::string(64, c)));
    testing::writeFile(dir / ("archive/packages/" + std::string(64, c) + "/package.zip"), "");
  }
  for (const auto& failed : {store.List().error().Text(), store.ListJSON().error().Text()}) {
    EXPECT_NE(failed.find(std::string(64, 'a')), std::string::npos) << failed;
  }
}

TEST_F(ImportTest, JournalFilesAreCheckedByName) {
  ASSERT_TRUE(store.Import(package({})));
  fs::create_directories(dir / "archive/events/event-x.json");  // a folder: ignored
  testing::writeFile(dir / "archive/events/event-x.txt", "not json");
  Event exported{.Kind = "export", .Detail = "12, версия 1", .At = *Moment::Parse("2030-01-01T00:00:00Z")};
  ASSERT_TRUE(saveIssueEvent(dir / "archive/events", "event-export-1.json", exported));
  auto events = store.Events();
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "export");

  ASSERT_TRUE(saveIssueEvent(dir / "archive/events", "event-issue-1.json", exported));
  auto bad = store.Events();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "некорректная запись журнала \"event-issue-1.json\"");
}

TEST_F(ImportTest, DamagedFoldersFailTheWholeListing) {
  auto entry = store.Import(package({}));
  ASSERT_TRUE(entry);
  const std::string bare = dir / ("archive/packages/" + std::string(64, 'a'));
  // An empty folder under a set's name holds no set: left out.
  fs::create_directory(bare);
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
  // One holding anything but its record is a damaged set.
  testing::writeFile(bare + "/package.zip", "");
  list = store.List();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("чтение карточки архивного комплекта: ")) << list.error().Text();
  EXPECT_FALSE(store.KnownRevisions());
  EXPECT_FALSE(store.Events());
  fs::remove_all(bare);

  fs::create_directory(dir / ("archive/packages/" + std::string(64, 'B')));
  EXPECT_EQ(store.List().error().Text(), "некорректный идентификатор комплекта");
  fs::remove(dir / ("archive/packages/" + std::string(64, 'B')));

  // Transient names and other names are never taken for sets.
  fs::create_directory(dir / "archive/packages/.import-1");
  fs::create_directory(dir / "archive/packages/notes");
  EXPECT_EQ(store.List()->size(), 1u);

  testing::writeFile(setFolder(entry->ID) + "/retention.json", "{\"until\":\"2025-02-29\"}");
  EXPECT_EQ(store.List().error().Text(), "некорректный срок хранения комплекта \"" + entry->ID + "\"");

  // A record file is read only up to 16 MiB.
  fs::resize_file(setFolder(entry->ID) + "/retention.json", (16u << 20) + 1);
  auto huge = store.List();
  ASSERT_FALSE(huge);
  EXPECT_TRUE(errors::Is(huge.error(), files::ErrTooLarge)) << huge.error().Text();
}

// One damaged set among many keeps the listing whole or nothing, and what
// people are shown names that set's folder and what to do, whatever part
// of it is damaged; the listing comes back once the folder is restored.
TEST_F(ImportTest, ADamagedSetNamesItsFolderAndTheRemedy) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    PackageSpec spec;
    spec.number = std::to_string(500 + i);
    auto e = store.Import(package(spec, "set.zip"));
    ASSERT_TRUE(e) << e.error().Text();
    ids.push_back(e->ID);
  }
  std::sort(ids.begin(), ids.end());
  const std::string id = ids[17];
  const std::string folder = setFolder(id);
  const std::string entry = TempDir::Read(folder + "/entry.json");
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"record not JSON", [&] { testing::writeFile(folder + "/entry.json", "{\"entry\":"); }},
      {"record of no set", [&] { testing::writeFile(folder + "/entry.json", "{}"); }},
      {"record missing", [&] { fs::remove(folder + "/entry.json"); }},
      {"record a folder",
       [&] {
         fs::remove(folder + "/entry.json");
         fs::create_directory(folder + "/entry.json");
       }},
      {"record too large", [&] { fs::resize_file(folder + "/entry.json", (16u << 20) + 1); }},
      {"retention damaged", [&] { testing::writeFile(folder + "/retention.json", "{\"until\":\"2025-02-29\"}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    for (const Error& err : {store.List().error(), store.ListJSON().error()}) {
      const std::string shown = errors::UserText(err);
      EXPECT_TRUE(shown.starts_with("комплект в папке \"" + folder + "\" повреждён: ")) << shown;
      EXPECT_TRUE(
          shown.ends_with(". Восстановите эту папку из резервной копии архива: пока комплект повреждён, "
                          "журнал протоколов не открывается."))
          << shown;
    }
    std::error_code ec;
    fs::remove_all(folder + "/entry.json", ec);
    fs::remove(folder + "/retention.json", ec);
    testing::writeFile(folder + "/entry.json", entry);
    auto list = store.List();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), 40u);
  }
}

TEST_F(ImportTest, TwoProcessesImportingAtOnceMakeOneSet) {
  const std::string source = package({});
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto e = store.Import(source);
      ::_exit(e && e->ID == archiveID("12", 1, 0) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "one of four imports at once"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());
}

// An import failing or interrupted at each of its durable steps in turn
// leaves the archive without the set or with the whole set, and importing
// again completes it; a failure leaves no private folder behind.
TEST_F(ImportTest, EveryStepLeavesNoSetOrTheWholeSet) {
  const std::string source = package({});
  const std::string root = dir / "archive";
  auto fresh = [&] { fs::remove_all(root); };
  auto import = [&] { return store.Import(source).has_value(); };
  const std::string id = archiveID("12", 1, 0);

  int without = 0, with = 0;
  ::veltrin::testing::StepThroughFaults(fresh, import, [&](const ::veltrin::testing::FaultRun& run) {
    if (!run.killed) {
      EXPECT_TRUE(testing::namesStartingWith(root, ".import-").empty());
    }
    auto list = store.List();
    ASSERT_TRUE(list) << list.error().Text();
    ASSERT_LE(list->size(), 1u);
    if (list->empty()) {
      EXPECT_FALSE(run.succeeded);
      ++without;
    } else {
      EXPECT_EQ(list->front().ID, id);
      auto rec = readRecord(root + "/packages", id);
      ASSERT_TRUE(rec);
      auto hash = readPackageHash(setFolder(id) + "/package.zip");
      ASSERT_TRUE(hash);
      EXPECT_EQ(*hash, rec->PackageHash) << "the published package is whole";
      // The set's folder holds the package the archive wrote and its record.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(setFolder(id))) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"entry.json", "package.zip"}));
      ++with;
    }
    auto again = store.Import(source);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->ID, id);
    EXPECT_EQ(store.List()->size(), 1u);
    // The next pull's clean-up removes what a killed import left.
    removeImportLeftovers(store);
    EXPECT_TRUE(testing::namesStartingWith(root, ".import-").empty());
  });
  EXPECT_GT(without, 0);
  EXPECT_GT(with, 0);
}

// The import time comes from the clock, so a period counted from the import
// can be checked on a fixed day: one year from 29 February ends on the 28th.
TEST_F(ImportTest, PeriodFromTheImportDayAtAFixedInstant) {
  const Moment at = *Moment::Parse("2024-02-29T12:00:00Z");
  ScopedClock clock(at);
  Policy policy = DefaultPolicy();
  policy.RetentionAmount = 1;
  policy.RetentionUnit = "years";
  policy.RetentionStart = "archived";
  auto e = store.ImportWithPolicy(package({}), policy);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->ImportedAt, at);
  ASSERT_TRUE(e->Retention);
  EXPECT_EQ(e->Retention->Until, "2025-02-28");
}

TEST_F(ImportTest, ExportDestinationMustLieOutsideTheArchive) {
  ASSERT_TRUE(store.Import(package({})));
  EXPECT_EQ(exportPath(dir.path(), " ").error().Text(), "не указан путь сохранения комплекта");
  EXPECT_TRUE(errors::Is(exportPath(dir.path(), dir / "nowhere/a.zip").error(), errors::ErrNotExist));

  TempDir outside;
  auto ok = exportPath(dir.path(), outside / "a.zip");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, fs::canonical(outside.path()).string() + "/a.zip");

  // A link from outside into a subfolder of the archive folder.
  fs::create_directory_symlink(dir / "archive/packages", outside / "link");
  auto inside = exportPath(dir.path(), outside / "link/a.zip");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().Text(), "файл выдачи должен находиться вне каталога архива");
}

TEST_F(ImportTest, PublishingNeverReplacesAFile) {
  TempDir outside;
  testing::writeFile(outside / "staged", "issued bytes");
  testing::writeFile(outside / "taken.zip", "someone else's");
  auto [mayExist, status] = publishExport(outside / "staged", outside / "taken.zip");
  EXPECT_FALSE(mayExist);
  ASSERT_FALSE(status);
  EXPECT_TRUE(errors::Is(status.error(), errors::ErrExist));
  EXPECT_EQ(TempDir::Read(outside / "taken.zip"), "someone else's");

  auto [published, ok] = publishExport(outside / "staged", outside / "new.zip");
  EXPECT_TRUE(published);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TempDir::Read(outside / "new.zip"), "issued bytes");
}

TEST_F(ImportTest, PublishingAcrossFileSystemsCopies) {
  const std::string staged = "/dev/shm/veltrin-archive-test-" + std::to_string(::getpid());
  testing::writeFile(staged, "issued bytes");
  struct stat a {
  }, b{};
  if (::stat(staged.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    ::unlink(staged.c_str());
    GTEST_SKIP() << "no second file system to publish across";
  }
  auto [published, ok] = publishExport(staged, dir / "copied.zip");
  auto [again, taken] = publishExport(staged, dir / "copied.zip");
  ::unlink(staged.c_str());
  EXPECT_TRUE(published);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TempDir::Read(dir / "copied.zip"), "issued bytes");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copied.zip").c_str(), &st), 0);
  // Copied as any saved file is: with the user's umask.
  EXPECT_EQ(st.st_mode & 0777, files::SavedFileMode());
  EXPECT_FALSE(again);
  EXPECT_TRUE(errors::Is(taken.error(), errors::ErrExist));
}

TEST_F(ImportTest, StagingAHandOut) {
  auto entry = store.Import(package({}));
  ASSERT_TRUE(entry);
  TempDir outside;
  auto staged = store.stageExport(entry->ID, outside / "issued.zip", std::nullopt);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_TRUE(fs::path(staged->source).filename().string().starts_with(".veltrin-export-"));
  EXPECT_EQ(staged->entry.ID, entry->ID);
  EXPECT_EQ(staged->directory, dir / "archive/events");
  EXPECT_FALSE(staged->documents);
  auto [published, ok] = publishExport(staged->source, staged->destination);
  EXPECT_TRUE(published && ok);
  // The set as the archive keeps it: written by the archive, not as received.
  EXPECT_EQ(TempDir::Read(outside / "issued.zip"),
            TempDir::Read(dir / ("archive/packages/" + entry->ID + "/package.zip")));
  EXPECT_NE(TempDir::Read(outside / "issued.zip"), TempDir::Read(dir / "set.zip"));
  fs::remove(staged->source);

  auto refused = store.stageExport(entry->ID, outside / "other.zip", std::vector<std::string>{"act"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "чтение архивного комплекта: в комплекте нет выбранных документов для выдачи");
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-export-").empty());
}

// The import keeps the received copy and the package it writes side by
// side: with room for one copy only, it is refused before a byte is written,
// in words that name the archive folder and the room needed; with room for
// both it passes.
TEST(ImportRoom, BothCopiesMustFitBeforeAnythingIsWritten) {
  TempDir dir;
  PackageSpec spec;
  std::string scan(5 << 20, '\0');
  std::mt19937_64 noise(11);  // does not compress
  for (char& c : scan) c = static_cast<char>(noise());
  spec.files = {{"protocol.pdf", "%PDF protocol", "", ""}, {"scan.pdf", scan, "scan", ""}};
  testing::writePackage(dir / "set.zip", spec);

  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string mnt = dir / "disk";
  fs::create_directories(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const Store store{mnt + "/archive/server", ""};
  auto refused = store.Import(dir / "set.zip");
  ASSERT_FALSE(refused);
  const std::string said = "на диске не хватает места для \"" + mnt +
                           "/archive\": чтобы принять комплект, нужно 11 МиБ свободного места, а свободно 8 МиБ";
  EXPECT_EQ(refused.error().Text(), said);
  EXPECT_EQ(errors::UserText(refused.error()), said + ". Освободите место на диске или выберите другую папку.");
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
  EXPECT_EQ(st.f_bavail, st.f_blocks);  // nothing was written
  EXPECT_TRUE(fs::is_empty(mnt + "/archive/server/packages"));

  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=11m"), 0) << std::strerror(errno);
  auto imported = store.Import(dir / "set.zip");
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->FileCount, 2);
}

}  // namespace
}  // namespace veltrin::archive
