/*
 * Follows a stored set from the end of its retention to its registered destruction, with the
 * refusals, repeats and interruptions on the way. Destroy first writes a lifecycle record of kind
 * destroy_pending, then removes the set's folder, and the record ends as destroyed. From the
 * pending record on, the store treats the set as gone, and ResumeDestructions finishes what was
 * left pending. Tests on the DestroyTest fixture work on one set already in the store; the fault
 * test builds its own store and imports the set afresh for its runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_suggestions.hpp"
#include "core/fault_loop.hpp"
#include "core/temp_dir.hpp"
#include "fakes/read_only_folder.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;

// Days from today's local date, as YYYY-MM-DD.
std::string day(const Moment& now, int offset) { return now.Day().AddDays(offset).Format(); }

// Adds a moment taken once in SetUp to the store, folder and set id of the base fixture. Offsets
// in a test are thus counted from one date even if midnight passes while it runs.
class DestroyTest : public testing::StoredSetTest {
 protected:
  void SetUp() override {
    StoredSetTest::SetUp();
    // Local time is needed because Day() is used as the user's calendar date, which near midnight
    // can differ from the UTC date.
    now = Moment::Now().Local();
  }
  // A failed ASSERT here returns from this helper and not from the test, which goes on with the
  // failure recorded.
  void retainUntil(int offset) { ASSERT_TRUE(store.SetRetention(id, {day(now, offset), "Приказ о сроках"}, "a", now)); }
  // "12" is the protocol number of the fixture's set and has to be repeated as confirmation; a
  // test that wants a mismatch replaces it.
  DestroyRequest act(int offset, std::string number = "А-1") {
    return DestroyRequest{number, day(now, offset), "Истёк срок хранения", "12"};
  }
  // The lifecycle record is the sign that an act was registered, so a refused request must leave
  // none.
  bool lifecycleExists() { return fs::exists(dir / ("archive/lifecycle/" + id + ".json")); }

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
  // The rows share one set, so their order matters: the row without retention must come before any
  // term is assigned, and the row that destroys the set must be last. A term ending today does not
  // yet allow destruction today, while one that ended yesterday allows an act dated today but not
  // yesterday. The last row also shows that a trailing space in the confirmation is ignored.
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
      // The record keeps the term that was in force, here the one assigned by the last row, and
      // not the date of the act.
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
      {{"1", day(now, 0), std::string(501, 'b'), "12"},
       "a",
       "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", day(now, 0), "b", ""}, "a", "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", day(now, 0), "b", "12"}, " ", "укажите номер акта, основание и номер протокола для подтверждения"},
      {{"1", "2025-02-29", "b", "12"}, "a", "дата акта должна быть не позднее сегодняшнего дня"},
      {{"1", day(now, 0), "b", "l2"}, "a", "номер протокола для подтверждения не совпадает"},
  };
  // Each row breaks one rule, and the set must survive them all for the next row to mean anything.
  // A basis of 501 characters and a blank actor get the same message as an empty field. 2025-02-29
  // does not exist, 2025 not being a leap year, and is answered as a bad act date. "l2" begins
  // with a letter instead of the digit one.
  for (const Case& c : cases) {
    auto r = store.Destroy(id, c.request, c.actor, now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The request itself is good here; the zero moment given as the current time is what makes it
  // fail.
  EXPECT_FALSE(store.Destroy(id, act(0), "a", Moment()));
  EXPECT_FALSE(lifecycleExists());
}

TEST_F(DestroyTest, SameActAgainAnotherActRefusedAndNoWayBack) {
  // With a term that ended two days ago, yesterday is already a permitted act date.
  retainUntil(-2);
  auto first = store.Destroy(id, act(-1), "a", now);
  ASSERT_TRUE(first) << first.error().Text();

  DestroyRequest again = act(-1);
  again.ActNumber = " А-1 ";
  // The same act, its number differing just in outer spaces, succeeds again and gives back the
  // first record: the time and actor stay those of the first call, although this one comes an hour
  // later from "b".
  auto repeated = store.Destroy(id, again, "b", now.Add(std::chrono::hours(1)));
  ASSERT_TRUE(repeated) << repeated.error().Text();
  EXPECT_EQ(repeated->At, first->At);
  EXPECT_EQ(repeated->Actor, "a");

  auto other = store.Destroy(id, act(-1, "А-2"), "a", now);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "по этой версии уже зарегистрирован другой акт уничтожения");

  // The id stays taken after destruction, so the very file the set came from cannot bring it back.
  // The refusal must also clear away its own ".import-" folder.
  auto reimport = store.Import(dir / "set.zip");
  ASSERT_FALSE(reimport);
  EXPECT_TRUE(errors::Is(reimport.error(), ErrDestroyed));
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".import-").empty());

  // The revision is still known, marked as destroyed, although the set no longer appears in the
  // list.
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

// An issue prepared while the set's destruction waits for its lock (or
// before it) can no longer be confirmed or cancelled once the set is gone:
// the destruction closes it as cancelled, naming the act and its date as
// the journal shows dates, and the journal shows that; an issue already
// delivered stays delivered.
TEST_F(DestroyTest, TheSetsOpenIssueIsClosedByItsDestruction) {
  fs::create_directories(dir / "out");
  auto open = store.PrepareIssue(id, dir / "out/open.zip", {"Получатель", "Запрос"}, "Иванов");
  ASSERT_TRUE(open) << open.error().Text();
  auto delivered = store.PrepareIssue(id, dir / "out/delivered.zip", {"Получатель", "Запрос"}, "Иванов");
  ASSERT_TRUE(delivered) << delivered.error().Text();
  // This issue must be confirmed before the destruction; it is the one that has to keep its
  // delivered state.
  ASSERT_TRUE(store.ConfirmIssue(delivered->IssueID, "Иванов"));
  retainUntil(-2);
  ASSERT_TRUE(store.Destroy(id, act(-1), "Петров", now));

  const std::string actDay = day(now, -1);
  // Turns YYYY-MM-DD into DD.MM.YYYY by position: from "2025-03-07" the pieces are "07", "03" and
  // "2025", giving "07.03.2025".
  const std::string reason = "комплект уничтожен по акту № А-1 от " + actDay.substr(8, 2) + "." + actDay.substr(5, 2) +
                             "." + actDay.substr(0, 4);
  auto events = store.Events();
  ASSERT_TRUE(events) << events.error().Text();
  std::map<std::string, std::vector<std::string>> kinds;  // issue id -> kinds, newest first
  for (const Event& e : *events) {
    // Events without an issue id do not belong to an issue and are left out of the grouping.
    if (e.IssueID.empty()) continue;
    kinds[e.IssueID].push_back(e.Kind);
    if (e.Kind == "issue_cancelled") {
      EXPECT_EQ(e.IssueID, open->IssueID);
      EXPECT_EQ(e.CloseBasis, reason);
      EXPECT_EQ(e.Actor, "Петров");
      EXPECT_EQ(e.Recipient, "Получатель");
    }
  }
  // The checks inside the loop run only if a cancellation is met; this comparison proves that
  // there was exactly one, and that the open issue has no other closing event.
  EXPECT_EQ(kinds[open->IssueID], (std::vector<std::string>{"issue_cancelled", "issue_prepared"}));
  EXPECT_EQ(kinds[delivered->IssueID], (std::vector<std::string>{"issue_delivered", "issue_prepared"}));
  EXPECT_TRUE(fs::exists(dir / "out/open.zip")) << "the issued file stays where it was handed out";
}

TEST_F(DestroyTest, PendingDestructionHidesTheSet) {
  retainUntil(-2);
  // Register the act by hand, as an interrupted Destroy leaves it.
  record rec;
  ASSERT_TRUE(readJSON(dir / ("archive/packages/" + id + "/entry.json"), rec));
  destruction d;
  d.Version = 1;
  d.Number = "12";
  d.Event = Event{.Kind = "destroy_pending",
                  .Detail = "12, версия 1",
                  .At = now.UTC(),
                  .EntryID = id,
                  .Basis = "b",
                  .Actor = "a",
                  .ActNumber = "1",
                  .ActDate = day(now, 0),
                  .RetainUntil = day(now, -2)};
  d.Receipt = rec.ImportEvent;
  // The retention has to be read before the record is saved: afterwards Get answers ErrDestroyed
  // and there would be no value to dereference.
  d.Retention = *store.Get(id)->Retention;
  ASSERT_TRUE(saveLifecycleJSON(dir / ("archive/lifecycle/" + id + ".json"), d));

  // The package folder is still in place at this point; the pending record alone hides the set and
  // blocks new retention and locking.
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
  // One bad record fails the whole listing instead of being skipped.
  auto list = store.List();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "некорректная запись об уничтожении комплекта \"" + id + "\"");
}

TEST_F(DestroyTest, UnwritablePackagesFolderLeavesThePendingRecordForResume) {
  retainUntil(-1);
  const std::string packages = dir / "archive/packages";
  if (!fakes::SetReadOnly(packages, true)) GTEST_SKIP() << "the packages folder cannot be made read-only here";
  // The results are gathered first and judged after the folder is writable again. An ASSERT that
  // failed in between would leave the test with the folder still read-only.
  auto r = store.Destroy(id, act(0), "a", now);
  auto stillPending = store.List();
  auto resumedWhileLocked = store.ResumeDestructions();
  ASSERT_TRUE(fakes::SetReadOnly(packages, false));

  ASSERT_FALSE(r);
  // The failure comes after the act was registered, which is why the set is already hidden while
  // its folder still exists.
  EXPECT_TRUE(r.error().Text().starts_with("подготовка комплекта к уничтожению: ")) << r.error().Text();
  ASSERT_TRUE(stillPending);
  EXPECT_TRUE(stillPending->empty());
  // Resuming under the same obstacle fails too and must leave the record pending, so that a later
  // attempt can still finish.
  EXPECT_FALSE(resumedWhileLocked);
  EXPECT_EQ(readDestruction(dir / "archive", id)->Event.Kind, "destroy_pending");
  EXPECT_TRUE(fs::exists(packages + "/" + id));

  ASSERT_TRUE(store.ResumeDestructions());
  EXPECT_EQ(readDestruction(dir / "archive", id)->Event.Kind, "destroyed");
  EXPECT_FALSE(fs::exists(packages + "/" + id));
  EXPECT_TRUE(testing::namesStartingWith(packages, ".destroy-").empty());
}

// Destruction failing or interrupted at each of its durable steps in turn:
// after ResumeDestructions the set is either live and whole or destroyed and
// gone, and a failure never leaves a transient file behind.
TEST(DestroyFaults, EveryStepEndsLiveOrDestroyedAfterResume) {
  TempDir dir;
  const std::string root = dir / "archive";
  Store store{root, ""};
  const Moment now = Moment::Now().Local();
  testing::PackageSpec spec;
  for (int i = 0; i < 3; ++i) spec.files.push_back({"docs/f" + std::to_string(i) + ".pdf", "data", "", ""});
  testing::writePackage(dir / "set.zip", spec);
  std::string id, issueId;
  // Starts a run from nothing. The whole archive folder has to go, because a set destroyed in the
  // previous run could not be imported again; the issued file lies outside that folder and is
  // removed separately.
  auto fresh = [&] {
    fs::remove_all(root);
    fs::remove(dir / "issued.zip");
    auto e = store.Import(dir / "set.zip");
    ASSERT_TRUE(e) << e.error().Text();
    ASSERT_TRUE(store.SetRetention(e->ID, {now.Day().AddDays(-1).Format(), "b"}, "a", now));
    id = e->ID;
    // An issue of the set left open.
    auto issued = store.PrepareIssue(id, dir / "issued.zip", {"Получатель", "Запрос"}, "Иванов");
    ASSERT_TRUE(issued) << issued.error().Text();
    issueId = issued->IssueID;
  };
  auto destroy = [&] { return store.Destroy(id, {"1", now.Day().Format(), "b", "12"}, "a", now).has_value(); };

  int live = 0, destroyed = 0;
  ::veltrin::testing::StepThroughFaults(fresh, destroy, [&](const ::veltrin::testing::FaultRun& run) {
    // Taken before resuming, to see what the interrupted call itself left behind. A record found
    // here must lead to the destroyed outcome below.
    const bool registered = fs::exists(root + "/lifecycle/" + id + ".json");
    // A killed run had no chance to clean up after itself, so a leftover ".lifecycle-" file is
    // tolerated there and nowhere else.
    if (!run.killed) {
      EXPECT_FALSE(run.succeeded && !registered);
      EXPECT_TRUE(testing::namesStartingWith(root + "/lifecycle", ".lifecycle-").empty());
    }
    auto resumed = store.ResumeDestructions();
    ASSERT_TRUE(resumed) << resumed.error().Text();
    const bool folder = fs::exists(root + "/packages/" + id);
    EXPECT_TRUE(testing::namesStartingWith(root + "/packages", ".destroy-").empty());
    auto d = readDestruction(root, id);
    // The open issue is closed exactly when the set is destroyed.
    Event closing;
    // A cancellation is stored under the delivery event's name, the same one a confirmed delivery
    // would take, so reading this file tells whether the issue was closed.
    const bool closed = readJSON(root + "/events/" + deliveryEventName(issueId), closing).has_value();
    EXPECT_EQ(closed, d.has_value());
    if (closed) {
      EXPECT_EQ(closing.Kind, "issue_cancelled");
      EXPECT_TRUE(closing.CloseBasis.starts_with("комплект уничтожен по акту № 1 от ")) << closing.CloseBasis;
    }
    if (d) {
      EXPECT_EQ(d->Event.Kind, "destroyed");
      EXPECT_FALSE(folder);
      auto list = store.List();
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
      ++destroyed;
    } else {
      // The record must be absent, not merely unreadable: a damaged one would give another error
      // and must not pass for a live set.
      EXPECT_TRUE(errors::Is(d.error(), errors::ErrNotExist)) << d.error().Text();
      EXPECT_FALSE(registered);
      EXPECT_TRUE(folder);
      EXPECT_TRUE(store.Get(id));
      EXPECT_TRUE(fs::exists(root + "/packages/" + id + "/package.zip"));
      ++live;
    }
  });
  // Both outcomes must have occurred; otherwise the faults would have covered just one side of the
  // registration, or no step at all.
  EXPECT_GT(live, 0);
  EXPECT_GT(destroyed, 0);
}

}  // namespace
}  // namespace veltrin::archive
