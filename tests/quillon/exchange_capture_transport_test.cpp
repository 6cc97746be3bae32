// Capture and technical records of FGIS requests sent through the exchange
// routine to a loopback FGIS.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/exchange_peers.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/exchange_capture.hpp"
#include "quillon/fgis_error_text.hpp"
#include "quillon/request_technical.hpp"
#include "quillon/peers_fixture.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {
namespace {

using fakes::Reply;
using namespace std::chrono_literals;

// Sends requests through a real session to the fixture's loopback peers. Calls made with job_, or
// with a context derived from it, reach recorder_.
class CaptureTransport : public PeersFixture {
 protected:
  // The session is given the token only as part of the Authorization header, yet the tests expect
  // the bare "tok-123" in a reply to be hidden too.
  CaptureTransport() : PeersFixture({{"Auth", "lab-secret"}}, {{"Authorization", "Bearer tok-123"}, {"Lkid", "7"}}) {
    // Both members come from one call, so job_ starts as a plain background context and is
    // replaced here.
    std::tie(job_, recorder_) = withExchanges(Context::Background());
  }

  Context job_ = Context::Background();
  std::shared_ptr<exchangeRecorder> recorder_;
};

TEST_F(CaptureTransport, EveryFGISRequestOfAJobIsCapturedAndNothingElse) {
  // The route is registered without a query and still answers each ?page=N request below.
  fgis_.Route("GET", "api/v1/items",
              [](const fakes::RecordedRequest&) { return Reply::Json(200, R"({"items":[],"owner":"tok-123"})"); });
  lab_.Route("POST", "echo", [](const fakes::RecordedRequest&) { return Reply::Json(200, "{}"); });
  for (int i = 1; i <= 17; ++i) {
    Message out;
    ASSERT_TRUE(session_.FGIS(job_, "GET", "api/v1/items?page=" + std::to_string(i), nullptr, intoMessage(out)));
  }
  Message out;
  // This call carries the recorder but goes to the other peer, so it must leave no record.
  ASSERT_TRUE(session_.Veltrin(job_, "echo", nullptr, intoMessage(out)));
  ASSERT_TRUE(session_.FGIS(Context::Background(), "GET", "api/v1/items", nullptr, intoMessage(out)))
      << "a context without a recorder";

  auto snap = recorder_->snapshot();
  ASSERT_EQ(snap.size(), 17u);
  EXPECT_EQ(snap[0].ResponseBody, "Пропущено обменов в начале: 1.");
  // The size alone proves little: with 18 records the snapshot would also hold a marker and
  // sixteen entries. An omitted count of 1 shows that neither the echo call nor the request
  // without a recorder was captured.
  EXPECT_EQ(snap[0].Omitted, 1);
  for (size_t i = 1; i < snap.size(); ++i) {
    EXPECT_EQ(snap[i].Technical.Method, "GET");
    EXPECT_EQ(snap[i].Technical.Path, "/api/v1/items");
    EXPECT_EQ(snap[i].Technical.Status, 200);
    EXPECT_EQ(snap[i].Technical.ContentType, "application/json");
    EXPECT_EQ(snap[i].RequestBody, "Тело запроса отсутствует.");
    EXPECT_EQ(snap[i].ResponseBody, "{\n  \"items\": [],\n  \"owner\": \"[скрыто]\"\n}");
  }
}

TEST_F(CaptureTransport, CancelledRequest) {
  fgis_.Route("GET", "api/v1/slow", [](const fakes::RecordedRequest&) {
    Reply r = Reply::Json(200, "{}");
    // The delay keeps the request waiting for its reply when the cancellation comes. Without it
    // the call could succeed first.
    r.delay = 3s;
    return r;
  });
  // The recorder has to be found through a context derived from job_, not just through job_
  // itself.
  auto [ctx, cancel] = WithCancel(job_);
  std::jthread stopper = cancelWhenSeen(fgis_.http(), 1, cancel);
  Message out;
  auto s = session_.FGIS(ctx, "GET", "api/v1/slow", nullptr, intoMessage(out));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));
  auto snap = recorder_->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ResponseBody, "Ответ ФГИС не получен. Запрос отменён.");
  // The fake had a 200 reply prepared, but its head did not arrive before the cancellation, so the
  // status stays 0.
  EXPECT_EQ(snap[0].Technical.Status, 0);
  EXPECT_EQ(snap[0].Technical.ContentType, "");
}

