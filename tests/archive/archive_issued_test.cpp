/*
 * Tests how document sets leave the archive: which kind a document counts as, which files a choice
 * of kinds selects, and what PrepareIssue writes or refuses to write. The IssuedTest fixture
 * imports a small set into a temporary archive, and its tests issue into a second temporary
 * folder. Results are read back as raw ZIP entries, as a stream or through inspectPackage,
 * depending on whether the container or the manifest matters. An issue without local signatures is
 * a bare package, while one whose documents carry them is a wrapper holding the package, the
 * signatures and a JSON index. The failure tests first damage or replace what lies in the
 * package's folder, then expect a precise error and nothing left behind.
 */
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_issued.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_policy.hpp"
#include "archive/archive_sign.hpp"
#include "archive/package_inspect.hpp"
#include "archive/zip_headers.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_builder.hpp"
#include "zip/zip_streaming.hpp"

namespace veltrin::archive {
namespace {

using testing::LocalSignatureSpec;
using testing::PackageSpec;
using veltrin::testing::TempDir;
namespace fs = std::filesystem;

TEST(IssueDocumentKind, ByPathAndManifestKind) {
  struct Case {
    std::string path, kind, want;
  } cases[] = {
      {"Akt.PDF", "scan", "act"},
      {"aktn.pdf", "", "act"},
      {"docs/akt.pdf", "scan", ""},
      {"akt.pdf", "attachment", ""},
      {"protocol.zip", "signature", ""},
      {"PROTOCOL.ZIP", "attachment", "protocol"},
      {"protocol.zip", "", "protocol"},
      {"Protocol.pdf", "electronic", "protocol"},
      {"signed/Protocol.pdf", "scan", "protocol"},
      {"signed/Protocol.pdf", "attachment", ""},
      {"signed/akt.pdf", "scan", ""},
      {"TechRecord.xml", "electronic", "technicalRecord"},
      {"protocol.tar.gz", "", ""},
      {"protocol", "", "protocol"},
      {"protocol.pdf.sig", "signature", ""},
  };
  for (const Case& c : cases) {
    Document d;
    d.Path = c.path;
    d.Kind = c.kind;
    EXPECT_EQ(issueDocumentKind(d), c.want) << c.path << " (" << c.kind << ")";
  }
}

// Signs holds the path of the document that a signature covers, and stays empty for the other
// documents.
Document doc(std::string path, std::string kind, std::string signs = {}) {
  Document d;
  d.Path = std::move(path);
  d.Kind = std::move(kind);
  d.Signs = std::move(signs);
  return d;
}

// The selection names documents, not their signatures: signed/Protocol.pdf.sig is in the first
// set, yet no expected path list contains it. That signatures do travel with their document is
// checked on a finished package in SelectionIsAProjectionOrAWrapperAroundOne.
TEST(SelectedIssueFiles, ChoiceAndIssuedKinds) {
  const std::vector<Document> withSigned = {doc("Protocol.zip", "attachment"), doc("signed/Protocol.pdf", "scan"),
                                            doc("signed/Protocol.pdf.sig", "signature", "signed/Protocol.pdf"),
                                            doc("techrecord.xml", "electronic")};
  const std::vector<Document> withoutAct = {doc("protocol.zip", "attachment"), doc("techrecord.xml", "")};
  // Here kinds is what was asked for and issued is what was found. Asking withoutAct for protocol
  // and act yields just protocol, and asking for act alone yields two empty lists instead of an
  // error. PrepareIssue is what turns an empty selection into a refusal, as NoChosenDocuments
  // checks.
  struct Case {
    const char* name;
    const std::vector<Document>* files;
    std::vector<std::string> kinds;
    std::set<std::string, std::less<>> paths;
    std::vector<std::string> issued;
  } cases[] = {
      {"the signed protocol pushes Protocol.zip out", &withSigned, {"protocol"}, {"signed/Protocol.pdf"}, {"protocol"}},
      {"kinds in canonical order",
       &withSigned,
       {"technicalRecord", "protocol"},
       {"signed/Protocol.pdf", "techrecord.xml"},
       {"technicalRecord", "protocol"}},
      {"act and protocol without an act", &withoutAct, {"protocol", "act"}, {"protocol.zip"}, {"protocol"}},
      {"act alone without an act", &withoutAct, {"act"}, {}, {}},
  };
  for (const Case& c : cases) {
    issueSelection got = selectedIssueFiles(*c.files, c.kinds);
    EXPECT_EQ(got.paths, c.paths) << c.name;
    EXPECT_EQ(got.kinds, c.issued) << c.name;
  }
}

// Two separate folders are used: dir holds the source packages and the archive, outside receives
// the issued files. Keeping them apart lets expectNothingLeft search the destination for leftovers
// by name prefix.
class IssuedTest : public ::testing::Test {
 protected:
  // A set with a scanned protocol and its signature, a scanned act and an
  // attachment, imported into the archive.
  void SetUp() override {
    spec.files = {{"protocol.pdf", "%PDF protocol", "scan", ""},
                  {"protocol.pdf.sig", "protocol signature", "signature", "protocol.pdf"},
                  {"Akt.pdf", "%PDF act", "scan", ""},
                  {"docs/notes.txt", "notes", "attachment", ""}};
    spec.fields = {{"pdate", "2026-01-10"}};
    testing::writePackage(dir / "set.zip", spec);
    auto e = store.Import(dir / "set.zip");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on id
    // and folder being filled in.
    ASSERT_TRUE(e) << e.error().Text();
    id = e->ID;
    // Tests reach into this folder directly to damage package.zip or to place local signatures
    // beside it.
    folder = dir / ("archive/packages/" + id);
  }

