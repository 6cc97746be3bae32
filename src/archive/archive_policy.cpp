/*
 * Works out how long a received set is kept and which of its files stay, then rewrites the package
 * to match. projectPackage and writeProjectedPackage both go through writeProjectionInto, which
 * hashes and counts the bytes while writeProjectedZIP produces them. isProjectedZIP recognises the
 * result by the same layout and the same manifest text, so it must change together with the
 * writer. The JSON codec at the end reads a policy over existing values and resolves the scan
 * switches.
 */
#include "archive/archive_policy.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "archive/archive_folder.hpp"
#include "archive/package_inspect.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

Policy DefaultPolicy() { return Policy{}; }

Status Policy::Validate() const { return validateAt(Moment::Now().Local()); }

// The amount is checked before any date arithmetic: at its limit of 3,659,634 even the
// multiplication by 12 in retentionUntil stays far inside int64_t. The last check covers a period
// starting at `now` only, so retention can still find no end date for a later start.
Status Policy::validateAt(const Moment& now) const {
  if (RetentionAmount < 1 || RetentionAmount > kMaxRetentionAmount) {
    return Fail("укажите положительный целый срок хранения в пределах календаря");
  }
  if (RetentionUnit != kUnitDays && RetentionUnit != kUnitMonths && RetentionUnit != kUnitYears) {
    return Fail("укажите единицу срока хранения: дни, месяцы или годы");
  }
  if (RetentionStart != kStartApproved && RetentionStart != kStartArchived) {
    return Fail("укажите, от какой даты считать срок хранения");
  }
  if (!retentionUntil(now)) return Fail("дата окончания хранения выходит за пределы календаря");
  return {};
}

// Days are added directly; months and years go through one month count. A unit other than days or
// years is counted as months, so Validate must have accepted the unit beforehand.
std::optional<Date> Policy::retentionUntil(const Moment& start) const {
  const Date from = start.Day();
  if (RetentionUnit == kUnitDays) {
    Date until = from.AddDays(RetentionAmount);
    if (!until.Valid()) return std::nullopt;
    return until;
  }
  const int64_t months = RetentionUnit == kUnitYears ? RetentionAmount * 12 : RetentionAmount;
  // Months are numbered from zero so that division and remainder give year and month. One month
  // from 31 January 2024: 2024 * 12 + 0 + 1 = 24289, which gives year 2024, remainder 1, so
  // February.
  const int64_t target = static_cast<int64_t>(from.Year()) * 12 + (from.Month() - 1) + months;
  const int64_t year = target / 12;
  const int month = static_cast<int>(target % 12) + 1;
  // The range check comes before the year is narrowed to int.
  if (year < 1 || year > 9999) return std::nullopt;
  // A day the target month lacks becomes its last day: 31 January 2024 plus one month ends on 29
  // February 2024.
  const int day = std::min(from.DayOfMonth(), Date::DaysInMonth(static_cast<int>(year), month));
  auto until = Date::FromFields(static_cast<int>(year), month, day);
  if (!until) return std::nullopt;
  return *until;
}

namespace {

// True for an empty string as well; parseDottedDate passes parts of fixed length.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// DD.MM.YYYY with two-digit day and month and a four-digit year.
std::optional<Date> parseDottedDate(std::string_view s) {
  if (s.size() != 10 || s[2] != '.' || s[5] != '.') return std::nullopt;
  std::string_view d = s.substr(0, 2), m = s.substr(3, 2), y = s.substr(6, 4);
  // With only two or four digits in each part, std::stoi below can neither throw nor overflow.
  if (!digits(d) || !digits(m) || !digits(y)) return std::nullopt;
  auto date = Date::FromFields(std::stoi(std::string(y)), std::stoi(std::string(m)), std::stoi(std::string(d)));
  if (!date) return std::nullopt;
  return *date;
}

}  // namespace

// A "pdate" field that cannot be read does not end the search; a later one may still give the
// date.
std::optional<Date> approvalDate(const std::vector<ProtocolField>& fields) {
  for (const ProtocolField& f : fields) {
    if (f.Key != "pdate") continue;
    std::string_view value = text::TrimSpace(f.Value);
    // Only a value that Format writes back unchanged counts, so the ISO form must be exact.
    if (auto d = Date::Parse(value); d && d->Format() == value) return *d;
    if (auto d = parseDottedDate(value)) return d;
  }
  return std::nullopt;
}

