// Destruction of a set by act. The act is registered in a lifecycle record
// (lifecycle/<key>.json, "destroy_pending") before the set's folder is moved
// aside and removed; finishing turns the record into "destroyed". An
// interruption at any point is completed by the next Destroy with the same
// act or by ResumeDestructions, and a destroyed revision never comes back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "archive/archive_retention.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::archive {

// "версия комплекта уничтожена по акту в локальном архиве"
extern const Error ErrDestroyed;

inline constexpr size_t kMaxActNumberLength = 200;

// The page's input for a destruction.
struct DestroyRequest {
  std::string ActNumber;
  std::string ActDate;  // YYYY-MM-DD
  std::string Basis;
  std::string ConfirmNumber;  // the set's number typed again
  // The set is gone from the archive folder: the act writes it off, reason
  // its loss (the storage service's part; the store itself refuses it).
  bool Lost = false;
};

// lifecycle/<key>.json.
struct destruction {
  int64_t SourceID = 0;
  int64_t Version = 0;
  std::string Number;
  archive::Event Event;          // "destroy_pending" or "destroyed"
  archive::Event Receipt;        // the set's import event
  archive::Retention Retention;  // the period that allowed the destruction
  std::vector<formSuggestion> PreviousRetentionBases;

  Revision revision() const { return Revision{SourceID, Version, Number}; }
};

// The lifecycle record lifecycle/<key>.json, checked; absence as the file
// system gives it, "некорректная запись об уничтожении комплекта {}" with the
// quoted key (text::Quote) for a record that breaks a rule.
Result<destruction> readDestruction(const std::string& root, std::string_view key);

// Every lifecycle record under `root`, keyed by its set id.
Result<std::map<std::string, destruction>> listDestructionsContext(const Context& ctx, const std::string& root);

// The record of a live set: its own failure, ErrDestroyed when a
// destruction of it is registered, or the failure of reading that
// registration.
Result<record> liveRecord(const std::string& root, std::string_view id);

// Moves the set's folder aside, removes it and marks the record destroyed.
Result<Event> finishDestruction(const std::string& root, destruction& d);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::DestroyRequest> {
  using T = veltrin::archive::DestroyRequest;
  static constexpr auto fields = std::tuple{
      json::Field{"actNumber", &T::ActNumber},
      json::Field{"actDate", &T::ActDate},
      json::Field{"basis", &T::Basis},
      json::Field{"confirmNumber", &T::ConfirmNumber},
      json::Field{"lost", &T::Lost, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::destruction> {
  using T = veltrin::archive::destruction;
  static constexpr auto fields = std::tuple{
      json::Field{"sourceId", &T::SourceID, json::OmitEmpty},
      json::Field{"version", &T::Version},
      json::Field{"number", &T::Number},
      json::Field{"event", &T::Event},
      json::Field{"receipt", &T::Receipt},
      json::Field{"retention", &T::Retention},
      json::Field{"previousRetentionBases", &T::PreviousRetentionBases, json::OmitEmpty},
  };
};
