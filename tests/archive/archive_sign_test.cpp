#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_sign.hpp"
#include "core/context.hpp"
#include "core/fault_loop.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "core/time.hpp"
#include "core/json.hpp"
#include "zip/zip_builder.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::archive {
namespace {

using testing::LocalSignatureSpec;
using testing::PackageSpec;
using veltrin::testing::TempDir;
namespace fs = std::filesystem;

// Has the 40 hexadecimal digits that signing demands. It is in upper case, so that a lower-case
// spelling can be shown to mean the same certificate.
const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
// The scan's exact bytes. Their SHA-256 is the digest callers pass to SignExpectedScan to confirm
// which content they mean to sign.
const std::string kScan = "scan bytes of the signed protocol";
// The accepted format besides the empty one. The format is part of a signature's identity, so one
// certificate can sign the same scan once in each.
const std::string kFormat = "cades-x-long-type-1";

// A set with a protocol, a scan and the laboratory's own signature of it.
PackageSpec scanPackage() {
  PackageSpec spec;
  // The third field marks the scan and its signature, and the fourth ties "scan.pdf.sig" to
  // "scan.pdf". The protocol has no mark, which is why signing it is refused.
  spec.files = {{"protocol.pdf", "%PDF protocol", "", ""},
                {"scan.pdf", kScan, "scan", ""},
                {"scan.pdf.sig", "laboratory signature", "signature", "scan.pdf"}};
  return spec;
}

// Uses lstat, so a link would show its own mode and not that of its target. The mask drops the
// file type: 0100600 becomes 0600. If the call fails, the zeroed struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override { importSet(scanPackage()); }
  // Points id at the set just imported, so a test that imports a second set works on that one from
  // then on. A failed assertion here leaves only this helper, with id unchanged.
  void importSet(const PackageSpec& spec) {
    testing::writePackage(dir / "set.zip", spec);
    auto e = store.Import(dir / "set.zip");
    ASSERT_TRUE(e) << e.error().Text();
    id = e->ID;
  }
  std::string setFolder() const { return dir / ("archive/packages/" + id); }
  // A signer that writes "signed:" and the scan copy's bytes.
  Signer signer() {
    // Holds the fixture's this pointer, so the signer must not outlive the test. It reads the file
    // it is given, so the signature's bytes also prove which content was handed over.
    return [this](const std::string& scan, const std::string& out) -> Status {
      ++calls;
      testing::writeFile(out, "signed:" + TempDir::Read(scan));
      return {};
    };
  }
  // The local signatures that List gives for the set.
  std::vector<Document> localDocuments() {
    auto sets = store.List();
    EXPECT_TRUE(sets) << sets.error().Text();
    std::vector<Document> out;
    // If listing failed, the test is already marked failed; the empty list keeps the loop from
    // dereferencing a missing result.
    for (const Entry& e : sets ? *sets : std::vector<Entry>{}) {
      if (e.ID != id) continue;
      for (const Document& d : e.Documents) {
        if (d.Local) out.push_back(d);
      }
    }
    return out;
  }
  // Looks for the temporary names used during signing and checking. Neither may remain once a call
  // has returned, whether it succeeded or not.
  bool transientLeft() {
    return !testing::namesStartingWith(setFolder(), ".crypto-").empty() ||
           !testing::namesStartingWith(setFolder(), ".signature-").empty();
  }

  // Must stay above store, whose initializer uses dir: members are initialized in the order they
  // are declared and destroyed in reverse.
  TempDir dir;
  Store store{dir / "archive", ""};
  std::string id;
  // Counts the runs of every signer made by signer() in one test. A forked child would raise only
  // its own copy, so the test with two processes counts in a file instead.
  int calls = 0;
};