// Any start other than "archived" is treated as "approved".
std::optional<Retention> Policy::retention(const Entry& entry) const {
  Moment start;
  std::string_view basis;
  if (RetentionStart == kStartArchived) {
    // The import day is taken in local time, so a set received shortly after local midnight counts
    // from the new local day even if UTC is still on the previous one.
    start = entry.ImportedAt.Local();
    basis = kBasisFromImport;
  } else {
    auto approved = approvalDate(entry.ProtocolFields);
    if (!approved) return std::nullopt;
    // An approval date has no time of day. Midnight UTC keeps the same calendar day when
    // retentionUntil takes it back out, whatever the local zone.
    start = approved->MidnightUTC();
    basis = kBasisFromApproval;
  }
  auto until = retentionUntil(start);
  if (!until) return std::nullopt;
  return Retention{until->Format(), std::string(basis), std::string(kPolicyActor), entry.ImportedAt};
}

// The path is lower-cased first, so the rules ignore case there. The order matters: the two
// protocol rules must come before the one that keeps everything else in a subfolder.
bool Policy::keepFile(const Document& file) const {
  const std::string path = text::ToLower(file.Path);
  if (path == "protocol.zip") return ArchiveProtocol;
  if (path.starts_with("signed/")) return ArchiveProtocol;
  // The name rules below apply to the top level only: "scans/akt.pdf" is kept even when ArchiveAct
  // is off.
  if (path.find('/') != std::string::npos) return true;
  // Only the last extension is cut: "akt.pdf" has the stem "akt", but "akt.1.pdf" has "akt.1" and
  // falls through to being kept.
  const size_t dot = path.rfind('.');
  const std::string_view stem = std::string_view(path).substr(0, dot == std::string::npos ? path.size() : dot);
  const bool scan = file.Kind == kKindScan;
  // A scan needs both switches; other files of the act need only ArchiveAct.
  if (stem == "akt" || stem == "aktn") return ArchiveAct && (ArchiveActScans || !scan);
  if (stem == "protocol") return ArchiveProtocol && (ArchiveProtocolScans || !scan);
  return true;
}

std::vector<Document> Policy::selectedFiles(const std::vector<Document>& files) const {
  // With every switch on, the list is returned as it is, without matching signatures to the files
  // they sign.
  if (ArchiveProtocol && ArchiveAct && ArchiveProtocolScans && ArchiveActScans) return files;
  // Two passes are needed because a signature may stand before the file it signs.
  std::set<std::string> kept;
  for (const Document& f : files) {
    if (f.Kind != kKindSignature && keepFile(f)) kept.insert(f.Path);
  }
  std::vector<Document> out;
  for (const Document& f : files) {
    if (f.Kind == kKindSignature ? kept.contains(f.Signs) : kept.contains(f.Path)) out.push_back(f);
  }
  return out;
}

Status writeProjectedZIP(const std::string& source, const zip::ZipOutput& out, const manifest& projected) {
  auto zip = zip::ZipReader::Open(source);
  if (!zip) return Fail(zip.error());
  return writeProjectedZIP(*zip, out, projected);
}

namespace {

// The content of manifest.json that the writer gives `projected`.
Result<std::string> projectedManifest(const manifest& projected) {
  auto value = manifestValue(projected);
  if (!value) return Fail(value.error());
  std::string content = json::Encode(*value, {.escapeHTML = false, .trailingNewline = true});
  // The limit applies to the encoded text, including its final newline.
  if (content.size() > kMaxManifestSize) return Fail("слишком большой файл manifest.json");
  return content;
}

}  // namespace

Status writeProjectedZIP(const zip::ZipReader& source, const zip::ZipOutput& out, const manifest& projected) {
  auto entries = source.readDirectory();
  if (!entries) return Fail(entries.error());
  return writeProjectedZIP(source, *entries, out, projected);
}

