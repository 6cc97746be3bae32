// What the archive methods of App take and give beyond the store's own
// records, and the small pure helpers they share (names of issued files, the
// acting employee, the enhancement target of the settings).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_issue.hpp"
#include "archive/archive_record.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_suggestions.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "storage/settings.hpp"

namespace veltrin::storage {

// "электронный архив выключен на этом компьютере"
extern const Error errArchiveDisabled;

// The input of CancelArchiveIssue.
struct CancelIssueRequest {
  std::string basis;
};

// GetSignatureStatus: the provider's status inline, whether signing is
// possible, why not, and the format signing produces.
struct SignatureStatus {
  bool available = false;
  std::string name;
  std::string message;
  bool canSign = false;
  std::string signingMessage;
  std::string format;
};

// What a whole-archive transfer gives the page.
struct ArchiveTransferResult {
  std::string path;
  int64_t records = 0;
  // Folders named like an import's leftovers that were left in place, not
  // confirmed as this program's own.
  std::vector<std::string> kept;
};

// The suggested name of a transfer ZIP: "Архив-Veltrin-YYYYMMDD-HHMMSS.zip"
// in local time.
std::string transferName(const Moment& at);

// Where an enhancement goes: endpoint and access code ("local" has none).
struct enhancementEndpoint {
  std::string endpoint;
  std::string code;
};

// The enhancement target of the archive's signature method.
Result<enhancementEndpoint> enhancementTarget(const Settings& s);

// The operating-system account name, or "Локальный пользователь".
std::string localActor();

// "Протокол-<number>-v<version>-YYYYMMDD-HHMMSS.zip", the moment in local
// time, the number cleaned of characters no file name may hold.
std::string bundleName(std::string_view number, int64_t version, const Moment& at);

// `text` cut to at most `limit` bytes by removing whole code points from its
// end (an invalid byte counts as one).
std::string cutToBytes(std::string_view text, size_t limit);

}  // namespace veltrin::storage

template <>
struct veltrin::json::Record<veltrin::storage::CancelIssueRequest> {
  using T = veltrin::storage::CancelIssueRequest;
  static constexpr auto fields = std::tuple{json::Field{"basis", &T::basis}};
};

template <>
struct veltrin::json::Record<veltrin::storage::SignatureStatus> {
  using T = veltrin::storage::SignatureStatus;
  static constexpr auto fields = std::tuple{
      json::Field{"available", &T::available},
      json::Field{"name", &T::name},
      json::Field{"message", &T::message},
      json::Field{"canSign", &T::canSign},
      json::Field{"signingMessage", &T::signingMessage, json::OmitEmpty},
      json::Field{"format", &T::format},
  };
};

template <>
struct veltrin::json::Record<veltrin::storage::ArchiveTransferResult> {
  using T = veltrin::storage::ArchiveTransferResult;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::path},
      json::Field{"records", &T::records},
      json::Field{"kept", &T::kept, json::OmitEmpty},
  };
};
