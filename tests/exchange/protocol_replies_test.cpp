/*
 * Checks how replies and request errors are judged and worded: whether a reply reports a failure,
 * whether an error means the write was refused, and which detail follows the opening sentence of
 * an error. The details come from the reply, from the body kept in an HTTP error or from the
 * error's own text, in an order of precedence that the cases fix. The last test reads the
 * publication date and the number from a protocol card.
 */
#include "exchange/protocol_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exchange/fgis_reply_detail.hpp"
#include "exchange_fixture.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {
namespace {

using testing::Object;

// A reply fails on a boolean false in ok or success, on an error other than null, false or "", or
// on a bad status, even beside "ok":true. Status words match whole after trimming and in either
// letter case. A numeric status must be an integer of 400 or more: "+500" fails, while "400.0" and
// a value too long for 64 bits do not.
TEST(ProtocolReplies, ReplyFailed) {
  const struct {
    std::string reply;
    bool want;
  } cases[] = {
      {R"({"ok":true,"error":null,"status":200})", false},
      {R"({"ok":true,"error":"","status":200})", false},
      {R"({"ok":true,"error":0,"status":200})", true},
      {R"({"ok":true,"status":"FAILED"})", true},
      {R"({"status":"Fail"})", true},
      {R"({"status":" error "})", true},
      {R"({"status":"errors"})", false},
      {R"({"status":"400"})", true},
      {R"({"status":"+500"})", true},
      {R"({"status":399})", false},
      {R"({"status":"400.0"})", false},
      {R"({"status":"99999999999999999999"})", false},
      {R"({"ok":false})", true},
      {R"({"ok":"false"})", false},
      {R"({"success":false})", true},
      {R"({"success":0})", false},
      {R"({"error":false})", false},
      {R"({"error":{}})", true},
      {R"({"error":" "})", true},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(protocolReplyFailed(Object(c.reply)), c.want) << c.reply;
}

// Adds errors, violations and fieldErrors, looked up at the top level and inside data. Null, zero,
// "0" and empty containers count as no errors, but {"a":null} is not empty and fails. An error
// member inside data is not considered.
TEST(ProtocolReplies, FGISReplyFailed) {
  const struct {
    std::string reply;
    bool want;
  } cases[] = {
      {R"({"id":1})", false},
      {R"({"ok":false})", true},
      {R"({"errors":[]})", false},
      {R"({"errors":["x"]})", true},
      {R"({"violations":{}})", false},
      {R"({"violations":{"a":null}})", true},
      {R"({"fieldErrors":"0"})", false},
      {R"({"fieldErrors":1e400})", true},
      {R"({"data":{"errors":null,"violations":[],"fieldErrors":0}})", false},
      {R"({"data":{"fieldErrors":{"number":"занят"}}})", true},
      {R"({"data":"errors"})", false},
      {R"({"data":{"error":true}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fgisProtocolReplyFailed(Object(c.reply)), c.want) << c.reply;
}

TEST(ProtocolReplies, WriteRefused) {
  for (int status : {400, 401, 403, 404, 405, 413, 415, 422, 429}) {
    EXPECT_TRUE(protocolWriteRefused(newHTTPError(status))) << status;
    EXPECT_TRUE(protocolWriteRefused(errors::Wrap(newHTTPError(status), "запрос"))) << status;
  }
  // These client errors are left out on purpose of the list above, so a plain 400 to 499 range
  // would be wrong. An error without an HTTP status, as below, is no proof of refusal either.
  for (int status : {402, 408, 409, 500, 502, 503}) EXPECT_FALSE(protocolWriteRefused(newHTTPError(status))) << status;
  EXPECT_FALSE(protocolWriteRefused(errors::New("connection reset")));
}

TEST(ProtocolReplies, RequestError) {
  // An HTTP failure: the status joins the opening, the body gives the detail
  // and the HTTP error itself is not kept.
  Error err = protocolRequestError("Veltrin не принял протокол",
                                   errors::Wrap(newHTTPError(422, Object(R"({"message":" Номер занят "})")), "POST"),
                                   Object(R"({"message":"не читается"})"));
  // The detail comes, trimmed, from the body kept in the HTTP error; the reply passed alongside is
  // ignored, here and in the 500 case below, where the error has no body.
  EXPECT_EQ(err.Text(), "Veltrin не принял протокол (HTTP 422). Номер занят");
  EXPECT_EQ(asHTTPError(err), nullptr);

  err = protocolRequestError("Veltrin не принял протокол", newHTTPError(500), Object(R"({"message":"x"})"));
  EXPECT_EQ(err.Text(), "Veltrin не принял протокол (HTTP 500)");
  EXPECT_EQ(asHTTPError(err), nullptr);

  // Another failure without details stays attached as the cause.
  const Error reset("connection reset by peer");
  err = protocolRequestError("Veltrin не принял протокол", errors::Wrap(reset, "POST"), Message());
  EXPECT_EQ(err.Text(), "Veltrin не принял протокол. POST: connection reset by peer");
  EXPECT_TRUE(errors::Is(err, reset));

  // Details of the reply win over the error; repeats and blanks are dropped.
  err = protocolRequestError("Veltrin не принял протокол", reset,
                             Object(R"({"mess":"M","error":" E ","title":"E","message":"","description":7})"));
  // The error member precedes mess. The title repeats "E" once trimmed, the message is empty and
  // the description is not text, so those three add nothing.
  EXPECT_EQ(err.Text(), "Veltrin не принял протокол. E. M");
  EXPECT_FALSE(errors::Is(err, reset));

  EXPECT_EQ(protocolRequestError("Veltrin не принял протокол", std::nullopt, Message()).Text(),
            "Veltrin не принял протокол");

  // An FGIS opening reads the whole reply through the FGIS error texts.
  const Message reply = Object(R"({"message":"Ошибка","errors":[{"field":"number","message":"занят"}]})");
  EXPECT_EQ(protocolRequestError("ФГИС отклонила черновик", std::nullopt, reply).Text(),
            "ФГИС отклонила черновик. Ошибка. занят (поле number)");
  // The opening must have ФГИС as a separate word to get the FGIS texts. Here it runs into the
  // next word, so the errors list is not read.
  EXPECT_EQ(protocolRequestError("ФГИСотклонила", std::nullopt, reply).Text(), "ФГИСотклонила. Ошибка");
}

// An HTTP error comes first and hides the reply: its status, then the detail of its own body.
// Otherwise the reply is read, with the caption in data ahead of message and description, which
// are joined unless equal. The error's own text is used when the reply has none.
TEST(FGISReplyDetail, RequestDetail) {
  const struct {
    std::string name;
    std::string reply;
    std::optional<Error> err;
    std::string want;
  } cases[] = {
      {"HTTP status alone", "{}", newHTTPError(404), "HTTP 404"},
      {"HTTP status with the body's detail", R"({"message":"ignored"})",
       errors::Wrap(newHTTPError(422, Object(R"({"description":"Неверный номер"})")), "POST"),
       "HTTP 422. Неверный номер"},
      {"HTTP body without detail", "{}", newHTTPError(500, Object(R"({"id":3})")), "HTTP 500"},
      {"reply detail over the error", R"({"message":"M","description":"D"})", errors::New("timeout"), "M. D"},
      {"message and description alike", R"({"message":"M","description":"M"})", std::nullopt, "M"},
      {"caption of data first", R"({"message":"M","data":{"caption":"C"}})", std::nullopt, "C"},
      {"first readable text", R"({"message":"  ","title":"T","error":"E"})", std::nullopt, "T"},
      {"the error's own text", "{}", errors::New("timeout"), "timeout"},
      {"nothing", "{}", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fgisRequestDetail(Object(c.reply), c.err), c.want) << c.name;
}

TEST(FGISReplyDetail, WithDetail) {
  EXPECT_EQ(withFGISDetail("ФГИС отклонила изменение черновика", ""), "ФГИС отклонила изменение черновика");
  EXPECT_EQ(withFGISDetail("ФГИС отклонила изменение черновика", "HTTP 404"),
            "ФГИС отклонила изменение черновика. HTTP 404");
}

TEST(FGISReplyDetail, ProtocolCard) {
  const struct {
    std::string card;
    std::string date;
    std::string number;
  } cases[] = {
      {R"({"sendDate":" 2024-01-02 ","requisites":{"sendDate":"x","protocolNumber":"7/24"}})", " 2024-01-02 ", "7/24"},
      {R"({"sendDate":"  ","requisites":{"sendDate":" 2024-03-04 "},"protocolNumber":"12"})", "2024-03-04", "12"},
      {R"({"sendDate":5,"requisites":{"sendDate":" ","protocolNumber":17},"protocolNumber":"<b>1</b>"})", "",
       "‹b›1‹/b›"},
      {R"({"requisites":"2024","protocolNumber":" 9 "})", "", "9"},
      {"{}", "", ""},
  };
  for (const auto& c : cases) {
    const Message card = Object(c.card);
    // A top-level sendDate that is not blank wins and keeps its blanks, while the one in
    // requisites is trimmed. For the number, requisites come first, but a value that is not text,
    // such as 17, falls through to the top level.
    EXPECT_EQ(protocolPublishDate(card), c.date) << c.card;
    EXPECT_EQ(protocolDraftNumber(card), c.number) << c.card;
  }
}

}  // namespace
}  // namespace veltrin::quillon
