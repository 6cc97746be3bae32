/*
 * Words the addition to a batch summary, either as one protocol's reason or as counts. A single
 * reason passes through fixed steps: staff issues are folded into one line per person, white space
 * and quotes are normalized, a subject is put in front, and the line is cut to the limit.
 * Normalizing comes before measuring because it changes the length. Cuts fall between decoded code
 * points, so a multi-byte letter is not split.
 */
#include "exchange/protocol_notices.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view kOnlyFailures = "Причины отказов в журнале Veltrin Quillon.";
constexpr std::string_view kCountsClosing = "Результаты по каждому протоколу в журнале Veltrin Quillon.";
constexpr std::string_view kStaffHint = " Инструкция в журнале Veltrin Quillon.";
constexpr std::string_view kCutHint = " Подробности в журнале Veltrin Quillon.";
constexpr std::string_view kCutMark = "…";
constexpr std::string_view kProtocolLabel = "Протокол";
constexpr std::string_view kRecordLabel = "Запись ФГИС";
constexpr std::string_view kNamelessPerson = "Сотрудник без ФИО";
constexpr std::string_view kOneRole = "нет связи с ролью";
constexpr std::string_view kSeveralRoles = "нет связи с ролями";

// Kept in lower case, since they are compared with words of the lower-cased reason.
constexpr std::array<std::string_view, 5> kIDMarkers = {"id", "фгис", "записи", "запись", "протокола"};

// Code points between words of protocolReasonUsesID besides white space.
bool wordBreak(char32_t r) {
  switch (r) {
    case '(':
    case ')':
    case '[':
    case ']':
    case ',':
    case ':':
    case ';':
    case '.':
    case '!':
    case U'«':
    case U'»': return true;
    default: return text::IsSpace(r);
  }
}

// Whether the decoded code point at the front of `s` is a real one: an
// invalid byte decodes as U+FFFD of width one and is kept as it is.
bool validRune(const text::Decoded& d) { return !(d.rune == text::kRuneError && d.size == 1); }

// The first `count` code points of `s`.
std::string_view firstRunes(std::string_view s, size_t count) {
  // A count beyond the end of the text returns all of it.
  size_t at = 0;
  while (count > 0 && at < s.size()) {
    at += text::DecodeRune(s.substr(at)).size;
    --count;
  }
  return s.substr(0, at);
}

// `s` without trailing Unicode white space.
std::string_view trimRightSpace(std::string_view s) {
  // Byte offset just past the last code point that is not white space; it stays 0 for blank text,
  // which gives an empty result. An invalid byte counts as text and is kept.
  size_t end = 0;
  for (size_t at = 0; at < s.size();) {
    const text::Decoded d = text::DecodeRune(s.substr(at));
    at += d.size;
    if (!validRune(d) || !text::IsSpace(d.rune)) end = at;
  }
  return s.substr(0, end);
}

}  // namespace

std::string protocolNoticeDetails(const Message* single, int failed, int uncertain, int legacy, int skipped) {
  if (single) return shortProtocolReason(*single);
  // With failures alone a fixed phrase is enough, as the summary in front already says how many
  // succeeded. With 2 failed and 1 skipped the counts follow: "Ошибок: 2. Пропущено: 1." and the
  // closing sentence.
  if (failed > 0 && uncertain == 0 && legacy == 0 && skipped == 0) return std::string(kOnlyFailures);
  std::vector<std::string> parts;
  if (failed > 0) parts.push_back(fmt::format("Ошибок: {}.", failed));
  if (uncertain > 0) parts.push_back(fmt::format("Не подтверждено: {}.", uncertain));
  if (legacy > 0) parts.push_back(fmt::format("Без квитанции Veltrin: {}.", legacy));
  if (skipped > 0) parts.push_back(fmt::format("Пропущено: {}.", skipped));
  parts.emplace_back(kCountsClosing);
  return fmt::format("{}", fmt::join(parts, " "));
}

std::string shortProtocolReason(const Message& result) {
  std::string reason = sessionText(memberOf(result, "message"));
  std::string_view hint;
  // A reason that yields no staff issues goes on as it is, with an empty hint.
  if (std::vector<StaffIssue> issues = parseStaffIssues(reason); !issues.empty()) {
    reason = staffRolesSummary(issues) + ".";
    hint = kStaffHint;
  }
  reason = protocolNoticeText(reason);
  const size_t hintLength = text::CountRunes(hint);
  // The hint's length is taken off first, so the subject can tell whether the reason will be cut.
  std::string line = protocolNoticeSubject(result, reason, protocolNoticeLimit - hintLength) + reason;
  if (text::CountRunes(line) + hintLength <= protocolNoticeLimit) return line.append(hint);

  // A cut reason must point to the journal; a staff summary already has a hint that does.
  if (hint.empty()) hint = kCutHint;
  // One code point is set aside for the ellipsis. The cut hint has 39, so 200 - 1 - 39 = 160 are
  // kept, and trimming blanks can only shorten the notice.
  const size_t keep = protocolNoticeLimit - 1 - text::CountRunes(hint);
  std::string notice(trimRightSpace(firstRunes(line, keep)));
  notice.append(kCutMark);
  notice.append(hint);
  return notice;
}

