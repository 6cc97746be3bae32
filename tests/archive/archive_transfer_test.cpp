/*
 * Exercises moving a whole archive as one ZIP, from export out of a source store to import into
 * another folder. The fixture builds the source. Tests compare the restored tree with it, or take
 * an exported ZIP apart, alter its entries or manifest and offer the result for import. Others
 * limit disk space, inodes or file size, or step through injected faults. Throughout, a refused or
 * failed operation must not leave a partial archive or ZIP in the final place, and staging
 * leftovers must go, at the latest with the next run.
 */
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_fixture.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_sign.hpp"
#include "archive/archive_transfer.hpp"
#include "archive/package_inspect.hpp"
#include "archive/archive_policy.hpp"
#include "core/fault_loop.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_builder.hpp"
#include "zip/zip_streaming.hpp"

namespace veltrin::archive {
namespace {

using testing::PackageSpec;
using veltrin::testing::TempDir;
namespace fs = std::filesystem;

const std::string kServer = "https://lab.example.ru";
const std::string kTransferThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

// Every regular file under `root` by relative path, locks/ and "." names
// left out, with its bytes.
// A folder that cannot be read (gone, say) is one entry naming the error, so
// that a comparison fails as an assertion instead of throwing.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "locks" || it->path().filename().string().starts_with(".")) {
      // Skipping the entry alone is not enough: without this the walk would go into the folder,
      // and a path such as "locks/x.lock" no longer matches the test above.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out[rel] = TempDir::Read(it->path().string());
    if (ec) break;
  }
  // The value is the root itself, so two unreadable folders at different paths do not compare as
  // equal.
  if (ec) out["(cannot be read: " + ec.message() + ")"] = root;
  return out;
}

// `n` bytes that do not compress.
std::string noise(size_t n) {
  std::string out;
  for (std::string block = "seed"; out.size() < n;) {
    // Each block is the digest of the one before, so the same `n` gives the same bytes on every
    // run and rebuilt sets do not differ.
    block = sha256::Hex(block);
    out += block;
  }
  out.resize(n);
  // Hex text has only 16 different characters and would deflate to about half. Mixing in the
  // position changes which bytes they become from place to place.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] * 31 + static_cast<char>(i));
  return out;
}

template <typename T>
std::string encoded(const T& v) {
  auto s = json::Marshal(v);
  // A failed encoding gives its error text, so a comparison shows the reason in its output.
  return s ? *s : s.error().Text();
}

template <typename T>
std::string errorText(const Result<T>& r) {
  // An empty string means success, so comparing with an expected message also fails when the call
  // went through.
  return r ? std::string() : r.error().Text();
}

// An archive folder dir/lab/archive with a signed set under a retention
// period, a destroyed set, an issue in the journal and revision locks.
class TransferTest : public ::testing::Test {
 protected:
  // Only the source is filled. Nothing is written under dir/other here, so a test starts with an
  // absent target unless it makes one.
  void SetUp() override {
    fs::create_directories(dir / "out");
    build(source);
  }

  // Can run again once dir/lab is removed. ExportRefusals does so for every case with paths it
  // worked out beforehand, so a rebuilt set must come out with the same ID. Keep the packages'
  // content fixed.
  void build(const Store& store) {
    const Moment now = Moment::Now().Local();
    PackageSpec signedSet;
    // The scan's 70,000 incompressible bytes keep package.zip above the 32 KiB file size limit of
    // WriteFailureMidRestore. They also exceed the 65,536-byte buffer of Contents::Of, so reading
    // them takes more than one pass.
    signedSet.files = {{"protocol.pdf", "%PDF protocol", "", ""}, {"scan.pdf", noise(70000), "scan", ""}};
    testing::writePackage(dir / "a.zip", signedSet);
    auto a = store.Import(dir / "a.zip");
    ASSERT_TRUE(a) << a.error().Text();
    setId = a->ID;
    ASSERT_TRUE(store.SetRetention(setId, {now.Day().AddDays(3000).Format(), "Приказ"}, "a", now));
    auto sig = store.SignScan(setId, "scan.pdf", kTransferThumbprint, "Иванов", "cades-x-long-type-1",
                              [](const std::string&, const std::string& out) {
                                // Fixed bytes stand in for a real signature. The transfer tests
                                // depend on the signature's path and digest, not on its
                                // cryptography.
                                testing::writeFile(out, "signature");
                                return Status();
                              });
    ASSERT_TRUE(sig) << sig.error().Text();
    signaturePath = sig->Path;

    PackageSpec destroyed;
    destroyed.number = "13";
    testing::writePackage(dir / "b.zip", destroyed);
    auto b = store.Import(dir / "b.zip");
    ASSERT_TRUE(b) << b.error().Text();
    destroyedId = b->ID;
    // The term ended yesterday, so the set is past it when Destroy is called. What then travels
    // for this set is its lifecycle record, without a package folder.
    ASSERT_TRUE(store.SetRetention(destroyedId, {now.Day().AddDays(-1).Format(), "Приказ"}, "a", now));
    ASSERT_TRUE(store.Destroy(destroyedId, {"А-1", now.Day().Format(), "Истёк срок", "13"}, "a", now));

    auto issued = store.PrepareIssue(setId, dir / "out/issued.zip", IssueRequest{"Лаборатория", "Запрос"}, "a");
    ASSERT_TRUE(issued) << issued.error().Text();
    // The tests need the journal record of the issue, not the ZIP. Removing it also frees the name
    // for the next build().
    fs::remove(dir / "out/issued.zip");
  }

  std::string exported() {
    auto n = source.ExportTransfer(dir / "out/transfer.zip", kServer);
    EXPECT_TRUE(n) << n.error().Text();
    return dir / "out/transfer.zip";
  }

  TempDir dir;
  // The second argument is dir/lab, the folder around the archive. ExportRefusals expects a
  // destination there to be refused although it lies beside the archive folder and not in it.
  Store source{dir / "lab/archive", dir / "lab"};
  Store target{dir / "other/archive", ""};
  // Set by build(). The signature path is relative to the set's folder, which is why it can stay
  // the same after a move.
  std::string setId, destroyedId, signaturePath;
};

TEST_F(TransferTest, TheSavedPackageTakesTheUsersUmask) {
  // The umask belongs to the whole process, so the value found here is put back at the end for the
  // tests that follow.
  const mode_t before = ::umask(022);
  for (mode_t mask : {022, 077}) {
    ::umask(mask);
    // Each mask needs its own file, since export refuses an existing name. The number is printed
    // in decimal: 022 gives transfer-18.zip and 077 gives transfer-63.zip.
    const std::string path = dir / ("out/transfer-" + std::to_string(mask) + ".zip");
    auto n = source.ExportTransfer(path, kServer);
    ASSERT_TRUE(n) << n.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Mask 022 must give 0644 and mask 077 must give 0600. A staging file's narrower mode carried
    // over to the result would fail the first of them.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
  }
  ::umask(before);
}

