/*
 * Checks a ZIP writer and a ZIP reader against each other, against unzipTest and against archives
 * built with chosen damage. Writer tests send entries through a file descriptor, reopen the result
 * and compare names, sizes, flags and contents. Reader tests follow one order: Open finds the end
 * records, readDirectory reads the directory, and then an entry is read or checkLayout compares
 * local headers with the directory. Tables of cases pair a small edit with the exact error text,
 * so the step at which a fault comes to light is tested too. Tests that need files keep them in a
 * TempDir of their own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "zip/zip_builder.hpp"
#include "zip/zip_reader.hpp"
#include "zip/zip_streaming.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::zip {
namespace {

using testing::ZipBuilder;
using veltrin::testing::TempDir;

// Length of a local header before its name and extra field; with it a test can work out an offset
// that lands inside an entry's data.
constexpr uint64_t kLocalLenForTests = 30;

// Reads on until read returns 0, so a fault that only shows at the end of the data, such as a
// wrong CRC-32, comes back as an error and not as content. On failure the bytes gathered so far
// are dropped.
Result<std::string> readEntry(const ZipReader& zip, const ZipEntry& e) {
  auto in = zip.open(e);
  if (!in) return Fail(in.error());
  std::string out;
  char buf[7000];  // odd size: reads cross the inflater's chunks
  for (;;) {
    auto n = in->read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The seed fixes the sequence, so a failure repeats with the same bytes. Random bytes hardly
// compress, and they make lost or swapped chunks visible in a comparison.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes a ZIP through a file created exclusively, as the archive does.
template <typename Fill>
void writeZip(const std::string& path, Fill fill) {
  // O_EXCL makes open fail if the path exists, so each call needs a new name within its TempDir.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A failed ASSERT returns from this helper only, not from the test that called it. The same
  // holds for an ASSERT inside fill: control comes back here and the writer is still closed.
  ASSERT_GE(fd, 0);
  ZipWriter w(fileOutput(fd, path));
  fill(w);
  // The writer must be closed while fd is still open, because what it has left to write goes
  // through that descriptor.
  ASSERT_TRUE(w.close()) << "close";
  ASSERT_EQ(::close(fd), 0);
}

TEST(ZipWriter, WritesArchiveThatUnzipAccepts) {
  TempDir dir;
  const std::string path = dir / "out.zip";
  // The newline is a separate literal because a raw string would keep the backslash and the n as
  // two characters.
  const std::string manifest = R"({"number":"12","title":"a<b"})"
                               "\n";
  const std::string scan = randomBytes(300 * 1024, 1);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "строка " + std::to_string(i) + "\n";

  // An entry begun with create takes writes until the next create or close; no call ends it by
  // itself. Both forms are mixed here: add with the whole content, and create with the content in
  // pieces.
  writeZip(path, [&](ZipWriter& w) {
    ASSERT_TRUE(w.add("manifest.json", kZipDeflated, manifest));
    ASSERT_TRUE(w.add("empty.txt", kZipStored, ""));
    ASSERT_TRUE(w.create("docs/Протокол.pdf", kZipStored));
    // 307200 bytes in steps of 40000 make eight writes, the last of 27200 bytes, since substr
    // stops at the end of the view.
    for (size_t i = 0; i < scan.size(); i += 40000) ASSERT_TRUE(w.write(std::string_view(scan).substr(i, 40000)));
    ASSERT_TRUE(w.create("big.txt", kZipDeflated));
    for (size_t i = 0; i < text.size(); i += 50001) ASSERT_TRUE(w.write(std::string_view(text).substr(i, 50001)));
  });
  EXPECT_EQ(testing::unzipTest(path), 0);

  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().Text();
  ASSERT_EQ(zip->declaredEntries(), 4u);
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> names;
  // Starts with the 22 bytes of an end record without a comment; the loop adds what each entry
  // takes up. An entry with a 9-byte name, no data and no descriptor adds 30 + 9 + 46 + 9 = 94
  // bytes.
  uint64_t expectedSize = 22;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    // Zero stamps show that the writer puts no clock time into its entries.
    EXPECT_EQ(e.modifiedTime, 0) << e.name;
    EXPECT_EQ(e.modifiedDate, 0) << e.name;
    EXPECT_EQ(zipEntryType(e), ZipEntryType::regular);
    bool streamed = (e.flags & kZipFlagDataDescriptor) != 0;
    // Local header, data, descriptor when streamed, directory record: no
    // extra field and no comment anywhere.
    expectedSize += 30 + e.name.size() + e.compressedSize + (streamed ? 16 : 0) + 46 + e.name.size();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "empty.txt", "docs/Протокол.pdf", "big.txt"}));
  // Equality with the file size is what proves that nothing else was written: an extra field, a
  // comment or padding would make the file longer than the sum.
  EXPECT_EQ(zip->size(), expectedSize);
  // The flag is expected for the name with Cyrillic letters and not for a plain ASCII name.
  EXPECT_NE((*entries)[2].flags & kZipFlagUTF8, 0);
  EXPECT_EQ((*entries)[0].flags & kZipFlagUTF8, 0);
  EXPECT_LT((*entries)[3].compressedSize, text.size() / 4);

  // A failed read turns into "?", which differs from each expected content, so the check fails
  // without touching the value of a failed result.
  EXPECT_EQ(readEntry(*zip, (*entries)[0]).value_or("?"), manifest);
  EXPECT_EQ(readEntry(*zip, (*entries)[1]).value_or("?"), "");
  EXPECT_EQ(readEntry(*zip, (*entries)[2]).value_or("?"), scan);
  EXPECT_EQ(readEntry(*zip, (*entries)[3]).value_or("?"), text);
}

TEST(ZipWriter, CopiesEntriesRawWithTheirHeaderFields) {
  TempDir dir;
  ZipBuilder src;
  const std::string text(5000, 'x');
  // The fields are edited through the returned reference before the next add, so the edits hold
  // however the builder stores its entries.
  auto& a = src.add("a.txt", text, kZipDeflated);
  a.creatorVersion = 0x031E;  // Unix, 3.0
  a.externalAttributes = testing::kUnixFile;
  // The stamps are not zero, unlike those of entries the writer makes itself, so a copy that lost
  // them would be noticed.
  a.modifiedTime = 0x6000;
  a.modifiedDate = 0x5021;
  src.add("dropped.txt", "not copied");
  src.add("b.bin", randomBytes(777, 2));
  src.writeTo(dir / "src.zip");

  auto source = ZipReader::Open(dir / "src.zip");
  ASSERT_TRUE(source);
  auto srcEntries = source->readDirectory();
  ASSERT_TRUE(srcEntries);

  writeZip(dir / "copy.zip", [&](ZipWriter& w) {
    // Leaving out the middle entry moves b.bin to another offset than it had in the source, so its
    // directory record has to carry a new header offset to be readable.
    ASSERT_TRUE(w.copyRaw(*source, (*srcEntries)[0]));
    ASSERT_TRUE(w.copyRaw(*source, (*srcEntries)[2]));
    ASSERT_TRUE(w.add("manifest.json", kZipDeflated, "{}\n"));
  });
  EXPECT_EQ(testing::unzipTest(dir / "copy.zip"), 0);

  auto copy = ZipReader::Open(dir / "copy.zip");
  ASSERT_TRUE(copy);
  auto entries = copy->readDirectory();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  for (int i : {0, 1}) {
    const ZipEntry& got = (*entries)[i];
    // Entry 1 of the copy was entry 2 of the source, because dropped.txt was left out.
    const ZipEntry& want = (*srcEntries)[i == 0 ? 0 : 2];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.crc32, want.crc32);
    EXPECT_EQ(got.compressedSize, want.compressedSize);
    EXPECT_EQ(got.uncompressedSize, want.uncompressedSize);
    EXPECT_EQ(got.modifiedTime, want.modifiedTime);
    EXPECT_EQ(got.modifiedDate, want.modifiedDate);
    // Marked as a plain file made on Unix, whatever the source said.
    EXPECT_EQ(got.creatorVersion, kZipUnixCreator);
    EXPECT_EQ(got.externalAttributes, kZipUnixRegularFile);
    // The two fallbacks differ on purpose: with the same one, two failed reads would compare as
    // equal.
    EXPECT_EQ(readEntry(*copy, got).value_or("?"), readEntry(*source, want).value_or("!"));
  }
}

TEST(ZipWriter, SwitchesToZip64ForManyEntries) {
  TempDir dir;
  // The classic end record counts entries in 16 bits, up to 65535, so 70000 can only be told by
  // the ZIP64 end record.
  const int count = 70000;
  writeZip(dir / "many.zip", [&](ZipWriter& w) {
    for (int i = 0; i < count; ++i)
      ASSERT_TRUE(w.add("f" + std::to_string(i), kZipStored, i % 1000 == 0 ? "data" : ""));
  });
  EXPECT_EQ(testing::unzipTest(dir / "many.zip"), 0);
  auto zip = ZipReader::Open(dir / "many.zip");
  ASSERT_TRUE(zip) << zip.error().Text();
  EXPECT_EQ(zip->declaredEntries(), static_cast<uint64_t>(count));
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), static_cast<size_t>(count));
  EXPECT_EQ(entries->back().name, "f69999");
  // Every thousandth entry holds "data", and 69000 is one of them. It lies beyond 65535, so a
  // count or index cut to 16 bits would not reach it.
  EXPECT_EQ(readEntry(*zip, (*entries)[69000]).value_or("?"), "data");
}

TEST(ZipReader, ReadsZip64ExtraFields) {
  TempDir dir;
  ZipBuilder b;
  // The flag is set after add, on the entry kept in the builder, and takes effect when writeTo
  // lays out the file.
  b.add("a.txt", "hello").zip64 = true;
  b.add("b.txt", std::string(3000, 'b'), kZipDeflated).zip64 = true;
  b.writeTo(dir / "z.zip");
  ASSERT_EQ(testing::unzipTest(dir / "z.zip"), 0);
  auto zip = ZipReader::Open(dir / "z.zip");
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_EQ(readEntry(*zip, (*entries)[0]).value_or("?"), "hello");
  EXPECT_EQ(readEntry(*zip, (*entries)[1]).value_or("?"), std::string(3000, 'b'));
  // The first entry lies before the second, so a zero offset here would mean that it was lost
  // while the extra field was read.
  EXPECT_GT((*entries)[1].headerOffset, 0u);
}

TEST(ZipReader, KnowsTheEntryCountBeforeReadingTheDirectory) {
  TempDir dir;
  ZipBuilder b;
  b.add("a.txt", "a");
  // One real entry, but a declared count far too large for the directory. A record takes at least
  // 46 bytes, so this many would need 46,000,000,000,000 bytes. Open still succeeds and reports
  // the number, which lets a caller judge it before readDirectory refuses.
  b.declaredCount = 1'000'000'000'000ull;
  b.writeTo(dir / "z.zip");
  auto zip = ZipReader::Open(dir / "z.zip");
  ASSERT_TRUE(zip) << zip.error().Text();
  EXPECT_EQ(zip->declaredEntries(), 1'000'000'000'000ull);
  auto entries = zip->readDirectory();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Text(), "некорректный ZIP: число записей не соответствует размеру каталога");
}

TEST(ZipReader, ChecksDataAgainstTheDirectory) {
  const std::string content = "The quick brown fox jumps over the lazy dog, again and again and again.";
  struct Case {
    const char* name;
    // Runs on the entry after add has filled in its data, sizes and CRC-32, and before the file is
    // written, so it can change one of them and leave the others as they were.
    std::function<void(testing::BuiltEntry&)> damage;
    const char* message;
  };
  // A declared size that is too small and one that is too large give different messages. In the
  // garbage case the first byte 0xFF sets both block type bits, a type that deflate reserves, so
  // inflating fails at once.
  const std::vector<Case> cases = {
      {"bad crc", [](auto& e) { e.crc ^= 1; }, "контрольная сумма CRC-32 записи ZIP не совпадает"},
      {"stored, declared one byte short", [](auto& e) { e.uncompressedSize -= 1; },
       "данные записи ZIP длиннее заявленного размера"},
      {"deflated, data one byte longer", [](auto& e) { e.uncompressedSize -= 1; },
       "данные записи ZIP длиннее заявленного размера"},
      {"deflated, data one byte shorter", [](auto& e) { e.uncompressedSize += 1; },
       "данные записи ZIP короче заявленного размера"},
      {"deflated, stream cut",
       [](auto& e) {
         // The compressed size is lowered along with the data, so the record agrees with the bytes
         // present and only the deflate stream itself is incomplete.
         e.stored.resize(e.stored.size() - 3);
         e.compressedSize = e.stored.size();
       },
       "сжатые данные записи ZIP обрываются"},
      {"deflated, garbage", [](auto& e) { e.stored[0] = static_cast<char>(0xFF); },
       "сжатые данные записи ZIP повреждены"},
      {"deflated, bytes after the stream",
       [](auto& e) {
         // The 19 added bytes are counted in the compressed size, while content, CRC-32 and
         // uncompressed size stay right. Only a check that the stream ends exactly where the
         // compressed data ends can notice them.
         e.stored += "PK\x07\x08 a hidden entry";
         e.compressedSize = e.stored.size();
       },
       "сжатые данные записи ZIP кончаются раньше её сжатого размера"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ZipBuilder b;
    // The case's name picks the method: one that starts with "stored" is stored, and the others,
    // "bad crc" included, are deflated. Renaming a case can therefore change what it tests. Both
    // branches give a reference, so damage works on the builder's own entry.
    auto& e = std::string(c.name).starts_with("stored") ? b.add("x", content) : b.add("x", content, kZipDeflated);
    c.damage(e);
    b.writeTo(dir / "z.zip");
    auto zip = ZipReader::Open(dir / "z.zip");
    ASSERT_TRUE(zip) << c.name;
    auto entries = zip->readDirectory();
    // Opening and listing must succeed here; the damage may only show once the data is read.
    ASSERT_TRUE(entries) << c.name;
    auto data = readEntry(*zip, entries->front());
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error().Text(), c.message) << c.name;
  }
}

TEST(ZipReader, RefusesRecordsThatShareData) {
  // One mebibyte of zeros deflates to very little, so a hundred records on the same run promise
  // 100 MiB from a tiny file.
  const std::string zeros(1 << 20, '\0');
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> build;
  };
  const std::vector<Case> cases = {
      {"two records on one local header",
       [](ZipBuilder& b) {
         b.add("a", "content");
         auto& twin = b.add("b", "content");
         // With local off, the entry gets a directory record but no header or data of its own, and
         // headerOffset says where the record points. Offset 0 is the header of the first entry.
         twin.local = false;
         twin.headerOffset = 0;
       }},
      {"a record whose header lies in another entry's data",
       [](ZipBuilder& b) {
         b.add("a", std::string(200, 'x'));
         auto& inner = b.add("b", "");
         inner.local = false;
         // The first entry's data begins at 30 + 1 = 31, so offset 81 is 50 bytes into it. The
         // record has no data, yet its header alone would overlap.
         inner.headerOffset = kLocalLenForTests + 1 + 50;
       }},
      {"a hundred records on one deflated run of zeros",
       [&](ZipBuilder& b) {
         b.add("0", zeros, kZipDeflated);
         for (int i = 1; i < 100; ++i) {
           auto& e = b.add(std::to_string(i), zeros, kZipDeflated);
           e.local = false;
           e.headerOffset = 0;
         }
       }},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ZipBuilder b;
    c.build(b);
    b.writeTo(dir / "z.zip");
    auto zip = ZipReader::Open(dir / "z.zip");
    ASSERT_TRUE(zip) << c.name;
    auto entries = zip->readDirectory();
    // The refusal comes from readDirectory, before an entry is opened, so no shared data gets
    // inflated.
    ASSERT_FALSE(entries) << c.name;
    EXPECT_EQ(entries.error().Text(), "некорректный ZIP: данные записей перекрываются") << c.name;
  }
}

// Kept without the common prefix, which the layout test puts before each expected message.
constexpr const char* kStraySignature = "в центральном каталоге или за ним есть лишняя запись ZIP";

TEST(ZipReader, LayoutAccountsForEveryByte) {
  struct Case {
    const char* name;
    std::function<void(ZipBuilder&)> damage;
    const char* message;  // empty: the layout is sound
  };
  // Each case changes one thing in the same two entries: index 0 is the stored protocol.pdf and
  // index 1 the deflated notes.txt. The cases use these indexes, so the order of the two add calls
  // below matters.
  const std::vector<Case> cases = {
      {"as built", [](ZipBuilder&) {}, ""},
      {"a data descriptor that agrees", [](ZipBuilder& b) { b.entries[1].descriptor = true; }, ""},
      {"a data descriptor of 8-byte sizes without ZIP64 fields",
       [](ZipBuilder& b) {
         // The sizes in this descriptor take 16 bytes instead of 8, though no ZIP64 field
         // announces it; the reader is expected to accept both widths.
         b.entries[1].descriptor = true;
         b.entries[1].wideDescriptor = true;
       },
       ""},
      {"a data descriptor of 8-byte sizes after ZIP64 fields",
       [](ZipBuilder& b) {
         b.entries[1].descriptor = true;
         b.entries[1].wideDescriptor = true;
         b.entries[1].zip64 = true;
       },
       ""},
      {"a data descriptor after stored data", [](ZipBuilder& b) { b.entries[0].descriptor = true; }, ""},
      {"a data descriptor that runs past the room left",
       [](ZipBuilder& b) {
         b.entries[0].descriptor = true;
         // Only the stored bytes grow, not the declared sizes. The descriptor thus begins one byte
         // later than the directory's compressed size leads to.
         b.entries[0].stored += "x";
       },
       "локальный заголовок не совпадает с каталогом для записи \"protocol.pdf\""},
      {"an archive comment of text", [](ZipBuilder& b) { b.comment = "Лаборатория, PK 7"; }, ""},
      {"an end record in the archive comment",
       [](ZipBuilder& b) {
         // Its own comment runs past the file, so it is not the end record.
         b.comment = "PK";
         // Signature, 16 zero bytes and a length of 5 make 22 bytes that end with the file, so the
         // five bytes of comment they claim are lacking. The explicit lengths keep the zero bytes,
         // at which a plain literal would stop.
         b.comment += std::string("\x05\x06", 2) + std::string(16, '\0') + std::string("\x05\x00", 2);
       },
       kStraySignature},
      {"a local header in the archive comment", [](ZipBuilder& b) { b.comment = "x PK\x03\x04"; }, kStraySignature},
      {"a second end record straddling the comment length",
       [](ZipBuilder& b) {
         // The comment's length is "PK" and the comment begins with the rest
         // of an end signature: a second end record 20 bytes into the first,
         // whole and sound, with its own comment inside the first one's.
         const std::string plain = b.build();
         // Taken from the end record of the undamaged archive, past its 4-byte signature, so the
         // second record points to the real directory. The later build adds only a comment after
         // it, so these offsets stay right.
         std::string second = plain.substr(plain.size() - 22 + 4, 16);  // counts, size, offset
         // The outer comment must be 0x4b50 = 19280 bytes long, because that length is stored as
         // the bytes "PK". Taking off 2 bytes of signature, 16 of fields and 2 of length leaves
         // 19260 for the inner comment, which then ends exactly at the end of the file.
         const uint16_t rest = 0x4b50 - 2 - 16 - 2;
         second.push_back(static_cast<char>(rest & 0xFF));
         second.push_back(static_cast<char>(rest >> 8));
         b.comment = std::string("\x05\x06", 2) + second + std::string(rest, ' ');
       },
       kStraySignature},
      {"zero bytes after the end record", [](ZipBuilder& b) { b.trailing = std::string(10240, '\0'); }, ""},
      {"an end record after the end record",
       [](ZipBuilder& b) { b.trailing = std::string("PK\x05\x06", 4) + std::string(18, '\0'); }, kStraySignature},
      {"a directory record hidden in the last record's comment",
       [](ZipBuilder& b) { b.entries[1].comment = std::string("PK\x01\x02", 4) + std::string(42, '\0'); },
       kStraySignature},
      {"the UTF-8 flag in one header only",
       [](ZipBuilder& b) {
         b.entries[0].utf8 = true;
         // Overrides the flags of the local header alone, so the directory record keeps the UTF-8
         // flag and the two disagree.
         b.entries[0].localFlags = 0;
       },
       ""},
      {"a name outside ASCII without the UTF-8 flag", [](ZipBuilder& b) { b.entries[0].name = "протокол.pdf"; }, ""},
      {"an extra field past its end",
       [](ZipBuilder& b) { b.entries[1].centralExtra = std::string("\x55\x54\x09\x00\x01", 5); },
       "дополнительные поля записи \"notes.txt\" повреждены"},
      {"two extra fields of one id",
       [](ZipBuilder& b) {
         b.entries[0].zip64 = true;
         // The builder already writes a ZIP64 field, whose id is 1, for this entry. These bytes
         // add a second field with id 1 and a length of 16, so a reader could take its sizes from
         // either.
         b.entries[0].localExtra = std::string("\x01\x00\x10\x00", 4) + std::string(16, '\0');
       },
       "дополнительные поля записи \"protocol.pdf\" повреждены"},
      {"bytes after the last extra field", [](ZipBuilder& b) { b.entries[1].localExtra = std::string(3, '\0'); },
       "дополнительные поля записи \"notes.txt\" повреждены"},
      {"bytes before the first entry", [](ZipBuilder& b) { b.prefix = "MZ"; }, "в ZIP есть данные вне записей"},
      {"a local entry the directory does not list",
       [](ZipBuilder& b) {
         auto& hidden = b.add("protocol.pdf", "forged");
         // Must be set before the rotation: afterwards the reference names the same slot, which
         // then holds another entry.
         hidden.listed = false;
         // Brings the new last entry to the front, so the order is unlisted, protocol.pdf,
         // notes.txt. A reader going from the first byte would meet the unlisted one first, under
         // the name of a listed entry.
         std::rotate(b.entries.begin(), b.entries.end() - 1, b.entries.end());
       },
       "в ZIP есть данные вне записей"},
      {"another name in the local header", [](ZipBuilder& b) { b.entries[0].localName = "Protocol.pdf"; },
       "локальный заголовок не совпадает с каталогом для записи \"protocol.pdf\""},
      {"another method in the local header", [](ZipBuilder& b) { b.entries[1].localMethod = kZipStored; },
       "локальный заголовок не совпадает с каталогом для записи \"notes.txt\""},
      {"another CRC-32 in the local header", [](ZipBuilder& b) { b.entries[0].localCrc = b.entries[0].crc ^ 1; },
       "локальный заголовок не совпадает с каталогом для записи \"protocol.pdf\""},
      {"another CRC-32 in the data descriptor",
       [](ZipBuilder& b) {
         b.entries[1].descriptor = true;
         // Flipping the lowest bit gives a value that surely differs from the real CRC-32.
         b.entries[1].localCrc = b.entries[1].crc ^ 1;
       },
       "локальный заголовок не совпадает с каталогом для записи \"notes.txt\""},
      {"bytes in the directory after its records", [](ZipBuilder& b) { b.afterDirectory = std::string(46, '\0'); }, ""},
      {"a record signature in the directory after its records",
       [](ZipBuilder& b) { b.afterDirectory = std::string("PK\x01\x02", 4) + std::string(42, '\0'); }, kStraySignature},
      {"Unicode path and comment fields that agree",
       [](ZipBuilder& b) {
         auto& e = b.entries[0];
         e.comment = "подпись";
         // The second argument is the text as it stands in the header, and the third is the
         // Unicode text that the field gives for it. Here they are equal, and the local header
         // carries the same path.
         e.centralExtra = testing::unicodeField(zipformat::kUnicodePathID, e.name, e.name) +
                          testing::unicodeField(zipformat::kUnicodeCommentID, e.comment, e.comment);
         e.localExtra = testing::unicodeField(zipformat::kUnicodePathID, e.name, e.name);
       },
       ""},
      {"a Unicode path naming another entry in the directory only",
       [](ZipBuilder& b) {
         // The expected message names protocol.pdf, not notes.txt: the reader takes the Unicode
         // path from the directory as the entry's name, and the local header does not bear it out.
         b.entries[1].centralExtra = testing::unicodeField(zipformat::kUnicodePathID, "notes.txt", "protocol.pdf");
       },
       "локальный заголовок не совпадает с каталогом для записи \"protocol.pdf\""},
      {"a Unicode path in the local header only",
       [](ZipBuilder& b) {
         // Here the directory has no such field, so the entry keeps the name notes.txt in the
         // message.
         b.entries[1].localExtra = testing::unicodeField(zipformat::kUnicodePathID, "notes.txt", "protocol.pdf");
       },
       "локальный заголовок не совпадает с каталогом для записи \"notes.txt\""},
      {"a Unicode path of another version",
       [](ZipBuilder& b) {
         b.entries[0].centralExtra = testing::unicodeField(zipformat::kUnicodePathID, "protocol.pdf", "protocol.pdf");
         // Byte 4 comes right after the 2-byte id and the 2-byte length and holds the version of
         // the field.
         b.entries[0].centralExtra[4] = 2;
       },
       ""},
      {"a Unicode comment that says something else",
       [](ZipBuilder& b) {
         b.entries[0].comment = "copy";
         // Unlike a path, a Unicode comment that disagrees leaves the layout sound.
         b.entries[0].centralExtra = testing::unicodeField(zipformat::kUnicodeCommentID, "copy", "original");
       },
       ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ZipBuilder b;
    b.add("protocol.pdf", "%PDF genuine");
    b.add("notes.txt", std::string(300, 'n'), kZipDeflated);
    c.damage(b);
    b.writeTo(dir / "z.zip");
    auto zip = ZipReader::Open(dir / "z.zip");
    ASSERT_TRUE(zip) << c.name;
    auto entries = zip->readDirectory();
    // All cases must pass readDirectory, so what they test is found by checkLayout alone.
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().Text();
    auto layout = zip->checkLayout(*entries);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(layout) << c.name << ": " << layout.error().Text();
    } else {
      ASSERT_FALSE(layout) << c.name;
      EXPECT_EQ(layout.error().Text(), std::string("некорректный ZIP: ") + c.message) << c.name;
    }
  }
}

// The ZIP64 end record lies right before its locator, and the classic end
// record either defers to it (saturated fields) or says the same: readers
// that take the classic record where it is not saturated, or look for the
// ZIP64 record only right before the locator, find the same directory.
TEST(ZipReader, EndRecordsAgree) {
  ZipBuilder b;
  b.add("protocol.pdf", "%PDF genuine");
  b.add("notes.txt", "n");
  b.declaredCount = 2;  // ZIP64 end records, classic count saturated
  const std::string good = b.build();
  // Counted back from the end of a file without an archive comment: 22 bytes of end record, 20 of
  // locator and 56 of ZIP64 record, which thus begins 98 bytes before the end.
  const size_t end = good.size() - 22, locator = end - 20, record = locator - 56;
  // Writes the low byte first, as ZIP stores its numbers; set32 builds on it with the low half
  // first.
  auto set16 = [](std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto set32 = [&](std::string& s, size_t at, uint32_t v) {
    set16(s, at, v & 0xFFFF);
    set16(s, at + 2, v >> 16);
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* message;  // empty: opens
  };
  // Offsets from end are those of the classic record: two disk numbers at 4 and 6, two counts at 8
  // and 10, directory size at 12 and offset at 16. The last case raises the ZIP64 record's own
  // size from 44, which is 56 less the 12 bytes before it is counted, to 45.
  const std::vector<Case> cases = {
      {"as built", [](std::string&) {}, ""},
      {"classic count equal to the ZIP64 count",
       [&](std::string& s) {
         set16(s, end + 8, 2);
         set16(s, end + 10, 2);
       },
       ""},
      {"everything saturated",
       [&](std::string& s) {
         for (size_t at : {end + 4, end + 6, end + 8, end + 10}) set16(s, at, 0xFFFF);
         set32(s, end + 12, 0xFFFFFFFF);
         set32(s, end + 16, 0xFFFFFFFF);
       },
       ""},
      {"classic count of one", [&](std::string& s) { set16(s, end + 10, 1); },
       "конец каталога ZIP64 расходится с обычным концом каталога"},
      {"classic directory size", [&](std::string& s) { set32(s, end + 12, 46); },
       "конец каталога ZIP64 расходится с обычным концом каталога"},
      {"classic directory offset", [&](std::string& s) { set32(s, end + 16, 0); },
       "конец каталога ZIP64 расходится с обычным концом каталога"},
      {"bytes between the ZIP64 record and its locator",
       [&](std::string& s) {
         // The record itself does not move, so the offset in the locator still leads to it; it is
         // refused because it no longer ends where the locator begins.
         s.insert(locator, std::string(46, '\0'));  // room for a directory record
       },
       "неверное смещение конца каталога ZIP64"},
      {"ZIP64 record with extensible data", [&](std::string& s) { set32(s, record + 4, 45); },
       "не найден конец каталога ZIP64"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case edits a fresh copy, since the offsets worked out above hold only for the unedited
    // bytes.
    std::string bytes = good;
    c.edit(bytes);
    testing::writeFile(dir / "z.zip", bytes);
    auto zip = ZipReader::Open(dir / "z.zip");
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(zip) << c.name << ": " << zip.error().Text();
      auto entries = zip->readDirectory();
      ASSERT_TRUE(entries) << c.name;
      EXPECT_EQ(entries->size(), 2u) << c.name;
      EXPECT_TRUE(zip->checkLayout(*entries)) << c.name;
    } else {
      // Disagreeing end records are refused by Open itself, before there is a directory to read.
      ASSERT_FALSE(zip) << c.name;
      EXPECT_EQ(zip.error().Text(), std::string("некорректный ZIP: ") + c.message) << c.name;
    }
  }
}

TEST(ZipWriter, StreamedEntriesCarryTheirSizesInTheLocalHeader) {
  TempDir dir;
  const std::string big = randomBytes(200000, 7);
  auto write = [&](const std::string& path, bool patched) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // With a patch the writer can go back and fill in the sizes of a local header once the data is
    // written. An empty ZipPatch takes that way from it, so the sizes must follow the data in a
    // descriptor.
    ZipWriter w(fileOutput(fd, path), patched ? filePatch(fd, path) : ZipPatch{});
    ASSERT_TRUE(w.create("original.zip", kZipStored));
    // Two writes, 70000 and 130000 bytes, so the full size is not known when the header is begun.
    ASSERT_TRUE(w.write(big.substr(0, 70000)));
    ASSERT_TRUE(w.write(big.substr(70000)));
    ASSERT_TRUE(w.create("sig/signature.sig", kZipDeflated));
    ASSERT_TRUE(w.write(std::string(5000, 's')));
    // Created and followed at once by another entry, with no write between: this must give a valid
    // entry of length zero.
    ASSERT_TRUE(w.create("empty", kZipStored));
    ASSERT_TRUE(w.add("list.json", kZipDeflated, "{}"));
    ASSERT_TRUE(w.close());
    ASSERT_EQ(::close(fd), 0);
  };
  write(dir / "patched.zip", true);
  write(dir / "described.zip", false);

  // Read front to back, as over a pipe: every entry, none with a descriptor.
  const std::string bytes = veltrin::testing::TempDir::Read(dir / "patched.zip");
  auto streamed = testing::streamEntries(bytes);
  ASSERT_EQ(streamed.size(), 4u);
  EXPECT_EQ(streamed[0].name, "original.zip");
  EXPECT_EQ(streamed[0].content, big);
  EXPECT_EQ(streamed[1].content, std::string(5000, 's'));
  EXPECT_EQ(streamed[2].content, "");
  EXPECT_EQ(streamed[3].content, "{}");
  // And through the directory, with a layout that accounts for every byte.
  auto zip = ZipReader::Open(dir / "patched.zip");
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(zip->checkLayout(*entries));
  for (const auto& e : *entries) EXPECT_EQ(e.flags & kZipFlagDataDescriptor, 0) << e.name;
  auto original = readEntry(*zip, entries->front());
  ASSERT_TRUE(original);
  EXPECT_EQ(*original, big);
  EXPECT_EQ(testing::unzipTest(dir / "patched.zip"), 0);

  // Without a patch the stored entry needs a descriptor, which a streaming
  // reader cannot get past; this reader goes by the directory and reads it.
  EXPECT_THROW(testing::streamEntries(veltrin::testing::TempDir::Read(dir / "described.zip")), std::runtime_error);
  auto described = ZipReader::Open(dir / "described.zip");
  ASSERT_TRUE(described);
  auto listed = described->readDirectory();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(described->checkLayout(*listed));
}

TEST(ZipReader, RefusesFilesThatAreNotZips) {
  TempDir dir;
  ZipBuilder b;
  b.add("a.txt", "hello");
  const std::string good = b.build();
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string badOffset = good;
  // The offset field takes the bytes from 6 to 3 before the end, lowest first, so this sets its
  // highest byte and the offset becomes at least 0x7F000000.
  badOffset[good.size() - 3] = 0x7F;  // directory offset far beyond the file
  const std::vector<Case> cases = {
      {"empty", "", "некорректный ZIP: не найден конец центрального каталога"},
      {"text", std::string(100, 'a'), "некорректный ZIP: не найден конец центрального каталога"},
      {"cut end", good.substr(0, good.size() - 5), "некорректный ZIP: не найден конец центрального каталога"},
      {"directory outside", badOffset, "некорректный ZIP: центральный каталог за пределами файла"},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "z.zip", c.bytes);
    auto zip = ZipReader::Open(dir / "z.zip");
    ASSERT_FALSE(zip) << c.name;
    EXPECT_EQ(zip.error().Text(), c.message) << c.name;
  }
  auto missing = ZipReader::Open(dir / "none.zip");
  ASSERT_FALSE(missing);
  // A missing file must be told apart from a malformed one, so the kind of error is checked and
  // not a ZIP message.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

// The descriptor form reads through its own duplicate: the caller's
// descriptor stays open and unmoved, and a file renamed away after opening
// is still the one read. Anything but a regular file is refused.
TEST(ZipReader, OpensOverADescriptor) {
  TempDir dir;
  ZipBuilder b;
  b.add("a.txt", "hello");
  b.writeTo(dir / "z.zip");
  int fd = ::open((dir / "z.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The old path is gone after this, so the reading below can only work through the descriptor.
  ASSERT_EQ(::rename((dir / "z.zip").c_str(), (dir / "moved.zip").c_str()), 0);
  {
    // The name passed in is just a label that path() gives back; the test makes no file called
    // set.zip.
    auto zip = ZipReader::OpenDescriptor(fd, "set.zip");
    ASSERT_TRUE(zip) << zip.error().Text();
    EXPECT_EQ(zip->path(), "set.zip");
    auto entries = zip->readDirectory();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(readEntry(*zip, entries->front()).value_or("?"), "hello");
  }
  // The reader has been destroyed at the end of the block above. Had it closed this descriptor,
  // fcntl would return -1.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still the caller's
  // Duplicated descriptors share one file offset, so reads that moved it in the reader would show
  // here.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);

  // A folder can be opened for reading, so the refusal has to come from a check of the file type,
  // not from open.
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  auto notFile = ZipReader::OpenDescriptor(folder, "folder");
  ::close(folder);
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().Text(), "некорректный ZIP: это не обычный файл");
  auto closed = ZipReader::OpenDescriptor(-1, "none.zip");
  EXPECT_FALSE(closed);
}

TEST(ZipEntryType, FollowsTheCreatorSystem) {
  struct Case {
    std::string name;
    uint8_t system;
    // The upper 16 bits hold the Unix mode, the low byte the DOS attributes, where 0x10 marks a
    // folder. A character device, 0020644 in octal, becomes 0x21A40000 after the shift.
    uint32_t attributes;
    ZipEntryType want;
  };
  // Folder bits of the Unix mode count only for Unix and Mac OS X, and with system 10 they give a
  // regular file. Links and special files are refused for every system listed, even when the name
  // ends in a slash.
  const std::vector<Case> cases = {
      {"a", kZipSystemUnix, testing::kUnixFile, ZipEntryType::regular},
      {"a", kZipSystemUnix, testing::kUnixDir, ZipEntryType::folder},
      {"a", kZipSystemMacOSX, testing::kUnixDir, ZipEntryType::folder},
      {"a", kZipSystemUnix, testing::kUnixLink, ZipEntryType::unsupported},
      {"a", kZipSystemMacOSX, testing::kUnixLink, ZipEntryType::unsupported},
      {"a", kZipSystemUnix, 0020644u << 16, ZipEntryType::unsupported},  // character device
      {"a", kZipSystemUnix, 0060644u << 16, ZipEntryType::unsupported},  // block device
      {"a", kZipSystemUnix, 0010644u << 16, ZipEntryType::unsupported},  // named pipe
      {"a", kZipSystemUnix, 0140644u << 16, ZipEntryType::unsupported},  // socket
      {"a", kZipSystemUnix, 0x10, ZipEntryType::regular},                // DOS bit means nothing on Unix
      {"a", kZipSystemMSDOS, 0x10, ZipEntryType::folder},
      {"a", kZipSystemNTFS, 0x10, ZipEntryType::folder},
      {"a", kZipSystemVFAT, 0x10, ZipEntryType::folder},
      {"a", 10, 0x10, ZipEntryType::regular},  // another system: a file
      {"a", 10, testing::kUnixDir, ZipEntryType::regular},
      // A link, device or pipe by its Unix bits, whatever the system that
      // made it: readers take those bits for many systems.
      {"a", kZipSystemMSDOS, testing::kUnixLink | 0x20, ZipEntryType::unsupported},
      {"a/", kZipSystemUnix, testing::kUnixLink, ZipEntryType::unsupported},
      {"a", 1, testing::kUnixLink, ZipEntryType::unsupported},   // Amiga
      {"a", 2, testing::kUnixLink, ZipEntryType::unsupported},   // VMS
      {"a", 5, testing::kUnixLink, ZipEntryType::unsupported},   // Atari
      {"a", 6, testing::kUnixLink, ZipEntryType::unsupported},   // HPFS
      {"a", 16, testing::kUnixLink, ZipEntryType::unsupported},  // BeOS
      {"a", 30, testing::kUnixLink, ZipEntryType::unsupported},  // AtheOS
      {"a", kZipSystemNTFS, 0010644u << 16, ZipEntryType::unsupported},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.name = c.name;
    // The high byte is the system and the low byte the version, 20 for 2.0; Unix, which is 3,
    // gives 0x0314.
    e.creatorVersion = static_cast<uint16_t>(c.system << 8 | 20);
    e.externalAttributes = c.attributes;
    // The system is converted to int because a uint8_t would be printed as a character.
    EXPECT_EQ(zipEntryType(e), c.want) << c.name << " system " << int(c.system) << " attributes " << c.attributes;
  }
}

}  // namespace
}  // namespace veltrin::zip
