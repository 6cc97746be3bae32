// The archive folder of one laboratory server: the `Store` value that names
// it, the names inside it, the revision key, the text rule of numbers, titles
// and keys, and the way the store writes and reads its JSON files.
//
// Layout under the root:
//   packages/{id}/entry.json, package.zip, retention.json, local-signatures/
//   events/event-*.json          the journal
//   lifecycle/{key}.json         destruction records
//   locks/{key}.lock             revision locks
// Names starting with "." are transient and never taken for records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "filelock/filelock.hpp"

namespace veltrin {
class Context;
}

namespace veltrin::archive {

struct Entry;
struct Event;
struct Revision;
struct Policy;
struct RetentionRequest;
struct Retention;
struct DestroyRequest;
struct FormSuggestions;
struct stagedExport;
struct record;
struct IssueRequest;
struct IssueResult;
struct Document;
struct SignOutcome;
struct RevisionsReport;

// The signing and checking functions of local signatures (archive_sign.hpp).
using Signer = std::function<Status(const std::string& scanCopy, const std::string& signatureOut)>;
using Checker =
    std::function<Status(const std::string& documentCopy, const std::string& signatureCopy, const Document& signature)>;

inline constexpr std::string_view kPackagesDir = "packages";
inline constexpr std::string_view kEventsDir = "events";
inline constexpr std::string_view kLifecycleDir = "lifecycle";
inline constexpr std::string_view kLocksDir = "locks";
inline constexpr std::string_view kLocalSignaturesDir = "local-signatures";
inline constexpr std::string_view kEntryFile = "entry.json";
inline constexpr std::string_view kPackageFile = "package.zip";
inline constexpr std::string_view kRetentionFile = "retention.json";

// Prefixes of transient names (a random part follows).
inline constexpr std::string_view kImportPrefix = ".import-";
inline constexpr std::string_view kEventPrefix = ".event-";
inline constexpr std::string_view kLifecyclePrefix = ".lifecycle-";
inline constexpr std::string_view kDestroyPrefix = ".destroy-";
inline constexpr std::string_view kCryptoPrefix = ".crypto-";
inline constexpr std::string_view kSignaturePrefix = ".signature-";
inline constexpr std::string_view kProjectionPrefix = ".projection-";
inline constexpr std::string_view kExportPrefix = ".veltrin-export-";
inline constexpr std::string_view kIssueProjectionPrefix = ".veltrin-issue-projection-";
inline constexpr std::string_view kTransferPrefix = ".veltrin-transfer-";
// Inside such a folder, the tree a restore stages before it takes its place.
inline constexpr std::string_view kTransferTreeDir = "archive";

// The server folder's identity, which whoever keeps the archive writes
// (see Store::BeforePublish); the store itself only lets it be.
inline constexpr std::string_view kIdentityFile = ".veltrin-archive-id";

// Modes of what the store creates.
inline constexpr unsigned kDirMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// The archive of one laboratory server. A plain value: every operation reads
// the folders again.
struct Store {
  std::string Root;            // the server folder
  std::string ExportBoundary;  // the archive folder; files handed out must lie outside it
  // Called before a set is published into the archive (Import) or a restored
  // archive takes the server folder's place (ImportTransfer), with the folder
  // that is or becomes the server folder and what moves into place: the
  // staged folder of the set (inside the packages folder), or the restored
  // tree itself, and the set being published (none for a restored tree).
  // What is done here is durable before anything of the set can be seen. A
  // failure stops the publishing.
  std::function<Status(const std::string& serverFolder, const std::string& staged, const Revision* set)> BeforePublish;
  // Called once a set imported into the archive is in its place (not for a
  // set already held, nor a restored tree).
  std::function<void(const Revision& set)> AfterPublish;

  // The absolute, cleaned Root (a relative one is taken against the working
  // folder), or "не указан каталог локального архива" when Root is blank.
  Result<std::string> root() const;

  // Import, listing and the journal view (archive_import.cpp, archive_list.cpp).
  Result<Entry> Import(const std::string& source) const;
  Result<Entry> ImportWithPolicy(const std::string& source, const Policy& policy) const;
  // Import of a package that the caller holds open, for one that has no
  // name (an unnamed temporary file): read from its start, left open.
  // `policy` absent imports as Import does, present as ImportWithPolicy.
  Result<Entry> ImportOpen(const files::File& source, const Policy* policy) const;
  Result<std::vector<Entry>> List() const;
  // List's sets as the JSON text of their array (json::Marshal of List()),
  // each set encoded as soon as it is read: a listing of tens of thousands
  // of sets keeps only their text, not their records.
  Result<std::string> ListJSON() const;
  Result<std::vector<Revision>> KnownRevisions() const;
  // KnownRevisions for work that goes set by set: a live set whose record
  // cannot be read is left out and named beside the revisions, where
  // KnownRevisions fails as a whole.
  Result<RevisionsReport> KnownRevisionsBesideDamage() const;
  Result<std::vector<Event>> Events() const;
  Result<Entry> Get(std::string_view id) const;
  // Stages a hand-out of set `id` beside `destination`: a ".veltrin-export-"
  // file filled with the whole set (`kinds` absent) or the chosen kinds.
  Result<stagedExport> stageExport(std::string_view id, const std::string& destination,
                                   const std::optional<std::vector<std::string>>& kinds) const;

