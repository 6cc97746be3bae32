// Every failure the FGIS fake can make, through a list call of the exchange
// jobs, as the page reads it ("mess"): no text carries a library's English,
// an exit code or the program's internals (tests/fakes/shown_text_marks.hpp).
// A silent FGIS is the transport's own time limit of 60 s; its text is held
// by the transport's tests with a shortened limit. The texts are printed.
#include <iostream>

#include "exchange/directories.hpp"
#include "exchange/exchange_fixture.hpp"
#include "exchange/jobs.hpp"
#include "exchange/peers_jobs_fixture.hpp"
#include "fakes/shown_text_marks.hpp"

namespace veltrin::quillon::testing {
namespace {

using fakes::Drop;

class FGISFailureTexts : public PeersJobs {};

TEST_F(FGISFailureTexts, EveryFakeFailureReadsAsRussianWithoutInternals) {
  const struct {
    const char* name;
    fakes::RouteFault fault;
  } rows[] = {
      {"HTTP 401", {.reply = fakes::Reply::Json(401, R"({"message":"Unauthorized"})")}},
      {"HTTP 403", {.reply = fakes::Reply::Json(403, R"({"message":"Forbidden"})")}},
      {"HTTP 500", {.reply = fakes::Reply::Json(500, R"({"message":"Internal"})")}},
      {"HTTP 502", {.reply = fakes::Reply::Text(502, "Bad Gateway")}},
      {"HTTP 503", {.reply = fakes::Reply::Text(503, "Service Unavailable")}},
      {"bad body", {.reply = fakes::Reply::Json(200, "not json")}},
      {"connection cut before the reply", {.drop = Drop::kDropUnapplied}},
      {"connection cut after applying", {.drop = Drop::kApplyThenDrop}},
      {"reset mid-body", {.drop = Drop::kResetMidBody}},
  };
  std::string table;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = Connect();
    ASSERT_TRUE(session);
    fgis_.Inject("GET development/api/employees/protocol/get", row.fault);
    Emitted out;
    auto result = directories(*session, Context::Background(), Object(R"({"cmd":"getStaff","requestId":"abcdefgh"})"),
                              out.emit(), {});
    std::string shown = result ? std::string() : errors::UserText(result.error());
    if (!out.messages.empty()) shown = Text(out.messages.back(), "mess");
    // A read whose kept-alive connection was cut goes again on a fresh one.
    if (result && !out.messages.empty() && asBool(memberOf(out.messages.back(), "ok")) == true) {
      table += std::string("| FGIS list call | ") + row.name + " | (read again on a fresh connection: no failure) |\n";
      continue;
    }
    EXPECT_FALSE(shown.empty()) << "no failure text";
    EXPECT_EQ(veltrin::testing::MarksIn(shown), "") << shown;
    table += std::string("| FGIS list call | ") + row.name + " | " + shown + " |\n";
  }
  std::cout << "| operation | failure | text |\n|---|---|---|\n" << table;
}

}  // namespace
}  // namespace veltrin::quillon::testing
