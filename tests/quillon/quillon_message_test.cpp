// Decoding replies and reading their members as text.
#include <gtest/gtest.h>

#include "quillon/message.hpp"
#include "quillon/records.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {
namespace {

TEST(DecodeJSON, OneValueWithNumbersAsWritten) {
  auto v = decodeJSON("{\"a\":0.10,\"b\":1e3,\"c\":[1.50]} \n\t");
  ASSERT_TRUE(v);
  EXPECT_EQ(encodeJSON(*v), R"({"a":0.10,"b":1e3,"c":[1.50]})");
  EXPECT_EQ(sessionText(memberOf(asObject(&*v), "a")), "0.10");

  for (const char* trailing : {"{}{}", "{} x", "1 2", "\"a\"]"}) {
    auto bad = decodeJSON(trailing);
    ASSERT_FALSE(bad) << trailing;
    EXPECT_EQ(bad.error().Text(), "после JSON получены лишние данные") << trailing;
  }
  for (const char* empty : {"", " \n "}) {
    auto none = decodeJSON(empty);
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), json::ErrEndOfInput));
  }
}

TEST(DecodeJSON, DeepNestingIsAnErrorNotACrash) {
  std::string deep(1000000, '[');
  auto v = decodeJSON(deep);
  ASSERT_FALSE(v);
  EXPECT_FALSE(errors::Is(v.error(), json::ErrEndOfInput));
}

TEST(SessionText, Table) {
  auto v = decodeJSON(R"({"n":42,"f":1.50,"e":1e3,"s":" 42 ","t":true,"z":null,"a":[1],"o":{},
                          "lf":"a\nb","del":"a\u007fb","tab":"\tx\t"})");
  ASSERT_TRUE(v);
  const Message& m = *asObject(&*v);
  struct Case {
    const char* name;
    const char* text;
    const char* header;
  } cases[] = {
      {"n", "42", "42"},
      {"f", "1.50", "1.50"},
      {"e", "1e3", "1e3"},
      {"s", "42", "42"},
      {"t", "", ""},
      {"z", "", ""},
      {"a", "", ""},
      {"o", "", ""},
      {"lf", "a\nb", ""},
      {"del",
       "a\x7f"
       "b",
       ""},
      {"tab", "x", "x"},
      {"missing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionText(memberOf(m, c.name)), c.text) << c.name;
    EXPECT_EQ(headerValue(memberOf(m, c.name)), c.header) << c.name;
  }
  json::Value longest(std::string(32768, 'k'));
  EXPECT_EQ(headerValue(&longest).size(), 32768u);
  json::Value tooLong(std::string(32769, 'k'));
  EXPECT_EQ(headerValue(&tooLong), "");
  json::Value number(int64_t{-7});
  EXPECT_EQ(sessionText(&number), "-7");
}

TEST(Records, ExchangeJSON) {
  FGISExchange e;
  e.ResponseBody = "Тело ответа отсутствует.";
  EXPECT_EQ(*json::Marshal(e), R"({"responseBody":"Тело ответа отсутствует."})");
  e.Technical = {"POST", "/api/v1/rpi/common/protocols", 201, "req-1", "", "application/json"};
  e.RequestBody = "{}";
  e.Omitted = 2;
  EXPECT_EQ(*json::Marshal(e),
            R"({"method":"POST","path":"/api/v1/rpi/common/protocols","status":201,"requestId":"req-1",)"
            R"("contentType":"application/json","requestBody":"{}","responseBody":"Тело ответа отсутствует.",)"
            R"("omitted":2})");
  FGISExchange back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(e), back));
  EXPECT_EQ(back, e);
}

TEST(HTTPErrorText, StatusInTextAndPayload) {
  Error err = errors::Wrap(newHTTPError(404), "проверка карточки лаборатории");
  EXPECT_EQ(err.Text(), "проверка карточки лаборатории: Сервер вернул HTTP 404");
  ASSERT_NE(asHTTPError(err), nullptr);
  EXPECT_EQ(asHTTPError(err)->Status, 404);
  EXPECT_FALSE(asHTTPError(err)->Body);
}

}  // namespace
}  // namespace veltrin::quillon
