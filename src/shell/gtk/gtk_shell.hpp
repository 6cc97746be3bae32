// The window shell over GTK 3 and WebKitGTK: the only part of the shell that
// links the desktop libraries, so only the program itself pulls them in.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::shell {

// The GTK 3 + WebKitGTK shell. Fails when no display can be opened.
Result<std::unique_ptr<Shell>> NewGtkShell(ShellOptions options);

// Shows `text` in a message window titled `title` and waits until the person
// closes it; fails when no display can be opened. For a start-up that ends
// before any window of the program exists.
Status ShowErrorMessage(const std::string& title, const std::string& text);

}  // namespace veltrin::shell