  // Leaving kinds out asks for the whole set; a list asks for a selection, even if it has a single
  // kind.
  Result<IssueResult> issue(const std::string& name, std::optional<std::vector<std::string>> kinds = std::nullopt) {
    return store.PrepareIssue(id, outside / name, IssueRequest{"ООО «Получатель»", "Письмо № 5", std::move(kinds)},
                              "Петров");
  }

  // No issued file, no journal record and no transient file is left.
  void expectNothingLeft(const std::string& name) {
    EXPECT_FALSE(fs::exists(outside / name));
    // This looks at the whole journal, not at one request, so it suits tests in which no earlier
    // issue has succeeded.
    EXPECT_TRUE(testing::namesStartingWith(dir / "archive/events", "event-issue-").empty());
    EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());
  }

  PackageSpec spec;
  TempDir dir, outside;
  // Members are constructed in the order they are declared, and store takes its paths from dir, so
  // dir has to stay above it. Destruction runs the other way, so the store goes before its folder
  // is removed.
  Store store{dir / "archive", dir.path()};
  std::string id, folder;
};

// With nothing to add there is no wrapper and no rewriting: the issued file equals the kept
// package.zip byte for byte.
TEST_F(IssuedTest, WholeSetWithoutLocalSignaturesIsThePackageItself) {
  auto r = issue("whole.zip");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(TempDir::Read(r->Path), TempDir::Read(folder + "/package.zip"));
}

// A set kept by an earlier version as it was received (stored entries with
// data descriptors, MS-DOS attributes, a name that import refuses today)
// is issued written anew, whole or in part, once its digest and files are
// checked; altered, it is not issued at all.
TEST_F(IssuedTest, ASetKeptAsReceivedIsIssuedWrittenAnew) {
  zip::testing::ZipBuilder legacy;
  fakes::PackageSpec kept = spec;
  // Import would refuse this name, so the set is put in place through keptByAnEarlierVersion
  // instead of store.Import.
  kept.files.push_back({"nul.txt", "device", "attachment", ""});
  for (const auto& f : kept.files) legacy.add(f.path, f.content).descriptor = true;
  legacy.add("manifest.json", json::Encode(json::Value(fakes::packageManifest(kept))), zip::kZipDeflated);
  const std::string bytes = legacy.build();
  testing::keptByAnEarlierVersion(store, id, bytes);

  auto whole = issue("whole.zip");
  ASSERT_TRUE(whole) << whole.error().Text();
  // The variable may share its name with the namespace: before "::" C++ looks up only namespaces,
  // types and templates, so zip::testing further down still resolves.
  auto zip = zip::ZipReader::Open(whole->Path);
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  auto inspected = inspectPackage(whole->Path, kWrittenPackage);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  // All five documents are expected, the four of the fixture and nul.txt: writing the set anew
  // changes the container, not the list of files.
  EXPECT_EQ(inspected->Manifest.Files.size(), kept.files.size());
  EXPECT_TRUE(*isProjectedZIP(*zip, *entries, inspected->Manifest));
  EXPECT_NE(TempDir::Read(whole->Path), bytes);
  EXPECT_EQ(zip::testing::unzipTest(whole->Path), 0);

  auto part = issue("part.zip", std::vector<std::string>{"act"});
  ASSERT_TRUE(part) << part.error().Text();

  std::string altered = bytes;
  // Flipping one bit keeps the length the same, so it takes the digest, not a size check, to
  // notice the change.
  altered[altered.size() / 2] ^= 1;
  testing::writeFile(folder + "/package.zip", altered);
  auto refused = issue("altered.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "чтение архивного комплекта: контрольная сумма архивного комплекта не совпадает");
}

TEST_F(IssuedTest, WholeSetWithALocalSignatureIsAWrapper) {
  LocalSignatureSpec sig;
  sig.signedBy = "<ООО «Лаб»> & Ко";
  const std::string sigId = testing::writeLocalSignature(folder, sig);

  auto r = issue("wrapped.zip");
  ASSERT_TRUE(r) << r.error().Text();
  const std::string bytes = TempDir::Read(r->Path);
  auto entries = testing::rawZipEntries(bytes);
  ASSERT_EQ(entries.size(), 3u);
  const std::string sigPath = "local-signatures/" + sigId + "/signature.sig";
  const std::vector<std::string> names = {"original.zip", sigPath, "local-signatures.json"};
  // Method 0 is stored and 8 is deflate: the package goes in uncompressed, the signature and the
  // index are compressed.
  const std::vector<uint16_t> methods = {0, 8, 8};
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.method, methods[i]) << e.name;
    // The OR is zero only if all four fields are zero, so neither the local nor the central header
    // reveals when the wrapper was made.
    EXPECT_EQ(e.localTime | e.localDate | e.centralTime | e.centralDate, 0) << e.name;
    EXPECT_EQ(e.localExtra + e.centralExtra, 0) << e.name;
  }
  EXPECT_EQ(zip::testing::unzipTest(r->Path), 0);