TEST_F(TransferTest, RoundTrip) {
  auto count = source.ExportTransfer(dir / "out/transfer.zip", kServer);
  ASSERT_TRUE(count) << count.error().Text();
  // Only the set still held is counted. The destroyed one travels as a record and does not add to
  // the number.
  EXPECT_EQ(*count, 1);
  EXPECT_TRUE(testing::namesStartingWith(dir / "out", ".veltrin-transfer-").empty());
  // A second opinion from the system's unzip, which tests every entry's checksum without using
  // this project's own reader.
  EXPECT_EQ(std::system(("unzip -tq " + (dir / "out/transfer.zip") + " >/dev/null").c_str()), 0);

  // Stored data entries in walk order, the deflated manifest last.
  auto zip = zip::ZipReader::Open(dir / "out/transfer.zip");
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries);
  ASSERT_GT(entries->size(), 2u);
  EXPECT_EQ(entries->back().name, kTransferManifestFile);
  EXPECT_EQ(entries->back().method, zip::kZipDeflated);
  std::vector<std::string> names;
  // Stops one short of the end, because the last entry is the manifest checked above.
  for (size_t i = 0; i + 1 < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].method, zip::kZipStored) << (*entries)[i].name;
    names.push_back((*entries)[i].name);
  }
  EXPECT_EQ(names.front(), "packages/" + setId + "/entry.json");
  // "local-signatures/" is 17 characters long, and the 64 after it are the name of the signature's
  // own folder.
  EXPECT_EQ(names[1], "packages/" + setId + "/local-signatures/" + signaturePath.substr(17, 64) + "/record.json");
  EXPECT_TRUE(names.back().starts_with("lifecycle/" + destroyedId)) << names.back();

  // The scheme and host are written in another case than at export: the server check must not
  // depend on it.
  auto restored = target.ImportTransfer(dir / "out/transfer.zip", "HTTPS://LAB.example.ru");
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(*restored, 1);
  // Equal trees show that every file arrived byte for byte. The list and the journal are compared
  // as well, to show that a store opened on the new folder reads them the same way.
  EXPECT_EQ(treeOf(dir / "other/archive"), treeOf(dir / "lab/archive"));
  EXPECT_EQ(encoded(*target.List()), encoded(*source.List()));
  EXPECT_EQ(encoded(*target.Events()), encoded(*source.Events()));
  EXPECT_EQ(target.Get(setId)->Documents.back().Path, signaturePath);
  EXPECT_TRUE(testing::namesStartingWith(dir / "other", ".veltrin-transfer-").empty());
}

