#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_suggestions.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;

// Days from today's local date, as YYYY-MM-DD.
std::string day(const Moment& now, int offset) { return now.Day().AddDays(offset).Format(); }

class DestroyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writePackage(dir / "set.zip", {});
    auto e = store.Import(dir / "set.zip");
    ASSERT_TRUE(e) << e.error().Text();
    id = e->ID;
    now = Moment::Now().Local();
  }
  void retainUntil(int offset) { ASSERT_TRUE(store.SetRetention(id, {day(now, offset), "Приказ о сроках"}, "a", now)); }
  DestroyRequest act(int offset, std::string number = "А-1") {
    return DestroyRequest{number, day(now, offset), "Истёк срок хранения", "12"};
  }
  bool lifecycleExists() { return fs::exists(dir / ("archive/lifecycle/" + id + ".json")); }

  TempDir dir;
  Store store{dir / "archive", ""};
  std::string id;
  Moment now;
};

TEST_F(DestroyTest, ActDateRules) {
  struct Case {
    int until;  // days from today; 99: no retention at all
    int act;
    std::string confirm;
    const char* error;  // nullptr: destroyed
  } cases[] = {
      {99, 0, "12", "назначьте срок хранения комплекта до оформления уничтожения"},
      {0, 0, "12", "уничтожение и дата акта допускаются после окончания срока хранения"},
      {-1, -1, "12", "уничтожение и дата акта допускаются после окончания срока хранения"},
      {-1, 1, "12", "дата акта должна быть не позднее сегодняшнего дня"},
      {-1, 0, "12 ", nullptr},
  };
  for (const Case& c : cases) {
    if (c.until != 99) retainUntil(c.until);
    DestroyRequest request = act(c.act);
    request.ConfirmNumber = c.confirm;
    auto r = store.Destroy(id, request, "Петров", now);
    if (c.error) {
      ASSERT_FALSE(r) << c.until << "/" << c.act;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_FALSE(lifecycleExists());
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Kind, "destroyed");
      EXPECT_EQ(r->RetainUntil, day(now, -1));
      EXPECT_EQ(r->EntryID, id);
      EXPECT_EQ(r->Actor, "Петров");
    }
  }
  EXPECT_FALSE(fs::exists(dir / ("archive/packages/" + id)));
  EXPECT_TRUE(store.List()->empty());
}

TEST_F(DestroyTest, RequestRules) {
  retainUntil(-1);
  struct Case {
    DestroyRequest request;
    const char* actor;
    const char* error;
  } cases[] = {
      {{"", day(now, 0), "b", "12"}, "a", "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", day(now, 0), std::string(501, 'b'), "12"}, "a",
       "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", day(now, 0), "b", ""}, "a", "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", day(now, 0), "b", "12"}, " ", "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", "2025-02-29", "b", "12"}, "a", "дата акта должна быть не позднее сегодняшнего дня"},
      {{"1", day(now, 0), "b", "l2"}, "a", "номер протокола для подтверждения не совпадает"},
  };
  for (const Case& c : cases) {
    auto r = store.Destroy(id, c.request, c.actor, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_FALSE(store.Destroy(id, act(0), "a", Moment()));
  EXPECT_FALSE(lifecycleExists());
}

TEST_F(DestroyTest, SameActAgainAnotherActRefusedAndNoWayBack) {
  retainUntil(-2);
  auto first = store.Destroy(id, act(-1), "a", now);
  ASSERT_TRUE(first) << first.error().Text();

  DestroyRequest again = act(-1);
  again.ActNumber = " А-1 ";
  auto repeated = store.Destroy(id, again, "b", now.Add(std::chrono::hours(1)));
  ASSERT_TRUE(repeated) << repeated.error().Text();
  EXPECT_EQ(repeated->At, first->At);
  EXPECT_EQ(repeated->Actor, "a");

  auto other = store.Destroy(id, act(-1, "А-2"), "a", now);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "по этой версии уже зарегистрирован другой акт уничтожения");

  auto reimport = store.Import(dir / "set.zip");
  ASSERT_FALSE(reimport);
  EXPECT_TRUE(errors::Is(reimport.error(), ErrDestroyed));
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());

  auto known = store.KnownRevisions();
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  EXPECT_TRUE((*known)[0].Destroyed);

  auto events = store.Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "destroyed");
  EXPECT_EQ((*events)[1].Kind, "import");
}