  const std::string package = TempDir::Read(folder + "/package.zip");
  EXPECT_EQ(testing::rawZipContent(entries[0]), package);
  EXPECT_EQ(testing::rawZipContent(entries[1]), sig.bytes);
  // Built by hand instead of with the JSON encoder, so that key order, escaping and the final
  // newline are pinned too. The digests are taken over the exact bytes of package.zip and of the
  // signature file.
  const std::string expected =
      R"({"originalZip":"original.zip","originalSha256":")" + sha256::Hex(package) + R"(","signatures":[{"path":")" +
      sigPath + R"(","sha256":")" + sha256::Hex(sig.bytes) +
      R"(","kind":"signature","signs":"protocol.pdf","local":true,"signedAt":"2026-03-01T10:00:00Z",)"
      R"("signedBy":"\u003cООО «Лаб»\u003e \u0026 Ко","thumbprint":")" +
      sig.thumbprint + "\"}]}\n";
  EXPECT_EQ(testing::rawZipContent(entries[2]), expected);
}

TEST_F(IssuedTest, SelectionIsAProjectionOrAWrapperAroundOne) {
  // The signature covers the act alone, so whether a selection needs a wrapper depends on whether
  // it includes Akt.pdf.
  testing::writeLocalSignature(folder, LocalSignatureSpec{.signs = "Akt.pdf"});

  // The protocol carries no local signature: a plain projection.
  auto plain = issue("protocol.zip", std::vector<std::string>{"protocol"});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto inspected = inspectPackage(plain->Path);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  std::vector<std::string> paths;
  for (const Document& f : inspected->Manifest.Files) paths.push_back(f.Path);
  // protocol.pdf.sig comes along because it signs the chosen document; the act and the notes stay
  // out.
  EXPECT_EQ(paths, (std::vector<std::string>{"protocol.pdf", "protocol.pdf.sig"}));
  // The manifest is rewritten to fit the selection: the protocol fields are gone although the set
  // was built with pdate, and the act is reported absent although the full set has one. The number
  // is carried over unchanged.
  EXPECT_TRUE(inspected->Manifest.ProtocolFields.empty());
  EXPECT_EQ(inspected->Manifest.ActPresent, std::optional<bool>(false));
  EXPECT_EQ(inspected->Manifest.Number, spec.number);

  // The act's scan carries one: a wrapper whose original.zip is a package.
  auto wrapped = issue("act.zip", std::vector<std::string>{"act", "protocol", "act"});
  // The request is deliberately out of order and names the act twice. It must give three files,
  // Akt.pdf, protocol.pdf and protocol.pdf.sig, and be recorded in the journal as protocol, act.
  ASSERT_TRUE(wrapped) << wrapped.error().Text();
  auto entries = testing::rawZipEntries(TempDir::Read(wrapped->Path));
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries[0].name, "original.zip");
  testing::writeFile(dir / "original.zip", testing::rawZipContent(entries[0]));
  auto original = inspectPackage(dir / "original.zip");
  ASSERT_TRUE(original) << original.error().Text();
  EXPECT_EQ(original->Manifest.Files.size(), 3u);
  EXPECT_EQ(original->Manifest.ActPresent, std::optional<bool>(true));
  // The index must carry the digest of the embedded projection, since that is the original.zip a
  // recipient can check, and not the digest of the package kept in the archive.
  EXPECT_EQ(
      testing::rawZipContent(entries[2]).find(sha256::Hex(TempDir::Read(dir / "original.zip"))) != std::string::npos,
      true);
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());

  auto events = store.Events();
  ASSERT_TRUE(events);
  std::vector<std::optional<std::vector<std::string>>> issued;
  for (const Event& e : *events) {
    if (e.Kind == kEventIssuePrepared) issued.push_back(e.IssueDocuments);
  }
  EXPECT_EQ(issued.size(), 2u);
  // Searched for instead of compared by position, so the test does not depend on the order in
  // which Events returns the records.
  EXPECT_NE(std::find(issued.begin(), issued.end(), std::vector<std::string>{"protocol", "act"}), issued.end());
}

