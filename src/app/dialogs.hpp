// The native file dialogs that the window hands to the services as function
// values. A save dialog takes the suggested file name, an open dialog takes
// nothing; each gives the chosen path, or "" when the user cancelled or no
// dialog could be shown. They may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/mutex.hpp"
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

// Where the dialogs open: in the folder of the last file or folder chosen
// in any of them while that folder still exists, else in the user's home
// folder (a toolkit left alone opens in the process's working folder, "/"
// for a program started from the desktop). Shared by every dialog of the
// process; safe from any thread.
class DialogPlace {
 public:
  explicit DialogPlace(std::string home) : home_(std::move(home)) {}

  // The folder the next dialog opens in; "" when neither folder exists.
  std::string Start() const VELTRIN_EXCLUDES(mu_);
  // A dialog gave `path` (a file, or with `folder` a folder); "" is a cancel.
  void Chosen(const std::string& path, bool folder) VELTRIN_EXCLUDES(mu_);

 private:
  const std::string home_;
  mutable Mutex mu_;
  std::string last_ VELTRIN_GUARDED_BY(mu_);
};

// The process's own: home is the account's home folder (KnownFolders).
std::shared_ptr<DialogPlace> ProcessDialogPlace();

// The dialogs over `shell`, which must outlive them.
FileDialogs MakeFileDialogs(shell::Shell& shell, std::shared_ptr<DialogPlace> place = ProcessDialogPlace());

}  // namespace veltrin::app
