// The short notice a protocol batch summary adds when the batch did not fully
// succeed: one protocol's reason with a subject that names it, or the counts
// of what went wrong, always pointing at the exchange journal. Every length
// here is in code points (an invalid byte counts as one), never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/staff_issues.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

inline constexpr size_t protocolNoticeLimit = 200;

// The notice of a batch: the single result's short reason when `single` is
// given, otherwise the counts.
std::string protocolNoticeDetails(const Message* single, int failed, int uncertain, int legacy, int skipped);

// A result's "message" as a notice of at most protocolNoticeLimit code
// points, led by a subject naming the protocol; staff-role refusals become one
// line per person.
std::string shortProtocolReason(const Message& result);

// "Протокол № 7/24 (ID 15). ", "Запись ФГИС ID 900. ", "Протокол № 7/24. " or
// "": the id is left out when the reason already names it and will not be
// cut (the subject's label, ". " and the reason fit in `available`).
std::string protocolNoticeSubject(const Message& result, std::string_view reason, size_t available);

// True when a word of the lower-cased reason equal to `id` directly follows
// one of the words "id", "фгис", "записи", "запись", "протокола".
bool protocolReasonUsesID(std::string_view reason, std::string_view id);

// White space collapsed to single blanks, pairs of straight double quotes made
// « », the remaining straight quotes made ” and ’.
std::string protocolNoticeText(std::string_view value);

// One entry per person in first-seen order: the name (or "Сотрудник без ФИО")
// and the missing roles, each in « ».
std::string staffRolesSummary(const std::vector<StaffIssue>& issues);

}  // namespace veltrin::quillon