TEST_F(TransferTest, ExportRefusals) {
  // These paths are made before the loop rebuilds the archive and stay valid only because the
  // rebuilt sets get the same IDs.
  const std::string set = dir / ("lab/archive/packages/" + setId);
  const std::string lifecycle = dir / ("lab/archive/lifecycle/" + destroyedId + ".json");
  // The links carry names the archive itself could use, an event file and a 64-character set
  // folder, so it is their type that must get them refused. The stray file is the reverse: an
  // ordinary file under a name that is not allowed.
  struct Case {
    const char* name;
    std::function<void()> edit;  // on the archive, undone by rebuilding
    // Empty stands for out/transfer.zip, filled in by the loop. The case of a missing destination
    // therefore passes a single space.
    std::string destination;
    std::string error;
  } cases[] = {
      {"a stray file", [&] { testing::writeFile(set + "/notes.txt", "x"); }, "",
       "неподдерживаемый файл в архиве \"packages/" + setId + "/notes.txt\""},
      {"a link", [&] { fs::create_symlink(lifecycle, dir / "lab/archive/events/event-link.json"); }, "",
       "неподдерживаемый файл в архиве \"events/event-link.json\""},
      {"a link to a folder",
       [&] { fs::create_directory_symlink(dir / "out", dir / "lab/archive/packages/" + std::string(64, 'c')); }, "",
       "неподдерживаемый файл в архиве \"packages/" + std::string(64, 'c') + "\""},
      {"a pending destruction",
       [&] {
         std::string text = TempDir::Read(lifecycle);
         // The 11 characters replaced are the word with both its quotes, so the record stays valid
         // JSON and only its state changes.
         text.replace(text.find("\"destroyed\""), 11, "\"destroy_pending\"");
         testing::writeFile(lifecycle, text);
       },
       "", "сначала завершите начатое уничтожение в журнале архивирования"},
      {"a destroyed set's folder", [&] { fs::create_directories(dir / ("lab/archive/packages/" + destroyedId)); }, "",
       "файлы уничтоженного комплекта остались в папке архива"},
      {"a changed package", [&] { testing::writeFile(set + "/package.zip", "PK"); }, "",
       "нарушена целостность комплекта \"12\": контрольная сумма архивного комплекта не совпадает"},
      {"a changed local signature", [&] { testing::writeFile(set + "/" + signaturePath, "other"); }, "",
       "комплект \"12\": контрольная сумма локальной подписи \"" + signaturePath + "\" не совпадает"},
      {"inside the archive folder", [] {}, dir / "lab/transfer.zip",
       "файл выдачи должен находиться вне каталога архива"},
      {"no destination", [] {}, " ", "не указан путь сохранения комплекта"},
      {"an existing file", [&] { testing::writeFile(dir / "out/taken.zip", "mine"); }, dir / "out/taken.zip",
       "ZIP с таким именем уже существует. Выберите другое имя"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a sound archive, so an edit cannot leak into the next case and cause
    // its refusal.
    fs::remove_all(dir / "lab");
    build(source);
    c.edit();
    const std::string destination = c.destination.empty() ? dir / "out/transfer.zip" : c.destination;
    auto r = source.ExportTransfer(destination, kServer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // This is the default destination. It must stay absent for the following cases too, since an
    // existing file would be refused for its name and hide the error under test.
    EXPECT_FALSE(fs::exists(dir / "out/transfer.zip"));
    EXPECT_TRUE(testing::namesStartingWith(dir.path(), ".veltrin-transfer-").empty());
  }
  // The refusal must also leave the file that was there untouched.
  EXPECT_EQ(TempDir::Read(dir / "out/taken.zip"), "mine");

  // An empty journal has nothing to move.
  Store empty{dir / "empty/archive", ""};
  // The events folder exists but holds nothing, so it is the lack of records that is refused, not
  // a missing folder.
  fs::create_directories(dir / "empty/archive/events");
  EXPECT_EQ(errorText(empty.ExportTransfer(dir / "out/transfer.zip", kServer)),
            "в локальном архиве пока нет записей для переноса");

  // A working folder left by a crash does not travel.
  fs::remove_all(dir / "lab");
  build(source);
  // Unlike notes.txt above, a name with a leading dot inside a set's folder is passed over and
  // does not stop the export.
  fs::create_directories(dir / ("lab/archive/packages/" + setId + "/.crypto-x"));
  testing::writeFile(dir / ("lab/archive/packages/" + setId + "/.crypto-x/document"), "x");
  ASSERT_TRUE(source.ExportTransfer(dir / "out/transfer.zip", kServer));
}

// The entries of a ZIP this export wrote, to build faulty ones from.
struct Contents {
  // In the order of the ZIP's directory, without the transfer manifest. The export lists files in
  // that same order, so data[i] and files()[i] describe one file. The tests that edit both by one
  // index rely on this.
  std::vector<std::pair<std::string, std::string>> data;
  json::Object manifest;

  // Opens and reads without checking for errors, so it is meant for ZIPs that are known to be
  // readable. A package read this way keeps its own manifest.json among the data, because only the
  // transfer manifest's name is set apart.
  static Contents Of(const std::string& path) {
    Contents c;
    auto zip = zip::ZipReader::Open(path);
    auto entries = zip->readDirectory();
    for (const auto& e : *entries) {
      auto stream = zip->open(e);
      std::string bytes, buf(65536, '\0');
      // A read of zero bytes is the end of the entry. Larger entries take several reads, each
      // adding only the part of the buffer it filled.
      while (auto n = stream->read(buf.data(), buf.size())) {
        if (*n == 0) break;
        bytes.append(buf.data(), *n);
      }
      if (e.name == kTransferManifestFile) {
        c.manifest = *json::Parse(bytes)->AsObject();
      } else {
        c.data.emplace_back(e.name, bytes);
      }
    }
    return c;
  }
  // A reference into `manifest`, so changes made through it show up in manifestText(). It needs a
  // manifest with a "files" array, which the contents of a single package do not have.
  json::Array& files() { return *manifest.Find("files")->AsArray(); }
  // Adds a data entry and lists it in the manifest.
  void addListed(const std::string& name, const std::string& bytes) {
    data.emplace_back(name, bytes);
    json::Object f;
    f.Set("path", name);
    f.Set("size", static_cast<int64_t>(bytes.size()));
    f.Set("sha256", sha256::Hex(bytes));
    files().push_back(std::move(f));
  }
  // Leaves the manifest out, so that a test can add it first, last, twice or not at all.
  zip::testing::ZipBuilder builder() const {
    zip::testing::ZipBuilder b;
    for (const auto& [name, bytes] : data) b.add(name, bytes);
    return b;
  }
  std::string manifestText() const { return json::Encode(json::Value(manifest)); }
};

// The entries of a ZIP held in memory, by name, with their content.
std::vector<std::pair<std::string, std::string>> entriesOf(const std::string& zipBytes) {
  // The reader opens a path, so the bytes go through a file. The folder goes on return, while the
  // entries are copies and remain.
  TempDir scratch;
  testing::writeFile(scratch / "z.zip", zipBytes);
  return Contents::Of(scratch / "z.zip").data;
}

// Puts `package` in place of the set's package.zip, and its digest in the
// set's entry.json, both listed again in the manifest.
template <typename Index>
void replacePackage(Contents& c, const Index& fileIndex, const std::string& package) {
  // Changes the bytes together with their size and digest in the manifest, so that the transfer's
  // own checks still pass and a later check has to find the fault.
  auto relist = [&](size_t i, const std::string& bytes) {
    c.data[i].second = bytes;
    json::Object& f = *c.files()[i].AsObject();
    f.Set("size", static_cast<int64_t>(bytes.size()));
    f.Set("sha256", sha256::Hex(bytes));
  };
  // The package goes first, because its digest goes into entry.json. That changes the record's
  // bytes, so the record is relisted last.
  relist(fileIndex(c, "/package.zip"), package);
  const size_t entry = fileIndex(c, "/entry.json");
  json::Value record = *json::Parse(c.data[entry].second);
  record.AsObject()->Set("packageHash", sha256::Hex(package));
  relist(entry, json::Encode(record, {.trailingNewline = true}));
}

// A set kept by an earlier version as it was received, in a layout and with
// a name that import refuses today (an unlisted local entry first, a stored
// entry with a data descriptor, MS-DOS attributes, a device name), moves
// whole: its digest and files are checked, and its package travels written
// anew, with a record that names the new digest. Issued, it is the same
// package; the restored archive holds it.
TEST_F(TransferTest, ASetKeptByAnEarlierVersionMovesWrittenAnew) {
  zip::testing::ZipBuilder legacy;
  // An entry with listed = false has its bytes in the file but no line in the ZIP's directory. A
  // reader going from the front would meet this forged protocol first, while one using the
  // directory would not see it.
  legacy.add("protocol.pdf", "%PDF forged").listed = false;
  std::string manifest;
  for (const auto& [name, bytes] : entriesOf(TempDir::Read(source.Root + "/packages/" + setId + "/package.zip"))) {
    if (name == "manifest.json") {
      // The manifest is held back because CON.pdf still has to be added to it. The other entries
      // are copied with a data descriptor.
      manifest = bytes;
      continue;
    }
    legacy.add(name, bytes, name == "scan.pdf" ? zip::kZipDeflated : zip::kZipStored).descriptor = true;
  }
  legacy.add("CON.pdf", "device");
  json::Value m = *json::Parse(manifest);
  json::Object con;
  con.Set("path", "CON.pdf");
  con.Set("sha256", sha256::Hex("device"));
  // CON.pdf is listed with its true digest, so the files agree with the manifest and only the
  // layout and the name are at fault. This is also the third file counted below.
  m.AsObject()->Find("files")->AsArray()->push_back(json::Value(std::move(con)));
  legacy.add("manifest.json", json::Encode(m), zip::kZipDeflated);
  const std::string kept = legacy.build();
  // Shows that import would refuse this package, without which the test would prove nothing. The
  // comma expression writes the file before the path is handed over.
  ASSERT_FALSE(inspectPackage((testing::writeFile(dir / "legacy.zip", kept), dir / "legacy.zip")));
  testing::keptByAnEarlierVersion(source, setId, kept);

  const std::string path = exported();
  Contents moved = Contents::Of(path);
  std::string package, record;
  for (const auto& [name, bytes] : moved.data) {
    if (name == "packages/" + setId + "/package.zip") package = bytes;
    if (name == "packages/" + setId + "/entry.json") record = bytes;
  }
  ASSERT_FALSE(package.empty());
  EXPECT_NE(package, kept);
  testing::writeFile(dir / "moved.zip", package);
  auto zip = zip::ZipReader::Open(dir / "moved.zip");
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  // Inspected by the rules for packages the archive writes, not those for received ones, since the
  // set still contains the device name. The next test has ordinary names and uses the default
  // rules.
  auto inspected = inspectPackage(dir / "moved.zip", kWrittenPackage);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  EXPECT_TRUE(*isProjectedZIP(*zip, *entries, inspected->Manifest));
  EXPECT_EQ(inspected->Manifest.Files.size(), 3u);
  // The record as it was, but for the digest of the package it travels with.
  json::Value was = *json::Parse(TempDir::Read(source.Root + "/packages/" + setId + "/entry.json"));
  was.AsObject()->Set("packageHash", sha256::Hex(package));
  // Compared as whole text, so a reordered field or a lost final newline would fail as well as a
  // changed value.
  EXPECT_EQ(record, json::Encode(was, {.trailingNewline = true}));

  auto count = target.ImportTransfer(path, kServer);
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(TempDir::Read(target.Root + "/packages/" + setId + "/package.zip"), package);

  // Issued whole (with its local signature), the original is that package.
  auto issued = source.PrepareIssue(setId, dir / "out/legacy-issued.zip", IssueRequest{"Лаборатория", "Запрос"}, "a");
  ASSERT_TRUE(issued) << issued.error().Text();
  for (const auto& [name, bytes] : entriesOf(TempDir::Read(dir / "out/legacy-issued.zip"))) {
    // A set with a local signature is issued as an outer ZIP with the package inside as
    // original.zip. It must equal the package that travelled, so rewriting gives the same bytes
    // both times.
    if (name == "original.zip") {
      EXPECT_EQ(bytes, package);
    }
  }
  // Altered afterwards, it moves no more, and the set is named.
  std::string altered = kept;
  // One flipped bit keeps the length, so only the digest can tell. entry.json is not updated, and
  // it still names the digest of the package as kept.
  altered[altered.size() / 2] ^= 1;
  testing::writeFile(source.Root + "/packages/" + setId + "/package.zip", altered);
  auto refused = source.ExportTransfer(dir / "out/again.zip", kServer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "нарушена целостность комплекта \"12\": контрольная сумма архивного комплекта не совпадает");
}

// A version before the layout checks took deflate data with bytes after
// the stream's end. Such a set, whose files still match its manifest, moves
// and is issued written anew with the streams' own bytes; the transfer of
// the other sets goes on.
TEST_F(TransferTest, ASetKeptWithBytesAfterItsDeflateStreamsMovesAndIsIssued) {
  zip::testing::ZipBuilder legacy;
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : entriesOf(TempDir::Read(source.Root + "/packages/" + setId + "/package.zip"))) {
    // Remembered before the manifest is skipped, so the map has every file's true content for the
    // comparisons below.
    files[name] = bytes;
    auto& e = legacy.add(name, bytes, zip::kZipDeflated);
    if (name == "manifest.json") continue;
    e.stored += "trailing bytes";
    // The compressed size grows with the added bytes, so the entry's bounds still agree. The only
    // oddity is that the deflate stream ends before its data does.
    e.compressedSize = e.stored.size();
  }
  const std::string kept = legacy.build();
  testing::keptByAnEarlierVersion(source, setId, kept);
  auto strict = zip::ZipReader::Open(source.Root + "/packages/" + setId + "/package.zip");
  ASSERT_TRUE(strict);
  // Guards the set-up: if strict reading accepted this package, the export below would pass
  // without using its way round the extra bytes.
  ASSERT_FALSE(inspectPackage(*strict, kKeptPackage));  // what stopped the transfer before

  const std::string path = exported();
  std::string package;
  for (const auto& [name, bytes] : Contents::Of(path).data) {
    if (name == "packages/" + setId + "/package.zip") package = bytes;
  }
  ASSERT_FALSE(package.empty());
  testing::writeFile(dir / "moved.zip", package);
  // Written anew: a package as the archive writes them, which passes every
  // rule of a received one and holds the same files.
  auto inspected = inspectPackage(dir / "moved.zip");
  ASSERT_TRUE(inspected) << inspected.error().Text();
  for (const auto& [name, bytes] : entriesOf(package)) {
    // The manifest is left out of the comparison, which concerns the set's own files.
    if (name != "manifest.json") {
      EXPECT_EQ(bytes, files[name]) << name;
    }
  }
  auto count = target.ImportTransfer(path, kServer);
  ASSERT_TRUE(count) << count.error().Text();

  // Issued whole (with its local signature) and as a selection.
  auto whole = source.PrepareIssue(setId, dir / "out/whole.zip", IssueRequest{"Лаборатория", "Запрос"}, "a");
  ASSERT_TRUE(whole) << whole.error().Text();
  for (const auto& [name, bytes] : entriesOf(TempDir::Read(dir / "out/whole.zip"))) {
    if (name == "original.zip") {
      EXPECT_EQ(bytes, package);
    }
  }
  auto chosen = source.PrepareIssue(setId, dir / "out/protocol.zip",
                                    IssueRequest{"Лаборатория", "Запрос", std::vector<std::string>{"protocol"}}, "a");
  // Choosing a document takes a different path from issuing the whole set: the result is a package
  // in its own right. It must pass the default inspection and hold just the protocol's own bytes,
  // without those after the stream.
  ASSERT_TRUE(chosen) << chosen.error().Text();
  auto issued = inspectPackage(dir / "out/protocol.zip");
  ASSERT_TRUE(issued) << issued.error().Text();
  ASSERT_EQ(issued->Manifest.Files.size(), 1u);
  EXPECT_EQ(entriesOf(TempDir::Read(dir / "out/protocol.zip"))[0].second, files["protocol.pdf"]);
}

TEST_F(TransferTest, ImportRefusalsLeaveTheTargetAsItWas) {
  const Contents good = Contents::Of(exported());
  // Finds the first data entry with this ending. The 0 returned after a failure only lets the
  // caller go on, as the failure has been recorded.
  auto fileIndex = [&](const Contents& c, std::string_view suffix) -> size_t {
    for (size_t i = 0; i < c.data.size(); ++i) {
      if (c.data[i].first.ends_with(suffix)) return i;
    }
    ADD_FAILURE() << suffix;
    return 0;
  };
  struct Case {
    const char* name;
    // The builder was filled before the edit runs, so changing the contents alone alters only the
    // manifest. An edit that changes data must fill the builder again, as the package cases do.
    std::function<void(Contents&, zip::testing::ZipBuilder&)> edit;  // the builder holds the data entries
    // Empty where the message names a file that the case does not spell out. The loop then checks
    // only how the text begins.
    std::string error;
    bool noManifest = false;
  } cases[] = {
      {"a folder entry", [](Contents&, zip::testing::ZipBuilder& b) { b.folder("packages/"); },
       "недопустимый тип файла \"packages/\""},
      {"an extra data entry", [](Contents&, zip::testing::ZipBuilder& b) { b.add("events/event-x.json", "{}"); },
       "некорректная опись ZIP переноса"},
      {"two manifests",
       [](Contents& c, zip::testing::ZipBuilder& b) { b.add(std::string(kTransferManifestFile), c.manifestText()); },
       "некорректная опись архива"},
      {"no manifest", [](Contents&, zip::testing::ZipBuilder&) {}, "в ZIP нет описи переноса Veltrin", true},
      {"a repeated entry",
       [](Contents& c, zip::testing::ZipBuilder& b) { b.add(c.data.front().first, c.data.front().second); }, ""},
      {"a size differing from the manifest",
       [](Contents& c, zip::testing::ZipBuilder&) { c.files()[0].AsObject()->Set("size", int64_t{1}); },
       "состав ZIP не совпадает с описью"},
      {"a nested event", [](Contents&, zip::testing::ZipBuilder& b) { b.add("events/a/event-x.json", "{}"); },
       "недопустимый или повторяющийся файл \"events/a/event-x.json\""},
      {"an upper-case set id",
       [](Contents&, zip::testing::ZipBuilder& b) { b.add("packages/" + std::string(64, 'A') + "/entry.json", "{}"); },
       "недопустимый или повторяющийся файл \"packages/" + std::string(64, 'A') + "/entry.json\""},
      {"a deflated data entry",
       [](Contents& c, zip::testing::ZipBuilder& b) {
         // Started afresh because the builder already holds every entry as stored. Only
         // package.zip is deflated now, with the same content, so the compression method is the
         // single difference from a good transfer.
         b = zip::testing::ZipBuilder();
         for (const auto& [name, bytes] : c.data)
           b.add(name, bytes, name.ends_with("/package.zip") ? zip::kZipDeflated : zip::kZipStored);
       },
       ""},
      {"data entries sharing bytes",
       [](Contents&, zip::testing::ZipBuilder& b) {
         // The second entry loses its own local header and points to offset 0, where the first one
         // begins, so both directory lines claim the same bytes.
         b.entries[1].local = false;
         b.entries[1].headerOffset = 0;
       },
       "некорректный ZIP: данные записей перекрываются"},
      {"a lock file", [](Contents&, zip::testing::ZipBuilder& b) { b.add("locks/x.lock", ""); },
       "недопустимый или повторяющийся файл \"locks/x.lock\""},
      {"another server",
       [](Contents& c, zip::testing::ZipBuilder&) { c.manifest.Set("server", "https://other.example.ru"); },
       "ZIP относится к другому серверу Veltrin. Проверьте адрес в настройках"},
      {"an upper-case digest",
       [](Contents& c, zip::testing::ZipBuilder&) {
         json::Object& f = *c.files()[0].AsObject();
         // The same digest in capitals: its form must match exactly, not just its value. The
         // message names the first file, because the mismatch shows up when that file is restored.
         f.Set("sha256", testing::upper(*f.Find("sha256")->AsString()));
       },
       "восстановление \"" + good.data.front().first + "\": нарушена целостность ZIP переноса"},
      {"a package that is not its record",
       [&](Contents& c, zip::testing::ZipBuilder& b) {
         // Consistent with the manifest, but not with entry.json.
         b = zip::testing::ZipBuilder();
         const size_t i = fileIndex(c, "/package.zip");
         // The added byte is covered by the new size and digest in the manifest, so the transfer
         // agrees with itself. Only packageHash in entry.json can give the change away.
         c.data[i].second += "x";
         json::Object& f = *c.files()[i].AsObject();
         f.Set("size", static_cast<int64_t>(c.data[i].second.size()));
         f.Set("sha256", sha256::Hex(c.data[i].second));
         for (const auto& [name, bytes] : c.data) b.add(name, bytes);
       },
       "нарушена целостность комплекта \"12\": контрольная сумма архивного комплекта не совпадает"},
      {"another set's package, with its record",
       [&](Contents& c, zip::testing::ZipBuilder& b) {
         PackageSpec other;
         other.files = {{"protocol.pdf", "%PDF another protocol", "", ""}};
         // Here even packageHash agrees with the package. What remains is to compare the record's
         // fields with the package's own manifest, and that comparison must refuse it.
         replacePackage(c, fileIndex, fakes::packageBytes(other));
         b = c.builder();
       },
       "нарушена целостность комплекта \"12\": поля карточки архивного комплекта \"" + setId +
           "\" не совпадают с манифестом"},
  };
  // Both forms of a usable target are tried: an absent archive folder must not appear, and an
  // empty one must remain and stay empty.
  for (bool present : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (present ? ", present target" : ", absent target"));
      fs::remove_all(dir / "other");
      if (present) fs::create_directories(dir / "other/archive/packages");
      Contents contents = good;
      zip::testing::ZipBuilder b = contents.builder();
      c.edit(contents, b);
      // The manifest text is made only after the edit, so that changes to it reach the ZIP.
      if (!c.noManifest) b.add(std::string(kTransferManifestFile), contents.manifestText(), zip::kZipDeflated);
      testing::writeFile(dir / "bad.zip", b.build());

      auto r = target.ImportTransfer(dir / "bad.zip", kServer);
      ASSERT_FALSE(r);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().Text(), c.error);
      } else {
        EXPECT_TRUE(r.error().Text().starts_with("недопустимый или повторяющийся файл \"")) << r.error().Text();
      }
      EXPECT_EQ(fs::exists(dir / "other/archive"), present);
      if (present) {
        // Still counts as an empty target, so a sound transfer could be restored into it
        // afterwards.
        EXPECT_EQ(*emptyTransferTarget(dir / "other/archive"), true);
      }
      EXPECT_TRUE(testing::namesStartingWith(dir.path(), ".veltrin-transfer-").empty());
    }
  }
}

