/*
 * Checks the archiving policy first alone and then through a real import. The policy is read from
 * JSON, validated, used to compute a retention date and asked which documents to keep;
 * ImportWithPolicy then applies it to a package and writes a reduced one with a record beside it.
 * The import tests open the stored package and entry.json again, so the digests, the kept files
 * and the manifest must agree with each other. Dates depend on the time zone when counting starts
 * from the import, so one test sets TZ for its own duration.
 */
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_policy.hpp"
#include "archive/package_inspect.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {
namespace {

using testing::PackageSpec;
using veltrin::testing::TempDir;

// The older key archiveScans sets both scan switches, and a newer key then overrides its own one:
// false with archiveActScans true gives false and true. When the older key is absent or null, both
// switches go to true whatever they held before, unlike the other fields.
TEST(Policy, ReadsOverCurrentValuesWithTheOlderScanKey) {
  struct Case {
    const char* json;
    bool startScansOff;
    bool protocolScans, actScans;
  } cases[] = {
      {R"({"archiveScans":false})", false, false, false},
      {R"({"archiveScans":false,"archiveActScans":true})", false, false, true},
      {R"({})", true, true, true},
      {R"({"archiveScans":null,"archiveProtocolScans":false})", true, false, true},
  };
  for (const Case& c : cases) {
    Policy p;
    p.RetentionAmount = 7;
    // Starting with both switches off is what makes the reset visible; from the defaults, an
    // untouched value and one set to true would look the same.
    if (c.startScansOff) p.ArchiveProtocolScans = p.ArchiveActScans = false;
    ASSERT_TRUE(json::Unmarshal(c.json, p)) << c.json;
    EXPECT_EQ(p.ArchiveProtocolScans, c.protocolScans) << c.json;
    EXPECT_EQ(p.ArchiveActScans, c.actScans) << c.json;
    EXPECT_EQ(p.RetentionAmount, 7) << c.json;  // absent keys keep their value
  }

  // An unknown key is ignored on reading. Writing uses the newer keys alone, in a fixed order, so
  // archiveScans does not come back. A number given as a string is refused, not converted.
  Policy p;
  ASSERT_TRUE(json::Unmarshal(R"({"archiveAct":false,"retentionUnit":"days","extra":1})", p));
  EXPECT_FALSE(p.ArchiveAct);
  EXPECT_EQ(p.RetentionUnit, "days");
  EXPECT_EQ(*json::Marshal(p),
            R"({"archiveProtocol":true,"archiveAct":false,"archiveProtocolScans":true,"archiveActScans":true,)"
            R"("retentionAmount":3,"retentionUnit":"days","retentionStart":"approved"})");
  EXPECT_FALSE(json::Unmarshal(R"({"retentionAmount":"3"})", p));
}

// The amount has a bound of its own, checked ahead of the resulting date: 3659635 days fails as an
// amount, while 3659634 passes that check and fails because the date leaves the calendar. The year
// limit is 9999: from 2025, 7974 years still fits and 7975 would reach 10000.
TEST(Policy, ValidatesInOrder) {
  const Moment now = *Moment::Parse("2025-06-01T10:00:00Z");
  struct Case {
    int64_t amount;
    const char* unit;
    const char* start;
    const char* error;  // nullptr: valid
  } cases[] = {
      {3, "years", "approved", nullptr},
      {0, "years", "approved", "укажите положительный целый срок хранения в пределах календаря"},
      {3659635, "days", "approved", "укажите положительный целый срок хранения в пределах календаря"},
      {3659634, "days", "approved", "дата окончания хранения выходит за пределы календаря"},
      {3, "weeks", "approved", "укажите единицу срока хранения: дни, месяцы или годы"},
      {3, "years", "imported", "укажите, от какой даты считать срок хранения"},
      {7975, "years", "archived", "дата окончания хранения выходит за пределы календаря"},
      {7974, "years", "archived", nullptr},
  };
  for (const Case& c : cases) {
    Policy p;
    p.RetentionAmount = c.amount;
    p.RetentionUnit = c.unit;
    p.RetentionStart = c.start;
    auto s = p.validateAt(now);
    if (!c.error) {
      EXPECT_TRUE(s) << c.amount << " " << c.unit;
    } else {
      ASSERT_FALSE(s) << c.amount << " " << c.unit;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(DefaultPolicy().Validate());
}

// Adding months or years keeps the day where the month has it and otherwise falls back to the
// month's last day: 31.01.2023 plus one month is 2023-02-28, but 2024-01-31 gives 2024-02-29. Days
// are counted plainly. The approval date may be written as YYYY-MM-DD or DD.MM.YYYY with blanks
// around it, but day and month need two digits. An unreadable date, or a result past 9999, yields
// no retention and no error.
TEST(Policy, RetentionDateRules) {
  struct Case {
    const char* pdate;
    int64_t amount;
    const char* unit;
    const char* until;  // "" : no automatic retention
  } cases[] = {
      {"2024-02-29", 1, "years", "2025-02-28"},
      {"2024-02-29", 12, "months", "2025-02-28"},
      {"2024-02-29", 365, "days", "2025-02-28"},
      {"31.01.2023", 1, "months", "2023-02-28"},
      {"2024-01-31", 1, "months", "2024-02-29"},
      {" 05.03.2024 ", 3, "years", "2027-03-05"},
      {"5.3.2024", 1, "years", ""},
      {"2024-3-05", 1, "years", ""},
      {"31.02.2024", 1, "years", ""},
      {"2024-12-31", 7976, "years", ""},  // beyond year 9999
  };
  for (const Case& c : cases) {
    Policy p;
    p.RetentionAmount = c.amount;
    p.RetentionUnit = c.unit;
    Entry e;
    e.ImportedAt = *Moment::Parse("2025-06-01T10:00:00Z");
    // The upper-case key is a decoy placed first. Field keys are matched by exact case, and
    // picking it up would make the results count from the year 2000.
    e.ProtocolFields = {{"PDATE", "", "", "2000-01-01"}, {"pdate", "Дата", "", c.pdate}};
    auto r = p.retention(e);
    if (std::string(c.until).empty()) {
      EXPECT_FALSE(r.has_value()) << c.pdate;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.pdate;
    EXPECT_EQ(r->Until, c.until) << c.pdate << " + " << c.amount << " " << c.unit;
    EXPECT_EQ(r->Basis, "Правило архивации от даты утверждения");
    EXPECT_EQ(r->Actor, "Veltrin Архив");
    EXPECT_EQ(r->UpdatedAt, e.ImportedAt);
  }
}

// Sets TZ for one test and restores it.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library take up the change. The environment belongs to the whole
  // process, so no other thread may be using it meanwhile.
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again, not set to an empty string.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Policy, ArchivedStartCountsFromTheLocalDay) {
  // In POSIX TZ strings the sign is reversed: the offset is what must be added to local time to
  // get UTC, so -3 lies east of Greenwich.
  LocalZone zone("MSK-3");  // three hours ahead of UTC
  Policy p;
  p.RetentionStart = "archived";
  p.RetentionAmount = 1;
  p.RetentionUnit = "days";
  Entry e;
  // 23:30 UTC is 02:30 on 1 January in this zone, and one day later is 2 January. Counting from
  // the UTC day would give 2025-01-01 and fail the check.
  e.ImportedAt = *Moment::Parse("2024-12-31T23:30:00Z");
  auto r = p.retention(e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Until, "2025-01-02");  // the local day is 1 January 2025
  EXPECT_EQ(r->Basis, "Правило архивации от даты приёма в локальный архив");
  EXPECT_EQ(r->UpdatedAt, e.ImportedAt);
}

// File names are compared without regard to case, but the kind is not: "Scan" does not count as a
// scan. The protocol and act names count at the top level and as the whole stem, so
// docs/protocol.pdf and akt.scan.pdf stay even with the matching switch off. Files under signed/
// belong to the protocol, and AKTN is taken as the act without an extension. Files outside these
// groups are kept regardless of the switches.
TEST(Policy, KeepRules) {
  struct Case {
    const char* path;
    const char* kind;
    bool protocol, act, protocolScans, actScans;
    bool kept;
  } cases[] = {
      {"Protocol.ZIP", "", false, true, true, true, false},
      {"signed/a.pdf", "", false, true, true, true, false},
      {"docs/protocol.pdf", "scan", false, false, false, false, true},
      {"akt.pdf", "scan", true, true, true, false, false},
      {"akt.pdf", "electronic", true, true, true, false, true},
      {"akt.scan.pdf", "scan", true, true, true, false, true},
      {"AKTN", "", true, false, true, true, false},
      {"protocol.pdf", "scan", true, true, false, true, false},
      {"protocol.pdf", "Scan", true, true, false, true, true},
      {"protocol.pdf", "", false, true, true, true, false},
      {"other.pdf", "scan", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    Policy p;
    p.ArchiveProtocol = c.protocol;
    p.ArchiveAct = c.act;
    p.ArchiveProtocolScans = c.protocolScans;
    p.ArchiveActScans = c.actScans;
    EXPECT_EQ(p.keepFile(Document{.Path = c.path, .Kind = c.kind}), c.kept) << c.path << " " << c.kind;
  }

  // A signature shares the fate of the file it signs: docs/a.sig stays with docs/a.pdf,
  // protocol.sig goes with protocol.zip.
  Policy p;
  p.ArchiveProtocol = false;
  std::vector<Document> files = {
      {.Path = "docs/a.pdf"},
      {.Path = "docs/a.sig", .Kind = "signature", .Signs = "docs/a.pdf"},
      {.Path = "protocol.zip"},
      {.Path = "protocol.sig", .Kind = "signature", .Signs = "protocol.zip"},
  };
  auto kept = p.selectedFiles(files);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Path, "docs/a.pdf");
  EXPECT_EQ(kept[1].Path, "docs/a.sig");
  EXPECT_EQ(DefaultPolicy().selectedFiles(files).size(), files.size());
}

// With protocol scans off, protocol.pdf drops out and takes its signature along, although that is
// not a scan itself; protocol.xml stays because it is electronic. Three of the five files remain.
PackageSpec scannedSet() {
  PackageSpec spec;
  spec.files = {
      {"akt.pdf", "act scan", "scan", ""},
      {"docs/readme.txt", "notes", "", ""},
      {"protocol.pdf", "protocol scan", "scan", ""},
      {"protocol.pdf.sig", "signature of the scan", "signature", "protocol.pdf"},
      {"protocol.xml", std::string(5000, 'p'), "electronic", ""},
  };
  spec.fields = {{"pdate", "2024-02-29"}};
  return spec;
}

// The stored bytes of every entry of a ZIP, by name.
std::map<std::string, std::string> rawEntries(const std::string& path) {
  std::map<std::string, std::string> out;
  auto zip = zip::ZipReader::Open(path);
  auto entries = zip->readDirectory();
  for (const zip::ZipEntry& e : *entries) {
    // The raw stream delivers the bytes as they lie in the ZIP, before decompression. Comparing
    // them shows that entries were copied over as they were, which comparing the unpacked content
    // could not show.
    auto stream = zip->openRaw(e);
    std::string data, buffer(4096, '\0');
    for (;;) {
      auto n = stream->read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      data.append(buffer.data(), *n);
    }
    out[e.name] = data;
  }
  return out;
}

TEST(Policy, ProjectionKeepsEntriesRawAndPassesInspection) {
  TempDir dir;
  testing::writePackage(dir / "set.zip", scannedSet());
  Policy p;
  p.ArchiveProtocolScans = false;
  Store store{dir / "archive", ""};
  auto entry = store.ImportWithPolicy(dir / "set.zip", p);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->FileCount, 3);
  ASSERT_TRUE(entry->Retention.has_value());
  // Three years, the default, from 2024-02-29 end on 28 February because 2027 has no 29th.
  EXPECT_EQ(entry->Retention->Until, "2027-02-28");

  const std::string kept = dir / ("archive/packages/" + entry->ID + "/package.zip");
  auto inspected = inspectPackage(kept);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  ASSERT_EQ(inspected->Manifest.Files.size(), 3u);
  EXPECT_EQ(inspected->Manifest.Files[0].Path, "akt.pdf");
  EXPECT_EQ(inspected->Manifest.Files[1].Path, "docs/readme.txt");
  EXPECT_EQ(inspected->Manifest.Files[2].Path, "protocol.xml");

  auto source = rawEntries(dir / "set.zip");
  auto projected = rawEntries(kept);
  // Three kept files and the manifest.
  EXPECT_EQ(projected.size(), 4u);
  for (const auto& f : inspected->Manifest.Files) EXPECT_EQ(projected.at(f.Path), source.at(f.Path)) << f.Path;

  // The record keeps both digests and the digest of the kept package.
  record rec;
  ASSERT_TRUE(readJSON(dir / ("archive/packages/" + entry->ID + "/entry.json"), rec));
  // Dropping files changes the manifest, so ManifestHash belongs to the reduced one and the digest
  // of the received manifest is kept separately in SourceManifestHash. That second digest is set
  // when the two manifests differ; the next test expects it empty.
  EXPECT_EQ(rec.ManifestHash, inspected->ManifestDigest);
  EXPECT_NE(rec.SourceManifestHash, "");
  EXPECT_EQ(rec.PackageHash, *readPackageHash(kept));

  // The manifest is the last entry, and "<" stays as it is in it.
  auto zip = zip::ZipReader::Open(kept);
  auto entries = zip->readDirectory();
  EXPECT_EQ(entries->back().name, "manifest.json");
  // A zero date keeps the time of the import out of the manifest entry.
  EXPECT_EQ(entries->back().modifiedDate, 0);
}

// Every file kept: the manifest is the one received (no source manifest
// digest), and the package is written by the archive the same way as a
// projection, every file in it.
TEST(Policy, AllSwitchesOnKeepsEveryFileWrittenAnew) {
  TempDir dir;
  testing::writePackage(dir / "set.zip", scannedSet());
  Store store{dir / "archive", ""};
  auto entry = store.ImportWithPolicy(dir / "set.zip", DefaultPolicy());
  ASSERT_TRUE(entry) << entry.error().Text();
  record rec;
  ASSERT_TRUE(readJSON(dir / ("archive/packages/" + entry->ID + "/entry.json"), rec));
  EXPECT_EQ(rec.SourceManifestHash, "");
  const std::string kept = dir / ("archive/packages/" + entry->ID + "/package.zip");
  EXPECT_EQ(rec.PackageHash, *readPackageHash(kept));
  // Nothing was dropped, so the digest in the record is that of the manifest in the source
  // package.
  EXPECT_EQ(rec.ManifestHash, inspectPackage(dir / "set.zip")->ManifestDigest);
  auto zip = zip::ZipReader::Open(kept);
  auto entries = zip->readDirectory();
  ASSERT_EQ(entries->size(), scannedSet().files.size() + 1);
  auto inspected = inspectPackage(kept);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  // The form of the ZIP is recognized on its own, so a package kept in full passes as one written
  // by the archive too.
  EXPECT_TRUE(*isProjectedZIP(*zip, *entries, inspected->Manifest));
}

// The sole file is ruled out by the policy, and an import that would keep nothing fails instead of
// storing an empty set.
TEST(Policy, KeepingNoFileRefusesTheImport) {
  TempDir dir;
  PackageSpec spec;
  spec.files = {{"protocol.zip", "zip", "", ""}};
  testing::writePackage(dir / "set.zip", spec);
  Policy p;
  p.ArchiveProtocol = false;
  Store store{dir / "archive", ""};
  auto entry = store.ImportWithPolicy(dir / "set.zip", p);
  ASSERT_FALSE(entry);
  EXPECT_EQ(
      entry.error().Text(),
      "применение правил архивации: в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации");
  // No dot-named entry may be left in the archive root after the failure.
  EXPECT_TRUE(testing::namesStartingWith(dir / "archive", ".").empty());

  // The default policy would keep the file, so the bad unit is what stops this import. Its message
  // arrives without the prefix used above for failures in applying the rules.
  p = DefaultPolicy();
  p.RetentionUnit = "weeks";
  entry = store.ImportWithPolicy(dir / "set.zip", p);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().Text(), "укажите единицу срока хранения: дни, месяцы или годы");
}

}  // namespace
}  // namespace veltrin::archive
