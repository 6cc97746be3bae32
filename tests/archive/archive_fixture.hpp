// Packages as the laboratory server sends them, and an archive folder to
// import them into, for the store's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_handout.hpp"
#include "archive/archive_record.hpp"
#include "archive/package_inspect.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "fakes/archive_package.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive::testing {

// Writes `content` to the file at `path`, replacing what is there.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The package builder lives with the fakes (the archive server serves its
// packages too).
using fakes::PackageFile;
using fakes::PackageSpec;
using fakes::writePackage;

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every name under `dir` that starts with `prefix`, at any depth.
inline std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
  }
  return out;
}

// A local signature as the store keeps it beside a set:
// local-signatures/<sigId>/signature.sig and record.json.
struct LocalSignatureSpec {
  std::string signs = "protocol.pdf";
  std::string thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  std::string format;
  std::string signedBy = "Иванов И. И.";
  std::string signedAt = "2026-03-01T10:00:00Z";
  std::string bytes = "detached signature bytes";
};

// sigId: SHA-256 of path, NUL, thumbprint (and NUL, format when there is one).
inline std::string localSignatureId(const LocalSignatureSpec& s) {
  std::string input = s.signs + std::string(1, '\0') + s.thumbprint;
  if (!s.format.empty()) input += std::string(1, '\0') + s.format;
  return sha256::Hex(input);
}

// The record as the store writes it; `edit` may change it before it is written.
inline json::Object localSignatureRecord(const LocalSignatureSpec& s) {
  json::Object o;
  o.Set("path", "local-signatures/" + localSignatureId(s) + "/signature.sig");
  o.Set("sha256", sha256::Hex(s.bytes));
  o.Set("kind", "signature");
  o.Set("signs", s.signs);
  o.Set("local", true);
  o.Set("signedAt", s.signedAt);
  o.Set("signedBy", s.signedBy);
  o.Set("thumbprint", s.thumbprint);
  if (!s.format.empty()) o.Set("format", s.format);
  return o;
}

// Writes the local signature into the set's folder under `folderName` (its
// sigId unless given); gives the folder name.
inline std::string writeLocalSignature(const std::string& setFolder, const LocalSignatureSpec& s,
                                       std::optional<json::Object> record = std::nullopt, std::string folderName = {}) {
  if (folderName.empty()) folderName = localSignatureId(s);
  const std::string folder = setFolder + "/local-signatures/" + folderName;
  std::filesystem::create_directories(folder);
  writeFile(folder + "/signature.sig", s.bytes);
  writeFile(folder + "/record.json", json::Encode(json::Value(record ? std::move(*record) : localSignatureRecord(s)),
                                                  {.trailingNewline = true}));
  return folderName;
}

// A store in a temporary folder holding one set, imported from a package
// without files; `id` names the set.
class StoredSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writePackage(dir / "set.zip", {});
    auto e = store.Import(dir / "set.zip");
    ASSERT_TRUE(e) << e.error().Text();
    id = e->ID;
  }

  veltrin::testing::TempDir dir;
  Store store{dir / "archive", ""};
  std::string id;
};

// Puts `package` in place of the package.zip of set `id` in `store` as an
// earlier version kept it, as it was received: the record then names its
// digest, files and manifest digest, whatever rules on a package's shape
// and names came later.
inline void keptByAnEarlierVersion(const Store& store, const std::string& id, const std::string& package) {
  const std::string folder = store.Root + "/packages/" + id;
  writeFile(folder + "/package.zip", package);
  auto zip = zip::ZipReader::Open(folder + "/package.zip");
  ASSERT_TRUE(zip) << zip.error().Text();
  auto entries = packageDirectory(*zip);
  ASSERT_TRUE(entries) << entries.error().Text();
  // Its files as their deflate streams hold them, whatever lies after.
  auto bounded = streamBoundedEntries(*zip, *entries);
  ASSERT_TRUE(bounded) << bounded.error().Text();
  auto inspected = inspectPackage(*zip, *bounded, kKeptPackage);
  ASSERT_TRUE(inspected) << inspected.error().Text();
  auto rec = readRecord(store.Root + "/packages", id);
  ASSERT_TRUE(rec) << rec.error().Text();
  rec->ManifestHash = inspected->ManifestDigest;
  rec->Entry.Documents = inspected->Manifest.Files;
  rec->Entry.FileCount = static_cast<int64_t>(inspected->Manifest.Files.size());
  rec->PackageHash = sha256::Hex(package);
  std::filesystem::remove(folder + "/entry.json");
  ASSERT_TRUE(writeRecord(folder, *rec));
}

}  // namespace veltrin::archive::testing
