/*
 * Checks that parseStaffIssues turns one exactly worded message into a list of names, roles and
 * actions, and gives an empty list once the wording departs from it. The accepted texts come from
 * data files. Many of the rejected ones are those same texts with a small edit, so a failing case
 * points at the detail that was changed. The last test fixes the JSON form of an issue.
 */
#include "exchange/staff_issues.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veltrin::quillon {
namespace {

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(EXCHANGE_TEST_DATA) + "/" + name, std::ios::binary);
  // The check records a failure and goes on: an unreadable file comes back as an empty string, and
  // the file's name is in the report.
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // An edit that finds nothing would leave the message valid, so a reworded data file is reported
  // here and not only as a parser failure.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text: for "\n" to "\r\n" in "a\nb" the match is at 1
  // and the next search starts at 3, past the new "\n". `from` must not be empty, or the loop
  // would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The first and last entries are equal on purpose of the check: repeated issues are kept, in
// message order, and "--" stays as the name.
const std::vector<StaffIssue> kLongIssues = {
    {"Иванов Иван Иванович", "Стажер", "проведения испытания"},
    {"Петрова А. В.", "Испытатель", "проведения испытания и подписания протокола"},
    {"--", "Руководитель или Заместитель руководителя", "утверждения протокола"},
    {"Иванов Иван Иванович", "Стажер", "проведения испытания"},
};

TEST(StaffIssues, RecognisedMessageWithEitherInstruction) {
  const std::string longText = ReadData("staff_issues_long.txt");
  EXPECT_EQ(parseStaffIssues(longText), kLongIssues);
  EXPECT_EQ(parseStaffIssues(ReplaceAll(longText, "\n", "\r\n")), kLongIssues);
  EXPECT_EQ(parseStaffIssues("\n  " + longText + "\n\n "), kLongIssues);

  EXPECT_EQ(parseStaffIssues(ReadData("staff_issues_short.txt")),
            (std::vector<StaffIssue>{{"Сидоров С. С.", "Испытатель", "проведения испытания и подписания протокола"}}));
}

TEST(StaffIssues, AnythingElseGivesNoIssues) {
  const std::string longText = ReadData("staff_issues_long.txt");
  const std::string shortText = ReadData("staff_issues_short.txt");
  const std::string heading = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
  // The instruction is what follows the first blank line; the 2 skips both newlines.
  const std::string instruction = longText.substr(longText.find("\n\n") + 2);
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"extra blank line in the instruction", Replace(longText, "ФСА.\n", "ФСА.\n\n")},
      {"extra sentence after the instruction", longText + " Спасибо."},
      {"extra blank line before the instruction", Replace(longText, "\n\n", "\n\n\n")},
      {"one blank before the first arrow", Replace(longText, "лиц  →", "лиц →")},
      {"typographic quotes in the instruction", Replace(shortText, "\"Связать по СНИЛС\"", "«Связать по СНИЛС»")},
      {"issue line without the leading dash", Replace(longText, " -   Петрова", "Петрова")},
      {"trainee paired with approval",
       Replace(longText, "Стажер для проведения испытания", "Стажер для утверждения протокола")},
      {"issue line without the missing role", Replace(longText, " - отсутствует роль Испытатель", " Испытатель")},
      {"no issue lines", heading + "\n" + instruction},
      {"empty issue block", heading + "\n\n" + instruction},
      {"without the heading", longText.substr(heading.size())},
      {"without the instruction", longText.substr(0, longText.find("\n\n"))},
      {"ordinary error", "Сервер вернул HTTP 500"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_TRUE(parseStaffIssues(c.text).empty()) << c.name;
}

TEST(StaffIssues, JSONKeysInOrder) {
  auto text = json::Marshal(std::vector<StaffIssue>{{"--", "Стажер", "проведения испытания"}});
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"([{"name":"--","role":"Стажер","action":"проведения испытания"}])");
}

}  // namespace
}  // namespace veltrin::quillon
