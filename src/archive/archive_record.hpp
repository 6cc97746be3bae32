// The records of a set: entry.json (`record`) with the `Entry` it gives out,
// the files (`Document`) and protocol fields of a set, its `manifest` and the
// manifest digest over the canonical compact form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_event.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_time.hpp"
#include "core/time.hpp"

namespace veltrin::archive {

// One field of the test protocol as the laboratory server described it.
struct ProtocolField {
  std::string Key;
  std::string Label;
  std::string Group;
  std::string Value;
};

// One file of a set, or one local signature.
struct Document {
  std::string Path;    // inside the set's ZIP, "/" as separator
  std::string SHA256;  // lower-case
  std::string Kind;    // "", "scan", "signature", "attachment", "electronic"
  std::string Signs;   // for a signature: the path of the signed file
  bool Local = false;  // a signature made in this archive
  std::optional<Moment> SignedAt;
  std::string SignedBy;
  std::string Thumbprint;
  std::string Format;
};

// A retention period.
struct Retention {
  std::string Until;  // calendar date YYYY-MM-DD
  std::string Basis;
  std::string Actor;
  Moment UpdatedAt;
};

// "until" reads back as the same calendar date, "basis" has 1 to 500 code
// points and no control character, "actor" is not blank, "updatedAt" is set.
bool validRetention(const Retention& r);

// One archived set as the store gives it out.
struct Entry {
  std::string ID;  // the revision key
  std::string Number;
  std::string Title;
  int64_t Version = 0;
  int64_t SourceID = 0;  // 0 when the manifest gave none
  std::optional<bool> ActPresent;
  Moment ImportedAt;  // UTC
  int64_t FileCount = 0;
  std::vector<ProtocolField> ProtocolFields;
  std::vector<Document> Documents;  // ordered by path
  std::optional<archive::Retention> Retention;
};

// The content of entry.json: the fields of Entry, then the digests and the
// import event.
struct record {
  archive::Entry Entry;
  std::string ManifestHash;        // manifest digest of the set as kept
  std::string SourceManifestHash;  // as received, when the policy kept fewer files
  std::string PackageHash;         // digest of package.zip as kept
  Event ImportEvent;               // kind "import", detail, at = importedAt

  // SourceManifestHash when set, else ManifestHash.
  const std::string& originalManifestHash() const {
    return SourceManifestHash.empty() ? ManifestHash : SourceManifestHash;
  }
};

// The description of a set's files (manifest.json of a package).
struct manifest {
  std::string Number;
  std::string Title;
  int64_t Version = 0;
  std::vector<Document> Files;  // written as null when empty
  std::vector<ProtocolField> ProtocolFields;
  std::optional<int64_t> SourceID;
  std::optional<bool> ActPresent;
};

// The manifest as a JSON value in canonical key order ("files" is null when
// there are none, as the manifests already on disk were digested).
Result<json::Value> manifestValue(const manifest& m);
// Its compact JSON ("<", ">", "&", U+2028 and U+2029 escaped, no newline),
// and the SHA-256 of that text in lower-case hex.
Result<std::string> canonicalManifest(const manifest& m);
Result<std::string> manifestDigest(const manifest& m);

// Creates folder/entry.json exclusively (0600) and writes `rec` into it,
// flushed to disk together with the folder. entry.json is never rewritten.
Status writeRecord(const std::string& folder, const record& rec);

// The record of set `id` under the packages folder, checked (see the .cpp).
Result<record> readRecord(const std::string& packagesFolder, std::string_view id);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::ProtocolField> {
  using T = veltrin::archive::ProtocolField;
  static constexpr auto fields = std::tuple{
      json::Field{"key", &T::Key},
      json::Field{"label", &T::Label},
      json::Field{"group", &T::Group},
      json::Field{"value", &T::Value},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::Document> {
  using T = veltrin::archive::Document;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::Path},
      json::Field{"sha256", &T::SHA256},
      json::Field{"kind", &T::Kind, json::OmitEmpty},
      json::Field{"signs", &T::Signs, json::OmitEmpty},
      json::Field{"local", &T::Local, json::OmitEmpty},
      json::Field{"signedAt", &T::SignedAt, json::OmitEmpty},
      json::Field{"signedBy", &T::SignedBy, json::OmitEmpty},
      json::Field{"thumbprint", &T::Thumbprint, json::OmitEmpty},
      json::Field{"format", &T::Format, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::Retention> {
  using T = veltrin::archive::Retention;
  static constexpr auto fields = std::tuple{
      json::Field{"until", &T::Until},
      json::Field{"basis", &T::Basis},
      json::Field{"actor", &T::Actor},
      json::Field{"updatedAt", &T::UpdatedAt},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::Entry> {
  using T = veltrin::archive::Entry;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::ID},
      json::Field{"number", &T::Number},
      json::Field{"title", &T::Title},
      json::Field{"version", &T::Version},
      json::Field{"sourceId", &T::SourceID, json::OmitEmpty},
      json::Field{"actPresent", &T::ActPresent, json::OmitEmpty},
      json::Field{"importedAt", &T::ImportedAt},
      json::Field{"fileCount", &T::FileCount},
      json::Field{"protocolFields", &T::ProtocolFields, json::OmitEmpty},
      json::Field{"documents", &T::Documents, json::OmitEmpty},
      json::Field{"retention", &T::Retention, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::record> {
  using T = veltrin::archive::record;
  static constexpr auto fields = std::tuple{
      json::Embed{&T::Entry},
      json::Field{"manifestHash", &T::ManifestHash},
      json::Field{"sourceManifestHash", &T::SourceManifestHash, json::OmitEmpty},
      json::Field{"packageHash", &T::PackageHash},
      json::Field{"importEvent", &T::ImportEvent},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::manifest> {
  using T = veltrin::archive::manifest;
  static constexpr auto fields = std::tuple{
      json::Field{"number", &T::Number},
      json::Field{"title", &T::Title},
      json::Field{"version", &T::Version},
      json::Field{"files", &T::Files},
      json::Field{"protocolFields", &T::ProtocolFields, json::OmitEmpty},
      json::Field{"sourceId", &T::SourceID, json::OmitEmpty},
      json::Field{"actPresent", &T::ActPresent, json::OmitEmpty},
  };
};
