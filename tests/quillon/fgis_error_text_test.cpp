#include "quillon/fgis_error_text.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace veltrin::quillon {
namespace {

Message Reply(std::string_view json) {
  auto v = decodeJSON(json);
  EXPECT_TRUE(v && v->IsObject()) << json;
  return v && v->IsObject() ? *v->AsObject() : Message();
}

TEST(FGISErrorText, Table) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> opening;
    std::string want;
  };
  std::string tenTexts = R"({"errors":[)";
  for (int i = 1; i <= 10; ++i) tenTexts += (i > 1 ? "," : "") + std::string("\"e") + std::to_string(i) + "\"";
  tenTexts += "]}";
  auto nested = [](int levels) {
    std::string s = R"({"message":"deep"})";
    for (int i = 0; i < levels; ++i) s = R"({"errors":)" + s + "}";
    return s;
  };
  auto list = [](int at) {
    std::string s = R"({"errors":[)";
    for (int i = 0; i < 100; ++i) {
      if (i) s += ",";
      s += i == at ? R"({"message":"found"})" : R"({"x":1})";
    }
    return s + "]}";
  };
  const Case cases[] = {
      {"opening text then field errors",
       R"({"message":"X","errors":[{"field":"email","message":"A"},{"field":"name","message":"B"}]})",
       {"X"},
       "X. A (поле email). B (поле name)"},
      {"error and msg without opening texts",
       R"({"error":"E","msg":"M","detail":"D","caption":"C"})",
       {},
       "E. M. D. C"},
      {"the more detailed duplicate takes the first place",
       R"({"errors":["A","Z",{"field":"f","message":"A"}]})",
       {},
       "A (поле f). Z"},
      {"field and code", R"({"errors":[{"field":"f","code":"E1","message":"bad"}]})", {}, "bad (поле f, код E1)"},
      {"private field gives only its code",
       R"({"errors":[{"field":"password","code":"E1","message":"bad"}]})",
       {},
       "Код E1"},
      {"private field without code gives nothing", R"({"errors":[{"field":"password","message":"bad"}]})", {}, ""},
      {"private source pointer", R"({"errors":[{"source":{"pointer":"/data/token"},"message":"bad"}]})", {}, ""},
      {"field map",
       R"({"fieldErrors":{"email":["must be valid"],"type":"t","status":"s","value":"v"}})",
       {},
       "must be valid (поле email)"},
      {"array path", R"({"errors":[{"loc":["body","items",0],"msg":"bad"}]})", {}, "bad (поле body.items.0)"},
      {"array path of nine elements",
       R"({"errors":[{"loc":["a","b","c","d","e","f","g","h","i"],"msg":"bad"}]})",
       {},
       "bad"},
      {"eight items at most", tenTexts, {}, "e1. e2. e3. e4. e5. e6. e7. e8"},
      {"code alone", R"({"code":"E_42"})", {}, "Код E_42"},
      {"opaque code", R"({"code":"0123456789abcdef0123456789abcdef"})", {}, ""},
      {"code of an object without text", R"({"errors":[{"code":"C7"}]})", {}, "Код C7"},
      {"nested detail object", R"({"detail":{"message":"inner"}})", {}, "inner"},
      {"data only when an object", R"({"data":"ignored","details":[{"title":"T"}]})", {}, "T"},
      {"depth 5 is read", nested(5), {}, "deep"},
      {"depth 6 is not", nested(6), {}, ""},
      {"64 visited values", list(10), {}, "found"},
      {"no further", list(70), {}, ""},
      {"markup and JSON texts", R"({"errors":["<!DOCTYPE html><html>","<HTML>x","{\"a\":1}","[{\"a\":1}]"]})", {}, ""},
      {"personal data in a text, a field and a code",
       R"({"errors":[{"field":"12345678964","code":"11223344595","message":"СНИЛС 112-233-445 95 занят"}]})",
       {},
       "СНИЛС [скрыто] занят"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fgisErrorText(Reply(c.json), c.opening), c.want) << c.name;
  }
}

