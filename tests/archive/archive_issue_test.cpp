/*
 * Checks the issue of a stored set to a recipient: PrepareIssue writes a copy outside the archive
 * and a record under the events folder, and ConfirmIssue or CancelIssue closes the issue with a
 * second record. The first record is pending while the file is being made and prepared once it is
 * in place, so a test can tell from the folder how far an interrupted issue got. Faults are
 * injected at counted durable steps or through replaceable link and remove functions; both
 * settings outlast a single call, so they have to be put back before unrelated work.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "core/fault_loop.hpp"
#include "core/files_fault.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
namespace fs = std::filesystem;
namespace fault = files::fault;

// The base fixture supplies a store with one imported set, named by `id`. Issued files go to
// `outside`, a temporary folder of its own, because a destination within the export boundary is
// refused.
class IssueTest : public testing::StoredSetTest {
 protected:
  void SetUp() override {
    // The boundary is the whole temporary folder, which holds the source package as well as the
    // archive.
    store.ExportBoundary = dir.path();
    StoredSetTest::SetUp();
  }
  // The seams outlive the fixture, so a link or remove function replaced by one test would
  // otherwise act in the next. TearDown runs after a failed assertion too.
  void TearDown() override { exportSeams() = {}; }

  // The empty third field of the request asks for the whole set; an empty list of kinds is
  // something else and is refused. The spaces around the default actor are deliberate, as the
  // record must keep them.
  Result<IssueResult> prepare(const std::string& name = "issued.zip",
                              IssueRequest request = {"Получатель", "Письмо", {}}, std::string actor = " Петров ") {
    return store.PrepareIssue(id, outside / name, request, actor);
  }
  std::string events() { return dir / "archive/events"; }
  // Closing records start with `event-delivery-` and are not counted here. A missing events folder
  // gives an empty list, so this also works after a test has removed the folder.
  std::vector<std::string> issueRecords() { return testing::namesStartingWith(events(), "event-issue-"); }
  // Gives nothing when the file cannot be read as an event. Callers that dereference the result
  // directly count on the record being there.
  std::optional<Event> readEvent(const std::string& path) {
    Event e;
    if (!readJSON(path, e)) return std::nullopt;
    return e;
  }
  // An issue keeps one file name for its first record, whether that record is pending or prepared;
  // the kind inside tells the two apart.
  std::string pendingOf(const std::string& issueId) { return events() + "/" + issueEventName(issueId); }
  // Turns a prepared issue back into a pending one.
  void makePending(const std::string& issueId) {
    // A failed ASSERT here ends this helper but not the test that called it.
    auto e = readEvent(pendingOf(issueId));
    ASSERT_TRUE(e);
    e->Kind = "issue_pending";
    ASSERT_TRUE(saveIssueEvent(events(), issueEventName(issueId), *e));
  }
  void destroySet() {
    // One moment serves for both dates and both calls, so midnight passing in between cannot shift
    // them. With today the 10th, the retention period ends on the 8th and the act is dated the
    // 9th: after the period's end and not in the future.
    const Moment now = Moment::Now().Local();
    auto day = [&](int offset) { return now.Day().AddDays(offset).Format(); };
    ASSERT_TRUE(store.SetRetention(id, {day(-2), "Приказ"}, "a", now));
    auto d = store.Destroy(id, DestroyRequest{"А-1", day(-1), "Истёк срок хранения", "12"}, "a", now);
    ASSERT_TRUE(d) << d.error().Text();
  }

  TempDir outside;
};

TEST_F(IssueTest, PreparedIssueRecordsTheWholeSet) {
  auto r = prepare();
  ASSERT_TRUE(r) << r.error().Text();
  // The result carries the resolved path, so the expectation resolves the temporary folder too, in
  // case it is reached through a link.
  EXPECT_EQ(r->Path, fs::canonical(outside.path()).string() + "/issued.zip");
  EXPECT_TRUE(isHex(r->IssueID, 32) && hex::IsLower(r->IssueID, 32));
  EXPECT_EQ(TempDir::Read(r->Path), TempDir::Read(dir / ("archive/packages/" + id + "/package.zip")));
  const std::string text = TempDir::Read(pendingOf(r->IssueID));
  auto e = readEvent(pendingOf(r->IssueID));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "issue_prepared");
  EXPECT_EQ(e->Detail, "12, версия 1");
  EXPECT_EQ(e->EntryID, id);
  // The actor is stored as given, with its spaces, unlike the recipient and the reason for a
  // cancellation, which are trimmed.
  EXPECT_EQ(e->Actor, " Петров ");
  EXPECT_EQ(e->FileName, "issued.zip");
  // The record of a whole set has no list of documents at all, not an empty one.
  EXPECT_EQ(text.find("issueDocuments"), std::string::npos) << text;
  // The short prefix covers both the staged hand-out and the projection written for a selection of
  // documents.
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());
}

TEST_F(IssueTest, RefusedRequestsLeaveNothing) {
  // The limit is inclusive and applies after trimming: the first case passes 202 characters, of
  // which 200 remain, and is accepted, while 201 without spaces are refused.
  const std::string long200(200, 'a');
  struct Case {
    IssueRequest request;
    std::string actor;
    std::string error;  // empty: accepted
  } cases[] = {
      {{" " + long200 + " ", "Письмо", {}}, "a", ""},
      {{long200 + "a", "Письмо", {}}, "a", "укажите получателя выдачи, до 200 символов"},
      {{"ООО\tЛаб", "Письмо", {}}, "a", "укажите получателя выдачи, до 200 символов"},
      {{"Получатель", " ", {}}, "a", "укажите основание выдачи, до 500 символов"},
      {{"Получатель", std::string(501, 'b'), {}}, "a", "укажите основание выдачи, до 500 символов"},
      {{"Получатель", "Письмо", std::vector<std::string>{}}, "a", "выберите хотя бы один вид документов для выдачи"},
      {{"Получатель", "Письмо", std::vector<std::string>{"scan"}}, "a", "указан неизвестный вид документа для выдачи"},
      {{"Получатель", "Письмо", {}}, " \t", "не указан сотрудник, подготовивший выдачу"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "issued-" + std::to_string(n++) + ".zip";
    auto r = store.PrepareIssue(id, outside / name, c.request, c.actor);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(readEvent(pendingOf(r->IssueID))->Recipient, long200);
      // The accepted case leaves a record behind; without this removal the later checks for no
      // records would fail.
      fs::remove_all(events());
      continue;
    }
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(fs::exists(outside / name));
    EXPECT_TRUE(issueRecords().empty());
  }
}

TEST_F(IssueTest, ExistingDestinationIsNeverTouched) {
  testing::writeFile(outside / "taken.zip", "someone else's");
  auto r = prepare("taken.zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("файл выдачи с таким именем уже есть, выберите другое имя: "))
      << r.error().Text();
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrExist));
  EXPECT_EQ(TempDir::Read(outside / "taken.zip"), "someone else's");
  // A refusal must leave no record, or the journal would show an issue whose file was never handed
  // out.
  EXPECT_TRUE(issueRecords().empty());
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());
}

// Walks both issues through their states: a prepared one may be confirmed or cancelled, a pending
// one may just be cancelled, and the first closing is final.
TEST_F(IssueTest, ClosingFollowsTheStates) {
  auto first = prepare("a.zip");
  auto second = prepare("b.zip");
  ASSERT_TRUE(first && second);
  const std::string a = first->IssueID, b = second->IssueID;

  // Delivered once, the same record again, the other closing refused.
  auto delivered = store.ConfirmIssue(a, "Сидоров");
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(delivered->Kind, "issue_delivered");
  EXPECT_EQ(delivered->Recipient, "Получатель");
  EXPECT_EQ(delivered->FileName, "a.zip");
  // Confirming again succeeds but gives back the first closing: its time and actor stay, and the
  // second name is not recorded.
  auto again = store.ConfirmIssue(a, "Другой");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->At, delivered->At);
  EXPECT_EQ(again->Actor, "Сидоров");
  EXPECT_EQ(store.CancelIssue(a, "передумали", "Сидоров").error().Text(), "выдача уже закрыта с другим результатом");
  EXPECT_EQ(readEvent(pendingOf(a))->Kind, "issue_prepared") << "the issue record stays as it was";

  // A pending issue cannot be confirmed but can be cancelled.
  makePending(b);
  EXPECT_EQ(store.ConfirmIssue(b, "Сидоров").error().Text(),
            "подготовку файла выдачи нужно завершить до подтверждения передачи");
  // A reason of nothing but white space is refused and leaves the issue open, which the next
  // cancellation relies on.
  EXPECT_EQ(store.CancelIssue(b, " \t ", "Сидоров").error().Text(), "укажите причину отмены выдачи, до 500 символов");
  auto cancelled = store.CancelIssue(b, "  Отказ получателя ", "Сидоров");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->Kind, "issue_cancelled");
  EXPECT_EQ(cancelled->CloseBasis, "Отказ получателя");
  EXPECT_TRUE(fs::exists(outside / "b.zip")) << "the issued file is not removed";
  EXPECT_EQ(store.ConfirmIssue(b, "Сидоров").error().Text(), "выдача уже закрыта с другим результатом");

  // Identity, actor and the records themselves.
  EXPECT_EQ(store.ConfirmIssue("xyz", "a").error().Text(), "не удалось определить выдачу или сотрудника");
  EXPECT_EQ(store.ConfirmIssue(a, " ").error().Text(), "не удалось определить выдачу или сотрудника");
  // Thirty-two zeros are a well-formed id, so the call gets past the identity check and fails on
  // reading the record.
  auto missing = store.ConfirmIssue(std::string(32, '0'), "a");
  EXPECT_TRUE(missing.error().Text().starts_with("чтение записи о подготовке выдачи: "));
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  // Issue `a` is already delivered; with its closing record damaged, the call must fail and
  // neither take the issue for open nor write the closing anew.
  testing::writeFile(events() + "/" + deliveryEventName(a), "{}");
  EXPECT_EQ(store.ConfirmIssue(a, "a").error().Text(), "некорректная запись о результате выдачи");
  auto third = prepare("c.zip");
  ASSERT_TRUE(third);
  // Valid JSON with the right kind is still not enough: a record that lacks its other fields is
  // refused.
  testing::writeFile(pendingOf(third->IssueID), "{\"kind\":\"issue_prepared\"}");
  EXPECT_EQ(store.ConfirmIssue(third->IssueID, "a").error().Text(), "некорректная запись о подготовке выдачи");
}

// File names are case-sensitive here: an upper-case id never finds the file
// of its lower-case record.
TEST_F(IssueTest, UpperCaseIdMissesItsRecord) {
  auto r = prepare();
  ASSERT_TRUE(r);
  auto closed = store.ConfirmIssue(testing::upper(r->IssueID), "a");
  ASSERT_FALSE(closed);
  // The message is the one for reading the record, not the one for a bad id: upper-case digits
  // pass the identity check, and the lookup by name is what fails.
  EXPECT_TRUE(closed.error().Text().starts_with("чтение записи о подготовке выдачи: ")) << closed.error().Text();
  EXPECT_TRUE(errors::Is(closed.error(), errors::ErrNotExist));
}

// The destruction of a set closes its open issues as cancelled (naming the
// act): confirming one afterwards is refused, cancelling it again gives the
// closing the destruction wrote; a delivered issue stays delivered.
TEST_F(IssueTest, DestroyedSetLeavesNoIssueOpen) {
  auto open = prepare("open.zip");
  auto closed = prepare("closed.zip");
  ASSERT_TRUE(open && closed);
  auto delivered = store.ConfirmIssue(closed->IssueID, "a");
  ASSERT_TRUE(delivered);
  destroySet();

  auto confirmed = store.ConfirmIssue(open->IssueID, "a");
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().Text(), "выдача уже закрыта с другим результатом");
  // The reason given here is not recorded: the closing already exists, so its own basis, which
  // names the act, comes back.
  auto cancelled = store.CancelIssue(open->IssueID, "причина", "a");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->Kind, "issue_cancelled");
  EXPECT_TRUE(cancelled->CloseBasis.starts_with("комплект уничтожен по акту № ")) << cancelled->CloseBasis;
  // A closing can still be read back after the set is gone, whereas a new issue of it is refused
  // with ErrDestroyed.
  auto again = store.ConfirmIssue(closed->IssueID, "b");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->At, delivered->At);
  EXPECT_TRUE(errors::Is(prepare("late.zip").error(), ErrDestroyed));
}

TEST_F(IssueTest, AFullDiskIsAFailedWriteShownWithTheUsersFolder) {
  // The first write into the staged hand-out beside the destination.
  fault::Reset();
  // A successful run serves to list the durable steps; the list is copied before the fault code is
  // disarmed.
  ASSERT_TRUE(prepare("probe.zip"));
  const auto steps = fault::Steps();
  fault::Disarm();
  // Steps are counted from 1 for Arm, so a match at index 6 gives 7, and 0 means none was found.
  // The loop stops at the first match.
  int at = 0;
  for (size_t i = 0; i < steps.size() && at == 0; ++i) {
    if (steps[i].starts_with("write ") && steps[i].find(".veltrin-export-") != std::string::npos)
      at = static_cast<int>(i) + 1;
  }
  ASSERT_GT(at, 0) << "no write of the staged hand-out";
  // The number holds because the second run goes through the same steps up to that write, though
  // its destination has another name.
  fault::Arm(at, ENOSPC);
  auto full = prepare("full.zip");
  fault::Disarm();
  ASSERT_FALSE(full);
  // One error has two texts: the one for people names the folder they chose and what to do, while
  // the full one keeps the staged file's name for the log.
  const std::string shown = errors::UserText(full.error());
  EXPECT_NE(shown.find("запись выдаваемого комплекта: на диске не хватает места для \"" + outside.path() +
                       "\". "
                       "Освободите место на диске или выберите другую папку."),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(".veltrin-export-"), std::string::npos) << shown;
  EXPECT_NE(full.error().Text().find(".veltrin-export-"), std::string::npos) << "the log keeps the staged name";
  EXPECT_FALSE(fs::exists(outside / "full.zip"));
}

// Publishing normally links the staged file to its destination. EPERM is what link gives on a file
// system without hard links, and it makes the export fall back to copying.
TEST_F(IssueTest, LinkRefusedThenTheCopyFails) {
  // Without hard links the copy is the file.
  exportSeams().link = [](const std::string&, const std::string& to) -> Status {
    return Fail(errors::FromErrno(EPERM, "link", to));
  };
  auto copied = prepare("copied.zip");
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(TempDir::Read(copied->Path), TempDir::Read(dir / ("archive/packages/" + id + "/package.zip")));
  // Drops the record of the successful copy, so that the counts below see just the failing issues.
  fs::remove_all(events());

  // The copy fails once the destination exists (its first write): the
  // partial file is removed and so is the pending record.
  exportSeams().link = [](const std::string&, const std::string& to) -> Status {
    // Arming inside the seam starts the count at the link, so the number of steps before it need
    // not be known.
    fault::Arm(2, EIO);  // create the destination, then write into it
    return Fail(errors::FromErrno(EPERM, "link", to));
  };
  auto failed = prepare("failed.zip");
  // The fault must not stay armed for the reads and issues that follow.
  fault::Disarm();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("создание файла выдачи: ")) << failed.error().Text();
  EXPECT_FALSE(fs::exists(outside / "failed.zip"));
  EXPECT_TRUE(issueRecords().empty());

  // The partial file cannot be removed: the pending record stays, and the
  // issue can be cancelled but not confirmed.
  exportSeams().remove = [](const std::string& path) -> Status { return Fail(errors::FromErrno(EIO, "unlink", path)); };
  // The link seam from above is still in place, so the copy fails in the same way and its clean-up
  // now fails as well.
  auto kept = prepare("kept.zip");
  fault::Disarm();
  ASSERT_FALSE(kept);
  EXPECT_TRUE(fs::exists(outside / "kept.zip"));
  auto records = issueRecords();
  // The record has to outlive the failed clean-up: it is what still tells of the partial file, and
  // the cancellation below needs it.
  ASSERT_EQ(records.size(), 1u);
  auto pending = readEvent(records.front());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Kind, "issue_pending");
  EXPECT_EQ(store.ConfirmIssue(pending->IssueID, "a").error().Text(),
            "подготовку файла выдачи нужно завершить до подтверждения передачи");
  EXPECT_TRUE(store.CancelIssue(pending->IssueID, "файл не записан", "a"));
}

TEST_F(IssueTest, TheIssuedCopyTakesTheUsersUmask) {
  // Linked into place or copied where links are refused, the copy is
  // created as any saved file is: 0666 less the umask.
  const mode_t before = ::umask(022);
  int n = 0;
  // The linked round has to come first, because the refusing seam stays in place once it is set.
  for (bool linked : {true, false}) {
    if (!linked) {
      exportSeams().link = [](const std::string&, const std::string& to) -> Status {
        return Fail(errors::FromErrno(EPERM, "link", to));
      };
    }
    for (mode_t mask : {022, 02, 027, 077}) {
      ::umask(mask);
      auto r = prepare("issued-" + std::to_string(++n) + ".zip");
      ASSERT_TRUE(r) << r.error().Text();
      struct stat st {};
      ASSERT_EQ(::stat(r->Path.c_str(), &st), 0);
      // Umask 027 must give 0640, and 077 must give 0600. Masking with 07777 also catches stray
      // set-id or sticky bits.
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "linked " << linked << ", umask " << std::oct << mask;
    }
  }
  ::umask(before);
  // The archive's own files stay private.
  for (const auto& record : issueRecords())
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IssueTest, FailingSaveOfThePreparedRecordUndoesTheIssue) {
  // Find the step that stages the second record (the one after the link).
  fault::Reset();
  ASSERT_TRUE(prepare("probe.zip"));
  const auto steps = fault::Steps();
  fault::Disarm();
  // Clears what the probe left: its destination name must be free for the second run, and its
  // record must not be counted at the end.
  fs::remove_all(events());
  fs::remove(outside / "probe.zip");
  // Both are step numbers from 1, with 0 for not found yet.
  int linked = 0, staged = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The first step that ends in the destination's name is the one that puts the file in place.
    if (steps[i].ends_with("/probe.zip") && linked == 0) linked = static_cast<int>(i) + 1;
    // Each save of a record creates a staged `.event-` file. The pending record is staged before
    // the link and is passed over by requiring `linked`. With the link at step 10 and such
    // creations at steps 3 and 13, this picks 13.
    if (linked != 0 && staged == 0 && steps[i].starts_with("create ") &&
        steps[i].find("/.event-") != std::string::npos) {
      staged = static_cast<int>(i) + 1;
    }
  }
  ASSERT_GT(staged, 0) << ::testing::PrintToString(steps);

  fault::Arm(staged, EIO);
  auto r = prepare("probe.zip");
  fault::Disarm();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("сохранение записи о выдаче: ")) << r.error().Text();
  // At this step the file was already in place, so the undo has to take back both the issued file
  // and the pending record.
  EXPECT_FALSE(fs::exists(outside / "probe.zip"));
  EXPECT_TRUE(issueRecords().empty());
}

// Failing or ending at every durable step leaves no issue, a pending one, or
// a prepared one whose file is the set; only a stale staged file may remain.
TEST_F(IssueTest, EveryStepLeavesAConsistentIssue) {
  const std::string expected = TempDir::Read(dir / ("archive/packages/" + id + "/package.zip"));
  // Empties both folders the issue writes to, so each run starts without records or files of the
  // one before.
  auto fresh = [&] {
    fs::remove_all(events());
    for (const auto& e : fs::directory_iterator(outside.path())) fs::remove(e.path());
  };
  auto op = [&] { return prepare().has_value(); };
  int none = 0, pending = 0, prepared = 0;
  ::veltrin::testing::StepThroughFaults(fresh, op, [&](const ::veltrin::testing::FaultRun& run) {
    for (const auto& e : fs::directory_iterator(outside.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "issued.zip" || name.starts_with(".veltrin-export-")) << name;
    }
    // After a kill or a failed unlink a staged file may still lie beside the destination, since
    // the run could not remove it itself.
    if (run.killed || run.where.contains("(unlink ")) {
      // The next hand-out into that folder removes what this one left.
      auto next = prepare("next.zip");
      ASSERT_TRUE(next) << next.error().Text();
      EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-export-").empty());
      fs::remove(next->Path);
      // The extra issue's record must go, or the limit of one record below would count it along
      // with the run's own.
      fs::remove(pendingOf(next->IssueID));
    }
    auto records = issueRecords();
    ASSERT_LE(records.size(), 1u);
    if (records.empty()) {
      EXPECT_FALSE(run.succeeded);
      // A file without a record must not occur: the pending record is on disk before the file
      // appears under its final name.
      EXPECT_FALSE(fs::exists(outside / "issued.zip"));
      ++none;
      return;
    }
    auto e = readEvent(records.front());
    ASSERT_TRUE(e);
    // Whether the run succeeded is not checked here, as it may have been ended after the prepared
    // record was saved.
    if (e->Kind == "issue_prepared") {
      EXPECT_EQ(TempDir::Read(outside / "issued.zip"), expected);
      ++prepared;
      return;
    }
    ASSERT_EQ(e->Kind, "issue_pending");
    EXPECT_FALSE(run.succeeded);
    EXPECT_EQ(store.ConfirmIssue(e->IssueID, "a").error().Text(),
              "подготовку файла выдачи нужно завершить до подтверждения передачи");
    auto cancelled = store.CancelIssue(e->IssueID, "прервано", "a");
    EXPECT_TRUE(cancelled) << cancelled.error().Text();
    ++pending;
  });
  // Each outcome must have been met at least once; otherwise its branch above would have checked
  // nothing.
  EXPECT_GT(none, 0);
  EXPECT_GT(pending, 0);
  EXPECT_GT(prepared, 0);
}

// An issue of chosen documents that carry local signatures writes the
// projection beside the destination before wrapping it. Wherever the process
// ends, nothing but the issued file stays there once the next hand-out into
// that folder has run.
TEST_F(IssueTest, EveryStepOfASelectionLeavesNoCopyBehind) {
  // A second set is needed, as the fixture's own has no local signature. Its number differs so
  // that it is imported as a set of its own.
  testing::PackageSpec scanned;
  scanned.number = "77";
  scanned.files = {{"protocol.pdf", "%PDF scanned protocol", "scan", ""}};
  testing::writePackage(dir / "scanned.zip", scanned);
  auto set = store.Import(dir / "scanned.zip");
  ASSERT_TRUE(set) << set.error().Text();
  // The default signature signs `protocol.pdf`, the file in the package above, so the selection
  // below carries it.
  testing::writeLocalSignature(dir / ("archive/packages/" + set->ID), testing::LocalSignatureSpec{});
  const IssueRequest request{"Получатель", "Письмо", std::vector<std::string>{"protocol"}};
  // Hides the fixture's `prepare`, which issues the set named by `id` rather than this one.
  auto prepare = [&](const std::string& name) {
    return store.PrepareIssue(set->ID, outside / name, request, "Петров");
  };
  auto fresh = [&] {
    fs::remove_all(events());
    for (const auto& e : fs::directory_iterator(outside.path())) fs::remove(e.path());
  };
  auto op = [&] { return prepare("issued.zip").has_value(); };
  auto transients = [&] {
    auto names = testing::namesStartingWith(outside.path(), ".veltrin-export-");
    for (auto& n : testing::namesStartingWith(outside.path(), ".veltrin-issue-projection-")) names.push_back(n);
    return names;
  };
  int projectionsLeft = 0;
  ::veltrin::testing::StepThroughFaults(fresh, op, [&](const ::veltrin::testing::FaultRun& run) {
    for (const auto& e : fs::directory_iterator(outside.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "issued.zip" || name.starts_with(".veltrin-export-") ||
                  name.starts_with(".veltrin-issue-projection-"))
          << name;
    }
    // A run that merely failed, at a step other than an unlink, has to clean up after itself; the
    // other runs are left to the next hand-out.
    if (!run.killed && !run.where.contains("(unlink ")) {
      EXPECT_TRUE(transients().empty());
      return;
    }
    // Counted before the next hand-out removes the evidence. The final check that some run left a
    // projection shows that the clean-up was really put to work.
    projectionsLeft += testing::namesStartingWith(outside.path(), ".veltrin-issue-projection-").empty() ? 0 : 1;
    auto next = prepare("next.zip");
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_TRUE(transients().empty());
    fs::remove(next->Path);
    fs::remove(pendingOf(next->IssueID));
  });
  EXPECT_GT(projectionsLeft, 0);
}

// Runs each of `ops` in its own process, all released at once; gives their
// exit statuses in order.
std::vector<int> raceInProcesses(const std::vector<std::function<int()>>& ops) {
  // The children wait on a pipe into which nothing is written: the read returns once every write
  // end is closed. That is why each child closes its inherited copy first and the parent closes
  // its own after the last fork.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  // Output still buffered here would be copied into each child and could be printed again.
  std::fflush(nullptr);
  for (const auto& op : ops) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
      ::_exit(op());
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> out;
  // Waiting in the order of the forks keeps each status at the index of its operation. A child
  // ended by a signal gives -1, which no operation here returns.
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return out;
}

TEST_F(IssueTest, ConfirmAndCancelInTwoProcessesLeaveOneOutcome) {
  for (int round = 0; round < 5; ++round) {
    auto r = prepare("race-" + std::to_string(round) + ".zip");
    ASSERT_TRUE(r);
    // Exit codes: 0 for closing the issue with the expected kind, 1 for finding it closed by the
    // other process, 2 for another error, 3 for a success of the wrong kind.
    auto result = [&](const Result<Event>& e, std::string_view kind) {
      if (e) return e->Kind == kind ? 0 : 3;
      return e.error().Text() == "выдача уже закрыта с другим результатом" ? 1 : 2;
    };
    auto statuses = raceInProcesses({
        [&] { return result(store.ConfirmIssue(r->IssueID, "a"), "issue_delivered"); },
        [&] { return result(store.CancelIssue(r->IssueID, "отмена", "b"), "issue_cancelled"); },
    });
    // Either process may win, so the statuses are sorted: both {0, 1} and {1, 0} are right, while
    // two successes or two refusals are not.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{0, 1}));
    // The two kinds of closing share one record name per issue, which is what lets just one of
    // them be written.
    EXPECT_EQ(testing::namesStartingWith(events(), "event-delivery-" + r->IssueID).size(), 1u);
  }
}

TEST_F(IssueTest, IssueAndDestructionInTwoProcessesSerialise) {
  const Moment now = Moment::Now().Local();
  auto day = [&](int offset) { return now.Day().AddDays(offset).Format(); };
  // The retention period is set before the race, so the children compete over nothing but the
  // issue and the destruction.
  ASSERT_TRUE(store.SetRetention(id, {day(-2), "Приказ"}, "a", now));
  auto statuses = raceInProcesses({
      [&] {
        // Exit codes: 0 for an issue prepared, 1 for a set already destroyed, 2 for any other
        // failure, which the checks below do not accept.
        auto r = prepare();
        if (r) return 0;
        return errors::Is(r.error(), ErrDestroyed) ? 1 : 2;
      },
      [&] {
        return store.Destroy(id, DestroyRequest{"А-1", day(-1), "Истёк срок", "12"}, "a", now) ? 0 : 2;
      },
  });
  // The destruction must succeed in either order: an issue that came first does not block it.
  ASSERT_EQ(statuses[1], 0);
  auto records = issueRecords();
  if (statuses[0] == 0) {
    ASSERT_EQ(records.size(), 1u);
    // The first record stays prepared even though the destruction closes the issue, because a
    // closing is a record of its own. The issued file stays too, being outside the archive.
    EXPECT_EQ(readEvent(records.front())->Kind, "issue_prepared");
    EXPECT_TRUE(fs::exists(outside / "issued.zip"));
  } else {
    // When the destruction came first, the refusal must be for that reason and leave neither a
    // record nor a file.
    EXPECT_EQ(statuses[0], 1);
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(fs::exists(outside / "issued.zip"));
  }
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());
}

}  // namespace
}  // namespace veltrin::archive
