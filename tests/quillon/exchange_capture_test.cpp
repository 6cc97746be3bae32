/*
 * Checks how requests and their replies become redacted records in a recorder carried by a
 * Context. startExchangeCapture finds the recorder through the context and returns a capture,
 * which is then given the reply's head, its data and its end, or noResponse when there was no
 * reply, and last of all finish. The record is in the recorder from the start of the request and
 * is filled in by finish. Tests read it through the recorder's snapshot or the capture's own
 * entry.
 */
#include "quillon/exchange_capture.hpp"

#include <gtest/gtest.h>

namespace veltrin::quillon {
namespace {

// The whole header value and the bare token are separate entries, since a reply may repeat the
// token without "Bearer".
const std::vector<std::string> kCredentials = {"Bearer tok-123", "tok-123"};

net::Response Head(int status, net::Headers headers) {
  net::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

struct Job {
  // The two references below point into this pair, so it has to be declared before them. A copied
  // Job would still refer to the pair of the one it was copied from.
  std::pair<Context, std::shared_ptr<exchangeRecorder>> made = withExchanges(Context::Background());
  Context& ctx = made.first;
  std::shared_ptr<exchangeRecorder>& recorder = made.second;

  // One whole request with a reply.
  void Exchange(std::string_view method, std::string_view route, int status, net::Headers headers,
                std::string_view body, bool complete = true) {
    auto c = startExchangeCapture(ctx, kCredentials, method, route, {});
    // In a helper, a failed ASSERT leaves only the helper; the calling test goes on.
    ASSERT_TRUE(c);
    c->readResponse(kCredentials, method, Head(status, std::move(headers)));
    c->responseData(body);
    c->responseEnd(complete);
    c->finish(kCredentials);
  }
};

TEST(ExchangeRecorder, SeventeenRequestsKeepTheLastSixteenBehindAMarker) {
  Job job;
  for (int i = 1; i <= 17; ++i) {
    job.Exchange("GET", "api/items/" + std::to_string(i), 200, {{"Content-Type", "application/json"}}, "{}");
  }
  auto snap = job.recorder->snapshot();
  // One marker plus the sixteen records kept. Request 1 fell out, so index i holds request i + 1:
  // index 1 is items/2 and index 16 is items/17.
  ASSERT_EQ(snap.size(), 17u);
  EXPECT_EQ(snap[0].ResponseBody, "Пропущено обменов в начале: 1.");
  EXPECT_EQ(snap[0].Omitted, 1);
  EXPECT_EQ(snap[0].Technical, RequestTechnical{});
  EXPECT_EQ(snap[1].Technical.Path, "/api/items/2");
  EXPECT_EQ(snap[16].Technical.Path, "/api/items/17");
  EXPECT_EQ(snap[16].ResponseBody, "{}");
  EXPECT_EQ(job.recorder->snapshot(), snap) << "a snapshot leaves the recorder as it was";
  job.recorder->reset();
  EXPECT_TRUE(job.recorder->snapshot().empty()) << "a reset also forgets the omitted count";
}

TEST(ExchangeRecorder, OversizedRecordRemovesItselfAndOlderOnes) {
  Job job;
  job.Exchange("GET", "a", 200, {}, "small");
  job.Exchange("GET", "b", 200, {}, "small");
  // "&" counts 6 bytes in the escaped JSON the ring is measured in.
  exchangeRequestContent content;
  // The ampersands alone come to 262000 * 6 = 1572000 escaped bytes if kept whole. The reply below
  // adds 131000 pairs of 7 bytes, 917000 more, and that takes the record over the limit.
  content.json = "\"" + std::string(262000, '&') + "\"";
  std::string reply;
  for (int i = 0; i < 131000; ++i) reply += "& ";
  auto c = startExchangeCapture(job.ctx, kCredentials, "POST", "c", content);
  // The three are a, b and the unfinished c, which counts towards the ring's size before its reply
  // arrives.
  EXPECT_EQ(job.recorder->snapshot().size(), 3u) << "the request alone still fits";
  c->readResponse(kCredentials, "POST", Head(200, {{"Content-Type", "text/plain"}}));
  c->responseData(reply);
  c->responseEnd(true);
  c->finish(kCredentials);
  EXPECT_GT(exchangeSize(c->entry()), exchangeByteLimit);
  auto snap = job.recorder->snapshot();
  // Dropping a and b is not enough, as the last record is over the limit by itself. It goes too,
  // and the marker that remains counts all three.
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].ResponseBody, "Пропущено обменов в начале: 3.");
  EXPECT_EQ(snap[0].Omitted, 3);
}

TEST(ExchangeRecorder, ResetBetweenStartAndFinishDropsTheLateResult) {
  Job job;
  auto c = startExchangeCapture(job.ctx, kCredentials, "POST", "api/x", {});
  auto inFlight = job.recorder->snapshot();
  ASSERT_EQ(inFlight.size(), 1u);
  EXPECT_EQ(inFlight[0].ResponseBody, "Ожидается ответ ФГИС.");
  job.recorder->reset();
  // The capture still works after the reset, but its record is no longer in the recorder, and
  // finish must not put it back.
  c->readResponse(kCredentials, "POST", Head(200, {}));
  c->responseEnd(true);
  c->finish(kCredentials);
  EXPECT_TRUE(job.recorder->snapshot().empty());
  job.Exchange("GET", "api/y", 200, {}, "ok");
  EXPECT_EQ(job.recorder->snapshot().size(), 1u);
}

TEST(ExchangeCapture, NoRecorderNoCapture) {
  // The result is empty without a recorder, so callers have to test it before use.
  EXPECT_FALSE(startExchangeCapture(Context::Background(), kCredentials, "GET", "api/x", {}));
}

TEST(ExchangeCapture, FailuresWithoutReply) {
  Job job;
  struct Case {
    Error failure;
    std::string want;
  };
  // The first error is wrapped, so the cause must be recognised through the added text. An error
  // that is neither a cancellation nor a timeout is worded as a failed connection, and its own
  // text is not shown.
  const Case cases[] = {
      {errors::Wrap(ErrCanceled, "request"), "Ответ ФГИС не получен. Запрос отменён."},
      {ErrDeadlineExceeded, "Ответ ФГИС не получен. Истекло время ожидания."},
      {Error("connection refused"), "Ответ ФГИС не получен. Ошибка соединения."},
  };
  for (const auto& c : cases) {
    auto capture = startExchangeCapture(job.ctx, kCredentials, "GET", "api/x", {});
    capture->noResponse(c.failure);
    capture->finish(kCredentials);
    // The capture's own entry is read because the cases share one Job, whose snapshot also holds
    // the earlier cases.
    EXPECT_EQ(capture->entry().ResponseBody, c.want);
    EXPECT_EQ(capture->entry().Technical.Status, 0);
    EXPECT_EQ(capture->entry().Technical.ContentType, "");
  }
}

TEST(ExchangeCapture, RepliesByMediaType) {
  struct Case {
    std::string name;
    std::string method;
    int status;
    net::Headers headers;
    std::string body;
    std::string wantBody;
    std::string wantType;
  };
  // The media type is recorded in lower case without its parameters, and the vendor type is left
  // blank although its body is still formatted as JSON with sorted members. The PNG signature
  // outranks the text/plain label.
  const Case cases[] = {
      {"204 without body", "DELETE", 204, {}, "", "Тело ответа отсутствует.", ""},
      {"PDF",
       "GET",
       200,
       {{"Content-Type", "application/pdf"}},
       "%PDF-1.7 ...",
       "Двоичное тело ответа скрыто.",
       "application/pdf"},
      {"HTML with charset",
       "GET",
       500,
       {{"Content-Type", "text/HTML; charset=utf-8"}},
       "<html><body><p>Сбой</p></body></html>",
       "Сбой",
       "text/html"},
      {"vendor +json",
       "GET",
       200,
       {{"Content-Type", "application/vnd.fgis+json"}},
       R"({"b":1,"a":"x"})",
       "{\n  \"a\": \"x\",\n  \"b\": 1\n}",
       ""},
      {"PNG labelled as text",
       "GET",
       200,
       {{"Content-Type", "text/plain"}},
       "\x89PNG\r\n\x1A\n....",
       "Двоичное тело ответа скрыто.",
       "text/plain"},
  };
  for (const auto& c : cases) {
    Job job;
    job.Exchange(c.method, "api/x", c.status, c.headers, c.body);
    auto snap = job.recorder->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].ResponseBody, c.wantBody) << c.name;
    EXPECT_EQ(snap[0].Technical.ContentType, c.wantType) << c.name;
    EXPECT_EQ(snap[0].Technical.Status, c.status) << c.name;
  }
}

