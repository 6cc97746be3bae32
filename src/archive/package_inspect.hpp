// Inspection of a package ZIP from the laboratory server: limits, entry names
// and types, the strict manifest and the size and digest of every listed
// file. Inspection reads the ZIP only and never extracts anything to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

inline constexpr std::string_view kManifestFile = "manifest.json";

inline constexpr uint64_t kMaxPackageSize = 1ull << 30;  // checked by the package reader
inline constexpr uint64_t kMaxPackageEntries = 10001;    // 10,000 files and manifest.json
inline constexpr size_t kMaxManifestFiles = 10000;
inline constexpr uint64_t kMaxUnpackedSize = 4ull << 30;  // sum of declared sizes
inline constexpr uint64_t kMaxManifestSize = 1ull << 20;  // declared and read

// Document kinds a manifest may give.
inline constexpr std::string_view kKindScan = "scan";
inline constexpr std::string_view kKindSignature = "signature";
inline constexpr std::string_view kKindAttachment = "attachment";
inline constexpr std::string_view kKindElectronic = "electronic";

// A path inside a package: valid UTF-8, not ".", names separated by "/" none
// of which is empty, "." or "..", no "\" or ":", no control character.
bool validPackagePath(std::string_view path);
// Why `path` fails that rule, in words the laboratory's administrator can
// act on ("путь выводит за пределы комплекта («..»)"); empty when it passes.
std::string packagePathFault(std::string_view path);

// `path` in composed form (NFC), as the archive hands its names out: some
// readers unpack a decomposed name under its composed form, so a name is
// handed out as every reader writes it.
std::string composedPath(std::string_view path);
// `path` in decomposed form (NFD), as some systems write names.
std::string decomposedPath(std::string_view path);

struct InspectedPackage {
  archive::manifest Manifest;  // normalised: files by path, digests lower-case
  std::string ManifestDigest;
};

// Which checks an inspection makes beside the manifest's and the entries'
// own (names by the path rule, no name twice, types, sizes, every listed
// file's size and digest, no entry left over).
struct InspectRules {
  // This reader's reading is the only one the file holds
  // (zip::ZipReader::checkLayout).
  bool layout = true;
  // Two entries that a recipient's disk would make one file are refused:
  // names equal but for letter case, Unicode normalisation or the dots and
  // spaces at the end of a name (which Windows drops), in any name of the
  // path, and a file whose name is such a twin of a folder's.
  bool names = true;
  // Only Unix and macOS entries are judged by their Unix type bits, as
  // packages were when sets kept now were received; others are files.
  bool creatorTypesOnly = false;
};

// A package as it is received: every rule.
inline constexpr InspectRules kReceivedPackage{};
// A package the archive wrote itself from a set it keeps: its layout is
// the writer's, and the names are the set's whatever rules came later.
inline constexpr InspectRules kWrittenPackage{.layout = true, .names = false, .creatorTypesOnly = true};
// A set's package as it is kept, read to be written anew: judged by what it
// holds and by its digest, not by rules on its shape that came later.
inline constexpr InspectRules kKeptPackage{.layout = false, .names = false, .creatorTypesOnly = true};

// Every check a package must pass before the archive accepts it; the first
// failure met is reported. The file is opened once, neither through a link
// at its last component nor blocking on anything but a regular file.
Result<InspectedPackage> inspectPackage(const std::string& path, const InspectRules& rules = kReceivedPackage);
// The same over a ZIP the caller opened.
Result<InspectedPackage> inspectPackage(const zip::ZipReader& zip, const InspectRules& rules = kReceivedPackage);
// The directory of a package open as `zip`, within the entry limit.
Result<std::vector<zip::ZipEntry>> packageDirectory(const zip::ZipReader& zip);
// The same over the directory the caller read (its entries possibly bounded
// by zip::ZipReader::streamBounded).
Result<InspectedPackage> inspectPackage(const zip::ZipReader& zip, const std::vector<zip::ZipEntry>& entries,
                                        const InspectRules& rules);

// The manifest.json entry of an open ZIP, read through its limit, decoded
// strictly and checked; gives the normalised manifest.
Result<manifest> readManifest(const zip::ZipReader& zip, const zip::ZipEntry& entry);

// Streams the entry through SHA-256 and compares size and digest with the
// declared size and `expected` (lower-case).
Status verifyZIPFile(const zip::ZipReader& zip, const zip::ZipEntry& entry, std::string_view expected);

// What readHashed saw of a ZIP entry: its length and its SHA-256 in hex.
struct hashedEntry {
  uint64_t size = 0;
  std::string sha256;
};

// Reads `in` to its end, but never more than `claimed` + 1 bytes (so a
// longer entry shows as one byte too long), hashing every chunk and handing
// it to `sink` when one is given. Read and sink errors are returned as they
// are.
Result<hashedEntry> readHashed(zip::ZipEntryStream& in, uint64_t claimed,
                               const std::function<Status(std::string_view)>& sink = {}, size_t bufferSize = 64 << 10);

// Each key passes the text rule and none repeats.
Status validateProtocolFields(const std::vector<ProtocolField>& fields);

}  // namespace veltrin::archive