// A small file that stands for far more data is refused before anything is
// written, and so is a transfer larger than the free space.
TEST_F(TransferTest, ImportCannotFillTheDisk) {
  // 16 MiB is the most an event file may hold (see TransferFileLimit), so no entry is too large by
  // itself. 300 of them on one run of data would claim 4,800 MiB.
  const std::string zeros(16 << 20, '\0');
  auto manifestFor = [](const std::vector<std::pair<std::string, uint64_t>>& files) {
    json::Array list;
    for (const auto& [name, size] : files) {
      // The digests are filler. The refusals tested with this manifest have to come before any
      // content is unpacked and hashed.
      list.push_back(
          json::Object{{"path", name}, {"size", static_cast<int64_t>(size)}, {"sha256", std::string(64, '0')}});
    }
    return json::Encode(json::Value(json::Object{{"version", 1}, {"server", kServer}, {"files", std::move(list)}}));
  };
  struct Case {
    const char* name;
    std::function<void(zip::testing::ZipBuilder&, std::vector<std::pair<std::string, uint64_t>>&)> fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"three hundred records on one deflated run of zeros",
       [&](auto& b, auto& files) {
         for (int i = 0; i < 300; ++i) {
           const std::string name = "events/event-" + std::to_string(i) + ".json";
           auto& e = b.add(name, i == 0 ? zeros : std::string(), zip::kZipDeflated);
           if (i > 0) {
             // Takes over the first entry's sizes and checksum, then gets its own name and no
             // local header. Only the shared offset reveals that all 300 are one piece of data.
             e = b.entries.front();
             e.name = name;
             e.local = false;
             e.headerOffset = 0;
           }
           files.emplace_back(name, zeros.size());
         }
       },
       "некорректный ZIP: данные записей перекрываются"},
      {"many deflated entries, each its own",
       [&](auto& b, auto& files) {
         // 64 separate entries of 1 MiB do not overlap. They are refused at the first one, because
         // data entries have to be stored, which rules out unpacking to more than the file holds.
         const std::string oneMiB(1 << 20, '\0');
         for (int i = 0; i < 64; ++i) {
           const std::string name = "events/event-" + std::to_string(i) + ".json";
           b.add(name, oneMiB, zip::kZipDeflated);
           files.emplace_back(name, oneMiB.size());
         }
       },
       "недопустимый или повторяющийся файл \"events/event-0.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zip::testing::ZipBuilder b;
    std::vector<std::pair<std::string, uint64_t>> files;
    c.fill(b, files);
    b.add(std::string(kTransferManifestFile), manifestFor(files), zip::kZipDeflated);
    testing::writeFile(dir / "bomb.zip", b.build());
    // Confirms that the ZIP itself is under 1 MiB, so the sizes it claims are out of all
    // proportion to it.
    EXPECT_LT(fs::file_size(dir / "bomb.zip"), 1u << 20);
    auto r = target.ImportTransfer(dir / "bomb.zip", kServer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Not even the archive's parent folder may have been made.
    EXPECT_FALSE(fs::exists(dir / "other"));
  }

  // A sound transfer takes on disk a block for every file and folder at the
  // least (a file of content its blocks) and an inode for each, the staging
  // folder, its marker and the tree's own folder included: refused before
  // the staging folder is made when either is short, restored when there is
  // room.
  const std::string path = exported();
  constexpr uint64_t kBlock = 4096;
  uint64_t blocks = 0, nodes = 0;
  std::set<std::string> folders;
  for (const auto& [name, bytes] : Contents::Of(path).data) {
    // Rounded up to whole blocks: the 70,000-byte scan alone would take 18, and a file of two
    // bytes or none takes one.
    blocks += std::max<uint64_t>(1, (bytes.size() + kBlock - 1) / kBlock);
    ++nodes;
    // Walks up from each file and lets the set drop repeats. A signature's record.json adds four
    // folders: its own, local-signatures, the set's folder and packages.
    for (auto p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.string());
  }
  blocks += folders.size() + 3;
  nodes += folders.size() + 3;
  struct Room {
    uint64_t bytes;
    // No value stands for a file system that sets no limit on inodes, in which case only the bytes
    // decide.
    std::optional<uint64_t> inodes;
    bool enough;
  };
  std::string asked;
  auto importWith = [&](const std::string& zip, const Room& room) {
    fs::remove_all(dir / "other");
    transferSeams().freeSpace = [&](const std::string& folder) -> Result<diskRoom> {
      asked = folder;
      // Looks for a staging folder at the moment of the question, which proves that room is
      // measured before anything is made there.
      EXPECT_TRUE(testing::namesStartingWith(folder, ".veltrin-transfer-").empty());
      return diskRoom{room.bytes, kBlock, room.inodes};
    };
    auto r = target.ImportTransfer(zip, kServer);
    // The replacement refers to this call's variables, so it must be gone before they are.
    transferSeams().freeSpace = nullptr;
    return r;
  };
  // Both limits are tried on either side of the edge: one byte or one inode short is refused,
  // while the exact amount is enough.
  for (const Room& room : {Room{blocks * kBlock - 1, std::nullopt, false}, Room{blocks * kBlock, std::nullopt, true},
                           Room{blocks * kBlock, nodes - 1, false}, Room{blocks * kBlock, nodes, true}}) {
    SCOPED_TRACE(fmt::format("{} bytes, {} inodes", room.bytes, room.inodes ? std::to_string(*room.inodes) : "any"));
    auto r = importWith(path, room);
    // The question concerns the archive's parent folder, where the staging folder is made, and not
    // the archive folder, which does not exist yet.
    EXPECT_EQ(asked, dir / "other");
    if (!room.enough) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "недостаточно места на диске для восстановления архива");
      EXPECT_FALSE(fs::exists(dir / "other/archive"));
      EXPECT_TRUE(testing::namesStartingWith(dir / "other", ".veltrin-transfer-").empty());
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }

  // Thousands of two-byte files are little content but a block each; and
  // a transfer may hold at most 500,000 files whatever the room.
  auto tinyFiles = [&](size_t count) {
    zip::testing::ZipBuilder b;
    json::Array list;
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "events/event-" + std::to_string(i) + ".json";
      b.add(name, "{}");
      list.push_back(json::Object{{"path", name}, {"size", int64_t{2}}, {"sha256", sha256::Hex("{}")}});
    }
    b.add(std::string(kTransferManifestFile),
          json::Encode(json::Value(json::Object{{"version", 1}, {"server", kServer}, {"files", std::move(list)}})),
          zip::kZipDeflated);
    testing::writeFile(dir / "tiny.zip", b.build());
    return dir / "tiny.zip";
  };
  // 600,000 bytes is a hundred times the 6,000 bytes of content, but 3,000 files need a block
  // each, 12,288,000 bytes in all. A check that added up file sizes would let this through.
  auto tiny = importWith(tinyFiles(3000), Room{3000 * 2 * 100, std::nullopt, false});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Text(), "недостаточно места на диске для восстановления архива");
  // One file over the limit, with 2^50 bytes reported free, so a lack of room cannot be what
  // refuses it.
  auto many = importWith(tinyFiles(kMaxTransferFiles + 1), Room{uint64_t{1} << 50, std::nullopt, true});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "в ZIP переноса слишком много файлов");
  EXPECT_FALSE(fs::exists(dir / "other/archive"));
}

