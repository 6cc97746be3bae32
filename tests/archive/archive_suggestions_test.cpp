/*
 * Checks the suggestion lists a store gathers from its own records: recipients and bases from
 * issue events, and bases from retention terms and destructions. The fixture either writes events
 * straight into the events folder or drives the store through import, retention and destruction.
 * collect() then reads all four lists back. The tests give events and terms their own minutes, so
 * newest-first order does not depend on the clock.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_policy.hpp"
#include "archive/archive_suggestions.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
using Strings = std::vector<std::string>;

Moment minuteAt(int minute) { return Moment::FromUnix(1'700'000'000 + minute * 60); }

class SuggestionsTest : public ::testing::Test {
 protected:
  std::string importSet(const std::string& number) {
    testing::PackageSpec spec;
    spec.number = number;
    testing::writePackage(dir / "set.zip", spec);
    auto e = store.Import(dir / "set.zip");
    EXPECT_TRUE(e);
    return e ? e->ID : "";
  }
  // Writes the journal record directly, so that a test picks its kind, values and time. The random
  // ID keeps one record's file from replacing another's.
  void issue(const std::string& kind, const std::string& recipient, const std::string& basis, int minute) {
    const std::string issueId = random::Hex(16);
    Event e{.Kind = kind,
            .Detail = "12, версия 1",
            .At = minuteAt(minute),
            .IssueID = issueId,
            .EntryID = "x",
            .Recipient = recipient,
            .Basis = basis,
            .Actor = "a",
            .FileName = "f.zip"};
    const bool delivery = kind == "issue_delivered" || kind == "issue_cancelled";
    // The closing basis is not expected among the suggestions.
    if (kind == "issue_cancelled") e.CloseBasis = "отказ";
    ASSERT_TRUE(
        saveIssueEvent(dir / "archive/events", (delivery ? "event-delivery-" : "event-issue-") + issueId + ".json", e));
  }
  archive::FormSuggestions collect() {
    auto s = store.FormSuggestions(Context::Background());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : archive::FormSuggestions{};
  }

  TempDir dir;
  Store store{dir / "archive", ""};
};

TEST_F(SuggestionsTest, EmptyArchiveGivesFourEmptyLists) {
  EXPECT_EQ(*json::Marshal(collect()),
            R"({"issueRecipient":[],"issueBasis":[],"retentionBasis":[],"destructionBasis":[]})");
}

// Values differing only in case and spacing count as one, shown in the form of the later record.
// Pending and cancelled issues add nothing.
TEST_F(SuggestionsTest, IssuesGiveTheLatestFormOfEachValue) {
  issue("issue_prepared", "Иван  Петров", "Запрос", 1);
  issue("issue_delivered", "иван петров", "запрос", 2);
  issue("issue_pending", "Только ожидает", "Ожидание", 3);
  issue("issue_cancelled", "Отменён", "Отмена", 4);
  auto s = collect();
  EXPECT_EQ(s.IssueRecipient, Strings{"иван петров"});
  EXPECT_EQ(s.IssueBasis, Strings{"запрос"});

  // With the earlier recipient there are now 32 values. The list stops at 30, newest first, so 30
  // down to 1 stay while 0 and the older name drop out.
  for (int i = 0; i < 31; ++i) issue("issue_prepared", "Получатель " + std::to_string(i), "Запрос", 10 + i);
  s = collect();
  ASSERT_EQ(s.IssueRecipient.size(), 30u);
  EXPECT_EQ(s.IssueRecipient.front(), "Получатель 30");
  EXPECT_EQ(s.IssueRecipient.back(), "Получатель 1");
}

TEST_F(SuggestionsTest, RetentionAndDestructionBases) {
  const Moment now = Moment::Now().Local();
  const std::string live = importSet("1");
  ASSERT_TRUE(store.SetRetention(live, {"2030-01-01", "Первое основание"}, "a", minuteAt(1)));
  ASSERT_TRUE(store.SetRetention(live, {"2030-01-01", "Второе основание"}, "a", minuteAt(2)));

  const std::string gone = importSet("2");
  // A term that ended yesterday leaves the set due for the destruction below.
  ASSERT_TRUE(store.SetRetention(gone, {now.Day().AddDays(-1).Format(), "Срок истёк"}, "a", minuteAt(3)));
  ASSERT_TRUE(store.Destroy(gone, {"А-1", now.Day().Format(), "Акт об уничтожении", "2"}, "a", now));

  // A set with only the policy's period contributes nothing.
  testing::PackageSpec spec;
  spec.number = "3";
  spec.fields = {{"pdate", "2024-01-01"}};
  testing::writePackage(dir / "auto.zip", spec);
  ASSERT_TRUE(store.ImportWithPolicy(dir / "auto.zip", DefaultPolicy()));

  auto s = collect();
  // Minutes 3, 2, 1: a destroyed set's basis and a replaced basis of a live set both stay on
  // offer.
  EXPECT_EQ(s.RetentionBasis, (Strings{"Срок истёк", "Второе основание", "Первое основание"}));
  EXPECT_EQ(s.DestructionBasis, Strings{"Акт об уничтожении"});
}

TEST_F(SuggestionsTest, InvalidJournalRecordOrCancelledContextFails) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(store.FormSuggestions(ctx).error(), ErrCanceled));

  // The record lacks its issue ID, recipient and basis. One such record fails the whole call and
  // is named, not skipped.
  Event bad{.Kind = "issue_prepared", .Detail = "d", .At = minuteAt(0)};
  ASSERT_TRUE(saveIssueEvent(dir / "archive/events", "event-issue-1.json", bad));
  auto s = store.FormSuggestions(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "некорректная запись журнала \"event-issue-1.json\"");
}

}  // namespace
}  // namespace veltrin::archive