// Two archives hand sets out into one folder at once: each hand-out clears
// what killed ones left there, never the other's live projection.
TEST_F(IssuedTest, TwoHandOutsIntoOneFolder) {
  // A large signed set, so that its projection lives long enough for the
  // other archive's hand-outs to meet it.
  std::mt19937 gen(5);
  // 16 << 20 is 16 MiB. Random bytes hardly compress, so the size survives deflate, and the fixed
  // seed gives the same content on every run.
  std::string scan(16 << 20, '\0');
  for (char& c : scan) c = static_cast<char>(gen());
  PackageSpec large;
  large.number = "77";
  large.files = {{"protocol.pdf", scan, "scan", ""}, {"Akt.pdf", "%PDF act", "scan", ""}};
  testing::writePackage(dir / "large.zip", large);
  auto big = store.Import(dir / "large.zip");
  ASSERT_TRUE(big) << big.error().Text();
  testing::writeLocalSignature(dir / ("archive/packages/" + big->ID), LocalSignatureSpec{.signs = "protocol.pdf"});

  TempDir otherDir;
  Store other{otherDir / "archive", otherDir.path()};
  testing::writePackage(otherDir / "set.zip", spec);
  auto small = other.Import(otherDir / "set.zip");
  ASSERT_TRUE(small) << small.error().Text();

  // The other archive hands out its set again and again while this one
  // issues chosen documents; a hand-out that began while a projection was
  // in the folder counts as a meeting.
  int meetings = 0, otherHandOuts = 0;
  // Whether the two hand-outs overlap is a matter of timing, so rounds repeat until three meetings
  // have been counted, with twenty as the limit.
  for (int round = 0; round < 20 && meetings < 3; ++round) {
    std::atomic<bool> done = false;
    // These are shared with the running thread and hence atomic. The plain string otherError is
    // read only after join, which orders the thread's write before that read.
    std::atomic<int> met = 0, handed = 0;
    std::string otherError;
    std::thread rival([&] {
      for (int i = 0; !done; ++i) {
        // Sampled before the hand-out starts, so that a meeting means the projection was already
        // there when this hand-out could have cleared it away. The round and the counter in the
        // file name keep each target new.
        const bool live = !testing::namesStartingWith(outside.path(), ".veltrin-issue-projection-").empty();
        auto r = other.PrepareIssue(small->ID, outside / fmt::format("other-{}-{}.zip", round, i),
                                    IssueRequest{"ООО «Получатель»", "Письмо № 6"}, "Петров");
        if (!r) {
          otherError = r.error().Text();
          return;
        }
        ++handed;
        if (live) ++met;
      }
    });
    auto r = store.PrepareIssue(big->ID, outside / fmt::format("chosen-{}.zip", round),
                                IssueRequest{"ООО «Получатель»", "Письмо № 5", std::vector<std::string>{"protocol"}},
                                "Петров");
    // The thread is stopped and joined before the first assertion. A failing ASSERT returns from
    // the test, and destroying a thread that is still joinable would terminate the whole process.
    done = true;
    rival.join();
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(otherError.empty()) << otherError;
    auto entries = testing::rawZipEntries(TempDir::Read(r->Path));
    ASSERT_EQ(entries.size(), 3u);
    testing::writeFile(dir / "original.zip", testing::rawZipContent(entries[0]));
    auto original = inspectPackage(dir / "original.zip");
    // An embedded package that still inspects well shows that the rival's clearing did not take
    // the projection away while it was being wrapped.
    ASSERT_TRUE(original) << original.error().Text();
    meetings += met;
    otherHandOuts += handed;
  }
  // Without a single meeting the rounds above would pass while proving nothing, so that counts as
  // a failure; the message tells whether the rival handed out anything at all.
  EXPECT_GT(meetings, 0) << otherHandOuts << " hand-outs of the other archive, none beside a live projection";
  EXPECT_TRUE(testing::namesStartingWith(outside.path(), ".veltrin-").empty());
}

