// The process entry: chooses what the process is (headless worker or the
// windowed application of its edition), works out its folders and identity,
// hands a second launch over to the running copy, and runs the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::app {

// `args` are the command-line arguments after the executable's name.
// Returns after the window loop ends, after a hand-over to the running copy,
// or with the first start-up failure.
Status Run(std::string_view edition, const std::vector<std::string>& args, const platform::KnownFolders& folders,
           const Getenv& getenv);

}  // namespace veltrin::app
