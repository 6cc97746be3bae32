/*
 * Sends a struct with a required and an optional time through json::Marshal and json::Unmarshal,
 * which learn its members from the Record specialization below.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_time.hpp"

namespace veltrin {
namespace {

struct Stamped {
  Moment At;
  std::optional<Moment> Seen;
};

}  // namespace
}  // namespace veltrin

// Must come before the first Marshal or Unmarshal of Stamped, and outside the unnamed namespace,
// which is why that is closed and reopened around it.
template <>
struct veltrin::json::Record<veltrin::Stamped> {
  static constexpr auto fields = std::tuple{
      json::Field{"at", &veltrin::Stamped::At},
      json::Field{"seen", &veltrin::Stamped::Seen, json::OmitEmpty},
  };
};

namespace veltrin {
namespace {

TEST(JSONTime, WritesRFC3339NanoAndReadsItBack) {
  Stamped s{Moment::FromUnix(1'700'000'000, 120'000'000).WithOffset(3 * 3600), std::nullopt};
  // 22:13:20 UTC plus three hours falls on the next day, and 120 ms is written as .12 without
  // trailing zeros.
  EXPECT_EQ(json::Marshal(s).value_or(""), R"({"at":"2023-11-15T01:13:20.12+03:00"})");
  EXPECT_EQ(json::Marshal(Stamped{}).value_or(""), R"({"at":"0001-01-01T00:00:00Z"})");

  Stamped back;
  ASSERT_TRUE(json::Unmarshal(R"({"at":"2023-11-14T22:13:20.12Z","seen":"2023-11-14T22:13:20Z"})", back));
  // Equal although the offsets differ: both name the same instant.
  EXPECT_EQ(back.At, s.At);
  ASSERT_TRUE(back.Seen.has_value());
  EXPECT_EQ(back.Seen->Unix(), 1'700'000'000);

  EXPECT_FALSE(json::Unmarshal(R"({"at":"2023-11-14 22:13:20Z"})", back));
  EXPECT_FALSE(json::Unmarshal(R"({"at":1700000000})", back));
  // null is accepted for the plain Moment too, and it empties Seen, which the first read had
  // filled.
  ASSERT_TRUE(json::Unmarshal(R"({"at":null,"seen":null})", back));
  EXPECT_FALSE(back.Seen.has_value());
}

}  // namespace
}  // namespace veltrin