TEST(ExchangeCapture, MethodsAndIdentifiers) {
  Job job;
  // The lower-case method is left blank, but the exchange itself is still recorded.
  job.Exchange("get", "api/x", 200, {{"X-Request-ID", "12345678964"}, {"X-Trace-ID", "trace-1"}}, "");
  job.Exchange("GET", "api/x", 200, {{"X-Request-ID", std::string(64, 'A')}}, "");
  // The value of the private query parameter `token` is taken from the route and hidden in the
  // reply as well, where it stands under the harmless name `echo`. No header gives an identifier
  // here, so the body's requestId is used.
  job.Exchange("GET", "api/x?token=secret-value&page=2", 200, {{"Content-Type", "application/json"}},
               R"({"requestId":"req-9","echo":"secret-value"})");
  auto snap = job.recorder->snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Technical.Method, "") << "methods are recorded only in upper case";
  EXPECT_EQ(snap[0].Technical.RequestID, "") << "an identifier that is a SNILS";
  EXPECT_EQ(snap[0].Technical.TraceID, "trace-1");
  EXPECT_EQ(snap[1].Technical.RequestID, "") << "64 characters look like an opaque token";
  EXPECT_EQ(snap[2].Technical.RequestID, "req-9") << "taken from the JSON reply";
  EXPECT_EQ(snap[2].Technical.Path, "/api/x");
  EXPECT_EQ(snap[2].ResponseBody, "{\n  \"echo\": \"[скрыто]\",\n  \"requestId\": \"req-9\"\n}");
}

}  // namespace
}  // namespace veltrin::quillon
