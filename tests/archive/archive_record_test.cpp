/*
 * Pins down what the archive writes to disk and what it accepts back. An id is derived from the
 * set's version and its source id or number, a manifest digest is taken over canonical JSON, and a
 * record stored in the folder named by that id ties the two together. The record tests build one
 * valid sample, write it through writeRecord or as raw JSON with one thing changed, and read it
 * with readRecord. Reading checks the fields against the id and each other first, then against the
 * digest, and the two stages give different messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::archive {
namespace {

using veltrin::testing::TempDir;

// Has the shape of a digest without being the digest of any file here. It serves as the sample's
// package hash, and reading a record succeeds with it although no package lies in the folder.
const std::string kHash(64, 'a');

// The literal digests fix the way the key is formed. Ids name the folders under packages, so a
// changed formula would no longer lead to sets already stored.
TEST(ArchiveID, KeysByNumberOrBySourceID) {
  EXPECT_EQ(archiveID("12", 3, 0), "781f854e63e6f4abf682d5c913ab104da96db4224f19dcee748093610896a576");
  EXPECT_EQ(archiveID("12", 3, 125), "4c3a6f4abfd749ca94ceaf856754a30a8eb6c790c64fec92828f5ba24d21cb47");
  // With a source id the number takes no part; without one a negative source
  // id counts as none.
  EXPECT_EQ(archiveID("13/A", 3, 125), archiveID("12", 3, 125));
  EXPECT_EQ(archiveID("12", 3, -1), archiveID("12", 3, 0));
  EXPECT_EQ((Revision{.SourceID = 125, .Version = 3, .Number = "x"}.key()), archiveID("12", 3, 125));
}

TEST(ManifestDigest, IsTakenOverTheCanonicalCompactForm) {
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  manifest m;
  m.Number = "a<b&c";
  // Covers the characters where JSON writers differ. The expected text escapes <, >, &, U+2028,
  // U+2029 and the control character, but leaves the Cyrillic letter and DEL as they are; a writer
  // with other habits would produce another digest.
  m.Title = "T\u2028x\x01 \u2029>й\x7f\"\\\n";
  m.Version = 2;
  m.Files = {Document{.Path = "docs/a.pdf", .SHA256 = sha, .Kind = "scan"},
             Document{.Path = "docs/a.pdf.sig", .SHA256 = sha, .Kind = "signature", .Signs = "docs/a.pdf"}};
  m.ProtocolFields = {ProtocolField{"pdate", "Дата", "", "2024-02-29"}};
  m.SourceID = 7;
  // An explicit false is written out, while a flag that was not set is left out, as in the bare
  // manifest below. The two give different digests and must not be merged.
  m.ActPresent = false;
  // The expected digest was computed outside this program, over this text:
  // {"number":"a\u003cb\u0026c","title":"T\u2028x\u0001 \u2029\u003eй<DEL>\"\\\n","version":2,
  //  "files":[{"path":"docs/a.pdf","sha256":"0123…","kind":"scan"},
  //           {"path":"docs/a.pdf.sig","sha256":"0123…","kind":"signature","signs":"docs/a.pdf"}],
  //  "protocolFields":[{"key":"pdate","label":"Дата","group":"","value":"2024-02-29"}],"sourceId":7,"actPresent":false}
  auto digest = manifestDigest(m);
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(*digest, "284a2b19856564e4693bb175de519b8759e1ca9a0879e564c191d914532b8d48");

  // Optional keys left out, and no files written as null.
  manifest bare{.Number = "1", .Title = "t", .Version = 1};
  EXPECT_EQ(canonicalManifest(bare).value_or(""), R"({"number":"1","title":"t","version":1,"files":null})");
}

TEST(WriteJSON, ReportsTheWriteFailureAndClosesTheFile) {
  // Opening this Linux device succeeds and writing to it fails with ENOSPC, which gives a
  // dependable write error without filling a disk.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  files::File file(fd, "/dev/full");
  auto s = writeJSON(file, json::Value(json::Object{{"a", 1}}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no space left on device"), std::string::npos) << s.error().Text();
  // writeJSON closes the file on failure as well, so its caller must not go on using it.
  EXPECT_FALSE(file.IsOpen());
}

// A root of blanks counts as missing, including the non-breaking space, so such a value cannot
// turn into the current directory. A relative root is resolved against the current directory;
// doubled slashes, ".." steps and a trailing slash are removed.
TEST(Store, RootIsAbsoluteAndCleaned) {
  for (std::string blank : {"", "   ", "\t\u00a0"}) {
    auto r = Store{.Root = blank}.root();
    ASSERT_FALSE(r) << blank;
    EXPECT_EQ(r.error().Text(), "не указан каталог локального архива");
  }
  EXPECT_EQ(Store{.Root = "/srv//archive/x/../server/"}.root().value_or(""), "/srv/archive/server");
  EXPECT_EQ(Store{.Root = "rel/a"}.root().value_or(""), std::filesystem::current_path().string() + "/rel/a");
}

// Blanks are allowed inside a text but not at its ends, and white space there is judged by
// Unicode, not by ASCII alone. Control characters are refused wherever they stand, which is why
// the tab in "a\tb" fails where the space in "a b" passes.
TEST(TextRule, NumbersTitlesAndKeys) {
  EXPECT_TRUE(validManifestText("12/А-3"));
  EXPECT_TRUE(validManifestText("a b"));
  EXPECT_FALSE(validManifestText(""));
  EXPECT_FALSE(validManifestText(" a"));
  EXPECT_FALSE(validManifestText("a\u00a0"));  // Unicode white space
  EXPECT_FALSE(validManifestText("a\u3000"));
  EXPECT_FALSE(validManifestText("a\tb"));
  EXPECT_FALSE(validManifestText("a\u0085b"));  // C1 control
  EXPECT_FALSE(validManifestText("a\x7f"));
}

// A valid record of a set with source id 125 and two documents.
record sampleRecord() {
  record r;
  Entry& e = r.Entry;
  e.Number = "12";
  e.Title = "Протокол <испытаний> & акт";
  e.Version = 3;
  e.SourceID = 125;
  e.ActPresent = true;
  // The quarter second shows that fractions survive storing: 250,000,000 ns is written as .25,
  // without trailing zeros.
  e.ImportedAt = Moment::FromUnix(1'700'000'000, 250'000'000);
  e.ProtocolFields = {ProtocolField{"pdate", "Дата утверждения", "Протокол", "2024-02-29"}};
  e.Documents = {
      Document{.Path = "Protocol.pdf", .SHA256 = std::string(64, 'b'), .Kind = "scan"},
      Document{
          .Path = "Protocol.pdf.sig", .SHA256 = std::string(64, 'c'), .Kind = "signature", .Signs = "Protocol.pdf"}};
  e.FileCount = 2;
  e.Retention = Retention{"2027-02-28", "Правило архивации от даты утверждения", "Veltrin Архив", e.ImportedAt};
  e.ID = archiveID(e.Number, e.Version, e.SourceID);
  // The digest covers the fields copied here, so they must have their final values by this point.
  // Changing one of them later without a new digest makes the record unreadable. Retention, import
  // time and file count lie outside it.
  manifest m{e.Number, e.Title, e.Version, e.Documents, e.ProtocolFields, e.SourceID, e.ActPresent};
  r.ManifestHash = manifestDigest(m).value();
  r.PackageHash = kHash;
  // The event repeats the number, version and import time of the entry, and reading refuses a
  // record in which they disagree.
  r.ImportEvent = Event{.Kind = "import", .Detail = eventDetail(e.Number, e.Version), .At = e.ImportedAt};
  return r;
}

class RecordTest : public ::testing::Test {
 protected:
  std::string packages() const { return dir_ / "packages"; }
  std::string folder(const std::string& id) const { return packages() + "/" + id; }

  // Writes entry.json as the given JSON object, as text on disk.
  void writeRaw(const std::string& id, const json::Value& v) {
    // Goes around writeRecord so that records it would not produce can be put on disk, and
    // replaces a file that is already there.
    std::filesystem::create_directories(folder(id));
    testing::writeFile(folder(id) + "/entry.json", json::Encode(v, {.trailingNewline = true}));
  }

  TempDir dir_;
};

// The record is readable by its owner alone, file 0600 and folder 0700. Its text follows the same
// escaping as the canonical manifest and ends with a newline.
TEST_F(RecordTest, WritesExclusivelyAndReadsBack) {
  record r = sampleRecord();
  const std::string id = r.Entry.ID;
  ASSERT_TRUE(makeDirs(folder(id)));
  ASSERT_TRUE(writeRecord(folder(id), r));

  struct stat st {};
  ASSERT_EQ(::stat((folder(id) + "/entry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = TempDir::Read(folder(id) + "/entry.json");
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find(R"("title":"Протокол \u003cиспытаний\u003e \u0026 акт")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("importEvent":{"kind":"import","detail":"12, версия 3","at":"2023-11-14T22:13:20.25Z"})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with(R"({"id":")" + id + R"(","number":"12",)")) << text;

  // A record already in place is not replaced: the second write fails with ErrExist even though
  // the content is the same.
  auto again = writeRecord(folder(id), r);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrExist));

  auto back = readRecord(packages(), id);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Entry.Title, r.Entry.Title);
  EXPECT_EQ(back->Entry.Documents.size(), 2u);
  EXPECT_EQ(back->Entry.ImportedAt, r.Entry.ImportedAt);
  // The sample has no source manifest digest, so the original one is ManifestHash itself.
  EXPECT_EQ(back->originalManifestHash(), r.ManifestHash);
  // Comparing the encoded forms covers the fields not checked one by one above.
  EXPECT_EQ(json::Encode(json::ToValue(*back).value()), json::Encode(json::ToValue(r).value()));
}

TEST_F(RecordTest, AcceptsTheSameInstantWithAnotherOffsetAndBareRecords) {
  record r = sampleRecord();
  json::Value v = json::ToValue(r).value();
  // 01:13:20.25 at +03:00 is 22:13:20.25 UTC on the day before, the entry's own import time. The
  // two are compared as instants, not as text.
  v.AsObject()->Find("importEvent")->AsObject()->Set("at", "2023-11-15T01:13:20.25+03:00");
  writeRaw(r.Entry.ID, v);
  auto got = readRecord(packages(), r.Entry.ID);
  EXPECT_TRUE(got) << got.error().Text();

  // Source id 0 with neither documents nor protocol fields: no digest check.
  record bare = sampleRecord();
  bare.Entry.SourceID = 0;
  bare.Entry.Documents.clear();
  bare.Entry.ProtocolFields.clear();
  // Without a source id the key comes from the number, so the id has to be computed anew or the
  // record would fail on that.
  bare.Entry.ID = archiveID(bare.Entry.Number, bare.Entry.Version, 0);
  // Hex digits in upper case are accepted. The value is not the manifest's digest, so a successful
  // read shows that the comparison was skipped.
  bare.ManifestHash = std::string(64, 'F');
  writeRaw(bare.Entry.ID, json::ToValue(bare).value());
  got = readRecord(packages(), bare.Entry.ID);
  EXPECT_TRUE(got) << got.error().Text();
}

// The first message stands for fields that are wrong in themselves or disagree with the id or the
// import event. The second is for values that are well formed but differ from what the manifest
// digest or the document list says: a file count of 0 gives the first, a count of 3 for two
// documents the second.
TEST_F(RecordTest, RefusesDamagedRecords) {
  const record good = sampleRecord();
  const std::string id = good.Entry.ID;
  const std::string invalid = "некорректная карточка архивного комплекта \"" + id + "\"";
  const std::string mismatch = "поля карточки архивного комплекта \"" + id + "\" не совпадают с манифестом";
  using Edit = std::function<void(json::Object&)>;
  // The return type is spelled out as a reference because a lambda would otherwise return a copy,
  // and the edit would be lost.
  auto event = [](json::Object& o) -> json::Object& { return *o.Find("importEvent")->AsObject(); };
  auto retention = [](json::Object& o) -> json::Object& { return *o.Find("retention")->AsObject(); };
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"other id", [](auto& o) { o.Set("id", std::string(64, 'd')); }, invalid},
      {"source id -1", [](auto& o) { o.Set("sourceId", -1); }, invalid},
      {"source id of another key", [](auto& o) { o.Set("sourceId", 126); }, invalid},
      {"number with a blank", [](auto& o) { o.Set("number", "12 "); }, invalid},
      {"empty title", [](auto& o) { o.Set("title", ""); }, invalid},
      {"title with a tab", [](auto& o) { o.Set("title", "a\tb"); }, invalid},
      {"file count 0", [](auto& o) { o.Set("fileCount", 0); }, invalid},
      {"no import time", [](auto& o) { o.Erase("importedAt"); }, invalid},
      {"short package hash", [](auto& o) { o.Set("packageHash", std::string(63, 'a')); }, invalid},
      {"manifest hash not hex", [](auto& o) { o.Set("manifestHash", std::string(64, 'g')); }, invalid},
      {"source manifest hash not hex", [](auto& o) { o.Set("sourceManifestHash", "abc"); }, invalid},
      {"retention on 30 February", [&](auto& o) { retention(o).Set("until", "2027-02-30"); }, invalid},
      {"retention date not padded", [&](auto& o) { retention(o).Set("until", "2027-2-28"); }, invalid},
      {"retention without basis", [&](auto& o) { retention(o).Set("basis", ""); }, invalid},
      {"retention with a blank actor", [&](auto& o) { retention(o).Set("actor", " "); }, invalid},
      {"import event of another kind", [&](auto& o) { event(o).Set("kind", "export"); }, invalid},
      {"import event of another version", [&](auto& o) { event(o).Set("detail", "12, версия 4"); }, invalid},
      {"import event at another instant", [&](auto& o) { event(o).Set("at", "2023-11-14T22:13:20.26Z"); }, invalid},
      {"title other than the manifest's", [](auto& o) { o.Set("title", "Другой протокол"); }, mismatch},
      {"file count other than the documents", [](auto& o) { o.Set("fileCount", 3); }, mismatch},
      {"act flag dropped", [](auto& o) { o.Erase("actPresent"); }, mismatch},
      {"document digest changed",
       [](auto& o) { (*o.Find("documents")->AsArray())[0].AsObject()->Set("sha256", std::string(64, 'e')); }, mismatch},
  };
  for (const auto& c : cases) {
    json::Value v = json::ToValue(good).value();
    c.edit(*v.AsObject());
    // Clears the folder so that a case cannot read the record left by the one before.
    std::filesystem::remove_all(folder(id));
    writeRaw(id, v);
    auto got = readRecord(packages(), id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
  }

  // Undecodable records are read failures.
  std::filesystem::remove_all(folder(id));
  std::filesystem::create_directories(folder(id));
  // A wrong JSON type, cut-off text and an empty file fail in decoding, before the field checks,
  // and so carry the read-failure prefix.
  for (std::string text : {R"({"version":"3"})", "{", ""}) {
    testing::writeFile(folder(id) + "/entry.json", text);
    auto got = readRecord(packages(), id);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Text().starts_with("чтение карточки архивного комплекта: ")) << got.error().Text();
  }
  std::filesystem::remove(folder(id) + "/entry.json");
  auto missing = readRecord(packages(), id);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("чтение карточки архивного комплекта: ")) << missing.error().Text();
  // The prefix does not hide the cause: callers can still tell a missing record from a damaged
  // one.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

// The archive folder does not exist, so an attempt to read would end in the read-failure message;
// getting the id message shows that the id was checked first.
TEST_F(RecordTest, RefusesMalformedIDsBeforeReading) {
  std::string upper = sampleRecord().Entry.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The third value is 3 + 61 = 64 characters long, so the length check cannot catch it and its
  // characters must. Without that check it would lead out of the packages folder. Upper case is
  // refused too, which leaves one spelling per id.
  for (const std::string& id :
       {upper, std::string(63, 'a'), std::string("../") + std::string(61, 'a'), std::string()}) {
    auto got = readRecord("/nonexistent", id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().Text(), "некорректный идентификатор комплекта") << id;
  }
}

}  // namespace
}  // namespace veltrin::archive
