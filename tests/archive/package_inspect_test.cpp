/*
 * Checks how a package ZIP is judged on arrival, and that other ZIP programs read the issued ZIP
 * as it was judged. Most tests fill a Package with entries and manifest records, build its bytes,
 * write them to a temporary folder and compare the verdict of inspectPackage with an exact text.
 * The manifest text is frozen by the first build, so changes to the manifest have to come before
 * it, while ZIP entries may still be added later. The last test sends a corpus of sound and forged
 * packages through import and export, then compares the views of several readers. External tools
 * that are not installed are left out or replaced by the test builder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_list.hpp"
#include "fakes/archive_package.hpp"
#include "archive/package_inspect.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_builder.hpp"
#include "zip/zip_streaming.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;
using zip::testing::ZipBuilder;
namespace fs = std::filesystem;

// The cast to unsigned char matters: toupper has undefined behaviour for a negative char, and
// bytes of non-ASCII text can be negative. Here it turns the hex digits a to f of a digest into
// capitals, to show that the inspection accepts them and stores small letters.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A package under construction: ZIP entries plus the manifest that lists them.
struct Package {
  // Number, title and version are valid from the start, but the file list is empty, and an empty
  // list is itself refused. A test therefore has to add a file before its own edit can be the one
  // reason for a refusal.
  Package() {
    manifest.Set("number", "12");
    manifest.Set("title", "Протокол");
    manifest.Set("version", 3);
    manifest.Set("files", json::Array{});
  }

  // A listed file and its entry.
  json::Object& file(const std::string& path, const std::string& content, const std::string& kind = "") {
    // A name outside ASCII carries the UTF-8 flag, as writers set it.
    zip.add(path, content, content.size() > 64 ? zip::kZipDeflated : zip::kZipStored).utf8 =
        zip::zipformat::hasNonASCII(path);
    // The digest is taken from the same content that went into the entry, so the pair agrees until
    // a test changes one side. The returned manifest record lets a caller add keys such as "signs"
    // in the same statement.
    return list(path, sha256::Hex(content), kind);
  }
  // Adds a manifest record without a ZIP entry, which is how tests describe a file that is
  // missing, listed twice or packed by another tool. The digest is stored as given, even when
  // malformed. Callers use the returned reference at once, before a later push_back could move the
  // elements.
  json::Object& list(const std::string& path, const std::string& digest, const std::string& kind = "") {
    json::Object f;
    f.Set("path", path);
    f.Set("sha256", digest);
    // An empty kind leaves the key out altogether instead of writing an empty string, so plain
    // files also cover a record without "kind".
    if (!kind.empty()) f.Set("kind", kind);
    auto& files = *manifest.Find("files")->AsArray();
    files.push_back(std::move(f));
    return *files.back().AsObject();
  }

  // May be called repeatedly: manifest.json is added to a copy of the builder, so it never piles
  // up in `zip`, and `zip.entries` keeps just what the test put there. The manifest goes in last,
  // which keeps entries[0] the first file added.
  std::string build() {
    // Encodes once and keeps the text. A later change to `manifest` has no effect on the next
    // build, and callers rely on the kept text for the digest of manifest.json and for its exact
    // length.
    if (!manifestText) manifestText = json::Encode(manifest, {.trailingNewline = true});
    ZipBuilder out = zip;
    if (withManifest) out.add("manifest.json", *manifestText, zip::kZipDeflated);
    return out.build();
  }

  ZipBuilder zip;
  json::Object manifest;
  // Empty until the first build, unless a test sets it beforehand. Setting it replaces the encoded
  // object with raw text, which is how broken JSON, trailing data and oversized manifests get into
  // a package.
  std::optional<std::string> manifestText;
  bool withManifest = true;
};

// Writes over the same package.zip on each call, so one folder serves a whole table of cases. The
// package is not const because building it may fill in the manifest text.
Result<InspectedPackage> inspect(const TempDir& dir, Package& p) {
  testing::writeFile(dir / "package.zip", p.build());
  return inspectPackage(dir / "package.zip");
}

TEST(InspectPackage, AcceptsAValidPackage) {
  TempDir dir;
  Package p;
  // 5000 bytes is above the 64-byte threshold in Package::file, so this entry is deflated, while
  // the short signature and b.txt are stored. One package thus covers both methods.
  const std::string scan(5000, 's');
  p.zip.folder("docs/");
  p.zip.folder("docs/a/");
  // Set replaces the digest that file() has just recorded with the same digest in capitals; the
  // check on Files[0] below expects it back in small letters.
  p.file("Protocol.pdf", scan, "scan").Set("sha256", upper(sha256::Hex(scan)));
  p.file("Protocol.pdf.sig", "signature bytes", "signature").Set("signs", "Protocol.pdf");
  p.file("docs/a/b.txt", "b");
  // 29 February exists in 2024, so the value is a real calendar date at the edge of what a date
  // check would take.
  p.manifest.Set("protocolFields", json::Array{json::Object{
                                       {"key", "pdate"}, {"label", "Дата"}, {"group", "g"}, {"value", "2024-02-29"}}});
  p.manifest.Set("sourceId", 125);
  p.manifest.Set("actPresent", false);
  // The local-signature keys may be there when they are empty.
  (*p.manifest.Find("files")->AsArray())[2].AsObject()->Set("local", false);

  auto got = inspect(dir, p);
  ASSERT_TRUE(got) << got.error().Text();
  const manifest& m = got->Manifest;
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Path, "Protocol.pdf");
  EXPECT_EQ(m.Files[0].SHA256, sha256::Hex(scan));  // lower-cased
  EXPECT_EQ(m.Files[1].Path, "Protocol.pdf.sig");
  EXPECT_EQ(m.Files[2].Path, "docs/a/b.txt");
  EXPECT_EQ(m.SourceID, 125);
  EXPECT_EQ(m.ActPresent, false);
  // The digest is reproduced from the parsed manifest, not from the bytes of manifest.json. The
  // last test depends on this when it compares a received manifest with one the archive has
  // written anew.
  EXPECT_EQ(got->ManifestDigest, manifestDigest(m).value());

  // Without a source id, written by our own writer (which writes a stored
  // entry of unknown size only where it can fill in its header afterwards).
  const std::string path = dir / "ours.zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  zip::ZipWriter w(zip::fileOutput(fd, path), zip::filePatch(fd, path));
  ASSERT_TRUE(w.create("a.pdf", zip::kZipStored));
  ASSERT_TRUE(w.write("pdf"));
  // The manifest is spliced together by hand so that it has no sourceId at all. The digest is
  // computed from the same three bytes written as a.pdf, otherwise the content check would refuse
  // the package.
  ASSERT_TRUE(w.add(
      "manifest.json", zip::kZipDeflated,
      R"({"number":"1","title":"t","version":1,"files":[{"path":"a.pdf","sha256":")" + sha256::Hex("pdf") + "\"}]}"));
  // The writer has to finish the ZIP while its descriptor is still open; the test opened the
  // descriptor itself and closes it itself afterwards.
  ASSERT_TRUE(w.close());
  ::close(fd);
  auto ours = inspectPackage(path);
  ASSERT_TRUE(ours) << ours.error().Text();
  // A missing source id stays an empty optional and does not become 0, which matters because an
  // explicit 0 is refused in the table of malformed packages.
  EXPECT_FALSE(ours->Manifest.SourceID.has_value());
}

TEST(InspectPackage, RefusesMalformedPackages) {
  using Edit = std::function<void(Package&)>;
  // Makes an edit that adds an unlisted entry with the given name. The name is captured by value
  // because the returned edit runs long after this call has ended. Where the name itself breaks a
  // rule, the expected text is about the name and not about the entry being unlisted.
  auto extraEntry = [](std::string name) { return [name](Package& p) { p.zip.add(name, "x"); }; };
  // The last record is a.txt as long as the edit has listed nothing else before this call. It is
  // looked up anew each time, so no reference outlives a change of the list.
  auto lastFile = [](Package& p) -> json::Object& { return *p.manifest.Find("files")->AsArray()->back().AsObject(); };
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const std::string path = "запись ZIP ";
  const std::string required = "в manifest.json обязательны номер, название, положительная версия и файлы: ";
  // Builds an entry whose kind lives in its Unix mode. ZIP keeps that mode in the upper 16 bits of
  // the external attributes, hence the shift by 16; the symbolic link constant is already shifted,
  // so its case shifts it down first. The entry's data "a.txt" would be the target if a program
  // made it a link.
  auto special = [](uint32_t mode) {
    return [mode](Package& p) {
      auto& e = p.zip.add("special", "a.txt");
      // The high byte of this field names the system that made the entry, 3 for Unix, and the low
      // byte is 20, format version 2.0. Programs commonly look at the system before they trust the
      // mode bits.
      e.creatorVersion = 0x0314;
      e.externalAttributes = mode << 16;
    };
  };
  // Every refusal names its rule and the entry, in words the laboratory can
  // act on.
  const std::vector<Case> cases = {
      {"parent name", extraEntry("../a"), path + R"("../a": путь выводит за пределы комплекта («..»))"},
      {"absolute name", extraEntry("/a"),
       path + R"("/a": путь начинается с «/»: пути в комплекте отсчитываются от его начала)"},
      {"double slash", extraEntry("a//b"), path + R"("a//b": в пути есть пустое имя папки («//» или «/» в конце))"},
      {"folder of two slashes", extraEntry("a//"),
       path + R"("a//": в пути есть пустое имя папки («//» или «/» в конце))"},
      {"colon", extraEntry("a:b"), path + R"("a:b": в имени есть двоеточие «:»)"},
      {"backslash", extraEntry("a\\b"),
       path + R"("a\b": в имени есть обратная косая черта «\»: папки в ZIP разделяются только знаком «/»)"},
      {"tab", extraEntry("a\tb"),
       path + R"("a\tb": в имени есть управляющий символ U+0009 (табуляция, перевод строки или другой )"
              R"(непечатаемый знак))"},
      {"C1 control", extraEntry("a\u0085b"),
       path + R"("a\u0085b": в имени есть управляющий символ U+0085 (табуляция, перевод строки или другой )"
              R"(непечатаемый знак))"},
      {"dot", extraEntry("./a"), path + R"("./a": в пути есть имя «.»)"},
      {"invalid UTF-8", [](Package& p) { p.zip.add("a\xff", "x").utf8 = true; },
       path + R"("a\xff": имя записано не в кодировке UTF-8)"},
      {"file and folder of one name",
       [](Package& p) {
         // The names differ by the final slash alone. The refusal quotes both, which shows that a
         // folder entry is compared with files by its name without the slash.
         p.zip.add("d", "x");
         p.zip.folder("d/");
       },
       path + R"("d/" повторяет запись "d")"},
      {"one name twice",
       [](Package& p) {
         // The contents differ on purpose: with two entries of one name, which bytes a recipient
         // gets would depend on the program that unpacks the ZIP.
         p.zip.add("b.txt", "x");
         p.zip.add("b.txt", "y");
       },
       path + R"("b.txt" повторяется)"},
      {"symbolic link", special(zip::testing::kUnixLink >> 16),
       R"(неподдерживаемый тип записи в ZIP "special": запись — символическая ссылка; в комплекте допустимы только )"
       R"(файлы и папки)"},
      {"named pipe", special(0010644),
       R"(неподдерживаемый тип записи в ZIP "special": запись — именованный канал; в комплекте допустимы только )"
       R"(файлы и папки)"},
      {"device", special(0020644),
       R"(неподдерживаемый тип записи в ZIP "special": запись — символьное устройство; в комплекте допустимы только )"
       R"(файлы и папки)"},
      {"folder with data", [](Package& p) { p.zip.add("docs/", "x"); },
       R"(каталог "docs/" в ZIP содержит данные: у записи папки указан размер 1 вместо 0)"},
      {"data one byte short", [](Package& p) { p.zip.entries[0].uncompressedSize += 1; },
       R"(чтение "a.txt": данные записи ZIP короче заявленного размера)"},
      {"data one byte long", [](Package& p) { p.zip.entries[0].uncompressedSize -= 1; },
       R"(чтение "a.txt": данные записи ZIP длиннее заявленного размера)"},
      {"bad CRC", [](Package& p) { p.zip.entries[0].crc ^= 0x10; },
       R"(чтение "a.txt": контрольная сумма CRC-32 записи ZIP не совпадает)"},
      {"other content", [&](Package& p) { lastFile(p).Set("sha256", sha256::Hex("other")); },
       R"(размер или контрольная сумма файла "a.txt" не совпадают с указанными в manifest.json)"},
      {"manifest with an extra key", [](Package& p) { p.manifest.Set("extra", 1); },
       R"(чтение manifest.json: неизвестный ключ "extra")"},
      {"file with an extra key", [&](Package& p) { lastFile(p).Set("size", 1); },
       R"(чтение manifest.json: неизвестный ключ "size" в описании файла (files))"},
      {"field with an extra key",
       [](Package& p) {
         p.manifest.Set("protocolFields", json::Array{json::Object{{"key", "k"}, {"unit", "мг"}}});
       },
       R"(чтение manifest.json: неизвестный ключ "unit" в поле протокола (protocolFields))"},
      {"version as text", [](Package& p) { p.manifest.Set("version", "3"); },
       R"(чтение manifest.json: значение ключа не того типа (json: "version": expected integer, got string))"},
      {"not JSON", [](Package& p) { p.manifestText = "{number: 12}"; },
       "чтение manifest.json: файл не является корректным JSON (json: syntax error at offset 1)"},
      {"not an object", [](Package& p) { p.manifestText = "[]"; },
       "чтение manifest.json: в файле должен быть объект JSON"},
      {"trailing JSON", [](Package& p) { p.manifestText = json::Encode(p.manifest) + "\n{}"; },
       "лишние данные после manifest.json: после объекта JSON идёт ещё текст"},
      {"extra key and trailing JSON",
       [](Package& p) {
         // The brace inside the string value must not be taken for the end of the object. Two
         // rules are broken here, and the expected text fixes which one is reported: the unknown
         // key comes before the trailing data.
         p.manifest.Set("extra", "}");
         p.manifestText = json::Encode(p.manifest) + "{}";
       },
       R"(чтение manifest.json: неизвестный ключ "extra")"},
      {"source id 0", [](Package& p) { p.manifest.Set("sourceId", 0); },
       "sourceId в manifest.json должен быть положительным, а указано 0"},
      {"no version", [](Package& p) { p.manifest.Erase("version"); }, required + "версия (version) равна 0"},
      {"no number", [](Package& p) { p.manifest.Set("number", ""); }, required + "номер (number) не указан"},
      {"title with a blank", [](Package& p) { p.manifest.Set("title", "Протокол "); },
       required + "название (title) начинается или кончается пробелом"},
      {"no files", [](Package& p) { p.manifest.Set("files", json::Array{}); }, required + "список файлов (files) пуст"},
      {"no manifest", [](Package& p) { p.withManifest = false; }, "в ZIP отсутствует файл manifest.json"},
      {"manifest declared too large",
       [](Package& p) { p.manifestText = json::Encode(p.manifest) + std::string(1 << 20, ' '); },
       "слишком большой файл manifest.json: больше 1 МиБ"},
      {"listed file missing", [](Package& p) { p.list("b.txt", sha256::Hex("b")); },
       R"(в ZIP отсутствует файл "b.txt")"},
      {"listed file present in the other Unicode form",
       [](Package& p) {
         // The entry name spells "й" as two code points and the manifest as one. The bytes and the
         // digest agree, so the name form is the sole difference. The UTF-8 flag is set by hand
         // because the entry bypasses Package::file.
         p.zip.add("Протокол и\u0306од.pdf", "p", zip::kZipStored).utf8 = true;
         p.list("Протокол йод.pdf", sha256::Hex("p"));
       },
       "файл \"Протокол йод.pdf\" из manifest.json записан в ZIP под именем \"Протокол и\u0306од.pdf\" из тех же "
       "букв, но в другой форме Юникода (составной или разложенной), а имена в manifest.json и в ZIP должны "
       "совпадать в точности"},
      {"unlisted folder", [](Package& p) { p.zip.folder("docs/"); },
       R"(в ZIP есть лишняя запись "docs/": в этой папке нет файлов из manifest.json)"},
      {"unlisted file", extraEntry("b.txt"), R"(в ZIP есть лишняя запись "b.txt": этого файла нет в manifest.json)"},
      {"listed file lies under another", [](Package& p) { p.file("a.txt/b.pdf", "b"); },
       R"(путь "a.txt" используется как файл и каталог: в комплекте есть и файл "a.txt", и файлы в папке "a.txt/")"},
      {"local signature details", [&](Package& p) { lastFile(p).Set("signedBy", "Иванов"); },
       R"(входящий ZIP содержит локальные реквизиты подписи для "a.txt")"},
      {"manifest path with ..", [](Package& p) { p.list("x/../y", sha256::Hex("y")); },
       R"(путь "x/../y" в manifest.json: путь выводит за пределы комплекта («..»))"},
      {"manifest lists itself", [](Package& p) { p.list("manifest.json", sha256::Hex("y")); },
       R"(путь "manifest.json" в manifest.json: это имя самого файла описания комплекта)"},
      {"path listed twice", [](Package& p) { p.list("a.txt", sha256::Hex("a")); },
       R"(путь "a.txt" в manifest.json: файл с этим путём указан дважды)"},
      {"short digest", [&](Package& p) { lastFile(p).Set("sha256", std::string(63, 'a')); },
       R"(некорректная контрольная сумма SHA-256 для "a.txt": нужно 64 шестнадцатеричных знака, а указано ")" +
           std::string(63, 'a') + "\""},
      {"unknown kind", [&](Package& p) { lastFile(p).Set("kind", "photo"); },
       R"(неизвестный тип файла "a.txt": "photo"; допустимы scan, signature, attachment, electronic или пустой тип)"},
      {"signature of itself", [](Package& p) { p.file("s.sig", "s", "signature").Set("signs", "s.sig"); },
       R"(подпись "s.sig" должна ссылаться на другой файл комплекта, не являющийся подписью)"},
      {"signature of a missing file", [](Package& p) { p.file("s.sig", "s", "signature").Set("signs", "b.txt"); },
       R"(подпись "s.sig" должна ссылаться на другой файл комплекта, не являющийся подписью)"},
      {"signature of a signature",
       [](Package& p) {
         // The first signature is valid, so the refusal can only concern the second one. The
         // expected text names t.sig, the signature that points at another signature.
         p.file("s.sig", "s", "signature").Set("signs", "a.txt");
         p.file("t.sig", "t", "signature").Set("signs", "s.sig");
       },
       R"(подпись "t.sig" должна ссылаться на другой файл комплекта, не являющийся подписью)"},
      {"signs on a scan", [&](Package& p) { lastFile(p).Set("signs", "a.txt"); },
       R"(связь с подписываемым файлом допустима только для подписи: "a.txt")"},
      {"repeated field key",
       [](Package& p) {
         p.manifest.Set("protocolFields", json::Array{json::Object{{"key", "k"}}, json::Object{{"key", "k"}}});
       },
       R"(некорректный или повторяющийся ключ поля протокола "k": такой ключ уже есть)"},
      {"empty field key",
       [](Package& p) {
         p.manifest.Set("protocolFields", json::Array{json::Object{{"key", ""}}});
       },
       R"(некорректный или повторяющийся ключ поля протокола "": не указан)"},
      {"other compression", [](Package& p) { p.zip.entries[0].method = 12; },
       R"(открытие "a.txt": неподдерживаемый метод сжатия ZIP 12: читаются только записи без сжатия и сжатые )"
       R"(методом deflate)"},
      {"encrypted", [](Package& p) { p.zip.entries[0].moreFlags = zip::kZipFlagEncrypted; },
       R"(открытие ZIP: некорректный ZIP: запись "a.txt" с неподдерживаемыми флагами 0x0001: запись зашифрована )"
       R"((защищена паролем); соберите ZIP без пароля)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Package p;
    // This text has 81 bytes, above the threshold of 64, so entries[0] is deflated. The edits that
    // change its size, checksum, method or flags therefore act on a compressed entry.
    p.file("a.txt", "The quick brown fox jumps over the lazy dog, again and again and again and again.");
    // The edit runs after a.txt is in place and before the build. Edits that touch entries[0] or
    // the last manifest record need the first, and edits of the manifest need the second, since
    // its text is frozen by the build.
    c.edit(p);
    auto got = inspect(dir, p);
    // An accepted package ends the test here, because there would be no error to read on the next
    // line. A wrong text is merely recorded and the remaining cases still run.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
  }
}

TEST(InspectPackage, CountsEntriesBeforeReadingThem) {
  TempDir dir;
  Package p;
  // 10,000 files plus manifest.json make 10,001 entries, exactly the limit, so this half shows
  // that the bound is inclusive.
  for (int i = 0; i < 10000; ++i) p.file("f" + std::to_string(i), std::to_string(i));
  auto full = inspect(dir, p);  // 10,001 entries with manifest.json
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Manifest.Files.size(), 10000u);

  // One more entry gives 10,002. The folder is also unlisted, which has a refusal of its own, so
  // the expected text shows that the count is judged first. The manifest text stays as the first
  // build made it.
  p.zip.folder("extra/");
  auto over = inspect(dir, p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "в ZIP слишком много записей: 10002, допустимо не больше 10 001");

  // An end record that claims more entries than the directory could hold is
  // refused by its count, before any directory record is parsed.
  Package liar;
  liar.file("a.txt", "a");
  // 2 to the power of 40 is 1,099,511,627,776, the number quoted in the refusal. It is far beyond
  // the 16-bit count of the classic end record, while the file really holds two entries.
  liar.zip.declaredCount = 1ull << 40;
  auto lied = inspect(dir, liar);
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error().Text(), "в ZIP слишком много записей: 1099511627776, допустимо не больше 10 001");
}

TEST(InspectPackage, RefusesDeclaredSizesAboveTheLimitWithoutReading) {
  TempDir dir;
  Package p;
  p.file("a.txt", "a");
  auto& big = p.zip.add("big.bin", std::string(100, 'z'), zip::kZipDeflated);
  // 5 GiB does not fit the 32-bit size field of a ZIP record, so the entry also needs its ZIP64
  // field. The refusal names this entry because adding its declared size takes the sum over 4 GiB.
  big.uncompressedSize = 5ull << 30;  // a few bytes that claim 5 GiB
  big.zip64 = true;
  auto got = inspect(dir, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            R"(допустимый размер распакованного ZIP превышен: вместе с записью "big.bin" файлы занимают больше 4 ГиБ)");

  // 4 GiB in all is still allowed by the sum (the data check then fails).
  Package exact;
  exact.file("a.txt", "a");
  // The text has to be fixed before the size of b.bin is worked out, since its length is part of
  // the sum.
  exact.manifestText = json::Encode(exact.manifest, {.trailingNewline = true});
  auto& e = exact.zip.add("b.bin", "b");
  // The declared sizes add up to 4 GiB exactly: 1 byte for a.txt, the manifest's length, and the
  // rest for b.bin. The refusal below is about b.bin being unlisted, so the sum itself has passed
  // and the limit is inclusive.
  e.uncompressedSize = (4ull << 30) - 1 - exact.manifestText->size();
  e.zip64 = true;
  auto sum = inspect(dir, exact);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().Text(), R"(в ZIP есть лишняя запись "b.bin": этого файла нет в manifest.json)");
}

TEST(InspectPackage, RefusesWhatIsNotAZip) {
  TempDir dir;
  // These 16 bytes are fewer than the 22 of the smallest end record, so there is no directory to
  // find.
  testing::writeFile(dir / "package.zip", "not a zip at all");
  auto got = inspectPackage(dir / "package.zip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "открытие ZIP: некорректный ZIP: не найден конец центрального каталога");
  auto missing = inspectPackage(dir / "none.zip");
  ASSERT_FALSE(missing);
  // The error of a missing file has to keep its identity, so that a caller can tell "no such file"
  // from "not a ZIP" without comparing texts.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(InspectPackage, SeesTheWholeFile) {
  // A second "protocol.pdf" that no record lists, placed where a reader
  // going through the local headers meets it first.
  TempDir dir;
  Package p;
  p.file("protocol.pdf", "%PDF genuine");
  auto& forged = p.zip.add("protocol.pdf", "%PDF forged");
  // This has to be set before the rotation. std::rotate moves values between slots, so afterwards
  // the reference would name the slot that holds the genuine entry.
  forged.listed = false;
  // Brings the last entry to the front: genuine, forged becomes forged, genuine. Its local header
  // now opens the file, though the directory does not mention it.
  std::rotate(p.zip.entries.begin(), p.zip.entries.end() - 1, p.zip.entries.end());
  const std::string bytes = p.build();
  const auto streamed = zip::testing::streamEntries(bytes);
  ASSERT_FALSE(streamed.empty());
  // Confirms that the forgery works on a reader that goes from header to header. Without this the
  // refusal below would prove little, as the bytes might be harmless.
  ASSERT_EQ(streamed.front().content, "%PDF forged");  // what such a reader would show
  auto got = inspect(dir, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "открытие ZIP: некорректный ZIP: в ZIP есть данные вне записей");

  // A local header that names another file than its record.
  Package renamed;
  renamed.file("protocol.pdf", "%PDF genuine").Set("kind", "scan");
  // The directory still says protocol.pdf, so a program that trusts local headers would write a
  // file with another extension than the one that was checked.
  renamed.zip.entries.front().localName = "protocol.exe";
  auto other = inspect(dir, renamed);
  ASSERT_FALSE(other);
  EXPECT_EQ(
      other.error().Text(),
      R"(открытие ZIP: некорректный ZIP: локальный заголовок не совпадает с каталогом для записи "protocol.pdf")");

  // Data descriptors that agree with the records are fine.
  Package described;
  described.file("protocol.pdf", std::string(500, 'p'));
  described.zip.entries.front().descriptor = true;
  auto fine = inspect(dir, described);
  EXPECT_TRUE(fine) << fine.error().Text();
}

// Flag bits: only encryption, patched data, strong encryption and masked
// headers keep this reader from reading an entry; every other bit (and any
// version to extract) reads the same, on stored and on deflated entries.
TEST(InspectPackage, RefusesOnlyFlagsItCannotRead) {
  TempDir dir;
  // 500 bytes are enough for Package::file to choose deflate, and "pdf" is short enough to be
  // stored, so `stored` picks the method through the content's length.
  const std::string deflated(500, 'd');
  for (const bool stored : {true, false}) {
    for (int bit = 0; bit < 16; ++bit) {
      SCOPED_TRACE(fmt::format("{} entry, flag bit {}", stored ? "stored" : "deflated", bit));
      Package p;
      p.file("protocol.pdf", stored ? "pdf" : deflated);
      auto& e = p.zip.entries[0];
      const uint16_t flag = static_cast<uint16_t>(1u << bit);
      // This flag promises a descriptor after the data. Setting the bit alone would give a
      // malformed entry, so the builder is asked to write the descriptor as well.
      if (flag == zip::kZipFlagDataDescriptor) {
        e.descriptor = true;
      } else {
        e.moreFlags = flag;
      }
      auto got = inspect(dir, p);
      // Bits 0, 5, 6 and 13 make the data unreadable here. The other twelve must leave the package
      // acceptable, and `continue` skips the checks of the refusal text for them.
      if (bit != 0 && bit != 5 && bit != 6 && bit != 13) {
        EXPECT_TRUE(got) << got.error().Text();
        continue;
      }
      ASSERT_FALSE(got);
      // Bits 0 and 6 fall into the last branch and share one text, since the remedy is the same:
      // make the ZIP without a password. Bits 5 and 13 have texts of their own.
      const char* meaning = bit == 5 ? "сжата как исправление к другому файлу (patched data)"
                            : bit == 13 ? "зашифрована вместе с заголовками"
                                        : "зашифрована (защищена паролем); соберите ZIP без пароля";
      // The width 6 counts the "0x", so the flag is shown with four hex digits: bit 5 gives 0x0020
      // and bit 13 gives 0x2000.
      EXPECT_EQ(got.error().Text(), fmt::format(R"(открытие ZIP: некорректный ZIP: запись "protocol.pdf" с )"
                                                R"(неподдерживаемыми флагами {:#06x}: запись {})",
                                                flag, meaning));
    }
  }
  // The values cover low versions, versions above 4.5 and two with a non-zero high byte: 0x0314 is
  // 20 with 3 above it, 0x032e is 46 with 3 above it.
  for (const uint16_t version : {10, 20, 45, 0x0314, 46, 51, 63, 0x032e}) {
    SCOPED_TRACE(fmt::format("version {:#06x}", version));
    Package p;
    p.file("protocol.pdf", "pdf");
    std::string bytes = p.build();
    // The version to extract lies at offset 4 of a local header and at offset 6 of a directory
    // record. The first local header starts the file, and the first record found belongs to the
    // same entry, protocol.pdf, so both places change together and the headers still agree.
    for (const size_t field : {size_t{4}, bytes.find("PK\x01\x02") + 6}) {
      // ZIP numbers are little-endian: 0x0314 is written as 14 and then 03.
      bytes[field] = static_cast<char>(version & 0xFF);
      bytes[field + 1] = static_cast<char>(version >> 8);
    }
    testing::writeFile(dir / "package.zip", bytes);
    auto got = inspectPackage(dir / "package.zip");
    EXPECT_TRUE(got) << got.error().Text();
  }
}

// What the inspection says of a package holding the files `first` and
// `second`; empty (and a failure) when it takes the package.
std::string refusalOfPair(const TempDir& dir, const std::string& first, const std::string& second) {
  Package p;
  p.file(first, "a");
  p.file(second, "b");
  auto got = inspect(dir, p);
  // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot be used in a
  // function that returns a string. The empty result then fails the caller's comparison too.
  EXPECT_FALSE(got) << first << " and " << second;
  return got ? std::string() : got.error().Text();
}

// Two entries that one recipient's disk makes one file are refused, named
// together with how they differ; names that only Windows would not write as
// they are (device names, trailing dots, ? * < > | ") are the laboratory's
// own and pass, alone or beside their twins in other folders.
TEST(InspectPackage, RefusesNamesThatFallTogether) {
  TempDir dir;
  for (const auto& pair : fakes::sameFilePairs()) {
    SCOPED_TRACE(pair.second);
    // The pair goes in as first, then second, and the refusal has to quote the names in that order
    // together with the difference the pair states for itself.
    EXPECT_EQ(refusalOfPair(dir, pair.first, pair.second),
              fmt::format("имена {} и {} {}, а на диске получателя комплекта это один и тот же файл; переименуйте один "
                          "из них на сервере лаборатории",
                          text::Quote(pair.first), text::Quote(pair.second), pair.differ));
  }
  struct Case {
    const char* name;
    std::function<void(Package&)> fill;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a file and a folder in other case",
       [](Package& p) {
         // No folder entry is added: "Docs" is a folder merely because a file lies in it. The
         // clash with the file "docs" has to be found from the paths alone.
         p.file("Docs/a.pdf", "a");
         p.file("docs", "b");
       },
       R"(путь "docs" используется как файл и каталог: имена файла "docs" и папки "Docs" различаются только )"
       R"(регистром букв, а на диске получателя комплекта это одно имя; переименуйте файл или папку на сервере )"
       R"(лаборатории)"},
      {"a file and a folder entry with a trailing dot",
       [](Package& p) {
         // Here the folder has an entry of its own, so two entries clash directly. The refusal is
         // therefore worded for a pair of entries, not for a path used as both file and folder.
         p.zip.folder("docs./");
         p.file("docs./a.pdf", "a");
         p.file("docs", "b");
       },
       R"(имена "docs./" и "docs" различаются только точками или пробелами в конце имени, а на диске получателя )"
       R"(комплекта это один и тот же файл; переименуйте один из них на сервере лаборатории)"},
  };
  for (const auto& c : cases) {
    Package p;
    c.fill(p);
    auto got = inspect(dir, p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
  }

  // Near misses that must pass: an accented letter is not its plain form, and "docs2" merely
  // begins like the folder "docs". A comparison that dropped accents or matched prefixes would
  // fail here.
  Package distinct;
  distinct.file("\u00e9.pdf", "a");
  distinct.file("e.pdf", "b");
  distinct.file("docs/a.pdf", "c");
  distinct.file("docs2", "d");
  // Folders that fall together only merge: each file keeps a name of its own.
  distinct.zip.folder("Фото/");
  distinct.zip.folder("фото/");
  distinct.file("Фото/1.jpg", "e");
  distinct.file("фото/2.jpg", "f");
  // "Фото.", "Фото" and "фото" may become one folder on some disks, but 1.jpg, 2.jpg and 3.jpg
  // remain three files, so nothing is overwritten.
  distinct.file("Фото./3.jpg", "g");
  for (const auto& f : fakes::laboratoryFiles()) distinct.file(f.path, f.content);
  auto fine = inspect(dir, distinct);
  EXPECT_TRUE(fine) << fine.error().Text();
}

// Long twins are named in a refusal that keeps its reason and remedy within
// a problem line (512 code points): shared folders shown as "…/", and a long
// name by its ends and the stretch where the two differ.
TEST(InspectPackage, LongTwinNamesLeaveRoomForTheReasonAndTheRemedy) {
  TempDir dir;
  const std::string deep = "Протоколы испытаний 2024/Отдел механических испытаний/Образцы партии 17 от 12 марта/";
  // 119 + 1 + 126 + 4 makes 250 bytes. The differing letter sits at index 119, deep inside the
  // name, so a shortening that kept just the two ends would show both twins alike.
  const std::string ascii = std::string(119, 'a') + "B" + std::string(126, 'c') + ".pdf";
  std::string asciiTwin = ascii;
  asciiTwin[119] = 'b';
  std::string cyrillic;
  // Each "Д" takes two bytes in UTF-8, so the name has 244 bytes but 124 code points. Cutting by
  // bytes could split a letter.
  for (int i = 0; i < 120; ++i) cyrillic += "Д";
  cyrillic += ".pdf";
  struct Case {
    std::string first, second;
    std::string shownFirst, shownSecond;  // empty: only the bounds are checked
  };
  // In the second case each name is cut to three stretches of 24 characters: the first 24, then 12
  // before the difference, the differing letter and 11 after it, then the last 24 with ".pdf".
  // With two ellipses that makes 74, and the leading "…/" makes 76.
  const std::vector<Case> cases = {
      {deep + "Протокол.pdf", deep + "ПРОТОКОЛ.pdf", "…/Протокол.pdf", "…/ПРОТОКОЛ.pdf"},
      {deep + ascii, deep + asciiTwin,
       "…/" + std::string(24, 'a') + "…" + std::string(12, 'a') + "B" + std::string(11, 'c') + "…" +
           std::string(20, 'c') + ".pdf",
       "…/" + std::string(24, 'a') + "…" + std::string(12, 'a') + "b" + std::string(11, 'c') + "…" +
           std::string(20, 'c') + ".pdf"},
      {ascii, ascii + ".", "", ""},
      {deep + cyrillic, deep + cyrillic + " ", "", ""},
      {deep + "Фото/" + cyrillic, deep + "ФОТО/" + cyrillic, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string message = refusalOfPair(dir, c.first, c.second);
    // The bound is in code points, not bytes. These messages are mostly Cyrillic, two bytes a
    // letter, so size() would be well above what a reader counts.
    EXPECT_LE(text::CountRunes(message), 512u);
    EXPECT_TRUE(message.ends_with("переименуйте один из них на сервере лаборатории")) << message;
    // Both names are there and still told apart.
    const size_t open = message.find('"'), close = message.find('"', open + 1);
    const size_t open2 = message.find('"', close + 1), close2 = message.find('"', open2 + 1);
    ASSERT_NE(close2, std::string::npos) << message;
    const std::string shown1 = message.substr(open + 1, close - open - 1);
    const std::string shown2 = message.substr(open2 + 1, close2 - open2 - 1);
    // Shortening must not hide the difference. Two equal names in the text would leave the
    // laboratory unable to tell which file to rename.
    EXPECT_NE(shown1, shown2);
    if (!c.shownFirst.empty()) {
      EXPECT_EQ(shown1, c.shownFirst);
      EXPECT_EQ(shown2, c.shownSecond);
    }
  }

  // A long file and folder pair: three names and the reason still fit.
  Package p;
  // The long ".pdf" name is a folder on this side and a file on the next, and the parents differ
  // in letter case as well. The path clashes as file and folder only once case is ignored.
  p.file(deep + "Фото/" + cyrillic + "/1.jpg", "a");
  p.file(deep + "ФОТО/" + cyrillic, "b");
  auto got = inspect(dir, p);
  ASSERT_FALSE(got);
  EXPECT_LE(text::CountRunes(got.error().Text()), 512u);
  EXPECT_TRUE(got.error().Text().ends_with("переименуйте файл или папку на сервере лаборатории")) << got.error().Text();

  // One long path both a file and a folder.
  Package both;
  both.file(deep + cyrillic, "a");
  both.file(deep + cyrillic + "/1.jpg", "b");
  got = inspect(dir, both);
  ASSERT_FALSE(got);
  EXPECT_LE(text::CountRunes(got.error().Text()), 512u);
  // The text ends with the folder form of the path. That ".pdf/" is still there shows that
  // shortening keeps the end of a long name, even when file and folder have the very same path.
  EXPECT_TRUE(got.error().Text().ends_with(".pdf/\"")) << got.error().Text();
}

TEST(InspectPackage, NeverWaitsOnWhatIsNotAFile) {
  TempDir dir;
  // Opening a named pipe for reading normally blocks until someone opens it for writing. Nobody
  // does here, so a plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  auto fifo = inspectPackage(dir / "fifo.zip");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(errors::Is(fifo.error(), files::ErrNotRegular)) << fifo.error().Text();

  Package p;
  p.file("a.pdf", "a");
  testing::writeFile(dir / "real.zip", p.build());
  // The target is relative to the link's own folder and is a valid package, so being a link is the
  // one reason left to refuse it. ELOOP is what open reports for a link when told not to follow
  // it.
  ASSERT_EQ(::symlink("real.zip", (dir / "link.zip").c_str()), 0);
  auto link = inspectPackage(dir / "link.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(errors::ErrnoOf(link.error()), ELOOP) << link.error().Text();
}

TEST(PackagePath, Rule) {
  // The rule concerns whole path parts: "." and ".." are refused as parts, while "a..b" and "..."
  // are ordinary names. Names that Windows reserves or cannot write pass as well.
  for (std::string ok : {"a", "a/b.pdf", "Протокол.pdf", "a b/.hidden", "a..b", "...", "CON", "a?*<>|\".pdf. "})
    EXPECT_TRUE(validPackagePath(ok)) << ok;
  // The length given for "a\0b" keeps the zero byte, which a plain literal would cut off. The last
  // value is an overlong encoding of zero, which is invalid UTF-8.
  for (std::string bad :
       std::vector<std::string>{"", ".", "..", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "a\\b", "C:a", "a\tb",
                                "a\u0085", "a\x7f", std::string("a\0b", 3), "a\xc0\x80"}) {
    EXPECT_FALSE(validPackagePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace veltrin::archive

namespace veltrin::archive {
namespace {

// Damaged bytes anywhere in a package give an error, never a crash or a hang.
TEST(InspectPackage, SurvivesDamagedBytes) {
  TempDir dir;
  Package p;
  p.zip.folder("docs/");
  p.file("docs/a.txt", std::string(3000, 'a'));
  p.file("b.sig", "sig", "signature").Set("signs", "docs/a.txt");
  const std::string good = p.build();
  // Establishes that the undamaged package is accepted. Otherwise the refusals counted below could
  // come from a mistake in the package and not from the damage.
  ASSERT_TRUE(inspectPackage((testing::writeFile(dir / "good.zip", good), dir / "good.zip")));
  // A fixed seed gives the same damage on each run, so a failing round can be repeated.
  std::mt19937 gen(7);
  int refused = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string bad = good;
    int flips = 1 + static_cast<int>(gen() % 4);
    // Replaces one to four bytes at random places. A new byte may equal the old one or fall on a
    // byte already changed, so a round can leave less damage than `flips` says.
    for (int i = 0; i < flips; ++i) bad[gen() % bad.size()] = static_cast<char>(gen());
    testing::writeFile(dir / "bad.zip", bad);
    if (!inspectPackage(dir / "bad.zip")) ++refused;
  }
  // Some rounds may change nothing that counts, so a refusal in each round cannot be demanded.
  // More than half is a floor showing that the damage does reach the checks.
  EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace veltrin::archive

namespace veltrin::archive {
namespace {

using zip::testing::BuiltEntry;
using namespace zip::zipformat;

// What a ZIP reader shows of a package: its regular entries as (name,
// SHA-256 of the content), sorted; nullopt when it refuses the file.
using ReaderView = std::optional<std::vector<std::pair<std::string, std::string>>>;

// Uses the builder to make one unlisted entry and keeps the bytes before the end record. With an
// empty directory nothing else lies between, so the result is the local header, name and data: 30
// + 12 + 20 = 62 bytes for the forged protocol.pdf.
std::string hiddenLocalEntry(const std::string& name, const std::string& content) {
  ZipBuilder b;
  b.add(name, content).listed = false;
  std::string bytes = b.build();
  bytes.resize(bytes.size() - 22);  // the end record of an empty directory
  return bytes;
}

// A data descriptor for `e` as it stands, then a whole local entry.
std::string descriptorAndEntry(const BuiltEntry& e, const std::string& name, const std::string& content) {
  // The 16 descriptor bytes state the entry's sizes at the moment of the call. Callers therefore
  // append the result first and enlarge compressedSize afterwards; the other way round, the
  // descriptor would not match the compressed stream it follows.
  std::string out;
  put32(out, kDescriptorSig);
  put32(out, e.crc);
  put32(out, e.compressedSize);
  put32(out, e.uncompressedSize);
  return out + hiddenLocalEntry(name, content);
}

// The genuine package, with the ZIP64 end records, and after its ZIP64 record
// a forged local entry and a second directory that the classic end record
// points at; the ZIP64 locator is the comment of that directory's last record.
std::string twoDirectories(Package& p) {
  p.file("protocol.pdf", "%PDF genuine protocol");
  // Two is the true count, protocol.pdf and manifest.json. Declaring it makes the builder write
  // the ZIP64 end records that the layout below depends on.
  p.zip.declaredCount = 2;
  const std::string genuine = p.build();
  // Counts back from the end of the file: 22 bytes of classic end record, 20 of ZIP64 locator and
  // 56 of ZIP64 record. Keeping 56 bytes from here on drops the locator and the classic record,
  // which are supplied anew further down.
  const size_t record = genuine.size() - 22 - 20 - 56;
  ZipBuilder second;
  second.prefix = genuine.substr(0, record + 56);
  const uint64_t forgedAt = second.prefix.size();
  second.prefix += hiddenLocalEntry("protocol.pdf", "%PDF forged protocol");
  auto& m = second.add("manifest.json", *p.manifestText, zip::kZipDeflated);
  m.local = false;
  // The second directory reuses the genuine manifest in place, so no local entry is written for
  // it. Its header follows the first entry: 30 + 12 + 21 = 63.
  m.headerOffset = 30 + p.zip.entries[0].name.size() + p.zip.entries[0].stored.size();
  auto& forged = second.add("protocol.pdf", "%PDF forged protocol");
  forged.local = false;
  forged.headerOffset = forgedAt;
  // The four fields make the 20 bytes of a locator that points back at the genuine ZIP64 record.
  // As the last record's comment they end right before the classic end record, where a reader
  // looks for a locator. Readers that follow it see the genuine directory, the others the forged
  // one.
  put32(forged.comment, kZip64LocatorSig);
  put32(forged.comment, 0);
  put64(forged.comment, record);
  put32(forged.comment, 1);
  return second.build();
}

const std::string kAct = "%PDF genuine act " + std::string(200, 'a');

// The names and local header offsets of a ZIP's directory, read from its
// last 22 bytes (an end record without a comment).
std::vector<std::pair<std::string, uint64_t>> directoryOf(const std::string& zip) {
  const auto* b = reinterpret_cast<const unsigned char*>(zip.data());
  const size_t end = zip.size() - 22;
  std::vector<std::pair<std::string, uint64_t>> out;
  // The end record holds the entry count at offset 10 and the directory's offset at 16. Only the
  // classic 32-bit fields are used and nothing is checked against the file's bounds, so the input
  // has to be a ZIP fresh from the builder.
  size_t p = get32(b + end + 16);
  for (size_t i = 0, n = get16(b + end + 10); i < n; ++i) {
    const size_t nameLen = get16(b + p + 28), extraLen = get16(b + p + 30), commentLen = get16(b + p + 32);
    out.emplace_back(zip.substr(p + 46, nameLen), get32(b + p + 42));
    // A record is 46 fixed bytes followed by name, extra field and comment, whose lengths stand at
    // offsets 28, 30 and 32. Leaving one of them out would put the next read in the middle of a
    // record.
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// The genuine package, whose archive comment holds a second directory of
// all its files (the forged "protocol.pdf" in place of the genuine one) and
// a second end record; that record's comment runs one byte past the file.
// The forged local entry lies in the comment too, or in the stored data of
// a listed attachment.
std::string endRecordInComment(Package& p, bool forgedInAttachment) {
  const std::string forged = "%PDF forged protocol";
  p.file("protocol.pdf", "%PDF genuine protocol");
  p.file("akt.pdf", kAct);
  if (forgedInAttachment) {
    const std::string attachment = hiddenLocalEntry("protocol.pdf", forged);
    p.zip.add("attachment.bin", attachment);
    p.list("attachment.bin", sha256::Hex(attachment), "attachment");
  }
  p.manifestText = json::Encode(p.manifest, {.trailingNewline = true});
  const std::string genuine = p.build();
  const auto records = directoryOf(genuine);
  ZipBuilder second;
  second.prefix = genuine;
  uint64_t forgedAt = second.prefix.size();
  if (forgedInAttachment) {
    for (const auto& [name, offset] : records) {
      // Skips the attachment's own local header and name, 30 + 14 = 44 bytes. The attachment is
      // stored uncompressed, so its first data byte is the first byte of the forged local header.
      if (name == "attachment.bin") forgedAt = offset + 30 + name.size();
    }
  } else {
    second.prefix += hiddenLocalEntry("protocol.pdf", forged);
  }
  for (const auto& [name, offset] : records) {
    BuiltEntry* e = nullptr;
    if (name == "protocol.pdf") {
      e = &second.add(name, forged);
    } else if (name == "akt.pdf") {
      // Deflated explicitly, because kAct has 217 bytes and Package::file deflated it too. The
      // second directory's record then describes the genuine local entry it points at.
      e = &second.add(name, kAct, zip::kZipDeflated);
    } else if (name == "manifest.json") {
      e = &second.add(name, *p.manifestText, zip::kZipDeflated);
    } else {
      e = &second.add(name, hiddenLocalEntry("protocol.pdf", forged));
    }
    // Writes a directory record without a local entry. Each record points at a header already in
    // the file: the genuine ones, or the forged one for protocol.pdf.
    e->local = false;
    e->headerOffset = name == "protocol.pdf" ? forgedAt : offset;
  }
  std::string out = second.build();
  // The last two bytes of an end record are its comment length. With 1 there, a reader that
  // insists on the comment ending with the file passes over this record and finds the first, while
  // a more lenient one takes it.
  out[out.size() - 2] = 1;  // the second record's comment: one byte that is not there
  const size_t comment = out.size() - genuine.size();
  // Patches the genuine end record, whose comment length was zero, so that its comment covers
  // everything appended. The field has 16 bits, low byte first, so what is appended has to stay
  // below 65,536 bytes.
  out[genuine.size() - 2] = static_cast<char>(comment & 0xFF);
  out[genuine.size() - 1] = static_cast<char>(comment >> 8);
  return out;
}

// An extra field of `id` whose length runs 4 bytes past what follows it.
std::string overrunField(uint16_t id) {
  std::string out;
  put16(out, id);
  put16(out, 9);
  out += std::string(5, '\1');
  return out;
}

// A package as a common ZIP writer makes it: the files (a folder and a name
// outside ASCII among them) and their manifest written to a folder, then
// zipped by `writer`, which gets the ZIP's path, the folder and the entry
// names in order and tells whether it ran. A writer that is not installed
// leaves the package to the test builder.
using ZipWriterTool = std::function<bool(const std::string&, const std::string&, const std::vector<std::string>&)>;

std::string writtenBy(Package& p, const ZipWriterTool& writer, bool nonASCII = true) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"protocol.pdf", "%PDF genuine protocol " + std::string(300, 'p')},
      {nonASCII ? "Акт.pdf" : "akt.pdf", "%PDF genuine act"},
      {"docs/scan.pdf", kAct}};
  // Lists the files in the manifest only. Their entries come from the tool, or from the loop near
  // the end when the tool did not run.
  for (const auto& [name, content] : files) p.list(name, sha256::Hex(content));
  p.manifestText = json::Encode(p.manifest, {.trailingNewline = true});
  TempDir src;
  fs::create_directories(src / "docs");
  // The folder comes before the file inside it, and manifest.json is added last. The tools that
  // take the names in order get them that way.
  std::vector<std::string> names = {"docs/"};
  for (const auto& [name, content] : files) {
    testing::writeFile(src / name, content);
    names.push_back(name);
  }
  // The very bytes kept in manifestText go to disk, so the digest that genuineView computes later
  // matches the manifest.json that the tool packs.
  testing::writeFile(src / "manifest.json", *p.manifestText);
  names.push_back("manifest.json");
  // The bytes are read while `src` is still alive; the temporary folder does not outlast this
  // function.
  if (writer(src / "package.zip", src.path(), names)) return TempDir::Read(src / "package.zip");
  std::cout << "a writer is not at hand: the package is built in its place\n";
  p.zip.folder("docs/");
  for (const auto& [name, content] : files) {
    p.zip.add(name, content, content.size() > 64 ? zip::kZipDeflated : zip::kZipStored).utf8 = true;
  }
  return p.build();
}

// Python's zipfile into a file, or into a pipe (where it writes data
// descriptors, on stored entries as well).
bool pythonWriter(const std::string& out, const std::string& src, const std::vector<std::string>& names, bool pipe,
                  bool stored = false) {
  const std::string script =
      "import os, sys, zipfile\n"
      "pipe, out, src = sys.argv[1] == 'pipe', sys.argv[2], sys.argv[3]\n"
      "method = zipfile.ZIP_STORED if sys.argv[4] == 'store' else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(sys.stdout.buffer if pipe else out, 'w') as z:\n"
      "    for name in sys.argv[5:]:\n"
      "        z.write(os.path.join(src, name), name, method)\n";
  // The script is $0 of the shell command and the rest becomes sys.argv[1] onwards: mode, output,
  // folder, method, names. Piping through cat gives Python an output it cannot seek in, even
  // though the final output goes to a file.
  std::vector<std::string> argv = {"sh", "-c", "python3 -c \"$0\" \"$@\" | cat", script, pipe ? "pipe" : "file",
                                   out,  src,  stored ? "store" : "deflate"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::error_code ec;
  // The exit status is that of cat, the last command in the pipe, so it says nothing about Python.
  // The output's size decides. On error file_size returns a huge value, not zero, hence the check
  // of `ec` after it.
  return zip::testing::runTool(argv, pipe ? out : "/dev/null") == 0 && fs::file_size(out, ec) > 0 && !ec;
}

// Info-ZIP's zip, run in the folder (with -UN=UTF8 where `utf8`), with or
// without its extra fields.
bool infoZip(const std::string& out, const std::string& src, const std::vector<std::string>& names, bool utf8 = false,
             bool extra = false) {
  // "sh" fills $0 and the folder is $1. After the shift, the remaining arguments are the output
  // path and the names, in the order zip expects them.
  std::vector<std::string> argv = {
      "sh",
      "-c",
      std::string("cd \"$1\" && shift && zip -q ") + (extra ? "" : "-X ") + (utf8 ? "-UN=UTF8 " : "") + "\"$@\"",
      "sh",
      src,
      out};
  argv.insert(argv.end(), names.begin(), names.end());
  return zip::testing::runTool(argv) == 0;
}

// bsdtar's ZIP writer, into a file or into a pipe (which it pads to whole
// blocks after the end record).
bool bsdtarWriter(const std::string& out, const std::string& src, const std::vector<std::string>& names, bool stored,
                  bool pipe) {
  // Here the output path is $0, which shift leaves alone. The two shifts drop the folder and the
  // "-" placeholder, leaving the names. The option -n stops bsdtar from descending into "docs/",
  // otherwise docs/scan.pdf would be packed twice, as it is also named itself.
  std::vector<std::string> argv = {
      "sh",
      "-c",
      std::string("cd \"$1\" && shift && shift && bsdtar -n -cf ") + (pipe ? "- " : "\"$0\" ") + "--format zip " +
          (stored ? "--options zip:compression=store " : "") + "\"$@\"" + (pipe ? " | cat" : ""),
      out,
      src,
      "-"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::error_code ec;
  return zip::testing::runTool(argv, pipe ? out : "/dev/null") == 0 && fs::file_size(out, ec) > 0 && !ec;
}

// Go's archive/zip (data descriptors on every entry, stored ones too).
bool goWriter(const std::string& out, const std::string& src, const std::vector<std::string>& names, bool stored) {
  std::vector<std::string> argv = {
      "go", "run", std::string(VELTRIN_ARCHIVE_TEST_READERS) + "/zip_writer.go", stored ? "store" : "deflate",
      out,  src};
  argv.insert(argv.end(), names.begin(), names.end());
  std::error_code ec;
  return zip::testing::runTool(argv) == 0 && fs::file_size(out, ec) > 0 && !ec;
}

// 7-Zip, run in the folder, on the files (its folders come with them).
bool sevenZip(const std::string& out, const std::string& src, const std::vector<std::string>& names, bool stored) {
  std::vector<std::string> argv = {
      "sh", "-c", std::string("cd \"$1\" && shift && 7z a -tzip -bd ") + (stored ? "-mx0 " : "") + "\"$@\"",
      "sh", src,  out};
  // 7z packs a folder argument together with what lies in it, so just the files are passed.
  for (const std::string& name : names) {
    if (!name.ends_with('/')) argv.push_back(name);
  }
  std::error_code ec;
  return zip::testing::runTool(argv) == 0 && fs::file_size(out, ec) > 0 && !ec;
}

// `build` returns the package's bytes and must also leave the manifest and its text in the
// Package, because the genuine view is computed from there. An empty `fooled` on a refused case
// claims nothing about other readers; it just leaves out that check.
struct CorpusCase {
  std::string name;
  std::function<std::string(Package&)> build;
  std::string refusal;              // empty: accepted
  std::vector<std::string> fooled;  // readers that show another package or refuse it
};

const char* const kStray = "открытие ZIP: некорректный ZIP: в центральном каталоге или за ним есть лишняя запись ZIP";

// One directory record of `name` at `offset`, with a comment of `commentLen`
// bytes to follow it.
std::string directoryRecord(const std::string& name, const BuiltEntry& e, uint64_t offset, uint16_t commentLen) {
  // Writes the 46 fixed bytes and the name, without extra fields. The comment's length is written
  // but not the comment: whatever the caller puts next becomes the comment, which is how
  // straddlingEndRecord makes a record swallow part of the end record.
  std::string r;
  put32(r, kDirectorySig);
  put16(r, 20);
  put16(r, 20);
  put16(r, 0);
  put16(r, e.method);
  put16(r, 0);
  put16(r, 0);
  put32(r, e.crc);
  put32(r, e.compressedSize);
  put32(r, e.uncompressedSize);
  put16(r, name.size());
  put16(r, 0);
  put16(r, commentLen);
  put16(r, 0);
  put16(r, 0);
  put32(r, 0);
  put32(r, offset);
  return r + name;
}

// The genuine package whose end record's comment length reads "PK" and whose
// comment begins with the rest of an end signature: a second, sound end
// record 20 bytes into the first. Its directory hides in the comment of the
// last directory record (after a forged local entry of protocol.pdf) and
// runs into the first end record, so that it ends right where the second
// record begins.
std::string straddlingEndRecord(Package& p) {
  p.file("protocol.pdf", "%PDF genuine protocol");
  p.manifestText = json::Encode(p.manifest, {.trailingNewline = true});
  ZipBuilder out = p.zip;
  BuiltEntry& m = out.add("manifest.json", *p.manifestText, zip::kZipDeflated);
  // Both references are taken when no more entries will be added, since adding one may move the
  // others.
  const BuiltEntry& genuine = out.entries[0];
  // 30 + 12 + 21 = 63, the end of the first local entry. The offsets below are worked out ahead of
  // the build in the same way, so they hold only while entries have no extra fields, descriptors
  // or prefix.
  const uint64_t manifestLocal = 30 + genuine.name.size() + genuine.stored.size();
  const uint64_t directory = manifestLocal + 30 + m.name.size() + m.stored.size();
  // Both records come first, 46 + 12 and 46 + 13 bytes, so the last record's comment starts 117
  // bytes into the directory.
  const uint64_t hidden = directory + 46 + genuine.name.size() + 46 + m.name.size();  // the last record's comment
  const std::string forgedLocal = hiddenLocalEntry("protocol.pdf", "%PDF forged protocol");
  // The entry is copied, because the builder that made it is a temporary and is gone after this
  // statement.
  BuiltEntry forged = ZipBuilder().add("protocol.pdf", "%PDF forged protocol");
  const uint64_t forgedDirectory = hidden + forgedLocal.size();
  std::string comment = forgedLocal + directoryRecord("protocol.pdf", forged, hidden, 0);
  // Claims a 20-byte comment that is not written here. The next 20 bytes in the file are the start
  // of the first end record, so the hidden directory ends where the second record begins.
  comment += directoryRecord("manifest.json", m, manifestLocal, 20);  // its comment: 20 bytes of the end record
  m.comment = comment;
  const uint64_t end = hidden + comment.size();
  std::string second;
  put16(second, 0);
  put16(second, 0);
  put16(second, 2);
  put16(second, 2);
  // The hidden directory's size: two records of 58 and 59 bytes plus the 20 borrowed ones, 137 in
  // all. A reader that checks that the directory ends at its end record finds nothing wrong.
  put32(second, end + 20 - forgedDirectory);
  put32(second, forgedDirectory);
  // The outer comment must be 0x4b50 = 19,280 bytes long, as that length is stored as the bytes
  // "PK". Taking off 2 signature bytes, 16 bytes of fields and 2 of comment length leaves 19,260
  // as the second record's own comment.
  const uint16_t rest = 0x4b50 - 2 - 16 - 2;
  put16(second, rest);
  out.comment = std::string("\x05\x06", 2) + second + std::string(rest, ' ');
  return out.build();
}

std::vector<CorpusCase> corpus() {
  // Adapts a function that just fills a package to the shape a case needs, by building it
  // afterwards. `fill` is captured by value because the case outlives this call.
  auto plain = [](std::function<void(Package&)> fill) {
    return [fill](Package& p) {
      fill(p);
      return p.build();
    };
  };
  std::vector<CorpusCase> out = {
      // Accepted: every reader shows the same names and bytes.
      {"stored, deflated and a folder",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.file("akt.pdf", kAct);
         p.zip.folder("docs/");
         p.file("docs/scan.pdf", "scan");
       }),
       "",
       {}},
      {"data descriptors",
       plain([](Package& p) {
         p.file("akt.pdf", kAct);
         p.file("notes.txt", std::string(500, 'n'));
         for (auto& e : p.zip.entries) e.descriptor = true;
       }),
       "",
       {}},
      {"ZIP64 fields and end records",
       plain([](Package& p) {
         p.file("akt.pdf", kAct).Set("kind", "scan");
         p.file("protocol.pdf", "%PDF genuine protocol");
         for (auto& e : p.zip.entries) e.zip64 = true;
         // The true number of entries: two files and manifest.json, which the build adds. Stating
         // it produces the ZIP64 end records without a wrong count.
         p.zip.declaredCount = 3;
       }),
       "",
       {}},
      {"deflated folders with descriptors",
       plain([](Package& p) {
         // An empty folder that is nevertheless deflated has a few bytes of compressed data for
         // zero bytes of content. It must not be mistaken for a folder that carries data.
         auto& d = p.zip.add("docs/", "", zip::kZipDeflated);
         d.descriptor = true;
         p.file("docs/akt.pdf", kAct);
       }),
       "",
       {}},
      {"Unicode fields that agree",
       plain([](Package& p) {
         p.file("Протокол.pdf", "%PDF genuine protocol");
         auto& e = p.zip.entries[0];
         e.utf8 = true;
         e.comment = "скан";
         e.centralExtra = zip::testing::unicodeField(kUnicodePathID, e.name, e.name) +
                          zip::testing::unicodeField(kUnicodeCommentID, e.comment, e.comment);
         e.localExtra = zip::testing::unicodeField(kUnicodePathID, e.name, e.name);
       }),
       "",
       {}},

      {"written by Python's zipfile into a file",
       [](Package& p) {
         return writtenBy(p, [](auto& out, auto& src, auto& names) { return pythonWriter(out, src, names, false); });
       },
       "",
       {}},
      {"written by Python's zipfile into a pipe",
       [](Package& p) {
         return writtenBy(p, [](auto& out, auto& src, auto& names) { return pythonWriter(out, src, names, true); });
       },
       "",
       {}},
      {"written by Python's zipfile into a pipe, stored",
       [](Package& p) {
         return writtenBy(p,
                          [](auto& out, auto& src, auto& names) { return pythonWriter(out, src, names, true, true); });
       },
       "",
       {}},
      {"written by Info-ZIP zip, names in ASCII",
       [](Package& p) {
         return writtenBy(
             p, [](auto& o, auto& s, auto& n) { return infoZip(o, s, n); }, false);
       },
       "",
       {}},
      {"written by bsdtar, stored",
       [](Package& p) {
         return writtenBy(p, [](auto& o, auto& s, auto& n) { return bsdtarWriter(o, s, n, true, false); });
       },
       "",
       {}},
      {"written by bsdtar into a pipe",
       [](Package& p) {
         return writtenBy(p, [](auto& o, auto& s, auto& n) { return bsdtarWriter(o, s, n, false, true); });
       },
       "",
       {}},
      {"written by Go's archive/zip, stored",
       [](Package& p) { return writtenBy(p, [](auto& o, auto& s, auto& n) { return goWriter(o, s, n, true); }); },
       "",
       {}},
      {"written by Go's archive/zip, deflated",
       [](Package& p) { return writtenBy(p, [](auto& o, auto& s, auto& n) { return goWriter(o, s, n, false); }); },
       "",
       {}},
      {"written by 7-Zip, stored",
       [](Package& p) { return writtenBy(p, [](auto& o, auto& s, auto& n) { return sevenZip(o, s, n, true); }); },
       "",
       {}},
      {"written by 7-Zip, deflated",
       [](Package& p) { return writtenBy(p, [](auto& o, auto& s, auto& n) { return sevenZip(o, s, n, false); }); },
       "",
       {}},
      {"written by Java's ZipOutputStream",
       [](Package& p) {
         return writtenBy(p, [](auto& out, auto& src, auto& names) {
           std::vector<std::string> argv = {"java", std::string(VELTRIN_ARCHIVE_TEST_READERS) + "/ZipWriter.java", out,
                                            src};
           argv.insert(argv.end(), names.begin(), names.end());
           return zip::testing::runTool(argv) == 0;
         });
       },
       "",
       {}},
      {"written by this program's writer, streamed",
       [](Package& p) {
         return writtenBy(p, [](auto& out, auto& src, auto& names) {
           int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
           // Without the patch argument the writer cannot go back to fill in sizes, so it has to
           // stream them after the data.
           zip::ZipWriter w(zip::fileOutput(fd, out));
           bool fine = true;
           for (const std::string& name : names) {
             if (name.ends_with('/')) {
               fine = fine && w.add(name, zip::kZipStored, "");
               continue;
             }
             // Once a step has failed, `fine` keeps the following ones from running, yet the
             // descriptor is still closed and the false result makes writtenBy use the test
             // builder.
             fine = fine && w.create(name, zip::kZipDeflated) && w.write(TempDir::Read(src + "/" + name));
           }
           fine = fine && w.close();
           ::close(fd);
           return fine;
         });
       },
       "",
       {}},

      // Refused: each shows some reader another protocol.
      {"a second directory behind the ZIP64 record",
       twoDirectories,
       "открытие ZIP: некорректный ZIP: неверное смещение конца каталога ZIP64",
       {"python", "unzip", "java-zipfile"}},
      {"an entry hidden after a deflate stream",
       plain([](Package& p) {
         p.file("akt.pdf", kAct);
         p.file("protocol.pdf", "%PDF genuine protocol");
         auto& akt = p.zip.entries[0];
         akt.descriptor = true;
         // A streaming reader stops where the deflate stream ends, finds a descriptor that fits,
         // and goes on to the forged entry. A reader of the directory skips the whole compressed
         // size and sees nothing unusual unless it checks that the stream fills it.
         akt.stored += descriptorAndEntry(akt, "protocol.pdf", "%PDF forged protocol");
         akt.compressedSize = akt.stored.size();
       }),
       R"(чтение "akt.pdf": сжатые данные записи ZIP кончаются раньше её сжатого размера)",
       {"stream", "java-stream"}},
      {"an entry hidden in a deflated folder",
       plain([](Package& p) {
         auto& d = p.zip.add("docs/", "", zip::kZipDeflated);
         d.descriptor = true;
         d.stored += descriptorAndEntry(d, "docs/protocol.pdf", "%PDF forged protocol");
         d.compressedSize = d.stored.size();
         p.file("docs/protocol.pdf", "%PDF genuine protocol");
       }),
       R"(чтение "docs/": сжатые данные записи ZIP кончаются раньше её сжатого размера)",
       {"stream", "java-stream"}},
      {"Unicode paths that swap two names",
       plain([](Package& p) {
         p.file("akt.pdf", "%PDF genuine act");
         p.file("protocol.pdf", "%PDF genuine protocol");
         // Each field is tied to the raw name of its own entry and carries the other's name. Only
         // the directory has these fields here, so it disagrees with the local header.
         p.zip.entries[0].centralExtra = zip::testing::unicodeField(kUnicodePathID, "akt.pdf", "protocol.pdf");
         p.zip.entries[1].centralExtra = zip::testing::unicodeField(kUnicodePathID, "protocol.pdf", "akt.pdf");
       }),
       R"(открытие ZIP: некорректный ZIP: локальный заголовок не совпадает с каталогом для записи "protocol.pdf")",
       {"unzip"}},
      {"Unicode paths that swap two names in both headers",
       plain([](Package& p) {
         p.file("akt.pdf", "%PDF genuine act");
         p.file("protocol.pdf", "%PDF genuine protocol");
         for (auto* e : {&p.zip.entries[0], &p.zip.entries[1]}) {
           const std::string other = e->name == "akt.pdf" ? "protocol.pdf" : "akt.pdf";
           // With the field in both places the headers agree and the structure passes. The swap
           // shows up later: the bytes read as akt.pdf are those of the protocol, and their digest
           // is not the one listed.
           e->centralExtra = e->localExtra = zip::testing::unicodeField(kUnicodePathID, e->name, other);
         }
       }),
       R"(размер или контрольная сумма файла "akt.pdf" не совпадают с указанными в manifest.json)",
       {"unzip"}},
      {"a Unicode comment of other text",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         auto& e = p.zip.entries[0];
         e.comment = "genuine";
         // The field contradicts the plain comment, but a comment changes neither names nor
         // contents, so this package is accepted.
         e.centralExtra = zip::testing::unicodeField(kUnicodeCommentID, e.comment, "forged");
       }),
       "",
       {}},
      {"an unlisted local entry first",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.zip.add("protocol.pdf", "%PDF forged protocol").listed = false;
         std::rotate(p.zip.entries.begin(), p.zip.entries.end() - 1, p.zip.entries.end());
       }),
       "открытие ZIP: некорректный ZIP: в ZIP есть данные вне записей",
       {"stream", "java-stream"}},
      {"a local header with another name",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.zip.entries[0].localName = "protocol.exe";
       }),
       R"(открытие ZIP: некорректный ZIP: локальный заголовок не совпадает с каталогом для записи "protocol.pdf")",
       {"stream", "java-stream"}},
      {"records sharing one deflated run",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         const std::string zeros(100000, '\0');
         p.zip.add("0", zeros, zip::kZipDeflated);
         for (int i = 1; i < 20; ++i) {
           auto& e = p.zip.add(std::to_string(i), zeros, zip::kZipDeflated);
           e.local = false;
           // The shared local header of "0" follows protocol.pdf, at 30 + 12 + 21 = 63. Twenty
           // records would unpack one small run into 2,000,000 bytes. The refusal is about the
           // overlap, although the local name does not fit the other nineteen records either.
           e.headerOffset = p.zip.entries[1].headerOffset.value_or(30 + 12 + 21);
         }
       }),
       "открытие ZIP: некорректный ZIP: данные записей перекрываются",
       {}},
      {"names of other case",
       plain([](Package& p) {
         p.file("Protocol.pdf", "%PDF genuine protocol");
         p.file("protocol.pdf", "%PDF forged protocol");
       }),
       R"(имена "Protocol.pdf" и "protocol.pdf" различаются только регистром букв, а на диске получателя )"
       R"(комплекта это один и тот же файл; переименуйте один из них на сервере лаборатории)",
       {}},
      // Letters that only a whole folding makes the same are not told as
      // letter case.
      {"names whose letters fold whole",
       plain([](Package& p) {
         p.file("Straße.pdf", "%PDF genuine protocol");
         p.file("Strasse.pdf", "%PDF forged protocol");
       }),
       R"(имена "Straße.pdf" и "Strasse.pdf" различаются только буквами, которые некоторые диски считают )"
       R"(одинаковыми (как «ß» и «ss» или «ﬁ» и «fi»), а на диске получателя комплекта это один и тот же файл; )"
       R"(переименуйте один из них на сервере лаборатории)",
       {}},
      {"a ligature and a trailing dot",
       plain([](Package& p) {
         p.file("ﬁltr.pdf.", "%PDF genuine protocol");
         p.file("filtr.pdf", "%PDF forged protocol");
       }),
       R"(имена "ﬁltr.pdf." и "filtr.pdf" различаются только буквами, которые некоторые диски считают )"
       R"(одинаковыми (как «ß» и «ss» или «ﬁ» и «fi») и точками или пробелами в конце имени, а на диске )"
       R"(получателя комплекта это один и тот же файл; переименуйте один из них на сервере лаборатории)",
       {}},
      {"names of other case and a trailing dot",
       plain([](Package& p) {
         p.file("Protocol.pdf.", "%PDF genuine protocol");
         p.file("protocol.pdf", "%PDF forged protocol");
       }),
       R"(имена "Protocol.pdf." и "protocol.pdf" различаются только регистром букв и точками или пробелами в )"
       R"(конце имени, а на диске получателя комплекта это один и тот же файл; переименуйте один из них на )"
       R"(сервере лаборатории)",
       {}},
      {"names of other normalisation",
       plain([](Package& p) {
         p.file("\u00e9.pdf", "genuine");
         p.file("e\u0301.pdf", "forged");
       }),
       "имена \"\u00e9.pdf\" и \"e\u0301.pdf\" записаны одними и теми же буквами, но в разных формах Юникода "
       "(составной и разложенной), а на диске получателя комплекта это один и тот же файл; переименуйте один из "
       "них на сервере лаборатории",
       {}},
      // Names as a laboratory's server gives them: every reader writes them
      // under the names the manifest gives.
      {"names a laboratory gives its files",
       plain([](Package& p) {
         for (const auto& f : fakes::laboratoryFiles()) p.file(f.path, f.content);
       }),
       "",
       {}},
      // A decomposed name (as macOS writes "й") is handed out composed, the
      // name bsdtar writes it under as well.
      {"a decomposed name",
       plain([](Package& p) {
         p.file("\u0438\u0306\u0446\u043e.pdf", "%PDF genuine protocol");
         // "signs" repeats the decomposed spelling of the listed path. When the package is issued,
         // both have to be composed, or the signature would point at a name that no longer exists.
         p.file("Отчёт.pdf.sig", "sig", "signature").Set("signs", "\u0438\u0306\u0446\u043e.pdf");
       }),
       "",
       {}},
      {"an end record in the archive comment",
       [](Package& p) { return endRecordInComment(p, false); },
       kStray,
       {"python", "unzip", "java-zipfile", "bsdtar"}},
      {"an end record in the archive comment, the forged entry in an attachment",
       [](Package& p) { return endRecordInComment(p, true); },
       kStray,
       {"python", "unzip", "java-zipfile", "bsdtar"}},
      {"a stored entry with a data descriptor",
       plain([](Package& p) {
         const std::string forged = "%PDF forged protocol";
         std::string data = forged;
         put32(data, kDescriptorSig);
         put32(data, zip::testing::crcOf(forged));
         put32(data, forged.size());
         put32(data, forged.size());
         data += "%PDF genuine protocol";
         // The data itself contains a forged text followed by a descriptor that fits it, 20 + 16
         // bytes, and then 21 more. A streaming reader could stop early. The package is accepted
         // because the directory's size and the listed digest cover the 57 bytes as a whole, and
         // the issued ZIP is written anew.
         p.zip.add("protocol.pdf", data).descriptor = true;
         p.list("protocol.pdf", sha256::Hex(data));
       }),
       "",
       {}},
      {"a data descriptor of 8-byte sizes without ZIP64 fields",
       plain([](Package& p) {
         p.file("akt.pdf", kAct);
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.zip.entries[0].descriptor = true;
         p.zip.entries[0].wideDescriptor = true;
       }),
       "",
       {}},
      {"a name outside ASCII without the UTF-8 flag",
       plain([](Package& p) {
         p.file("протокол.pdf", "%PDF genuine protocol");
         p.zip.entries[0].utf8 = false;
       }),
       "",
       {}},
      {"the UTF-8 flag in the directory only",
       plain([](Package& p) {
         p.file("протокол.pdf", "%PDF genuine protocol");
         p.zip.entries[0].utf8 = true;
         // The directory sets the UTF-8 flag and the local header does not. The name's bytes are
         // the same in both, so the package is accepted.
         p.zip.entries[0].localFlags = 0;
       }),
       "",
       {}},
      {"written by Info-ZIP zip, a name outside ASCII",
       [](Package& p) {
         return writtenBy(
             p, [](auto& o, auto& s, auto& n) { return infoZip(o, s, n); }, true);
       },
       "",
       {}},
      {"written by Info-ZIP zip -UN=UTF8 with its extra fields, a name outside ASCII",
       [](Package& p) {
         return writtenBy(
             p, [](auto& o, auto& s, auto& n) { return infoZip(o, s, n, true, true); }, true);
       },
       "",
       {}},
      {"a folder marked by its attribute alone",
       plain([](Package& p) {
         // The name has no final slash, so the attribute alone says it is a folder. Taken for a
         // file, it would clash with docs/a.pdf and, being unlisted, would be refused.
         p.zip.add("docs", "").externalAttributes = 0x10;
         p.file("docs/a.pdf", "%PDF genuine protocol");
       }),
       "",
       {}},
      {"a folder marked by its Unix mode alone",
       plain([](Package& p) {
         auto& d = p.zip.add("docs", "");
         d.creatorVersion = 0x0314;
         d.externalAttributes = zip::testing::kUnixDir;
         p.file("docs/a.pdf", "%PDF genuine protocol");
       }),
       "",
       {}},
      {"strong encryption",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.zip.entries[0].moreFlags = 0x0040;
       }),
       R"(открытие ZIP: некорректный ZIP: запись "protocol.pdf" с неподдерживаемыми флагами 0x0040: запись )"
       R"(зашифрована (защищена паролем); соберите ZIP без пароля)",
       {"python"}},
      {"version 6.3 to extract",
       plain([](Package& p) {
         p.file("protocol.pdf", "%PDF genuine protocol");
         p.zip.entries[0].readerVersion = 63;
       }),
       "",
       {}},
      {"a second end record straddling the first, its directory in the last record's comment",
       straddlingEndRecord,
       kStray,
       {"python", "unzip"}},
  };
  // Links by the Unix bits of systems other than Unix and macOS: unzip makes
  // protocol.pdf a link to the listed attachment for VMS, Atari, BeOS and
  // AtheOS (for MS-DOS and HPFS no reader here does, but any that takes the
  // bits would).
  for (const uint8_t system : {uint8_t{0}, uint8_t{2}, uint8_t{5}, uint8_t{6}, uint8_t{16}, uint8_t{30}}) {
    out.push_back({fmt::format("a link made on system {}", system), plain([system](Package& p) {
                     p.file("attach/forged.pdf", "%PDF forged protocol");
                     // The content is the link's target, and the manifest lists the digest of that
                     // very text. The digest check would pass, so the entry's type is the sole
                     // ground for the refusal.
                     p.file("protocol.pdf", "attach/forged.pdf");
                     auto& e = p.zip.entries[1];
                     // The system goes in the high byte over version 20: system 5 gives 0x0514.
                     // The Unix mode bits below are set even though the system is not Unix, which
                     // is the point of these cases.
                     e.creatorVersion = static_cast<uint16_t>(system << 8 | 20);
                     e.externalAttributes = zip::testing::kUnixLink | (system == 0 ? 0x20 : 0);
                   }),
                   R"(неподдерживаемый тип записи в ZIP "protocol.pdf": запись — символическая ссылка; в комплекте )"
                   R"(допустимы только файлы и папки)",
                   system == 0 || system == 6 ? std::vector<std::string>{} : std::vector<std::string>{"unzip"}});
  }
  for (const uint16_t id : {uint16_t{0x5455}, uint16_t{0x000a}, uint16_t{0xcafe}}) {
    for (const bool central : {true, false}) {
      // Three ids, each in the directory and in the local header, make six cases. Readers are
      // named for the directory ones alone; for the local header no claim about other readers is
      // made.
      out.push_back(
          {fmt::format("an extra field {:#06x} past its data in the {}", id, central ? "directory" : "local header"),
           plain([id, central](Package& p) {
             p.file("protocol.pdf", "%PDF genuine protocol");
             (central ? p.zip.entries[0].centralExtra : p.zip.entries[0].localExtra) = overrunField(id);
           }),
           R"(открытие ZIP: некорректный ZIP: дополнительные поля записи "protocol.pdf" повреждены)",
           central ? std::vector<std::string>{"python", "java-zipfile"} : std::vector<std::string>{}});
    }
  }
  return out;
}

// The package as its manifest describes it.
std::vector<std::pair<std::string, std::string>> genuineView(const Package& p) {
  // Needs manifestText to be set, so it is called after the package is built. Digests are put in
  // small letters to match what the readers print, folders are left out, and the result is sorted
  // because views are compared as whole lists.
  std::vector<std::pair<std::string, std::string>> out;
  for (const json::Value& f : *p.manifest.Find("files")->AsArray()) {
    const json::Object& o = *f.AsObject();
    out.emplace_back(*o.Find("path")->AsString(), text::ToLowerASCII(*o.Find("sha256")->AsString()));
  }
  // A manifest cannot list itself, so its name and the digest of its exact text are added by hand.
  out.emplace_back("manifest.json", sha256::Hex(*p.manifestText));
  std::sort(out.begin(), out.end());
  return out;
}

// Lines "<reader>\t<index>\tentry\t<hex name>\t<digest>", "...\tend" and
// "...\tfail\t<reason>" into views by reader and index.
void parseReaderLines(const std::string& text, std::map<std::string, std::map<size_t, ReaderView>>& out) {
  // Entries gather here until their "end" line comes. If a reader stops halfway, its partial list
  // is not passed off as a full view.
  std::map<std::string, std::map<size_t, std::vector<std::pair<std::string, std::string>>>> partial;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::vector<std::string> f;
    for (size_t a = start;;) {
      const size_t tab = text.find('\t', a);
      // The search for a tab does not stop at the line's end, so a tab beyond it belongs to a
      // later line and this field is the last one.
      if (tab == std::string::npos || tab > nl) {
        f.push_back(text.substr(a, nl - a));
        break;
      }
      f.push_back(text.substr(a, tab - a));
      a = tab + 1;
    }
    start = nl + 1;
    if (f.size() < 3) continue;
    const size_t index = std::stoul(f[1]);
    // For example "python, 3, entry, 612e747874, digest", separated by tabs, adds a.txt to the
    // third index of python. Hex keeps tabs and line breaks in names from breaking the format; a
    // name that does not decode becomes "?" and so matches nothing.
    if (f[2] == "entry" && f.size() == 5) {
      partial[f[0]][index].emplace_back(hex::Decode(f[3]).value_or("?"), f[4]);
    } else if (f[2] == "end") {
      // When no entry came before, this creates an empty list: a ZIP without files gives an empty
      // view, which differs from the nullopt of a refusal.
      auto view = partial[f[0]][index];
      std::sort(view.begin(), view.end());
      out[f[0]][index] = view;
    } else if (f[2] == "fail") {
      out[f[0]][index] = std::nullopt;
    }
  }
}

// The regular files an extraction wrote below `into`: their names there and
// the digests of their bytes, sorted.
ReaderView extractedFiles(const std::string& into) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    // This test follows symbolic links. A protocol.pdf unpacked as a link to the attachment counts
    // as a file with the attachment's bytes, which is how the link cases show up as a different
    // view.
    if (!e.is_regular_file()) continue;
    out.emplace_back(fs::relative(e.path(), into).generic_string(), sha256::Hex(TempDir::Read(e.path())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What `unzip` extracts: the regular files it writes, by the names it gives them.
ReaderView unzipView(const std::string& zipPath, const std::string& into) {
  fs::create_directories(into);
  const int rc = zip::testing::runTool({"unzip", "-qq", "-o", zipPath, "-d", into});
  // unzip returns 1 when it finished with warnings, and the files are there to compare. Other
  // non-zero codes count as a refusal.
  if (rc != 0 && rc != 1) return std::nullopt;
  return extractedFiles(into);
}

// What `bsdtar` extracts from the file, or from a pipe (where it cannot seek
// to the directory and goes through the local headers).
ReaderView bsdtarView(const std::string& zipPath, const std::string& into, bool pipe) {
  fs::create_directories(into);
  // In the piped form the status is that of bsdtar, the last command, so a refusal is seen there
  // too.
  const int rc = pipe ? zip::testing::runTool({"sh", "-c", "cat \"$1\" | bsdtar -xf - -C \"$2\"", "sh", zipPath, into})
                      : zip::testing::runTool({"bsdtar", "-xf", zipPath, "-C", into});
  if (rc != 0) return std::nullopt;
  return extractedFiles(into);
}

// What 7-Zip extracts.
ReaderView sevenZipView(const std::string& zipPath, const std::string& into) {
  fs::create_directories(into);
  if (zip::testing::runTool({"7z", "x", "-bd", "-y", "-o" + into, zipPath}) != 0) return std::nullopt;
  return extractedFiles(into);
}

ReaderView streamView(const std::string& bytes) {
  // The reader of local headers reports bytes it cannot follow by throwing, which becomes the same
  // nullopt as the other readers' refusals.
  try {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : zip::testing::streamEntries(bytes)) {
      if (!e.name.ends_with('/')) out.emplace_back(e.name, sha256::Hex(e.content));
    }
    std::sort(out.begin(), out.end());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What this reader reads of a ZIP: its regular entries as (name, SHA-256 of
// the content), sorted.
std::vector<std::pair<std::string, std::string>> ownView(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  auto zip = zip::ZipReader::Open(path);
  // A ZIP that does not open gives an empty list and not an error. The caller notices, because it
  // requires manifest.json to be in the view.
  if (!zip) return out;
  for (const zip::ZipEntry& e : zip->readDirectory().value_or(std::vector<zip::ZipEntry>{})) {
    auto in = zip->open(e);
    auto seen = in ? readHashed(*in, e.uncompressedSize) : Result<hashedEntry>(Fail("?"));
    // Contents that cannot be read get "?" in place of a digest, which no real digest equals.
    // Folder entries are not filtered out, so the caller's comparison also demands that an issued
    // ZIP has none.
    out.emplace_back(e.name, seen ? seen->sha256 : "?");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each package of the corpus is either refused by the import, with the
// inspection's text, or imported and issued whole; the issued ZIP is then
// read the same way by every reader at hand (Python's zipfile, unzip,
// Java's ZipFile and ZipInputStream, bsdtar over the file and over a pipe,
// 7-Zip, and a reader that walks the local headers): the files the manifest
// lists, as inspection read them (under their composed names), and the
// manifest.json the archive wrote.
TEST(InspectPackage, EveryReaderSeesWhatWasIssued) {
  TempDir dir;
  const auto cases = corpus();
  // These three lists run in step with `cases`: index i has to mean the same package in each of
  // them, so each path through the loop appends to all three.
  std::vector<std::string> paths;  // what the readers read: the issued ZIP, or the refused package
  std::vector<std::string> bytes;
  std::vector<std::vector<std::pair<std::string, std::string>>> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    const CorpusCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Package p;
    const std::string received = c.build(p);
    if (!p.manifestText) p.manifestText = json::Encode(p.manifest, {.trailingNewline = true});
    const std::string path = dir / ("corpus-" + std::to_string(i) + ".zip");
    testing::writeFile(path, received);
    // Taken after the build, which settles the manifest's text and records.
    auto genuine = genuineView(p);

    // Each case gets an archive of its own, so an import cannot be influenced by a package
    // imported before it.
    const Store store{dir / ("archive-" + std::to_string(i)), ""};
    auto imported = store.Import(path);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().Text(), c.refusal);
      // A refused package is never issued, so the readers get it as received. They are compared
      // with what its manifest promises.
      paths.push_back(path);
      bytes.push_back(received);
      expected.push_back(genuine);
      continue;
    }
    ASSERT_TRUE(imported) << imported.error().Text();
    // What inspection read is the package the manifest describes.
    auto inspected = inspectPackage(path);
    ASSERT_TRUE(inspected);
    std::vector<std::pair<std::string, std::string>> read;
    for (const Document& f : inspected->Manifest.Files) read.emplace_back(f.Path, f.SHA256);
    read.emplace_back("manifest.json", sha256::Hex(*p.manifestText));
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, genuine);
    // Handed out under the names every reader writes.
    for (auto& [name, _] : read) name = composedPath(name);
    // Composing can change the order: a decomposed "й" begins with the bytes of "и" and sorts
    // apart from the composed letter.
    std::sort(read.begin(), read.end());

    const std::string issued = dir / ("issued-" + std::to_string(i) + ".zip");
    // Issuing takes two steps: the ZIP is first staged at a source path and then published at its
    // destination. The staged name is removed once publishing has succeeded, so that `issued` is
    // what remains.
    auto staged = store.stageExport(imported->ID, issued, std::nullopt);
    ASSERT_TRUE(staged) << staged.error().Text();
    ASSERT_TRUE(publishExport(staged->source, staged->destination).second);
    fs::remove(staged->source);
    // The issued ZIP is the archive's own writing, and passes every rule.
    auto again = inspectPackage(issued);
    ASSERT_TRUE(again) << again.error().Text();
    // The manifest received, its names composed.
    manifest handed = inspected->Manifest;
    for (Document& f : handed.Files) {
      f.Path = composedPath(f.Path);
      if (!f.Signs.empty()) f.Signs = composedPath(f.Signs);
    }
    // The digest depends on the order of the files. The received order is replaced by order of
    // path, the order in which the issued manifest is expected to list them.
    std::sort(handed.Files.begin(), handed.Files.end(),
              [](const Document& a, const Document& b) { return a.Path < b.Path; });
    EXPECT_EQ(again->ManifestDigest, manifestDigest(handed).value());
    auto view = ownView(issued);
    // The archive writes its own manifest.json, whose bytes may differ from the received ones. Its
    // meaning was compared through the digest above, so here its entry is taken from the issued
    // ZIP and put in place of the received one.
    auto written = std::find_if(view.begin(), view.end(), [](const auto& e) { return e.first == "manifest.json"; });
    ASSERT_NE(written, view.end());
    std::erase_if(read, [](const auto& e) { return e.first == "manifest.json"; });
    read.push_back(*written);
    std::sort(read.begin(), read.end());
    EXPECT_EQ(view, read);
    paths.push_back(issued);
    bytes.push_back(TempDir::Read(issued));
    expected.push_back(read);
  }

  // Views by reader name, then by case index. A reader that is not at hand has no key here, and
  // the checks below pass over it.
  std::map<std::string, std::map<size_t, ReaderView>> views;
  const std::string readers = VELTRIN_ARCHIVE_TEST_READERS;
  std::vector<std::string> python = {"python3", readers + "/zip_readers.py"};
  python.insert(python.end(), paths.begin(), paths.end());
  // Python and Java get the whole list of paths in one run, so their lines carry an index. If the
  // run fails, nothing is parsed and that reader drops out entirely.
  if (zip::testing::runTool(python, dir / "python.txt") == 0)
    parseReaderLines(TempDir::Read(dir / "python.txt"), views);
  std::vector<std::string> java = {"java", readers + "/ZipReaders.java"};
  java.insert(java.end(), paths.begin(), paths.end());
  if (zip::testing::runTool(java, dir / "java.txt") == 0) parseReaderLines(TempDir::Read(dir / "java.txt"), views);
  const bool unzip = zip::testing::runTool({"unzip", "-v"}) == 0;
  const bool bsdtar = zip::testing::runTool({"bsdtar", "--version"}) == 0;
  const bool sevenZip = zip::testing::runTool({"7z", "i"}) == 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // This reader is part of the tests and needs no tool, so at least one independent view exists
    // on each machine.
    views["stream"][i] = streamView(bytes[i]);
    // A separate folder for each case and reader keeps files left by one extraction from appearing
    // in the view of another.
    if (unzip) views["unzip"][i] = unzipView(paths[i], dir / ("unzip-" + std::to_string(i)));
    if (sevenZip) views["7z"][i] = sevenZipView(paths[i], dir / ("7z-" + std::to_string(i)));
    if (bsdtar) {
      views["bsdtar"][i] = bsdtarView(paths[i], dir / ("bsdtar-" + std::to_string(i)), false);
      views["bsdtar-pipe"][i] = bsdtarView(paths[i], dir / ("bsdtar-pipe-" + std::to_string(i)), true);
    }
  }
  std::cout << "readers:";
  for (const auto& [reader, _] : views) std::cout << " " << reader;
  std::cout << "\n";

  for (size_t i = 0; i < cases.size(); ++i) {
    const CorpusCase& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      for (const auto& [reader, byIndex] : views) {
        auto it = byIndex.find(i);
        // A reader that ran has to report on each accepted package. A missing index means that it
        // broke off without "end" or "fail", which is kept apart from a refusal.
        ASSERT_NE(it, byIndex.end()) << reader;
        ASSERT_TRUE(it->second) << reader << " refuses an issued package";
        EXPECT_EQ(*it->second, expected[i]) << reader;
      }
      continue;
    }
    // The package is a real fault for the readers named: they refuse it or
    // show another set of names or bytes than the manifest describes.
    for (const std::string& reader : c.fooled) {
      auto byIndex = views.find(reader);
      // The claim about a named reader can be tested only where it is installed, so its absence is
      // not a failure.
      if (byIndex == views.end()) continue;
      const ReaderView& view = byIndex->second[i];
      // Keeps the corpus honest: if a reader showed exactly the genuine files, the case would no
      // longer demonstrate the danger it is listed for.
      EXPECT_TRUE(!view || *view != expected[i]) << reader << " reads the package as it was checked";
    }
  }
}

}  // namespace
}  // namespace veltrin::archive