TEST_F(SignTest, SignsOnceLaidOutAsStoredAndListed) {
  // The record is compared byte for byte below, so the signing must not take its time from the
  // real clock.
  ScopedClock clock(*Moment::Parse("2026-03-01T10:00:00Z"));
  auto first = store.SignExpectedScan(id, "scan.pdf", sha256::Hex(kScan), kThumbprint, "Иванов И. И.", "", signer());
  ASSERT_TRUE(first.Err) << first.Err.error().Text();
  EXPECT_TRUE(first.Created);
  EXPECT_EQ(calls, 1);

  // The same layout and bytes as a local signature the store already reads.
  LocalSignatureSpec spec{.signs = "scan.pdf", .bytes = "signed:" + kScan};
  // The fields left out of spec take its defaults, which have to agree with the thumbprint, name
  // and time of the signing above for the id and the record to match.
  const std::string folder = setFolder() + "/local-signatures/" + testing::localSignatureId(spec);
  EXPECT_EQ(first.Signature->Path, "local-signatures/" + testing::localSignatureId(spec) + "/signature.sig");
  EXPECT_EQ(TempDir::Read(folder + "/record.json"),
            json::Encode(json::Value(testing::localSignatureRecord(spec)), {.trailingNewline = true}));
  EXPECT_EQ(TempDir::Read(folder + "/signature.sig"), spec.bytes);
  // Folders are open to their owner alone (0700), and so are the files in them (0600).
  EXPECT_EQ(modeOf(setFolder() + "/local-signatures"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/signature.sig"), 0600u);
  EXPECT_EQ(modeOf(folder + "/record.json"), 0600u);
  EXPECT_FALSE(transientLeft());

  // Again, and with the thumbprint in lower case between blanks: the same
  // signature, without the signer.
  for (const std::string& thumbprint : {kThumbprint, std::string(" 0123456789abcdef0123456789abcdef01234567\t")}) {
    // Another actor is passed on purpose: the existing signature comes back with the name of
    // whoever signed first, and nothing is rewritten.
    auto again = store.SignExpectedScan(id, "scan.pdf", sha256::Hex(kScan), thumbprint, "Петров", "", signer());
    ASSERT_TRUE(again.Err) << again.Err.error().Text();
    EXPECT_FALSE(again.Created);
    EXPECT_EQ(again.Signature->Path, first.Signature->Path);
    EXPECT_EQ(again.Signature->SignedBy, "Иванов И. И.");
  }
  EXPECT_EQ(calls, 1);

  // The other format is another signature.
  auto enhanced = store.SignScan(id, "scan.pdf", kThumbprint, "Иванов И. И.", kFormat, signer());
  ASSERT_TRUE(enhanced) << enhanced.error().Text();
  EXPECT_EQ(enhanced->Format, kFormat);
  EXPECT_EQ(calls, 2);

  // Listed after the set's own documents, in folder-name order, and counted.
  auto listed = store.List();
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  const Entry& e = listed->front();
  // Three files of the set and two local signatures. Index 2 is thus the last of the set's own
  // documents, and 3 and 4 are the local ones.
  EXPECT_EQ(e.FileCount, 5);
  ASSERT_EQ(e.Documents.size(), 5u);
  EXPECT_FALSE(e.Documents[2].Local);
  std::vector<std::string> localPaths = {e.Documents[3].Path, e.Documents[4].Path};
  // The folder names are computed ids, so the test checks that the two are sorted without fixing
  // which comes first.
  EXPECT_TRUE(std::is_sorted(localPaths.begin(), localPaths.end()));
  EXPECT_TRUE(e.Documents[3].Local && e.Documents[4].Local);
  EXPECT_EQ(store.Get(id)->Documents.size(), 5u);

  // A damaged record fails the listing instead of being skipped.
  testing::writeFile(folder + "/record.json", "{}");
  EXPECT_EQ(store.List().error().Text(),
            "некорректная карточка локальной подписи \"" + testing::localSignatureId(spec) + "\"");
  EXPECT_FALSE(store.Get(id));
}

// A set an earlier version kept with bytes after its files' deflate streams
// is signed from what the streams hold.
TEST_F(SignTest, ASetKeptWithBytesAfterItsDeflateStreamsIsSigned) {
  const PackageSpec spec = scanPackage();
  zip::testing::ZipBuilder legacy;
  for (const auto& f : spec.files) {
    auto& e = legacy.add(f.path, f.content, zip::kZipDeflated);
    // The extra bytes go inside the entry, and the compressed size is raised to cover them. The
    // archive's sizes therefore agree, and only the end of the deflate stream tells where the
    // file's data stops.
    e.stored += "trailing bytes";
    e.compressedSize = e.stored.size();
  }
  legacy.add("manifest.json", json::Encode(json::Value(fakes::packageManifest(spec))), zip::kZipDeflated);
  testing::keptByAnEarlierVersion(store, id, legacy.build());

  std::string signedBytes;
  // The digest passed is that of the plain scan, so the check against the stored file must also
  // ignore the trailing bytes.
  auto made = store.SignExpectedScan(id, "scan.pdf", sha256::Hex(kScan), kThumbprint, "Иванов И. И.", "",
                                     [&](const std::string& scan, const std::string& out) -> Status {
                                       // Keeps what the signer was given, because the copy need
                                       // not exist after the call.
                                       signedBytes = TempDir::Read(scan);
                                       testing::writeFile(out, "signed:" + signedBytes);
                                       return {};
                                     });
  ASSERT_TRUE(made.Err) << made.Err.error().Text();
  EXPECT_EQ(signedBytes, kScan);
}

TEST_F(SignTest, ExistingSignatureIsReturnedWithItsReadFailure) {
  auto first = store.SignScan(id, "scan.pdf", kThumbprint, "a", "", signer());
  ASSERT_TRUE(first);
  // Changes the signature but not its record, so the checksum in the record no longer fits.
  testing::writeFile(setFolder() + "/" + first->Path, "changed");
  // Both parts of the result are filled here: Err tells why the signature cannot be read, and
  // Signature tells which one it is. The damaged signature is not replaced by a new one, so the
  // signer is not called again.
  auto again = store.SignExpectedScan(id, "scan.pdf", sha256::Hex(kScan), kThumbprint, "a", "", signer());
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Err.error().Text(), "контрольная сумма локальной подписи \"" + first->Path + "\" не совпадает");
  ASSERT_TRUE(again.Signature);
  EXPECT_EQ(again.Signature->Path, first->Path);
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(calls, 1);
}

TEST_F(SignTest, SignerOutputThatIsNoSignature) {
  const std::string notASignature = "подпись должна быть обычным непустым файлом размером не более 16 МиБ";
  struct Case {
    const char* name;
    std::function<Status(const std::string& out)> write;
    // Left empty where the full text is not fixed. The check then looks for the prefix and for
    // ErrNotExist instead.
    std::string error;
  } cases[] = {
      {"empty",
       [](const std::string& out) {
         testing::writeFile(out, "");
         return Status();
       },
       "чтение подписи из криптопровайдера: " + notASignature},
      {"16 MiB + 1",
       [](const std::string& out) {
         testing::writeFile(out, "");
         // Extends the empty file to 16,777,217 bytes, one above the limit, without writing that
         // much data.
         EXPECT_EQ(::truncate(out.c_str(), (16 << 20) + 1), 0);
         return Status();
       },
       "чтение подписи из криптопровайдера: " + notASignature},
      {"a link",
       [this](const std::string& out) {
         // The target is a regular file with content, so it is the link itself that gets refused
         // and not what it leads to.
         fs::create_symlink(dir / "set.zip", out);
         return Status();
       },
       "чтение подписи из криптопровайдера: " + notASignature},
      {"a folder",
       [](const std::string& out) {
         fs::create_directory(out);
         return Status();
       },
       "чтение подписи из криптопровайдера: " + notASignature},
      {"no file", [](const std::string&) { return Status(); }, ""},
      {"the signer's error", [](const std::string&) -> Status { return Fail("cryptcp: ошибка 0x8010006E"); },
       "cryptcp: ошибка 0x8010006E"},
  };
  for (const Case& c : cases) {
    auto got = store.SignScan(id, "scan.pdf", kThumbprint, "a", "",
                              [&](const std::string&, const std::string& out) { return c.write(out); });
    ASSERT_FALSE(got) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(got.error().Text().starts_with("чтение подписи из криптопровайдера: ")) << got.error().Text();
      EXPECT_TRUE(errors::Is(got.error(), errors::ErrNotExist));
    } else {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
    // Matters for the next case too: a signature left behind would be returned as the existing
    // one, and the next writer would never run.
    EXPECT_TRUE(localDocuments().empty()) << c.name;
    EXPECT_FALSE(transientLeft()) << c.name;
  }
}

TEST_F(SignTest, Refusals) {
  // Gives an empty string on success, so a request that is wrongly accepted fails the comparison
  // with the expected text.
  auto sign = [&](std::string_view path, std::string_view thumbprint = kThumbprint, std::string_view actor = "a",
                  std::string_view format = "") {
    auto r = store.SignScan(id, path, thumbprint, actor, format, signer());
    return r ? std::string() : r.error().Text();
  };
  EXPECT_EQ(sign("scan.pdf", "0123"), "отпечаток сертификата должен состоять из 40 шестнадцатеричных символов");
  EXPECT_EQ(sign("scan.pdf", kThumbprint, ""), "не удалось определить сотрудника для подписания");
  EXPECT_EQ(sign("scan.pdf", kThumbprint, std::string(501, 'a')), "не удалось определить сотрудника для подписания");
  // 0x7F is the DEL control character, which a name may not contain even at the end.
  EXPECT_EQ(sign("scan.pdf", kThumbprint, "a\x7f"), "не удалось определить сотрудника для подписания");
  EXPECT_EQ(sign("scan.pdf", kThumbprint, "a", "cades-bes"), "неподдерживаемый формат локальной подписи");
  EXPECT_EQ(sign("protocol.pdf"), "подписывать можно только скан из архивного комплекта");
  // Paths are matched exactly: a different letter case does not find the scan.
  EXPECT_EQ(sign("SCAN.pdf"), "подписывать можно только скан из архивного комплекта");
  // All the refusals above must come before the signer runs, since a real one would use the
  // employee's key.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(localDocuments().empty());

  // The expected digest: refused at once when malformed, even while the set
  // is locked elsewhere; compared in either letter case.
  {
    // The lock lives only in this block, because the signings after it need the same set.
    auto held = store.LockEntry(id);
    ASSERT_TRUE(held);
    auto bad = store.SignExpectedScan(id, "scan.pdf", "abc", kThumbprint, "a", "", signer());
    EXPECT_EQ(bad.Err.error().Text(), "не удалось подтвердить контрольную сумму архивного скана");
  }
  // The digest is well formed but belongs to other bytes, so it is refused after comparison with
  // the stored scan and gets its own text.
  auto changed = store.SignExpectedScan(id, "scan.pdf", sha256::Hex("other"), kThumbprint, "a", "", signer());
  EXPECT_EQ(changed.Err.error().Text(), "скан изменился после подтверждения массового подписания");
  auto upper =
      store.SignExpectedScan(id, "scan.pdf", testing::upper(sha256::Hex(kScan)), kThumbprint, "a", "", signer());
  ASSERT_TRUE(upper.Err) << upper.Err.error().Text();
  EXPECT_TRUE(upper.Created);

  // No set is stored under this id, and the caller can recognise that by ErrNotExist without
  // comparing texts.
  auto gone = store.SignScan(std::string(64, 'f'), "scan.pdf", kThumbprint, "a", "", signer());
  EXPECT_TRUE(errors::Is(gone.error(), errors::ErrNotExist)) << gone.error().Text();
}

TEST_F(SignTest, SignaturePathTakenByAFileOfTheSet) {
  // The id follows from the path, thumbprint and format alone, so the place of a future signature
  // is known before anything is signed.
  const std::string sigId = localSignatureID("scan.pdf", kThumbprint, "");
  PackageSpec spec = scanPackage();
  // The set is imported beside the one from SetUp under its own number, and importSet turns id to
  // it.
  spec.number = "13";
  // An ordinary file of the set sits exactly where the signature would go. Signing must refuse
  // before the signer runs, as otherwise one path would name two documents.
  spec.files.push_back({"local-signatures/" + sigId + "/signature.sig", "x", "", ""});
  importSet(spec);
  auto r = store.SignScan(id, "scan.pdf", kThumbprint, "a", "", signer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "путь локальной подписи занят в исходном комплекте");
  EXPECT_EQ(calls, 0);
}

TEST_F(SignTest, DestroyedSet) {
  // Taken once, so that the retention date and the destruction date are counted from the same day
  // even if midnight passes during the test.
  const Moment now = Moment::Now().Local();
  // The period ended yesterday, which allows the set to be destroyed today.
  ASSERT_TRUE(store.SetRetention(id, {now.Day().AddDays(-1).Format(), "Приказ"}, "a", now));
  ASSERT_TRUE(store.Destroy(id, {"А-1", now.Day().Format(), "Истёк срок", "12"}, "a", now));
  auto r = store.SignScan(id, "scan.pdf", kThumbprint, "a", "", signer());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrDestroyed)) << r.error().Text();
  // The checker is null because a destroyed set must be refused before there is anything to check.
  EXPECT_TRUE(errors::Is(store.CheckSignature(id, "scan.pdf", "scan.pdf.sig", nullptr).error(), ErrDestroyed));
}

