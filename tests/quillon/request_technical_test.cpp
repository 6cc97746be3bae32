/*
 * Unit tests for the facts kept about protocol requests and for the treatment of their error
 * bodies. A recorder travels in a Context; startProtocolTechnical fills its `last` with method and
 * path when the request is one to record, response adds what the headers tell, and jsonIDsRaw
 * looks for identifiers in the body. The credential list is passed to both later steps, and the
 * header test shows an identifier that contains a credential being dropped. The tests of
 * protocolErrorBody and redactProtocolError call them directly, with no recorder.
 */
#include "quillon/request_technical.hpp"

#include <gtest/gtest.h>

namespace veltrin::quillon {
namespace {

// The bare token is listed beside the full header value because a leaked identifier may carry it
// without the "Bearer " prefix.
const std::vector<std::string> kTechnicalCredentials = {"Bearer tok-123", "tok-123"};

net::Response ResponseHead(int status, net::Headers headers) {
  net::Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

TEST(ProtocolTechnical, RecordedRoutesOnly) {
  auto recorder = std::make_shared<protocolTechnical>();
  Context ctx = withProtocolTechnical(Context::Background(), recorder);

  auto rec = startProtocolTechnical(ctx, "GET", "api/v1/rpi/common/protocols/15/send");
  ASSERT_TRUE(rec);
  EXPECT_EQ(recorder->last.Method, "GET");
  EXPECT_EQ(recorder->last.Path, "/api/v1/rpi/common/protocols/15/send");
  // Dirties a field that the start does not fill, so the comparison below proves that a refused
  // request clears the whole record.
  recorder->last.Status = 500;

  EXPECT_FALSE(startProtocolTechnical(ctx, "PUT", "/api/v1/rpi/common/protocols/15/send"));
  EXPECT_EQ(recorder->last, RequestTechnical{}) << "a request that is not recorded leaves no stale facts";
  EXPECT_FALSE(startProtocolTechnical(ctx, "GET", "api/v1/rpi/common/protocols/0"));
  // The query is cut off before the path is stored, so its parameters never reach the record.
  EXPECT_TRUE(startProtocolTechnical(ctx, "POST", "api/v1/rpi/common/showcases/get?x=1"));
  EXPECT_EQ(recorder->last.Path, "/api/v1/rpi/common/showcases/get");
  EXPECT_TRUE(startProtocolTechnical(ctx, "DELETE", "/api/v1/storage/common/files"));
  EXPECT_FALSE(startProtocolTechnical(Context::Background(), "GET", "api/v1/rpi/common/protocols"));
}

TEST(ProtocolTechnical, HeaderIdentifiers) {
  protocolTechnical t;
  // The 65-character X-Request-ID is passed over and the search goes on to request-id: a rejected
  // value does not end the lookup. The media type is lowercased and cut at its semicolon, and the
  // trace ID is the second field of Traceparent.
  t.response(kTechnicalCredentials,
             ResponseHead(502, {{"content-type", "Application/Problem+JSON; charset=utf-8"},
                                {"X-Request-ID", std::string(65, 'a')},
                                {"request-id", "req-2"},
                                {"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}));
  EXPECT_EQ(t.last.Status, 502);
  EXPECT_EQ(t.last.ContentType, "application/problem+json");
  EXPECT_EQ(t.last.RequestID, "req-2");
  EXPECT_EQ(t.last.TraceID, "4bf92f3577b34da6a3ce929d0e0e4736");

  // Both have the right shape, but Trace Context forbids an all-zero trace ID and requires
  // lowercase hex.
  for (std::string parent : {"00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                             "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01"}) {
    protocolTechnical u;
    u.response(kTechnicalCredentials,
               ResponseHead(200, {{"Traceparent", parent}, {"Content-Type", "application/pdf"}}));
    EXPECT_EQ(u.last.TraceID, "") << parent;
    EXPECT_EQ(u.last.ContentType, "") << "only the recorded media types";
  }

  protocolTechnical v;
  // The token sits inside a longer value, so the match has to be by substring; equality would let
  // "xtok-123x" through.
  v.response(kTechnicalCredentials, ResponseHead(200, {{"X-Request-ID", "xtok-123x"}, {"X-Correlation-ID", "corr-1"}}));
  EXPECT_EQ(v.last.RequestID, "corr-1") << "an identifier holding a credential is rejected";
}

TEST(ProtocolTechnical, JSONIdentifiers) {
  protocolTechnical t;
  t.response(kTechnicalCredentials, ResponseHead(400, {{"X-Request-ID", "from-header"}}));
  // The body only fills gaps: RequestID was already set from the header and stays, while the empty
  // TraceID takes the top-level value.
  t.jsonIDsRaw(kTechnicalCredentials, R"({"requestId":"from-json","traceId":"t-top","error":{"requestId":"e-req"}})");
  EXPECT_EQ(t.last.RequestID, "from-header");
  EXPECT_EQ(t.last.TraceID, "t-top");

  protocolTechnical u;
  // Each identifier is searched for on its own, so one can come from "error" and the other from
  // "data".
  u.jsonIDsRaw(kTechnicalCredentials, R"({"error":{"requestId":"e-req"},"data":{"trace_id":"d-trace"}})");
  EXPECT_EQ(u.last.RequestID, "e-req");
  EXPECT_EQ(u.last.TraceID, "d-trace");

  protocolTechnical w;
  // The identifier stands at the very start, yet the 70,000 bytes of padding push the text past
  // 65,536 and nothing is taken from it.
  w.jsonIDsRaw(kTechnicalCredentials, std::string(R"({"requestId":"r","pad":")") + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(w.last.RequestID, "") << "raw JSON over 64 KiB is not searched";
}

TEST(ProtocolErrorBody, Shapes) {
  auto object = protocolErrorBody(R"({"message":"m"})", true, "application/json");
  ASSERT_TRUE(object);
  EXPECT_EQ(sessionText(object->Find("message")), "m");

  auto array = protocolErrorBody(R"([{"message":"m"}])", true, "application/json");
  ASSERT_TRUE(array);
  // A top-level array comes back wrapped in an object under "errors", so the caller can look up
  // fields in either case.
  EXPECT_TRUE(array->Find("errors") && array->Find("errors")->IsArray());

  auto plain = protocolErrorBody("  Протокол не найден <b>  ", true, "text/plain");
  EXPECT_FALSE(plain) << "marked-up text";
  plain = protocolErrorBody("  Протокол не найден  ", true, "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(sessionText(plain->Find("message")), "Протокол не найден");

  EXPECT_FALSE(protocolErrorBody("Протокол не найден", true, "application/json"));
  EXPECT_FALSE(protocolErrorBody(R"("string")" + std::string(65535, ' '), true, "application/json")) << "65,537 bytes";
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_FALSE(protocolErrorBody("\xFF\xFE", true, "text/plain"));
  EXPECT_FALSE(protocolErrorBody(R"({"a":1})", false, "application/json")) << "a body not read whole";
  EXPECT_FALSE(protocolErrorBody("42", true, "application/json"));
}

TEST(RedactProtocolError, LongestCredentialFirst) {
  headerSet fgis = {{"Authorization", " Bearer tok-123 "}, {"lkId", "7"}};
  headerSet lab = {{"auth", "lab-secret"}, {"UID", "u1"}};
  // The Authorization value is trimmed and listed twice, whole and then without its scheme; lkId
  // and UID are not treated as credentials.
  const auto credentials = protocolCredentials(fgis, lab);
  EXPECT_EQ(credentials, (std::vector<std::string>{"Bearer tok-123", "tok-123", "lab-secret"}));
  // Order matters here: replacing "tok-123" first would leave "Bearer [скрыто]", which the full
  // value no longer matches.
  EXPECT_EQ(redactProtocolError(credentials, "sent Bearer tok-123, then tok-123 and lab-secret; u1 stays"),
            "sent [скрыто], then [скрыто] and [скрыто]; u1 stays");
  EXPECT_EQ(redactProtocolError(std::vector<std::string>{}, "unchanged tok-123"), "unchanged tok-123");
}

}  // namespace
}  // namespace veltrin::quillon
