/*
 * Drives the local-signature functions against real files in temporary folders. The fixture
 * supplies a set folder and a document list; a signature is written as a folder under
 * local-signatures, loaded back as a Document, and its bytes are then read again with their
 * checksum compared. Loading and reading are separate steps: loading judges record.json against
 * the folder name and the set's documents, while reading detects a signature file that changed
 * afterwards. Expected errors are compared as full Russian texts, so rewording a message breaks
 * these tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_local_signatures.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using testing::LocalSignatureSpec;
using veltrin::testing::TempDir;
namespace fs = std::filesystem;

// One message serves the wrong length, foreign characters and the empty string alike, so a caller
// cannot tell from the text which fault it was.
const char* const kBadThumbprint = "отпечаток сертификата должен состоять из 40 шестнадцатеричных символов";

// Trimming applies to the ends only. The value with a blank in the middle holds 40 valid digits
// and is still refused, and so is the colon-separated form of the same 20 bytes; neither is
// cleaned up into a valid thumbprint.
TEST(LocalSignatures, ThumbprintIsTrimmedAndUpperCased) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(*normalizeThumbprint(" \t0123456789abcdef0123456789ABCDEF01234567\n"), upper);
  for (const char* bad :
       {"", "0123456789ABCDEF0123456789ABCDEF0123456",  // 39
        "0123456789ABCDEF0123456789ABCDEF012345678",    // 41
        "0123456789ABCDEF 0123456789ABCDEF01234567", "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67",
        "0123456789ABCDEF0123456789ABCDEF0123456G"}) {
    auto r = normalizeThumbprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), kBadThumbprint);
  }
}

// The first two checks tie the fixture's id to the production function, which the loading tests
// below rely on when they name folders. The last one shows that the format takes part: the same
// file signed with the same certificate gets a second id, so both signatures can stand side by
// side.
TEST(LocalSignatures, IdentityCoversPathThumbprintAndFormat) {
  LocalSignatureSpec plain;
  EXPECT_EQ(localSignatureID(plain.signs, plain.thumbprint, ""), testing::localSignatureId(plain));
  LocalSignatureSpec enhanced{.format = "cades-x-long-type-1"};
  EXPECT_EQ(localSignatureID(enhanced.signs, enhanced.thumbprint, enhanced.format),
            testing::localSignatureId(enhanced));
  EXPECT_NE(testing::localSignatureId(plain), testing::localSignatureId(enhanced));
}

// The set holds one scan and one electronic document because a local signature may sign a scan but
// not another kind of file: protocol.pdf is an acceptable target, act.pdf is not.
class LoadTest : public ::testing::Test {
 protected:
  std::vector<Document> documents() {
    Document scan, pdf;
    scan.Path = "protocol.pdf";
    scan.Kind = "scan";
    pdf.Path = "act.pdf";
    pdf.Kind = "electronic";
    return {scan, pdf};
  }
  TempDir set;
};

TEST_F(LoadTest, ValidRecordsInFolderOrderOtherNamesIgnored) {
  // A set without the folder loads as an empty list, not as an error.
  EXPECT_TRUE(loadLocalSignatures(set.path(), documents())->empty()) << "no local-signatures folder";
  LocalSignatureSpec a, b{.format = "cades-x-long-type-1"};
  testing::writeLocalSignature(set.path(), a);
  testing::writeLocalSignature(set.path(), b);
  // These three entries must be skipped without failing the load: a dot-named folder, a folder
  // whose name is no id, and a plain file whose name has the 64-character shape of an id.
  fs::create_directories(set / "local-signatures/.signature-1234");
  fs::create_directories(set / "local-signatures/notasig");
  testing::writeFile(set / ("local-signatures/" + std::string(64, 'a')), "a file with a sigId name");

  auto got = loadLocalSignatures(set.path(), documents());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // Ids are digests, so which record comes first cannot be read off the specs. The expected order
  // is worked out by comparing the ids, as folder order is order by name.
  const bool aFirst = testing::localSignatureId(a) < testing::localSignatureId(b);
  const Document& first = (*got)[aFirst ? 0 : 1];
  EXPECT_EQ(first.Path, "local-signatures/" + testing::localSignatureId(a) + "/signature.sig");
  EXPECT_EQ(first.SHA256, sha256::Hex(a.bytes));
  EXPECT_TRUE(first.Local);
  EXPECT_EQ(first.SignedBy, a.signedBy);
  EXPECT_EQ((*got)[aFirst ? 1 : 0].Format, "cades-x-long-type-1");
}

// Starts from a valid record and spoils one field per case, so a refusal can be put down to that
// field. Thumbprints must already be stored trimmed and in upper case; loading does not normalize
// them. In the last case the format is a known one, but the folder name was derived without it, so
// the identity no longer matches.
TEST_F(LoadTest, EveryValidityRule) {
  LocalSignatureSpec spec;
  const std::string id = testing::localSignatureId(spec);
  struct Case {
    const char* name;
    std::function<void(json::Object&)> edit;
  } cases[] = {
      {"lower-case thumbprint",
       [](json::Object& o) { o.Set("thumbprint", "0123456789abcdef0123456789abcdef01234567"); }},
      {"thumbprint with blanks",
       [](json::Object& o) { o.Set("thumbprint", " 0123456789ABCDEF0123456789ABCDEF01234567"); }},
      {"not local", [](json::Object& o) { o.Erase("local"); }},
      {"not a signature", [](json::Object& o) { o.Set("kind", "scan"); }},
      {"path of another folder", [](json::Object& o) { o.Set("path", "local-signatures/x/signature.sig"); }},
      {"sha256 too short", [](json::Object& o) { o.Set("sha256", "abc"); }},
      {"no signedAt", [](json::Object& o) { o.Erase("signedAt"); }},
      {"zero signedAt", [](json::Object& o) { o.Set("signedAt", "0001-01-01T00:00:00Z"); }},
      {"signedBy empty", [](json::Object& o) { o.Set("signedBy", ""); }},
      {"signedBy with a tab", [](json::Object& o) { o.Set("signedBy", "a\tb"); }},
      {"signs a file that is no scan", [](json::Object& o) { o.Set("signs", "act.pdf"); }},
      {"signs a missing file", [](json::Object& o) { o.Set("signs", "gone.pdf"); }},
      {"unknown format", [](json::Object& o) { o.Set("format", "cades-t"); }},
      {"format not in the identity", [](json::Object& o) { o.Set("format", "cades-x-long-type-1"); }},
  };
  for (const Case& c : cases) {
    // The previous case's bad record must go first, or it could cause the failure seen in this
    // one.
    fs::remove_all(set / "local-signatures");
    json::Object record = testing::localSignatureRecord(spec);
    c.edit(record);
    testing::writeLocalSignature(set.path(), spec, record);
    auto got = loadLocalSignatures(set.path(), documents());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), "некорректная карточка локальной подписи \"" + id + "\"") << c.name;
  }

  // A record standing in a folder that is not its identity, and one whose
  // path is a file of the set itself.
  fs::remove_all(set / "local-signatures");
  // The name has the shape of an id and the path is changed to agree with it, which leaves the
  // identity derived from the record's content as the rule being broken.
  const std::string other(64, 'b');
  json::Object moved = testing::localSignatureRecord(spec);
  moved.Set("path", "local-signatures/" + other + "/signature.sig");
  testing::writeLocalSignature(set.path(), spec, moved, other);
  EXPECT_EQ(loadLocalSignatures(set.path(), documents()).error().Text(),
            "некорректная карточка локальной подписи \"" + other + "\"");

  fs::remove_all(set / "local-signatures");
  auto own = documents();
  // The record itself is valid here; it is refused because the set already lists a document under
  // the signature's path.
  Document taken;
  taken.Path = "local-signatures/" + id + "/signature.sig";
  own.push_back(taken);
  testing::writeLocalSignature(set.path(), spec);
  EXPECT_EQ(loadLocalSignatures(set.path(), own).error().Text(),
            "некорректная карточка локальной подписи \"" + id + "\"");

  fs::remove_all(set / "local-signatures");
  testing::writeLocalSignature(set.path(), spec);
  // A record that cannot be parsed is reported as a read failure with its own prefix, not as an
  // invalid record.
  testing::writeFile(set / ("local-signatures/" + id + "/record.json"), "{");
  EXPECT_TRUE(
      loadLocalSignatures(set.path(), documents()).error().Text().starts_with("чтение карточки локальной подписи: "));
}

// The record's checksum is compared on reading, so a file replaced after a successful load is
// still caught. The content reaches the sink in chunks, which is why the test appends instead of
// assigning.
TEST_F(LoadTest, ReadingChecksTheSignatureFile) {
  LocalSignatureSpec spec;
  testing::writeLocalSignature(set.path(), spec);
  auto sigs = loadLocalSignatures(set.path(), documents());
  ASSERT_TRUE(sigs && sigs->size() == 1);
  std::string streamed;
  auto sink = [&](std::string_view chunk) -> Status {
    streamed.append(chunk);
    return {};
  };
  ASSERT_TRUE(readLocalSignature(set.path(), sigs->front(), sink));
  EXPECT_EQ(streamed, spec.bytes);

  testing::writeFile(set / sigs->front().Path, "other bytes");
  // A null sink is accepted: the file is then checked without its bytes being delivered.
  EXPECT_EQ(readLocalSignature(set.path(), sigs->front(), nullptr).error().Text(),
            "контрольная сумма локальной подписи \"" + sigs->front().Path + "\" не совпадает");
}

TEST(HashLocalSignature, OnlyARegularNonEmptyFileUpTo16MiB) {
  TempDir dir;
  const std::string ok = dir.Write("ok.sig", "signature");
  std::string seen;
  auto digest = hashLocalSignature(ok, [&](std::string_view c) -> Status {
    seen.append(c);
    return {};
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256::Hex("signature"));
  EXPECT_EQ(seen, "signature");

  const std::string full = dir / "full.sig";
  // Growing an empty file with truncate gives exactly 16 << 20 = 16777216 zero bytes without
  // writing them. That size is still accepted; the file below is one byte longer and is refused.
  ASSERT_EQ(::truncate(dir.Write("full.sig", "").c_str(), 16 << 20), 0);
  EXPECT_TRUE(hashLocalSignature(full, nullptr));

  const std::string big = dir.Write("big.sig", "");
  ASSERT_EQ(::truncate(big.c_str(), (16 << 20) + 1), 0);
  // The link leads to a file accepted above, so its refusal comes from being a link and not from
  // the content behind it.
  fs::create_symlink(ok, dir / "link.sig");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here. If the
  // file type were checked after such an open, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.sig").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.sig");
  for (const std::string& bad :
       {dir.Write("empty.sig", ""), big, dir / "link.sig", dir / "fifo.sig", dir / "folder.sig"}) {
    auto r = hashLocalSignature(bad, nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "подпись должна быть обычным непустым файлом размером не более 16 МиБ") << bad;
  }
  // A missing file stays recognizable as ErrNotExist instead of being reported as an unsuitable
  // one.
  EXPECT_TRUE(errors::Is(hashLocalSignature(dir / "missing.sig", nullptr).error(), errors::ErrNotExist));
}

}  // namespace
}  // namespace veltrin::archive