// On a file system that counts its inodes, the restore fits in exactly the
// inodes the check asks for (its staging folder and marker included), and
// with one fewer it is refused before anything is made.
TEST_F(TransferTest, ImportFitsInTheInodesItCounts) {
  const std::string path = exported();
  uint64_t nodes = 0;
  std::set<std::string> folders;
  for (const auto& [name, bytes] : Contents::Of(path).data) {
    ++nodes;
    // Folders take an inode each, so every distinct folder above a file counts once.
    for (auto p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.string());
  }
  nodes += folders.size() + 3;  // the staging folder, its marker and the tree's own folder

  // A tmpfs of this thread's own mount namespace, private so that nothing
  // reaches the host's.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string mnt = dir / "tmpfs";
  fs::create_directories(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256m,nr_inodes=100000"), 0) << std::strerror(errno);
  // Unmounts on every way out, failed assertions included. It runs before the fixture removes its
  // temporary folder, and the lazy unmount works even if something there is still open.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  for (const uint64_t free : {nodes - 1, nodes}) {
    SCOPED_TRACE(fmt::format("{} free inodes, {} counted", free, nodes));
    // Removes what the previous round restored, so that the inodes in use are counted on an empty
    // file system.
    fs::remove_all(mnt + "/archive");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
    // The tmpfs uses inodes of its own, at least for its top folder. The limit is therefore what
    // is in use plus the number meant to be free.
    const uint64_t used = st.f_files - st.f_ffree;
    const std::string options = fmt::format("size=256m,nr_inodes={}", used + free);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::statvfs(mnt.c_str(), &st), 0);
    // Makes sure that the kernel took the limit as intended, since the test has no meaning if even
    // one more inode is free.
    ASSERT_EQ(st.f_favail, free);
    // The archive sits directly under the mount point, so its staging folder is on the tmpfs too
    // and no parent folder has to be made.
    Store onTmpfs{mnt + "/archive", ""};
    auto r = onTmpfs.ImportTransfer(path, kServer);
    if (free < nodes) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "недостаточно места на диске для восстановления архива");
      EXPECT_TRUE(testing::namesStartingWith(mnt, ".veltrin-transfer-").empty());
      EXPECT_FALSE(fs::exists(mnt + "/archive"));
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(treeOf(mnt + "/archive"), treeOf(dir / "lab/archive"));
      EXPECT_TRUE(testing::namesStartingWith(mnt, ".veltrin-transfer-").empty());
    }
    ::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=256m,nr_inodes=100000");
  }
}

