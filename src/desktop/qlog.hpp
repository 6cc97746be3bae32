// The journal archive: the journal with every entry's stored exchanges in
// one ".qlog" file that the page exports, and opens read-only beside the
// current journal.
//
// Layout: "QLOG", 0x00, the version 0x01, a 32-byte random salt (these 38
// bytes are the header), a 12-byte random nonce, the body sealed with
// AES-256-GCM (the header as additional data) and the 16-byte tag; 64 MiB at
// most. The key is HKDF-SHA256 over the build's key material (its 64 ASCII
// characters), the file's salt and a fixed info text. Every build shares the
// key material so that any installation opens any file: the seal guards
// against damage and casual reading, not against someone holding a build.
//
// Body: one JSON line per journal entry, newest first:
//   {"entry":{...},"exchanges":[...]}
// Request bodies stay sealed for support as they are stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "desktop/desktop.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

inline constexpr size_t kMaxArchiveFile = 67108864;
inline constexpr size_t kArchiveHeaderSize = 38;
inline constexpr size_t kMaxArchiveRecords = 50000;
inline constexpr size_t kMaxArchiveExchanges = 17;
// A line holds fewer tokens than this.
inline constexpr int kMaxArchiveLineTokens = 512;
// HKDF info: names the product and version 1 of the format (26 characters).
inline constexpr std::string_view kArchiveInfo = "Veltrin Quillon journal v1";

inline constexpr char kArchiveDamaged[] = "Файл повреждён или не является журналом Veltrin Quillon";
inline constexpr char kArchiveVersion[] = "Версия файла .qlog не поддерживается. Проверьте обновления Quillon";

// An opened archive as the page shows it.
struct JournalView {
  std::string Name;                   // the file's base name
  std::vector<DesktopEntry> Journal;  // file order, staff issues recomputed
};

// One line of the body.
struct archiveRecord {
  DesktopEntry Entry;
  std::vector<FGISExchange> Exchanges;
};

struct journalArchive {
  JournalView view;
  std::map<std::string, std::vector<FGISExchange>> exchanges;  // by entry id
};

// AES-256-GCM under the key of one file: Seal puts a fresh random nonce in
// front of the ciphertext and the tag after it; Open takes them from there.
struct archiveAEAD {
  std::string key;  // 32 bytes
  std::string Seal(std::string_view plain, std::string_view aad) const;
  // nullopt when the text does not authenticate.
  std::optional<std::string> Open(std::string_view sealed, std::string_view aad) const;
};

// The cipher of the file whose header (at least 6 bytes; the salt from
// offset 6) is given, keyed from `keyMaterial` (64 hex characters).
Result<archiveAEAD> archiveCipher(std::string_view header, std::string_view keyMaterial);

Result<std::string> encodeArchive(const std::vector<archiveRecord>& records, std::string_view keyMaterial);
Result<journalArchive> decodeArchive(std::string_view file, std::string_view keyMaterial);

// Whether `line` ends within kMaxArchiveLineTokens token reads ("{", "}",
// "[", "]", each member name and each value count one); counted before the
// line is decoded.
bool boundedArchiveRecord(std::string_view line);

// "Veltrin-Quillon-2024-05-06_14-03-09.qlog" for a local date and time.
std::string defaultArchiveName(const Moment& local);
// `path` when its extension is ".qlog" in any letter case, else path + ".qlog".
std::string archivePath(std::string_view path);

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::JournalView> {
  using T = veltrin::quillon::JournalView;
  static constexpr auto fields = std::tuple{Field{"name", &T::Name}, Field{"journal", &T::Journal}};
};

template <>
struct veltrin::json::Record<veltrin::quillon::archiveRecord> {
  using T = veltrin::quillon::archiveRecord;
  static constexpr auto fields = std::tuple{Field{"entry", &T::Entry}, Field{"exchanges", &T::Exchanges, OmitEmpty}};
};
