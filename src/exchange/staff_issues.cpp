/*
 * Recognises one fixed refusal text and splits it into person, role and action. parseStaffIssues
 * evens out line breaks, checks the heading, cuts the rest at the first empty line, compares the
 * closing instruction, then reads the lines between. Matching is all or nothing: one unfamiliar
 * line discards the issues already collected, and the caller gets an empty list.
 */
#include "exchange/staff_issues.hpp"

#include <array>

#include "core/text.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view kHeading = "Не все сотрудники синхронизированы со ФГИС ФСА\n";
constexpr std::string_view kLineStart = " - ";
constexpr std::string_view kMissingRole = " - отсутствует роль ";
constexpr std::string_view kRoleActionSeparator = " для ";

// Compared whole with the text after kMissingRole. Each entry must contain kRoleActionSeparator,
// because the parser splits at it without checking that it was found.
constexpr std::array<std::string_view, 3> kRoleTexts = {
    "Стажер для проведения испытания",
    "Испытатель для проведения испытания и подписания протокола",
    "Руководитель или Заместитель руководителя для утверждения протокола",
};

constexpr std::string_view kInstructionShort =
    "Обновите роли сотрудников во ФГИС ФСА, затем в Veltrin: Лаборатория → Синхронизация → Настройки → "
    "Сотрудники → \"Связать по СНИЛС\".";

// Its line breaks are single: the parser takes the first empty line of the message as the end of
// the staff list and compares all that follows with this text.
constexpr std::string_view kInstructionLong =
    "Обновите роли сотрудников в разделе \"Выполняемые функции\" во ФГИС ФСА.\n"
    "Характеристики аккредитованных лиц  → Сведения о работниках → ФИО Сотрудника → Сведения о трудоустройстве → "
    "Редактировать → Выполняемые функции.\n"
    "Затем в Veltrin откройте Лаборатория → Синхронизация → Настройки, нажмите \"Сотрудники\", затем "
    "\"Связать по СНИЛС\".\n"
    "После этого повторите отправку протокола.";

std::string normaliseLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows, so a lone CR stays and makes an exact comparison fail.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::vector<StaffIssue> parseStaffIssues(std::string_view text) {
  // The views below point into this string, so it must outlive the loop; the issues get their own
  // copies.
  const std::string normal = normaliseLineBreaks(text);
  std::string_view rest = text::TrimSpace(normal);
  if (!rest.starts_with(kHeading)) return {};
  rest.remove_prefix(kHeading.size());

  const size_t blank = rest.find("\n\n");
  if (blank == std::string_view::npos) return {};
  std::string_view block = rest.substr(0, blank);
  const std::string_view instruction = rest.substr(blank + 2);
  if (instruction != kInstructionShort && instruction != kInstructionLong) return {};

  std::vector<StaffIssue> issues;
  while (true) {
    const size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!line.starts_with(kLineStart)) return {};
    line.remove_prefix(kLineStart.size());
    // The opening " - " is already removed, so a line with an empty name still matches, at
    // position 0, and gives the name "".
    const size_t missing = line.find(kMissingRole);
    if (missing == std::string_view::npos) return {};
    const std::string_view roleText = line.substr(missing + kMissingRole.size());
    bool known = false;
    for (std::string_view candidate : kRoleTexts) known = known || roleText == candidate;
    if (!known) return {};
    // The first separator divides the text: "Испытатель для проведения испытания и подписания
    // протокола" gives the role "Испытатель" and the action "проведения испытания и подписания
    // протокола".
    const size_t separator = roleText.find(kRoleActionSeparator);
    issues.push_back(StaffIssue{
        .Name = std::string(text::TrimSpace(line.substr(0, missing))),
        .Role = std::string(roleText.substr(0, separator)),
        .Action = std::string(roleText.substr(separator + kRoleActionSeparator.size())),
    });
    // The last line has no line break after it, because the block was cut just before the empty
    // line.
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return issues;
}

}  // namespace veltrin::quillon