// The transfer file reads entry by entry from its first byte, as a reader
// over a stream does.
TEST_F(TransferTest, ReadsFrontToBack) {
  const std::string bytes = TempDir::Read(exported());
  const auto streamed = zip::testing::streamEntries(bytes);
  const Contents contents = Contents::Of(dir / "out/transfer.zip");
  // The extra entry is the manifest, which Contents keeps apart and the stream gives last.
  ASSERT_EQ(streamed.size(), contents.data.size() + 1);
  for (size_t i = 0; i < contents.data.size(); ++i) {
    EXPECT_EQ(streamed[i].name, contents.data[i].first);
    EXPECT_EQ(streamed[i].content, contents.data[i].second) << streamed[i].name;
  }
  EXPECT_EQ(streamed.back().name, kTransferManifestFile);
  auto zip = zip::ZipReader::Open(dir / "out/transfer.zip");
  ASSERT_TRUE(zip);
  auto entries = zip->readDirectory();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(zip->checkLayout(*entries));
  // With a data descriptor the sizes would follow the data, and a reader of a stream could not
  // tell where a stored entry ends. The local headers must have them in advance.
  for (const auto& e : *entries) EXPECT_EQ(e.flags & zip::kZipFlagDataDescriptor, 0) << e.name;
}

TEST_F(TransferTest, ManifestAnywhereAndEntriesWithoutDescriptors) {
  const Contents contents = Contents::Of(exported());
  zip::testing::ZipBuilder b;
  // The export writes its manifest last, but the import must find it by name wherever it stands.
  // Here it comes first.
  b.add(std::string(kTransferManifestFile), contents.manifestText(), zip::kZipDeflated);
  for (const auto& [name, bytes] : contents.data) b.add(name, bytes);
  testing::writeFile(dir / "first.zip", b.build());
  auto r = target.ImportTransfer(dir / "first.zip", kServer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(treeOf(dir / "other/archive"), treeOf(dir / "lab/archive"));
}

TEST_F(TransferTest, Targets) {
  const std::string zip = exported();
  const std::string root = dir / "other/archive";
  // The store's four folders without files, plus a file the macOS Finder leaves behind, still
  // count as an empty target.
  auto emptyTarget = [&] {
    fs::remove_all(dir / "other");
    for (const char* name : {"packages", "events", "lifecycle", "locks"}) fs::create_directories(root + "/" + name);
    testing::writeFile(root + "/.DS_Store", "finder");
  };

  // Present and empty: exchanged with the restored tree, and the same where
  // the file system refuses the exchange.
  for (bool refuseExchange : {false, true}) {
    SCOPED_TRACE(refuseExchange ? "a rename over the emptied target" : "exchange");
    emptyTarget();
    int refused = 0;
    if (refuseExchange) {
      // Stands in for a file system without an atomic exchange of two names, which on Linux
      // answers EINVAL. The import must then fall back to another way, and the counter shows that
      // the exchange was tried just once.
      transferSeams().exchange = [&](const std::string&, const std::string&) {
        ++refused;
        return EINVAL;
      };
    }
    auto r = target.ImportTransfer(zip, kServer);
    transferSeams().exchange = nullptr;
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(refused, refuseExchange ? 1 : 0);
    // The old folder is replaced and not merged into, so what was in it does not survive.
    EXPECT_FALSE(fs::exists(root + "/.DS_Store"));
    EXPECT_EQ(treeOf(root), treeOf(dir / "lab/archive"));
    EXPECT_TRUE(testing::namesStartingWith(dir / "other", ".veltrin-transfer-").empty());
  }

  // What killed operations left in an empty target goes with it.
  emptyTarget();
  const std::string hex(32, 'c');
  // The names follow the pattern of interrupted work, a prefix and 32 hex characters. The case
  // with ".destroy-" and 64 characters below must, by contrast, stop the import.
  fs::create_directories(root + "/packages/.import-" + hex);
  testing::writeFile(root + "/packages/.import-" + hex + "/package.zip", "partial");
  testing::writeFile(root + "/events/.event-" + hex, "{");
  testing::writeFile(root + "/packages/.veltrin-move.lock", "");
  testing::writeFile(root + "/.veltrin-move.lock", "");
  auto replaced = target.ImportTransfer(zip, kServer);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(treeOf(root), treeOf(dir / "lab/archive"));
  // treeOf passes over names with a leading dot, so leftovers need checks of their own.
  EXPECT_TRUE(testing::namesStartingWith(root, ".import-").empty());
  EXPECT_TRUE(testing::namesStartingWith(root, ".event-").empty());

  // Anything else in the target stops the import before it starts.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"one event file",
       [&] {
         emptyTarget();
         testing::writeFile(root + "/events/event-1.json", "{}");
       },
       "в выбранной папке уже есть локальный архив или журнал"},
      {"a folder of the store's with a name that is not transient",
       [&] {
         emptyTarget();
         fs::create_directories(root + "/packages/.destroy-" + std::string(64, 'a'));
       },
       "в выбранной папке уже есть локальный архив или журнал"},
      {"a file at the top",
       [&] {
         emptyTarget();
         // The file is empty: its presence alone is enough to refuse the folder.
         testing::writeFile(root + "/notes.txt", "");
       },
       "в выбранной папке уже есть локальный архив или журнал"},
      {"a link to a folder",
       [&] {
         fs::remove_all(dir / "other");
         fs::create_directories(dir / "other/real");
         // What the link leads to is an empty folder, which would be accepted by itself. It is the
         // link that gets refused.
         fs::create_directory_symlink(dir / "other/real", root);
       },
       "папка архива должна быть обычным каталогом"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Taken over the parent folder, so it would also show files that the import put beside the
    // archive.
    const auto before = treeOf(dir / "other");
    EXPECT_EQ(errorText(target.ImportTransfer(zip, kServer)), c.error);
    EXPECT_EQ(treeOf(dir / "other"), before);
  }
}

