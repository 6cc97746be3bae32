/*
 * Writes and reads the record of an archived set and computes the digest that ties it to its
 * manifest. readRecord checks the fields on their own first, then rebuilds the manifest from them
 * and compares its digest through manifestDigest. That digest covers the exact encoded text, so a
 * change in manifestValue or canonicalManifest would make stored records fail to load.
 */
#include "archive/archive_record.hpp"

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

// The end date must be in the exact form Format writes; basis, actor and update time are all
// required.
bool validRetention(const Retention& r) {
  auto until = Date::Parse(r.Until);
  return until && until->Format() == r.Until && validText(r.Basis, kMaxBasisLength) &&
         !text::TrimSpace(r.Actor).empty() && !r.UpdatedAt.IsZero();
}

Result<json::Value> manifestValue(const manifest& m) {
  auto v = json::ToValue(m);
  if (!v) return v;
  // An empty file list is encoded as null, and this form enters the digest.
  if (m.Files.empty()) v->AsObject()->Set("files", nullptr);
  return v;
}

Result<std::string> canonicalManifest(const manifest& m) {
  auto v = manifestValue(m);
  if (!v) return Fail(v.error());
  return json::Encode(*v);
}

Result<std::string> manifestDigest(const manifest& m) {
  auto text = canonicalManifest(m);
  if (!text) return text;
  return sha256::Hex(*text);
}

// Creation is exclusive, so an existing record is never overwritten. The folder is synced last, to
// make the new file's name durable too.
Status writeRecord(const std::string& folder, const record& rec) {
  auto file = files::CreateExclusive(folder + "/" + std::string(kEntryFile), kFileMode);
  if (!file) return Fail(file.error());
  if (auto s = writeJSON(*file, rec); !s) return s;
  return files::SyncDir(folder);
}

namespace {

// The id must equal both the requested one and the one derived from number, version and source, so
// a record moved to another folder is refused. The import event must repeat the entry's own data
// and time.
bool validRecordFields(const record& r, std::string_view id) {
  const Entry& e = r.Entry;
  return e.ID == id && e.SourceID >= 0 && archiveID(e.Number, e.Version, e.SourceID) == id &&
         validManifestText(e.Number) && validManifestText(e.Title) && e.Version > 0 && e.FileCount > 0 &&
         !e.ImportedAt.IsZero() && isHex(r.PackageHash, 64) && isHex(r.ManifestHash, 64) &&
         (r.SourceManifestHash.empty() || isHex(r.SourceManifestHash, 64)) &&
         (!e.Retention || validRetention(*e.Retention)) && r.ImportEvent.Kind == kEventImport &&
         r.ImportEvent.Detail == eventDetail(e.Number, e.Version) && r.ImportEvent.At == e.ImportedAt;
}

}  // namespace

Result<record> readRecord(const std::string& packagesFolder, std::string_view id) {
  // Checked before the id becomes part of a path; 64 hexadecimal digits cannot hold a separator or
  // "..".
  if (!hex::IsLower(id, 64)) return Fail("некорректный идентификатор комплекта");
  record rec;
  std::string path = packagesFolder + "/" + std::string(id) + "/" + std::string(kEntryFile);
  if (auto s = readJSON(path, rec); !s) return Fail(errors::Wrap(s.error(), "чтение карточки архивного комплекта"));
  if (!validRecordFields(rec, id)) {
    return Fail(fmt::format("некорректная карточка архивного комплекта {}", text::Quote(id)));
  }
  const Entry& e = rec.Entry;
  // A record with no source id, documents or protocol fields skips this comparison.
  if (e.SourceID > 0 || !e.Documents.empty() || !e.ProtocolFields.empty()) {
    manifest m{e.Number, e.Title, e.Version, e.Documents, e.ProtocolFields, std::nullopt, e.ActPresent};
    // Set only when positive; otherwise the manifest is hashed without a source id.
    if (e.SourceID > 0) m.SourceID = e.SourceID;
    auto digest = manifestDigest(m);
    if (!digest) return Fail(digest.error());
    if (*digest != rec.ManifestHash || static_cast<int64_t>(e.Documents.size()) != e.FileCount) {
      return Fail(fmt::format("поля карточки архивного комплекта {} не совпадают с манифестом", text::Quote(id)));
    }
  }
  return rec;
}

}  // namespace veltrin::archive