TEST_F(IssuedTest, BrokenLocalSignaturesStopTheIssue) {
  LocalSignatureSpec sig;
  json::Object lower = testing::localSignatureRecord(sig);
  // The record differs from a valid one in the thumbprint alone, whose hex letters are lower case.
  // One bad record stops the whole issue instead of being left out of it.
  lower.Set("thumbprint", "0123456789abcdef0123456789abcdef01234567");
  const std::string name = testing::writeLocalSignature(folder, sig, lower);
  auto r = issue("a.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "чтение архивного комплекта: некорректная карточка локальной подписи \"" + name + "\"");
  expectNothingLeft("a.zip");

  // Writing the same spec without an override puts a valid record back. The lines below rely on it
  // landing under the same name, so that just the signature bytes are wrong.
  testing::writeLocalSignature(folder, sig);
  testing::writeFile(folder + "/local-signatures/" + name + "/signature.sig", "changed signature bytes");
  // The default spec signs protocol.pdf, so the whole set and the protocol selection both have to
  // carry this signature and both must fail.
  for (auto kinds : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{"protocol"})}) {
    r = issue("b.zip", kinds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "чтение архивного комплекта: контрольная сумма локальной подписи \"local-signatures/" +
                                    name + "/signature.sig\" не совпадает");
    expectNothingLeft("b.zip");
  }
}