// In an archive folder others may write to, any folder of ours can be
// renamed to a staging name: the live server folder of another server
// renamed so stays where it is (and is reported), while a staging folder
// that an import killed midway left behind (marked, or still empty) goes.
TEST_F(TransferTest, ImportTakesOnlyLeftoversProvablyItsOwn) {
  const std::string zip = exported();
  const std::string other = dir / "other";
  const std::string renamed = other + "/.veltrin-transfer-" + std::string(32, 'a');
  const std::string killed = other + "/.veltrin-transfer-" + std::string(32, 'b');
  const std::string bare = other + "/.veltrin-transfer-" + std::string(32, 'c');
  fs::create_directories(other);
  // A copy of a real archive under a staging name, without the marker file. The name alone must
  // not be enough to have it deleted.
  fs::copy(dir / "lab/archive", renamed, fs::copy_options::recursive);
  const auto live = treeOf(renamed);
  fs::create_directories(killed + "/archive/packages");
  // The marker shows that an import made this folder, so it may go with its content. The bare
  // folder below has no marker, but being empty it has nothing to lose.
  testing::writeFile(killed + "/.veltrin-transfer-staging", "");
  fs::create_directories(bare);

  std::vector<std::string> kept;
  // The last argument is optional and receives the folders left in place. The other tests call
  // without it.
  auto restored = target.ImportTransfer(zip, kServer, &kept);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_TRUE(fs::is_directory(renamed)) << "the live folder under a staging name was removed";
  if (fs::is_directory(renamed)) {
    EXPECT_EQ(treeOf(renamed), live);
  }
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(bare));
  EXPECT_EQ(testing::namesStartingWith(other, ".veltrin-transfer-"), std::vector<std::string>{renamed});
  // The folder kept is said to the caller, not only to the log.
  EXPECT_EQ(kept, std::vector<std::string>{renamed});
}