Status writeProjectedZIP(const zip::ZipReader& source, const std::vector<zip::ZipEntry>& directory,
                         const zip::ZipOutput& out, const manifest& projected) {
  const zip::ZipReader* zip = &source;
  const std::vector<zip::ZipEntry>* entries = &directory;
  // The manifest is encoded before the writer starts, so one that is invalid or too large leaves
  // `out` untouched.
  auto content = projectedManifest(projected);
  if (!content) return Fail(content.error());

  std::set<std::string, std::less<>> kept;
  for (const Document& f : projected.Files) kept.insert(f.Path);

  // Each kept file once, from its regular entry: the names are unique in
  // what inspection passed, and folders are never copied. A kept path may
  // be the composed form of the entry's name (composedPath): the entry is
  // then written under the kept path.
  zip::ZipWriter writer(out, {}, {.unixFiles = true});
  Status written;
  for (const zip::ZipEntry& e : *entries) {
    if (zip::zipEntryType(e) == zip::ZipEntryType::folder) continue;
    // The entry's exact name is tried before its composed form, so a direct match is never
    // renamed.
    auto it = kept.find(e.name);
    if (it == kept.end()) it = kept.find(composedPath(e.name));
    if (it == kept.end()) continue;
    if (*it == e.name) {
      written = writer.copyRaw(*zip, e);
    } else {
      zip::ZipEntry renamed = e;
      renamed.name = *it;
      written = writer.copyRaw(*zip, renamed);
    }
    // Erased once written, so a second entry that leads to the same path is not copied again.
    kept.erase(it);
    if (!written) break;
  }
  // The new manifest goes last, where isProjectedZIP looks for it. The source's own manifest is
  // copied only if the kept files list it.
  if (written) written = writer.add(kManifestFile, zip::kZipDeflated, *content);
  // The writer is closed even after a failure. If close reports the same error again, it is not
  // joined to itself.
  Status closed = writer.close();
  if (!written && !closed && !closed.error().SameAs(written.error())) {
    return Fail(errors::Join({written.error(), closed.error()}));
  }
  if (!written) return written;
  return closed;
}

Result<bool> isProjectedZIP(const zip::ZipReader& zip, const std::vector<zip::ZipEntry>& entries,
                            const manifest& kept) {
  // One entry per kept file plus the manifest: three files need exactly four entries.
  if (entries.size() != kept.Files.size() + 1 || !zip::ZipWriter::IsOwnLayout(zip, entries)) return false;
  const zip::ZipEntry& last = entries.back();
  if (last.name != kManifestFile || last.method != zip::kZipDeflated) return false;
  std::set<std::string_view> files;
  for (const Document& f : kept.Files) files.insert(f.Path);
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    // Each name must still be in the set. Together with the equal counts this proves a one-to-one
    // match; a repeated or foreign name fails here.
    if (files.erase(entries[i].name) != 1) return false;
  }
  auto want = projectedManifest(kept);
  if (!want) return Fail(want.error());
  // Comparing the declared size first avoids unpacking a manifest that cannot match.
  if (last.uncompressedSize != want->size()) return false;
  auto in = zip.open(last);
  if (!in) return Fail(in.error());
  auto seen = readHashed(*in, last.uncompressedSize);
  if (!seen) return Fail(seen.error());
  return seen->size == want->size() && seen->sha256 == sha256::Hex(*want);
}

namespace {

// Writes the projection of `source` into `file` (open, empty), flushes and
// closes it; gives its digest. The file is closed on every path.
Result<std::string> writeProjectionInto(const zip::ZipReader& source, files::File& file, const manifest& projected) {
  sha256::Hasher hasher;
  uint64_t size = 0;
  zip::ZipOutput sink = zip::fileOutput(file.fd(), file.path());
  zip::ZipOutput out = [&](std::string_view bytes) -> Status {
    // The limit is checked before the chunk is hashed or written, so the file never receives the
    // chunk that would exceed it.
    size += bytes.size();
    if (size > kMaxPackageSize) return Fail("размер ZIP превышает 1 ГиБ");
    hasher.Update(bytes);
    return sink(bytes);
  };
  Status written = writeProjectedZIP(source, out, projected);
  // Data is flushed only after a complete write, but the file is closed either way, and a close
  // error also fails the call.
  if (written) written = file.Sync();
  Status closed = file.Close();
  if (!written && !closed) return Fail(errors::Join({written.error(), closed.error()}));
  if (!written) return Fail(written.error());
  if (!closed) return Fail(closed.error());
  return sha256::ToHex(hasher.Finish());
}

const char* const kNoKeptFiles = "в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации";

}  // namespace