TEST_F(IssuedTest, AlteredPackageFailsEveryForm) {
  std::string bytes = TempDir::Read(folder + "/package.zip");
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  testing::writeFile(folder + "/package.zip", bytes);
  // The flag only labels the trace; it places no signature itself. The caller has to set up the
  // folder first, which is why forms(false) runs before writeLocalSignature and forms(true) after
  // it, giving four combinations.
  auto forms = [&](bool signatures) {
    for (auto kinds :
         {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{"protocol"})}) {
      SCOPED_TRACE(std::string(kinds ? "selection" : "whole") + (signatures ? " with" : " without") + " signatures");
      auto r = issue("issued.zip", kinds);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "чтение архивного комплекта: контрольная сумма архивного комплекта не совпадает");
      expectNothingLeft("issued.zip");
    }
  };
  forms(false);
  testing::writeLocalSignature(folder, LocalSignatureSpec{});
  forms(true);
}

// Issued wrappers read entry by entry from their first byte, as readers
// over a stream do (which refuse a stored entry with a data descriptor).
TEST_F(IssuedTest, WrappersReadFrontToBack) {
  const std::string sigId = testing::writeLocalSignature(folder, LocalSignatureSpec{.signs = "Akt.pdf"});
  for (auto kinds : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{"act"})}) {
    SCOPED_TRACE(kinds ? "selection" : "whole set");
    auto r = issue(kinds ? "act.zip" : "whole.zip", kinds);
    ASSERT_TRUE(r) << r.error().Text();
    const std::string bytes = TempDir::Read(r->Path);
    const auto streamed = zip::testing::streamEntries(bytes);
    ASSERT_EQ(streamed.size(), 3u);
    EXPECT_EQ(streamed[0].name, "original.zip");
    // Only a whole set can be compared with the kept package. For a selection the embedded package
    // is newly made, so its streamed content is checked against the raw entry below instead.
    if (!kinds) {
      EXPECT_EQ(streamed[0].content, TempDir::Read(folder + "/package.zip"));
    }
    EXPECT_EQ(streamed[1].name, "local-signatures/" + sigId + "/signature.sig");
    EXPECT_EQ(streamed[2].name, "local-signatures.json");
    const auto raw = testing::rawZipEntries(bytes);
    ASSERT_EQ(raw.size(), 3u);
    // With a data descriptor the sizes follow the data, so a stream reader could not tell from the
    // local header where a stored entry ends.
    for (const auto& e : raw) EXPECT_EQ(e.flags & zip::kZipFlagDataDescriptor, 0) << e.name;
    EXPECT_EQ(testing::rawZipContent(raw[0]), streamed[0].content);
  }
}