TEST_F(SignTest, AtTheLimitAnExistingOneIsReturnedAndANewOneRefused) {
  // Writes the signatures straight into the folder up to the limit, each with its own thumbprint:
  // 7 becomes 39 zeros and a 7. kThumbprint is far larger than these numbers, so it is not among
  // them.
  for (size_t i = 0; i < kMaxLocalSignatures; ++i) {
    LocalSignatureSpec s{.signs = "scan.pdf", .thumbprint = fmt::format("{:040X}", i)};
    testing::writeLocalSignature(setFolder(), s);
  }
  // The search for an existing signature has to come before the limit is applied, or a full set
  // could no longer return the signatures it holds.
  auto existing = store.SignScan(id, "scan.pdf", fmt::format("{:040X}", 7), "a", "", signer());
  ASSERT_TRUE(existing) << existing.error().Text();
  auto fresh = store.SignScan(id, "scan.pdf", kThumbprint, "a", "", signer());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Text(), "достигнуто предельное число локальных подписей комплекта");
  EXPECT_EQ(calls, 0);
}

TEST_F(SignTest, TwoProcessesSignOneScanOnce) {
  const std::string counter = dir / "calls";
  // Runs in a forked process, where a failed expectation would not reach the parent's test result.
  // The exit code carries the outcome instead: 0 for an existing signature, 1 for a new one, 2 for
  // an error.
  auto child = [&]() -> int {
    Signer counting = [&](const std::string& scan, const std::string& out) -> Status {
      // Both processes add to one file. O_APPEND puts each byte at the end, so two signer runs
      // would leave "xx".
      int fd = ::open(counter.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      (void)::write(fd, "x", 1);
      ::close(fd);
      testing::writeFile(out, "signed:" + TempDir::Read(scan));
      return {};
    };
    auto r = store.SignExpectedScan(id, "scan.pdf", sha256::Hex(kScan), kThumbprint, "a", "", counting);
    if (!r.Err) return 2;
    return r.Created ? 1 : 0;
  };
  // Empties the output buffers before forking, so that the children do not inherit pending text
  // and print it a second time.
  std::fflush(nullptr);
  pid_t pids[2];
  for (pid_t& pid : pids) {
    pid = ::fork();
    // _exit ends the child without running destructors or exit handlers. A normal return would
    // carry on with the test and clean up the folder that the parent still uses.
    if (pid == 0) ::_exit(child());
  }
  int created = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "one of two signings at once"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2);
    // Adds up the exit codes: one process must create the signature (1) and the other find it (0).
    // Two creations would give 2.
    created += WEXITSTATUS(status);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(TempDir::Read(counter), "x");
  EXPECT_EQ(localDocuments().size(), 1u);
}

