// A queue of fileItem records on disk, read back in batches (the packs of a
// plan), with the plan digest computed while it is written.
//
// Each record is one line: the digest form of the item (path, size, mtime)
// and a line feed. Writes go through a 64 KiB buffer. The batch rule is the
// same when writing and when reading: a new batch begins before a file when
// the current one holds 500 files or when its bytes plus the file's size
// would pass 300,000,000; a batch always takes the file that opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/file_item.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"

namespace veltrin::backup {

inline constexpr int64_t kBatchFiles = 500;
inline constexpr int64_t kBatchBytes = 300000000;

// The batch being filled.
struct batchSize {
  int64_t files = 0;
  int64_t bytes = 0;

  // Takes a file of `size` bytes; true when the file opens a new batch.
  bool take(int64_t size, bool started);
};

class fileQueue {
 public:
  // Takes the consumer's pack number (from 1) and the batch's files.
  using consumer = std::function<Status(int64_t pack, const std::vector<fileItem>& batch)>;

  fileQueue() = default;
  int64_t count() const { return count_; }
  int64_t batches() const { return batches_; }

  // Writes the record's line, adds it to the digest and applies the batch
  // rule.
  Status add(const fileItem& item);
  // Writes the buffer out (the queue can be read after this).
  Status flush();
  // flush, then the plan digest: SHA-256 of the JSON list of every record,
  // 64 lower-case hex digits.
  Result<std::string> seal();
  // Reads the queue from its start and calls `fn` once per batch. Fails with
  // "временный список Harbrix Sync прочитан не полностью" when the records
  // read are not the records written.
  Status each(const Context& ctx, const consumer& fn) const;

 private:
  friend fileQueue newQueue(files::File file);

  files::File file_;
  std::string out_;
  int64_t count_ = 0;
  int64_t batches_ = 0;
  batchSize size_;
  sha256::Hasher digest_;
};

// A queue over a scratch file (newPlanFile).
fileQueue newQueue(files::File file);

}  // namespace veltrin::backup