std::string protocolNoticeSubject(const Message& result, std::string_view reason, size_t available) {
  const std::string id = sessionText(memberOf(result, "id"));
  const std::string number = sessionText(memberOf(result, "protocolNumber"));
  const std::string* operation = asString(memberOf(result, "operation"));
  // A missing operation is labelled as an FGIS record, like the draft commands.
  std::string label(operation && *operation == "sendProt" ? kProtocolLabel : kRecordLabel);
  if (!number.empty()) label = fmt::format("{} № {}", label, protocolNoticeText(number));

  // The 2 stands for the ". " after the label. "Протокол № 7/24" has 15 code points, so with 200
  // available a reason of up to 183 is not cut.
  const bool reasonCut = text::CountRunes(label) + 2 + text::CountRunes(reason) > available;
  // When the reason is cut, the id is shown even if the reason names it, because the cut may
  // remove that mention.
  const bool showID = !id.empty() && (reasonCut || !protocolReasonUsesID(reason, id));
  if (showID && !number.empty()) return fmt::format("{} (ID {}). ", label, id);
  if (showID) return fmt::format("{} ID {}. ", label, id);
  if (!number.empty()) return label + ". ";
  return "";
}

bool protocolReasonUsesID(std::string_view reason, std::string_view id) {
  const std::string lower = text::ToLower(reason);
  std::string_view rest = lower;
  // The words are views into lower, which must not change while they are in use.
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t at = 0; at < rest.size();) {
    const text::Decoded d = text::DecodeRune(rest.substr(at));
    if (validRune(d) && wordBreak(d.rune)) {
      // Neighbouring separators give no empty word, so in "ФГИС: 900" the id still directly
      // follows its marker.
      if (at > start) words.push_back(rest.substr(start, at - start));
      start = at + d.size;
    }
    at += d.size;
  }
  if (start < rest.size()) words.push_back(rest.substr(start));
  // Starts at the second word, as a match needs one before it. For id 900, "запись фгис 900"
  // matches, while "фгис 1900" does not, since whole words are compared.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == id && std::ranges::find(kIDMarkers, words[i - 1]) != kIDMarkers.end()) return true;
  }
  return false;
}

std::string protocolNoticeText(std::string_view value) {
  // Runs of white space become one blank; none is left at either end.
  std::string collapsed;
  bool pendingBlank = false;
  while (!value.empty()) {
    const text::Decoded d = text::DecodeRune(value);
    if (validRune(d) && text::IsSpace(d.rune)) {
      // Leading white space is dropped because nothing is collected yet, and trailing white space
      // because its blank is written only before a further character. "  a \n b " becomes "a b".
      pendingBlank = !collapsed.empty();
    } else {
      if (pendingBlank) collapsed.push_back(' ');
      pendingBlank = false;
      collapsed.append(value.substr(0, d.size));
    }
    value.remove_prefix(d.size);
  }

  // Straight double quotes pair from the left; an unpaired last one and every
  // apostrophe become typographic.
  std::string out;
  out.reserve(collapsed.size() + 8);
  std::string_view rest = collapsed;
  while (!rest.empty()) {
    // For the input "ab" "c the first two quotes give «ab», and the third, having no partner,
    // becomes ”.
    const size_t open = rest.find_first_of("\"'");
    out.append(rest.substr(0, open));
    if (open == std::string_view::npos) break;
    if (rest[open] == '\'') {
      out.append("’");
      rest.remove_prefix(open + 1);
      continue;
    }
    const size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) {
      out.append("”");
      rest.remove_prefix(open + 1);
      continue;
    }
    std::string_view enclosed = rest.substr(open + 1, close - open - 1);
    out.append("«");
    // Going byte by byte is sound in UTF-8, where an apostrophe's byte cannot occur inside a
    // longer character.
    for (char c : enclosed) {
      if (c == '\'') {
        out.append("’");
      } else {
        out.push_back(c);
      }
    }
    out.append("»");
    rest.remove_prefix(close + 1);
  }
  return out;
}

std::string staffRolesSummary(const std::vector<StaffIssue>& issues) {
  // A vector searched linearly keeps the people in first-seen order, which a map sorted by name
  // would lose.
  std::vector<std::pair<std::string, std::vector<std::string>>> people;
  for (const StaffIssue& issue : issues) {
    // Entries with an empty name or "--" share one placeholder and so merge into a single person.
    std::string name = issue.Name.empty() || issue.Name == "--" ? std::string(kNamelessPerson) : issue.Name;
    auto person = std::ranges::find(people, name, &std::pair<std::string, std::vector<std::string>>::first);
    if (person == people.end()) {
      people.emplace_back(std::move(name), std::vector<std::string>{});
      // emplace_back may move the storage, so the iterator is taken anew.
      person = std::prev(people.end());
    }
    std::vector<std::string>& roles = person->second;
    // A role repeated for the same person is listed once.
    if (std::ranges::find(roles, issue.Role) == roles.end()) roles.push_back(issue.Role);
  }
  std::vector<std::string> entries;
  for (const auto& [name, roles] : people) {
    std::vector<std::string> quoted;
    for (const std::string& role : roles) quoted.push_back(fmt::format("«{}»", role));
    entries.push_back(
        fmt::format("{} ({} {})", name, roles.size() == 1 ? kOneRole : kSeveralRoles, fmt::join(quoted, ", ")));
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace veltrin::quillon
