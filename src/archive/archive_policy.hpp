// The archiving policy: which files of a received set the archive keeps, and
// how long it keeps the set. A policy that keeps fewer files than were
// received replaces the package by a projection holding only the kept files
// and a new manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive {

inline constexpr std::string_view kUnitDays = "days";
inline constexpr std::string_view kUnitMonths = "months";
inline constexpr std::string_view kUnitYears = "years";
inline constexpr std::string_view kStartApproved = "approved";
inline constexpr std::string_view kStartArchived = "archived";

// 9,999 years of 366 days: the longest period any unit can express.
inline constexpr int64_t kMaxRetentionAmount = 9999LL * 366;

// The actor of a retention period that the policy computed at import.
inline constexpr std::string_view kPolicyActor = "Veltrin Архив";
inline constexpr std::string_view kBasisFromApproval = "Правило архивации от даты утверждения";
inline constexpr std::string_view kBasisFromImport = "Правило архивации от даты приёма в локальный архив";

// The archiving policy. The member defaults are DefaultPolicy().
struct Policy {
  bool ArchiveProtocol = true;       // keep the protocol's files
  bool ArchiveAct = true;            // keep the act's files
  bool ArchiveProtocolScans = true;  // keep scans of the protocol
  bool ArchiveActScans = true;       // keep scans of the act
  int64_t RetentionAmount = 3;
  std::string RetentionUnit = std::string(kUnitYears);       // "days", "months", "years"
  std::string RetentionStart = std::string(kStartApproved);  // "approved", "archived"

  // The first failing rule, in order: amount, unit, start, and an end date
  // counted from today's local date that stays within year 9999.
  Status Validate() const;
  // Validate with `now` standing for the current time.
  Status validateAt(const Moment& now) const;

  // The end date of a period starting at `start` (its calendar day in its
  // own offset); nullopt when that date lies beyond year 9999.
  std::optional<Date> retentionUntil(const Moment& start) const;

  // The automatic retention period of an entry being imported, or none (no
  // readable approval date under start "approved", or no calendar date).
  std::optional<Retention> retention(const Entry& entry) const;

  // The files to keep, in their order: every file that keepFile keeps and
  // every signature of a kept file.
  std::vector<Document> selectedFiles(const std::vector<Document>& files) const;
  // Whether to keep one file that is not a signature.
  bool keepFile(const Document& file) const;
};

Policy DefaultPolicy();

// The first "pdate" protocol field that reads as YYYY-MM-DD or DD.MM.YYYY.
std::optional<Date> approvalDate(const std::vector<ProtocolField>& fields);

// Rewrites the package at `path` in place so that it holds only the files of
// `projected` and its manifest; gives the new package's digest.
Result<std::string> projectPackage(const std::string& path, const manifest& projected);
// Writes the projection of `source` into a new file `target` (created
// exclusively, mode 0600), flushed and closed; gives its digest. A manifest
// without files is refused as by projectPackage.
Result<std::string> writeProjectedPackage(const zip::ZipReader& source, const std::string& target,
                                          const manifest& projected);

// Writes the projected ZIP of `source` to `out`: the kept entries copied raw
// in the source's order, then a deflated "manifest.json" without a time.
Status writeProjectedZIP(const std::string& source, const zip::ZipOutput& out, const manifest& projected);
// The same from a ZIP the caller opened.
Status writeProjectedZIP(const zip::ZipReader& source, const zip::ZipOutput& out, const manifest& projected);
// The same over the directory the caller read: each entry's data is copied
// as far as the entry says (an entry bounded by streamBounded loses the
// bytes after its deflate stream).
Status writeProjectedZIP(const zip::ZipReader& source, const std::vector<zip::ZipEntry>& entries,
                         const zip::ZipOutput& out, const manifest& projected);

// Whether `zip` (whose directory gave `entries`) is byte for byte what
// writeProjectedZIP writes of a package holding the files of `kept` with
// `kept` as its manifest: then handing it out as it is hands out what the
// archive wrote. Reads the headers and manifest.json only.
Result<bool> isProjectedZIP(const zip::ZipReader& zip, const std::vector<zip::ZipEntry>& entries, const manifest& kept);

}  // namespace veltrin::archive

// Policies are read over the values they hold: present keys overwrite,
// absent ones keep their value. The older key "archiveScans" (read, never
// written) stands for both scan switches; the scan switches are always
// recomputed from the keys of the object being read.
template <>
struct veltrin::json::Codec<veltrin::archive::Policy> {
  static Result<Value> ToValue(const veltrin::archive::Policy& p);
  static Status FromValue(const Value& v, veltrin::archive::Policy& out);
};
