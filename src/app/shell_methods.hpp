// Methods of the window shell itself that the pages may call, beside the
// edition's services:
//   "veltrin/platform.Shell.OpenURL" [url] -> null
//     opens an http, https, mailto or tel address in the system's program
//     for it; the error says why it could not.
//   "veltrin/platform.Shell.CopyText" [text] -> null
//     puts the text on the system clipboard.
#pragma once

#include "platform/bindings.hpp"
#include "platform/window_shell.hpp"

namespace veltrin::app {

inline constexpr const char* kOpenURLMethod = "veltrin/platform.Shell.OpenURL";
inline constexpr const char* kCopyTextMethod = "veltrin/platform.Shell.CopyText";

// Binds the shell's methods; `shell` must outlive the bindings' use.
void BindShellMethods(platform::Bindings& bindings, platform::Shell& shell);

}  // namespace veltrin::app
