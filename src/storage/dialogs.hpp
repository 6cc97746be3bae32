// The file dialogs the storage services are handed by the window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::storage {

// A save dialog takes the suggested file name, an open dialog nothing; both
// give the chosen path, or "" when the user cancelled.
using SaveDialog = std::function<Result<std::string>(std::string_view suggested)>;
using OpenDialog = std::function<Result<std::string>()>;

struct ArchiveTransferDialogs {
  SaveDialog save;
  OpenDialog open;
};

}  // namespace veltrin::storage
