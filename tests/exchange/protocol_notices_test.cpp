/*
 * Pins the Russian notice texts for protocol results: batch counts, the shortened reason of a
 * single result, the summary of staff lacking roles, and the helpers that look for an id in a
 * message and tidy its blanks and quotes. Results are built by ResultMessage and the outcome is
 * compared with the expected wording, so a changed blank or full stop fails here. Lengths are
 * counted in characters, not bytes, with 200 as the limit for one reason.
 */
#include "exchange/protocol_notices.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/text.hpp"
#include "exchange_fixture.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {
namespace {

using testing::Object;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An empty number leaves protocolNumber out instead of storing an empty text, while id is set in
// whatever JSON form the case passes: a number, a text or null.
Message ResultMessage(std::string_view operation, json::Value id, std::string_view number, std::string_view message) {
  Message result;
  result.Set("cmd", "protocolResult");
  result.Set("operation", operation);
  result.Set("id", std::move(id));
  if (!number.empty()) result.Set("protocolNumber", number);
  result.Set("message", message);
  return result;
}

// Starts with a blank because it follows the cut mark directly. It takes 39 characters, so 200 -
// 39 - 1 = 160 are left for the subject and the message.
constexpr std::string_view kCutHint = " Подробности в журнале Veltrin Quillon.";
constexpr std::string_view kStaffHint = " Инструкция в журнале Veltrin Quillon.";

TEST(ProtocolNotices, BatchCounts) {
  const std::string closing = "Результаты по каждому протоколу в журнале Veltrin Quillon.";
  EXPECT_EQ(protocolNoticeDetails(nullptr, 2, 0, 0, 0), "Причины отказов в журнале Veltrin Quillon.");
  // Errors alone get the short sentence above. Once another count joins them the numbers are
  // listed, and counts of zero are left out.
  EXPECT_EQ(protocolNoticeDetails(nullptr, 2, 0, 0, 3), "Ошибок: 2. Пропущено: 3. " + closing);
  EXPECT_EQ(protocolNoticeDetails(nullptr, 0, 1, 0, 0), "Не подтверждено: 1. " + closing);
  EXPECT_EQ(protocolNoticeDetails(nullptr, 1, 2, 3, 4),
            "Ошибок: 1. Не подтверждено: 2. Без квитанции Veltrin: 3. Пропущено: 4. " + closing);
  EXPECT_EQ(protocolNoticeDetails(nullptr, 0, 0, 0, 0), closing);

  const Message single = ResultMessage("publicPro", 5, "", "Нет ответа");
  EXPECT_EQ(protocolNoticeDetails(&single, 1, 0, 0, 0), "Запись ФГИС ID 5. Нет ответа");
}

// The operation picks the subject: sendProt speaks of a protocol, removeProt and publicPro of an
// FGIS record. When the message already names the record, its id is not repeated: without a number
// the subject disappears, with one just the number stays, as in "Запись ФГИС № 12-A." for id 900.
TEST(ProtocolNotices, SingleResult) {
  const std::string longMessage = Repeat("ж", 300);
  const struct {
    std::string name;
    Message result;
    std::string want;
  } cases[] = {
      {"sent protocol whose message does not name it", ResultMessage("sendProt", 15, "7/24", "ФГИС отклонила протокол"),
       "Протокол № 7/24 (ID 15). ФГИС отклонила протокол"},
      {"record named by the message", ResultMessage("removeProt", 900, "", "Не удалось удалить запись ФГИС 900"),
       "Не удалось удалить запись ФГИС 900"},
      {"record with a number named by the message",
       ResultMessage("removeProt", 900, "12-A", "Черновик (ФГИС: 900) не найден"),
       "Запись ФГИС № 12-A. Черновик (ФГИС: 900) не найден"},
      {"record not named", ResultMessage("removeProt", 900, "", "Черновик не найден"),
       "Запись ФГИС ID 900. Черновик не найден"},
      {"id as text", ResultMessage("publicPro", "77", "", "Ошибка"), "Запись ФГИС ID 77. Ошибка"},
      {"without an id", ResultMessage("sendProt", nullptr, "", "  Ошибка \n сети "), "Ошибка сети"},
      {"number made readable", ResultMessage("sendProt", 3, "  \"A\"  1 ", "Ошибка"),
       "Протокол № «A» 1 (ID 3). Ошибка"},
      {"quotes in the message", ResultMessage("sendProt", nullptr, "", R"(Поле "Номер" не заполнено, "лишняя)"),
       "Поле «Номер» не заполнено, ”лишняя"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortProtocolReason(c.result), c.want) << c.name;
}

TEST(ProtocolNotices, LongReasonIsCutToTheLimit) {
  // A plain 300-character message: subject, the message cut, mark and hint.
  std::string notice = shortProtocolReason(ResultMessage("sendProt", 15, "7/24", Repeat("ж", 300)));
  EXPECT_EQ(text::CountRunes(notice), 200u);
  EXPECT_TRUE(text::ValidUTF8(notice));
  EXPECT_TRUE(notice.starts_with("Протокол № 7/24 (ID 15). жжж")) << notice;
  // The subject with its trailing blank takes 25 characters, so 200 - 25 - 1 - 39 leaves 135
  // letters of the message before the mark.
  EXPECT_TRUE(notice.ends_with("ж…" + std::string(kCutHint))) << notice;

  // Without a subject; the cut lands after a blank, which is dropped.
  notice = shortProtocolReason(ResultMessage("sendProt", nullptr, "", Repeat("я", 159) + " " + Repeat("ю", 100)));
  // The room of 160 characters holds 159 letters and the blank. Dropping the blank gives a notice
  // of 199, one under the limit.
  EXPECT_EQ(notice, Repeat("я", 159) + "…" + std::string(kCutHint));

  // The message names the id, but the cut may lose it: the subject names it.
  notice = shortProtocolReason(ResultMessage("removeProt", 900, "", Repeat("ж", 200) + " запись ФГИС 900"));
  EXPECT_TRUE(notice.starts_with("Запись ФГИС ID 900. ж")) << notice;
  EXPECT_EQ(text::CountRunes(notice), 200u);

  // Exactly at the limit nothing is cut.
  const std::string fits = Repeat("ж", 200);
  EXPECT_EQ(shortProtocolReason(ResultMessage("sendProt", nullptr, "", fits)), fits);
  EXPECT_EQ(shortProtocolReason(ResultMessage("sendProt", nullptr, "", fits + "ж")),
            Repeat("ж", 160) + "…" + std::string(kCutHint));
}

TEST(ProtocolNotices, StaffRolesSummary) {
  const std::vector<StaffIssue> issues = {
      {"Иванов И. И.", "Стажер", "проведения испытания"},
      {"Иванов И. И.", "Испытатель", "проведения испытания и подписания протокола"},
      {"Иванов И. И.", "Стажер", "проведения испытания"},
      {"--", "Руководитель или Заместитель руководителя", "утверждения протокола"},
      {"", "Стажер", "проведения испытания"},
  };
  // Issues are grouped by person in order of first appearance and a repeated role is dropped, so
  // the two «Стажер» rows of the first person give one. The names "--" and "" share one nameless
  // group, and the third field does not reach the text.
  EXPECT_EQ(staffRolesSummary(issues),
            "Иванов И. И. (нет связи с ролями «Стажер», «Испытатель»), Сотрудник без ФИО (нет связи с ролями "
            "«Руководитель или Заместитель руководителя», «Стажер»)");
  EXPECT_EQ(staffRolesSummary({issues[3]}),
            "Сотрудник без ФИО (нет связи с ролью «Руководитель или Заместитель руководителя»)");
  EXPECT_EQ(staffRolesSummary({}), "");
}

TEST(ProtocolNotices, StaffRoleRefusalBecomesSummary) {
  // A file that cannot be opened reads as an empty string, so a wrong data folder shows up as a
  // text mismatch below, not as a read error.
  auto read = [](const char* name) {
    std::ifstream in(std::string(EXCHANGE_TEST_DATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(shortProtocolReason(ResultMessage("sendProt", 15, "", read("staff_issues_short.txt"))),
            "Протокол ID 15. Сидоров С. С. (нет связи с ролью «Испытатель»)." + std::string(kStaffHint));

  // Too long for one notice: cut, but the staff hint stays.
  const std::string notice = shortProtocolReason(ResultMessage("sendProt", 15, "", read("staff_issues_long.txt")));
  EXPECT_EQ(text::CountRunes(notice), 200u);
  EXPECT_TRUE(notice.starts_with("Протокол ID 15. Иванов Иван Иванович (нет связи с ролью «Стажер»), Петрова"))
      << notice;
  EXPECT_TRUE(notice.ends_with("…" + std::string(kStaffHint))) << notice;
}

// The id must stand as a whole number after a word such as ФГИС, запись or ID, in either letter
// case, with blanks or marks like a colon, comma, bracket or « between them. A hyphen or № breaks
// the link, and 9000 is not taken for 900.
TEST(ProtocolNotices, ReasonUsesID) {
  const struct {
    std::string reason;
    std::string id;
    bool want;
  } cases[] = {
      {"Не удалось удалить запись ФГИС 900", "900", true},
      {"ЗАПИСЬ 900 не найдена", "900", true},
      {"Черновик (ID: 900)", "900", true},
      {"протокола[900]!", "900", true},
      {"ФГИС,900", "900", true},
      {"ФГИС «900»", "900", true},
      {"ФГИС\u00a0900", "900", true},
      {"\u0130D 900", "900", true},  // lower-cased to "id"; simple case folding keeps İ
      {"Ошибка 900", "900", false},
      {"ФГИС 9000", "900", false},
      {"ФГИС-900", "900", false},
      {"Протокола №900", "900", false},
      {"900 ФГИС", "900", false},
      {"", "900", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protocolReasonUsesID(c.reason, c.id), c.want) << c.reason;
}

// Runs of white space, Unicode blanks included, shrink to one blank and the ends are trimmed.
// Straight quotes are paired from the left, across line breaks too, and one left over becomes ”,
// so three in a row give «»”.
TEST(ProtocolNotices, NoticeText) {
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"  a \t\n b\r\n", "a b"},
      {"a\u00a0\u3000\u2028b", "a b"},
      {R"("a" и "b")", "«a» и «b»"},
      {R"("a" "b)", "«a» ”b"},
      {R"("it's")", "«it’s»"},
      {"it's", "it’s"},
      {R"("")", "«»"},
      {R"(""")", "«»”"},
      {"\"a\n\nb\"", "«a b»"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(protocolNoticeText(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace veltrin::quillon