TEST_F(SignTest, ASigningToolDoesNotInheritTheSetLock) {
  // The tool leaves a process behind that outlives the signing.
  pid_t tool = -1;
  auto r = store.SignScan(id, "scan.pdf", kThumbprint, "a", "", [&](const std::string&, const std::string& out) {
    std::fflush(nullptr);
    // Forks while the signing is under way, which is when the set is locked. The child becomes
    // "sleep 30", and the parent goes on to write the signature.
    tool = ::fork();
    if (tool == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    testing::writeFile(out, "signature");
    return Status();
  });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_GT(tool, 0);
  // Five seconds is well below the tool's 30, so a lock kept open by the sleeping process would
  // show up as a timeout here.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto lock = store.LockEntry(ctx, id);
  EXPECT_TRUE(lock) << lock.error().Text();
  ::kill(tool, SIGKILL);
  ::waitpid(tool, nullptr, 0);
  cancel();
}

TEST_F(SignTest, EveryFaultLeavesTheWholeSignatureOrNone) {
  // The first function builds a fresh archive, so no run sees what an earlier one left. The second
  // is the signing under test and reports whether it succeeded, and the third checks the state
  // afterwards.
  veltrin::testing::StepThroughFaults(
      [&] {
        fs::remove_all(dir / "archive");
        importSet(scanPackage());
      },
      [&] { return bool(store.SignScan(id, "scan.pdf", kThumbprint, "a", kFormat, signer())); },
      [&](const veltrin::testing::FaultRun& run) {
        auto local = localDocuments();
        ASSERT_LE(local.size(), 1u);
        // A run that failed may still have put its signature in place before the fault, so none or
        // one is accepted then. A run that reported success must have exactly one.
        if (run.succeeded) {
          ASSERT_EQ(local.size(), 1u);
        }
        if (local.size() == 1) {
          // A signature that is listed must also be readable in full; one with missing or partial
          // bytes counts as neither whole nor absent.
          EXPECT_TRUE(readLocalSignature(setFolder(), local.front(), nullptr));
        }
        // What a crash leaves behind never stops the next signing, and the
        // next use of the set's working folder removes it.
        auto again = store.SignScan(id, "scan.pdf", kThumbprint, "a", kFormat, signer());
        ASSERT_TRUE(again) << again.error().Text();
        // Run before the search for leftovers because the signing above may merely return the
        // existing signature, while a check copies the files out for the checker.
        EXPECT_TRUE(
            store.CheckSignature(id, "scan.pdf", again->Path,
                                 [](const std::string&, const std::string&, const Document&) { return Status(); }));
        EXPECT_TRUE(testing::namesStartingWith(setFolder(), ".crypto-").empty());
      });
}

class CheckTest : public SignTest {
 protected:
  // The base set-up has to come first, since it imports the set that is signed here. The scan then
  // has two signatures: the laboratory's from the set and a local one with a format.
  void SetUp() override {
    SignTest::SetUp();
    auto s = store.SignScan(id, "scan.pdf", kThumbprint, "a", kFormat, signer());
    ASSERT_TRUE(s) << s.error().Text();
    local = *s;
  }
  Document local;
};

TEST_F(CheckTest, CopiesOfTheStoredBytesReachTheChecker) {
  for (const std::string& signature : {std::string("scan.pdf.sig"), local.Path}) {
    int checked = 0;
    auto r = store.CheckSignature(id, "scan.pdf", signature,
                                  [&](const std::string& doc, const std::string& sig, const Document& d) -> Status {
                                    ++checked;
                                    EXPECT_EQ(TempDir::Read(doc), kScan);
                                    EXPECT_EQ(d.Path, signature);
                                    EXPECT_EQ(TempDir::Read(sig), d.Local ? "signed:" + kScan : "laboratory signature");
                                    EXPECT_EQ(modeOf(doc), 0600u);
                                    EXPECT_EQ(d.Format, d.Local ? kFormat : "");
                                    // Fails on purpose: the checker's own text must reach the
                                    // caller unchanged, and the copies must be removed after a
                                    // failed check as well.
                                    return Fail("подпись недействительна");
                                  });
    EXPECT_EQ(checked, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "подпись недействительна");
  }
  EXPECT_FALSE(transientLeft());
}

TEST_F(CheckTest, RefusedBeforeTheChecker) {
  int checked = 0;
  Checker checker = [&](const std::string&, const std::string&, const Document&) -> Status {
    ++checked;
    return {};
  };
  // Covers a document that neither signature belongs to, a file that is no signature, a signature
  // that does not exist, and a signature offered as its own document. All give the same text, so a
  // missing signature is not reported differently from an unrelated one.
  for (auto [document, signature] : std::vector<std::pair<std::string, std::string>>{{"protocol.pdf", "scan.pdf.sig"},
                                                                                     {"protocol.pdf", local.Path},
                                                                                     {"scan.pdf", "protocol.pdf"},
                                                                                     {"scan.pdf", "missing.sig"},
                                                                                     {local.Path, local.Path}}) {
    auto r = store.CheckSignature(id, document, signature, checker);
    ASSERT_FALSE(r) << document << " " << signature;
    EXPECT_EQ(r.error().Text(), "отсоединённая подпись не связана с указанным документом");
  }
  // The pair is now a valid one, but the stored bytes no longer match their record. The checksum
  // is compared first, so the checker never gets altered bytes.
  testing::writeFile(setFolder() + "/" + local.Path, "changed");
  auto r = store.CheckSignature(id, "scan.pdf", local.Path, checker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "контрольная сумма локальной подписи \"" + local.Path + "\" не совпадает");
  // One counter serves all six calls, so zero here proves that none of them reached the checker.
  EXPECT_EQ(checked, 0);
  EXPECT_FALSE(transientLeft());
}

}  // namespace
}  // namespace veltrin::archive