TEST(FGISErrorText, WholeTextCutAt1500Characters) {
  std::string json = R"({"errors":[)";
  for (int i = 0; i < 8; ++i) {
    std::string item;
    for (int w = 0; w < 60; ++w) item += std::string(4, static_cast<char>('a' + i)) + "я ";
    json += (i ? ",\"" : "\"") + item + "\"";
  }
  json += "]}";
  const std::string got = fgisErrorText(Reply(json));
  EXPECT_EQ(text::CountRunes(got), 1500u);
  EXPECT_TRUE(got.ends_with("…"));
}

TEST(FGISReadableError, SecretsAndTracesAreCut) {
  struct Case {
    std::string in, want;
  };
  const std::string hex40(40, 'a');
  const Case cases[] = {
      {"  Ошибка авторизации Bearer abc.def-123  ", "Ошибка авторизации"},
      {"Не удалось войти: password = \"x\"", "Не удалось войти:"},
      {"Ключ -----BEGIN RSA PRIVATE KEY-----\nMIIB", "Ключ"},
      {"Ключ -----BEGIN PRIVATE KEY-----", "Ключ"},
      {"Ошибка сервера\n\tat ru.fgis.Service.call(Service.java:42)", "Ошибка сервера"},
      {"Ошибка java.lang.NullPointerException: x", "Ошибка"},
      {"Сбой Caused by: timeout", "Сбой"},
      {"Объект " + hex40 + " не найден", "Объект [скрыто] не найден"},
      {"См. https://fgis.example/a?page=2 там", "См. [скрыто] там"},
      {"См. https://fgis.example/help там", "См. https://fgis.example/help там"},
      {"a <b> c", "a ‹b› c"},
      {"строка\n\n  вторая", "строка вторая"},
      {"{\"message\":\"x\"}", ""},
      {"<!doctype html><p>", ""},
      {"   ", ""},
      // Personal data is masked wherever it stands, as in a captured reply.
      {"Сотрудник со СНИЛС 112-233-445 95 не найден", "Сотрудник со СНИЛС [скрыто] не найден"},
      {"СНИЛС 11223344595", "СНИЛС [скрыто]"},
      {"Паспорт серии 45 10 № 123456 уже указан", "Паспорт серии [скрыто] уже указан"},
      {"Паспорт серия 4510 номер 123456 выдан", "Паспорт серия [скрыто] выдан"},
      {"passport 4510123456 is taken", "passport [скрыто] is taken"},
      {"Документ 4510 123456 уже зарегистрирован", "Документ [скрыто] уже зарегистрирован"},
      {"Ответ отправлен на ivanov.petr@lab-test.ru.", "Ответ отправлен на [скрыто]."},
      // What only looks near it stays.
      {"Протокол 2024-15 от 01.03.2024, номер 123456", "Протокол 2024-15 от 01.03.2024, номер 123456"},
      {"Паспорт не указан. Код 123456", "Паспорт не указан. Код 123456"},
  };
  for (const auto& c : cases) EXPECT_EQ(fgisReadableError(c.in), c.want) << c.in;
  json::Value number(json::Number(5));
  EXPECT_EQ(fgisReadableError(&number), "");
  EXPECT_EQ(fgisUserText(&number), "");
}

TEST(FGISUserText, CutsAt400Characters) {
  std::string in;
  for (int i = 0; i < 500; ++i) in += "ж";
  std::string want;
  for (int i = 0; i < 400; ++i) want += "ж";
  EXPECT_EQ(fgisUserText(in), want + "…");
  std::string raw;
  for (int i = 0; i < 900; ++i) raw += "xxxxxxxxx ";
  const std::string readable = fgisReadableError(raw);
  EXPECT_EQ(text::CountRunes(readable), 401u) << "raw texts are cut to 8,192 bytes, then to 400 characters";
}

TEST(PrivateFGISField, Names) {
  EXPECT_TRUE(privateFGISField("access_token"));
  EXPECT_TRUE(privateFGISField("X-Request-ID"));
  EXPECT_TRUE(privateFGISField("debug.info"));
  EXPECT_FALSE(privateFGISField("email"));
}

}  // namespace
}  // namespace veltrin::quillon
