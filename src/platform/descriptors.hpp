// The process's descriptors: their limit, and what programs it starts may
// inherit.
#pragma once

#include "core/error.hpp"

namespace veltrin::platform {

// Raises the soft limit on open descriptors to the hard one (to the
// system's per-process maximum when the hard limit is unlimited). Called once
// at start-up, before any thread exists: the bridge accepts connections from
// any local process, and the usual soft limit of 1,024 is soon reached.
Status RaiseOpenFileLimit();

// Marks every open descriptor above standard error close-on-exec. Called
// before the window starts the page's helper processes: the process opens
// its own descriptors close-on-exec, and this also covers those a library
// opened without it. Descriptors handed to a child on purpose are copied for
// it by the child-process runner, which this does not affect.
Status CloseOnExecAll();

}  // namespace veltrin::platform
