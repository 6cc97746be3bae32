// The multipart form: its exact layout, its declared length, the checks of
// every part, and files that are shorter or longer than they declare.
#include <gtest/gtest.h>

#include <algorithm>

#include "quillon/multipart.hpp"
#include "quillon/peers_fixture.hpp"

namespace veltrin::quillon {
namespace {

Upload upload(std::string name, std::string content, int64_t size, std::string type = "") {
  return Upload{std::move(name), bytesReader(std::move(content)), std::move(type), size};
}

TEST(Multipart, LayoutOfFieldsAndFiles) {
  std::map<std::string, std::string> fields = {{"kind", "scan"}, {"na\"me", "x"}};
  std::map<std::string, Upload> files;
  files.emplace("file", upload("протокол 1.pdf", "%PDF", 4));
  auto form = multipartForm::build("BOUNDARY", fields, files);
  ASSERT_TRUE(form) << form.error().Text();
  auto body = form->render();
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"kind\"\r\n\r\n"
      "scan\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; name=\"na\\\"me\"\r\n\r\n"
      "x\r\n"
      "--BOUNDARY\r\n"
      "Content-Disposition: form-data; filename*=utf-8''%D0%BF%D1%80%D0%BE%D1%82%D0%BE%D0%BA%D0%BE%D0%BB%201.pdf; "
      "name=file\r\n"
      "Content-Type: application/pdf\r\n\r\n"
      "%PDF\r\n"
      "--BOUNDARY--\r\n");
  auto size = form->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, static_cast<int64_t>(body->size()));
}

TEST(Multipart, EmptyFormAndSizeUnknown) {
  auto empty = multipartForm::build("B", {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->render(), "--B--\r\n");

  std::map<std::string, Upload> files;
  files.emplace("a", upload("a.pdf", "12345", 5));
  files.emplace("b", upload("b.bin", "xyz", 0));
  auto form = multipartForm::build("B", {}, files);
  ASSERT_TRUE(form);
  EXPECT_EQ(*form->size(), 0);  // one file without a size: no declared length
  auto body = form->render();
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("12345"), std::string::npos);
  EXPECT_NE(body->find("xyz"), std::string::npos);
}

TEST(Multipart, PartChecks) {
  struct Case {
    std::string field;
    Upload file;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"file", Upload{"a.pdf", nullptr, "", 1}, "некорректное имя файла для отправки"});
  cases.push_back({"file", upload("", "x", 1), "некорректное имя файла для отправки"});
  cases.push_back({"file", upload("a\r\n.pdf", "x", 1), "некорректное имя файла для отправки"});
  cases.push_back({"fi\nle", upload("a.pdf", "x", 1), "некорректное имя файла для отправки"});
  cases.push_back({"file", upload("a.pdf", "x", 1, "not a type"), "некорректный формат файла для отправки"});
  cases.push_back(
      {"file", upload("a.pdf", "x", 1, "text/plain\r\nX-Evil: 1"), "некорректный формат файла для отправки"});
  // A bad part after a good one, with unknown sizes: still refused up front.
  for (auto& c : cases) {
    std::map<std::string, Upload> files;
    files.emplace("0good", upload("ok.pdf", "x", 0));
    files.emplace(c.field, c.file);
    auto form = multipartForm::build("B", {}, files);
    ASSERT_FALSE(form) << c.field;
    EXPECT_EQ(form.error().Text(), c.error);
  }
}

TEST(Multipart, ContentTypeFromTheName) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"scan.PDF", "application/pdf"},
      {"dir.v2\\scan", "application/octet-stream"},
      {"dir.v2/scan", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    std::map<std::string, Upload> files;
    files.emplace("file", upload(c.name, "x", 1));
    auto body = multipartForm::build("B", {}, files)->render();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << c.name << *body;
  }
  std::map<std::string, Upload> files;
  files.emplace("file", upload("a.pdf", "x", 1, "image/png"));
  EXPECT_NE(multipartForm::build("B", {}, files)->render()->find("Content-Type: image/png\r\n"), std::string::npos);
}

TEST(Multipart, FileShorterOrLongerThanDeclaredStopsTheBody) {
  for (const auto& [content, text] :
       {std::pair{std::string(9, 'a'), "unexpected EOF"},
        std::pair{std::string(11, 'a'), "размер файла для ФГИС не совпадает с заявленным"}}) {
    std::map<std::string, Upload> files;
    files.emplace("file", upload("a.bin", content, 10));
    auto body = multipartForm::build("B", {}, files)->render();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Text(), text);
  }
}

TEST(Multipart, MediaTypeFormatting) {
  EXPECT_EQ(formatMediaType("form-data", {{"filename", "a b.pdf"}, {"name", "file"}}),
            "form-data; filename=\"a b.pdf\"; name=file");
  EXPECT_EQ(formatMediaType("form-data", {{"filename", "q\"\\.pdf"}, {"name", ""}}),
            "form-data; filename=\"q\\\"\\\\.pdf\"; name=\"\"");
  EXPECT_EQ(formatMediaType("form-data", {{"filename", "ё'*%.txt"}}),
            "form-data; filename*=utf-8''%D1%91%27%2A%25.txt");
}

}  // namespace
}  // namespace veltrin::quillon
