#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>

#include "core/build_settings.hpp"
#include "quillon/exchange_capture_redact.hpp"
#include "quillon/fgis_error_text.hpp"

namespace veltrin::quillon {
namespace {

const std::string kMasked = "[скрыто]";

TEST(PrivateExchangeKey, NamesAndNormalisation) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"password", true},
      {"userPassword", true},
      {"first_name", true},
      {"ApiKey", true},
      {"X-Auth-Token", true},
      {"Phone-Number", true},
      {"telephones", false},
      {"telephone", true},
      {"city", false},
      {"login", false},
      {"ИНН", true},
      {"Паспорт РФ", true},
      {"Ф.И.О.", true},
      {"head", true},
      {"headline", false},
      {"СНИЛС", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(privateExchangeKey(c.name), c.want) << c.name;
}

TEST(ExchangeRedactor, ReplacerBuiltFromCredentialsAndQuery) {
  auto r = newExchangeRedactor({}, {{"code", {"12345", "123456"}}, {"token", {"ab"}}});
  EXPECT_EQ(r.text("v=12345 x"), "v=12345 x") << "a 5-byte value of an ordinary name stays";
  EXPECT_EQ(r.text("n 123456 m"), "n " + kMasked + " m");
  EXPECT_EQ(r.text("nab"), "n" + kMasked) << "a private parameter's short value is replaced";

  auto escaped = newExchangeRedactor({"a b/c"}, {});
  EXPECT_EQ(escaped.text("1 a+b%2Fc 2"), "1 " + kMasked + " 2") << "query component form";
  EXPECT_EQ(escaped.path("/x/a%20b%2Fc"), "/x/" + kMasked) << "path segment form";

  EXPECT_EQ(r.text("x 123\x01"
                   "456 y"),
            "x " + kMasked + " y")
      << "a control character cannot hide a secret";

  auto longest = newExchangeRedactor({"abc", "abcdef"}, {});
  EXPECT_EQ(longest.text("xabcdefx"), "x" + kMasked + "x");
}

TEST(ExchangeRedactor, SecretsFoundWhateverTheTextDoesToThem) {
  // A value with a control character: the text loses it before the
  // replacer runs, so the secret's cleaned form is looked for too; its raw
  // form still counts where the text keeps it (escaped).
  auto ctl = newExchangeRedactor({}, {{"token",
                                       {"abcd\x01"
                                        "efgh"}}});
  EXPECT_EQ(ctl.text("r abcd\x01"
                     "efgh r"),
            "r " + kMasked + " r");
  EXPECT_EQ(ctl.text("r abcdefgh r"), "r " + kMasked + " r");
  EXPECT_EQ(ctl.text("r abcd%01efgh r"), "r " + kMasked + " r");
  // A value holding "/" spans pieces of the decoded path.
  auto slash = newExchangeRedactor({}, {{"q", {"ab/cdef"}}});
  EXPECT_EQ(slash.path("/api/ab/cdef/x"), "/api/" + kMasked + "/x");
  // An invalid byte no longer ends a pair's value, in text or path, and a
  // secret holding one is found in its U+FFFD form.
  exchangeRedactor plain;
  EXPECT_EQ(plain.text("password=abc\xFFSecretTail42 x"), kMasked + " x");
  EXPECT_EQ(plain.path("/x/password=abc\xFFSecretTail42"), "/x/" + kMasked);
  auto invalid = newExchangeRedactor({"tok\xFFsecret"}, {});
  EXPECT_EQ(invalid.text("a tok\xEF\xBF\xBDsecret b"), "a " + kMasked + " b");
  // Markup is reduced after the replacer has seen the text: "<" inside a
  // secret would start an unfinished tag and hide the secret's tail.
  auto lt = newExchangeRedactor({"abc123<xyz"}, {});
  EXPECT_EQ(lt.text("v abc123<xyz w"), "v " + kMasked + " w");
}

TEST(ExchangeRedactor, ReplacerTakesTheLongestSecretAtEachPosition) {
  exchangeRedactor r({"abc", "abcdef", "bcd", "cdefgh", "x"});
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"abcdex", "[m]de[m]"},    // "abcdef" is not whole; "abc" is the longest there
      {"abcdefgh", "[m]gh"},     // leftmost first, then scanning goes on after it
      {"zbcdefgh", "z[m]efgh"},  // "bcd" at 1 comes before "cdefgh" at 2
      {"ab", "ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    for (std::size_t at; (at = want.find("[m]")) != std::string::npos;) want.replace(at, 3, kMasked);
    EXPECT_EQ(r.replaceSecrets(c.in), want) << c.in;
  }
}

