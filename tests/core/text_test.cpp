#include "core/text.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "core/quote.hpp"
#include "core/sentence.hpp"

namespace veltrin::text {
namespace {

TEST(Text, CountRunesAndValidity) {
  struct Case {
    std::string in;
    size_t runes;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"Привет", 6, true},
      {"😀", 1, true},
      {"a\xff"
       "b",
       3, false},                      // stray byte
      {"\xe2\x82", 2, false},          // truncated sequence: each byte counts
      {"\xc0\xaf", 2, false},          // overlong '/'
      {"\xed\xa0\x80", 3, false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", 4, false},  // above U+10FFFF
      {"\x80\xbf", 2, false},          // lone continuation bytes
      {"\xef\xbf\xbd", 1, true},       // a real U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountRunes(c.in), c.runes) << Quote(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
  }
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n\v\f a b \n", "a b"},
      {"\u00a0\u3000x\u2029\u2028", "x"},
      {"\u0085x\u1680\u2000\u200a\u202f\u205f", "x"},
      {"\u200bx", "\u200bx"},      // zero width space is not white space
      {"\x85x\x85", "\x85x\x85"},  // invalid bytes are never white space
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

TEST(Text, ControlCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"обычный текст", false}, {"a\tb", true},    {std::string("a\0b", 3), true},
      {"\x1f", true},           {"\x7f", true},    {"\u0085", true},
      {"\u009f", true},         {"\u00a0", false}, {"\x85", false},  // a lone byte is not U+0085
      {"\u2028", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HasControl(in), want) << Quote(in);
}

TEST(Text, SimpleCaseFolding) {
  const std::pair<char32_t, char32_t> folds[] = {
      {U'A', U'a'},     {U'Я', U'я'},     {U'Ё', U'ё'}, {0x1E9E, 0x00DF},  // capital sharp s folds simply to ß
      {0x00DF, 0x00DF},                                                    // ß has only a full folding
      {0x0130, 0x0130},                                                    // İ likewise
      {0x212A, U'k'},                                                      // Kelvin sign
      {0x03A3, 0x03C3}, {0x03C2, 0x03C3},                                  // Σ and final ς
      {0x1F88, 0x1F80}, {U'1', U'1'},
  };
  for (const auto& [in, want] : folds) EXPECT_EQ(SimpleFold(in), want) << std::hex << static_cast<uint32_t>(in);

  EXPECT_EQ(FoldCase("ПрИвЕт, World \xff"), "привет, world \xff");
  EXPECT_TRUE(EqualFold("Привет", "пРИВЕТ"));
  EXPECT_TRUE(EqualFold("\u1e9e", "\u00df"));
  EXPECT_TRUE(EqualFold("\u212a", "K"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_FALSE(EqualFold("straße", "STRASSE"));  // only simple folding
  EXPECT_FALSE(EqualFold("\u0130", "i"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

// Only ASCII letters change: no locale, no UTF-8 folding, no byte beyond 0x7F
// (a Turkish or Latin-1 locale would fold 'I' or 0xC0 otherwise).
TEST(Text, ASCIICaseLeavesEverythingElse) {
  EXPECT_EQ(ToLowerASCII("HTTPS://Example.COM/Путь\xc0@[Z]"), "https://example.com/Путь\xc0@[z]");
  EXPECT_TRUE(EqualFoldASCII("Content-LENGTH", "content-length"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("Привет", "пРИВЕТ"));
  EXPECT_FALSE(EqualFoldASCII("\xc0", "\xe0"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
}

// Expected texts are what Go's strconv.Quote and QuoteRune give.
TEST(Text, QuoteMatchesGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"\u00a0\u3000", R"("\u00a0\u3000")"},  // spaces other than ' ' are escaped
      {"\u0085\u00ad\u200b", R"("\u0085\u00ad\u200b")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"e\u0301 😀 \ufffd ≤ €", "\"e\u0301 😀 \ufffd ≤ €\""},
      {"a\xff"
       "b\xe2\x82",
       R"("a\xffb\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);

  EXPECT_EQ(QuoteRune(U'я'), "'я'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0xD800), "'\ufffd'");
}

// After a full stop a cause becomes a sentence: its first letter, Latin or
// Cyrillic, in upper case; anything else as it is.
TEST(Text, SentenceCapitalisesTheFirstLetter) {
  const std::pair<std::string, std::string> cases[] = {
      {"сервер вернул некорректный JSON", "Сервер вернул некорректный JSON"},
      {"а", "А"},
      {"яблоко", "Яблоко"},
      {"ёж", "Ёж"},
      {"error", "Error"},
      {"z", "Z"},
      {"Сервер", "Сервер"},
      {"HTTP 503", "HTTP 503"},
      {"503 ответ", "503 ответ"},
      {"«кавычки»", "«кавычки»"},
      {"", ""},
      {"\xffа", "\xffа"},
      {"ё", "Ё"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sentence(in), want) << in;
  EXPECT_EQ(JoinSentences("Не удалось проверить версию сервера Veltrin", "не удалось проверить сертификат сервера"),
            "Не удалось проверить версию сервера Veltrin. Не удалось проверить сертификат сервера");
}

}  // namespace
}  // namespace veltrin::text
