/*
 * Checks the pure decisions around sending a protocol: bringing its date to one form, accepting or
 * refusing the package the laboratory prepared, and recognising a draft from a journal entry. They
 * build on one another, since a draft matches on a date in normal form, whichever of the two
 * notations its card uses.
 */
#include "exchange/protocol_send.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange_fixture.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {
namespace {

using testing::Object;
using testing::Value;

// Both notations need two-digit days and months and a date that exists. A time may follow after T
// or a blank and is dropped, but "2024-03-05X" is refused, as is a number in place of text.
TEST(ProtocolSend, ProtocolDate) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("2024-03-05T10:00:00")", "2024-03-05"},
      {R"("2024-03-05 10:00")", "2024-03-05"},
      {R"("05.03.2024")", "2024-03-05"},
      {R"("05.03.2024 10:00")", "2024-03-05"},
      {R"(" 2024-03-05 ")", "2024-03-05"},  // the text is trimmed first
      {R"("5.3.2024")", ""},
      {R"("2024-02-30")", ""},
      {R"("30.02.2024")", ""},
      {R"("2024-03-05X")", ""},
      {R"("2024-3-5")", ""},
      {R"(20240305)", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    const json::Value v = Value(c.json);
    EXPECT_EQ(protocolDate(&v), c.want) << c.json;
  }
}

TEST(ProtocolSend, PreparedProtocol) {
  const std::string good = R"({"requisites": {"protocolNumber": "7/24"}, "ALUserInfo": {}})";
  const struct {
    std::string json;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {good, ""},
      {R"("  занят другим пользователем ")", "  занят другим пользователем "},
      {R"("   ")", std::string(errPreparedMissing)},
      {R"(null)", std::string(errPreparedMissing)},
      {R"({})", std::string(errPreparedMissing)},
      {R"([1])", std::string(errPreparedMissing)},
      {R"(12)", std::string(errPreparedMissing)},
      {R"({"error": " Нет подписи ", "requisites": {"protocolNumber": "7/24"}})", "Нет подписи"},
      {R"({"ok": false, "requisites": {"protocolNumber": "7/24"}, "ALUserInfo": {}})",
       std::string(errPreparedUnexplained)},
      {R"({"requisites": {"protocolNumber": " "}, "ALUserInfo": {}})", std::string(errPreparedNoNumber)},
      {R"({"requisites": {"protocolNumber": "7/24"}, "ALUserInfo": []})", std::string(errPreparedNoLaboratory)},
      {R"({"requisites": {"protocolNumber": "7/24"}})", std::string(errPreparedNoLaboratory)},
  };
  // A text instead of a package is the refusal itself, kept with its blanks unless it is blank. In
  // an object the error member is reported, trimmed, ahead of a missing laboratory, and "ok":
  // false is refused even when number and laboratory are present.
  for (const auto& c : cases) {
    const json::Value v = Value(c.json);
    const preparedPackage got = preparedProtocol(&v);
    if (c.refusal.empty()) {
      EXPECT_FALSE(got.err.has_value()) << c.json;
    } else {
      ASSERT_TRUE(got.err.has_value()) << c.json;
      EXPECT_EQ(got.err->Text(), c.refusal) << c.json;
    }
  }
  // A refused object still gives its number.
  const json::Value refused = Value(R"({"requisites": {"protocolNumber": "9/24"}})");
  // This package is refused for its missing laboratory, yet it is still returned so that the
  // refusal can name the protocol.
  EXPECT_EQ(packageNumber(preparedProtocol(&refused).package), "9/24");
}

TEST(ProtocolSend, DraftMatchesEveryCondition) {
  const syncReceipt entry{"pending", 0, "scan-1", "7/24", "2024-03-05"};
  const std::string card =
      R"({"id": 900, "requisites": {"protocolNumber": "7/24", "protocolDate": "05.03.2024",
          "protocolScan": {"id": "scan-1"}}})";
  // The card has 05.03.2024 and the entry 2024-03-05, so the dates are compared after conversion.
  // The entry holds draft id 0, and the id is checked against the separate argument.
  EXPECT_TRUE(protocolDraftMatches(Object(card), 900, entry));
  EXPECT_FALSE(protocolDraftMatches(Object(card), 901, entry));
  const char* misses[] = {
      R"({"id": 900, "requisites": {"protocolNumber": "7/25", "protocolDate": "2024-03-05", "protocolScan": {"id": "scan-1"}}})",
      R"({"id": 900, "requisites": {"protocolNumber": "7/24", "protocolDate": "2024-03-06", "protocolScan": {"id": "scan-1"}}})",
      R"({"id": 900, "requisites": {"protocolNumber": "7/24", "protocolDate": "2024-03-05", "protocolScan": {"id": "scan-2"}}})",
      R"({"id": 900, "sendDate": "2024-03-07", "requisites": {"protocolNumber": "7/24", "protocolDate": "2024-03-05", "protocolScan": {"id": "scan-1"}}})",
  };
  // Each card differs from a match in one point: number, date, scan, or a sendDate, which marks
  // the draft as published.
  for (const char* miss : misses) EXPECT_FALSE(protocolDraftMatches(Object(miss), 900, entry)) << miss;
}

}  // namespace
}  // namespace veltrin::quillon