TEST(ExchangeRedactor, PathMasksOnlyThePieceAfterAPrivateName) {
  exchangeRedactor r;
  EXPECT_EQ(r.path("/api/token/abc/def"), "/api/token/" + kMasked + "/def");
  EXPECT_EQ(r.path("/api/v1/rpi/common/protocols/15"), "/api/v1/rpi/common/protocols/15");
  EXPECT_EQ(r.path("/persons/12345678964"), "/persons/" + kMasked);
  std::string long_path;
  for (int i = 0; i < 1000; ++i) long_path += "/ab";
  const std::string got = r.path(long_path);
  EXPECT_EQ(got.size(), 2048u);
  EXPECT_TRUE(got.ends_with("\n[Текст сокращён.]"));
}

TEST(ExchangeRedactor, FreeTextTable) {
  exchangeRedactor r;
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Authorization: Bearer abc.def\nnext", kMasked + "\nnext"},
      {"proxy-authorization = x y z", kMasked},
      {"Set-Cookie: a=b; c=d", kMasked},
      {"password=hunter2, user=bob", kMasked + ", user=bob"},
      {"userToken: \"a b c\" end", kMasked + " end"},
      {"пароль: секрет.", kMasked},
      {"use Bearer eyJhbGciOi.x.y now", "use " + kMasked + " now"},
      {"basic dXNlcjpwYXNz", kMasked},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig!", "jwt " + kMasked + "!"},
      {std::string(64, 'A') + " x", kMasked + " x"},
      {std::string(63, 'A'), std::string(63, 'A')},
      {"SNILS 123-456-789 64.", "SNILS " + kMasked + "."},
      {"s 123 456 789 64", "s " + kMasked},
      {"n 12345678964", "n " + kMasked},
      {"n 123456789012", "n 123456789012"},
      {"mail ivan.petrov@example.com!", "mail " + kMasked + "!"},
      {"see https://user:pw@fgis.example/a/b?token=1#frag end", "see https://fgis.example/a/b end"},
      {"go /api/x?id=5 now", "go /api/x now"},
      {"lone ?a=1 query", "lone " + kMasked + " query"},
      {"bell\x07 and \xC2\x85 gone\ttab", "bell and  gone\ttab"},
      {"Ошибка: поле не заполнено", "Ошибка: поле не заполнено"},
      {"паспорт: 4510 123456 занят", kMasked + " занят"},
      {"Паспорт серии 45 10 № 123456 выдан", "Паспорт серии " + kMasked + " выдан"},
      {"doc 4510 123456 x", "doc " + kMasked + " x"},
      {"ts 1700000000 x", "ts 1700000000 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.text(c.in), c.want) << c.in;
}

// FGIS's host as the build names it ("fgis.fsa.gov.ru").
std::string fgisHost() {
  std::string_view host = settings::kFGISBase;
  host.remove_prefix(host.find("://") + 3);
  return std::string(host.substr(0, host.find_first_of("/:")));
}

// Secrets in the forms FGIS repeats them are masked, and only they: the ids
// FGIS names (a draft of eleven digits, a protocol number that ends in
// eleven), numbers of SNILS form whose check number does not fit, and FGIS's
// own addresses stay readable. Each text passes both the capture's redactor
// and the error-text reader every journaled FGIS text goes through.
TEST(ExchangeRedactor, SecretsMaskedAndGenuineTextsWhole) {
  const std::string host = fgisHost();
  const std::string parent = host.substr(host.find('.') + 1);
  struct Case {
    std::string kind, text, want;
  };
  const std::vector<Case> secrets = {
      {"e-mail, Cyrillic domain", "Ответ направлен на иванов@почта.рф", "Ответ направлен на " + kMasked},
      {"e-mail, Latin mailbox .рф", "Ответ направлен на ivanov.p@лаборатория.рф.",
       "Ответ направлен на " + kMasked + "."},
      {"e-mail, punycode domain", "Ответ направлен на ivanov@xn--80aswg.xn--p1ai", "Ответ направлен на " + kMasked},
      {"e-mail, Latin", "Ответ направлен на ivanov.petr@lab-test.ru", "Ответ направлен на " + kMasked},
      {"e-mail, like FGIS's", "Ответ направлен на ivanov@" + host + ".evil.ru", "Ответ направлен на " + kMasked},
      {"SNILS, grouped", "Сотрудник со СНИЛС 112-233-445 95 уже добавлен",
       "Сотрудник со СНИЛС " + kMasked + " уже добавлен"},
      {"SNILS, blanks", "Сотрудник 112 233 445 95 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
      {"SNILS, eleven digits", "Сотрудник 11223344595 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
      {"SNILS, check sum 100", "Сотрудник 920-000-003 00 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
      {"SNILS, check sum 101", "Сотрудник 920-000-004 00 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
      {"SNILS, check sum mod 101", "Сотрудник 999-999-999 01 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
      {"SNILS, before any check", "Сотрудник 001-001-998 47 уже добавлен", "Сотрудник " + kMasked + " уже добавлен"},
  };
  const std::vector<Case> genuine = {
      {"FGIS draft id", "Черновик 12345678901 не найден", ""},
      {"protocol number", "Протокол № 2024-12345678901 уже опубликован", ""},
      {"grouped, wrong check", "Запись 112-233-445 96 не найдена", ""},
      {"check sum 100, not 00", "Запись 920-000-003 01 не найдена", ""},
      {"first with a check", "Запись 001-001-999 47 не найдена", ""},
      {"twelve digits", "Черновик 112233445951 не найден", ""},
      {"FGIS support address", "Напишите в поддержку: support@" + parent + ".", ""},
      {"FGIS host address", "Ответ направлен на noreply@" + host, ""},
      {"time stamp", "Метка 1700000000 устарела", ""},
  };
  std::string table = fmt::format("{:<26} | {:<10} | {}\n", "case", "outcome", "text");
  auto check = [&](const Case& c, bool secret) {
    const std::string want = c.want.empty() ? c.text : c.want;
    const std::string captured = exchangeRedactor().text(c.text);
    const std::string shown = fgisReadableError(std::string_view(c.text));
    EXPECT_EQ(captured, want) << c.kind;
    EXPECT_EQ(shown, want) << c.kind;
    const bool masked = captured.find(kMasked) != std::string::npos;
    table += fmt::format("{:<26} | {:<10} | {}\n", c.kind,
                         captured != want || shown != want ? "WRONG"
                         : masked                          ? "masked"
                                                           : "whole",
                         captured);
    EXPECT_EQ(masked, secret) << c.kind;
  };
  for (const auto& c : secrets) check(c, true);
  for (const auto& c : genuine) check(c, false);
  std::printf("secrets and genuine FGIS texts:\n%s", table.c_str());

  EXPECT_TRUE(validSNILS("112-233-445 95"));
  EXPECT_FALSE(validSNILS("123-456-789 01"));
  EXPECT_TRUE(fgisMailDomain(host));
  EXPECT_TRUE(fgisMailDomain("help." + parent));
  EXPECT_FALSE(fgisMailDomain("x" + parent));
  EXPECT_FALSE(fgisMailDomain(parent.substr(parent.find('.') + 1))) << "a public suffix is no one's own";
}

TEST(VisibleExchangeMarkup, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<html><head><title>Ошибка</title><script>var t = '</p>';</script></head>"
       "<body><p>Первый</p><p>Второй &amp;lt; &notit;</p></body></html>",
       "\nОшибка\n\nПервый\n\nВторой &lt; ¬it;\n"},
      {"<r><phone>+7 900</phone><name>x</name><head>h</head></r>", "[скрыто]xh"},
      {"<r><Phone a=\"1>2\"/>after</r>", "[скрыто]after"},
      {"a<!-- never closed <p>b", "a"},
      {"a<p class='x>y' b", "a"},
      {"a<!-- c -->b", "ab"},
      {"x<style>p{}</stylex></style>y", "xy"},
      {"x<svg><svg>inner</svg>y", "xy"},
      {"x<form>never closed", "x"},
      {"x</script>y", "xy"},
      {"&#x80; &#128;", "€ €"},
  };
  for (const auto& c : cases) EXPECT_EQ(visibleExchangeMarkup(c.in), c.want) << c.in;
}

TEST(StripExchangeURL, Table) {
  EXPECT_EQ(stripExchangeURL("https://u:p@host.example:8443/a/b?q=1#f"), "https://host.example:8443/a/b");
  EXPECT_EQ(stripExchangeURL("/path?x=1"), "/path");
  EXPECT_EQ(stripExchangeURL("?a=1"), kMasked);
  EXPECT_EQ(stripExchangeURL("https://host/a b"), kMasked) << "what does not parse is hidden";
}

TEST(ExchangeMedia, BinaryAndSafeTypes) {
  EXPECT_TRUE(binaryExchangeMedia("image/svg+xml"));
  EXPECT_TRUE(binaryExchangeMedia("application/x-gzip"));
  EXPECT_FALSE(binaryExchangeMedia("application/json"));
  EXPECT_FALSE(binaryExchangeMedia("Application/PDF")) << "compared as given";
  EXPECT_EQ(safeExchangeMedia("Text/HTML; charset=utf-8"), "text/html");
  EXPECT_EQ(safeExchangeMedia("application/vnd.fgis+json"), "");
  EXPECT_EQ(safeExchangeMedia("image/gif"), "");
}

TEST(BoundedExchangeText, CutsAtACharacterBoundary) {
  std::string text = std::string(2016, 'a') + "жж";  // 'ж' is 2 bytes: byte 2017 is a continuation byte
  std::string got = boundedExchangeText(text + std::string(100, 'b'), 2048);
  EXPECT_EQ(got, std::string(2016, 'a') + "\n[Текст сокращён.]");
  EXPECT_LE(got.size(), 2048u);
  EXPECT_EQ(boundedExchangeText("short", 2048), "short");
}

}  // namespace
}  // namespace veltrin::quillon
