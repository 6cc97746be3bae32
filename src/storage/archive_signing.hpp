// Signing scans of archived sets: one scan from the record dialog, or many
// in two steps, a plan the user confirms and the signing of exactly that
// plan, guarded by a one-shot ticket held in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_record.hpp"
#include "core/json.hpp"

namespace veltrin::storage {

// "состав архива или настройки подписи изменились. Подготовьте новый план"
extern const Error errArchiveSigningPlanChanged;

// Fifteen minutes. The ticket's expiresAt is a steady_clock point, so setting the computer's clock
// forward or back neither shortens nor extends this span.
inline constexpr std::chrono::seconds kSigningTicketLifetime{900};

struct ScanSignatureRequest {
  std::string thumbprint;
};

struct ArchiveScanSigningScan {
  std::string path;
  // The status goes into the JSON as this literal text, so a change of spelling here changes what
  // the page receives.
  std::string status;  // "ready" or "alreadySigned"
  std::string sha256;
};

struct ArchiveScanSigningEntry {
  std::string id;
  std::string number;
  int64_t version = 0;
  std::vector<ArchiveScanSigningScan> scans;
};

struct ArchiveScanSigningPlan {
  // The ticket has a token too. The plan carries no thumbprint: the certificate choice stays with
  // the ticket, and the page gets back only the token, the entries and the two counts.
  std::string token;
  std::vector<ArchiveScanSigningEntry> entries;
  int64_t toSign = 0;
  int64_t alreadySigned = 0;
};

struct ArchiveScanSigningRow {
  // Rows are flat where the plan nests scans under their entry, so each repeats the entry's id,
  // number and version: an entry planned with three scans would need three rows here, told apart
  // by path.
  std::string entryId;
  std::string number;
  int64_t version = 0;
  std::string path;
  std::string status;  // "signed", "alreadySigned", "failed", "canceled"
  std::string message;
  // Empty when the row has no signature document to give, which keeps that case distinct from a
  // document with blank fields.
  std::optional<archive::Document> signature;
};

struct ArchiveScanSigningResult {
  std::vector<ArchiveScanSigningRow> results;
  // The underscore is there because signed is a C++ keyword; the JSON key stays "signed".
  int64_t signed_ = 0;
  int64_t alreadySigned = 0;
  int64_t failed = 0;
  int64_t canceled = 0;
};

// The pending confirmation of a batch.
struct archiveScanSigningTicket {
  std::string token;
  std::string thumbprint;
  std::vector<std::string> entryIDs;
  // The braces zero the bytes: without them a default-initialised ticket would hold indeterminate
  // values, and comparing those is undefined.
  std::array<unsigned char, 32> fingerprint{};
  // A steady_clock point means nothing in another process or after a restart, so it suits a ticket
  // held only in memory and must not be saved.
  std::chrono::steady_clock::time_point expiresAt;
};

}  // namespace veltrin::storage

// The specialisations stand outside veltrin::storage because C++ allows them only in a namespace
// enclosing the template. Each must be declared before the first use that would instantiate it.
template <>
struct veltrin::json::Record<veltrin::storage::ScanSignatureRequest> {
  using T = veltrin::storage::ScanSignatureRequest;
  static constexpr auto fields = std::tuple{json::Field{"thumbprint", &T::thumbprint}};
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveScanSigningScan> {
  using T = veltrin::storage::ArchiveScanSigningScan;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::path},
      json::Field{"status", &T::status},
      json::Field{"sha256", &T::sha256},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveScanSigningEntry> {
  using T = veltrin::storage::ArchiveScanSigningEntry;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"number", &T::number},
      json::Field{"version", &T::version},
      json::Field{"scans", &T::scans},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveScanSigningPlan> {
  using T = veltrin::storage::ArchiveScanSigningPlan;
  static constexpr auto fields = std::tuple{
      json::Field{"token", &T::token},
      json::Field{"entries", &T::entries},
      json::Field{"toSign", &T::toSign},
      json::Field{"alreadySigned", &T::alreadySigned},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveScanSigningRow> {
  using T = veltrin::storage::ArchiveScanSigningRow;
  // Only message and signature are marked OmitEmpty, so a reader of the JSON must accept a row
  // without either key.
  static constexpr auto fields = std::tuple{
      json::Field{"entryId", &T::entryId},
      json::Field{"number", &T::number},
      json::Field{"version", &T::version},
      json::Field{"path", &T::path},
      json::Field{"status", &T::status},
      json::Field{"message", &T::message, json::OmitEmpty},
      json::Field{"signature", &T::signature, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveScanSigningResult> {
  using T = veltrin::storage::ArchiveScanSigningResult;
  static constexpr auto fields = std::tuple{
      json::Field{"results", &T::results},
      json::Field{"signed", &T::signed_},
      json::Field{"alreadySigned", &T::alreadySigned},
      json::Field{"failed", &T::failed},
      json::Field{"canceled", &T::canceled},
  };
};