  // Issues of sets (archive_issue.cpp).
  Result<IssueResult> PrepareIssue(std::string_view id, const std::string& destination, const IssueRequest& request,
                                   std::string_view actor) const;
  Result<Event> ConfirmIssue(std::string_view issueId, std::string_view actor) const;
  Result<Event> CancelIssue(std::string_view issueId, std::string_view reason, std::string_view actor) const;
  Result<Event> closeIssue(std::string_view issueId, std::string_view actor, std::string_view kind,
                           std::string_view reason) const;

  // Retention periods and revision locks (archive_retention.cpp).
  Result<Retention> SetRetention(std::string_view id, const RetentionRequest& request, std::string_view actor,
                                 const Moment& now) const;
  Result<filelock::Release> LockEntry(std::string_view id) const;
  // LockEntry, waiting only until `ctx` ends.
  Result<filelock::Release> LockEntry(const Context& ctx, std::string_view id) const;

  // Destruction by act (archive_destroy.cpp).
  Result<Event> Destroy(std::string_view id, const DestroyRequest& request, std::string_view actor,
                        const Moment& now) const;
  Status ResumeDestructions() const;

  // Form suggestions (archive_suggestions.cpp).
  Result<archive::FormSuggestions> FormSuggestions(const Context& ctx) const;

  // Local signatures of scans (archive_sign.cpp).
  Result<Document> SignScan(std::string_view id, std::string_view path, std::string_view thumbprint,
                            std::string_view actor, std::string_view format, const Signer& signer) const;
  SignOutcome SignExpectedScan(std::string_view id, std::string_view path, std::string_view expectedSHA256,
                               std::string_view thumbprint, std::string_view actor, std::string_view format,
                               const Signer& signer) const;
  SignOutcome signScan(std::string_view id, std::string_view path, const std::optional<std::string>& expectedSHA256,
                       std::string_view thumbprint, std::string_view actor, std::string_view format,
                       const Signer& signer) const;
  Status CheckSignature(std::string_view id, std::string_view documentPath, std::string_view signaturePath,
                        const Checker& checker) const;
  Result<Entry> withLocalSignatures(Entry entry) const;

  // Whole-archive transfer (archive_transfer.cpp): the number of sets. An
  // import puts in `kept` the folders named as its leftovers that it left in
  // place, unconfirmed as its own.
  Result<int64_t> ExportTransfer(const std::string& destination, std::string_view server) const;
  Result<int64_t> ImportTransfer(const std::string& source, std::string_view server,
                                 std::vector<std::string>* kept = nullptr) const;
};

// The identity of one version of a set.
struct Revision {
  int64_t SourceID = 0;
  int64_t Version = 0;
  std::string Number;
  bool Destroyed = false;           // destroyed by act
  bool PackageUnavailable = false;  // live, but package.zip is missing or unusable

  // archiveID(Number, Version, SourceID).
  std::string key() const;
};

// The revision key and entry id: SHA-256 (lower-case hex) of NUL, source id,
// NUL, version when the source id is above 0; of number, NUL, version
// otherwise. Decimal numbers throughout.
std::string archiveID(std::string_view number, int64_t version, int64_t sourceID);

// Not empty, no Unicode white space at either end, no control character.
bool validManifestText(std::string_view text);

// Exactly `length` hexadecimal characters, either letter case.
bool isHex(std::string_view text, size_t length);

// The absolute, cleaned form of `path`.
std::string cleanAbsolute(std::string_view path);

// Creates `path` and its missing parents with mode 0700.
Status makeDirs(const std::string& path);

// Writes one compact JSON value and a newline into `file`, flushes it to disk
// and closes it. The failure of writing or flushing and the failure of
// closing are both reported when both happen; the file is closed on every
// path.
Status writeJSON(files::File& file, const json::Value& value);

template <typename T>
Status writeJSON(files::File& file, const T& record) {
  auto value = json::ToValue(record);
  if (!value) {
    auto closed = file.Close();
    if (!closed) return Fail(errors::Join({value.error(), closed.error()}));
    return Fail(value.error());
  }
  return writeJSON(file, *value);
}

// The largest JSON file of the store that is read (the same bound as in an
// archive transfer).
inline constexpr size_t kMaxJSONFile = 16 << 20;

// The whole file, at most kMaxJSONFile bytes (else files::ErrTooLarge),
// decoded leniently into `out` (keys outside the record are ignored). A
// missing file stays recognisable as errors::ErrNotExist.
template <typename T>
Status readJSON(const std::string& path, T& out) {
  auto text = files::ReadFile(path, kMaxJSONFile);
  if (!text) return Fail(text.error());
  return json::Unmarshal(*text, out, json::kLenient);
}

}  // namespace veltrin::archive