Result<std::string> projectPackage(const std::string& path, const manifest& projected) {
  if (projected.Files.empty()) return Fail(kNoKeptFiles);
  auto zip = zip::ZipReader::Open(path);
  if (!zip) return Fail(zip.error());
  // The temporary file is made in the package's own folder, so the final move stays within one
  // directory. Until that move the package at `path` is only read.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir.push_back('.');  // not `= "."`: g++ 12 then warns falsely of overlapping copies
  auto file = files::CreateTemp(dir, std::string(kProjectionPrefix) + "*.zip", kFileMode);
  if (!file) return Fail(file.error());
  const std::string temp = file->path();
  // Removes the temporary file on every return before `keep` is set. It is set only after the
  // move, when the temporary name is no longer ours to delete.
  struct Cleanup {
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) (void)files::Remove(path);
    }
  } cleanup{temp};
  auto digest = writeProjectionInto(*zip, *file, projected);
  if (!digest) return Fail(digest.error());
  if (auto moved = files::MoveReplace(temp, path); !moved) return Fail(moved.error());
  cleanup.keep = true;
  return digest;
}

Result<std::string> writeProjectedPackage(const zip::ZipReader& source, const std::string& target,
                                          const manifest& projected) {
  // Checked before the file is created, so a refused manifest leaves no empty target behind.
  if (projected.Files.empty()) return Fail(kNoKeptFiles);
  auto file = files::CreateExclusive(target, kFileMode);
  if (!file) return Fail(file.error());
  return writeProjectionInto(source, *file, projected);
}

}  // namespace veltrin::archive

namespace {

// The keys of a policy as they are read; the scan switches are taken apart.
struct policyKeys {
  bool ArchiveProtocol = true;
  bool ArchiveAct = true;
  int64_t RetentionAmount = 0;
  std::string RetentionUnit;
  std::string RetentionStart;
  // Optional, so that an absent key can be told from an explicit false.
  std::optional<bool> ArchiveScans;
  std::optional<bool> ArchiveProtocolScans;
  std::optional<bool> ArchiveActScans;
};

}  // namespace

template <>
struct veltrin::json::Record<policyKeys> {
  static constexpr auto fields = std::tuple{
      json::Field{"archiveProtocol", &policyKeys::ArchiveProtocol},
      json::Field{"archiveAct", &policyKeys::ArchiveAct},
      json::Field{"archiveScans", &policyKeys::ArchiveScans},
      json::Field{"archiveProtocolScans", &policyKeys::ArchiveProtocolScans},
      json::Field{"archiveActScans", &policyKeys::ArchiveActScans},
      json::Field{"retentionAmount", &policyKeys::RetentionAmount},
      json::Field{"retentionUnit", &policyKeys::RetentionUnit},
      json::Field{"retentionStart", &policyKeys::RetentionStart},
  };
};

namespace veltrin::json {

Result<Value> Codec<archive::Policy>::ToValue(const archive::Policy& p) {
  Object o;
  o.Set("archiveProtocol", Value(p.ArchiveProtocol));
  o.Set("archiveAct", Value(p.ArchiveAct));
  o.Set("archiveProtocolScans", Value(p.ArchiveProtocolScans));
  o.Set("archiveActScans", Value(p.ArchiveActScans));
  o.Set("retentionAmount", Value(p.RetentionAmount));
  o.Set("retentionUnit", Value(p.RetentionUnit));
  o.Set("retentionStart", Value(p.RetentionStart));
  return Value(std::move(o));
}

Status Codec<archive::Policy>::FromValue(const Value& v, archive::Policy& out) {
  // The values are positional and must follow the member order of policyKeys. The current policy
  // is the starting point for all but the scan switches. Reading into a separate object leaves
  // `out` unchanged when parsing fails.
  policyKeys keys{out.ArchiveProtocol, out.ArchiveAct, out.RetentionAmount, out.RetentionUnit,
                  out.RetentionStart,  std::nullopt,   std::nullopt,        std::nullopt};
  if (auto s = json::FromValue(v, keys, kLenient); !s) return s;
  out.ArchiveProtocol = keys.ArchiveProtocol;
  out.ArchiveAct = keys.ArchiveAct;
  out.RetentionAmount = keys.RetentionAmount;
  out.RetentionUnit = keys.RetentionUnit;
  out.RetentionStart = keys.RetentionStart;
  // A specific key wins over "archiveScans", which wins over true. With "archiveScans" false and
  // "archiveActScans" true, protocol scans are dropped and act scans kept; with none of the three
  // keys both become true, whatever `out` held.
  const bool scans = keys.ArchiveScans.value_or(true);
  out.ArchiveProtocolScans = keys.ArchiveProtocolScans.value_or(scans);
  out.ArchiveActScans = keys.ArchiveActScans.value_or(scans);
  return {};
}

}  // namespace veltrin::json
