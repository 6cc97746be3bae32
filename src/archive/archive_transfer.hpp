// The whole archive of one laboratory server in one ZIP: every set with its
// local signatures, the journal and the lifecycle records, and a manifest
// "veltrin-archive-transfer.json" (last, deflated) that lists each file with
// its size and SHA-256. Data entries are stored, in the order packages/,
// events/, lifecycle/, each tree walked depth first by byte order of names;
// names beginning with "." and the folder locks/ never travel.
//
// Export checks the archive first and publishes the finished ZIP without
// overwriting. Import checks the ZIP against its manifest and an allow-list,
// restores it into a staging folder ".veltrin-transfer-*" beside the target,
// checks the restored archive, and only then moves it into place, so the
// target is either as it was or wholly restored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_folder.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "zip/zip_reader.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive {

inline constexpr std::string_view kTransferManifestFile = "veltrin-archive-transfer.json";
inline constexpr uint64_t kMaxTransferManifest = 64ull << 20;
inline constexpr uint64_t kTransferJSONLimit = 16ull << 20;
inline constexpr uint64_t kTransferPackageLimit = 1ull << 30;
// Files one transfer may restore: room for 100,000 sets with their records
// and signatures and for their journal.
inline constexpr uint64_t kMaxTransferFiles = 500'000;

struct transferFile {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
};

struct transferManifest {
  int64_t Version = 0;
  std::string Server;
  std::vector<transferFile> Files;
};

// The size limit of an admitted path, or nothing for a path that may not
// travel.
std::optional<uint64_t> transferFileLimit(std::string_view path);

// Sets whose package leaves the archive written anew (kept by an earlier
// version in the layout it was received in): by id, the digest of the
// package written.
using rewrittenPackages = std::map<std::string, std::string, std::less<>>;

// The live sets of `store` after checking that nothing is pending or left
// over from a destruction, that the journal is not empty, and that every
// package and local signature matches its record: the package's digest,
// its files against its manifest and that manifest against the record
// (whatever rules on a package's shape came after it was kept). A package
// that fails gives "нарушена целостность комплекта %q: %w": its number, then
// the rule it fails. With `rewritten`, the sets whose
// package goes out written anew are noted there.
Result<int64_t> checkTransferArchive(const Store& store, rewrittenPackages* rewritten = nullptr);

// Writes every file of the top folder `top` under `root` into `zip` (stored)
// and appends it to `files`. The sets of `rewritten` go with their package
// written anew and their record naming its digest.
Status collectTransferFiles(const std::string& root, std::string_view top, zip::ZipWriter& zip,
                            std::vector<transferFile>& files, const rewrittenPackages& rewritten = {});

// Whether the import target `root` exists; it must be absent or hold nothing
// but empty packages/, events/, lifecycle/, locks/ and a ".DS_Store".
Result<bool> emptyTransferTarget(const std::string& root);

struct inspectedTransfer {
  transferManifest Manifest;
  std::map<std::string, zip::ZipEntry> Entries;  // the data entries by name
};

// Every check of the ZIP's entries and manifest before anything is restored.
// Data entries must be stored (not compressed), and the reader refuses
// entries that share bytes, so the declared sizes together never exceed the
// ZIP; the import then checks them against the free space before it writes.
Result<inspectedTransfer> inspectTransfer(const zip::ZipReader& zip, std::string_view server);

// Restores `file` from `entry` under the folder `tree`, created exclusively
// (0600) and hash-checked; the caller flushes the whole tree afterwards.
Status restoreTransferFile(const zip::ZipReader& zip, const zip::ZipEntry& entry, const std::string& tree,
                           const transferFile& file);

// Seam for tests: `exchange`, when set, runs before the exchange of the
// restored tree with a present target and may refuse it with an errno (as a
// file system without the exchange does with EINVAL).
// The room left on the file system that holds a folder, for an
// unprivileged writer.
struct diskRoom {
  uint64_t bytes = 0;
  uint64_t blockSize = 0;          // the unit of allocation
  std::optional<uint64_t> inodes;  // free files; none where there is no such limit
};

struct transferSeamsT {
  std::function<int(const std::string& a, const std::string& b)> exchange;
  // `freeSpace`, when set, stands for the room on the file system that holds
  // the folder (statvfs).
  std::function<Result<diskRoom>(const std::string& dir)> freeSpace;
};
transferSeamsT& transferSeams();

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::transferFile> {
  using T = veltrin::archive::transferFile;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::Path},
      json::Field{"size", &T::Size},
      json::Field{"sha256", &T::SHA256},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::transferManifest> {
  using T = veltrin::archive::transferManifest;
  static constexpr auto fields = std::tuple{
      json::Field{"version", &T::Version},
      json::Field{"server", &T::Server},
      json::Field{"files", &T::Files},
  };
};
