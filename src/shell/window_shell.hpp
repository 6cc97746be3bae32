// The desktop window shell: native windows that show the app's own pages,
// the pages' calls into bound services, window events, native file dialogs
// and opening addresses in the system's browser.
//
// Pages are served from the embedded asset tree at "veltrin://app/<path>".
// A page calls a bound method with
//   window.webkit.messageHandlers.veltrin.postMessage(
//       JSON.stringify({method: "<full name>", args: [...]}))
// and gets a promise of the JSON text {"ok": <result>} or {"error": "<text>"};
// a large envelope comes instead as {"via": "/__veltrin/reply/<id>"}, to be
// fetched once, deflated, by the view that called (frontend/src/bridge.js).
// Calls run off the window thread, several at once. Window events reach the
// page as window.dispatchEvent(new CustomEvent("<name>")).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/bindings.hpp"

namespace veltrin::shell {

// One embedded file; the bytes stay alive for the life of the process.
struct AssetResponse {
  std::string_view data;
  std::string_view contentType;
};
// Looks up a path such as "/quillon.html"; nullopt when there is none.
using AssetHandler = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct ShellOptions {
  std::string name;         // the application's name
  std::string description;  // the application's description
  std::shared_ptr<const Bindings> bindings;
  AssetHandler assets;
};

struct WindowOptions {
  std::string name;
  std::string title;
  std::string page;  // path and query inside the app, e.g. "/quillon.html?about=1"
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
};

struct FileFilter {
  std::string name;     // "Архив ZIP"
  std::string pattern;  // "*.zip"
};

struct SaveDialogOptions {
  std::string title;
  std::string suggestedName;
  FileFilter filter;
  bool canCreateFolders = true;
  std::string folder;  // the folder the dialog opens in; "" leaves it to the toolkit
};

// Chooses one existing file, never a folder.
struct OpenDialogOptions {
  std::string title;
  FileFilter filter;
  bool canCreateFolders = true;
  std::string folder;
};

// Chooses one folder.
struct FolderDialogOptions {
  std::string title;
  bool canCreateFolders = true;
  std::string folder;
};

// The address scheme and host of the app's own pages.
inline constexpr std::string_view kAppScheme = "veltrin";
inline constexpr std::string_view kAppOrigin = "veltrin://app";

// True for the addresses the shell hands to the system's browser:
// http, https, mailto and tel.
bool IsExternalAddress(std::string_view url);

// An address as the shell logs it and names it in error texts: only its
// scheme, host and port ("https://host:8443"), never a user, password, path,
// query or fragment; "mailto:" for an address without a host; "" when it has
// no scheme.
std::string AddressForLog(std::string_view url);

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the window thread (now, when called there).
  virtual void RunOnMain(std::function<void()> fn) = 0;

  // The calls below run on the window thread unless they say otherwise.
  virtual Status CreateWindow(const WindowOptions& options) = 0;
  virtual bool HasWindow(std::string_view name) const = 0;
  // Un-minimises, shows and focuses the window.
  virtual void ShowWindow(std::string_view name) = 0;
  virtual void EmitEvent(std::string_view window, std::string_view event) = 0;

  // Any thread; the dialog runs on the window thread while the caller
  // waits. A cancelled dialog, or one that cannot be shown, gives "".
  virtual Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
  virtual Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  // Any thread, as the file dialogs; a shell without a desktop gives "".
  virtual Result<std::string> FolderDialog(const FolderDialogOptions& options);

  // Any thread: the clipboard's text, read on the window thread while the
  // caller waits; "" when it holds no text or the shell is closing. A shell
  // without a desktop refuses.
  virtual Result<std::string> ReadClipboardText();

  // Any thread: opens an external address (see IsExternalAddress) in the
  // system's browser or mail or phone program; other addresses are refused.
  virtual Status OpenExternal(std::string_view url) = 0;

  // Any thread: opens a local folder in the user's file manager (the
  // default handler of its file URI, started from the window thread, no
  // shell). A shell without a desktop refuses.
  virtual Status OpenFolder(std::string_view path);

  // Any thread: puts the text on the system clipboard (set from the window
  // thread). A shell without a desktop refuses.
  virtual Status CopyText(std::string_view text);

  // Ends the window loop (any thread).
  virtual void Quit() = 0;
  // Runs the window loop until Quit or until the last window is closed.
  // Before it returns, the shell takes no more calls, closes its dialogs
  // (their callers get ""), ends the context it gives bound calls and waits
  // for every running call; so what the calls use may be closed after Run.
  // Destroying the shell does the same when Run never ran.
  virtual Status Run() = 0;
};

}  // namespace veltrin::shell
