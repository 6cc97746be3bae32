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

// Root's quillon edition uses only a profile folder of root's: the folder,
// or when it does not exist yet the nearest folder above it, must be root's;
// otherwise the refusal names the folder's owner and what to do.
Status RootOwnsProfileFolder(const std::string& folder);

// Whether a window start with `args` that fails can be seen only on the
// desktop: a display is there, no helper mode ("--worker", the update
// helper) was asked for, and the standard error stream reaches neither a
// terminal nor a program reading it (a pipe): a desktop menu's start logs it
// into the journal or nowhere.
bool StartSeenOnDesktop(const std::vector<std::string>& args, const Getenv& getenv);

}  // namespace veltrin::app
