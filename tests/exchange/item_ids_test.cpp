/*
 * Checks how JSON values and plain text are turned into integer ids, and which values count as
 * truthy. Table rows hold JSON source text that Value parses first, so a row can tell the number
 * 42 from the string "42". The protocol reader reports a rejected value as 0 and the directory
 * reader as std::nullopt, which is why both are run over one table. The list functions are then
 * checked for order, duplicates and bad elements.
 */
#include "exchange/item_ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange_fixture.hpp"

namespace veltrin::quillon {
namespace {

using testing::Value;

TEST(ItemIDs, ProtocolAndDirectoryIDsSideBySide) {
  struct Case {
    std::string literal;
    int64_t protocol;
    std::optional<int64_t> directory;
  };
  // The two upper limits differ: 2147483648 is still a protocol id but no longer a directory id,
  // while 9223372036854775808 overflows int64_t and gives 0. A sign, a leading zero, a fraction or
  // an exponent is refused by both, even where the value is whole, as in 4.2e1.
  const Case cases[] = {
      {"42", 42, 42},
      {R"("42")", 42, 42},
      {"7", 7, 7},
      {R"("2147483647")", 2147483647, 2147483647},
      {R"("1234567890")", 1234567890, 1234567890},
      {R"("2147483648")", 2147483648, std::nullopt},
      {"2147483648", 2147483648, std::nullopt},
      {"9223372036854775807", 9223372036854775807, std::nullopt},
      {"9223372036854775808", 0, std::nullopt},
      {R"(" 42")", 42, std::nullopt},  // a protocol id's text is trimmed, a directory id's is not
      {R"(" 5")", 5, std::nullopt},
      {R"("0042")", 0, std::nullopt},
      {R"("05")", 0, std::nullopt},
      {R"("+42")", 0, std::nullopt},
      {R"("+5")", 0, std::nullopt},
      {"42.0", 0, std::nullopt},
      {R"("5.0")", 0, std::nullopt},
      {"4.2e1", 0, std::nullopt},
      {"1e3", 0, std::nullopt},
      {"0", 0, std::nullopt},
      {R"("0")", 0, std::nullopt},
      {"-3", 0, std::nullopt},
      {R"("")", 0, std::nullopt},
      {"true", 0, std::nullopt},
      {"null", 0, std::nullopt},
      {"[7]", 0, std::nullopt},
      {R"({"id":7})", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value value = Value(c.literal);
    EXPECT_EQ(protocolID(&value), c.protocol) << c.literal;
    EXPECT_EQ(directoryPositiveID(&value), c.directory) << c.literal;
  }
  EXPECT_EQ(protocolID(nullptr), 0);
  EXPECT_EQ(directoryPositiveID(nullptr), std::nullopt);
  EXPECT_EQ(directoryPositiveID("2147483647"), 2147483647);
  EXPECT_EQ(directoryPositiveID("+5"), std::nullopt);
}

TEST(ItemIDs, ProtocolIDsKeepFirstSeenCanonicalIDs) {
  // 42 is kept, "42" is the same id again, 0, -3 and "0042" are not ids, and the first 7 is kept,
  // which leaves 42 and 7 in order of appearance.
  const json::Value list = Value(R"([42, "42", 0, -3, "0042", 7, 7.0, "007", 7])");
  EXPECT_EQ(protocolIDs(&list), (std::vector<int64_t>{42, 7}));
  for (const char* other : {R"({"0": 42})", "42", R"("42")", "null"}) {
    const json::Value value = Value(other);
    EXPECT_TRUE(protocolIDs(&value).empty()) << other;
  }
  EXPECT_TRUE(protocolIDs(nullptr).empty());
  EXPECT_EQ(protocolIDs(std::vector<int64_t>{0, 5, -1, 3, 5}), (std::vector<int64_t>{5, 3}));
}

TEST(ItemIDs, UniqueEquipmentIDs) {
  // With true the scan stops at "x", giving {5} and false, so the 7 after it is not collected.
  // With false the bad element is skipped, giving {5, 7} and true.
  const json::Value items = Value(R"([5, "x", 7, 5])");
  EXPECT_EQ(uniqueEquipmentIDs(*items.AsArray(), true), std::make_pair(std::vector<int64_t>{5}, false));
  EXPECT_EQ(uniqueEquipmentIDs(*items.AsArray(), false), std::make_pair(std::vector<int64_t>{5, 7}, true));

  const json::Value valid = Value(R"([3, "4", 3, "2147483647"])");
  EXPECT_EQ(uniqueEquipmentIDs(*valid.AsArray(), true), std::make_pair(std::vector<int64_t>{3, 4, 2147483647}, true));
  EXPECT_EQ(uniqueEquipmentIDs(json::Array{}, true), std::make_pair(std::vector<int64_t>{}, true));
}

TEST(ItemIDs, DirectoryTruthy) {
  struct Case {
    std::string literal;
    bool want;
  };
  // Numbers are judged by value: 1e-400 underflows to zero and is false, 1e-310 is tiny but
  // nonzero, and the overflowing 1e400 is true. Among the strings here just "" and "0" are false,
  // so "00" and a blank are true.
  const Case cases[] = {
      {R"("0")", false}, {R"("00")", true}, {R"("")", false}, {R"(" ")", true}, {R"("false")", true}, {"0", false},
      {"0.0", false},    {"-0", false},     {"0e10", false},  {"1", true},      {"-1", true},         {"1e400", true},
      {"-1e400", true},  {"1e-400", false}, {"1e-310", true}, {"{}", false},    {R"({"a":0})", true}, {"[]", false},
      {"[0]", true},     {"false", false},  {"true", true},   {"null", false},
  };
  for (const Case& c : cases) {
    const json::Value value = Value(c.literal);
    EXPECT_EQ(directoryTruthy(&value), c.want) << c.literal;
  }
  EXPECT_FALSE(directoryTruthy(nullptr));
}

}  // namespace
}  // namespace veltrin::quillon
