// The file dialogs the storage services are handed by the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::storage {

// A save dialog takes the suggested file name; it gives the chosen path, or
// "" when the user cancelled.
using SaveDialog = std::function<Result<std::string>(std::string_view suggested)>;

// The window's file dialogs of the archive. Each gives the chosen path, or
// "" when the user cancelled. A process without a window has none.
class ArchiveDialogs {
 public:
  virtual ~ArchiveDialogs() = default;
  // Where an issued set is saved; `suggestedName` is its file name.
  virtual Result<std::string> saveIssuedSet(std::string_view suggestedName) = 0;
  // Where the whole archive's transfer file is saved.
  virtual Result<std::string> saveTransfer(std::string_view suggestedName) = 0;
  // Which transfer file is imported.
  virtual Result<std::string> openTransfer() = 0;
};

}  // namespace veltrin::storage
