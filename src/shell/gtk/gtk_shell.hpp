// The window shell over GTK 3 and WebKitGTK: the only part of the shell that
// links the desktop libraries, so only the program itself pulls them in.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::shell {

// The GTK 3 + WebKitGTK shell. Fails when no display can be opened.
Result<std::unique_ptr<Shell>> NewGtkShell(ShellOptions options);

}  // namespace veltrin::shell
