/*
 * Checks the rules by which localPath accepts a relative path or refuses it with a text naming the
 * broken rule. An accepted path comes back unchanged. Refusals quote the path, and describePath
 * gives the quoted form that shortens long ones. Names ending in a dot, such as "a.", pass
 * localPath; hasFinalDot is what reports them.
 */
#include "backup/local_path.hpp"

#include <gtest/gtest.h>

#include "core/quote.hpp"

namespace veltrin::backup {
namespace {

// "aaaaaaaaa/aaaaaaaaa/...a", exactly n bytes.
std::string longPath(size_t n) {
  // The loop stops with 1 to 10 bytes still to add, so the path never ends in "/": for 4096 it
  // builds 4090 bytes and appends 6. Names stay at 10 bytes or fewer, far below the 255 allowed,
  // so only the total length can be at fault.
  std::string p;
  while (p.size() + 10 < n) p += "aaaaaaaaa/";
  p.append(n - p.size(), 'a');
  return p;
}

TEST(LocalPath, RulesInOrderWithTheirTexts) {
  const std::string rel = "нужен относительный путь UTF-8 без пустых частей, «.» и «..»";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // A path can break several rules, and the earlier one decides the text: "x/../y" fails as a
  // relative path, not as a name made of dots. Names kept for the program's own use are refused
  // only as the first element, in any letter case. A device name is matched on the part before the
  // first dot, ignoring case and spaces before that dot, so "Com1 .log" is refused while "COM10"
  // and "CONSOLE" pass.
  const std::vector<Case> cases = {
      {longPath(4096), ""},
      {longPath(4097), "недопустимый путь " + describePath(longPath(4097)) + ": длина превышает 4096 байт"},
      {".", "недопустимый путь \".\": " + rel},
      {"/a", "недопустимый путь \"/a\": " + rel},
      {"a/", "недопустимый путь \"a/\": " + rel},
      {"a//b", "недопустимый путь \"a//b\": " + rel},
      {"a/./b", "недопустимый путь \"a/./b\": " + rel},
      {"a/../b", "недопустимый путь \"a/../b\": " + rel},
      {"a/\xff", "недопустимый путь \"a/\\xff\": " + rel},
      {"", "недопустимый путь \"\": " + rel},
      {"veltrin-dotted-names/x", "недопустимый путь \"veltrin-dotted-names/x\": имя занято служебной папкой Harbrix"},
      {"Veltrin-Dotted-Names", "недопустимый путь \"Veltrin-Dotted-Names\": имя занято служебной папкой Harbrix"},
      {"x/Veltrin-Dotted-Names", ""},
      // The run's own transient names in the destination root, in any case.
      {".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip",
       "недопустимый путь \".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip\": имя занято временными файлами Harbrix"},
      {".Veltrin-Backup-abcdefghijklmnopqrstuvwx27/0.new",
       "недопустимый путь \".Veltrin-Backup-abcdefghijklmnopqrstuvwx27/0.new\": имя занято временными файлами Harbrix"},
      {".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.ZIP",
       "недопустимый путь \".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.ZIP\": имя занято временными файлами Harbrix"},
      {".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXY.zip", ""},  // 25 characters: not one of ours
      {".veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXY1", ""},     // "1" is no base32 digit
      {"x/.veltrin-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip", ""},
      // Forbidden characters come before the element rules.
      {"a\tb/...", R"(недопустимый путь "a\tb/...": запрещён символ '\t')"},
      {"a\x01"
       "b",
       R"(недопустимый путь "a\x01b": запрещён символ '\x01')"},
      {"c:/x", R"(недопустимый путь "c:/x": запрещён символ ':')"},
      {"a\\b", R"(недопустимый путь "a\\b": запрещён символ '\\')"},
      {"a\"b", R"(недопустимый путь "a\"b": запрещён символ '"')"},
      {"a<b>", R"(недопустимый путь "a<b>": запрещён символ '<')"},
      {"a\x7f", ""},
      {"a\u00a0", ""},
      {"...", "недопустимый путь \"...\": имя состоит только из точек"},
      {"x/../y", "недопустимый путь \"x/../y\": " + rel},
      {"x/....", "недопустимый путь \"x/....\": имя состоит только из точек"},
      {"a /b", "недопустимый путь \"a /b\": пробел в конце имени"},
      {"aux.tar.gz", "недопустимый путь \"aux.tar.gz\": зарезервированное имя устройства Windows"},
      {"dir/Com1 .log", "недопустимый путь \"dir/Com1 .log\": зарезервированное имя устройства Windows"},
      {"LPT²", "недопустимый путь \"LPT²\": зарезервированное имя устройства Windows"},
      {"nul", "недопустимый путь \"nul\": зарезервированное имя устройства Windows"},
      {"conout$.x", "недопустимый путь \"conout$.x\": зарезервированное имя устройства Windows"},
      {"COM0", ""},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"LPT⁴", ""},
      {"a.", ""},
      {"...abc", ""},
      {" a", ""},
      {".hidden/b.", ""},
      {std::string(255, 'n'), ""},
      {"d/" + std::string(256, 'n'),
       "недопустимый путь " + text::Quote("d/" + std::string(256, 'n')) + ": имя не поддерживается системой"},
  };
  for (const auto& c : cases) {
    // Cutting to 80 bytes keeps the 4096-byte cases from flooding the failure output.
    SCOPED_TRACE(text::Quote(c.path.substr(0, 80)));
    auto got = localPath(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.path);  // "/"-separated as it came
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(LocalPath, LongPathsAreShortenedAtCharacterStarts) {
  // 600 bytes: byte 192 and byte 280 (600 - 320) both fall in the middle of a
  // two-byte letter.
  std::string path = "x";
  // After the one-byte "x" the letters start at odd offsets. The head cut therefore moves back
  // from 192 to 191 (1 + 95 × 2), and the tail start moves forward from 280 to 281, leaving 319
  // bytes (159 × 2 + 1).
  for (int i = 0; i < 299; ++i) path += "д";
  path += "y";
  ASSERT_EQ(path.size(), 600u);

  std::string head = "x", tail;
  for (int i = 0; i < 95; ++i) head += "д";
  for (int i = 0; i < 159; ++i) tail += "д";
  tail += "y";
  EXPECT_EQ(describePath(path), "\"" + head + "…" + tail + "\"");

  // Up to 512 bytes the whole path is shown, escaped.
  const std::string whole = std::string(510, 'a') + "\n";
  // The limit counts raw bytes: these 511 are shown whole, although escaping and quotes bring the
  // result to 514.
  EXPECT_EQ(describePath(whole), "\"" + std::string(510, 'a') + "\\n\"");
  // A cut that meets invalid bytes still moves at most to a character start.
  const std::string invalid(600, '\x80');
  // There is no character start to find, so each cut gives up after 3 bytes: 192 - 3 = 189 and 320
  // - 3 = 317. Each byte kept prints as a four-character escape, and the 2 stands for the quotes.
  EXPECT_EQ(describePath(invalid).size(), 2 + (189 + 317) * 4 + std::string("…").size());
}

TEST(LocalPath, FinalDots) {
  // A final dot counts in any name of the path, not just the last; a dot at the start or in the
  // middle of a name does not.
  for (const std::string p : {"a.", "a./b", "x/b..", "x/../y"}) EXPECT_TRUE(hasFinalDot(p)) << p;
  for (const std::string p : {"a.b", ".a", "a/.b", "a"}) EXPECT_FALSE(hasFinalDot(p)) << p;
}

}  // namespace
}  // namespace veltrin::backup
