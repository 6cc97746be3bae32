// Methods of the window shell itself that the pages may call, beside the
// edition's services:
//   "veltrin/platform.Shell.OpenURL" [url] -> null
//     opens an http, https, mailto or tel address in the system's program
//     for it; the error says why it could not.
//   "veltrin/platform.Shell.CopyText" [text] -> null
//     puts the text on the system clipboard.
//   "veltrin/platform.Shell.ChooseDirectory" [] -> "<path>"
//     the folder dialog "Выбор папки" (folders may be created there); ""
//     when cancelled.
//   "veltrin/platform.Shell.ReadClipboardText" [] -> "<text>"
//     the clipboard's text, "" when it holds none.
#pragma once

#include <memory>

#include "app/dialogs.hpp"
#include "shell/bindings.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::app {

inline constexpr const char* kOpenURLMethod = "veltrin/platform.Shell.OpenURL";
inline constexpr const char* kCopyTextMethod = "veltrin/platform.Shell.CopyText";
inline constexpr const char* kChooseDirectoryMethod = "veltrin/platform.Shell.ChooseDirectory";
inline constexpr const char* kReadClipboardTextMethod = "veltrin/platform.Shell.ReadClipboardText";

// Binds the shell's methods; `shell` must outlive the bindings' use. The
// folder choice opens where `place` says.
void BindShellMethods(shell::Bindings& bindings, shell::Shell& shell,
                      std::shared_ptr<DialogPlace> place = ProcessDialogPlace());

}  // namespace veltrin::app
