/*
 * Checks the journal's event records from the choice of documents to the bytes on disk. A chosen
 * list of document kinds is brought to one form, a record is judged by its kind together with its
 * file name, and records are written through a transient file in the target folder. The tests
 * start from one well-formed issue event, which table rows alter to show where validity ends. The
 * saving tests compare the exact text, modes and folder contents.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
using Kinds = std::optional<std::vector<std::string>>;

TEST(IssueDocuments, Normalize) {
  struct Case {
    Kinds in;
    Kinds want;
    const char* error;
  };
  // Repeats are dropped and the order is fixed regardless of the input: act, protocol, act gives
  // protocol, act. No value at all means the whole set and stays as it is, whereas an empty list
  // is refused as a choice of nothing. Kinds are matched by exact case, so "Act" is unknown.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, nullptr},
      {Kinds{{"act", "protocol", "act"}}, Kinds{{"protocol", "act"}}, nullptr},
      {Kinds{{"act", "technicalRecord"}}, Kinds{{"technicalRecord", "act"}}, nullptr},
      {Kinds{std::vector<std::string>{}}, std::nullopt, "выберите хотя бы один вид документов для выдачи"},
      {Kinds{{"Act"}}, std::nullopt, "указан неизвестный вид документа для выдачи"},
      {Kinds{{"protocol", ""}}, std::nullopt, "указан неизвестный вид документа для выдачи"},
  };
  for (const auto& c : cases) {
    auto got = normalizeIssueDocuments(c.in);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Without a close basis this event suits the pending, prepared and delivered kinds; a cancelled
// one needs a basis added. The mixed-case id lets a row show that the file name must match it by
// case, and the spaces around the recipient show that they neither spoil a record nor get trimmed
// on saving.
Event issueEvent(std::string kind) {
  return Event{.Kind = std::move(kind),
               .Detail = "12, версия 3",
               .At = Moment::FromUnix(1'700'000'000),
               .IssueID = "0123456789abcdef0123456789ABCDEF",
               .EntryID = std::string(64, 'a'),
               .Recipient = "  Иванов И. И.  ",
               .Basis = "Запрос № 5",
               .Actor = "operator",
               .FileName = "12.zip",
               .IssueDocuments = Kinds{{"protocol"}}};
}

TEST(ValidEvent, JudgesRecordsByKindAndFileName) {
  // Pending and prepared share the issue name, so the second can replace the first in place;
  // delivered and cancelled share the delivery name, so an issue has one closing record. The 32
  // digits must equal the event's own id.
  const std::string issueFile = "event-issue-0123456789abcdef0123456789ABCDEF.json";
  const std::string deliveryFile = "event-delivery-0123456789abcdef0123456789ABCDEF.json";
  using Edit = std::function<void(Event&)>;
  const Edit none = [](Event&) {};
  struct Case {
    const char* name;
    std::string kind;
    std::string file;
    Edit edit;
    bool valid;
  };
  // The limits are tested at their edges: a recipient of 200 characters passes and one of 201
  // fails. A recipient made of spaces counts as blank even with the wide space U+3000, and U+0085
  // is refused as a control character though it lies outside ASCII. Import and destroyed are kinds
  // used elsewhere in the archive but not accepted among these files.
  const std::vector<Case> cases = {
      {"pending", "issue_pending", issueFile, none, true},
      {"prepared", "issue_prepared", issueFile, none, true},
      {"delivered", "issue_delivered", deliveryFile, none, true},
      {"cancelled", "issue_cancelled", deliveryFile, [](Event& e) { e.CloseBasis = "Отказ"; }, true},
      {"whole set", "issue_prepared", issueFile, [](Event& e) { e.IssueDocuments.reset(); }, true},
      {"recipient of 200", "issue_prepared", issueFile, [](Event& e) { e.Recipient = std::string(200, 'a'); }, true},
      {"export anywhere", "export", "event-x.json",
       [](Event& e) { e = Event{.Kind = "export", .Detail = "d", .At = e.At}; }, true},
      {"delivered under the issue name", "issue_delivered", issueFile, none, false},
      {"pending under the delivery name", "issue_pending", deliveryFile, none, false},
      {"id in other case than the name", "issue_pending", "event-issue-0123456789abcdef0123456789abcdef.json", none,
       false},
      {"export under an issue name", "export", issueFile, none, false},
      {"export under a delivery name", "export", "event-delivery-x.json", none, false},
      {"no detail", "issue_pending", issueFile, [](Event& e) { e.Detail.clear(); }, false},
      {"zero time", "issue_pending", issueFile, [](Event& e) { e.At = Moment(); }, false},
      {"short issue id", "issue_pending", "event-issue-0123.json", [](Event& e) { e.IssueID = "0123"; }, false},
      {"no entry id", "issue_pending", issueFile, [](Event& e) { e.EntryID.clear(); }, false},
      {"no actor", "issue_pending", issueFile, [](Event& e) { e.Actor.clear(); }, false},
      {"no file name", "issue_pending", issueFile, [](Event& e) { e.FileName.clear(); }, false},
      {"recipient of 201", "issue_prepared", issueFile, [](Event& e) { e.Recipient = std::string(201, 'a'); }, false},
      {"blank recipient", "issue_prepared", issueFile, [](Event& e) { e.Recipient = " \u3000 "; }, false},
      {"basis with a tab", "issue_prepared", issueFile, [](Event& e) { e.Basis = "a\tb"; }, false},
      {"basis of 501 letters", "issue_prepared", issueFile,
       [](Event& e) {
         // Appended in a loop because the string constructor repeats a single char, while this
         // letter takes two bytes in UTF-8: 501 letters make 1002 bytes.
         e.Basis.clear();
         for (int i = 0; i < 501; ++i) e.Basis += "я";
       },
       false},
      {"empty kinds", "issue_prepared", issueFile,
       [](Event& e) { e.IssueDocuments = Kinds{std::vector<std::string>{}}; }, false},
      {"unknown kind", "issue_prepared", issueFile, [](Event& e) { e.IssueDocuments = Kinds{{"scan"}}; }, false},
      {"pending with a close basis", "issue_pending", issueFile, [](Event& e) { e.CloseBasis = "x"; }, false},
      {"delivered with a close basis", "issue_delivered", deliveryFile, [](Event& e) { e.CloseBasis = "x"; }, false},
      {"cancelled without a close basis", "issue_cancelled", deliveryFile, none, false},
      {"cancelled with a control character", "issue_cancelled", deliveryFile,
       [](Event& e) { e.CloseBasis = "a\u0085"; }, false},
      {"import in events", "import", issueFile, none, false},
      {"destroyed in events", "destroyed", issueFile, none, false},
  };
  for (const auto& c : cases) {
    // A fresh event for each row keeps one row's edit from reaching the next.
    Event e = issueEvent(c.kind);
    c.edit(e);
    EXPECT_EQ(validEvent(c.file, e), c.valid) << c.name;
  }
}

TEST(SaveIssueEvent, WritesCompactRecordsAndReplaces) {
  TempDir dir;
  // Neither folder of this path exists yet, so saving has to create both.
  const std::string events = dir / "server/events";
  Event e = issueEvent("issue_pending");
  e.Basis = "a<b";
  ASSERT_TRUE(saveIssueEvent(events, "event-issue-1.json", e));
  struct stat st {};
  ASSERT_EQ(::stat(events.c_str(), &st), 0);
  // The mask drops the file type bits. The folder and the record must be open to their owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((events + "/event-issue-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Fields without a value, such as the close basis, are left out, and the record is one line
  // ending in a line break. The 1,700,000,000 seconds of the event appear as 2023-11-14T22:13:20Z.
  EXPECT_EQ(TempDir::Read(events + "/event-issue-1.json"),
            R"({"kind":"issue_pending","detail":"12, версия 3","at":"2023-11-14T22:13:20Z",)"
            R"("issueId":"0123456789abcdef0123456789ABCDEF","entryId":")" +
                std::string(64, 'a') +
                R"(","recipient":"  Иванов И. И.  ","basis":"a\u003cb","actor":"operator","fileName":"12.zip",)"
                R"("issueDocuments":["protocol"]})"
                "\n");

  e.Kind = "issue_prepared";
  // Saving under a name already in use replaces the record, which is how a pending issue becomes
  // prepared without a second file.
  ASSERT_TRUE(saveIssueEvent(events, "event-issue-1.json", e));
  Event back;
  ASSERT_TRUE(readJSON(events + "/event-issue-1.json", back));
  EXPECT_EQ(back.Kind, "issue_prepared");
  EXPECT_EQ(back.IssueDocuments, Kinds{{"protocol"}});
  EXPECT_EQ(back.At, e.At);

  // A failed move leaves no transient file behind.
  std::filesystem::create_directories(events + "/taken.json/inside");
  // A file cannot be renamed over a folder, so the final move fails after the transient file was
  // written.
  EXPECT_FALSE(saveIssueEvent(events, "taken.json", e));
  std::vector<std::string> names;
  for (const auto& it : std::filesystem::directory_iterator(events)) names.push_back(it.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"event-issue-1.json", "taken.json"}));
}

TEST(StageEvent, GivesATransientFileInTheFolder) {
  TempDir dir;
  // The file must lie in the target folder itself, which keeps a later rename within one file
  // system. Its leading dot sets it apart from finished records, whose names begin with "event-".
  auto path = stageEvent(dir.path(), Event{.Kind = "export", .Detail = "d", .At = Moment::FromUnix(1)});
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with(".event-"));
  EXPECT_EQ(std::filesystem::path(*path).parent_path().string(), dir.path());
  EXPECT_EQ(TempDir::Read(*path), "{\"kind\":\"export\",\"detail\":\"d\",\"at\":\"1970-01-01T00:00:01Z\"}\n");
}

}  // namespace
}  // namespace veltrin::archive