TEST_F(CaptureTransport, RepliesWithoutBodyBinaryAndVendorJSON) {
  fgis_.Route("DELETE", "api/v1/rpi/common/protocols/15",
              [](const fakes::RecordedRequest&) { return Reply{.status = 204}; });
  fgis_.Route("GET", "api/v1/file", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .headers = {{"Content-Type", "application/pdf"}}, .body = "%PDF-1.7 secret"};
  });
  fgis_.Route("GET", "api/v1/vendor", [](const fakes::RecordedRequest&) {
    return Reply{.status = 200, .headers = {{"Content-Type", "application/vnd.fgis+json"}}, .body = R"({"b":2,"a":1})"};
  });
  // None of these calls takes the reply's content (the last argument is null), and the capture
  // must still see the body.
  ASSERT_TRUE(session_.FGIS(job_, "DELETE", "api/v1/rpi/common/protocols/15", nullptr, nullptr));
  ASSERT_TRUE(session_.FGIS(job_, "GET", "api/v1/file", nullptr, nullptr));
  ASSERT_TRUE(session_.FGIS(job_, "GET", "api/v1/vendor", nullptr, nullptr));
  auto snap = recorder_->snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Technical.Status, 204);
  EXPECT_EQ(snap[0].ResponseBody, "Тело ответа отсутствует.");
  EXPECT_EQ(snap[1].ResponseBody, "Двоичное тело ответа скрыто.");
  EXPECT_EQ(snap[1].Technical.ContentType, "application/pdf");
  EXPECT_EQ(snap[2].ResponseBody, "{\n  \"a\": 1,\n  \"b\": 2\n}");
  // The vendor type is read as JSON, but its name is not among the types that are recorded.
  EXPECT_EQ(snap[2].Technical.ContentType, "");
}

TEST_F(CaptureTransport, ReplyResetInMidBody) {
  // The fake resets only once the client has read the head and the first
  // part of the body, which the streamed reply's writer reports.
  auto partRead = std::make_shared<std::atomic<bool>>(false);
  // The handler is stored in fgis_, a fixture member that outlives the locals of this test, so it
  // shares ownership of the flag instead of holding a reference.
  fgis_.Route("GET", "api/v1/broken", [partRead](const fakes::RecordedRequest&) {
    Reply r = Reply::Text(200, "Сервис временно недоступен, повторите позже");
    r.fault = fakes::Fault::kResetMidBody;
    r.release_fault = [partRead] { return partRead->load(); };
    return r;
  });
  // jsonRequest is called directly because it accepts a callback for the pieces of the body, which
  // is what tells the fake to go on.
  auto s = session_.jsonRequest(job_, session_.FGISBase, true, "GET", "api/v1/broken", nullptr, nullptr,
                                [&](std::string_view) -> Status {
                                  *partRead = true;
                                  // An empty Status means success, so reading continues and the
                                  // failure checked below comes from the reset, not from this
                                  // callback.
                                  return {};
                                });
  EXPECT_FALSE(s);
  EXPECT_TRUE(*partRead);
  auto snap = recorder_->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // How much of the text arrived before the reset may vary, so only the closing note is compared.
  EXPECT_TRUE(snap[0].ResponseBody.ends_with("\n[Ответ прочитан частично.]")) << snap[0].ResponseBody;
  // The head was read before the reset, so the status is kept, unlike in a request that got no
  // reply.
  EXPECT_EQ(snap[0].Technical.Status, 200);
}

TEST_F(CaptureTransport, ProtocolRequestErrorGetsBodyAndIdentifiers) {
  fgis_.Route("POST", "api/v1/rpi/common/protocols", [](const fakes::RecordedRequest&) {
    return Reply{.status = 422,
                 .headers = {{"Content-Type", "application/json"}, {"X-Trace-ID", "trace-7"}},
                 .body = R"({"message":"Поле не заполнено","error":{"requestId":"req-5"}})"};
  });
  auto technical = std::make_shared<protocolTechnical>();
  // The context now carries both the recorder and the holder for the technical record, and one
  // request must fill both.
  Context ctx = withProtocolTechnical(job_, technical);
  auto input = objectValue({{"number", textValue("П-1")}, {"password", textValue("x")}});
  Message out;
  // The route starts with "/" here and without it in the other tests; the recorded path has
  // exactly one either way.
  auto s = session_.FGIS(ctx, "POST", "/api/v1/rpi/common/protocols", &input, intoMessage(out));
  ASSERT_FALSE(s);
  const HTTPError* http = asHTTPError(s.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Status, 422);
  ASSERT_TRUE(http->Body);
  EXPECT_EQ(fgisErrorText(*http->Body, {sessionText(http->Body->Find("message"))}), "Поле не заполнено");

  // The identifiers come from two places: RequestID from the nested `error` object in the body,
  // TraceID from the reply's header.
  const RequestTechnical want{.Method = "POST",
                              .Path = "/api/v1/rpi/common/protocols",
                              .Status = 422,
                              .RequestID = "req-5",
                              .TraceID = "trace-7",
                              .ContentType = "application/json"};
  EXPECT_EQ(technical->last, want);
  auto snap = recorder_->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Technical, want);
  // The password is hidden because of its member name; its value "x" is no credential of the
  // session.
  EXPECT_EQ(snap[0].RequestBody, "{\n  \"number\": \"П-1\",\n  \"password\": \"[скрыто]\"\n}");
}

}  // namespace
}  // namespace veltrin::quillon
