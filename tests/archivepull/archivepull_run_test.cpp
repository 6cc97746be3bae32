/*
 * Runs whole pulls against a fake archive server and a real store on disk, and checks three things
 * together: the counts and problems returned, the requests that went out, and what the store holds
 * afterwards. A run opens with a heartbeat, reads the register page by page, and for each row
 * skips, fetches or reports it, acknowledging what is held; "complete" follows when there were no
 * problems. Many tests run twice on the same store and server, since the second run shows what the
 * first one settled. The server's log and the progress list grow across runs, so they are cleared
 * in between where they are compared. The last part tests checkIdentity on ZIPs built in memory.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/archive_import.hpp"
#include "archive/archive_issue.hpp"
#include "archive/package_inspect.hpp"
#include "archivepull/archivepull_run.hpp"
#include "archivepull/pull_fixture.hpp"
#include "core/files_fault.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_reader.hpp"
#include "zip/zip_writer.hpp"
#include "fakes/eventually.hpp"

namespace veltrin::archivepull {
namespace {

using fakes::ArchiveServer;
using fakes::PackageSpec;
using testing::PullTest;
using testing::set;
namespace fs = std::filesystem;

const std::string kMissingZIP = "локальный ZIP ранее принятого комплекта отсутствует или недоступен";

// A failed listing is recorded as a test failure and counted as 0, so the caller goes on without
// touching an absent list.
size_t liveSets(const archive::Store& store) {
  auto list = store.List();
  EXPECT_TRUE(list) << list.error().Text();
  return list ? list->size() : 0;
}

// Six rows over two pages cover the outcomes of a row. Seen is 6, with 1 imported (row 1), 3
// skipped (2, 3 and 4) and 2 failed (5 and 6), so the three outcomes add up to the rows seen.
TEST_F(PullTest, TwoPagesEndToEnd) {
  hold(2);
  hold(3);
  destroy(4);
  const std::string six = hold(6);
  // Removing just the package leaves the record in place: set 6 still counts as held, so it is
  // reported as a problem and not quietly fetched again.
  fs::remove(store.Root + "/packages/" + six + "/package.zip");

  server.AddSet(set(1));        // new: imported and acknowledged
  server.AddSet(set(2, 1, 0));  // held, not acknowledged: skipped, then acknowledged
  server.AddSet(set(3, 1, 1));  // held and acknowledged: skipped
  server.AddSet(set(4));        // destroyed here: skipped, never fetched
  server.AddUnavailable({.id = 5, .version = 1, .reason = "not_archived"});
  server.AddSet(set(6, 1, 1));  // its ZIP is gone here
  // With three rows to a page, the first request returns rows 1 to 3 and the second, asking after
  // 3, returns the other three.
  server.SetPageSize(3);

  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Seen, 6);
  EXPECT_EQ(result.Imported, 1);
  EXPECT_EQ(result.Skipped, 3);
  EXPECT_EQ(result.Failed, 2);
  EXPECT_EQ(result.Problems, (std::vector<Problem>{{5, 1, "5", "протокол ожидает публикации в серверном архиве"},
                                                   {6, 1, "6", kMissingZIP}}));
  // The live sets are 1, 2, 3 and 6. Set 4 was destroyed, and set 6 still has its record.
  EXPECT_EQ(liveSets(store), 4u);
  EXPECT_EQ(server.AcknowledgedVersion(1), 1);
  EXPECT_EQ(server.AcknowledgedVersion(2), 1);

  // What went over the wire, byte for byte: no "complete" after problems.
  std::vector<std::string> bodies;
  for (const auto& r : server.Log()) bodies.push_back(r.body);
  // Row 1 is the only download. Row 2 needs just its acknowledgement, rows 3 and 4 cause no
  // request at all, and neither do the failed rows 5 and 6.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"action":"heartbeat","deviceV":1,"computerName":"A\u0026B"})",
                        R"({"action":"list","after":0})",
                        R"({"action":"download","id":1,"version":1})",
                        R"({"action":"ack","id":1,"version":1})",
                        R"({"action":"ack","id":2,"version":1})",
                        R"({"action":"list","after":3})",
                    }));
  const auto log = server.Log();
  EXPECT_EQ(log[1].Header("X-Veltrin-Archive-Total"), "1");
  EXPECT_EQ(log[5].Header("X-Veltrin-Archive-Total"), std::nullopt);
  for (const auto& r : log) EXPECT_EQ(r.Header("Content-Type"), "application/json");

  // A row that is acknowledged reports "acknowledging" and then "processing"; any other row here
  // reports "processing" once. Each page adds "listing" and a "processing" that marks its start.
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "listing", "processing",  //
                                                "acknowledging", "processing",         // 1
                                                "acknowledging", "processing",         // 2
                                                "processing",                          // 3
                                                "listing", "processing",               //
                                                "processing",                          // 5 (unavailable first)
                                                "processing",                          // 4
                                                "processing"}));                       // 6
  const Progress& last = progress.back();
  EXPECT_EQ(last.Processed, 6);
  EXPECT_EQ(last.Total, 6);
  // The rows left on the page are reported as a substitute for the total, so they are absent while
  // the total is known.
  EXPECT_EQ(last.PageRemaining, std::nullopt);

  // A second run fetches nothing and acknowledges nothing.
  server.ClearLog();
  // The fixture appends to this list on each report, so the first run's entries would otherwise
  // mix with the second's.
  progress.clear();
  auto [again, err2] = run();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(again.Imported, 0);
  // Set 1 has joined 2, 3 and 4 as held. The failures of 5 and 6 repeat, which again keeps
  // "complete" from being sent.
  EXPECT_EQ(again.Skipped, 4);
  EXPECT_EQ(again.Failed, 2);
  EXPECT_EQ(server.Actions(), (std::vector<std::string>{"heartbeat", "list", "list"}));
}

// Every file, folder and link under `folder`, with what it holds: the
// bytes of a set folder as a person would find them.
std::map<std::string, std::string> folderBytes(const std::string& folder, const std::string& under = "") {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string rel = under + e.path().filename().string();
    // symlink_status does not follow links. A link to nowhere or to itself is thus recorded by its
    // target text instead of failing or looping.
    switch (fs::symlink_status(e.path()).type()) {
      case fs::file_type::symlink: out[rel] = "link " + fs::read_symlink(e.path()).string(); break;
      case fs::file_type::directory:
        out[rel] = "folder";
        // The recursive call prefixes each key with this folder's path, so the merged keys cannot
        // collide with those already there.
        out.merge(folderBytes(e.path().string(), rel + "/"));
        break;
      default: out[rel] = "file " + veltrin::testing::TempDir::Read(e.path().string()); break;
    }
  }
  return out;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A damaged record stops only its own set: whatever the damage, the others
// are archived, the damaged set is neither fetched again nor acknowledged,
// each is one problem naming its folder, its folder keeps its bytes, and
// once it is put back the next run acknowledges it and completes.
TEST_F(PullTest, ADamagedRecordStopsOnlyItsOwnSet) {
  // apply gets the path of the set's entry.json, the bytes it held before the damage, and the
  // record of set 1, which is intact but belongs to another set.
  struct Damage {
    const char* name;
    std::function<void(const std::string& entry, const std::string& kept, const std::string& other)> apply;
  };
  std::vector<Damage> damages = {
      {"missing", [](const std::string& e, auto&, auto&) { fs::remove(e); }},
      {"empty", [](const std::string& e, auto&, auto&) { writeBytes(e, ""); }},
      {"not JSON", [](const std::string& e, auto&, auto&) { writeBytes(e, "{\"id\":"); }},
      {"cut short",
       [](const std::string& e, const std::string& kept, auto&) { writeBytes(e, kept.substr(0, kept.size() / 2)); }},
      {"no set's fields", [](const std::string& e, auto&, auto&) { writeBytes(e, "{}\n"); }},
      {"another set's record", [](const std::string& e, auto&, const std::string& other) { writeBytes(e, other); }},
      {"a count that disagrees",
       [](const std::string& e, const std::string& kept, auto&) {
         std::string changed = kept;
         const size_t at = changed.find("\"fileCount\":");
         ASSERT_NE(at, std::string::npos);
         // The key with its quotes and colon is 12 characters long, so the 9 lands in front of the
         // old number: a count of 3 becomes 93. The JSON stays readable and merely disagrees with
         // the documents.
         changed.insert(at + 12, "9");
         writeBytes(e, changed);
       }},
      {"a folder in its place",
       [](const std::string& e, auto&, auto&) {
         fs::remove(e);
         fs::create_directory(e);
       }},
      {"a link to nowhere",
       [](const std::string& e, auto&, auto&) {
         fs::remove(e);
         fs::create_symlink("nowhere.json", e);
       }},
      {"a link to itself",
       [](const std::string& e, auto&, auto&) {
         fs::remove(e);
         // The target is relative and is resolved in the link's own folder, so the link leads back
         // to itself and opening it fails.
         fs::create_symlink("entry.json", e);
       }},
  };
  // Root reads a file whatever its permission bits say, so under root this row would leave the
  // record readable and test nothing.
  if (::geteuid() != 0) {
    damages.push_back({"unreadable", [](const std::string& e, auto&, auto&) { fs::permissions(e, fs::perms::none); }});
  }

  // One row per damage: sets archived beside it, damaged sets named, fetched
  // again (the one held by number only, to learn where it belongs),
  // acknowledged, whether their folders kept their bytes, and whether the
  // run after they were put back settled them.
  std::vector<std::string> table;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Each damage starts from an empty store and a fresh server, so acknowledgements and request
    // counts of one row do not leak into the next.
    fs::remove_all(store.Root);
    ArchiveServer lab{ca};
    auto runLab = [&] {
      Connection c = connection();
      // connection() points at the fixture's own server, so the address has to be replaced with
      // that of this round's server.
      c.Server = lab.Address();
      return runConnected(Context::Background(), http, c, store, std::chrono::minutes(5), seams());
    };
    // Without a source id the set is held under its number and version, so its register row, which
    // carries an id, cannot be matched to it before the package has been fetched.
    const PackageSpec noSource{.number = "П-9", .version = 2};
    const std::string one = hold(1);
    // Held and on the register (by its id, and by its number alone), and
    // held but no longer on it.
    const std::string two = hold(2);
    const std::string six = hold(6);
    const std::string nineZip = dir / "nine.zip";
    fakes::writePackage(nineZip, noSource);
    auto nineEntry = store.Import(nineZip);
    ASSERT_TRUE(nineEntry) << nineEntry.error().Text();
    const std::string nine = nineEntry->ID;
    lab.AddSet(set(1, 1, 1));
    lab.AddSet(set(2));
    lab.AddSet(set(4));
    lab.AddSet(ArchiveServer::Set(9, 2, noSource));
    lab.AddSet(set(5));
    lab.SetPageSize(2);

    const std::string packages = store.Root + "/packages/";
    const std::string other = veltrin::testing::TempDir::Read(packages + one + "/entry.json");
    // Maps each damaged folder to the register id its problem must carry. Set 6 is not on this
    // server's register, so its problem comes with 0.
    const std::map<std::string, int64_t> damaged = {{two, 2}, {six, 0}, {nine, 9}};
    std::map<std::string, std::string> kept;
    for (const auto& [id, row] : damaged) {
      const std::string entry = packages + id + "/entry.json";
      // The good bytes are read before the damage is done; they are needed for the damage itself
      // and for putting the record back later.
      kept[id] = veltrin::testing::TempDir::Read(entry);
      damage.apply(entry, kept[id], other);
    }
    std::map<std::string, std::map<std::string, std::string>> bytes;
    // Taken after the damage and before the run, so the later comparison proves that the run
    // neither repaired nor removed what it found.
    for (const auto& [id, row] : damaged) bytes[id] = folderBytes(packages + id);

    auto [result, err] = runLab();
    ASSERT_TRUE(err) << err.error().Text();
    // The register has five rows: 1, 2, 4, 5 and 9. The outcomes add up to 6, because the damaged
    // set 6 is a failure without a row.
    EXPECT_EQ(result.Seen, 5);
    EXPECT_EQ(result.Imported, 2);  // 4 and 5
    EXPECT_EQ(result.Skipped, 1);   // 1
    EXPECT_EQ(result.Failed, 3);
    std::map<std::string, int64_t> named;  // folder named by a problem → the row it came with
    for (const Problem& p : result.Problems) {
      for (const auto& [id, row] : damaged) {
        // The message quotes the full path of the folder, so a person can find it. A damaged set
        // without such a message stays out of the map, and the comparison below fails.
        if (p.Message.find("комплект в папке \"" + packages + id + "\" повреждён") != std::string::npos) {
          named[id] = p.ID;
        }
      }
    }
    EXPECT_EQ(named, damaged);
    std::set<std::string> reported;
    for (const DamagedRecord& d : result.Damaged) reported.insert(d.ID);
    EXPECT_EQ(reported, (std::set<std::string>{two, six, nine}));

    // Never fetched by its id; fetched by its number only to learn where
    // it belongs; neither acknowledged; no "complete".
    EXPECT_EQ(lab.Count("download"), 3u);
    EXPECT_EQ(lab.AcknowledgedVersion(2), 0);
    EXPECT_EQ(lab.AcknowledgedVersion(9), 0);
    EXPECT_EQ(lab.AcknowledgedVersion(4), 1);
    EXPECT_EQ(lab.AcknowledgedVersion(5), 1);
    EXPECT_EQ(lab.Count("complete"), 0u);
    // Kept besides the expectations because the printed table needs one answer for the three
    // folders together.
    bool untouched = true;
    for (const auto& [id, row] : damaged) {
      untouched = untouched && folderBytes(packages + id) == bytes[id];
      EXPECT_EQ(folderBytes(packages + id), bytes[id]) << id;
    }
    // Two of the three downloads are the new sets 4 and 5, so subtracting 2 leaves the refetches,
    // which is 1 here for set 9.
    const std::string firstRun = fmt::format(
        "{:<22} | {:>8} | {:>5} | {:>9} | {:>5} | {:>9}", damage.name, result.Imported, named.size(),
        lab.Count("download") - 2, lab.AcknowledgedVersion(2) + lab.AcknowledgedVersion(9), untouched ? "yes" : "NO");

    // Put back: every set is listed once, and the next run settles the two.
    for (const auto& [id, row] : damaged) {
      const std::string entry = packages + id + "/entry.json";
      std::error_code ec;
      // The entry may by now be a file, a folder, a link or nothing. remove_all handles each,
      // removes a link without following it, and leaves no error for an absent path. Writing
      // straight away could go through a link to some other place.
      fs::remove_all(entry, ec);
      writeBytes(entry, kept[id]);
    }
    // These are sets 1, 2, 6 and 9, held from the start, and 4 and 5 from the run.
    EXPECT_EQ(liveSets(store), 6u);
    lab.ClearLog();
    auto [again, err2] = runLab();
    ASSERT_TRUE(err2) << err2.error().Text();
    EXPECT_EQ(again.Failed, 0);
    EXPECT_EQ(again.Imported, 0);
    EXPECT_TRUE(again.Damaged.empty());
    EXPECT_EQ(lab.AcknowledgedVersion(2), 1);
    // The server keeps the acknowledged version and not a flag, and set 9 is at version 2.
    EXPECT_EQ(lab.AcknowledgedVersion(9), 2);
    EXPECT_EQ(lab.Count("complete"), 1u);
    EXPECT_EQ(liveSets(store), 6u);
    table.push_back(fmt::format("{} | {}", firstRun, again.Failed == 0 && lab.Count("complete") == 1 ? "yes" : "NO"));
  }
  // The table is printed for the reader of the test output. The expectations above decide the
  // outcome; nothing is compared here.
  std::cout << "damage                 | archived | named | refetched | acked | untouched | settled when put back\n";
  for (const std::string& row : table) std::cout << row << "\n";
}

// No rows means no problems, so the run still ends with "complete", which it announces as
// "acknowledging".
TEST_F(PullTest, EmptyRegisterCompletes) {
  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Seen, 0);
  EXPECT_EQ(server.Actions(), (std::vector<std::string>{"heartbeat", "list", "complete"}));
  EXPECT_EQ(server.Log().back().body, R"({"action":"complete"})");
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "listing", "processing", "acknowledging"}));
  EXPECT_EQ(progress.back().Total, 0);
  // A total of 0 is written out, while an unknown total is left out, so the two can be told apart.
  // An empty problem list does not appear in the result's JSON either.
  EXPECT_EQ(*json::Marshal(progress.back()),
            R"({"phase":"acknowledging","processed":0,"imported":0,"skipped":0,"failed":0,"total":0})");
  EXPECT_EQ(*json::Marshal(result), R"({"seen":0,"imported":0,"skipped":0,"failed":0})");
}

// A set whose manifest names no source is recorded with SourceID 0 and known by number and version
// alone. The cost is one download per run, hence two downloads for two runs, and a store that
// still holds one set.
TEST_F(PullTest, SetWithoutSourceIdIsFetchedAgainAndSkipped) {
  server.AddSet(ArchiveServer::Set(9, 2, PackageSpec{.number = "П-9", .version = 2}));
  auto [first, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(first.Imported, 1);
  auto revisions = store.KnownRevisions();
  ASSERT_TRUE(revisions);
  ASSERT_EQ(revisions->size(), 1u);
  EXPECT_EQ((*revisions)[0].SourceID, 0);
  EXPECT_EQ((*revisions)[0].Number, "П-9");

  // Its row key (the id) never matches the number key it is held under.
  auto [second, err2] = run();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(second.Imported, 0);
  EXPECT_EQ(second.Skipped, 1);
  EXPECT_EQ(server.Count("download"), 2u);
  EXPECT_EQ(liveSets(store), 1u);
}

// Two register rows without a source id share the number key. The second is
// acknowledged only when the archive holds its very content.
TEST_F(PullTest, RowsSharingANumberAreAcknowledgedOnlyForTheHeldContent) {
  // Both sets have the same number, version and file name, and differ only in the bytes of the
  // file. Nothing short of comparing content can tell them apart.
  const PackageSpec first{.number = "П-1", .files = {{"protocol.pdf", "%PDF first", "", ""}}};
  const PackageSpec other{.number = "П-1", .files = {{"protocol.pdf", "%PDF other", "", ""}}};
  // Made from the number, the version and source id 0, so both rows lead to the same folder in the
  // store.
  const std::string id = archive::archiveID("П-1", 1, 0);
  auto keptDigest = [&] {
    auto rec = archive::readRecord(store.Root + "/packages", id);
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec ? rec->ManifestHash : "";
  };

  // Other content: a problem of the run, never acknowledged, no "complete".
  server.AddSet(ArchiveServer::Set(11, 1, first));
  server.AddSet(ArchiveServer::Set(12, 1, other));
  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Imported, 1);
  EXPECT_EQ(result.Skipped, 0);
  // The second row is a failure and not a skip: skipping would acknowledge content that the
  // archive does not hold.
  EXPECT_EQ(result.Problems,
            (std::vector<Problem>{{12, 1, "П-1", "комплект П-1, версия 1 уже принят с другим содержимым"}}));
  EXPECT_EQ(server.AcknowledgedVersion(11), 1);
  EXPECT_EQ(server.AcknowledgedVersion(12), 0);
  EXPECT_EQ(server.Count("complete"), 0u);
  EXPECT_EQ(liveSets(store), 1u);
  // Remembered from the first run, so that the second can show the kept record was not rewritten
  // by an equal or a differing offer.
  const std::string digest = keptDigest();

  // The same content sent again under another id: held, so skipped and
  // acknowledged, and the kept set stays as it was.
  server.ClearLog();
  server.AddSet(ArchiveServer::Set(13, 1, first));
  auto [again, err2] = run();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(again.Imported, 0);
  EXPECT_EQ(again.Skipped, 2);  // 11 and 13
  EXPECT_EQ(again.Failed, 1);   // 12 still differs
  EXPECT_EQ(server.AcknowledgedVersion(13), 1);
  EXPECT_EQ(server.AcknowledgedVersion(12), 0);
  EXPECT_EQ(liveSets(store), 1u);
  EXPECT_EQ(keptDigest(), digest);
}

// A set held and offered again with its names in the other Unicode form
// (composed or decomposed) is the same set: skipped, acknowledged and kept
// as it was, whether this version kept it (all files or fewer) or an earlier
// one did, which kept names as they came and no digest of the received
// manifest beside its own. Other content in either form is still refused.
TEST_F(PullTest, ASetOfferedAgainWithItsNamesInTheOtherFormIsHeld) {
  // Both strings look the same to a reader but differ in bytes: the composed letter is one code
  // point, the decomposed one is two.
  const std::string nfc = "Приложение_\u0439.pdf";        // "й" composed
  const std::string nfd = "Приложение_\u0438\u0306.pdf";  // "и" and the combining breve
  auto spec = [](const std::string& name, const std::string& content = "%PDF annex") {
    return PackageSpec{
        .number = "П-1",
        .files = {{"akt.pdf", "%PDF act", "", ""}, {name, content, "", ""}, {"protocol.pdf", "%PDF protocol", "", ""}}};
  };
  // Under this policy the kept manifest has fewer files than the received one, so comparing the
  // two directly would make an equal set look different.
  archive::Policy fewer;
  fewer.ArchiveAct = false;  // akt.pdf is not kept
  struct Case {
    const char* name;
    std::string keptName;
    bool earlierVersion;  // the record as an earlier version wrote it
    bool keptFewer;
    std::string offeredName;
    bool otherContent;
    bool offeredFewer = false;  // the pull's policy keeps fewer files
  };
  const std::vector<Case> cases = {
      {"earlier version, decomposed, offered decomposed", nfd, true, false, nfd, false},
      {"earlier version, decomposed, offered composed", nfd, true, false, nfc, false},
      {"kept composed, offered decomposed", nfc, false, false, nfd, false},
      {"kept from decomposed, offered composed", nfd, false, false, nfc, false},
      {"kept from decomposed, offered decomposed", nfd, false, false, nfd, false},
      {"kept fewer from decomposed, offered decomposed", nfd, false, true, nfd, false, true},
      {"kept fewer from decomposed, offered composed", nfd, false, true, nfc, false, true},
      {"kept fewer from composed, offered decomposed", nfc, false, true, nfd, false, true},
      // The policy changed since: the received manifest is what compares.
      {"kept fewer from composed, offered composed to keep all", nfc, false, true, nfc, false},
      {"kept fewer from decomposed, offered decomposed to keep all", nfd, false, true, nfd, false},
      {"kept all from composed, offered decomposed to keep fewer", nfc, false, false, nfd, false, true},
      {"kept composed, other content decomposed", nfc, false, false, nfd, true},
      {"earlier version, decomposed, other content composed", nfd, true, false, nfc, true},
  };
  // The number gives each case its own register id and its own folder name, the first being 101.
  int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const fs::path folder = dir / ("case-" + std::to_string(id));
    // A store of its own for each case, because all the cases use the number П-1 at version 1 and
    // would otherwise meet the previous case's set.
    archive::Store kept{folder / "archive/server", folder / "archive"};
    const std::string source = folder / "kept.zip";
    fs::create_directories(folder);
    fakes::writePackage(source, spec(c.keptName));
    auto entry = c.keptFewer ? kept.ImportWithPolicy(source, fewer) : kept.Import(source);
    ASSERT_TRUE(entry) << entry.error().Text();
    const std::string setFolder = kept.Root + "/packages/" + entry->ID;
    // Turns the record just written into the earlier form. The order matters: paths are decomposed
    // first, then the manifest digest is taken over them, and the package is replaced before its
    // hash is read. Swapping these would leave a record that disagrees with itself.
    if (c.earlierVersion) {
      auto rec = archive::readRecord(kept.Root + "/packages", entry->ID);
      ASSERT_TRUE(rec) << rec.error().Text();
      // Names as they came, and the digest of that manifest alone.
      for (auto& d : rec->Entry.Documents) d.Path = archive::decomposedPath(d.Path);
      const archive::Entry& k = rec->Entry;
      // Filled by position from the record's fields, so the order here must follow the struct's.
      // The documents are the ones whose paths were decomposed just above, which makes this the
      // manifest as it was received.
      archive::manifest received{k.Number,         k.Title,      k.Version,   k.Documents,
                                 k.ProtocolFields, std::nullopt, k.ActPresent};
      auto digest = archive::manifestDigest(received);
      ASSERT_TRUE(digest);
      rec->ManifestHash = *digest;
      rec->SourceManifestHash.clear();
      // The received ZIP takes the place of the stored one, so the package again carries the names
      // as they came.
      fs::copy_file(source, setFolder + "/package.zip", fs::copy_options::overwrite_existing);
      auto hash = archive::readPackageHash(setFolder + "/package.zip");
      ASSERT_TRUE(hash) << hash.error().Text();
      rec->PackageHash = *hash;
      fs::remove(setFolder + "/entry.json");
      ASSERT_TRUE(archive::writeRecord(setFolder, *rec));
      // Reading it back proves that the rebuilt record is accepted; otherwise the case would test
      // a damaged set and not an older one.
      ASSERT_TRUE(archive::readRecord(kept.Root + "/packages", entry->ID));
    }
    // Read after any rewriting, so the comparison at the end covers just what the pull did.
    const std::string record = veltrin::testing::TempDir::Read(setFolder + "/entry.json");

    server.AddSet(ArchiveServer::Set(id, 1, spec(c.offeredName, c.otherContent ? "%PDF other" : "%PDF annex")));
    auto conn = connection();
    if (c.offeredFewer) conn.Policy = fewer;
    auto [result, err] = runConnected(Context::Background(), http, conn, kept, std::chrono::minutes(5), seams());
    ASSERT_TRUE(err) << err.error().Text();
    EXPECT_EQ(result.Imported, 0);
    if (c.otherContent) {
      EXPECT_EQ(result.Problems,
                (std::vector<Problem>{{id, 1, "П-1", "комплект П-1, версия 1 уже принят с другим содержимым"}}));
      EXPECT_EQ(server.AcknowledgedVersion(id), 0);
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so Problems[0] is
      // not touched while the list is empty.
      EXPECT_TRUE(result.Problems.empty()) << result.Problems[0].Message;
      EXPECT_EQ(result.Skipped, 1);
      EXPECT_EQ(server.AcknowledgedVersion(id), 1);
    }
    EXPECT_EQ(veltrin::testing::TempDir::Read(setFolder + "/entry.json"), record);
    EXPECT_EQ(liveSets(kept), 1u);
    // The server is shared by all the cases; a row left behind would be listed again in the next
    // run and upset its counts.
    server.RemoveSet(id);
  }
}

// An invalid policy serves as a probe: its own error text can appear only if the policy in the
// connection reaches the import. The failure stays with the row, so the run itself succeeds and
// nothing is acknowledged.
TEST_F(PullTest, PolicyGoesToTheImport) {
  archive::Policy policy;
  policy.RetentionAmount = 0;  // invalid: every import under it fails
  server.AddSet(set(1));
  auto conn = connection();
  conn.Policy = policy;
  auto [result, err] = runConnected(Context::Background(), http, conn, store, std::chrono::minutes(5), seams());
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_EQ(result.Failed, 1);
  EXPECT_EQ(result.Problems[0].Message, "укажите положительный целый срок хранения в пределах календаря");
  EXPECT_EQ(server.Count("ack"), 0u);
}

// Failed counts all 150 rows, while the list keeps the first 100, so its last entry is id 100. A
// reason code the client does not know gets the general text.
TEST_F(PullTest, ProblemsAreCountedAndCapped) {
  server.SetPageSize(500);
  for (int id = 1; id <= 150; ++id) server.AddUnavailable({.id = id, .version = 1, .reason = "odd"});
  auto [result, err] = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(result.Seen, 150);
  EXPECT_EQ(result.Failed, 150);
  ASSERT_EQ(result.Problems.size(), 100u);
  EXPECT_EQ(result.Problems[99].ID, 100);
  EXPECT_EQ(result.Problems[0].Message, "на сервере отсутствует полный комплект");
  EXPECT_EQ(server.Count("complete"), 0u);
}

TEST(DiagnosticTextTest, Cleaning) {
  const std::string code = "s3cret";
  const std::string token(64, 'a');
  // The access code and the token are both blotted out, wherever they stand in the text.
  EXPECT_EQ(diagnosticText("code s3cret, token " + token + ".", code, token), "code [скрыто], token [скрыто].");
  // Each control character becomes one blank, U+0085 and DEL included, and the blank at the end is
  // not trimmed.
  EXPECT_EQ(diagnosticText("a\tb\nc\u0085d\x7f", code, token), "a b c d ");
  EXPECT_EQ(diagnosticText(std::string(512, 'x'), code, token), std::string(512, 'x'));
  std::string cyrillic;
  for (int i = 0; i < 600; ++i) cyrillic += "ж";
  std::string kept;
  for (int i = 0; i < 512; ++i) kept += "ж";
  // The limit counts code points, not bytes. The letter takes two bytes, so 600 of them are cut to
  // 512, or 1024 bytes, and the ellipsis comes on top.
  EXPECT_EQ(diagnosticText(cyrillic, code, token), kept + "…");
  // An invalid byte counts as one code point and is kept.
  EXPECT_EQ(diagnosticText("\xff" + std::string(512, 'x'), code, token), "\xff" + std::string(511, 'x') + "…");

  Result r;
  // The number comes from the server as well, so it is cleaned just like the message: the control
  // byte turns into a blank and the code into the placeholder.
  r.addProblem({.id = 3, .version = 2, .number = "N\x01s3cret"}, "failed: s3cret", code, token);
  EXPECT_EQ(r.Problems, (std::vector<Problem>{{3, 2, "N [скрыто]", "failed: [скрыто]"}}));
}

// Codes are matched exactly, so a different case, like an empty reason, falls through to the
// general text.
TEST(ReasonTest, Table) {
  EXPECT_EQ(reasonMessage("missing_file"), "на сервере отсутствует один из указанных файлов комплекта");
  EXPECT_EQ(reasonMessage("not_archived"), "протокол ожидает публикации в серверном архиве");
  EXPECT_EQ(reasonMessage("missing_protocol"), "на сервере отсутствует файл протокола");
  EXPECT_EQ(reasonMessage("missing_tech_record"), "на сервере отсутствует техническая запись");
  EXPECT_EQ(reasonMessage("tech_record_no_data"),
            "техническая запись отсутствует, сохранённых данных для её восстановления нет");
  EXPECT_EQ(reasonMessage("tech_record_generation_failed"),
            "сервер не смог восстановить техническую запись из сохранённых данных");
  EXPECT_EQ(reasonMessage(""), "на сервере отсутствует полный комплект");
  EXPECT_EQ(reasonMessage("Not_Archived"), "на сервере отсутствует полный комплект");
}

// A page that cannot be read ends the run with an error, but the result still holds what was done
// before: two pages of two rows make 4.
TEST_F(PullTest, ListFailureKeepsTheCounts) {
  server.SetPageSize(2);
  for (int id = 1; id <= 6; ++id) {
    hold(id);
    server.AddSet(set(id, 1, 1));
  }
  // An empty fault lets the request be answered as usual and merely takes a place in the queue, so
  // the 500 meets the third page.
  server.Queue("list", {});
  server.Queue("list", {});
  server.Queue("list", ArchiveServer::Status(500));
  auto [result, err] = run();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "запрос реестра архива: сервер архива ответил HTTP 500");
  EXPECT_EQ(result.Seen, 4);
  EXPECT_EQ(result.Skipped, 4);
}

// The server says 120 but has 170 rows, 50 to a page. Pages one and two reach 50 and 100, which
// fits. Page three would reach 150, so the total is dropped and the page's own 50 rows are
// reported. Page four is the last one, so the total becomes exact: 150 + 20 = 170.
TEST_F(PullTest, TotalIsKeptDroppedAndMadeExact) {
  server.SetPageSize(50);
  server.SetTotal("120");
  for (int id = 1; id <= 170; ++id) {
    hold(id);
    server.AddSet(set(id, 1, 1));
  }
  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  // The report that starts each page: after "listing".
  std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> starts;
  // Starts at 1 because each report is judged by the one before it.
  for (size_t i = 1; i < progress.size(); ++i) {
    if (progress[i - 1].Phase == ProgressPhase::listing)
      starts.emplace_back(progress[i].Total, progress[i].PageRemaining);
  }
  using P = std::pair<std::optional<int64_t>, std::optional<int64_t>>;
  EXPECT_EQ(starts,
            (std::vector<P>{{120, std::nullopt}, {120, std::nullopt}, {std::nullopt, 50}, {170, std::nullopt}}));
  // While the total is unknown the page's remaining rows are reported.
  auto third = std::find_if(progress.begin(), progress.end(), [](const Progress& p) { return p.Processed == 101; });
  ASSERT_NE(third, progress.end());
  // Row 101 is the first of the third page's 50, which leaves 49.
  EXPECT_EQ(third->PageRemaining, 49);
  EXPECT_EQ(*json::Marshal(*third),
            R"({"phase":"processing","processed":101,"imported":0,"skipped":101,"failed":0,"pageRemaining":49})");
}

// null, a quoted number and a fraction are each treated as no total at all. The run goes on and
// reports the rows left on the page instead.
TEST_F(PullTest, TotalThatIsNotAnInteger) {
  for (const char* total : {"null", "\"120\"", "120.5"}) {
    server.SetTotal(total);
    server.SetPageSize(1);
    server.AddSet(set(1, 1, 1));
    server.AddSet(set(2, 1, 1));
    hold(1);
    progress.clear();
    ASSERT_TRUE(run().second);
    // Reports 0 and 1 are "preparing" and "listing", so index 2 is the start of the first page,
    // which holds one row.
    EXPECT_EQ(progress[2].Total, std::nullopt) << total;
    EXPECT_EQ(progress[2].PageRemaining, 1) << total;
  }
}

// The first heartbeat passes and later ones get 409. With one sent each 100 ms and the list held
// back for 30 s, the conflict arrives while the run waits for its first page, and it must end the
// run with its own text and status.
TEST_F(PullTest, HeartbeatConflictDuringTheRunEndsIt) {
  server.AddSet(set(1));
  server.SetHeartbeatConflictAfter(1);
  server.Queue("list", ArchiveServer::Delay(std::chrono::seconds(30)));
  auto [result, err] = run(std::chrono::milliseconds(100));
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Text().starts_with("к этому архиву привязан другой компьютер: ")) << err.error().Text();
  EXPECT_EQ(statusOf(err.error()), 409);
  EXPECT_EQ(server.Count("complete"), 0u);
}

// Unlike a conflict, a server error on a heartbeat during the run is ignored: the set is still
// imported and the run completes.
TEST_F(PullTest, OtherHeartbeatFailuresChangeNothing) {
  server.AddSet(set(1));
  server.Queue("heartbeat", {});
  // Fifty failures at 100 ms apart last about 5 s, longer than the 1.5 s for which the page is
  // held back.
  for (int i = 0; i < 50; ++i) server.Queue("heartbeat", ArchiveServer::Status(500));
  // The page is held back until two failing heartbeats have been answered.
  server.Queue("list", ArchiveServer::Delay(std::chrono::milliseconds(1500)));
  auto [result, err] = run(std::chrono::milliseconds(100));
  ASSERT_TRUE(err) << err.error().Text();
  // One accepted heartbeat at the start and at least two failing ones.
  EXPECT_GE(server.Count("heartbeat"), 3u);
  EXPECT_EQ(result.Imported, 1);
  EXPECT_EQ(server.Count("complete"), 1u);
}

TEST_F(PullTest, RefusedDeviceEndsTheRunAtTheFirstHeartbeat) {
  server.AddSet(set(1));
  // connection() is called anew in each round, so just one of the two credentials is wrong at a
  // time. The other token is well formed, so the refusal comes from the server and not from the
  // check in newRemote.
  for (bool wrongCode : {true, false}) {
    Connection conn = connection();
    if (wrongCode) {
      conn.AccessCode = "another-code";
    } else {
      conn.Device.Token = std::string(64, 'f');
    }
    auto [result, err] = runConnected(Context::Background(), http, conn, store, std::chrono::minutes(5), seams());
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(),
              "проверка связи с архивом: сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 401)");
    EXPECT_EQ(statusOf(err.error()), 401);
    EXPECT_EQ(result.Seen, 0);
  }
  // One heartbeat for each run and nothing after it: the register is not even asked for.
  EXPECT_EQ(server.Actions(), (std::vector<std::string>{"heartbeat", "heartbeat"}));
}

// Each of five rows fails in its own way without stopping the run. Set 1 breaks off in the
// download, 2 and 3 lose their acknowledgement, 4 has source id 40 under row 4, and 5 is version 2
// under a row that says 1.
TEST_F(PullTest, RowFaults) {
  server.AddSet(set(1));
  server.AddSet(set(2));
  server.AddSet(set(3));
  server.AddSet(ArchiveServer::Set(4, 1, PackageSpec{.number = "4", .sourceId = 40}));
  server.AddSet(ArchiveServer::Set(5, 1, PackageSpec{.number = "5", .version = 2, .sourceId = 5}));
  // edit alters the reply the server would have given, so the real package of set 1 starts to
  // arrive and is then cut off.
  server.Queue("download", {.edit = [](fakes::Reply& r) { r.fault = fakes::Fault::kResetMidBody; }});
  server.Queue("ack", ArchiveServer::Drop());                                           // set 2: applied, reply lost
  server.Queue("ack", ArchiveServer::Raw({.fault = fakes::Fault::kCloseBeforeReply}));  // set 3: lost unapplied

  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  // Sets 2 and 3 count as imported and also appear among the problems, since the archive holds
  // them although the server's confirmation never arrived.
  EXPECT_EQ(result.Imported, 2);
  ASSERT_EQ(result.Problems.size(), 5u);
  // The reset may come before or after the reply's head has been read.
  EXPECT_EQ(result.Problems[0].ID, 1);
  const std::string unreachable =
      "не удалось соединиться с сервером архива " + server.Address() +
      ". Проверьте адрес Veltrin в настройках архива, подключение к сети и что сервер Veltrin запущен.";
  EXPECT_TRUE(result.Problems[0].Message.starts_with("запись временного ZIP: ") ||
              result.Problems[0].Message == unreachable)
      << result.Problems[0].Message;
  EXPECT_EQ(result.Problems[1].Message, "не удалось подтвердить приём: " + unreachable);
  EXPECT_EQ(result.Problems[2].Message, "не удалось подтвердить приём: " + unreachable);
  EXPECT_EQ(result.Problems[3].Message, "идентификатор источника комплекта не совпадает с реестром");
  EXPECT_EQ(result.Problems[4].Message, "номер или версия комплекта не совпадают с реестром");
  // Sets 4 and 5 were fetched too, but the identity check refused them before they could enter the
  // store.
  EXPECT_EQ(liveSets(store), 2u);

  // The next run fetches set 1 again and acknowledges only what the server lacks.
  server.ClearLog();
  auto [again, err2] = run();
  ASSERT_TRUE(err2) << err2.error().Text();
  EXPECT_EQ(again.Imported, 1);
  std::vector<std::string> acks;
  for (const auto& r : server.Log()) {
    if (r.action == "ack") acks.push_back(r.body);
  }
  // Set 1 is acknowledged after its new import and set 3 because its first acknowledgement was
  // never applied. Set 2 is left out: the server had applied that one, and its register row says
  // so.
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"action":"ack","id":1,"version":1})",
                                            R"({"action":"ack","id":3,"version":1})"}));
}

// The names a laboratory's server gives its files are archived by the pull
// and issued as they are; a set whose two names one recipient's disk makes
// one file, or whose path leaves the set, waits among the problems, named
// with its rule, and is not acknowledged.
TEST_F(PullTest, LaboratoryNamesAreArchivedAndRefusalsSayWhatToChange) {
  const auto lab = fakes::laboratoryFiles();
  server.AddSet(ArchiveServer::Set(1, 1, PackageSpec{.number = "1", .sourceId = 1, .files = lab}));
  const auto pairs = fakes::sameFilePairs();
  std::vector<Problem> expected;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The pairs take ids from 10 up and the set with the bad path is number 30, so there is room
    // for twenty pairs before ids would clash.
    const int64_t id = 10 + static_cast<int64_t>(i);
    const auto& [first, second, differ] = pairs[i];
    server.AddSet(ArchiveServer::Set(
        id, 1,
        PackageSpec{
            .number = std::to_string(id), .sourceId = id, .files = {{first, "a", "", ""}, {second, "b", "", ""}}}));
    expected.push_back(
        {id, 1, std::to_string(id),
         fmt::format("имена {} и {} {}, а на диске получателя комплекта это один и тот же файл; переименуйте один из "
                     "них на сервере лаборатории",
                     text::Quote(first), text::Quote(second), differ)});
  }
  server.AddSet(ArchiveServer::Set(
      30, 1,
      PackageSpec{.number = "30", .sourceId = 30, .files = {{"Протокол.pdf", "a", "", ""}, {"../x", "b", "", ""}}}));
  expected.push_back({30, 1, "30", R"(запись ZIP "../x": путь выводит за пределы комплекта («..»))"});

  auto [result, err] = run();
  ASSERT_TRUE(err) << err.error().Text();
  EXPECT_EQ(result.Imported, 1);
  // Compared in order: the expected list was built by rising id, which is the order in which the
  // run meets the rows.
  EXPECT_EQ(result.Problems, expected);
  EXPECT_EQ(server.AcknowledgedVersion(1), 1);
  for (const Problem& p : expected) EXPECT_EQ(server.AcknowledgedVersion(p.ID), 0) << p.ID;

  // Issued whole, the set holds every file under the name the server gave it.
  auto sets = store.List();
  ASSERT_TRUE(sets) << sets.error().Text();
  ASSERT_EQ(sets->size(), 1u);
  const std::string issued = dir / "issued.zip";
  auto issue = store.PrepareIssue((*sets)[0].ID, issued, archive::IssueRequest{"Лаборатория", "Запрос"}, "a");
  ASSERT_TRUE(issue) << issue.error().Text();
  auto inspected = archive::inspectPackage(issued);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  std::vector<std::pair<std::string, std::string>> want, got;
  for (const auto& f : lab) want.emplace_back(f.path, sha256::Hex(f.content));
  for (const auto& f : inspected->Manifest.Files) got.emplace_back(f.Path, f.SHA256);
  std::sort(want.begin(), want.end());
  // want is sorted and got is not, so this also requires the issued manifest to list its files in
  // ascending order of path.
  EXPECT_EQ(got, want);
}

// A refused code or computer would be refused for the next row as well, so it ends the run and is
// not counted as a problem of one set. Seen stays at 1 although two sets are listed.
TEST_F(PullTest, RefusalOfDownloadOrAckEndsTheRun) {
  for (const char* action : {"download", "ack"}) {
    SCOPED_TRACE(action);
    // An empty store makes the second round download set 1 again, so that it gets as far as the
    // acknowledgement.
    fs::remove_all(store.Root);
    server.AddSet(set(1));
    server.AddSet(set(2));
    // action is a plain pointer to characters; comparing it with a std::string compares the text
    // and not the address.
    server.Queue(action, ArchiveServer::Status(action == std::string("ack") ? 403 : 401));
    auto [result, err] = run();
    ASSERT_FALSE(err);
    EXPECT_TRUE(
        err.error().Text().starts_with("сервер Veltrin не принял код доступа к архиву или этот компьютер (HTTP 40"));
    EXPECT_EQ(result.Seen, 1);
    EXPECT_EQ(result.Failed, 0);
    server.ClearLog();
  }
}

TEST_F(PullTest, CancelMidDownloadReturnsAtOnce) {
  server.AddSet(set(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Shared with the callback, which the reply takes with it into the server, so the flag lives as
  // long as either of them does.
  auto released = std::make_shared<std::atomic<bool>>(false);
  fakes::Reply stalled{.status = 200,
                       .headers = {{"Content-Type", "application/zip"}},
                       .body = std::string(4 << 20, 'z'),
                       .fault = fakes::Fault::kStallMidBody};
  // Once half the body is out, the run is cancelled; the rest never comes.
  stalled.release_fault = [released, cancel = cancel] {
    // exchange returns the old value, so a callback asked repeatedly cancels just once. Returning
    // false keeps the reply stalled for good.
    if (!released->exchange(true)) cancel();
    return false;
  };
  server.Queue("download", ArchiveServer::Raw(std::move(stalled)));
  auto [result, err] = run(std::chrono::minutes(5), ctx);
  ASSERT_FALSE(err);
  EXPECT_TRUE(errors::Is(err.error(), ErrCanceled)) << err.error().Text();
  EXPECT_EQ(result.Seen, 1);
  EXPECT_EQ(liveSets(store), 0u);
  // The stalled reply never ends by itself, so the server is stopped explicitly.
  server.http().Stop();
}

// A first run into a scratch archive lists the durable steps. Then a child process is killed at an
// early, a middle and a late step of the import, and an ordinary run in the parent must end with
// exactly one set, acknowledged, whatever the child left.
TEST_F(PullTest, KilledDuringTheImportImportsOnce) {
  server.AddSet(set(1));
  // Number the durable steps of a whole run into a scratch archive.
  const archive::Store scratch{dir / "scratch/server", dir / "scratch"};
  // Counting starts here, and the list is read before disarming, so it covers this one run.
  files::fault::Reset();
  auto [counted, err] =
      runConnected(Context::Background(), http, connection(), scratch, std::chrono::minutes(5), seams());
  const auto steps = files::fault::Steps();
  files::fault::Disarm();
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_EQ(counted.Imported, 1);

  // The steps of the import: its private folder's copy up to the rename and
  // the flush of the folder after it.
  std::vector<int> kills;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Steps are numbered from 1 while the list starts at 0, hence the + 1. Steps outside the
    // packages folder, such as those of the download, are left out.
    if (steps[i].find(scratch.Root + "/packages") != std::string::npos) kills.push_back(static_cast<int>(i) + 1);
  }
  // With three or more steps, the first, the middle and the last are different ones: for three the
  // indexes are 0, 1 and 2.
  ASSERT_GE(kills.size(), 3u);

  for (int step : {kills.front(), kills[kills.size() / 2], kills.back()}) {
    // The names come from the scratch run. They hold for the store only because both runs take the
    // same steps in the same order.
    SCOPED_TRACE("killed at " + steps[static_cast<size_t>(step - 1)]);
    fs::remove_all(dir / "archive");
    server.AddSet(set(1));  // not acknowledged again
    // fork copies buffers that have not been written yet, and the text in them could then appear
    // twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      files::fault::ArmKill(step);
      // The child opens its own connections instead of sharing the parent's. If it gets past the
      // step alive, it leaves with status 0, which the check in the parent refuses.
      auto c = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = dir / "ca.pem"});
      if (c) (void)runConnected(Context::Background(), *c, connection(), store, std::chrono::minutes(5), seams());
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the run killed at step " + std::to_string(step)));
    // This status is the one given by the armed step, so the kill really happened where it was
    // meant to.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == files::fault::kKilledStatus) << status;

    auto [result, err2] = run();
    ASSERT_TRUE(err2) << err2.error().Text();
    // Either outcome is right: a kill before the set was in place leads to a new import, and one
    // after it finds the set held and skips it.
    EXPECT_EQ(result.Imported + result.Skipped, 1);
    EXPECT_EQ(liveSets(store), 1u);
    EXPECT_EQ(server.AcknowledgedVersion(1), 1);
    // Nothing the killed import left stays behind.
    for (const auto& e : fs::directory_iterator(store.Root + "/packages")) {
      // A folder with this prefix is an import that was under way, and the next run has to clear
      // it.
      EXPECT_FALSE(e.path().filename().string().starts_with(".import-")) << e.path();
    }
  }
  // Downloads of the killed children are gone as well, so no ZIP is left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(downloads));
}

// ---------------------------------------------------------------------------
// The identity check

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries go in just as given and duplicates are not refused, which the case with two manifests
  // relies on.
  std::string bytes;
  zip::ZipWriter w([&](std::string_view chunk) -> Status {
    bytes.append(chunk);
    return {};
  });
  for (const auto& [name, content] : entries) EXPECT_TRUE(w.add(name, zip::kZipDeflated, content));
  EXPECT_TRUE(w.close());
  return bytes;
}

// The entry `name` of the ZIP marked as made on Unix with `mode`.
std::string withUnixMode(std::string zip, const std::string& name, uint32_t mode) {
  // Walks the headers of the ZIP's central directory, found by their signature. From the start of
  // a header, the name's length is at 28, the external attributes are at 38 and the name itself is
  // at 46.
  for (size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 4)) {
    // The length is little-endian in two bytes. Without the cast, a byte above 127 would be
    // negative where char is signed and spoil the sum.
    const size_t nameLen = static_cast<unsigned char>(zip[p + 28]) | static_cast<unsigned char>(zip[p + 29]) << 8;
    if (zip.compare(p + 46, nameLen, name) != 0) continue;
    zip[p + 5] = 3;  // creator system: Unix
    // Unix keeps the mode in the upper 16 bits. For 040755, which is 0x41ED, the four bytes
    // written are 00 00 ED 41, lowest first.
    const uint32_t attrs = mode << 16;
    for (int i = 0; i < 4; ++i) zip[p + 38 + static_cast<size_t>(i)] = static_cast<char>(attrs >> (8 * i));
  }
  return zip;
}

// checkIdentity compares the manifest inside a package with its register row and returns the
// source id, or 0 when that is absent or null. The manifest must be a single regular file at the
// top of the ZIP; one in a subfolder does not count.
TEST(CheckIdentityTest, Table) {
  veltrin::testing::TempDir dir;
  const archiveItem row{.id = 7, .version = 2, .number = "П-7"};
  // extra goes in before the closing brace, so a non-empty one has to begin with its own comma.
  auto manifest = [](const std::string& extra) { return R"({"number":"П-7","version":2)" + extra + "}"; };
  // In the oversized row the padding is a mebibyte of blanks, which deflates to very little, so
  // the limit has to apply to the unpacked size. The number is compared exactly: one trailing
  // blank makes it another set.
  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // empty: the source id
    int64_t sourceId = 0;
  } cases[] = {
      {"with source id", zipOf({{"a.pdf", "x"}, {"manifest.json", manifest(R"(,"sourceId":7)")}}), "", 7},
      {"without", zipOf({{"manifest.json", manifest("")}}), "", 0},
      {"null source id", zipOf({{"manifest.json", manifest(R"(,"sourceId":null,"x":1)")}}), "", 0},
      {"not a zip", "PK not really", "сервер вернул повреждённый архивный ZIP"},
      {"none", zipOf({{"docs/manifest.json", manifest("")}}), "в архивном ZIP отсутствует manifest.json"},
      {"two", zipOf({{"manifest.json", manifest("")}, {"manifest.json", manifest("")}}),
       "недопустимый manifest.json в архивном ZIP"},
      {"folder", withUnixMode(zipOf({{"manifest.json", manifest("")}}), "manifest.json", 040755),
       "недопустимый manifest.json в архивном ZIP"},
      {"link", withUnixMode(zipOf({{"manifest.json", manifest("")}}), "manifest.json", 0120777),
       "недопустимый manifest.json в архивном ZIP"},
      {"over 1 MiB", zipOf({{"manifest.json", manifest(R"(,"pad":")" + std::string(1 << 20, ' ') + "\"")}}),
       "недопустимый manifest.json в архивном ZIP"},
      {"not JSON", zipOf({{"manifest.json", "{"}}), "не удалось прочитать manifest.json"},
      {"number as integer", zipOf({{"manifest.json", R"({"number":7,"version":2})"}}),
       "не удалось прочитать manifest.json"},
      {"other number", zipOf({{"manifest.json", R"({"number":"П-7 ","version":2})"}}),
       "номер или версия комплекта не совпадают с реестром"},
      {"other version", zipOf({{"manifest.json", R"({"number":"П-7","version":3})"}}),
       "номер или версия комплекта не совпадают с реестром"},
      {"other source id", zipOf({{"manifest.json", manifest(R"(,"sourceId":8)")}}),
       "идентификатор источника комплекта не совпадает с реестром"},
  };
  for (const Case& c : cases) {
    // Each case replaces the same file, and the descriptor opened next belongs to this round
    // alone.
    const std::string path = dir.Write("set.zip", c.zip);
    auto file = files::OpenRead(path);
    ASSERT_TRUE(file);
    auto got = checkIdentity(*file, row);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.sourceId) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace veltrin::archivepull
