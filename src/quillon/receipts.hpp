// The reconciliation journal: one small JSON file per connection (laboratory
// server, FGIS address, FGIS organisation) that records each FGIS write just
// before it is made and after FGIS confirms it, so that a write interrupted
// anywhere is reconciled on the next run instead of being made twice.
//
// The journal is held under an exclusive file lock for the whole job; every
// change is written to disk (temporary file, fsync, rename with write-through)
// before it counts in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "filelock/filelock.hpp"

namespace veltrin::quillon {

struct syncReceipt {
  std::string phase;       // "pending" or "confirmed"
  int64_t externalId = 0;  // the FGIS id once known
  std::string scanId;
  std::string number;
  std::string date;

  bool operator==(const syncReceipt&) const = default;
};

// Receipt key: the action word, ":", the id in decimal ("sendProt:42").
std::string receiptKey(std::string_view action, int64_t id);

class syncReceipts {
 public:
  using Entries = std::map<std::string, syncReceipt>;

  syncReceipts(std::string path, Entries entries) : path_(std::move(path)), entries_(std::move(entries)) {}

  const std::string& path() const { return path_; }
  const Entries& entries() const { return entries_; }

  std::optional<syncReceipt> get(std::string_view action, int64_t id) const;
  Status put(std::string_view action, int64_t id, const syncReceipt& receipt);
  Status remove(std::string_view action, int64_t id);
  // Drops "removeProt:<id>" and every "sendProt:*" receipt whose externalId
  // is `fgisID`: the end of a confirmed deletion.
  Status finishRemoval(int64_t fgisID);
  // Writes `entries` to disk and, only when that succeeded, adopts them.
  Status save(Entries entries);

 private:
  std::string path_;
  Entries entries_;
};

struct openedReceipts {
  syncReceipts journal;
  filelock::Release release;  // the caller releases at the end of its job
};

class Session;

// Opens the journal of the session's connection (its API address, FGIS
// address and organisation id, under its data folder) and takes its lock
// without waiting. The caller keeps both for the whole job.
Result<openedReceipts> openReceipts(const Session& session);

// Opens the journal of one connection under `root` (the quillon data folder)
// and takes its lock without waiting.
Result<openedReceipts> openReceipts(const std::string& root, std::string_view api, std::string_view fgisBase,
                                    std::string_view organizationID);

// The address as it names a journal: scheme and host in lower case, default
// port dropped, escaped path without trailing "/", no user, query or fragment.
std::string receiptEndpoint(std::string_view address);

Status writeSyncReceipts(const std::string& path, const syncReceipts::Entries& entries);
// Moves `source` over `target`, durable once it returns.
Status replaceSyncReceipts(const std::string& source, const std::string& target);

}  // namespace veltrin::quillon
