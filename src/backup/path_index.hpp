// The duplicate-path index: finds server paths that would land on the same
// file of a case-insensitive destination (letter case, Unicode form), among
// millions of paths, with bounded memory.
//
// Each path is brought to NFC, fully case-folded, brought to NFC again and
// hashed with SHA-256. At most 65,536 digests are kept in memory; each full
// set is sorted (a duplicate inside it is found there) and appended as a run
// to a scratch file; `check` merges the runs through a min-heap with a 4 KiB
// buffer per run. The scratch file costs 32 bytes per path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"

namespace veltrin::backup {

// "в списке Harbrix Sync есть пути, которые совпадают без учёта регистра или
// формы Unicode"
extern const Error errDuplicate;

// The text that stands for a path in comparisons: NFC, full case folding
// (statuses C and F), NFC. A text that is not valid UTF-8 stands for itself.
std::string foldPath(std::string_view path);

class pathIndex {
 public:
  using Key = std::array<unsigned char, 32>;
  static constexpr size_t kMaxKeys = 65536;

  // Over a scratch file of its own (newPlanFile "paths").
  explicit pathIndex(files::File file);
  ~pathIndex();
  pathIndex(pathIndex&&) noexcept;
  pathIndex& operator=(pathIndex&&) noexcept;

  // Adds one server path; a full set of keys is flushed at once.
  Status add(std::string_view serverPath);
  // Sorts the keys in memory and appends them as a run (nothing when empty).
  Status flush();
  // After the last add: a last flush, then the merge of all runs. The
  // context is tested before every step of the merge.
  Status check(const Context& ctx);

  size_t runCount() const { return runs_.size(); }

 private:
  struct pathRun;

  files::File file_;
  std::unique_ptr<sha256::Hasher> hasher_;  // one digest context for every key
  std::string folded_;                      // the folded text of the path being added
  std::vector<Key> keys_;
  std::vector<std::unique_ptr<pathRun>> runs_;
  int64_t end_ = 0;  // where the next run begins in the scratch file
};

}  // namespace veltrin::backup