TEST_F(TransferTest, WriteFailureMidRestore) {
  const std::string zip = exported();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Output still in the buffers would be copied by the fork and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // The limit is set in a child, so the test process can still write large files. By default
  // SIGXFSZ would kill the child. With the signal ignored, the write fails with EFBIG and the
  // import has to handle it. _exit leaves without destructors, which keeps the child from deleting
  // the folder the parent is about to examine.
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      32 << 10, 32 << 10
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = target.ImportTransfer(zip, kServer);
    const std::string text = r ? "ok" : r.error().Text() + (errors::ErrnoOf(r.error()) == EFBIG ? " [EFBIG]" : "");
    (void)::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[4096];
  // Ends when no writer is left, which is why the parent closes its own writing end first.
  // Otherwise it would wait for ever.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The files before package.zip fit within 32 KiB, so the failure comes with part of the tree
  // already restored.
  EXPECT_TRUE(text.starts_with("восстановление \"packages/" + setId + "/package.zip\": ")) << text;
  EXPECT_TRUE(text.ends_with("[EFBIG]")) << text;
  EXPECT_FALSE(fs::exists(dir / "other/archive"));
  EXPECT_TRUE(testing::namesStartingWith(dir / "other", ".veltrin-transfer-").empty());
}

TEST_F(TransferTest, EveryImportFaultLeavesTheTargetAsBeforeOrWhole) {
  const std::string zip = exported();
  const std::string root = dir / "other/archive";
  const auto whole = treeOf(dir / "lab/archive");
  // The first function resets the folders, the second is the operation under test, and the third
  // checks what each run left behind.
  veltrin::testing::StepThroughFaults(
      [&] {
        fs::remove_all(dir / "other");
        fs::create_directories(root + "/packages");
      },
      [&] { return bool(target.ImportTransfer(zip, kServer)); },
      [&](const veltrin::testing::FaultRun& run) {
        ASSERT_TRUE(fs::is_directory(root));
        auto empty = emptyTransferTarget(root);
        // A run can report failure after the restored tree has taken its place. So a target that
        // is not empty must be complete, and anything between the two is an error.
        if (run.succeeded || !empty) {
          EXPECT_EQ(treeOf(root), whole);
        } else {
          EXPECT_TRUE(*empty);
        }
        // Only a crash, or a failure to remove it, leaves the staging folder,
        // and the next import removes it.
        if (run.killed || run.where.contains("(unlink ")) {
          // Into a complete target this import is refused, but the staging folder must be gone
          // either way. That is why only an empty target requires it to succeed.
          auto next = target.ImportTransfer(zip, kServer);
          if (empty && *empty) {
            EXPECT_TRUE(next) << next.error().Text();
            EXPECT_EQ(treeOf(root), whole);
          }
        }
        EXPECT_TRUE(testing::namesStartingWith(dir / "other", ".veltrin-transfer-").empty());
      });
}

TEST_F(TransferTest, EveryExportFaultPublishesAWholeZIPOrNone) {
  const std::string destination = dir / "out/transfer.zip";
  veltrin::testing::StepThroughFaults(
      [&] {
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
      },
      [&] { return bool(source.ExportTransfer(destination, kServer)); },
      [&](const veltrin::testing::FaultRun& run) {
        // The next export into that folder removes what a crash left.
        if (run.killed || run.where.contains("(unlink ")) {
          // Uses another name because the failed run may have published its ZIP, and an existing
          // file would be refused.
          auto next = source.ExportTransfer(dir / "out/next.zip", kServer);
          EXPECT_TRUE(next) << next.error().Text();
          fs::remove(dir / "out/next.zip");
        }
        EXPECT_TRUE(testing::namesStartingWith(dir / "out", ".veltrin-transfer-").empty());
        if (run.succeeded) {
          ASSERT_TRUE(fs::exists(destination));
        }
        // No file is a valid outcome of a failed run. A file that does exist must be whole even if
        // the run reported failure, so it is inspected in both cases.
        if (!fs::exists(destination)) return;
        auto zip = zip::ZipReader::Open(destination);
        ASSERT_TRUE(zip) << zip.error().Text();
        auto inspected = inspectTransfer(*zip, kServer);
        EXPECT_TRUE(inspected) << inspected.error().Text();
      });
}

TEST(TransferFileLimit, AllowList) {
  // Names of sets and signatures are 64 lower-case hex characters. The rows with capitals or a
  // short name show that nothing looser is taken.
  const std::string id(64, 'a'), sig(64, 'b');
  struct Case {
    std::string path;
    // Records and signatures may take 16 MiB and a package 1 GiB. The refused rows include paths
    // that a file system would resolve to an allowed one, such as those with "/./" or "//".
    uint64_t limit;  // 0: refused
  } cases[] = {
      {"events/event-1.json", 16 << 20},
      {"events/event-x.tar.json", 16 << 20},
      {"events/event-1.json.bak", 0},
      {"events/other.json", 0},
      {"events/a/event-x.json", 0},
      {"lifecycle/" + id + ".json", 16 << 20},
      {"lifecycle/" + std::string(64, 'A') + ".json", 0},
      {"packages/" + id + "/entry.json", 16 << 20},
      {"packages/" + id + "/package.zip", 1ull << 30},
      {"packages/" + id + "/retention.json", 16 << 20},
      {"packages/" + id + "/local-signatures/" + sig + "/signature.sig", 16 << 20},
      {"packages/" + id + "/local-signatures/" + sig + "/record.json", 16 << 20},
      {"packages/" + id + "/local-signatures/x/record.json", 0},
      {"packages/" + id + "/notes.txt", 0},
      {"packages/" + id + "/./entry.json", 0},
      {"packages/" + id + "//entry.json", 0},
      {"/events/event-1.json", 0},
      {"events/event-1:a.json", 0},
      {"events/event-\x01.json", 0},
      {"locks/" + id + ".lock", 0},
      {"veltrin-archive-transfer.json", 0},
  };
  for (const Case& c : cases) {
    auto got = transferFileLimit(c.path);
    // A refusal has no value and is read as 0, which fits the table because no allowed path has a
    // limit of 0.
    EXPECT_EQ(got.value_or(0), c.limit) << c.path;
  }
}

}  // namespace
}  // namespace veltrin::archive