TEST_F(DestroyTest, PendingDestructionHidesTheSet) {
  retainUntil(-2);
  // Register the act by hand, as an interrupted Destroy leaves it.
  record rec;
  ASSERT_TRUE(readJSON(dir / ("archive/packages/" + id + "/entry.json"), rec));
  destruction d;
  d.Version = 1;
  d.Number = "12";
  d.Event = Event{.Kind = "destroy_pending", .Detail = "12, версия 1", .At = now.UTC(), .EntryID = id,
                  .Basis = "b", .Actor = "a", .ActNumber = "1", .ActDate = day(now, 0), .RetainUntil = day(now, -2)};
  d.Receipt = rec.ImportEvent;
  d.Retention = *store.Get(id)->Retention;
  ASSERT_TRUE(saveLifecycleJSON(dir / ("archive/lifecycle/" + id + ".json"), d));

  EXPECT_TRUE(store.List()->empty());
  EXPECT_TRUE(errors::Is(store.Get(id).error(), ErrDestroyed));
  EXPECT_TRUE(errors::Is(store.SetRetention(id, {"2030-01-01", "b"}, "a", now).error(), ErrDestroyed));
  EXPECT_TRUE(errors::Is(store.LockEntry(id).error(), ErrDestroyed));
  ASSERT_TRUE(store.ResumeDestructions());
  EXPECT_FALSE(fs::exists(dir / ("archive/packages/" + id)));
  EXPECT_EQ(readDestruction(dir / "archive", id)->Event.Kind, "destroyed");

  // A lifecycle file named in upper case fails its key check and the listing.
  fs::copy_file(dir / ("archive/lifecycle/" + id + ".json"),
                dir / ("archive/lifecycle/" + testing::upper(id) + ".json"));
  auto list = store.List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "некорректная запись об уничтожении комплекта \"" + id + "\"");
}

// Makes a folder read-only or writable again. Without privileges the mode
// does it; root ignores modes, so there the immutable attribute does (while
// it is set, nothing in the folder can be renamed, by root either).
bool setReadOnly(const std::string& path, bool on) {
  if (::geteuid() != 0) return ::chmod(path.c_str(), on ? 0500 : 0700) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(DestroyTest, UnwritablePackagesFolderLeavesThePendingRecordForResume) {
  retainUntil(-1);
  const std::string packages = dir / "archive/packages";
  if (!setReadOnly(packages, true)) GTEST_SKIP() << "the packages folder cannot be made read-only here";
  auto r = store.Destroy(id, act(0), "a", now);
  auto stillPending = store.List();
  auto resumedWhileLocked = store.ResumeDestructions();
  ASSERT_TRUE(setReadOnly(packages, false));

  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("подготовка комплекта к уничтожению: ")) << r.error().Text();
  ASSERT_TRUE(stillPending);
  EXPECT_TRUE(stillPending->empty());
  EXPECT_FALSE(resumedWhileLocked);
  EXPECT_EQ(readDestruction(dir / "archive", id)->Event.Kind, "destroy_pending");
  EXPECT_TRUE(fs::exists(packages + "/" + id));

  ASSERT_TRUE(store.ResumeDestructions());
  EXPECT_EQ(readDestruction(dir / "archive", id)->Event.Kind, "destroyed");
  EXPECT_FALSE(fs::exists(packages + "/" + id));
  EXPECT_TRUE(testing::namesStartingWith(packages, ".destroy-").empty());
}

TEST(DestroyKilled, EveryInterruptionEndsLiveOrDestroyedAfterResume) {
  TempDir dir;
  Store store{dir / "archive", ""};
  const Moment now = Moment::Now().Local();
  testing::PackageSpec spec;
  for (int i = 0; i < 40; ++i) spec.files.push_back({"docs/f" + std::to_string(i) + ".pdf", std::string(100, 'f'), "", ""});

  // How long one destruction takes here, to spread the kills over it.
  auto prepare = [&](int n) -> std::string {
    spec.number = "N" + std::to_string(n);
    testing::writePackage(dir / "set.zip", spec);
    auto e = store.Import(dir / "set.zip");
    EXPECT_TRUE(e);
    EXPECT_TRUE(store.SetRetention(e->ID, {now.Day().AddDays(-1).Format(), "b"}, "a", now));
    return e->ID;
  };
  auto request = [&](int n) { return DestroyRequest{"1", now.Day().Format(), "b", "N" + std::to_string(n)}; };
  std::string timed = prepare(0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store.Destroy(timed, request(0), "a", now));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 rng(12345);
  int live = 0, destroyed = 0;
  for (int n = 1; n <= 30; ++n) {
    const std::string id = prepare(n);
    std::uniform_int_distribution<long> delay(0, span.count() * 3 / 2 + 1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto r = store.Destroy(id, request(n), "a", now);
      ::_exit(r ? 0 : 1);
    }
    const long us = delay(rng);
    timespec ts{us / 1'000'000, (us % 1'000'000) * 1000};
    ::nanosleep(&ts, nullptr);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    ASSERT_TRUE(store.ResumeDestructions());
    const bool folder = fs::exists(dir / ("archive/packages/" + id)) ||
                        fs::exists(dir / ("archive/packages/.destroy-" + id));
    auto d = readDestruction(dir / "archive", id);
    if (d) {
      EXPECT_EQ(d->Event.Kind, "destroyed") << n;
      EXPECT_FALSE(folder) << n;
      ++destroyed;
    } else {
      EXPECT_TRUE(errors::Is(d.error(), errors::ErrNotExist)) << d.error().Text();
      EXPECT_TRUE(folder) << n;
      EXPECT_TRUE(store.Get(id)) << n;
      ++live;
    }
  }
  EXPECT_EQ(live + destroyed, 30);
  std::cerr << "interrupted destructions: " << live << " live, " << destroyed << " destroyed\n";
}

}  // namespace
}  // namespace veltrin::archive