// A FIFO or a link in the package's place is refused at once: nothing waits
// for a writer that never comes.
TEST_F(IssuedTest, PackageThatIsNotAFile) {
  const std::string package = folder + "/package.zip";
  const std::string kept = dir / "kept.zip";
  // The real package is moved aside intact, so the link made later leads to perfectly valid
  // content and is refused for being a link.
  fs::rename(package, kept);
  Document protocol;
  protocol.Path = "protocol.pdf";
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    // In the first round nothing is there and remove simply returns false; in the second it clears
    // the FIFO so that the link can take the name.
    fs::remove(package);
    if (fifo) {
      ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
    } else {
      fs::create_symlink(kept, package);
    }
    auto out = files::CreateExclusive(dir / "copy", 0600);
    ASSERT_TRUE(out);
    Status read = readOriginalDocument(folder, protocol, *out);
    (void)out->Close();
    fs::remove(dir / "copy");
    ASSERT_FALSE(read);
    if (fifo) {
      EXPECT_TRUE(errors::Is(read.error(), files::ErrNotRegular)) << read.error().Text();
    } else {
      // ELOOP is what open reports when told not to follow links and the last path component is
      // one. Expecting it shows that the refusal happens at opening, before any content is
      // compared.
      EXPECT_EQ(errors::ErrnoOf(read.error()), ELOOP) << read.error().Text();
    }
    auto selected = issue("selected.zip", std::vector<std::string>{"protocol"});
    ASSERT_FALSE(selected);
    if (fifo) {
      EXPECT_EQ(selected.error().Text(), "чтение архивного комплекта: комплект должен быть обычным файлом");
    } else {
      EXPECT_EQ(errors::ErrnoOf(selected.error()), ELOOP) << selected.error().Text();
    }
    expectNothingLeft("selected.zip");
  }
}

// A hard link made by name is checked to be the file that was written.
TEST_F(IssuedTest, PublishingChecksTheFileItLinked) {
  testing::writeFile(outside / "staged", "issued bytes");
  auto staged = files::OpenRead(outside / "staged");
  ASSERT_TRUE(staged);
  // The identity is taken from the open descriptor, so it belongs to the file itself and not to
  // whatever bears the name later.
  auto written = identityOf(*staged);
  ASSERT_TRUE(written);
  (void)staged->Close();
  // Something else takes the staged name before it is published.
  testing::writeFile(outside / "other", "forged bytes");
  // rename replaces the target name, so "staged" now leads to a different file from the one
  // recorded in written.
  fs::rename(outside / "other", outside / "staged");

  auto [linkedMayExist, linked] = publishExport(outside / "staged", outside / "linked.zip", *written);
  // A link can be checked only once it exists, so the caller is told that the target may be there,
  // and the error names the target.
  EXPECT_TRUE(linkedMayExist);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "файл \"" + outside / "linked.zip" + "\" заменён во время записи");

  // Without hard links the copy reads its source by descriptor and checks it
  // before anything is created.
  exportSeams().link = [](const std::string&, const std::string& to) -> Status {
    return Fail(errors::FromErrno(EPERM, "link", to));
  };
  auto [copiedMayExist, copied] = publishExport(outside / "staged", outside / "copied.zip", *written);
  // The seams are shared state that outlives this test, so they are reset before the assertions; a
  // failing ASSERT would otherwise leave the broken link function in place for later tests.
  exportSeams() = {};
  // Here the source is checked first, so the flag is false, the error names the staged file, and
  // the target must not exist.
  EXPECT_FALSE(copiedMayExist);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Text(), "файл \"" + outside / "staged" + "\" заменён во время записи");
  EXPECT_FALSE(fs::exists(outside / "copied.zip"));
}

TEST_F(IssuedTest, NoChosenDocuments) {
  PackageSpec bare;
  bare.number = "77";
  // protocol.zip as an attachment does count as a protocol, so the set has something to issue,
  // just not the act asked for. The result must be a refusal, not an empty package.
  bare.files = {{"protocol.zip", "zip", "attachment", ""}};
  testing::writePackage(dir / "bare.zip", bare);
  auto e = store.Import(dir / "bare.zip");
  ASSERT_TRUE(e);
  auto r = store.PrepareIssue(e->ID, outside / "act.zip", IssueRequest{"a", "b", std::vector<std::string>{"act"}}, "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "чтение архивного комплекта: в комплекте нет выбранных документов для выдачи");
  expectNothingLeft("act.zip");
}

}  // namespace
}  // namespace veltrin::archive
