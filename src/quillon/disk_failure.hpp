// What a failed write to one of the program's own folders tells the user
// when the disk under it is the cause: the folder, the disk's state and what
// to do about it, after the text that says what could not be saved.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::quillon {

// `what`, and when `err` is a failure of the disk that holds `folder` (full,
// over quota, read-only, failing) at a path inside it: ": " and that state
// naming `folder`, with the remedy ("…Освободите место на этом диске.").
// Any other failure gives `what` alone.
std::string folderWriteFailure(std::string_view what, const Error& err, std::string_view folder);

}  // namespace veltrin::quillon
