// The native file dialogs that the window hands to the services as function
// values. A save dialog takes the suggested file name, an open dialog takes
// nothing; each gives the chosen path, or "" when the user cancelled or no
// dialog could be shown. They may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::app {

using SaveDialog = std::function<Result<std::string>(std::string_view suggested)>;
using OpenDialog = std::function<Result<std::string>()>;

struct FileDialogs {
  SaveDialog journalSave;   // Desktop's journal export (.qlog)
  OpenDialog journalOpen;   // Desktop's journal import (.qlog)
  SaveDialog bundleSave;    // App's set issue (.zip)
  SaveDialog transferSave;  // App's archive transfer, save (.zip)
  OpenDialog transferOpen;  // App's archive transfer, open (.zip)
  SaveDialog excelSave;     // JournalExporter (.xlsx)
  OpenDialog folderChoose;  // the storage page's folder choice
};

// The dialogs over `shell`, which must outlive them.
FileDialogs MakeFileDialogs(shell::Shell& shell);

}  // namespace veltrin::app
