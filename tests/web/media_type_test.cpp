/*
 * Tests three ways of arriving at a media type: parsing a header value, looking up a file
 * extension and sniffing the first bytes of the content. Parsing and lookup answer with an empty
 * string when they have no type to give. Sniffing instead falls back to "text/plain" or
 * "application/octet-stream", depending on whether binary bytes occur.
 */
#include "web/media_type.hpp"
#include "web/mime_sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrin::web {
namespace {

TEST(ParseMediaType, Table) {
  struct Case {
    std::string_view in;
    std::string_view essence;  // empty: refused
  };
  // The essence comes back in lower case and without surrounding spaces, yet a malformed parameter
  // refuses the whole value. "a=1; A=2" is refused because names compare without case, which makes
  // it a duplicate, while the semicolon inside the quoted boundary does not split anything.
  const Case cases[] = {
      {"text/HTML; charset=UTF-8", "text/html"},
      {"  application/json  ", "application/json"},
      {"application/vnd.fgis+json;", "application/vnd.fgis+json"},
      {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data"},
      {"text/plain ; charset = utf-8", "text/plain"},
      {"text", ""},
      {"/json", ""},
      {"text/", ""},
      {"text/plain; charset", ""},
      {"text/plain; a=1; A=2", ""},
      {"text/plain; a=\"open", ""},
      {"text/plain junk", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MediaTypeEssence(c.in), c.essence) << c.in;
  }
  // "Boundary" is found under its lower-case name, and the escaped quote inside the quoted value
  // is undone, so x\"y is read as x"y.
  auto mt = ParseMediaType("multipart/form-data; Boundary=\"x\\\"y\"; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->Param("boundary"), "x\"y");
  EXPECT_EQ(mt->Param("charset"), "utf-8");
}

TEST(TypeByExtension, KnownAndUnknown) {
  // The extension is passed with its dot and matched without regard to case.
  EXPECT_EQ(TypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(TypeByExtension(".tif"), "image/tiff");
  EXPECT_EQ(TypeByExtension(".exe"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(SniffMimeType, Table) {
  using namespace std::string_literals;
  struct Case {
    // Owns its bytes because some inputs contain NUL: the s suffix keeps the full length, where a
    // plain literal would end at the first NUL.
    std::string in;
    std::string_view want;
  };
  // In the MP4 rows the first four bytes give the box length: 0x18 is 24, made of 4 length, 4
  // "ftyp", 4 major brand, 4 version and two compatible brands of 4. A brand beginning with "mp4"
  // in either place is enough, so "isom" with "mp41" passes and "isom" with "avc1" and "qt" does
  // not. Those literals are split after the length because the "f" of "ftyp" would otherwise be
  // read as part of the hex escape.
  const Case cases[] = {
      {"", "text/plain"},
      {"Hello, world", "text/plain"},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "text/plain"},
      {"  \n<!DOCTYPE html>\n<html>", "text/html"},
      {"<HtMl>", "text/html"},
      {"<p>x", "text/html"},
      {"<b ", "text/html"},
      {"<br/>", "text/plain"},  // "/" is not a tag-terminating byte
      {"<html", "text/plain"},  // no terminating byte at the end of the header
      {"<!-- c -->", "text/html"},
      {" <?xml version=\"1.0\"?>", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain"},  // no white space skipped for PDF
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", "text/plain"},
      {"\xFE\xFF\x00t"s, "text/plain"},
      {"BMW is a car", "image/bmp"},  // the standard's BMP signature is just "BM"
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"RIFF1234WAVEfmt ", "audio/wave"},
      {"RIFF1234AVI LIST", "video/avi"},
      {"FORM1234AIFF", "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0avc1qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84matroska"s, "application/octet-stream"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"Rar \x1A\x07\0"s, "application/octet-stream"},  // the pattern's old misprint is no RAR
      {"text with a \x01 control", "application/octet-stream"},
      {"text with tab\tand\r\nnewlines\x1B", "text/plain"},  // ESC is not a binary data byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffMimeType(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace veltrin::web
