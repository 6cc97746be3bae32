/*
 * Checks how bodies become readable text with private values hidden. An exchangeRedactor formats
 * JSON with jsonPreview, requests with requestBody and replies with responseBody, which works on
 * the part of the reply kept in an exchangeResponsePrefix. jsonValue gives the redacted value as a
 * tree, and the preview is compared with that tree encoded and cut. Where a body cannot be shown,
 * a fixed sentence takes its place.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "quillon/exchange_capture_redact.hpp"

namespace veltrin::quillon {
namespace {

const std::string kMask = "[скрыто]";

std::string Preview(std::string_view json) {
  // This redactor was given no credentials, so what it hides is found by member names and by the
  // form of the values.
  exchangeRedactor r;
  auto p = r.jsonPreview(json);
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  EXPECT_TRUE(p.ok) << json;
  return p.text;
}

TEST(ExchangeRedactJSON, MembersValuesAndNumbers) {
  EXPECT_EQ(Preview(R"({"login":"ivan","password":"p"})"),
            "{\n  \"login\": \"ivan\",\n  \"password\": \"[скрыто]\"\n}");
  // A private word in `name` hides the neighbouring `value`. With "city" in the next check, the
  // value stays.
  EXPECT_EQ(Preview(R"({"name":"password","value":"p","other":"o"})"),
            "{\n  \"name\": \"password\",\n  \"other\": \"o\",\n  \"value\": \"[скрыто]\"\n}");
  EXPECT_EQ(Preview(R"({"name":"city","value":"Тверь"})"), "{\n  \"name\": \"city\",\n  \"value\": \"Тверь\"\n}");
  // Case and the hyphen do not matter when names are compared, but the whole name has to match:
  // "telephones" contains "phone" and is still shown.
  EXPECT_EQ(Preview(R"({"Phone-Number":"1","telephones":"2"})"),
            "{\n  \"Phone-Number\": \"[скрыто]\",\n  \"telephones\": \"2\"\n}");
  // The first number is hidden as a valid SNILS: 1*9 + 2*8 + 3*7 + 4*6 + 5*5 + 6*4 + 7*3 + 8*2 +
  // 9*1 = 165, and 165 mod 101 = 64, its last two digits. The second ends in 01 and stays. Other
  // numbers keep their spelling, so 0.10 is not shortened, and markup inside a string is reduced
  // to its text.
  EXPECT_EQ(Preview(R"([12345678964, 12345678901, 42, 0.10, 1e3, true, null, "<b>&amp;</b>"])"),
            "[\n  \"[скрыто]\",\n  12345678901,\n  42,\n  0.10,\n  1e3,\n  true,\n  null,\n  \"&\"\n]");
}

TEST(ExchangeRedactJSON, PreviewIsTheIndentedRedactedValueCut) {
  // The preview writes only what it keeps; it must read exactly like the
  // whole redacted value encoded, indented and sorted, then cut.
  auto r = newExchangeRedactor({"tok-SECRET-42"}, {});
  std::string big = R"({"rows":[)";
  for (int i = 0; i < 6000; ++i) {
    big += fmt::format(R"({}{{"id":{},"name":"Поверка {}","phone":"+7 900 {}","note":"tok-SECRET-42 и {}"}})",
                       i ? "," : "", i, i, i, std::string(i % 7, 'x'));
  }
  big += "]}";
  std::string deep;
  // Each round opens an object and an array, so 70 rounds nest 140 levels, well past the depth at
  // which the redactor stops.
  for (int i = 0; i < 70; ++i) deep += R"({"a":[)";
  deep += "1";
  for (int i = 0; i < 70; ++i) deep += "]}";
  const std::string bodies[] = {
      big,
      deep,
      // Names that redact alike: the last one's value stands.
      R"({"x tok-SECRET-42":1,"b":2,"x [скрыто]":3,"a":{},"c":[]})",
      R"({"name":"password","value":{"deep":1},"z":12345678964,"y":"mail a@b.ru"})",
      R"("tok-SECRET-42")",
  };
  for (const auto& body : bodies) {
    auto decoded = decodeJSON(body);
    ASSERT_TRUE(decoded);
    // The slow way serves as the reference: redact the whole tree, encode it, and cut only then. A
    // change to sorting, indentation or masking has to be made in both ways or this comparison
    // fails.
    std::string want = json::Encode(r.jsonValue(*decoded), {.escapeHTML = false, .sortKeys = true, .indent = true});
    want = boundedExchangeText(std::move(want), kExchangeTextLimit);
    auto got = r.jsonPreview(body);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.text, want) << body.substr(0, 80);
  }
  EXPECT_TRUE(r.jsonPreview(big).text.ends_with("\n[Текст сокращён.]")) << "the big body is cut";
}

TEST(ExchangeRedactJSON, DepthMarkAt64) {
  std::string json;
  for (int i = 0; i < 70; ++i) json += "[";
  json += "1";
  for (int i = 0; i < 70; ++i) json += "]";
  exchangeRedactor r;
  auto v = decodeJSON(json);
  ASSERT_TRUE(v);
  json::Value red = r.jsonValue(*v);
  const json::Value* at = &red;
  // Depths 0 to 63 are still arrays. The value at depth 64 is an array in the input too, but a
  // text stands in its place. `at` points into `red`, which must stay alive and unchanged during
  // the walk.
  for (int depth = 0; depth < 64; ++depth) {
    ASSERT_TRUE(at->IsArray()) << depth;
    at = &(*at->AsArray())[0];
  }
  ASSERT_TRUE(at->IsString());
  EXPECT_EQ(*at->AsString(), "[вложенные данные сокращены]");
}

TEST(ExchangeRedactRequest, JSONBodies) {
  exchangeRedactor r;
  exchangeRequestContent empty;
  EXPECT_EQ(r.requestBody(empty), "Тело запроса отсутствует.");
  exchangeRequestContent big;
  // With its two quotes the body has 524289 bytes, one more than 512 KiB (524288).
  big.json = "\"" + std::string(524287, 'a') + "\"";
  EXPECT_EQ(r.requestBody(big), "Запрос содержит 524289 байт JSON. Тело скрыто: превышен предел 512 КиБ.");
  exchangeRequestContent broken;
  // JSON that does not parse cannot be searched for private members, so no part of it is shown.
  broken.json = "{\"a\":";
  EXPECT_EQ(r.requestBody(broken), "Тело запроса скрыто: не удалось проверить JSON.");
}

TEST(ExchangeRedactRequest, MultipartListingOfJSONSignatureAndPDF) {
  exchangeRedactor r;
  exchangeRequestContent form;
  form.form = true;
  form.fields["signature"] = "MIIB";
  form.fields["json"] = R"({"protocolId":15})";
  Upload pdf;
  pdf.Name = "scan.pdf";
  // No content type is set, so application/pdf in the listing follows from the file name.
  pdf.Size = 2048;
  form.files["file"] = pdf;
  EXPECT_EQ(r.requestBody(form),
            "Форма multipart/form-data.\n"
            "Поле json:\n"
            "{\n"
            "  \"protocolId\": 15\n"
            "}\n"
            "Поле signature: [скрыто].\n"
            "Файл в поле file, application/pdf, 2048 байт.");
}

TEST(ExchangeRedactRequest, MultipartListing) {
  exchangeRedactor r;
  exchangeRequestContent form;
  form.form = true;
  form.fields["json"] = R"({"number":"П-1","snils":"123-456-789 01"})";
  form.fields["signature"] = "MIIB...";
  // Fields other than json and signature are listed by size alone. The ten Cyrillic letters take
  // two bytes each, which gives the 20 in the listing.
  form.fields["comment"] = "двенадцать";
  Upload pdf;
  // The extension is recognised in upper case as well.
  pdf.Name = "протокол.PDF";
  pdf.Size = 2048;
  form.files["file"] = pdf;
  Upload scan;
  scan.Name = "C:\\scans.v2\\scan";
  // The given type is used without its parameters. No size is set for this file, and the listing
  // leaves it out.
  scan.ContentType = "image/tiff; name=x";
  form.files["scan"] = scan;
  EXPECT_EQ(r.requestBody(form),
            "Форма multipart/form-data.\n"
            "Поле comment: 20 байт.\n"
            "Поле json:\n"
            "{\n"
            "  \"number\": \"П-1\",\n"
            "  \"snils\": \"[скрыто]\"\n"
            "}\n"
            "Поле signature: [скрыто].\n"
            "Файл в поле file, application/pdf, 2048 байт.\n"
            "Файл в поле scan, image/tiff.");
}

// Builds a prefix as if `data` had been read in one piece. A negative `declared` stands for an
// unknown length, and a negative `total` keeps the count made by Read.
exchangeResponsePrefix Prefix(std::string data, bool eof, bool failed = false, int64_t declared = -1,
                              int64_t total = -1) {
  exchangeResponsePrefix p;
  p.contentLength = declared;
  p.Read(data);
  if (total >= 0) p.total = total;
  p.eof = eof;
  p.failed = failed;
  return p;
}

TEST(ExchangeRedactResponse, Table) {
  exchangeRedactor r;
  struct Case {
    std::string name;
    exchangeResponsePrefix prefix;
    std::string media;
    std::string want;
  };
  // The body has 599998 bytes, so its kept prefix is cut JSON. It must be reported as too long,
  // not as malformed.
  std::string bigJSON = "{\"a\":\"" + std::string(599990, 'x') + "\"}";
  // The content can outrank the media type: "[1]" is formatted as JSON and a PNG signature hides
  // the body, both under text/plain. Plain text that was cut short is still shown with a note,
  // while cut JSON is hidden whole. A character cut in half at the end is dropped.
  const Case cases[] = {
      {"empty", Prefix("  \n", true), "text/plain", "Тело ответа отсутствует."},
      {"empty and cut", Prefix("", false, true), "text/plain", "Тело ответа не прочитано полностью."},
      {"declared but short", Prefix("", false, false, 10, 0), "", "Тело ответа не прочитано полностью."},
      {"JSON by content", Prefix("[1]", true), "text/plain", "[\n  1\n]"},
      {"truncated JSON", Prefix("{\"a\":\"" + std::string(994, 'x'), false, true), "application/json",
       "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {"JSON over the limit", Prefix(bigJSON, true), "application/json", "Тело JSON скрыто: превышен предел 512 КиБ."},
      {"HTML page",
       Prefix("<!DOCTYPE html><html><head><title>Ошибка 502</title><script>alert(1)</script></head>"
              "<body><p>Первый абзац</p><p>Второй абзац</p></body></html>",
              true),
       "text/html", "Ошибка 502\n\nПервый абзац\n\nВторой абзац"},
      {"XML element masked", Prefix("<r><phone>+7 900 000</phone><head>h</head></r>", true), "application/xml",
       "[скрыто]h"},
      {"plain text cut short", Prefix("Сервис недоступен", false, true), "text/plain",
       "Сервис недоступен\n[Ответ прочитан частично.]"},
      {"cut inside a two-byte character", Prefix("Сбой ж\xD0", false, true), "text/plain",
       "Сбой ж\n[Ответ прочитан частично.]"},
      {"PNG as text", Prefix("\x89PNG\r\n\x1A\n\x00\x00", true), "text/plain", "Двоичное тело ответа скрыто."},
      {"control bytes",
       Prefix("abc\x01"
              "def",
              true),
       "text/plain", "Двоичное тело ответа скрыто."},
      {"nothing visible", Prefix("<script>x</script>", true), "text/html", "Ответ не содержит видимого текста."},
      {"credential line", Prefix("Authorization: Bearer abc\nok", true), "text/plain", kMask + "\nok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.responseBody(c.prefix, c.media).text, c.want) << c.name;
  }
  // The parsed object is returned along with the text, so an identifier can be taken from the
  // reply without parsing it again.
  auto withObject = r.responseBody(Prefix(R"({"requestId":"r1"})", true), "application/json");
  ASSERT_TRUE(withObject.object);
  EXPECT_EQ(sessionText(withObject.object->Find("requestId")), "r1");
}

TEST(ExchangeResponsePrefix, KeepsAtMost512KiB) {
  exchangeResponsePrefix p;
  p.contentLength = 600000;
  p.Read(std::string(400000, 'a'));
  p.Read(std::string(200000, 'b'));
  // Of the second piece only the first 524288 - 400000 = 124288 bytes are kept, while `total` goes
  // on counting.
  EXPECT_EQ(p.data.size(), 524288u);
  EXPECT_EQ(p.total, 600000);
  // The total equals the declared length here, so that test alone would wrongly call the cut
  // prefix complete.
  EXPECT_FALSE(p.complete()) << "more than the prefix passed";
  exchangeResponsePrefix q;
  q.contentLength = 3;
  q.Read("abc");
  // `eof` was not set; reaching the declared length is enough.
  EXPECT_TRUE(q.complete()) << "the declared length was reached";
}

}  // namespace
}  // namespace veltrin::quillon
