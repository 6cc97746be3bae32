/*
 * Hands out a kept package either byte for byte or written anew, and returns the digest of what
 * went out. The layout test picks the path: a package already in the written layout is streamed
 * while it is hashed, and another one is hashed and inspected before its first byte reaches the
 * sink. Both paths read through one open descriptor and compare the package digest with the
 * record.
 */
#include "archive/archive_handout.hpp"

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_policy.hpp"
#include "archive/package_inspect.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

namespace {

const char* const kKeptPackageChanged = "контрольная сумма архивного комплекта не совпадает";

}  // namespace

bool inWrittenLayout(const zip::ZipReader& zip) {
  // The declared count is tested before the directory is read, so an oversized one is turned down
  // without parsing its entries.
  if (zip.declaredEntries() > kMaxPackageEntries) return false;
  auto entries = zip.readDirectory();
  if (!entries) return false;
  const zip::ZipEntry* manifestEntry = nullptr;
  for (const zip::ZipEntry& e : *entries) {
    if (e.name == kManifestFile) manifestEntry = &e;
  }
  if (manifestEntry == nullptr) return false;
  auto kept = readManifest(zip, *manifestEntry);
  if (!kept) return false;
  // An error here counts as "not in the written layout". The package then takes the slower path,
  // which does its own checks and reports their failures.
  auto written = isProjectedZIP(zip, *entries, *kept);
  return written && *written;
}

namespace {

// The package's files against its manifest, and that manifest against the
// record.
Result<InspectedPackage> checkKept(const record& rec, const zip::ZipReader& zip,
                                   const std::vector<zip::ZipEntry>& entries) {
  auto inspected = inspectPackage(zip, entries, kKeptPackage);
  if (!inspected) return Fail(inspected.error());
  if (inspected->ManifestDigest != rec.ManifestHash) {
    return Fail(
        fmt::format("поля карточки архивного комплекта {} не совпадают с манифестом", text::Quote(rec.Entry.ID)));
  }
  return inspected;
}

}  // namespace

Result<std::vector<zip::ZipEntry>> streamBoundedEntries(const zip::ZipReader& zip, std::vector<zip::ZipEntry> entries) {
  for (zip::ZipEntry& e : entries) {
    // Each entry is replaced in place by its bounded form; the first failure discards the whole
    // list.
    auto bounded = zip.streamBounded(e);
    if (!bounded) return Fail(bounded.error());
    e = std::move(*bounded);
  }
  return entries;
}

Result<handedOutPackage> handOutPackage(const record& rec, const std::string& setFolder, const packageSink& sink,
                                        bool checkFiles) {
  // One descriptor for everything read: the digest checked is that of the
  // bytes handed out or written anew.
  const std::string package = setFolder + "/" + std::string(kPackageFile);
  auto file = files::OpenRead(package, {.follow = false});
  if (!file) {
    if (errors::Is(file.error(), files::ErrNotRegular)) return Fail("комплект должен быть обычным файлом");
    return Fail(file.error());
  }
  auto zip = zip::ZipReader::OpenDescriptor(file->fd(), package);

  // A failed ZIP open is not reported yet: the digest is compared first, so a changed package is
  // named as changed rather than as an unreadable ZIP.
  if (zip && inWrittenLayout(*zip)) {
    auto digest = readPackageHash(*file, sink);
    if (!digest) return Fail(digest.error());
    if (*digest != rec.PackageHash) return Fail(kKeptPackageChanged);
    if (checkFiles) {
      auto entries = packageDirectory(*zip);
      if (!entries) return Fail(entries.error());
      if (auto s = checkKept(rec, *zip, *entries); !s) return Fail(s.error());
    }
    return handedOutPackage{std::move(*digest), true};
  }

  // No sink is passed, so this pass only hashes. The rewriting below reads the package again, once
  // the checks have passed.
  auto digest = readPackageHash(*file);
  if (!digest) return Fail(digest.error());
  if (*digest != rec.PackageHash) return Fail(kKeptPackageChanged);
  if (!zip) return Fail(errors::Wrap(zip.error(), "открытие ZIP"));
  auto entries = packageDirectory(*zip);
  if (!entries) return Fail(entries.error());
  auto inspected = checkKept(rec, *zip, *entries);
  // Only this one error earns a second inspection, with bounded entries; other failures go
  // straight to the return below.
  if (!inspected && errors::Is(inspected.error(), zip::ErrStreamEndsEarly)) {
    // Kept by a version that took deflate data with bytes after the
    // stream's end: the files are read to the stream's end, checked against
    // the manifest as ever, and written without those bytes.
    auto bounded = streamBoundedEntries(*zip, *entries);
    if (!bounded) return Fail(bounded.error());
    *entries = std::move(*bounded);
    inspected = checkKept(rec, *zip, *entries);
  }
  if (!inspected) return Fail(inspected.error());
  sha256::Hasher hasher;
  uint64_t size = 0;
  zip::ZipOutput out = [&](std::string_view bytes) -> Status {
    size += bytes.size();
    // Checked before hashing and forwarding, so the chunk that crosses the limit never reaches the
    // sink, though earlier chunks already have.
    if (size > kMaxPackageSize) return Fail("размер ZIP превышает 1 ГиБ");
    hasher.Update(bytes);
    if (sink) return sink(bytes);
    return {};
  };
  if (auto s = writeProjectedZIP(*zip, *entries, out, inspected->Manifest); !s) return Fail(s.error());
  // This digest is of the rewritten bytes, not the record's PackageHash, and the false flag tells
  // the caller so.
  return handedOutPackage{sha256::ToHex(hasher.Finish()), false};
}

}  // namespace veltrin::archive
