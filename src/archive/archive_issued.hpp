// What an issued file holds: the set as received, or a projection with only
// the chosen document kinds, and in either case, when the set carries local
// signatures of its scans, a wrapper ZIP that adds them beside the set.
// Nothing is unpacked to disk and no package is held whole in memory.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive {

inline constexpr std::string_view kIssuedOriginal = "original.zip";
inline constexpr std::string_view kIssuedSignatures = "local-signatures.json";

// "local-signatures.json" of a wrapper.
struct issuedManifest {
  std::string OriginalZip = std::string(kIssuedOriginal);
  std::string OriginalSHA256;        // of the bytes stored as original.zip
  std::vector<Document> Signatures;  // as kept, in the wrapper's order
};

// The issuable kind of one file of a set ("technicalRecord", "protocol",
// "act"), or "" when it has none.
std::string issueDocumentKind(const Document& file);

struct issueSelection {
  std::set<std::string, std::less<>> paths;  // the chosen files
  std::vector<std::string> kinds;            // requested kinds that matched, in canonical order
};

// The files of `files` chosen for the requested (normalised) kinds.
issueSelection selectedIssueFiles(const std::vector<Document>& files, const std::vector<std::string>& kinds);

// The bytes of "original.zip": written to the sink given, checked as they
// are written; gives their digest.
using issuedOriginal = std::function<Result<std::string>(const std::function<Status(std::string_view)>&)>;

// Writes the wrapper's entries into `zip` (not closed here): "original.zip"
// (stored) from `original`, each of `signatures` read from `setFolder`,
// and "local-signatures.json".
Status writeIssuedZIP(zip::ZipWriter& zip, const issuedOriginal& original, const std::string& setFolder,
                      const std::vector<Document>& signatures);

// Writes the projection of `source` with `projected` as its manifest into
// `target` (open, empty; neither flushed nor closed here), at most 1 GiB,
// and checks it as a received package; gives its lower-case hex SHA-256.
// `entries` is the source's directory as the copy goes by (streamBounded).
Result<std::string> writeIssueProjection(const zip::ZipReader& source, const std::vector<zip::ZipEntry>& entries,
                                         files::File& target, const manifest& projected);

// Fills the staged file of an issue of the set `rec` kept in `setFolder`:
// the whole set when `kinds` is absent, else the chosen kinds. Gives the
// issued kinds (absent for the whole set). `staged` is closed on every path,
// and flushed to disk first when nothing failed.
Result<std::optional<std::vector<std::string>>> stageIssuedPackage(
    const record& rec, const std::string& setFolder, files::File& staged,
    const std::optional<std::vector<std::string>>& kinds);

// The selection part of stageIssuedPackage.
Result<std::vector<std::string>> stageSelectedIssue(const record& rec, const std::string& setFolder,
                                                    files::File& staged, const std::vector<std::string>& kinds);

// A selection carrying local signatures: the projection goes into a
// transient ".veltrin-issue-projection-" file beside `staged` (removed on
// return), and the wrapper around it into `staged` (not closed here).
Status stageSelectedIssueWithSignatures(const zip::ZipReader& package, const std::vector<zip::ZipEntry>& entries,
                                        files::File& staged, const manifest& projected, const std::string& setFolder,
                                        const std::vector<Document>& signatures);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::issuedManifest> {
  using T = veltrin::archive::issuedManifest;
  static constexpr auto fields = std::tuple{
      json::Field{"originalZip", &T::OriginalZip},
      json::Field{"originalSha256", &T::OriginalSHA256},
      json::Field{"signatures", &T::Signatures},
  };
};
